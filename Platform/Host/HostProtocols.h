// The simulated firmware's protocol database, driver model and image
// services, and the host-side API for loading in-process images.
#pragma once

#include <Uefi.h>

// Fills the handle, protocol, driver-model and image members of the boot
// services table. The database uses Bs for TPL_NOTIFY locking, event
// signalling and the pool buffers it hands to callers.
void HostProtocolsInstall(EFI_BOOT_SERVICES *Bs);

// Drops every handle, protocol, open record, notification and image, so the
// next HostProtocolsInstall starts from an empty database.
void HostProtocolsReset();

// Gives the system table that loaded images receive and record in their
// EFI_LOADED_IMAGE_PROTOCOL; the firmware calls it once the table exists.
void HostProtocolsSetSystemTable(EFI_SYSTEM_TABLE *SystemTable);

// Forgets the protocol notifications registered with Event; the firmware's
// CloseEvent calls it so that a closed event is never signalled again.
void HostProtocolsEventClosed(EFI_EVENT Event);

// The firmware's own image handle: the agent of HandleProtocol's opens and
// the parent of images loaded from the host.
EFI_HANDLE HostFirmwareImageHandle();

// Drivers stay resident after a successful entry; applications are unloaded
// when their entry returns. The kind also selects the image memory types.
enum class HostImageKind { BootServiceDriver, Application };

// Creates an image handle for an in-process entry point, with
// EFI_LOADED_IMAGE_PROTOCOL and EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL. The
// load options (UTF-16, nullable) and the file path are copied.
EFI_STATUS HostLoadImage(EFI_IMAGE_ENTRY_POINT Entry, const char16_t *LoadOptions, EFI_HANDLE *ImageHandle,
                         EFI_HANDLE DeviceHandle = nullptr, EFI_DEVICE_PATH_PROTOCOL *FilePath = nullptr,
                         HostImageKind Kind = HostImageKind::BootServiceDriver);

// The same as the boot service StartImage.
EFI_STATUS HostStartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize = nullptr, CHAR16 **ExitData = nullptr);

// Makes the boot service LoadImage resolve a file name (the file-path nodes of
// its device path; a name without a backslash matches any directory) to an
// in-process entry point. Registering a name again replaces its entry.
EFI_STATUS HostRegisterImage(const char16_t *FileName, EFI_IMAGE_ENTRY_POINT Entry,
                             HostImageKind Kind = HostImageKind::Application);
