// What the units of the simulated storage share.
#pragma once

#include "Platform/Host/HostFirmwareInternal.h"
#include "Platform/Host/Storage/HostStorage.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DevicePath.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Vendor GUIDs of the device kinds' first device-path node.
inline constexpr EFI_GUID gHostDirectoryDeviceGuid = {
    0x6d1c4a10, 0x3b7e, 0x4f42, {0x9a, 0x51, 0x20, 0x8c, 0x7e, 0x11, 0x4d, 0x01}};
inline constexpr EFI_GUID gHostDiskDeviceGuid = {
    0x6d1c4a10, 0x3b7e, 0x4f42, {0x9a, 0x51, 0x20, 0x8c, 0x7e, 0x11, 0x4d, 0x02}};
inline constexpr EFI_GUID gHostFvDeviceGuid = {
    0x6d1c4a10, 0x3b7e, 0x4f42, {0x9a, 0x51, 0x20, 0x8c, 0x7e, 0x11, 0x4d, 0x03}};
inline constexpr EFI_GUID gHostNetDeviceGuid = {
    0x6d1c4a10, 0x3b7e, 0x4f42, {0x9a, 0x51, 0x20, 0x8c, 0x7e, 0x11, 0x4d, 0x04}};

// VenHw(Kind, Index as 4 bytes) and the end node.
std::vector<UINT8> HostVendorDevicePath(const EFI_GUID &Kind, UINT32 Index);
// Path (end node included) with Node inserted before its end node.
std::vector<UINT8> HostAppendNode(const std::vector<UINT8> &Path, const std::vector<UINT8> &Node);
// Bytes of a checked device path, end node included; empty when malformed.
std::vector<UINT8> HostDevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path);
// A pool copy of the bytes (for results handed to product code).
EFI_DEVICE_PATH_PROTOCOL *HostPoolDevicePath(const std::vector<UINT8> &Bytes);

// One entry of a read-only volume.
struct HostVolumeEntry {
  std::u16string Name;
  bool Directory = false;
  UINT64 Size = 0;
  UINT64 Attribute = 0;
  // Backend data: the host path, or the first cluster.
  std::string HostPath;
  UINT32 FirstCluster = 0;
};

class HostVolumeBackend {
 public:
  virtual ~HostVolumeBackend() = default;
  virtual HostVolumeEntry Root() = 0;
  virtual bool List(const HostVolumeEntry &Directory, std::vector<HostVolumeEntry> *Entries) = 0;
  // Reads up to Size bytes at Offset; false on a device error.
  virtual bool Read(const HostVolumeEntry &File, UINT64 Offset, UINTN Size, VOID *Buffer, UINTN *Done) = 0;
};

// Installs EFI_SIMPLE_FILE_SYSTEM_PROTOCOL over Backend on Handle (a new
// handle when *Handle is null); the volume lives until HostStorageShutdown
// or HostFileSystemUninstall.
EFI_STATUS HostFileSystemInstall(EFI_HANDLE *Handle, std::unique_ptr<HostVolumeBackend> Backend);
EFI_STATUS HostFileSystemUninstall(EFI_HANDLE Handle);
void HostFileSystemsReset();
std::unique_ptr<HostVolumeBackend> HostDirectoryBackend(const std::string &Directory);
// A FAT12/16/32 volume read through ReadBytes; null when the boot sector is
// not a FAT one.
std::unique_ptr<HostVolumeBackend> HostFatBackend(std::function<bool(UINT64, UINTN, VOID *)> ReadBytes,
                                                  UINT64 VolumeSize);

// Drivers and services installed by HostStorageInstall.
void HostDisksInstallDrivers();
void HostDisksReset();
void HostFirmwareVolumesReset();
void HostLoadFilesReset();
void HostDxeServicesReset();
void HostDevicePathTextInstall();
void HostUnicodeCollationInstall();
void HostShellInstall();
void HostShellReset();
