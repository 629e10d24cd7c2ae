// Simulated storage and boot devices of the host firmware, and the shell
// and text services beside them. Every device gets a handle with a device
// path that starts with a vendor hardware node of its kind (VenHw(GUID,
// index)). Call HostStorageInstall after HostFirmwareStart and
// HostStorageShutdown before HostFirmwareStop.
#pragma once

#include <Uefi.h>
#include <Protocol/FirmwareVolume2.h>

#include <functional>
#include <string>
#include <vector>

// Installs the partition and FAT drivers, the device-path text protocols,
// Unicode collation and the shell protocol. The DXE services table is
// apart (HostDxeServicesInstall) so that firmware without it can be shown.
void HostStorageInstall();
// Forgets every device and closes the image files; the handles themselves
// go with the firmware's protocol database.
void HostStorageShutdown();

// A read-only Simple File System over a host directory (names are matched
// exactly first, then without regard to case).
EFI_HANDLE HostStorageAddDirectory(const std::string &Directory);

// Block IO and Disk IO over an image file (read-only). Partition children
// (GPT, else MBR primary partitions) with hard-drive nodes appear when the
// disk is connected; a FAT file system on a partition (or on the whole
// disk) gets a Simple File System when that handle is connected. Null when
// the file cannot be opened or is smaller than one block.
EFI_HANDLE HostStorageAddDisk(const std::string &ImagePath, UINT32 BlockSize = 512);

// A firmware volume. Each file is a stream of sections (section headers as
// firmware volumes have them); ReadFile gives the whole stream and
// ReadSection one section's data.
struct HostFvSection {
  EFI_SECTION_TYPE Type;
  std::vector<UINT8> Data;
};
EFI_HANDLE HostStorageAddFirmwareVolume();
void HostStorageAddFvFile(EFI_HANDLE Volume, const EFI_GUID &Name, EFI_FV_FILETYPE Type,
                          const std::vector<HostFvSection> &Sections);
// The bytes ReadFile gives for such a file.
std::vector<UINT8> HostFvFileImage(const std::vector<HostFvSection> &Sections);

// A network boot device: Load File with the PXE base code beside it, both
// on the handle. While the base code is started LoadFile answers
// EFI_ALREADY_STARTED, as a PXE stack that someone else started does.
struct HostLoadFileDevice {
  EFI_HANDLE Handle;
  UINTN LoadFileCalls;
  UINTN StopCalls;
};
HostLoadFileDevice *HostStorageAddLoadFile(const std::vector<UINT8> &Content, bool PxeStarted);

// Bytes placed in simulated memory (EfiReservedMemoryType pages) for a
// memory-mapped device path; returns the start address.
EFI_PHYSICAL_ADDRESS HostStorageAddMemoryRegion(const std::vector<UINT8> &Content);

// Files opened through any simulated Simple File System and not closed yet.
UINTN HostStorageOpenFiles();

// The DXE services table in the configuration table. Dispatch runs the
// queued drivers (EFI_SUCCESS) or finds none (EFI_NOT_FOUND).
void HostDxeServicesInstall();
void HostDxeQueueDriver(std::function<void()> Driver);
UINTN HostDxeDispatchCalls();

// Shell mode for an image: EFI_SHELL_PARAMETERS_PROTOCOL with Argv (Argv[0]
// the command name) on its handle.
EFI_STATUS HostShellSetArguments(EFI_HANDLE ImageHandle, const std::vector<std::u16string> &Argv);
// Whether the shell's page-break mode was asked for.
bool HostShellPageBreak();

// Text to device path as EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL does it (the
// bytes, end node included; empty when the text is not a path).
std::vector<UINT8> HostDevicePathFromText(const std::u16string &Text);
