// The device-path text protocols, both through the device-path library of
// the product code: to text (the same conversion U-Boot offers) and from
// text (the parser that Platform/DevicePathFromTextDxe gives U-Boot).
#include "Platform/Host/Storage/HostStorageInternal.h"

#include <Library/DevicePathLib.h>
#include <Protocol/DevicePathFromText.h>
#include <Protocol/DevicePathToText.h>

namespace {

CHAR16 *EFIAPI NodeToText(const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  return ConvertDeviceNodeToText(Node, DisplayOnly, AllowShortcuts);
}

CHAR16 *EFIAPI PathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  return ConvertDevicePathToText(Path, DisplayOnly, AllowShortcuts);
}

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL gFromText = {ConvertTextToDeviceNode, ConvertTextToDevicePath};
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL gToText = {NodeToText, PathToText};

}  // namespace

std::vector<UINT8> HostDevicePathFromText(const std::u16string &Text) {
  EFI_DEVICE_PATH_PROTOCOL *Path = ConvertTextToDevicePath(Text.c_str());
  std::vector<UINT8> Bytes = HostDevicePathBytes(Path);
  if (Path != nullptr) gBS->FreePool(Path);
  return Bytes;
}

void HostDevicePathTextInstall() {
  EFI_HANDLE Handle = nullptr;
  gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathFromTextProtocolGuid, &gFromText,
                                         &gEfiDevicePathToTextProtocolGuid, &gToText, nullptr);
}
