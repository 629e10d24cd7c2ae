// Prints the text form of the device path of the partition the image was
// loaded from, as the firmware itself renders it, so that the boot tests can
// check the text device paths they give the loader against the firmware's.
#include <Uefi.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DevicePathToText.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleTextOut.h>

extern "C" EFI_STATUS EFIAPI DevicePathProbeMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

void Print(EFI_SYSTEM_TABLE *SystemTable, const CHAR16 *Text) {
  SystemTable->ConOut->OutputString(SystemTable->ConOut, Text);
}

void PrintPath(EFI_SYSTEM_TABLE *SystemTable, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText, const CHAR16 *Label,
               EFI_DEVICE_PATH_PROTOCOL *Path) {
  CHAR16 *Text = ToText->ConvertDevicePathToText(Path, FALSE, FALSE);
  if (Text == nullptr) return;
  Print(SystemTable, Label);
  Print(SystemTable, Text);
  Print(SystemTable, u"\r\n");
  SystemTable->BootServices->FreePool(Text);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DevicePathProbeMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Device = nullptr;
  EFI_STATUS Status = Bs->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  if (!EFI_ERROR(Status))
    Status = Bs->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr, reinterpret_cast<VOID **>(&ToText));
  if (!EFI_ERROR(Status))
    Status = Bs->HandleProtocol(Loaded->DeviceHandle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Device));
  if (EFI_ERROR(Status)) {
    Print(SystemTable, u"DevicePathProbe: no device path\r\n");
    return Status;
  }
  PrintPath(SystemTable, ToText, u"DevicePathProbe: device ", Device);
  PrintPath(SystemTable, ToText, u"DevicePathProbe: file ", Loaded->FilePath);
  return EFI_SUCCESS;
}
