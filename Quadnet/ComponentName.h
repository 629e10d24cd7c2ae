// The driver's and its children's names for the firmware's user interfaces.
#pragma once

#include <Protocol/ComponentName.h>

#include "Ip4Common.h"

extern EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2;

// One name under one or more semicolon-separated language tags; a table
// ends with an entry whose Language is null.
struct UNICODE_STRING_TABLE {
  const CHAR8 *Language;
  CHAR16 *UnicodeString;
};

EFI_STATUS EFIAPI Ip4ComponentNameGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                                CHAR16 **DriverName);
EFI_STATUS EFIAPI Ip4ComponentNameGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                    EFI_HANDLE ChildHandle, const CHAR8 *Language,
                                                    CHAR16 **ControllerName);
// Rebuilds the process-wide controller-name table for this child.
[[nodiscard]] EFI_STATUS ControllerNameUpdate(EFI_IP4_PROTOCOL *Ip4);
// Frees the controller-name table (Stop does this when a service goes).
VOID ControllerNameTableFree();
// The current table, for inspection.
const UNICODE_STRING_TABLE *ControllerNameTableGet();

// The library's language resolution: Language must be one of the protocol's
// supported languages, and the first table entry carrying that tag wins.
[[nodiscard]] EFI_STATUS LookupUnicodeString(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                                             const UNICODE_STRING_TABLE *Table, CHAR16 **UnicodeString);
