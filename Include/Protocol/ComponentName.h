// Driver and controller names for user interfaces: the ISO 639-2 form
// (ComponentName) and the RFC 4646 form (ComponentName2) share one layout.
#pragma once

#include <Uefi/UefiSpec.h>

#define EFI_COMPONENT_NAME_PROTOCOL_GUID                                           \
  {                                                                                \
    0x107a772c, 0xd5e1, 0x11d4, { 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } \
  }
#define EFI_COMPONENT_NAME2_PROTOCOL_GUID                                          \
  {                                                                                \
    0x6a7a5cff, 0xe8d9, 0x4f70, { 0xba, 0xda, 0x75, 0xab, 0x30, 0x25, 0xce, 0x14 } \
  }
inline constexpr EFI_GUID gEfiComponentNameProtocolGuid = EFI_COMPONENT_NAME_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiComponentName2ProtocolGuid = EFI_COMPONENT_NAME2_PROTOCOL_GUID;

struct EFI_COMPONENT_NAME_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_DRIVER_NAME)(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                                               CHAR16 **DriverName);
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_CONTROLLER_NAME)(EFI_COMPONENT_NAME_PROTOCOL *This,
                                                                   EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                                                   const CHAR8 *Language, CHAR16 **ControllerName);

struct EFI_COMPONENT_NAME_PROTOCOL {
  EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
  CHAR8 *SupportedLanguages;
};

typedef EFI_COMPONENT_NAME_PROTOCOL EFI_COMPONENT_NAME2_PROTOCOL;
typedef EFI_COMPONENT_NAME_GET_DRIVER_NAME EFI_COMPONENT_NAME2_GET_DRIVER_NAME;
typedef EFI_COMPONENT_NAME_GET_CONTROLLER_NAME EFI_COMPONENT_NAME2_GET_CONTROLLER_NAME;
