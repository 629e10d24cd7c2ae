// A boot-service driver for firmware that lacks the device-path-from-text
// protocol (U-Boot): it installs EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL on a new
// handle, backed by the device-path library's parser, and stays resident so
// that images started later (Kernstart) find it.
#include <Library/DevicePathLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DevicePathFromText.h>

extern "C" EFI_STATUS EFIAPI DevicePathFromTextDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL mDevicePathFromText = {ConvertTextToDeviceNode, ConvertTextToDevicePath};

}  // namespace

// A firmware that has the protocol keeps its own: the driver then refuses
// to start, and the firmware unloads it.
extern "C" EFI_STATUS EFIAPI DevicePathFromTextDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  VOID *Existing = nullptr;
  if (gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, &Existing) == EFI_SUCCESS)
    return EFI_ALREADY_STARTED;
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathFromTextProtocolGuid, &mDevicePathFromText,
                                                nullptr);
}
