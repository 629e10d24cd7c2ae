// GUIDs of the configuration-table entries the components look up.
#pragma once

#include <Uefi/UefiBaseType.h>

// Defines each table identifier as a brace-initialiser macro and, from that macro, a typed
// constant whose address can go to a routine such as CompareGuid.
#define EFI_HOB_LIST_GUID                                                          \
  {                                                                                \
    0x7739f24c, 0x93d7, 0x11d4, { 0x9a, 0x3a, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } \
  }
#define EFI_DXE_SERVICES_TABLE_GUID                                                \
  {                                                                                \
    0x05ad34ba, 0x6f02, 0x4214, { 0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9 } \
  }
#define EFI_DTB_TABLE_GUID                                                         \
  {                                                                                \
    0xb1b621d5, 0xf19c, 0x41a5, { 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0 } \
  }

// Being inline, the constant can sit in a header included by many sources without
// duplicate-definition link errors; being constexpr, it needs no start-up initialisation.
inline constexpr EFI_GUID gEfiHobListGuid = EFI_HOB_LIST_GUID;
inline constexpr EFI_GUID gEfiDxeServicesTableGuid = EFI_DXE_SERVICES_TABLE_GUID;
// The constant says Fdt where its macro says DTB, so a search for users needs both spellings.
inline constexpr EFI_GUID gFdtTableGuid = EFI_DTB_TABLE_GUID;
