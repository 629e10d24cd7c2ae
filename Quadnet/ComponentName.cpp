// Driver and child names in the ISO 639-2 and RFC 4646 forms.
#include "ComponentName.h"

#include <Library/PrintLib.h>

#include "Ip4Impl.h"

// Answers the firmware's queries for the name of the IPv4 driver and of its children, through two
// protocol instances that share the same functions and differ in the language tag they support.
// The driver name comes from a fixed table. A child's name is built afresh for a query that passes
// the handle checks: its mode data is read, ControllerNameTable is replaced, and the lookup runs
// on the new table. All children share that one table, so a returned child name points into it and
// lasts only until the next rebuild or free.
EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName = {Ip4ComponentNameGetDriverName, Ip4ComponentNameGetControllerName,
                                                 const_cast<CHAR8 *>("eng")};
EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2 = {Ip4ComponentNameGetDriverName, Ip4ComponentNameGetControllerName,
                                                   const_cast<CHAR8 *>("en")};

static CHAR16 DriverNameText[] = u"IP4 Network Service Driver";
// One entry carries both tags, so the instance that supports "eng" and the one that supports "en"
// find the same text.
static const UNICODE_STRING_TABLE DriverNameTable[] = {{"eng;en", DriverNameText}, {nullptr, nullptr}};

// Three entries: "eng", "en" and the terminator, each name its own copy.
static UNICODE_STRING_TABLE *ControllerNameTable = nullptr;

EFI_STATUS LookupUnicodeString(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                               const UNICODE_STRING_TABLE *Table, CHAR16 **UnicodeString) {
  // A missing Language or output pointer is an invalid parameter, while a missing table counts as
  // an unsupported language. *UnicodeString is written only on success.
  if (Language == nullptr || UnicodeString == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (SupportedLanguages == nullptr || Table == nullptr || !NetLanguageInList(Language, SupportedLanguages)) {
    return EFI_UNSUPPORTED;
  }
  for (; Table->Language != nullptr; Table++) {
    if (NetLanguageInList(Language, Table->Language)) {
      *UnicodeString = Table->UnicodeString;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Ip4ComponentNameGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                                CHAR16 **DriverName) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return LookupUnicodeString(Language, This->SupportedLanguages, DriverNameTable, DriverName);
}

VOID ControllerNameTableFree() {
  if (ControllerNameTable == nullptr) {
    return;
  }
  // Works on a half-built table too: Language is set only once a name copy exists, so the walk
  // ends at the first unfilled entry.
  for (UNICODE_STRING_TABLE *Entry = ControllerNameTable; Entry->Language != nullptr; Entry++) {
    FreePool(Entry->UnicodeString);
  }
  FreePool(ControllerNameTable);
  // Cleared so that a repeated free does nothing and ControllerNameTableGet does not hand out
  // released memory.
  ControllerNameTable = nullptr;
}

const UNICODE_STRING_TABLE *ControllerNameTableGet() { return ControllerNameTable; }

// The name of a child: "IPv4 (Not started)" until it has a station address.
#define IP4_CONTROLLER_NAME_SIZE 160

EFI_STATUS ControllerNameUpdate(EFI_IP4_PROTOCOL *Ip4) {
  if (Ip4 == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_IP4_MODE_DATA ModeData;
  ZeroMem(&ModeData, sizeof(ModeData));
  EFI_STATUS Status = Ip4->GetModeData(Ip4, &ModeData, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Room for 80 characters; the longest address form, with four three-digit numbers, needs 29
  // including the terminator.
  CHAR16 Name[IP4_CONTROLLER_NAME_SIZE / sizeof(CHAR16)];
  if (!ModeData.IsStarted || !ModeData.IsConfigured) {
    StrCpyS(Name, ARRAY_SIZE(Name), u"IPv4 (Not started)");
  } else {
    const UINT8 *Addr = ModeData.ConfigData.StationAddress.Addr;
    UnicodeFormat(Name, sizeof(Name), u"IPv4 (SrcIP=%d.%d.%d.%d)", Addr[0], Addr[1], Addr[2], Addr[3]);
  }

  // The old table goes only after the mode data was read, so a failed GetModeData keeps the
  // previous names. An allocation failure from here on leaves no table at all.
  ControllerNameTableFree();
  // Zeroed memory makes the third entry the terminator, and ends the table early while the first
  // two are still unfilled.
  auto *Table = static_cast<UNICODE_STRING_TABLE *>(AllocateZeroPool(3 * sizeof(UNICODE_STRING_TABLE)));
  if (Table == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Bytes, not characters, with the terminator: "IPv4 (Not started)" has 18 characters and gives
  // 38.
  UINTN Size = StrSize(Name);
  static const CHAR8 *const Languages[] = {"eng", "en"};
  for (UINTN Index = 0; Index < ARRAY_SIZE(Languages); Index++) {
    auto *Copy = static_cast<CHAR16 *>(AllocatePool(Size));
    if (Copy == nullptr) {
      // Handing over the partial table lets the common free routine clean up: if the "en" copy
      // fails, the "eng" copy and the table itself are released.
      ControllerNameTable = Table;
      ControllerNameTableFree();
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(Copy, Name, Size);
    Table[Index].Language = Languages[Index];
    Table[Index].UnicodeString = Copy;
  }
  ControllerNameTable = Table;
  return EFI_SUCCESS;
}

// Whether ChildHandle is one of the service's IPv4 children: it holds the
// service's MNP child open by child controller.
static BOOLEAN ComponentNameIsChild(IP4_SERVICE_CONTEXT *Service, EFI_HANDLE ChildHandle) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (Service->MnpChild == nullptr || gBS->OpenProtocolInformation(Service->MnpChild, &gEfiManagedNetworkProtocolGuid,
                                                                   &Entries, &Count) != EFI_SUCCESS) {
    return FALSE;
  }
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Entries[Index].ControllerHandle == ChildHandle &&
        (Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
      Found = TRUE;
    }
  }
  // The firmware allocated this list for the caller, who has to free it.
  FreePool(Entries);
  return Found;
}

EFI_STATUS EFIAPI Ip4ComponentNameGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                    EFI_HANDLE ChildHandle, const CHAR8 *Language,
                                                    CHAR16 **ControllerName) {
  // Tested before the other arguments, so a query about the controller itself is unsupported even
  // when This is null.
  if (ChildHandle == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (This == nullptr || ControllerHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid,
                        reinterpret_cast<VOID **>(&ServiceBinding), nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  // Holding an IPv4 protocol is not enough for ChildHandle: a child of another controller's
  // service is refused here, before the shared table is touched.
  if (!ComponentNameIsChild(Ip4ServiceFromBinding(ServiceBinding), ChildHandle)) {
    return EFI_UNSUPPORTED;
  }
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  Status = gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4), nullptr, nullptr,
                             EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = ControllerNameUpdate(Ip4);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return LookupUnicodeString(Language, This->SupportedLanguages, ControllerNameTable, ControllerName);
}
