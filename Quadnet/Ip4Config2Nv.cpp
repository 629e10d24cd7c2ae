// The configuration form of a service: the form set registered with the
// firmware's HII database, the three access functions the browser calls,
// the checks and application of what the user saved, the message box, and
// the conversions between addresses and dotted-decimal text.
#include "Ip4Config2Nv.h"

#include <Library/DevicePathLib.h>
#include <Library/HiiLib.h>
#include <Library/PrintLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/ManagedNetwork.h>

#include "Ip4Config2Form.h"
#include "Ip4Config2Impl.h"
#include "Ip4Impl.h"

// --- Text conversions ------------------------------------------------------

EFI_STATUS TextToIp4(const CHAR16 *Text, EFI_IPv4_ADDRESS *Address) {
  // Reads runs of digits separated by dots into a local Result and copies it out at the very end,
  // so a refused text leaves the caller's Address as it was. Octets go in textual order, which
  // makes the result network order.
  if (Text == nullptr || Address == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Parts = 0;
  EFI_IPv4_ADDRESS Result = {};
  while (*Text != 0) {
    // Result.Addr has four elements, so this test also keeps the store below within bounds. In
    // "1.2.3.4.5" the loop comes back at the "5" with Parts already 4 and the text is refused.
    if (Parts == 4) {
      return EFI_INVALID_PARAMETER;
    }
    // The value is checked after every digit, so a long number cannot wrap.
    UINT32 Value = 0;
    while (*Text >= u'0' && *Text <= u'9') {
      Value = Value * 10 + static_cast<UINT32>(*Text - u'0');
      if (Value > 255) {
        return EFI_INVALID_PARAMETER;
      }
      Text++;
    }
    Result.Addr[Parts++] = static_cast<UINT8>(Value);
    if (*Text == u'.') {
      Text++;
    } else if (*Text != 0) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // Too few parts is an error as well: "10.0.1" ends with Parts at 3, and an empty string never
  // enters the loop and ends at 0.
  if (Parts != 4) {
    return EFI_INVALID_PARAMETER;
  }
  *Address = Result;
  return EFI_SUCCESS;
}

// Works in two passes, one to count the tokens and size the array, one to parse them. Both outputs
// are cleared first, so every failure leaves a null list and a count of 0. A null, empty or blank
// text is a success with no list. A returned list belongs to the caller, who frees it with
// FreePool.
EFI_STATUS TextToIp4List(const CHAR16 *Text, EFI_IPv4_ADDRESS **List, UINTN *Count) {
  *List = nullptr;
  *Count = 0;
  if (Text == nullptr) {
    return EFI_SUCCESS;
  }
  UINTN Tokens = 0;
  for (const CHAR16 *Scan = Text; *Scan != 0; Scan++) {
    if (*Scan != u' ' && (Scan == Text || Scan[-1] == u' ')) {
      Tokens++;
    }
  }
  if (Tokens == 0) {
    return EFI_SUCCESS;
  }
  auto *Addresses = static_cast<EFI_IPv4_ADDRESS *>(AllocatePool(Tokens * sizeof(EFI_IPv4_ADDRESS)));
  if (Addresses == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // This pass splits the text by the same rule as the count, so Parsed cannot run past the Tokens
  // entries allocated.
  UINTN Parsed = 0;
  const CHAR16 *Scan = Text;
  while (*Scan != 0) {
    if (*Scan == u' ') {
      Scan++;
      continue;
    }
    // A token longer than the longest address text is not an address.
    CHAR16 Token[IP4_STR_MAX_SIZE];
    UINTN Length = 0;
    while (Scan[Length] != 0 && Scan[Length] != u' ') {
      Length++;
    }
    // A length equal to IP4_STR_MAX_SIZE is refused too, because Token still needs an element for
    // the terminator.
    if (Length >= IP4_STR_MAX_SIZE) {
      FreePool(Addresses);
      return EFI_INVALID_PARAMETER;
    }
    CopyMem(Token, Scan, Length * sizeof(CHAR16));
    Token[Length] = 0;
    // One bad token rejects the whole list; addresses parsed before it are discarded with the
    // array.
    if (EFI_ERROR(TextToIp4(Token, &Addresses[Parsed]))) {
      FreePool(Addresses);
      return EFI_INVALID_PARAMETER;
    }
    Parsed++;
    Scan += Length;
  }
  *List = Addresses;
  *Count = Parsed;
  return EFI_SUCCESS;
}

VOID Ip4ToText(const EFI_IPv4_ADDRESS *Address, CHAR16 *Text) {
  UnicodeFormat(Text, IP4_STR_MAX_SIZE * sizeof(CHAR16), u"%d.%d.%d.%d", Address->Addr[0], Address->Addr[1],
                Address->Addr[2], Address->Addr[3]);
}

// TextMax counts characters including the terminator. With a TextMax of 0 not even the terminator
// is written.
VOID Ip4ListToText(const EFI_IPv4_ADDRESS *List, UINTN Count, CHAR16 *Text, UINTN TextMax) {
  if (TextMax == 0) {
    return;
  }
  UINTN Used = 0;
  Text[0] = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    CHAR16 One[IP4_STR_MAX_SIZE];
    Ip4ToText(&List[Index], One);
    UINTN Length = StrLen(One);
    UINTN Separator = Index == 0 ? 0 : 1;
    if (Used + Separator + Length + 1 > TextMax) {
      break;
    }
    if (Separator != 0) {
      Text[Used++] = u' ';
    }
    CopyMem(Text + Used, One, Length * sizeof(CHAR16));
    Used += Length;
    Text[Used] = 0;
  }
}

// Takes the mask in host order. The inverse of a contiguous mask is a run of low one bits, and 0 -
// Mask is that inverse plus one, so the two share no bit. 0xFFFFFF00 gives 0x100 & 0xFF = 0;
// 0xFF00FF00 gives 0x00FF0100 & 0x00FF00FF = 0x00FF0000 and fails. Both 0 and 0xFFFFFFFF count as
// contiguous.
BOOLEAN MaskIsContiguous(UINT32 Mask) { return ((0u - Mask) & ~Mask) == 0; }

// Counts the host bits by shifting the inverse down to zero: 0xFFFFFF00 has the inverse 0xFF, 8
// shifts, prefix 24. A result of 0 stands for the mask 0 and for a mask with holes alike, which is
// what FormMaskValid relies on to refuse both in one test.
UINT32 MaskPrefixLength(UINT32 Mask) {
  if (!MaskIsContiguous(Mask)) {
    return 0;
  }
  UINT32 Inverse = ~Mask;
  UINT32 Bits = 0;
  while (Inverse != 0) {
    Bits++;
    Inverse >>= 1;
  }
  return 32 - Bits;
}

// A static station's mask: contiguous and not 0, which would make every
// address a neighbour; the configuration protocol refuses the same.
static BOOLEAN FormMaskValid(UINT32 Mask) { return MaskPrefixLength(Mask) != 0; }

// --- Message box ------------------------------------------------------------

static VOID FormPopUp(const CHAR16 *Message) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = gST->ConIn;
  // Without both an output and an input console the message is dropped and the caller goes on with
  // its error status.
  if (Out == nullptr || In == nullptr) {
    return;
  }
  // Colours, cursor position and visibility are shared with whoever draws the screen, so they are
  // saved here and put back before the wait for a key.
  INT32 SavedAttribute = Out->Mode->Attribute;
  INT32 SavedColumn = Out->Mode->CursorColumn;
  INT32 SavedRow = Out->Mode->CursorRow;
  BOOLEAN SavedVisible = Out->Mode->CursorVisible;
  UINTN Columns = 80;
  UINTN Rows = 25;
  // The minimum size keeps the unsigned subtractions below, Columns - 4 and Rows - 3, from
  // wrapping. A failed query or a smaller screen falls back to 80 by 25.
  if (EFI_ERROR(Out->QueryMode(Out, static_cast<UINTN>(Out->Mode->Mode), &Columns, &Rows)) || Columns < 8 || Rows < 3) {
    Columns = 80;
    Rows = 25;
  }
  // One blank on each side of the message inside the frame.
  UINTN Inner = Columns - 4;
  UINTN Length = StrLen(Message);
  CHAR16 Line[256];
  // The message is cut to the smallest of its own length, the width inside the frame and the room
  // in Line; a cut one ends in three dots to show it.
  UINTN Shown = MIN(Length, MIN(Inner, ARRAY_SIZE(Line) - 1));
  CopyMem(Line, Message, Shown * sizeof(CHAR16));
  if (Shown < Length && Shown >= 3) {
    Line[Shown - 3] = Line[Shown - 2] = Line[Shown - 1] = u'.';
  }
  Line[Shown] = 0;
  // Two edges and two blanks add 4 columns. "Invalid Gateway!" has 16 characters, so on an 80 by
  // 25 screen Width is 20, Left is 30 and Top is 11.
  UINTN Width = Shown + 4;
  UINTN Left = (Columns - Width) / 2;
  UINTN Top = (Rows - 3) / 2;

  Out->EnableCursor(Out, FALSE);
  Out->SetAttribute(Out, EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE);
  // Large enough for the longest line: 255 characters of message, 4 of frame and blanks, and the
  // terminator make 260.
  CHAR16 Row[260];
  for (UINTN Part = 0; Part < 3; Part++) {
    CHAR16 LeftEdge = Part == 0 ? u'\u250C' : Part == 1 ? u'\u2502' : u'\u2514';
    CHAR16 RightEdge = Part == 0 ? u'\u2510' : Part == 1 ? u'\u2502' : u'\u2518';
    Row[0] = LeftEdge;
    for (UINTN Index = 1; Index + 1 < Width; Index++) {
      Row[Index] = Part == 1 ? u' ' : u'\u2500';
    }
    if (Part == 1) {
      CopyMem(Row + 2, Line, Shown * sizeof(CHAR16));
    }
    Row[Width - 1] = RightEdge;
    Row[Width] = 0;
    Out->SetCursorPosition(Out, Left, Top + Part);
    Out->OutputString(Out, Row);
  }
  Out->SetAttribute(Out, static_cast<UINTN>(SavedAttribute));
  Out->SetCursorPosition(Out, static_cast<UINTN>(SavedColumn), static_cast<UINTN>(SavedRow));
  Out->EnableCursor(Out, SavedVisible);

  EFI_INPUT_KEY Key;
  // Blocks until a key arrives. The key is read before waiting, so one already queued closes the
  // box at once, and the loop also ends if the wait itself fails, as WaitForEvent does above
  // TPL_APPLICATION.
  while (In->ReadKeyStroke(In, &Key) == EFI_NOT_READY) {
    UINTN Index = 0;
    if (EFI_ERROR(gBS->WaitForEvent(1, &In->WaitForKey, &Index))) {
      break;
    }
  }
}

// --- The varstore record and the configuration -----------------------------

static IP4_CONFIG2_CONTEXT *FormInstance(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  // The browser passes back the address of the ConfigAccess member, so two steps outwards lead to
  // the context: from the member to the form context, then to the configuration that embeds it.
  // This holds only for the protocol instance stored in that structure.
  auto *Form = ContainerOf<&IP4_CONFIG2_FORM_CONTEXT::ConfigAccess>(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(This));
  return Config2FromForm(Form);
}

// Fields of a record from outside need not be terminated.
static VOID FormTerminateFields(IP4_CONFIG2_IFR_NVDATA *Record) {
  // The last element of each text field is overwritten, so a full-length field loses its final
  // character. This has to come before the text parsers, which scan until they find a zero.
  Record->StationAddress[IP4_STR_MAX_SIZE - 1] = 0;
  Record->SubnetMask[IP4_STR_MAX_SIZE - 1] = 0;
  Record->GatewayAddress[IP4_STR_MAX_SIZE - 1] = 0;
  Record->DnsServers[IP4_DNS_STR_MAX_SIZE - 1] = 0;
}

// Fills a record that the caller has already zeroed; fields not written here stay empty text. An
// unconfigured interface sets just the flag, and the DHCP policy just the two flags. An error can
// leave the record partly filled, and the extract function sends it out even so.
static EFI_STATUS FormFillFromConfig(IP4_CONFIG2_CONTEXT *Instance, IP4_CONFIG2_IFR_NVDATA *Record) {
  IP4_SERVICE_CONTEXT *Service = Ip4ServiceFromConfig2(Instance);
  EFI_IP4_CONFIG2_PROTOCOL *Config = &Instance->Ip4Config2;
  if (Service->DefaultInterface == nullptr || !Service->DefaultInterface->Configured) {
    Record->Configured = 0;
    return EFI_SUCCESS;
  }
  Record->Configured = 1;
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyDhcp;
  UINTN Size = sizeof(Policy);
  EFI_STATUS Status = Config->GetData(Config, Ip4Config2DataTypePolicy, &Size, &Policy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Policy == Ip4Config2PolicyDhcp) {
    Record->DhcpEnabled = 1;
    return EFI_SUCCESS;
  }
  Record->DhcpEnabled = 0;

  // The interface information varies in length, so it is asked for twice: a zero size must be
  // answered with EFI_BUFFER_TOO_SMALL and the size needed, then the data is read into a buffer of
  // that size.
  Size = 0;
  Status = Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  auto *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(AllocateZeroPool(Size));
  if (Info == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // These are declared ahead of the first goto because C++ does not allow a jump to Done past an
  // initialised variable. Dns starts null so the cleanup can tell whether a list was allocated.
  EFI_IPv4_ADDRESS *Dns = nullptr;
  EFI_IPv4_ADDRESS Gateway = {};
  BOOLEAN HaveGateway = FALSE;
  UINTN DnsSize = 0;
  Status = Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, Info);
  if (EFI_ERROR(Status)) {
    goto Done;
  }
  Size = sizeof(Gateway);
  Status = Config->GetData(Config, Ip4Config2DataTypeGateway, &Size, &Gateway);
  // A missing gateway is a normal state and leaves its text empty; other errors end the fill.
  if (Status == EFI_SUCCESS) {
    HaveGateway = TRUE;
  } else if (Status != EFI_NOT_FOUND) {
    goto Done;
  }
  Status = Config->GetData(Config, Ip4Config2DataTypeDnsServer, &DnsSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL && Status != EFI_NOT_FOUND) {
    goto Done;
  }
  if (Status == EFI_BUFFER_TOO_SMALL && DnsSize != 0) {
    Dns = static_cast<EFI_IPv4_ADDRESS *>(AllocatePool(DnsSize));
    if (Dns == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      goto Done;
    }
    Status = Config->GetData(Config, Ip4Config2DataTypeDnsServer, &DnsSize, Dns);
    if (EFI_ERROR(Status)) {
      goto Done;
    }
  } else {
    // No DNS servers is not an error, so EFI_NOT_FOUND is turned into success and the size of 0
    // formats as an empty list.
    DnsSize = 0;
    Status = EFI_SUCCESS;
  }
  Ip4ToText(&Info->StationAddress, Record->StationAddress);
  Ip4ToText(&Info->SubnetMask, Record->SubnetMask);
  if (HaveGateway) {
    Ip4ToText(&Gateway, Record->GatewayAddress);
  }
  Ip4ListToText(Dns, DnsSize / sizeof(EFI_IPv4_ADDRESS), Record->DnsServers, IP4_DNS_STR_MAX_SIZE);

Done:
  FreePool(Info);
  if (Dns != nullptr) {
    FreePool(Dns);
  }
  return Status;
}

// Set by the notification and polled by FormApply. It is one flag for the whole module, not one
// per service, so FormApply clears it before registering its event.
static BOOLEAN mFormApplyDone;

static VOID EFIAPI FormApplyNotify(EFI_EVENT, VOID *) { mFormApplyDone = TRUE; }

// Nulling the pointers and counts after freeing makes a second call do nothing, which matters
// because FormApply calls this before storing new values and the unload calls it again.
static VOID FormValuesFree(IP4_CONFIG2_FORM_VALUES *Values) {
  if (Values->ManualAddress != nullptr) {
    FreePool(Values->ManualAddress);
  }
  if (Values->GatewayAddress != nullptr) {
    FreePool(Values->GatewayAddress);
  }
  if (Values->DnsAddress != nullptr) {
    FreePool(Values->DnsAddress);
  }
  Values->ManualAddress = nullptr;
  Values->GatewayAddress = nullptr;
  Values->DnsAddress = nullptr;
  Values->ManualAddressCount = 0;
  Values->GatewayAddressCount = 0;
  Values->DnsAddressCount = 0;
}

// Turns the record into SetData calls in a fixed order: policy, address, gateway, DNS servers. The
// fields are checked before the first call, so bad text changes nothing, but a call that fails
// later does not undo the earlier ones. A record whose Configured is not 1 is accepted without any
// change.
static EFI_STATUS FormApply(IP4_CONFIG2_IFR_NVDATA *Record, IP4_CONFIG2_CONTEXT *Instance) {
  EFI_IP4_CONFIG2_PROTOCOL *Config = &Instance->Ip4Config2;
  IP4_CONFIG2_FORM_VALUES *Values = &Instance->FormValues;
  if (Record->Configured != 1) {
    return EFI_SUCCESS;
  }
  FormTerminateFields(Record);
  // Under DHCP the text fields are ignored; setting the policy is the whole job.
  if (Record->DhcpEnabled == 1) {
    Values->Policy = Ip4Config2PolicyDhcp;
    return Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(Values->Policy), &Values->Policy);
  }
  Values->Policy = Ip4Config2PolicyStatic;

  EFI_IPv4_ADDRESS Station;
  EFI_IPv4_ADDRESS Mask;
  EFI_IPv4_ADDRESS Gateway;
  // The parser yields network order while the checks work on host order, hence the conversion at
  // each test.
  if (EFI_ERROR(TextToIp4(Record->StationAddress, &Station)) || !Ip4IsUnicast(Ip4AddressToHost(Station), 0)) {
    FormPopUp(u"Invalid IP address!");
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(TextToIp4(Record->SubnetMask, &Mask)) || !FormMaskValid(Ip4AddressToHost(Mask))) {
    FormPopUp(u"Invalid Subnet Mask!");
    return EFI_INVALID_PARAMETER;
  }
  // The address must also be a host of the subnet the mask gives it, as the
  // configuration protocol requires.
  if (!Config2StationValid(Ip4AddressToHost(Station), Ip4AddressToHost(Mask))) {
    FormPopUp(u"Invalid IP address!");
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(TextToIp4(Record->GatewayAddress, &Gateway)) ||
      (Ip4AddressToHost(Gateway) != 0 && !Ip4IsUnicast(Ip4AddressToHost(Gateway), 0))) {
    FormPopUp(u"Invalid Gateway!");
    return EFI_INVALID_PARAMETER;
  }
  EFI_IPv4_ADDRESS *Dns = nullptr;
  UINTN DnsCount = 0;
  // On failure the list function leaves Dns null and DnsCount 0, so the code below needs no
  // special case for an unreadable field.
  if (!EFI_ERROR(TextToIp4List(Record->DnsServers, &Dns, &DnsCount))) {
    for (UINTN Index = 0; Index < DnsCount; Index++) {
      if (!Ip4IsUnicast(Ip4AddressToHost(Dns[Index]), 0)) {
        FormPopUp(u"Invalid Dns Server!");
        FreePool(Dns);
        return EFI_INVALID_PARAMETER;
      }
    }
  } else {
    // The rest still applies, without DNS servers.
    FormPopUp(u"Invalid Dns Server!");
  }

  // The values of an earlier save are released only now, after the checks, so a refused record
  // leaves them in place.
  FormValuesFree(Values);
  Values->Policy = Ip4Config2PolicyStatic;
  Values->ManualAddress =
      static_cast<EFI_IP4_CONFIG2_MANUAL_ADDRESS *>(AllocatePool(sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS)));
  Values->GatewayAddress = static_cast<EFI_IPv4_ADDRESS *>(AllocatePool(sizeof(EFI_IPv4_ADDRESS)));
  // Either allocation may have failed. Dns is still a local here and is freed by hand, while
  // FormValuesFree releases whichever of the other two succeeded.
  if (Values->ManualAddress == nullptr || Values->GatewayAddress == nullptr) {
    if (Dns != nullptr) {
      FreePool(Dns);
    }
    FormValuesFree(Values);
    return EFI_OUT_OF_RESOURCES;
  }
  Values->ManualAddress->Address = Station;
  Values->ManualAddress->SubnetMask = Mask;
  Values->ManualAddressCount = 1;
  *Values->GatewayAddress = Gateway;
  Values->GatewayAddressCount = 1;
  // Ownership of the list passes to the form values; it is freed by the next static save that gets
  // this far or when the form is unloaded.
  Values->DnsAddress = Dns;
  Values->DnsAddressCount = static_cast<UINT32>(DnsCount);

  // The policy goes first because the protocol refuses a manual address, gateway or DNS servers
  // while the DHCP policy is in force.
  EFI_STATUS Status = Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof(Values->Policy), &Values->Policy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_EVENT Timer = nullptr;
  EFI_EVENT Notify = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, FormApplyNotify, nullptr, &Notify);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(Timer);
    return Status;
  }
  // Cleared before the event is registered and the address is set, so a completion that arrives
  // during SetData itself is not lost.
  mFormApplyDone = FALSE;
  Status = Config->RegisterDataNotify(Config, Ip4Config2DataTypeManualAddress, Notify);
  if (EFI_ERROR(Status)) {
    goto Done;
  }
  Status = Config->SetData(Config, Ip4Config2DataTypeManualAddress,
                           sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) * Values->ManualAddressCount, Values->ManualAddress);
  if (Status == EFI_NOT_READY) {
    // An address that completes later reports through the item's event.
    gBS->SetTimer(Timer, TimerRelative, 50000000);
    while (gBS->CheckEvent(Timer) == EFI_NOT_READY) {
      if (mFormApplyDone) {
        Status = EFI_SUCCESS;
        break;
      }
      // Short stalls let time pass on firmware whose clock moves only then.
      gBS->Stall(1000);
    }
  }
  (VOID) Config->UnregisterDataNotify(Config, Ip4Config2DataTypeManualAddress, Notify);
  // A value the configuration refuses after the checks above is reported
  // with the message of its field, so that a save never fails silently.
  if (EFI_ERROR(Status)) {
    if (Status == EFI_INVALID_PARAMETER) {
      FormPopUp(u"Invalid IP address!");
    }
    goto Done;
  }
  // The gateway follows the address because it is reached through the subnet that the address and
  // mask define.
  Status = Config->SetData(Config, Ip4Config2DataTypeGateway, sizeof(EFI_IPv4_ADDRESS) * Values->GatewayAddressCount,
                           Values->GatewayAddress);
  if (EFI_ERROR(Status)) {
    if (Status == EFI_INVALID_PARAMETER) {
      FormPopUp(u"Invalid Gateway!");
    }
    goto Done;
  }
  // A count of 0, from an empty or an unreadable field, skips this write.
  if (Values->DnsAddressCount != 0) {
    Status = Config->SetData(Config, Ip4Config2DataTypeDnsServer, sizeof(EFI_IPv4_ADDRESS) * Values->DnsAddressCount,
                             Values->DnsAddress);
    if (Status == EFI_INVALID_PARAMETER) {
      FormPopUp(u"Invalid Dns Server!");
    }
  }
Done:
  // Success and failure both pass here. The events are local to one save, and the notification was
  // already unregistered on the paths that registered it.
  gBS->CloseEvent(Timer);
  gBS->CloseEvent(Notify);
  return Status;
}

// Builds a record from the current configuration and lets the routing protocol turn it into a
// configuration string. A null request, or one with just a header, is widened to the whole record.
// Progress starts at the beginning of the request, so an early refusal points there.
static EFI_STATUS EFIAPI FormExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request,
                                           EFI_STRING *Progress, EFI_STRING *Results) {
  if (This == nullptr || Progress == nullptr || Results == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Request;
  if (Request != nullptr && !HiiIsConfigHdrMatch(Request, &gIp4Config2FormSetGuid, IP4_CONFIG2_VARSTORE_NAME)) {
    return EFI_NOT_FOUND;
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = HiiConfigRouting();
  if (Routing == nullptr) {
    return EFI_NOT_FOUND;
  }
  IP4_CONFIG2_CONTEXT *Instance = FormInstance(This);
  auto *Record = static_cast<IP4_CONFIG2_IFR_NVDATA *>(AllocateZeroPool(sizeof(IP4_CONFIG2_IFR_NVDATA)));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  (VOID) FormFillFromConfig(Instance, Record);

  EFI_STRING ConfigRequest = Request;
  EFI_STRING Built = nullptr;
  // A request that names no OFFSET has no elements, so a request for the full block has to be
  // built for it.
  BOOLEAN Whole = Request == nullptr || HiiStrStr(Request, u"OFFSET") == nullptr;
  if (Whole) {
    EFI_STRING Header =
        HiiConstructConfigHdr(&gIp4Config2FormSetGuid, IP4_CONFIG2_VARSTORE_NAME, Instance->FormCallback.ChildHandle);
    if (Header == nullptr) {
      FreePool(Record);
      return EFI_OUT_OF_RESOURCES;
    }
    // The 32 extra characters are the 16 of "&OFFSET=0&WIDTH=" and the 16 hexadecimal digits of
    // the width; the last one is the terminator.
    UINTN Size = (StrLen(Header) + 32 + 1) * sizeof(CHAR16);
    Built = static_cast<EFI_STRING>(AllocatePool(Size));
    if (Built == nullptr) {
      FreePool(Header);
      FreePool(Record);
      return EFI_OUT_OF_RESOURCES;
    }
    UnicodeFormat(Built, Size, u"%s&OFFSET=0&WIDTH=%016LX", Header, static_cast<UINT64>(sizeof(*Record)));
    FreePool(Header);
    ConfigRequest = Built;
  }
  EFI_STRING Result = nullptr;
  EFI_STRING RoutingProgress = nullptr;
  EFI_STATUS Status = Routing->BlockToConfig(Routing, ConfigRequest, reinterpret_cast<UINT8 *>(Record), sizeof(*Record),
                                             &Result, &RoutingProgress);
  FreePool(Record);
  if (Built != nullptr) {
    FreePool(Built);
  }
  if (!EFI_ERROR(Status)) {
    *Results = Result;
  }
  // RoutingProgress may point into Built, which is already freed, so for a widened request the
  // progress is set from the caller's own string: its end, or null if there was none.
  if (Request == nullptr) {
    *Progress = nullptr;
  } else if (Whole) {
    *Progress = Request + StrLen(Request);
  } else {
    *Progress = RoutingProgress;
  }
  return Status;
}

static EFI_STATUS EFIAPI FormRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration,
                                         EFI_STRING *Progress) {
  if (This == nullptr || Configuration == nullptr || Progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Configuration;
  if (!HiiIsConfigHdrMatch(Configuration, &gIp4Config2FormSetGuid, IP4_CONFIG2_VARSTORE_NAME)) {
    return EFI_NOT_FOUND;
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = HiiConfigRouting();
  if (Routing == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto *Record = static_cast<IP4_CONFIG2_IFR_NVDATA *>(AllocateZeroPool(sizeof(IP4_CONFIG2_IFR_NVDATA)));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The first conversion runs with a size of 0 to learn how many bytes the string covers, and
  // EFI_BUFFER_TOO_SMALL is its expected answer. The second converts for real; parts of the record
  // that the string does not name keep the zeros of the allocation.
  UINTN Size = 0;
  EFI_STATUS Status =
      Routing->ConfigToBlock(Routing, Configuration, reinterpret_cast<UINT8 *>(Record), &Size, Progress);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    // A configuration reaching past the record is not the form's.
    if (Size > sizeof(*Record)) {
      Status = EFI_BAD_BUFFER_SIZE;
    } else {
      Status = Routing->ConfigToBlock(Routing, Configuration, reinterpret_cast<UINT8 *>(Record), &Size, Progress);
      if (!EFI_ERROR(Status)) {
        Status = FormApply(Record, FormInstance(This));
      }
    }
  } else if (Status == EFI_SUCCESS) {
    // Nothing to convert: an empty configuration changes nothing.
    Status = EFI_SUCCESS;
  }
  FreePool(Record);
  return Status;
}

static EFI_STATUS EFIAPI FormCallbackHandler(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                             EFI_QUESTION_ID QuestionId, UINT8, EFI_IFR_TYPE_VALUE *,
                                             EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Checks happen when a question's value changes; other browser actions are declined as
  // unsupported.
  if (Action != EFI_BROWSER_ACTION_CHANGED) {
    return EFI_UNSUPPORTED;
  }
  auto *Record = static_cast<IP4_CONFIG2_IFR_NVDATA *>(AllocateZeroPool(sizeof(IP4_CONFIG2_IFR_NVDATA)));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The edits are still held by the browser at this point, so the record is fetched from there and
  // not from the configuration.
  if (!HiiGetBrowserData(&gIp4Config2FormSetGuid, IP4_CONFIG2_VARSTORE_NAME, sizeof(*Record),
                         reinterpret_cast<UINT8 *>(Record))) {
    FreePool(Record);
    return EFI_NOT_FOUND;
  }
  FormTerminateFields(Record);
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_IPv4_ADDRESS Address;
  // Each case looks at its own field alone, because the others may not have been typed in yet.
  // Whether the address fits the mask is checked in FormApply when the user saves.
  switch (QuestionId) {
    case KEY_LOCAL_IP:
      if (EFI_ERROR(TextToIp4(Record->StationAddress, &Address)) || !Ip4IsUnicast(Ip4AddressToHost(Address), 0)) {
        FormPopUp(u"Invalid IP address!");
        Status = EFI_INVALID_PARAMETER;
      }
      break;
    case KEY_SUBNET_MASK:
      if (EFI_ERROR(TextToIp4(Record->SubnetMask, &Address)) || !FormMaskValid(Ip4AddressToHost(Address))) {
        FormPopUp(u"Invalid Subnet Mask!");
        Status = EFI_INVALID_PARAMETER;
      }
      break;
    case KEY_GATE_WAY:
      if (EFI_ERROR(TextToIp4(Record->GatewayAddress, &Address)) ||
          (Ip4AddressToHost(Address) != 0 && !Ip4IsUnicast(Ip4AddressToHost(Address), 0))) {
        FormPopUp(u"Invalid Gateway!");
        Status = EFI_INVALID_PARAMETER;
      }
      break;
    case KEY_DNS: {
      EFI_IPv4_ADDRESS *Dns = nullptr;
      UINTN Count = 0;
      Status = TextToIp4List(Record->DnsServers, &Dns, &Count);
      if (EFI_ERROR(Status)) {
        FormPopUp(u"Invalid Dns Server!");
        break;
      }
      // This break leaves the loop only, so the list is still freed below, with Status holding the
      // error.
      for (UINTN Index = 0; Index < Count; Index++) {
        if (!Ip4IsUnicast(Ip4AddressToHost(Dns[Index]), 0)) {
          FormPopUp(u"Invalid Dns Server!");
          Status = EFI_INVALID_PARAMETER;
          break;
        }
      }
      if (Dns != nullptr) {
        FreePool(Dns);
      }
      break;
    }
    case KEY_SAVE_CHANGES:
      Status = FormApply(Record, FormInstance(This));
      if (ActionRequest != nullptr) {
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_SUBMIT;
      }
      break;
    default:
      break;
  }
  FreePool(Record);
  return Status;
}

// --- Publishing the form ----------------------------------------------------

EFI_STATUS Config2FormInit(IP4_CONFIG2_CONTEXT *Instance) {
  IP4_SERVICE_CONTEXT *Service = Ip4ServiceFromConfig2(Instance);
  IP4_CONFIG2_FORM_CONTEXT *Form = &Instance->FormCallback;
  Form->Signature = IP4_CONFIG2_FORM_SIGNATURE;
  // A firmware without an HII database shows no forms; the service runs
  // without one.
  if (HiiDatabase() == nullptr) {
    return EFI_SUCCESS;
  }
  // The form gets its own handle, whose device path is the controller's path with a vendor node
  // appended.
  EFI_DEVICE_PATH_PROTOCOL *ParentPath = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Service->ControllerHandle, &gEfiDevicePathProtocolGuid,
                                          reinterpret_cast<VOID **>(&ParentPath));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VENDOR_DEVICE_PATH Node;
  Node.Header.Type = HARDWARE_DEVICE_PATH;
  Node.Header.SubType = HW_VENDOR_DP;
  SetDevicePathNodeLength(&Node.Header, sizeof(Node));
  Node.Guid = gIp4Config2VendorGuid;
  Form->VendorDevicePath = AppendDevicePathNode(ParentPath, &Node.Header);
  if (Form->VendorDevicePath == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto Fail;
  }
  // The functions are filled in before the protocol is installed, since it can be called from then
  // on.
  Form->ConfigAccess.ExtractConfig = FormExtractConfig;
  Form->ConfigAccess.RouteConfig = FormRouteConfig;
  Form->ConfigAccess.Callback = FormCallbackHandler;
  Status =
      gBS->InstallMultipleProtocolInterfaces(&Form->ChildHandle, &gEfiDevicePathProtocolGuid, Form->VendorDevicePath,
                                             &gEfiHiiConfigAccessProtocolGuid, &Form->ConfigAccess, nullptr);
  if (EFI_ERROR(Status)) {
    // Config2FormUnload takes a non-null handle to mean that the protocols are installed, so it
    // has to be null after a failed installation.
    Form->ChildHandle = nullptr;
    goto Fail;
  }
  {
    // The pointer itself is not used; the open records the form's handle as a child of the
    // controller, and the unload closes it again. The braces end the variable's scope, as C++
    // forbids the earlier jumps to Fail to pass its initialisation.
    VOID *MnpSb = nullptr;
    Status = gBS->OpenProtocol(Service->ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, &MnpSb,
                               Service->ImageHandle, Form->ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) {
      goto Fail;
    }
  }
  {
    const UINT8 *Packages[] = {kIp4Config2StringPackage.Data, kIp4Config2FormPackage.Data};
    Form->HiiHandle = HiiAddPackages(&gIp4Config2FormSetGuid, Form->ChildHandle, Packages, ARRAY_SIZE(Packages));
    // A database that refuses form packages (U-Boot's takes only strings)
    // leaves the service as one without a database: running, without a form.
    if (Form->HiiHandle == nullptr) {
      Config2FormUnload(Instance);
      return EFI_SUCCESS;
    }
  }
  // The help strings are changed after the packages are added, because they are addressed through
  // the handle that call returns. Without a MAC text they keep the package's wording.
  if (Service->MacText != nullptr) {
    CHAR16 Text[64];
    // The returned string is an allocated copy, so it is freed once the new text has been
    // formatted from it.
    EFI_STRING Help = HiiGetString(Form->HiiHandle, STR_IP4_CONFIG2_FORM_HELP);
    if (Help != nullptr) {
      UnicodeFormat(Text, sizeof(Text), u"%s (MAC:%s)", Help, Service->MacText);
      (VOID) HiiSetString(Form->HiiHandle, STR_IP4_CONFIG2_FORM_HELP, Text);
      FreePool(Help);
    }
    UnicodeFormat(Text, sizeof(Text), u"MAC:%s", Service->MacText);
    (VOID) HiiSetString(Form->HiiHandle, STR_IP4_DEVICE_FORM_HELP, Text);
  }
  return EFI_SUCCESS;

Fail:
  Config2FormUnload(Instance);
  return Status;
}

// Undoes whatever part of the setup was reached: each step tests its own handle or pointer and
// nulls it, so a half-built form and a repeated call are both handled. Config2FormInit uses it for
// its own failures.
VOID Config2FormUnload(IP4_CONFIG2_CONTEXT *Instance) {
  IP4_SERVICE_CONTEXT *Service = Ip4ServiceFromConfig2(Instance);
  IP4_CONFIG2_FORM_CONTEXT *Form = &Instance->FormCallback;
  if (Form->ChildHandle != nullptr) {
    gBS->CloseProtocol(Service->ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, Service->ImageHandle,
                       Form->ChildHandle);
    (VOID)
        gBS->UninstallMultipleProtocolInterfaces(Form->ChildHandle, &gEfiDevicePathProtocolGuid, Form->VendorDevicePath,
                                                 &gEfiHiiConfigAccessProtocolGuid, &Form->ConfigAccess, nullptr);
    Form->ChildHandle = nullptr;
  }
  // Freed after the uninstall above, because the installed device path protocol is this very
  // buffer.
  if (Form->VendorDevicePath != nullptr) {
    FreePool(Form->VendorDevicePath);
    Form->VendorDevicePath = nullptr;
  }
  if (Form->HiiHandle != nullptr) {
    HiiRemovePackages(Form->HiiHandle);
    Form->HiiHandle = nullptr;
  }
  FormValuesFree(&Instance->FormValues);
}
