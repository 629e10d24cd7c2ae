// Device-path helpers of the loader tests.
#pragma once

#include <string>

#include <Uefi.h>

// The text of the file-path nodes of a device path, "<none>" for none.
std::u16string DevicePathFileText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// A pool device path of one file-path node holding Text.
EFI_DEVICE_PATH_PROTOCOL *FilePathOf(const std::u16string &Text);
