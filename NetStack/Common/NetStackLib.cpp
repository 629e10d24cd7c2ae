/*
 * Gives the network drivers their common installation, name lookup and draining of deferred calls.
 * NetStackInstallDriver has to run before the driver can do anything else, since it readies boot
 * services and the deferred-call support before it publishes the protocols.
 */
#include "NetStackLib.h"

#include <Library/DpcLib.h>
#include <Library/NetLib.h>
#include <Protocol/LoadedImage.h>

VOID NetStackCompletePending() { (VOID) DispatchDeferred(); }

// Result receives Name itself, not a copy, so the string has to outlive the caller's use of it and
// is not the caller's to free.
EFI_STATUS NetStackLookupName(const EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language, CHAR16 *Name,
                              CHAR16 **Result) {
  if (This == nullptr || Language == nullptr || Result == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (This->SupportedLanguages == nullptr || !NetLanguageInList(Language, This->SupportedLanguages)) {
    return EFI_UNSUPPORTED;
  }
  *Result = Name;
  return EFI_SUCCESS;
}

EFI_STATUS NetStackInstallDriver(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                 EFI_DRIVER_BINDING_PROTOCOL *Binding, EFI_COMPONENT_NAME_PROTOCOL *Name,
                                 EFI_COMPONENT_NAME2_PROTOCOL *Name2) {
  // This sets gBS, so it has to come before HandleProtocol and the installation below.
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  (VOID) DeferredInit();
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  LoadedImage->Unload = DefaultUnload;
  Binding->ImageHandle = ImageHandle;
  Binding->DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, Binding,
                                                &gEfiComponentNameProtocolGuid, Name, &gEfiComponentName2ProtocolGuid,
                                                Name2, nullptr);
}
