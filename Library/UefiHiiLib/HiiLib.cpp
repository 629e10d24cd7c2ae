// HII helpers over the firmware's database, string, routing and browser
// services.
#include <Library/MemoryAllocationLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Uefi/UefiInternalFormRepresentation.h>

namespace {

// Located on every use: the services may arrive or leave while a driver runs.
template <typename T>
T *Locate(const EFI_GUID &Guid) {
  // Callers get null instead of a status when the protocol is absent, and must test for it.
  VOID *Interface = nullptr;
  return gBS->LocateProtocol(&Guid, nullptr, &Interface) == EFI_SUCCESS ? static_cast<T *>(Interface) : nullptr;
}

// BuildHeader's digits are lower case because of this table, and HeaderCharMatch depends on that.
constexpr CHAR16 kHex[] = u"0123456789abcdef";

// Fills a fixed width from the last digit backwards and returns the position after it. 0x2F with 4
// digits gives "002f"; higher digits that do not fit are dropped.
CHAR16 *PutHex(CHAR16 *Out, UINT64 Value, UINTN Digits) {
  for (UINTN Index = Digits; Index > 0; Index--) {
    Out[Index - 1] = kHex[Value & 0xF];
    Value >>= 4;
  }
  return Out + Digits;
}

// Writes no terminator, so that parts can be chained; BuildHeader adds one at the end.
CHAR16 *PutText(CHAR16 *Out, const CHAR16 *Text) {
  while (*Text != 0) {
    *Out++ = *Text++;
  }
  return Out;
}

// The GUID and NAME parts, and optionally the PATH part of Path.
EFI_STRING BuildHeader(const EFI_GUID *Guid, const CHAR16 *Name, const UINT8 *Path, UINTN PathSize) {
  UINTN NameLength = StrLen(Name);
  // The terms follow the writes below: "GUID=", 32 digits, "&NAME=", four digits per character,
  // "&PATH=", two per path byte, and the terminator. "Setup" without a path needs 5 + 32 + 6 + 20
  // + 6 + 0 + 1 = 70. The buffer has no slack, so both must change together.
  UINTN Length = 5 + 32 + 6 + NameLength * 4 + 6 + PathSize * 2 + 1;
  auto *Header = static_cast<CHAR16 *>(AllocatePool(Length * sizeof(CHAR16)));
  if (Header == nullptr) {
    return nullptr;
  }
  UINT8 GuidBytes[sizeof(EFI_GUID)];
  // The GUID is written in memory order, so a first field of 0x12345678 starts the text with
  // "78563412".
  CopyMem(GuidBytes, Guid, sizeof(GuidBytes));
  CHAR16 *Out = PutText(Header, u"GUID=");
  for (UINT8 Byte : GuidBytes) {
    Out = PutHex(Out, Byte, 2);
  }
  Out = PutText(Out, u"&NAME=");
  for (UINTN Index = 0; Index < NameLength; Index++) {
    // Each name character becomes its 16-bit value, so "A" is written as "0041".
    Out = PutHex(Out, Name[Index], 4);
  }
  // The marker is written even without path bytes; HiiIsConfigHdrMatch then compares up to and
  // including it.
  Out = PutText(Out, u"&PATH=");
  for (UINTN Index = 0; Index < PathSize; Index++) {
    Out = PutHex(Out, Path[Index], 2);
  }
  *Out = 0;
  return Header;
}

// Markers match exactly; a lower-case hexadecimal digit also in upper case.
bool HeaderCharMatch(CHAR16 Given, CHAR16 Expected) {
  return Given == Expected || (Expected >= u'a' && Expected <= u'f' && Given == Expected - u'a' + u'A');
}

}  // namespace

EFI_HII_DATABASE_PROTOCOL *EFIAPI HiiDatabase() {
  return Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
}
EFI_HII_STRING_PROTOCOL *EFIAPI HiiStringService() {
  return Locate<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
}
EFI_HII_CONFIG_ROUTING_PROTOCOL *EFIAPI HiiConfigRouting() {
  return Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
}
EFI_FORM_BROWSER2_PROTOCOL *EFIAPI HiiFormBrowser() {
  return Locate<EFI_FORM_BROWSER2_PROTOCOL>(gEfiFormBrowser2ProtocolGuid);
}

// Joins the packages into one list, a header, the packages in order and an end package, and
// registers it. Null means that the database, the memory or the registration failed.
EFI_HII_HANDLE EFIAPI HiiAddPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle,
                                     const UINT8 *const *Packages, UINTN PackageCount) {
  EFI_HII_DATABASE_PROTOCOL *Database = HiiDatabase();
  if (Database == nullptr) {
    return nullptr;
  }
  // Starts with the list header and the end package: 20 + 4 bytes, so packages of 100 and 40 bytes
  // make 164.
  UINTN Length = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER);
  for (UINTN Index = 0; Index < PackageCount; Index++) {
    EFI_HII_PACKAGE_HEADER Header;
    // Packages are plain byte arrays, so the header is copied out before its length is read.
    CopyMem(&Header, Packages[Index], sizeof(Header));
    Length += HiiPackageLength(Header.LengthAndType);
  }
  auto *List = static_cast<UINT8 *>(AllocatePool(Length));
  if (List == nullptr) {
    return nullptr;
  }
  EFI_HII_PACKAGE_LIST_HEADER ListHeader{*PackageListGuid, static_cast<UINT32>(Length)};
  CopyMem(List, &ListHeader, sizeof(ListHeader));
  UINTN Position = sizeof(ListHeader);
  for (UINTN Index = 0; Index < PackageCount; Index++) {
    EFI_HII_PACKAGE_HEADER Header;
    CopyMem(&Header, Packages[Index], sizeof(Header));
    CopyMem(List + Position, Packages[Index], HiiPackageLength(Header.LengthAndType));
    Position += HiiPackageLength(Header.LengthAndType);
  }
  // The low 24 bits hold the package length and the top 8 its type, giving 0xDF000004.
  EFI_HII_PACKAGE_HEADER End{sizeof(EFI_HII_PACKAGE_HEADER) | (UINT32(EFI_HII_PACKAGE_END) << 24)};
  CopyMem(List + Position, &End, sizeof(End));
  EFI_HII_HANDLE Handle = nullptr;
  EFI_STATUS Status = Database->NewPackageList(
      Database, static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(static_cast<VOID *>(List)), DeviceHandle, &Handle);
  // The list is only a temporary and is freed whatever the status was.
  FreePool(List);
  return Status == EFI_SUCCESS ? Handle : nullptr;
}

VOID EFIAPI HiiRemovePackages(EFI_HII_HANDLE HiiHandle) {
  EFI_HII_DATABASE_PROTOCOL *Database = HiiDatabase();
  if (Database != nullptr && HiiHandle != nullptr) {
    (VOID) Database->RemovePackageList(Database, HiiHandle);
  }
}

// The list's languages ("en-US;fr-FR"), or none.
static CHAR8 *HiiGetLanguages(EFI_HII_STRING_PROTOCOL *Strings, EFI_HII_HANDLE HiiHandle) {
  UINTN Size = 0;
  CHAR8 Probe = 0;
  // With a size of 0 the expected answer is "too small", which sets Size to the bytes needed; any
  // other status means there is nothing to fetch.
  if (Strings->GetLanguages(Strings, HiiHandle, &Probe, &Size) != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  // The additional byte holds the terminator set below, whether or not the service's text includes
  // one.
  auto *Languages = static_cast<CHAR8 *>(AllocatePool(Size + 1));
  if (Languages == nullptr) {
    return nullptr;
  }
  if (Strings->GetLanguages(Strings, HiiHandle, Languages, &Size) != EFI_SUCCESS) {
    FreePool(Languages);
    return nullptr;
  }
  Languages[Size] = 0;
  return Languages;
}

// Copies the language at List into Out (at most OutMax - 1 characters);
// returns where the next one begins.
static const CHAR8 *NextLanguage(const CHAR8 *List, CHAR8 *Out, UINTN OutMax) {
  UINTN Length = 0;
  while (List[Length] != 0 && List[Length] != ';') {
    // A long name is cut, but counting goes on so that the return value still points past the
    // whole entry.
    if (Length + 1 < OutMax) {
      Out[Length] = List[Length];
    }
    Length++;
  }
  Out[MIN(Length, OutMax - 1)] = 0;
  // For "en-US;fr-FR" this is the "f"; after the last entry it is the terminator, which ends the
  // callers' loops.
  return List[Length] == ';' ? List + Length + 1 : List + Length;
}

// Uses the platform language if the package list has it, otherwise the first language listed. The
// caller frees the string.
EFI_STRING EFIAPI HiiGetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId) {
  EFI_HII_STRING_PROTOCOL *Strings = HiiStringService();
  if (Strings == nullptr || HiiHandle == nullptr) {
    return nullptr;
  }
  CHAR8 *Languages = HiiGetLanguages(Strings, HiiHandle);
  if (Languages == nullptr) {
    return nullptr;
  }
  CHAR8 Best[64];
  (VOID) NextLanguage(Languages, Best, sizeof(Best));
  CHAR8 Platform[64];
  // One byte is held back for the terminator. If the variable is missing or too long, Best keeps
  // the first language.
  UINTN PlatformSize = sizeof(Platform) - 1;
  if (gRT->GetVariable(u"PlatformLang", &gEfiGlobalVariableGuid, nullptr, &PlatformSize, Platform) == EFI_SUCCESS) {
    Platform[MIN(PlatformSize, sizeof(Platform) - 1)] = 0;
    for (const CHAR8 *Next = Languages; *Next != 0;) {
      CHAR8 Candidate[64];
      Next = NextLanguage(Next, Candidate, sizeof(Candidate));
      // The match is exact, so "en" does not select "en-US".
      if (AsciiStrCmp(Candidate, Platform) == 0) {
        CopyMem(Best, Candidate, sizeof(Best));
        break;
      }
    }
  }
  FreePool(Languages);
  UINTN Size = 0;
  CHAR16 Probe = 0;
  // Size counts bytes, not characters, and is passed to AllocatePool unchanged.
  if (Strings->GetString(Strings, Best, HiiHandle, StringId, &Probe, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  auto *String = static_cast<CHAR16 *>(AllocatePool(Size));
  if (String == nullptr) {
    return nullptr;
  }
  if (Strings->GetString(Strings, Best, HiiHandle, StringId, String, &Size, nullptr) != EFI_SUCCESS) {
    FreePool(String);
    return nullptr;
  }
  return String;
}

// Writes the same text for each listed language except those starting with "x-UEFI". The first
// failure stops the loop, and languages already written keep the new text.
EFI_STATUS EFIAPI HiiSetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR16 *String) {
  EFI_HII_STRING_PROTOCOL *Strings = HiiStringService();
  if (Strings == nullptr || HiiHandle == nullptr) {
    return EFI_NOT_FOUND;
  }
  CHAR8 *Languages = HiiGetLanguages(Strings, HiiHandle);
  if (Languages == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  for (const CHAR8 *Next = Languages; *Next != 0 && Status == EFI_SUCCESS;) {
    CHAR8 Language[64];
    Next = NextLanguage(Next, Language, sizeof(Language));
    if (AsciiStrnCmp(Language, "x-UEFI", 6) == 0) {
      continue;
    }
    Status = Strings->SetString(Strings, HiiHandle, StringId, Language, String, nullptr);
  }
  FreePool(Languages);
  return Status;
}

// The path belongs to the handle and is not freed here; the returned header is the caller's. The
// path size includes the end node, so a 22-byte path adds 44 digits.
EFI_STRING EFIAPI HiiConstructConfigHdr(const EFI_GUID *Guid, const CHAR16 *Name, EFI_HANDLE DriverHandle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(DriverHandle);
  if (Path == nullptr) {
    return nullptr;
  }
  return BuildHeader(Guid, Name, reinterpret_cast<const UINT8 *>(Path), GetDevicePathSize(Path));
}

BOOLEAN EFIAPI HiiIsConfigHdrMatch(const CHAR16 *String, const EFI_GUID *Guid, const CHAR16 *Name) {
  if (String == nullptr || Guid == nullptr || Name == nullptr) {
    return FALSE;
  }
  // Built without path bytes, so whatever String has after "&PATH=" does not affect the result.
  EFI_STRING Expected = BuildHeader(Guid, Name, nullptr, 0);
  if (Expected == nullptr) {
    return FALSE;
  }
  // The expected text holds no zero, so the comparison stops at the end of
  // a shorter String.
  UINTN Index = 0;
  while (Expected[Index] != 0 && HeaderCharMatch(String[Index], Expected[Index])) {
    Index++;
  }
  BOOLEAN Match = Expected[Index] == 0;
  FreePool(Expected);
  return Match;
}

// The result points into String and is not a copy. An empty Pattern matches at the start.
const CHAR16 *EFIAPI HiiStrStr(const CHAR16 *String, const CHAR16 *Pattern) {
  if (String == nullptr || Pattern == nullptr) {
    return nullptr;
  }
  for (; *String != 0; String++) {
    UINTN Index = 0;
    // String's terminator differs from any remaining pattern character, so the comparison cannot
    // run past its end.
    while (Pattern[Index] != 0 && String[Index] == Pattern[Index]) {
      Index++;
    }
    if (Pattern[Index] == 0) {
      return String;
    }
  }
  // The loop never runs for an empty String, so an empty Pattern is handled here as well.
  return *Pattern == 0 ? String : nullptr;
}

// Fetches the browser's current values as text, puts a header in front and has the routing service
// turn them into bytes in Block. TRUE is returned only if that conversion succeeds.
BOOLEAN EFIAPI HiiGetBrowserData(const EFI_GUID *Guid, const CHAR16 *Name, UINTN BlockSize, UINT8 *Block) {
  EFI_FORM_BROWSER2_PROTOCOL *Browser = HiiFormBrowser();
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = HiiConfigRouting();
  if (Browser == nullptr || Routing == nullptr) {
    return FALSE;
  }
  UINTN Size = 0;
  CHAR16 Probe = 0;
  if (Browser->BrowserCallback(Browser, &Size, &Probe, TRUE, Guid, Name) != EFI_BUFFER_TOO_SMALL) {
    return FALSE;
  }
  // Size is in bytes; the spare character leaves room for the terminator.
  auto *Results = static_cast<CHAR16 *>(AllocatePool(Size + sizeof(CHAR16)));
  if (Results == nullptr) {
    return FALSE;
  }
  BOOLEAN Ok = FALSE;
  if (Browser->BrowserCallback(Browser, &Size, Results, TRUE, Guid, Name) == EFI_SUCCESS) {
    // A Size of 10 bytes puts the zero at index 5, just after the text.
    Results[Size / sizeof(CHAR16)] = 0;
    // The browser's results carry no routing header; the routing needs one.
    EFI_STRING Header = BuildHeader(Guid, Name, nullptr, 0);
    EFI_STRING Response = nullptr;
    if (Header != nullptr) {
      UINTN HeaderLength = StrLen(Header);
      UINTN ResultsLength = StrLen(Results);
      Response = static_cast<CHAR16 *>(AllocatePool((HeaderLength + ResultsLength + 1) * sizeof(CHAR16)));
      if (Response != nullptr) {
        CopyMem(Response, Header, HeaderLength * sizeof(CHAR16));
        // The added character brings the terminator along, closing the joined string.
        CopyMem(Response + HeaderLength, Results, (ResultsLength + 1) * sizeof(CHAR16));
        EFI_STRING Progress = nullptr;
        // The service takes the block size through a pointer, so it gets a local variable to
        // update.
        UINTN Needed = BlockSize;
        Ok = Routing->ConfigToBlock(Routing, Response, Block, &Needed, &Progress) == EFI_SUCCESS;
        FreePool(Response);
      }
      FreePool(Header);
    }
  }
  FreePool(Results);
  return Ok;
}
