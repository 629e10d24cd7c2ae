// HII database and string services of the simulated firmware: package
// lists are parsed once when registered, strings are kept per language.
#include "HostHii.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiFont.h>
#include <Protocol/HiiImage.h>
#include <Protocol/HiiString.h>

#include <algorithm>
#include <cstring>
#include <map>

// Only the addresses of these two tables are used here, when HostHiiInstall publishes them beside
// the local ones.
extern EFI_HII_CONFIG_ROUTING_PROTOCOL gHostConfigRouting;
extern EFI_FORM_BROWSER2_PROTOCOL gHostFormBrowser;

namespace {

// One registered list after parsing. Everything is copied out of the caller's buffer, so that
// buffer need not outlive NewPackageList.
struct PackageList {
  EFI_GUID Guid;
  EFI_HANDLE Driver;
  std::vector<std::vector<UINT8>> Forms;
  // Kept beside Strings because the map sorts its keys, and HostHiiString needs to know which
  // language came first. Each name appears once.
  std::vector<std::string> Languages;  // in package order
  // Language code, then string ID, then text. IDs may have gaps where the package skipped some.
  std::map<std::string, std::map<EFI_STRING_ID, std::u16string>> Strings;
};

// Keyed by the number that is handed out as the handle. Numbers only grow, so walking the map
// visits the lists in the order they were registered.
std::map<UINTN, PackageList> gLists;
// Starts at 1 so that the first handle is not null. Clearing gLists leaves the counter alone, so a
// handle from before the clear does not match a later list.
UINTN gNextHandle = 1;

// The pointer stays valid while other lists come and go, since map nodes do not move, but dies
// when this list is removed or gLists is cleared.
PackageList *Find(EFI_HII_HANDLE Handle) {
  auto It = gLists.find(reinterpret_cast<UINTN>(Handle));
  return It == gLists.end() ? nullptr : &It->second;
}

// Assembled byte by byte, least significant first, so P needs no alignment; package data can start
// at any offset.
UINT32 Read32(const UINT8 *P) {
  return UINT32(P[0]) | (UINT32(P[1]) << 8) | (UINT32(P[2]) << 16) | (UINT32(P[3]) << 24);
}
UINT16 Read16(const UINT8 *P) { return UINT16(P[0] | (P[1] << 8)); }

// The UCS-2 string blocks of one language; false for a malformed package.
bool ParseStrings(const UINT8 *Package, UINT32 Length, PackageList *List) {
  if (Length < sizeof(EFI_HII_STRING_PACKAGE_HDR) + 1) {
    return false;
  }
  UINT32 HdrSize = Read32(Package + 4);
  UINT32 InfoOffset = Read32(Package + 8);
  // Both offsets come from the package itself, so they are checked against its length before
  // anything is read through them. The last test also keeps the subtraction below from wrapping.
  if (HdrSize > Length || InfoOffset > Length || HdrSize <= sizeof(EFI_HII_STRING_PACKAGE_HDR)) {
    return false;
  }
  const char *LanguageStart = reinterpret_cast<const char *>(Package + sizeof(EFI_HII_STRING_PACKAGE_HDR));
  // The search for the terminator stops at the end of the header, so an unterminated language name
  // cannot pull in string data.
  std::string Language(LanguageStart, strnlen(LanguageStart, HdrSize - sizeof(EFI_HII_STRING_PACKAGE_HDR)));
  // Creates the table even when the package turns out to hold no strings. A second package for the
  // same language adds to this table and replaces texts with equal IDs.
  auto &Table = List->Strings[Language];
  if (std::find(List->Languages.begin(), List->Languages.end(), Language) == List->Languages.end()) {
    List->Languages.push_back(Language);
  }
  // IDs are not stored in the package but counted from 1. Two strings, a SKIP2 of 5 and another
  // string get the IDs 1, 2 and 8: after the second string Id is 3, and the skip makes it 8.
  EFI_STRING_ID Id = 1;
  UINT32 At = InfoOffset;
  while (At < Length) {
    UINT8 Type = Package[At++];
    switch (Type) {
      case EFI_HII_SIBT_END:
        return true;
      case EFI_HII_SIBT_STRING_UCS2: {
        std::u16string Text;
        while (true) {
          // Checked before each character, so a text without its terminating zero fails the
          // package instead of reading past it.
          if (At + 2 > Length) {
            return false;
          }
          char16_t C = Read16(Package + At);
          At += 2;
          if (C == 0) {
            break;
          }
          Text += C;
        }
        Table[Id++] = Text;
        break;
      }
      case EFI_HII_SIBT_SKIP1:
        if (At + 1 > Length) {
          return false;
        }
        // Only the counter moves. The skipped IDs get no entry, and GetString reports them as not
        // found.
        Id = EFI_STRING_ID(Id + Package[At++]);
        break;
      case EFI_HII_SIBT_SKIP2:
        if (At + 2 > Length) {
          return false;
        }
        Id = EFI_STRING_ID(Id + Read16(Package + At));
        At += 2;
        break;
      default:
        // Other encodings are not produced by anything on this firmware.
        return false;
    }
  }
  // The blocks ran out without an END block, which counts as malformed even if every string was
  // read.
  return false;
}

// Parses into a local list and stores it only after the whole input has been accepted. A failure
// therefore leaves the database, the handle counter and *Handle as they were.
EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *, const EFI_HII_PACKAGE_LIST_HEADER *Header,
                                 EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle) {
  if (Header == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Header);
  // The total length follows the 16 bytes of the GUID and covers the list header as well as the
  // packages.
  UINT32 Total = Read32(Bytes + 16);
  if (Total < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  PackageList List{};
  std::memcpy(&List.Guid, Bytes, sizeof(EFI_GUID));
  List.Driver = DriverHandle;
  UINT32 At = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  bool Ended = false;
  // Four bytes are needed to read a package header. The loop also stops at the END package, so
  // bytes after it are ignored.
  while (At + 4 <= Total && !Ended) {
    UINT32 Word = Read32(Bytes + At);
    UINT32 Length = HiiPackageLength(Word);
    // The length includes the package's own four header bytes. A length of 0 would otherwise keep
    // the loop on the same package forever.
    if (Length < 4 || At + Length > Total) {
      return EFI_INVALID_PARAMETER;
    }
    switch (HiiPackageType(Word)) {
      case EFI_HII_PACKAGE_FORMS:
        // Keeps the body only: a package of length 10 is stored as 6 bytes.
        List.Forms.emplace_back(Bytes + At + 4, Bytes + At + Length);
        break;
      case EFI_HII_PACKAGE_STRINGS:
        if (!ParseStrings(Bytes + At, Length, &List)) {
          return EFI_INVALID_PARAMETER;
        }
        break;
      case EFI_HII_PACKAGE_END:
        Ended = true;
        break;
      // Packages of other types are stepped over without a trace; they do not make the
      // registration fail.
      default:
        break;
    }
    At += Length;
  }
  // Reached when the packages fill the total length but none of them was an END package.
  if (!Ended) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Id = gNextHandle++;
  gLists[Id] = std::move(List);
  *Handle = reinterpret_cast<EFI_HII_HANDLE>(Id);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle) {
  // The number is not given out again, so a second removal with the same handle reports
  // EFI_NOT_FOUND.
  return gLists.erase(reinterpret_cast<UINTN>(Handle)) == 1 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// A registered list cannot be changed as a whole. Removing it and registering a new one works but
// yields a different handle.
EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE,
                                    const EFI_HII_PACKAGE_LIST_HEADER *) {
  return EFI_UNSUPPORTED;
}

// Collects the matching handles first, then applies the usual size protocol. Types other than ALL,
// FORMS and STRINGS match no list and end in EFI_NOT_FOUND.
EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL *, UINT8 PackageType, const EFI_GUID *,
                                   UINTN *Length, EFI_HII_HANDLE *Handles) {
  if (Length == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HII_HANDLE> Found;
  for (auto &[Id, List] : gLists) {
    if (PackageType == EFI_HII_PACKAGE_TYPE_ALL || (PackageType == EFI_HII_PACKAGE_FORMS && !List.Forms.empty()) ||
        (PackageType == EFI_HII_PACKAGE_STRINGS && !List.Strings.empty())) {
      Found.push_back(reinterpret_cast<EFI_HII_HANDLE>(Id));
    }
  }
  if (Found.empty()) {
    return EFI_NOT_FOUND;
  }
  UINTN Needed = Found.size() * sizeof(EFI_HII_HANDLE);
  // A null Handles is a size query whatever *Length says. Lengths are in bytes: three handles of 8
  // bytes need 24.
  if (*Length < Needed || Handles == nullptr) {
    *Length = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Handles, Found.data(), Needed);
  *Length = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE, UINTN *,
                                     EFI_HII_PACKAGE_LIST_HEADER *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *,
                                        EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
// Consistent with RegisterPackageNotify, which hands out no notification handle that could be
// removed here.
EFI_STATUS EFIAPI UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *, UINT16 *, EFI_GUID *) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *, UINT16 *, VOID *) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle, EFI_HANDLE *Driver) {
  PackageList *List = Find(Handle);
  if (Driver == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // An unknown handle gives EFI_INVALID_PARAMETER here, whereas the string functions answer
  // EFI_NOT_FOUND.
  if (List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Driver = List->Driver;
  return EFI_SUCCESS;
}

// Filled by position, so the order must follow the member order of the protocol structure.
EFI_HII_DATABASE_PROTOCOL gDatabase = {NewPackageList,          RemovePackageList,   UpdatePackageList,
                                       ListPackageLists,        ExportPackageLists,  RegisterPackageNotify,
                                       UnregisterPackageNotify, FindKeyboardLayouts, GetKeyboardLayout,
                                       SetKeyboardLayout,       GetPackageListHandle};

// New IDs cannot be added after registration; SetString can only replace a text that already
// exists.
EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID *, const CHAR8 *,
                            const CHAR16 *, const CHAR16 *, const EFI_FONT_INFO *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *, const CHAR8 *Language, EFI_HII_HANDLE Handle,
                            EFI_STRING_ID Id, EFI_STRING String, UINTN *Size, EFI_FONT_INFO **) {
  // A null String is accepted only with a size of 0, as a size query. ID 0 is refused because
  // numbering starts at 1.
  if (Language == nullptr || Size == nullptr || (String == nullptr && *Size != 0) || Id == 0) {
    return EFI_INVALID_PARAMETER;
  }
  PackageList *List = Find(Handle);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The language must match exactly: "en" does not find "en-US". A missing language and a missing
  // ID give different status codes.
  auto Table = List->Strings.find(Language);
  if (Table == List->Strings.end()) {
    return EFI_INVALID_LANGUAGE;
  }
  auto Entry = Table->second.find(Id);
  if (Entry == Table->second.end()) {
    return EFI_NOT_FOUND;
  }
  // Bytes including the terminator: "Boot" needs (4 + 1) * 2 = 10.
  UINTN Needed = (Entry->second.size() + 1) * sizeof(CHAR16);
  // Needed is at least 2, so a size query with a null String returns here and does not reach the
  // copy.
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(String, Entry->second.c_str(), Needed);
  *Size = Needed;
  return EFI_SUCCESS;
}

// Replaces the text in one language and leaves the other languages of the same ID alone.
EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE Handle, EFI_STRING_ID Id,
                            const CHAR8 *Language, const CHAR16 *String, const EFI_FONT_INFO *) {
  if (Language == nullptr || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PackageList *List = Find(Handle);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto Table = List->Strings.find(Language);
  if (Table == List->Strings.end()) {
    return EFI_NOT_FOUND;
  }
  auto Entry = Table->second.find(Id);
  if (Entry == Table->second.end()) {
    return EFI_NOT_FOUND;
  }
  // Copies the characters up to the terminator, so the caller keeps its buffer and the new text
  // may have another length.
  Entry->second = String;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE Handle, CHAR8 *Languages, UINTN *Size) {
  if (Size == nullptr || (Languages == nullptr && *Size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  PackageList *List = Find(Handle);
  if (List == nullptr) {
    return EFI_NOT_FOUND;
  }
  std::string Joined;
  for (const std::string &Language : List->Languages) {
    // The separator goes between names only: "en-US" and "fr-FR" become "en-US;fr-FR", which needs
    // 12 bytes with the terminator. A list without strings yields an empty text of size 1.
    Joined += (Joined.empty() ? "" : ";") + Language;
  }
  UINTN Needed = Joined.size() + 1;
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Languages, Joined.c_str(), Needed);
  *Size = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, const CHAR8 *, CHAR8 *,
                                        UINTN *) {
  return EFI_NOT_FOUND;
}

EFI_HII_STRING_PROTOCOL gString = {NewString, GetString, SetString, GetLanguages, GetSecondaryLanguages};

// Located only: nothing on this firmware draws glyphs or images.
EFI_STATUS EFIAPI StringToImage(const EFI_HII_FONT_PROTOCOL *, EFI_HII_OUT_FLAGS, const EFI_STRING,
                                const EFI_FONT_DISPLAY_INFO *, EFI_IMAGE_OUTPUT **, UINTN, UINTN, EFI_HII_ROW_INFO **,
                                UINTN *, UINTN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StringIdToImage(const EFI_HII_FONT_PROTOCOL *, EFI_HII_OUT_FLAGS, EFI_HII_HANDLE, EFI_STRING_ID,
                                  const CHAR8 *, const EFI_FONT_DISPLAY_INFO *, EFI_IMAGE_OUTPUT **, UINTN, UINTN,
                                  EFI_HII_ROW_INFO **, UINTN *, UINTN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetGlyph(const EFI_HII_FONT_PROTOCOL *, CHAR16, const EFI_FONT_DISPLAY_INFO *, EFI_IMAGE_OUTPUT **,
                           UINTN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetFontInfo(const EFI_HII_FONT_PROTOCOL *, EFI_FONT_HANDLE *, const EFI_FONT_DISPLAY_INFO *,
                              EFI_FONT_DISPLAY_INFO **, const EFI_STRING) {
  return EFI_UNSUPPORTED;
}
EFI_HII_FONT_PROTOCOL gFont = {StringToImage, StringIdToImage, GetGlyph, GetFontInfo};

EFI_STATUS EFIAPI NewImage(const EFI_HII_IMAGE_PROTOCOL *, EFI_HII_HANDLE, EFI_IMAGE_ID *, const EFI_IMAGE_INPUT *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetImage(const EFI_HII_IMAGE_PROTOCOL *, EFI_HII_HANDLE, EFI_IMAGE_ID, EFI_IMAGE_INPUT *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetImage(const EFI_HII_IMAGE_PROTOCOL *, EFI_HII_HANDLE, EFI_IMAGE_ID, const EFI_IMAGE_INPUT *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DrawImage(const EFI_HII_IMAGE_PROTOCOL *, EFI_HII_DRAW_FLAGS, const EFI_IMAGE_INPUT *,
                            EFI_IMAGE_OUTPUT **, UINTN, UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DrawImageId(const EFI_HII_IMAGE_PROTOCOL *, EFI_HII_DRAW_FLAGS, EFI_HII_HANDLE, EFI_IMAGE_ID,
                              EFI_IMAGE_OUTPUT **, UINTN, UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_HII_IMAGE_PROTOCOL gImage = {NewImage, GetImage, SetImage, DrawImage, DrawImageId};

}  // namespace

EFI_STATUS HostHiiInstall() {
  // Lists of an earlier firmware hold driver handles that mean nothing in the new one.
  gLists.clear();
  EFI_HANDLE Handle = nullptr;
  // Handle starts as null, which asks for a new handle that then carries all six protocols. The
  // null at the end closes the variable argument list and must stay last.
  return gBS->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiHiiDatabaseProtocolGuid, &gDatabase, &gEfiHiiStringProtocolGuid, &gString,
      &gEfiHiiConfigRoutingProtocolGuid, &gHostConfigRouting, &gEfiHiiFontProtocolGuid, &gFont,
      &gEfiHiiImageProtocolGuid, &gImage, &gEfiFormBrowser2ProtocolGuid, &gHostFormBrowser, nullptr);
}

// Hands out pointers to the static tables without touching gBS. All callers share the same tables
// and the same gLists, and must not free them.
void HostHiiServices(EFI_HII_DATABASE_PROTOCOL **Database, EFI_HII_STRING_PROTOCOL **Strings) {
  gLists.clear();
  *Database = &gDatabase;
  *Strings = &gString;
}

// Oldest registration first; an empty result means that nothing is registered.
std::vector<EFI_HII_HANDLE> HostHiiHandles() {
  std::vector<EFI_HII_HANDLE> Handles;
  for (auto &[Id, List] : gLists) {
    Handles.push_back(reinterpret_cast<EFI_HII_HANDLE>(Id));
  }
  return Handles;
}

EFI_GUID HostHiiPackageListGuid(EFI_HII_HANDLE Handle) {
  PackageList *List = Find(Handle);
  return List == nullptr ? EFI_GUID{} : List->Guid;
}

EFI_HANDLE HostHiiDriverHandle(EFI_HII_HANDLE Handle) {
  PackageList *List = Find(Handle);
  return List == nullptr ? nullptr : List->Driver;
}

// Returns copies, which stay usable after the list is removed.
std::vector<std::vector<UINT8>> HostHiiForms(EFI_HII_HANDLE Handle) {
  PackageList *List = Find(Handle);
  return List == nullptr ? std::vector<std::vector<UINT8>>{} : List->Forms;
}

std::u16string HostHiiString(EFI_HII_HANDLE Handle, EFI_STRING_ID Id) {
  PackageList *List = Find(Handle);
  if (List == nullptr || List->Languages.empty()) {
    return {};
  }
  // The lookup does not create a table, because ParseStrings enters every language in Strings
  // before it adds it to Languages.
  auto &Table = List->Strings[List->Languages.front()];
  auto Entry = Table.find(Id);
  // A missing ID and a string that is really empty look the same to the caller.
  return Entry == Table.end() ? std::u16string() : Entry->second;
}
