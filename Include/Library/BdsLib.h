// Loading whole files named by device paths into pages, after connecting
// the controllers along the path.
#pragma once

#include <Protocol/DevicePath.h>
#include <Uefi.h>

// Loads the whole file DevicePath names into new EfiBootServicesCode pages
// allocated by Type at *Image (exact address, upper limit or anywhere; rows
// that may fall back to any address do so only after EFI_OUT_OF_RESOURCES).
// On success *Image is the load address and *ImageSize the bytes loaded; a
// file of 0 bytes takes no pages and leaves *Image as it was. On failure no
// pages stay allocated. EFI_INVALID_PARAMETER for a missing or malformed
// path, EFI_UNSUPPORTED when no loader takes the path, otherwise the status
// of the connection or of the loader. The caller's path is not changed.
EFI_STATUS LoadFileByDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_ALLOCATE_TYPE Type,
                                EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);

// Connects the controllers along *DevicePath and finds the deepest handle
// (null when none has a prefix of the path) and the nodes left below it. A
// short-form USB or hard-drive path is expanded to the matching device's
// full path; *DevicePath then points to a new pool path the caller frees
// (it differs from the path passed in).
EFI_STATUS ConnectForLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                          EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath);

// Connects every handle recursively, again as long as the DXE dispatcher
// starts more drivers. Always EFI_SUCCESS.
EFI_STATUS ConnectEverything(VOID);

// The longest command line an Android boot image's header holds.
#define BOOT_IMAGE_COMMAND_LINE_SIZE 512

// What an Android boot image carried besides its kernel: the RAM disk, in
// pages of its own (none when RamdiskSize is 0), and the header's command
// line (empty when it has none).
struct BOOT_IMAGE_EXTRAS {
  EFI_PHYSICAL_ADDRESS RamdiskAddress;
  UINTN RamdiskSize;
  CHAR8 CommandLine[BOOT_IMAGE_COMMAND_LINE_SIZE + 1];
};

// When the last boot image loaded put its kernel at KernelAddress, hands
// over what came with it (the RAM disk's pages are the caller's from then
// on) and forgets it; FALSE, with nothing handed over, otherwise.
BOOLEAN BdsTakeBootImageExtras(EFI_PHYSICAL_ADDRESS KernelAddress, BOOT_IMAGE_EXTRAS *Extras);
