// Token maps and the small network routines of the IPv4 driver: address
// classes and masks, the random seed, list helpers, service children, the
// controller's MAC address text and the image's unload routine.
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Protocol/ComponentName.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/ManagedNetwork.h>
#include <Protocol/ServiceBinding.h>

namespace {

TOKEN_MAP_ITEM *ItemFromLink(LIST_ENTRY *Link) { return ContainerOf<&TOKEN_MAP_ITEM::Link>(Link); }

// Refills an empty spare list with a batch of items; an allocation failure
// ends the batch early, and only a batch of none fails.
TOKEN_MAP_ITEM *TokenMapAllocItem(TOKEN_MAP *Map) {
  if (IsListEmpty(&Map->Recycled)) {
    for (UINTN Index = 0; Index < TOKEN_MAP_ITEM_BATCH; Index++) {
      auto *Item = static_cast<TOKEN_MAP_ITEM *>(AllocatePool(sizeof(TOKEN_MAP_ITEM)));
      if (Item == nullptr) {
        break;
      }
      InsertHeadList(&Map->Recycled, &Item->Link);
    }
    if (IsListEmpty(&Map->Recycled)) {
      return nullptr;
    }
  }
  // The item is now on neither list; the caller must link it into Used, or it is lost to
  // TokenMapClean.
  LIST_ENTRY *Link = GetFirstNode(&Map->Recycled);
  RemoveEntryList(Link);
  return ItemFromLink(Link);
}

// Entry is only compared, never read, so it may point to memory already freed. The list itself
// must be intact.
BOOLEAN IsOnList(const LIST_ENTRY *List, const LIST_ENTRY *Entry) {
  for (const LIST_ENTRY *Node = List->ForwardLink; Node != List; Node = Node->ForwardLink) {
    if (Node == Entry) {
      return TRUE;
    }
  }
  return FALSE;
}

UINTN CountEntries(const LIST_ENTRY *List) {
  UINTN Length = 0;
  for (const LIST_ENTRY *Node = List->ForwardLink; Node != List; Node = Node->ForwardLink) {
    Length++;
  }
  return Length;
}

// The length is two bytes, low byte first, read singly because nodes need not be aligned: 0x14,
// 0x01 gives 0x114, or 276.
UINTN DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return UINTN(Node->Length[0]) | (UINTN(Node->Length[1]) << 8);
}

// Value must be 0 to 15; 9 gives '9' and 10 gives 'A'.
constexpr CHAR16 HexDigit(UINTN Value) { return CHAR16(Value < 10 ? u'0' + Value : u'A' + (Value - 10)); }

}  // namespace

// Must run before any other call on the map, since an empty list is one whose head points to
// itself. Count is kept equal to the number of items on Used; spare items are not counted.
VOID EFIAPI TokenMapInit(TOKEN_MAP *Map) {
  InitializeListHead(&Map->Used);
  InitializeListHead(&Map->Recycled);
  Map->Count = 0;
}

// Frees the items of both lists but not what their keys and values point to. The map ends up as
// TokenMapInit leaves it and can be used again.
VOID EFIAPI TokenMapClean(TOKEN_MAP *Map) {
  while (!IsListEmpty(&Map->Used)) {
    LIST_ENTRY *Link = GetFirstNode(&Map->Used);
    RemoveEntryList(Link);
    Map->Count--;
    FreePool(ItemFromLink(Link));
  }
  while (!IsListEmpty(&Map->Recycled)) {
    LIST_ENTRY *Link = GetFirstNode(&Map->Recycled);
    RemoveEntryList(Link);
    FreePool(ItemFromLink(Link));
  }
}

BOOLEAN EFIAPI TokenMapIsEmpty(const TOKEN_MAP *Map) { return Map->Count == 0 ? TRUE : FALSE; }

// Keys are not checked for duplicates: a second item with the same key is added behind the first.
// On failure Used and Count stay as they were.
EFI_STATUS EFIAPI TokenMapInsertTail(TOKEN_MAP *Map, VOID *Key, VOID *Value) {
  TOKEN_MAP_ITEM *Item = TokenMapAllocItem(Map);
  if (Item == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Item->Key = Key;
  Item->Value = Value;
  InsertTailList(&Map->Used, &Item->Link);
  Map->Count++;
  return EFI_SUCCESS;
}

// Keys are compared as pointers, not by what they point to. Among duplicates the one inserted
// first is returned.
TOKEN_MAP_ITEM *EFIAPI TokenMapFindKey(TOKEN_MAP *Map, const VOID *Key) {
  LIST_ENTRY *Link;
  BASE_LIST_FOR_EACH(Link, &Map->Used) {
    TOKEN_MAP_ITEM *Item = ItemFromLink(Link);
    if (Item->Key == Key) {
      return Item;
    }
  }
  return nullptr;
}

// Looks for the item by address, so an item that was removed and then handed out again for another
// key also counts as being in the map.
BOOLEAN EFIAPI NetItemInMap(TOKEN_MAP *Map, TOKEN_MAP_ITEM *Item) { return IsOnList(&Map->Used, &Item->Link); }

// Item must be on Used, which is not checked. It goes to the head of the spare list instead of
// being freed, so its key and value can still be read here, and the next insertion reuses it
// first.
VOID *EFIAPI TokenMapRemoveItem(TOKEN_MAP *Map, TOKEN_MAP_ITEM *Item, VOID **Value) {
  RemoveEntryList(&Item->Link);
  Map->Count--;
  InsertHeadList(&Map->Recycled, &Item->Link);
  if (Value != nullptr) {
    *Value = Item->Value;
  }
  return Item->Key;
}

// The map must not be empty: the first node of an empty list is the list head, which is not part
// of any item.
VOID *EFIAPI TokenMapRemoveHead(TOKEN_MAP *Map, VOID **Value) {
  return TokenMapRemoveItem(Map, ItemFromLink(GetFirstNode(&Map->Used)), Value);
}

EFI_STATUS EFIAPI TokenMapIterate(TOKEN_MAP *Map, TOKEN_MAP_CALLBACK CallBack, VOID *Arg) {
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  // The next link is saved before the callback runs, so the callback may remove the item it is
  // given, but not the one after it. The first error ends the walk and is returned.
  BASE_LIST_FOR_EACH_SAFE(Link, Next, &Map->Used) {
    EFI_STATUS Status = CallBack(Map, ItemFromLink(Link), Arg);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// The index is the prefix length: entry 24 is 0xFFFFFF00. Masks are in host byte order, as are the
// addresses they are applied to below.
const UINT32 Ip4PrefixMasks[IP4_MASK_NUM] = {
    0x00000000, 0x80000000, 0xC0000000, 0xE0000000, 0xF0000000, 0xF8000000, 0xFC000000, 0xFE000000, 0xFF000000,
    0xFF800000, 0xFFC00000, 0xFFE00000, 0xFFF00000, 0xFFF80000, 0xFFFC0000, 0xFFFE0000, 0xFFFF0000, 0xFFFF8000,
    0xFFFFC000, 0xFFFFE000, 0xFFFFF000, 0xFFFFF800, 0xFFFFFC00, 0xFFFFFE00, 0xFFFFFF00, 0xFFFFFF80, 0xFFFFFFC0,
    0xFFFFFFE0, 0xFFFFFFF0, 0xFFFFFFF8, 0xFFFFFFFC, 0xFFFFFFFE, 0xFFFFFFFF,
};

// Searches the table for an exact match, so a mask with gaps such as 0xFF00FF00 is not found and
// gives IP4_MASK_MAX + 1. Callers must check for that before using the result as an index.
UINT32 EFIAPI Ip4MaskLength(UINT32 NetMask) {
  UINT32 Index = 0;
  while (Index <= IP4_MASK_MAX && Ip4PrefixMasks[Index] != NetMask) {
    Index++;
  }
  return Index;
}

UINT32 EFIAPI Ip4AddressClass(UINT32 Address) {
  UINT8 Top = UINT8(Address >> 24);
  if ((Top & 0x80) == 0) {
    return IP4_ADDR_CLASSA;
  }
  if ((Top & 0xC0) == 0x80) {
    return IP4_ADDR_CLASSB;
  }
  if ((Top & 0xE0) == 0xC0) {
    return IP4_ADDR_CLASSC;
  }
  if ((Top & 0xF0) == 0xE0) {
    return IP4_ADDR_CLASSD;
  }
  return IP4_ADDR_CLASSE;
}

BOOLEAN EFIAPI Ip4IsUnicast(UINT32 Ip, UINT32 NetMask) {
  UINT32 Class = Ip4AddressClass(Ip);
  if (Ip == 0 || Class >= IP4_ADDR_CLASSD) {
    return FALSE;
  }
  if (NetMask == 0) {
    // Without a mask the class decides. The index relies on classes A, B and C being numbered 1, 2
    // and 3, so class C takes entry 24, 0xFFFFFF00; class D and above have already returned.
    NetMask = Ip4PrefixMasks[8 * static_cast<UINTN>(Class)];
  }
  UINT32 Host = Ip & ~NetMask;
  return (Host != 0 && Host != ~NetMask) ? TRUE : FALSE;
}

UINT32 EFIAPI RandomSeed() {
  EFI_TIME Time;
  ZeroMem(&Time, sizeof(Time));
  // A clock that cannot be read leaves the zero time; the count still varies.
  gRT->GetTime(&Time, nullptr);
  // One byte each for the inverted hour, day, minute and second. Inverting the hour sets high bits
  // that the small clock values would leave zero: hour 0 gives 0xFF in the top byte.
  UINT32 Seed =
      (UINT32(UINT8(~Time.Hour)) << 24) | (UINT32(Time.Day) << 16) | (UINT32(Time.Minute) << 8) | UINT32(Time.Second);
  // The year overlaps the minute and day bytes: 2024 shifted by 7 is 0x3F400.
  Seed ^= UINT32(Time.Year) << 7;
  Seed ^= Time.Nanosecond;
  UINT64 MonotonicCount = 0;
  gBS->GetNextMonotonicCount(&MonotonicCount);
  // Only the low 32 bits of the count are used, and the sum may wrap.
  return Seed + UINT32(MonotonicCount);
}

// The removed entry keeps its old links, so it must not be followed as a list member until it is
// inserted again.
LIST_ENTRY *EFIAPI ListRemoveFirst(LIST_ENTRY *Head) {
  if (IsListEmpty(Head)) {
    return nullptr;
  }
  LIST_ENTRY *First = Head->ForwardLink;
  Head->ForwardLink = First->ForwardLink;
  First->ForwardLink->BackLink = Head;
  return First;
}

// PostEntry may be the list head, in which case the new entry becomes the last one.
VOID EFIAPI ListInsertBefore(LIST_ENTRY *PostEntry, LIST_ENTRY *NewEntry) {
  NewEntry->BackLink = PostEntry->BackLink;
  NewEntry->ForwardLink = PostEntry;
  // The old predecessor is reached through PostEntry->BackLink, so this must come before that link
  // is overwritten.
  PostEntry->BackLink->ForwardLink = NewEntry;
  PostEntry->BackLink = NewEntry;
}

// Walks the list again and again until two passes leave the same number of entries. A callback
// that removes each entry needs one pass, as 0 matches the starting value; one that keeps 3
// entries sees them in two passes and gives a length of 3. The callback must therefore cope with
// seeing an entry more than once. On an error ListLength is not written.
EFI_STATUS EFIAPI DestroyLinkList(LIST_ENTRY *List, DESTROY_LINK_LIST_CALLBACK CallBack, VOID *Context,
                                  UINTN *ListLength) {
  if (List == nullptr || CallBack == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Previous = 0;
  for (;;) {
    LIST_ENTRY *Entry = List->ForwardLink;
    while (Entry != List) {
      EFI_STATUS Status = CallBack(Entry, Context);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      // The callback may have unlinked this entry or any other, so the walk
      // goes on from the entry only while it is still on the list.
      Entry = IsOnList(List, Entry) ? Entry->ForwardLink : List->ForwardLink;
    }
    UINTN Length = CountEntries(List);
    if (Length == Previous) {
      if (ListLength != nullptr) {
        *ListLength = Length;
      }
      return EFI_SUCCESS;
    }
    Previous = Length;
  }
}

BOOLEAN EFIAPI HandleInBuffer(EFI_HANDLE Handle, UINTN NumberOfChildren, const EFI_HANDLE *ChildHandleBuffer) {
  if (NumberOfChildren == 0 || ChildHandleBuffer == nullptr) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
    if (ChildHandleBuffer[Index] == Handle) {
      return TRUE;
    }
  }
  return FALSE;
}

// A child service creates a new handle when *ChildHandle is null and otherwise adds its protocol
// to the handle given, so the caller must set it beforehand. Opening with GET_PROTOCOL needs no
// matching close.
EFI_STATUS EFIAPI CreateServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID *ServiceBindingGuid,
                                     EFI_HANDLE *ChildHandle) {
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, ServiceBindingGuid, &Interface, Image, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *Service = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
  return Service->CreateChild(Service, ChildHandle);
}

// Needs the controller and service GUID the child was created with. Whoever opened a protocol on
// the child closes it first, as TftpCloseChild does.
EFI_STATUS EFIAPI DestroyServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID *ServiceBindingGuid,
                                      EFI_HANDLE ChildHandle) {
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, ServiceBindingGuid, &Interface, Image, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *Service = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
  return Service->DestroyChild(Service, ChildHandle);
}

// The result is the service handle itself or, failing that, the handle of the nearest parent on
// its device path. When nothing is found the result is null and *Snp is left untouched.
EFI_HANDLE EFIAPI FindSnpHandle(EFI_HANDLE ServiceHandle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp) {
  VOID *Interface = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(ServiceHandle, &gEfiSimpleNetworkProtocolGuid, &Interface))) {
    if (Snp != nullptr) {
      *Snp = static_cast<EFI_SIMPLE_NETWORK_PROTOCOL *>(Interface);
    }
    return ServiceHandle;
  }
  VOID *PathInterface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ServiceHandle, &gEfiDevicePathProtocolGuid, &PathInterface))) {
    return nullptr;
  }
  auto *DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PathInterface);
  EFI_HANDLE SnpHandle = nullptr;
  // LocateDevicePath finds the handle whose path is the longest leading part of this one and moves
  // the pointer past it. DevicePath is a local variable, so the installed path is not affected.
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiSimpleNetworkProtocolGuid, &DevicePath, &SnpHandle))) {
    return nullptr;
  }
  if (EFI_ERROR(gBS->HandleProtocol(SnpHandle, &gEfiSimpleNetworkProtocolGuid, &Interface))) {
    return nullptr;
  }
  if (Snp != nullptr) {
    *Snp = static_cast<EFI_SIMPLE_NETWORK_PROTOCOL *>(Interface);
  }
  return SnpHandle;
}

// 0 stands for no VLAN node, for a handle without a device path and for a malformed path alike.
UINT16 EFIAPI GetVlanId(EFI_HANDLE ServiceHandle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ServiceHandle, &gEfiDevicePathProtocolGuid, &Interface))) {
    return 0;
  }
  const auto *Node = static_cast<const UINT8 *>(Interface);
  for (;;) {
    const auto *Header = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(static_cast<const VOID *>(Node));
    // Any end node stops the walk, also one that only ends an instance, so just the first instance
    // of a path is searched.
    if (Header->Type == END_DEVICE_PATH_TYPE) {
      return 0;
    }
    UINTN Length = DevicePathNodeLength(Header);
    // A node shorter than its own header would make the walk stand still.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return 0;
    }
    // The subtype has meaning only together with the type, and the length check makes sure that
    // the two identifier bytes belong to the node.
    if (Header->Type == MESSAGING_DEVICE_PATH && Header->SubType == MSG_VLAN_DP && Length >= sizeof(VLAN_DEVICE_PATH)) {
      // The identifier follows the 4-byte node header, low byte first: 0x64, 0x00 gives 100.
      return UINT16(Node[4] | (UINT16(Node[5]) << 8));
    }
    Node += Length;
  }
}

// Prefers the mode data of the simple network protocol and otherwise asks a temporary managed
// network child. Both outputs are written only on success, and only *AddressSize bytes of the
// address are set.
EFI_STATUS EFIAPI GetMacAddress(EFI_HANDLE ServiceHandle, EFI_MAC_ADDRESS *MacAddress, UINTN *AddressSize) {
  if (MacAddress == nullptr || AddressSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  EFI_SIMPLE_NETWORK_MODE Mode;
  const EFI_SIMPLE_NETWORK_MODE *SnpMode;
  if (FindSnpHandle(ServiceHandle, &Snp) != nullptr && Snp != nullptr && Snp->Mode != nullptr) {
    SnpMode = Snp->Mode;
  } else {
    VOID *Interface = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol(ServiceHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, &Interface);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    auto *Service = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
    EFI_HANDLE Child = nullptr;
    Status = Service->CreateChild(Service, &Child);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = gBS->HandleProtocol(Child, &gEfiManagedNetworkProtocolGuid, &Interface);
    if (EFI_ERROR(Status)) {
      Service->DestroyChild(Service, Child);
      return Status;
    }
    auto *Mnp = static_cast<EFI_MANAGED_NETWORK_PROTOCOL *>(Interface);
    ZeroMem(&Mode, sizeof(Mode));
    Status = Mnp->GetModeData(Mnp, nullptr, &Mode);
    // Mode is a local copy, so the child can go before the status is looked at, and no return
    // below has to clean it up.
    Service->DestroyChild(Service, Child);
    // The child was never configured, so EFI_NOT_STARTED is an expected answer here and not a
    // failure.
    if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) {
      return Status;
    }
    SnpMode = &Mode;
  }
  // The address record has room for 32 bytes; a larger size is not an address.
  if (SnpMode->HwAddressSize > sizeof(EFI_MAC_ADDRESS)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  *AddressSize = SnpMode->HwAddressSize;
  CopyMem(MacAddress->Addr, SnpMode->CurrentAddress.Addr, *AddressSize);
  return EFI_SUCCESS;
}

// The caller frees the string. A 6-byte address on VLAN 100 gives 12 digits, then "\0064": with
// the terminator that is 18 characters, exactly 2 * 6 + 6. Without a VLAN the string ends after
// the address digits.
EFI_STATUS EFIAPI GetMacString(EFI_HANDLE ServiceHandle, EFI_HANDLE ImageHandle, CHAR16 **MacString) {
  (void)ImageHandle;
  if (MacString == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *MacString = nullptr;
  EFI_MAC_ADDRESS Mac;
  UINTN Size = 0;
  EFI_STATUS Status = GetMacAddress(ServiceHandle, &Mac, &Size);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Two digits a byte, then room for "\VVVV" and the terminator.
  auto *Text = static_cast<CHAR16 *>(AllocateZeroPool((2 * Size + 6) * sizeof(CHAR16)));
  if (Text == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CHAR16 *Cursor = Text;
  for (UINTN Index = 0; Index < Size; Index++) {
    *Cursor++ = HexDigit(Mac.Addr[Index] >> 4);
    *Cursor++ = HexDigit(Mac.Addr[Index] & 0x0F);
  }
  UINT16 VlanId = GetVlanId(ServiceHandle);
  if (VlanId != 0) {
    *Cursor++ = u'\\';
    // Shift has to be signed, or the test for >= 0 would never end the loop.
    for (INTN Shift = 12; Shift >= 0; Shift -= 4) {
      *Cursor++ = HexDigit((VlanId >> Shift) & 0x0F);
    }
  }
  *Cursor = 0;
  *MacString = Text;
  return EFI_SUCCESS;
}

// Finds the controller on whose behalf a driver holds the protocol open on Handle. NicHandle must
// not be null; it is set to null first, and that also tells at the end whether an entry matched.
EFI_STATUS EFIAPI NicHandleLookup(EFI_HANDLE Handle, const EFI_GUID *ProtocolGuid, EFI_HANDLE *NicHandle) {
  *NicHandle = nullptr;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = gBS->OpenProtocolInformation(Handle, ProtocolGuid, &Entries, &Count);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    // Attributes is a set of bits, so an open that is also exclusive matches. The first match
    // wins.
    if ((Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      *NicHandle = Entries[Index].ControllerHandle;
      break;
    }
  }
  // OpenProtocolInformation allocates the array and leaves freeing it to its caller.
  if (Entries != nullptr) {
    FreePool(Entries);
  }
  return *NicHandle != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Drops the status: null means either that no driver has the protocol open or that the lookup
// failed.
EFI_HANDLE EFIAPI GetNicHandle(EFI_HANDLE Handle, const EFI_GUID *ProtocolGuid) {
  EFI_HANDLE NicHandle = nullptr;
  (VOID) NicHandleLookup(Handle, ProtocolGuid, &NicHandle);
  return NicHandle;
}

EFI_STATUS EFIAPI DefaultUnload(EFI_HANDLE ImageHandle) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  // This is a snapshot. Handles that disappear while drivers are disconnected stay in the array,
  // and looking up a protocol on them simply fails.
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDriverBindingProtocolGuid, &Interface))) {
      continue;
    }
    auto *Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Interface);
    // The search goes on after a match, as one image may have installed several driver bindings.
    if (Binding->ImageHandle != ImageHandle) {
      continue;
    }
    EFI_HANDLE DriverHandle = Binding->DriverBindingHandle;
    // Disconnecting must come before the binding is uninstalled, because it works by calling the
    // binding's Stop. The driver is tried on every handle, since the ones it manages are not known
    // here; on the others the call changes nothing.
    for (UINTN Other = 0; Other < Count; Other++) {
      gBS->DisconnectController(Handles[Other], DriverHandle, nullptr);
    }
    // The names are looked up first: uninstalling the last protocol of a
    // handle removes the handle.
    VOID *ComponentName = nullptr;
    VOID *ComponentName2 = nullptr;
    gBS->HandleProtocol(Handles[Index], &gEfiComponentNameProtocolGuid, &ComponentName);
    gBS->HandleProtocol(Handles[Index], &gEfiComponentName2ProtocolGuid, &ComponentName2);
    gBS->UninstallProtocolInterface(DriverHandle, &gEfiDriverBindingProtocolGuid, Binding);
    if (ComponentName != nullptr) {
      gBS->UninstallProtocolInterface(DriverHandle, &gEfiComponentNameProtocolGuid, ComponentName);
    }
    if (ComponentName2 != nullptr) {
      gBS->UninstallProtocolInterface(DriverHandle, &gEfiComponentName2ProtocolGuid, ComponentName2);
    }
  }
  FreePool(Handles);
  return EFI_SUCCESS;
}

// List holds tags separated by semicolons, and the comparison is case-sensitive. An empty list
// contains no tag.
BOOLEAN NetLanguageInList(const CHAR8 *Tag, const CHAR8 *List) {
  UINTN TagLen = AsciiStrLen(Tag);
  while (*List != '\0') {
    UINTN Len = 0;
    while (List[Len] != '\0' && List[Len] != ';') {
      Len++;
    }
    // Comparing lengths first keeps a prefix from matching: "en" is not found in "en-US;fr", as 2
    // differs from 5.
    if (Len == TagLen && AsciiStrnCmp(Tag, List, Len) == 0) {
      return TRUE;
    }
    List += Len;
    // At the last tag there is no separator to skip, and List stays on the terminator that ends
    // the loop.
    if (*List == ';') {
      List++;
    }
  }
  return FALSE;
}
