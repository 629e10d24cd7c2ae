// The simulated firmware's HII services: database, strings, configuration
// routing, a terminal form browser, and font and image services that are
// only located.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiInternalFormRepresentation.h>

#include <string>
#include <vector>

// Installs the HII protocols on a handle of their own in the running
// firmware and forgets every package list of an earlier firmware.
EFI_STATUS HostHiiInstall();

struct EFI_HII_DATABASE_PROTOCOL;
struct EFI_HII_STRING_PROTOCOL;
// The database and string services alone, for tests that run HII users over
// boot services of their own; forgets every package list.
void HostHiiServices(EFI_HII_DATABASE_PROTOCOL **Database, EFI_HII_STRING_PROTOCOL **Strings);

// The registered package lists, for the browser and tests.
std::vector<EFI_HII_HANDLE> HostHiiHandles();
// The GUID a package list was registered under (all zeros for none).
EFI_GUID HostHiiPackageListGuid(EFI_HII_HANDLE Handle);
// The driver handle a package list was registered with, or none.
EFI_HANDLE HostHiiDriverHandle(EFI_HII_HANDLE Handle);
// The form packages of a list, each without its package header.
std::vector<std::vector<UINT8>> HostHiiForms(EFI_HII_HANDLE Handle);
// A string in the list's first language; empty when it has none.
std::u16string HostHiiString(EFI_HII_HANDLE Handle, EFI_STRING_ID Id);

// Shows the first registered form set on the console (what a setup option
// of a host program does) and returns the browser's status and request.
EFI_STATUS HostHiiSendFirstForm(UINTN *ActionRequest = nullptr);

// Configuration strings (host side of BlockToConfig and ConfigToBlock).
struct HostConfigElement {
  UINT64 Offset;
  UINT64 Width;
  std::vector<UINT8> Value;  // empty in a request
};
struct HostConfigString {
  std::u16string Header;  // GUID=...&NAME=...&PATH=...
  std::vector<HostConfigElement> Elements;
};
// Parses a request (no VALUE) or a response (VALUE required); on failure
// returns false and sets ErrorAt to the index of the offending character.
bool HostConfigParse(const std::u16string &Text, bool WithValues, HostConfigString *Result, size_t *ErrorAt);
