// HII helpers of drivers: package lists, strings in the best language,
// configuration headers and the browser's current varstore contents.
// Every returned string is pool memory the caller frees (FreePool).
#pragma once

#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>
#include <Uefi.h>

// The firmware's HII services; none when absent.
EFI_HII_DATABASE_PROTOCOL *EFIAPI HiiDatabase();
EFI_HII_STRING_PROTOCOL *EFIAPI HiiStringService();
EFI_HII_CONFIG_ROUTING_PROTOCOL *EFIAPI HiiConfigRouting();
EFI_FORM_BROWSER2_PROTOCOL *EFIAPI HiiFormBrowser();

// Registers header + packages (each starting with its package header) +
// end package; none on failure.
EFI_HII_HANDLE EFIAPI HiiAddPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle,
                                     const UINT8 *const *Packages, UINTN PackageCount);
VOID EFIAPI HiiRemovePackages(EFI_HII_HANDLE HiiHandle);

// The string in the platform language when the list has it, else in the
// list's first language.
EFI_STRING EFIAPI HiiGetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId);
// Sets the string in every language of the list except x-UEFI ones.
EFI_STATUS EFIAPI HiiSetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR16 *String);

// "GUID=<32 hex>&NAME=<4 hex per unit>&PATH=<2 hex per byte>", digits in
// lower case; none when memory or the handle's device path is missing.
EFI_STRING EFIAPI HiiConstructConfigHdr(const EFI_GUID *Guid, const CHAR16 *Name, EFI_HANDLE DriverHandle);
// TRUE when String begins with the GUID and NAME parts built for (Guid,
// Name) followed by "&PATH="; hexadecimal digits match in either case.
BOOLEAN EFIAPI HiiIsConfigHdrMatch(const CHAR16 *String, const EFI_GUID *Guid, const CHAR16 *Name);
// The first occurrence of Pattern in String, or none.
const CHAR16 *EFIAPI HiiStrStr(const CHAR16 *String, const CHAR16 *Pattern);

// Reads the browser's current copy of the varstore (Guid, Name) into
// Block; TRUE on success.
BOOLEAN EFIAPI HiiGetBrowserData(const EFI_GUID *Guid, const CHAR16 *Name, UINTN BlockSize, UINT8 *Block);
