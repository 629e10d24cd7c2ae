// The handle and protocol database: install, uninstall and reinstall, the
// open records of OpenProtocol and CloseProtocol, protocol notification and
// the locate services.
#include <Platform/Host/HostProtocolsInternal.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/LoadedImage.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace HostDb {

// Handle values are never reused and never point at memory: an id in a
// non-canonical address range, so a handle kept after its last protocol went
// away cannot alias a new one and dereferencing one faults at once.
constexpr uintptr_t kHandleBase = 0x00E0000000000000ULL;
// Ids are spaced 16 apart, so an id of 3 becomes 0x00E0000000000030. The base is nonzero, which
// keeps even id 0 distinct from the null handle that asks InstallProtocolInterface for a new one.
constexpr unsigned kHandleShift = 4;

// The instance is built on the first call, so it is ready whatever the order of static
// initialisation. HostProtocolsReset empties this same object rather than replacing it.
Database &Db() {
  static Database Instance;
  return Instance;
}

// Looks up without creating, so a search for an unknown GUID leaves no entry behind; GetGuidEntry
// is the creating counterpart. Interface and notify records hold the address of their entry, so
// entries must stay in place while such records exist.
static GuidEntry *FindGuidEntry(const EFI_GUID &Guid) {
  auto It = Db().Guids.find(Guid);
  return It == Db().Guids.end() ? nullptr : &It->second;
}

// The lock is a raised task priority, not a mutex: at TPL_NOTIFY, event notifications of that
// level or lower cannot interrupt a change to the database. Before the boot services table or its
// RaiseTPL is set, nothing is raised and just Held is recorded.
void Lock::Acquire() {
  EFI_BOOT_SERVICES *Bs = Db().Bs;
  if (Bs != nullptr && Bs->RaiseTPL != nullptr) OldTpl = Bs->RaiseTPL(TPL_NOTIFY);
  Held = true;
}

// Restoring the priority can run event notifications that were held back, and these may call into
// the database. A record pointer or iterator obtained before a release must therefore be looked up
// again after the next Acquire.
void Lock::Release() {
  EFI_BOOT_SERVICES *Bs = Db().Bs;
  Held = false;
  if (Bs != nullptr && Bs->RestoreTPL != nullptr) Bs->RestoreTPL(OldTpl);
}

// The handle value serves as a lookup key and is not dereferenced, so a stale or invented handle
// gives null instead of a fault.
HandleRecord *FindHandle(EFI_HANDLE Value) {
  if (Value == nullptr) return nullptr;
  auto It = Db().Handles.find(reinterpret_cast<uintptr_t>(Value));
  return It == Db().Handles.end() ? nullptr : It->second.get();
}

// A null H is accepted so that the overload below can pass on the result of a failed FindHandle.
// The first match is the sole one, because AddInterface refuses a second interface with the same
// GUID on a handle.
ProtocolRecord *FindInterface(HandleRecord *H, const EFI_GUID &Guid) {
  if (H == nullptr) return nullptr;
  for (auto &I : H->Protocols)
    if (I->Entry->Guid == Guid) return I.get();
  return nullptr;
}

ProtocolRecord *FindInterface(EFI_HANDLE Value, const EFI_GUID &Guid) { return FindInterface(FindHandle(Value), Guid); }

// Returns a copy of the list, oldest install first, so the caller's loop survives changes to
// Installed. The records themselves are still owned by their handles and can go away once the lock
// is released.
std::vector<ProtocolRecord *> InterfacesOf(const EFI_GUID &Guid) {
  GuidEntry *E = FindGuidEntry(Guid);
  return E != nullptr ? E->Installed : std::vector<ProtocolRecord *>{};
}

// The GUID is copied into a new entry because ProtocolsPerHandle gives callers the address of that
// field; the caller's own GUID may be short-lived.
static GuidEntry *GetGuidEntry(const EFI_GUID &Guid) {
  auto [It, Added] = Db().Guids.try_emplace(Guid);
  if (Added) It->second.Guid = Guid;
  return &It->second;
}

// The new handle has no protocols yet, so the caller must add one or it stays in the table as an
// empty record. Raw is taken before the move and stays valid, since the move hands over ownership
// without relocating the record.
HandleRecord *CreateHandle() {
  Database &D = Db();
  auto H = std::make_unique<HandleRecord>();
  uintptr_t Value = kHandleBase + (static_cast<uintptr_t>(D.NextHandleId++) << kHandleShift);
  H->Value = reinterpret_cast<EFI_HANDLE>(Value);
  HandleRecord *Raw = H.get();
  D.Handles.emplace(Value, std::move(H));
  return Raw;
}

// An interface waits at most once per registration, even if it is reinstalled before the waiter
// has fetched it, yet the event is signalled again each time. Queuing comes before signalling so
// that the notification function finds the interface when it asks for it.
static void QueueForNotify(ProtocolRecord *I) {
  for (Notify *N : I->Entry->Notifies) {
    if (std::find(N->Pending.begin(), N->Pending.end(), I) == N->Pending.end()) N->Pending.push_back(I);
    if (Db().Bs != nullptr && Db().Bs->SignalEvent != nullptr) Db().Bs->SignalEvent(N->Event);
  }
}

// Links the record in two places: the handle's Protocols owns it, while the GUID entry's Installed
// list just points at it. RemoveInterface has to undo both. H must not be null, although
// FindInterface would tolerate that.
EFI_STATUS AddInterface(HandleRecord *H, const EFI_GUID &Guid, VOID *Pointer, bool SignalNotify) {
  if (FindInterface(H, Guid) != nullptr) return EFI_INVALID_PARAMETER;
  auto I = std::make_unique<ProtocolRecord>();
  I->Entry = GetGuidEntry(Guid);
  I->Pointer = Pointer;
  I->Handle = H->Value;
  ProtocolRecord *Raw = I.get();
  H->Protocols.push_back(std::move(I));
  Raw->Entry->Installed.push_back(Raw);
  if (SignalNotify) QueueForNotify(Raw);
  return EFI_SUCCESS;
}

// Takes the handle value rather than the record, so it can be called after the handle may already
// have gone. Erasing the table entry destroys the record, and pointers to it dangle from then on.
void FreeHandleIfEmpty(EFI_HANDLE Value) {
  HandleRecord *H = FindHandle(Value);
  if (H != nullptr && H->Protocols.empty()) Db().Handles.erase(reinterpret_cast<uintptr_t>(Value));
}

void RemoveInterface(ProtocolRecord *I, bool FreeEmpty) {
  std::erase(I->Entry->Installed, I);
  for (Notify *N : I->Entry->Notifies)
    N->Pending.erase(std::remove(N->Pending.begin(), N->Pending.end(), I), N->Pending.end());
  EFI_HANDLE Value = I->Handle;
  HandleRecord *H = FindHandle(Value);
  H->Protocols.erase(std::find_if(H->Protocols.begin(), H->Protocols.end(),
                                  [I](const std::unique_ptr<ProtocolRecord> &P) { return P.get() == I; }));
  if (FreeEmpty) FreeHandleIfEmpty(Value);
}

// Matches the agent by value across the whole database, so it also works when the agent's own
// handle is already gone. Records that merely name the handle as controller are kept.
void RemoveOpensBy(EFI_HANDLE Agent) {
  for (auto &[Value, H] : Db().Handles)
    for (auto &I : H->Protocols)
      std::erase_if(I->Opens, [Agent](const OpenRecord &O) { return O.AgentHandle == Agent; });
}

// The length is little-endian and read bytewise because nodes may be unaligned: bytes 0x04 0x01
// give 0x0104, or 260.
static UINTN NodeLength(const UINT8 *Node) { return static_cast<UINTN>(Node[2]) | (static_cast<UINTN>(Node[3]) << 8); }

// Measures the path without its end node: nodes of 12 and 6 bytes followed by the end node give
// 18. An end-of-instance node is stepped over like any other, so a path of several instances is
// measured whole. Size is written on success alone.
bool DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN *Size, UINTN Limit) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path);
  UINTN Offset = 0;
  for (;;) {
    const UINT8 *Node = Bytes + Offset;
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      *Size = Offset;
      return true;
    }
    UINTN Length = NodeLength(Node);
    // A length below the 4-byte header cannot be a valid node, and a length of 0 would keep Offset
    // where it is and loop forever.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
    Offset += Length;
    if (Offset > Limit) return false;
  }
}

// Finds the handle with Protocol whose device path is the longest prefix of
// Path; Matched is the prefix length in bytes. Lock held.
static HandleRecord *BestDevicePathMatch(const EFI_GUID &Protocol, const EFI_DEVICE_PATH_PROTOCOL *Path,
                                         UINTN *Matched) {
  UINTN SourceSize;
  if (!DevicePathSize(Path, &SourceSize)) return nullptr;
  HandleRecord *Best = nullptr;
  UINTN BestSize = 0;
  // The loop runs over handles that carry Protocol, then fetches the device path from the same
  // handle. Handles without a usable path are skipped rather than failing the search.
  for (ProtocolRecord *I : InterfacesOf(Protocol)) {
    ProtocolRecord *Dp = FindInterface(I->Handle, gEfiDevicePathProtocolGuid);
    UINTN Size;
    if (Dp == nullptr || Dp->Pointer == nullptr) continue;
    if (!DevicePathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Dp->Pointer), &Size)) continue;
    // The size test must come first, as it keeps memcmp within the source path. Because nodes
    // carry their own length, equal bytes also mean equal node boundaries, so the remainder of
    // Path starts at a node.
    if (Size > SourceSize || std::memcmp(Path, Dp->Pointer, Size) != 0) continue;
    // The null test lets an empty path of size 0 become a first match. The strict comparison makes
    // the earliest install win a tie: candidates of 0, 18 and 18 bytes select the first one with
    // 18.
    if (Best == nullptr || Size > BestSize) {
      Best = FindHandle(I->Handle);
      BestSize = Size;
    }
  }
  *Matched = BestSize;
  return Best;
}

static bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// Compares the interface pointer as well as the GUID, so after the lock was released a caller can
// tell whether the installation it was working on is still there. A null Pointer matches an
// interface that was installed as null.
static ProtocolRecord *FindExact(EFI_HANDLE Value, const EFI_GUID &Guid, VOID *Pointer) {
  ProtocolRecord *I = FindInterface(Value, Guid);
  return I != nullptr && I->Pointer == Pointer ? I : nullptr;
}

// These test single bits, so an open with BY_DRIVER and EXCLUSIVE combined satisfies both.
static bool IsDriverOpen(UINT32 Attributes) { return (Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0; }
static bool IsExclusiveOpen(UINT32 Attributes) { return (Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0; }

// Before an interface goes away or changes, the drivers that use it must let
// go: each BY_DRIVER agent is disconnected, the plain lookups are dropped, and
// anything still open refuses the change (after reconnecting what was
// stopped). Lock held on entry and exit, released around the driver calls.
static EFI_STATUS ReleaseUsers(EFI_HANDLE Value, const EFI_GUID &Guid, VOID *Pointer, Lock &L) {
  // Agents already asked to disconnect. Each gets one attempt, which guarantees that the loop ends
  // even if an agent reports success but leaves its open record behind.
  std::vector<EFI_HANDLE> Tried;
  bool Failed = false;
  for (;;) {
    // Looked up afresh on every pass, because the previous pass released the lock and the
    // interface or its open list may have changed meanwhile.
    ProtocolRecord *I = FindExact(Value, Guid, Pointer);
    if (I == nullptr) return EFI_NOT_FOUND;
    EFI_HANDLE Agent = nullptr;
    for (const OpenRecord &O : I->Opens)
      if (IsDriverOpen(O.Attributes) && std::find(Tried.begin(), Tried.end(), O.AgentHandle) == Tried.end()) {
        Agent = O.AgentHandle;
        break;
      }
    if (Agent == nullptr) break;
    Tried.push_back(Agent);
    // Disconnecting runs driver code that itself closes protocols through these services and may
    // need a lower priority level, so it cannot run under the lock.
    L.Release();
    EFI_STATUS Status = DisconnectController(Value, Agent, nullptr);
    L.Acquire();
    if (EFI_ERROR(Status)) {
      Failed = true;
      break;
    }
  }
  ProtocolRecord *I = FindExact(Value, Guid, Pointer);
  if (I == nullptr) return EFI_NOT_FOUND;
  // The plain lookups are forgotten just when all the drivers let go; after a failure the
  // interface stays, and so do these records. Exclusive and child-controller opens are not in the
  // mask, so they remain and cause the refusal below.
  if (!Failed)
    std::erase_if(I->Opens, [](const OpenRecord &O) {
      return (O.Attributes & (EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL |
                              EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) != 0;
    });
  if (Failed || !I->Opens.empty()) {
    // Reconnecting makes sense just when some driver was asked to stop; an interface blocked by a
    // child-controller open alone skips it. The lock is taken again because the caller expects to
    // hold it, even on an error.
    if (!Tried.empty()) {
      L.Release();
      ConnectController(Value, nullptr, nullptr, TRUE);
      L.Acquire();
    }
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// Requires the lock. A null *Value asks for a new handle, and *Value is written just on success.
// The checks here cover every reason AddInterface has to refuse, and a fresh handle has no
// interface to clash with, so its result is not examined.
static EFI_STATUS InstallLocked(EFI_HANDLE *Value, const EFI_GUID &Guid, VOID *Pointer) {
  HandleRecord *H;
  if (*Value != nullptr) {
    H = FindHandle(*Value);
    if (H == nullptr || FindInterface(H, Guid) != nullptr) return EFI_INVALID_PARAMETER;
  } else {
    H = CreateHandle();
  }
  AddInterface(H, Guid, Pointer, true);
  *Value = H->Value;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                  EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  HostRequireBootServices(__func__);
  if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  Lock L;
  return InstallLocked(Handle, *Protocol, Interface);
}

// An unknown handle gives EFI_INVALID_PARAMETER, while a known handle without this exact GUID and
// pointer gives EFI_NOT_FOUND.
static EFI_STATUS UninstallOne(EFI_HANDLE Value, const EFI_GUID &Guid, VOID *Pointer, bool FreeEmpty) {
  Lock L;
  HandleRecord *H = FindHandle(Value);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  if (FindExact(Value, Guid, Pointer) == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS Status = ReleaseUsers(Value, Guid, Pointer, L);
  if (EFI_ERROR(Status)) return Status;
  // The record is looked up again because ReleaseUsers may have released the lock. It cannot be
  // null here: ReleaseUsers found it after its last Acquire and has held the lock since.
  RemoveInterface(FindExact(Value, Guid, Pointer), FreeEmpty);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  HostRequireBootServices(__func__);
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  return UninstallOne(Handle, *Protocol, Interface, true);
}

static EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface,
                                                    VOID *NewInterface) {
  HostRequireBootServices(__func__);
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  {
    Lock L;
    if (FindHandle(Handle) == nullptr) return EFI_INVALID_PARAMETER;
    if (FindExact(Handle, *Protocol, OldInterface) == nullptr) return EFI_NOT_FOUND;
    EFI_STATUS Status = ReleaseUsers(Handle, *Protocol, OldInterface, L);
    if (EFI_ERROR(Status)) return Status;
    ProtocolRecord *I = FindExact(Handle, *Protocol, OldInterface);
    // The changed interface counts as the newest install.
    I->Pointer = NewInterface;
    // Moving the record to the back matters to LocateProtocol, which without a registration
    // returns the front: with A and B installed, reinstalling A makes B the answer.
    std::erase(I->Entry->Installed, I);
    I->Entry->Installed.push_back(I);
    QueueForNotify(I);
  }
  // Gives drivers stopped by ReleaseUsers, or new ones, the chance to bind to the new interface.
  // It runs after the lock's scope has ended, and its status is ignored: the reinstall has
  // succeeded even if no driver connects.
  ConnectController(Handle, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

// Holds the caller's pointers, not copies, so the GUIDs and interfaces must stay valid for the
// whole call, including a rollback.
struct ProtocolPair {
  const EFI_GUID *Guid;
  VOID *Interface;
};

// The list ends at a null GUID, and no interface is read after it. Collecting the pairs first lets
// the callers walk backwards through them on failure, which a va_list cannot do. The callers may
// do nothing more with Args than va_end.
static std::vector<ProtocolPair> ReadPairs(va_list Args) {
  std::vector<ProtocolPair> Pairs;
  for (;;) {
    const EFI_GUID *Guid = va_arg(Args, const EFI_GUID *);
    if (Guid == nullptr) break;
    VOID *Interface = va_arg(Args, VOID *);
    Pairs.push_back({Guid, Interface});
  }
  return Pairs;
}

static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  HostRequireBootServices(__func__);
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  va_list Args;
  va_start(Args, Handle);
  std::vector<ProtocolPair> Pairs = ReadPairs(Args);
  va_end(Args);

  // Held from the first install through any rollback, so the pairs go in as a unit. An empty list
  // succeeds and leaves *Handle as it was.
  Lock L;
  EFI_HANDLE Original = *Handle;
  EFI_STATUS Status = EFI_SUCCESS;
  // Counts the pairs installed so far, and on failure is the index of the pair that failed.
  size_t Done = 0;
  for (; Done < Pairs.size(); ++Done) {
    const ProtocolPair &P = Pairs[Done];
    if (*P.Guid == gEfiDevicePathProtocolGuid && P.Interface != nullptr) {
      UINTN Matched;
      auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(P.Interface);
      // A prefix match alone is allowed, as a child's path extends its parent's. When the rest of
      // the path is just the end node, the whole path is already installed on some handle. The
      // null test comes first because Matched may be unset without a match.
      if (BestDevicePathMatch(gEfiDevicePathProtocolGuid, Path, &Matched) != nullptr &&
          IsEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(Path) + Matched))) {
        Status = EFI_ALREADY_STARTED;
        break;
      }
    }
    Status = InstallLocked(Handle, *P.Guid, P.Interface);
    if (EFI_ERROR(Status)) break;
  }
  if (EFI_ERROR(Status)) {
    // Undoes the pairs in reverse: if the third of three fails, Done is 2 and indexes 1 and 0 are
    // removed. A handle created by this call disappears with its last interface, and the caller
    // gets its original value, null, back.
    while (Done-- > 0) {
      ProtocolRecord *I = FindExact(*Handle, *Pairs[Done].Guid, Pairs[Done].Interface);
      if (I != nullptr) RemoveInterface(I, true);
    }
    *Handle = Original;
  }
  return Status;
}

static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  HostRequireBootServices(__func__);
  va_list Args;
  va_start(Args, Handle);
  std::vector<ProtocolPair> Pairs = ReadPairs(Args);
  va_end(Args);

  {
    // Scoped to this check, because UninstallOne takes the lock itself and may release it to
    // disconnect drivers.
    Lock L;
    if (FindHandle(Handle) == nullptr) return EFI_INVALID_PARAMETER;
  }
  // The handle is kept while the list is worked through, so that a failure
  // can put back what was already removed.
  size_t Done = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (; Done < Pairs.size(); ++Done) {
    Status = UninstallOne(Handle, *Pairs[Done].Guid, Pairs[Done].Interface, false);
    if (EFI_ERROR(Status)) break;
  }
  // Taken for both outcomes: putting the interfaces back and freeing the emptied handle each
  // change the database.
  Lock L;
  if (EFI_ERROR(Status)) {
    while (Done-- > 0) {
      // InstallLocked wants a handle it can write to; the nonnull copy makes it reuse the kept
      // handle. The interface returns as a fresh install, at the end of its GUID's list and with
      // registrations signalled again.
      EFI_HANDLE Value = Handle;
      InstallLocked(&Value, *Pairs[Done].Guid, Pairs[Done].Interface);
    }
    // The caller sees this one code whichever error stopped the loop, for example EFI_NOT_FOUND or
    // EFI_ACCESS_DENIED from UninstallOne.
    return EFI_INVALID_PARAMETER;
  }
  FreeHandleIfEmpty(Handle);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                      EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  HostRequireBootServices(__func__);
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  // A test open does not touch Interface, which may then be null. For the other opens the output
  // is cleared up front, so that failures leave null; EFI_ALREADY_STARTED is the exception and
  // still delivers the pointer.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (Interface == nullptr) return EFI_INVALID_PARAMETER;
    *Interface = nullptr;
  }
  Lock L;
  if (FindHandle(Handle) == nullptr) return EFI_INVALID_PARAMETER;
  // Attributes is compared as a whole, so BY_DRIVER with EXCLUSIVE is the one combination
  // accepted. The agent and controller handles are checked just for the opens that claim the
  // interface or record a child; a plain lookup may pass null.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (FindHandle(AgentHandle) == nullptr || FindHandle(ControllerHandle) == nullptr || Handle == ControllerHandle)
        return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle(AgentHandle) == nullptr || FindHandle(ControllerHandle) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle(AgentHandle) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  ProtocolRecord *I = FindInterface(Handle, *Protocol);
  if (I == nullptr) return EFI_UNSUPPORTED;

  // The repeat test must come before the conflict test: a driver repeating its BY_DRIVER and
  // EXCLUSIVE open would otherwise meet its own exclusive record and get EFI_ACCESS_DENIED.
  // ControllerHandle plays no part in the comparison.
  if (IsDriverOpen(Attributes) || IsExclusiveOpen(Attributes)) {
    for (const OpenRecord &O : I->Opens)
      if (IsDriverOpen(Attributes) && O.AgentHandle == AgentHandle && O.Attributes == Attributes) {
        *Interface = I->Pointer;
        return EFI_ALREADY_STARTED;
      }
    // An existing exclusive open refuses any driver or exclusive request. An existing driver open
    // refuses a plain BY_DRIVER request, but a request with EXCLUSIVE passes on to the step that
    // disconnects the drivers.
    for (const OpenRecord &O : I->Opens)
      if (IsExclusiveOpen(O.Attributes) || (Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER && IsDriverOpen(O.Attributes)))
        return EFI_ACCESS_DENIED;
  }
  if (IsExclusiveOpen(Attributes)) {
    // An exclusive open takes the interface away from the drivers using it.
    std::vector<EFI_HANDLE> Agents;
    // The agents are copied out before the lock is released, since disconnecting them edits
    // I->Opens. The requesting agent is left out so that it is not asked to stop itself.
    for (const OpenRecord &O : I->Opens)
      if (IsDriverOpen(O.Attributes) && O.AgentHandle != AgentHandle &&
          std::find(Agents.begin(), Agents.end(), O.AgentHandle) == Agents.end())
        Agents.push_back(O.AgentHandle);
    bool Failed = false;
    if (!Agents.empty()) {
      L.Release();
      for (EFI_HANDLE Agent : Agents)
        if (EFI_ERROR(DisconnectController(Handle, Agent, nullptr))) Failed = true;
      L.Acquire();
      // The old pointer may dangle after the driver calls, and the interface may have been
      // uninstalled altogether.
      I = FindInterface(Handle, *Protocol);
      if (I == nullptr) return EFI_UNSUPPORTED;
    }
    // Checks the outcome rather than trusting the disconnect status: a driver may have left its
    // record, or another agent may have opened the interface while the lock was released.
    for (const OpenRecord &O : I->Opens)
      if (IsExclusiveOpen(O.Attributes) || (IsDriverOpen(O.Attributes) && O.AgentHandle != AgentHandle)) Failed = true;
    if (Failed) return EFI_ACCESS_DENIED;
  }

  // Identical opens share one record: the same agent, controller and attributes twice give an
  // OpenCount of 2. Different attributes get a record of their own.
  auto Same = std::find_if(I->Opens.begin(), I->Opens.end(), [&](const OpenRecord &O) {
    return O.AgentHandle == AgentHandle && O.ControllerHandle == ControllerHandle && O.Attributes == Attributes;
  });
  if (Same != I->Opens.end())
    ++Same->OpenCount;
  else
    I->Opens.push_back({AgentHandle, ControllerHandle, Attributes, 1});
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = I->Pointer;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                       EFI_HANDLE ControllerHandle) {
  HostRequireBootServices(__func__);
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  Lock L;
  if (FindHandle(Handle) == nullptr || FindHandle(AgentHandle) == nullptr) return EFI_INVALID_PARAMETER;
  if (ControllerHandle != nullptr && FindHandle(ControllerHandle) == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolRecord *I = FindInterface(Handle, *Protocol);
  if (I == nullptr) return EFI_NOT_FOUND;
  // Removes the records of this agent and controller whatever their attributes or OpenCount: a
  // BY_DRIVER record and a GET_PROTOCOL record counted 3 both go in one call. A null controller
  // matches just records opened with null.
  size_t Removed = std::erase_if(I->Opens, [&](const OpenRecord &O) {
    return O.AgentHandle == AgentHandle && O.ControllerHandle == ControllerHandle;
  });
  return Removed != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The lookup is recorded under the firmware's image handle, so it shows up in
// OpenProtocolInformation, but ReleaseUsers drops it without refusing the uninstall.
static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  HostRequireBootServices(__func__);
  return OpenProtocol(Handle, Protocol, Interface, Db().FirmwareImage, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

// The buffer comes from the boot services pool because the caller releases it with FreePool. The
// boot services table must already be set in the database.
static VOID *AllocateForCaller(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(Db().Bs->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  return Buffer;
}

static EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                 EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount) {
  HostRequireBootServices(__func__);
  if (Protocol == nullptr || EntryBuffer == nullptr || EntryCount == nullptr) return EFI_INVALID_PARAMETER;
  // Copied under the lock so that the allocation and the filling of the buffer can happen outside
  // it, unaffected by later changes to the open list.
  std::vector<OpenRecord> Opens;
  {
    Lock L;
    if (FindHandle(Handle) == nullptr) return EFI_INVALID_PARAMETER;
    ProtocolRecord *I = FindInterface(Handle, *Protocol);
    if (I == nullptr) return EFI_NOT_FOUND;
    Opens = I->Opens;
  }
  // Always a buffer, even for no entries, so the caller's FreePool is valid.
  auto *Entries = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(
      AllocateForCaller(std::max<size_t>(Opens.size(), 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY)));
  if (Entries == nullptr) return EFI_OUT_OF_RESOURCES;
  for (size_t Index = 0; Index < Opens.size(); ++Index)
    Entries[Index] = {Opens[Index].AgentHandle, Opens[Index].ControllerHandle, Opens[Index].Attributes,
                      Opens[Index].OpenCount};
  *EntryBuffer = Entries;
  *EntryCount = Opens.size();
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount) {
  HostRequireBootServices(__func__);
  if (ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_GUID *> Guids;
  {
    Lock L;
    HandleRecord *H = FindHandle(Handle);
    if (H == nullptr) return EFI_INVALID_PARAMETER;
    // The addresses point at the GUIDs inside the database entries. The caller frees the array but
    // not the GUIDs, which last until HostProtocolsReset clears the entries.
    for (auto &I : H->Protocols) Guids.push_back(&I->Entry->Guid);
  }
  auto *Buffer = static_cast<EFI_GUID **>(AllocateForCaller(std::max<size_t>(Guids.size(), 1) * sizeof(VOID *)));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  std::copy(Guids.begin(), Guids.end(), Buffer);
  *ProtocolBuffer = Buffer;
  *ProtocolBufferCount = Guids.size();
  return EFI_SUCCESS;
}

// A registration is the address of its Notify, compared with the live ones before being used, so
// an unknown or closed registration gives null.
static Notify *FindNotify(VOID *Registration) {
  for (auto &N : Db().Notifies)
    if (N.get() == Registration) return N.get();
  return nullptr;
}

// The handles of a search; for ByRegisterNotify, Source is the registration
// whose first pending interface is consumed once the caller got the result.
static EFI_STATUS CollectHandles(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                 std::vector<EFI_HANDLE> *Result, Notify **Source) {
  *Source = nullptr;
  switch (SearchType) {
    case AllHandles:
      // Handles without protocols are skipped; one can exist for a while when
      // UninstallMultipleProtocolInterfaces has removed the last interface but still keeps the
      // handle for a rollback.
      for (auto &[Value, H] : Db().Handles)
        if (!H->Protocols.empty()) Result->push_back(H->Value);
      return EFI_SUCCESS;
    case ByProtocol:
      if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
      for (ProtocolRecord *I : InterfacesOf(*Protocol)) Result->push_back(I->Handle);
      return EFI_SUCCESS;
    case ByRegisterNotify: {
      Notify *N = FindNotify(SearchKey);
      if (N == nullptr) return EFI_INVALID_PARAMETER;
      // Yields one handle per call, the oldest pending. A valid registration with nothing pending
      // succeeds with an empty result, which the callers turn into EFI_NOT_FOUND.
      if (!N->Pending.empty()) {
        Result->push_back(N->Pending.front()->Handle);
        *Source = N;
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey,
                                      UINTN *BufferSize, EFI_HANDLE *Buffer) {
  HostRequireBootServices(__func__);
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  Lock L;
  std::vector<EFI_HANDLE> Handles;
  Notify *Source;
  EFI_STATUS Status = CollectHandles(SearchType, Protocol, SearchKey, &Handles, &Source);
  if (EFI_ERROR(Status)) return Status;
  UINTN Needed = Handles.size() * sizeof(EFI_HANDLE);
  if (Handles.empty()) {
    *BufferSize = 0;
    return EFI_NOT_FOUND;
  }
  // Tested before the null Buffer, so the usual size query with a size of 0 and no buffer gets
  // EFI_BUFFER_TOO_SMALL and the size it needs: 16 bytes for two 8-byte handles.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::copy(Handles.begin(), Handles.end(), Buffer);
  *BufferSize = Needed;
  // Consumed after the copy, so a caller that first got EFI_BUFFER_TOO_SMALL finds the same
  // interface on its retry.
  if (Source != nullptr) Source->Pending.pop_front();
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                            VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  HostRequireBootServices(__func__);
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *NoHandles = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> Handles;
  {
    Lock L;
    Notify *Source;
    EFI_STATUS Status = CollectHandles(SearchType, Protocol, SearchKey, &Handles, &Source);
    if (EFI_ERROR(Status)) return Status;
    if (Handles.empty()) return EFI_NOT_FOUND;
    if (Source != nullptr) Source->Pending.pop_front();
  }
  auto *Result = static_cast<EFI_HANDLE *>(AllocateForCaller(Handles.size() * sizeof(EFI_HANDLE)));
  if (Result == nullptr) return EFI_OUT_OF_RESOURCES;
  std::copy(Handles.begin(), Handles.end(), Result);
  *NoHandles = Handles.size();
  *Buffer = Result;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  HostRequireBootServices(__func__);
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  Lock L;
  // Without a registration the oldest installed interface is returned, and repeated calls give the
  // same one. With a registration each successful call consumes a pending interface, so calling
  // until EFI_NOT_FOUND walks through the new arrivals.
  if (Registration == nullptr) {
    GuidEntry *E = FindGuidEntry(*Protocol);
    if (E == nullptr || E->Installed.empty()) return EFI_NOT_FOUND;
    *Interface = E->Installed.front()->Pointer;
    return EFI_SUCCESS;
  }
  Notify *N = FindNotify(Registration);
  if (N == nullptr) return EFI_INVALID_PARAMETER;
  // A registration made for another GUID is refused without consuming anything from its queue.
  if (!(N->Entry->Guid == *Protocol) || N->Pending.empty()) return EFI_NOT_FOUND;
  *Interface = N->Pending.front()->Pointer;
  N->Pending.pop_front();
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                          EFI_HANDLE *Device) {
  HostRequireBootServices(__func__);
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Size;
  // Checked separately so that a malformed path is reported as EFI_INVALID_PARAMETER;
  // BestDevicePathMatch returns null for it as well, which would read as EFI_NOT_FOUND.
  if (!DevicePathSize(*DevicePath, &Size)) return EFI_INVALID_PARAMETER;
  Lock L;
  UINTN Matched;
  // On success the caller's path pointer moves past the matched part: an 18-byte match in a
  // 30-byte path leaves it at byte 18, and a full match leaves it at the end node. On failure it
  // stays unchanged.
  HandleRecord *Best = BestDevicePathMatch(*Protocol, *DevicePath, &Matched);
  if (Best == nullptr) return EFI_NOT_FOUND;
  if (Device == nullptr) return EFI_INVALID_PARAMETER;
  *Device = Best->Value;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(*DevicePath) + Matched);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  HostRequireBootServices(__func__);
  if (Protocol == nullptr || Event == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  Lock L;
  auto N = std::make_unique<Notify>();
  N->Entry = GetGuidEntry(*Protocol);
  N->Event = Event;
  // The GUID entry keeps a plain pointer while Db().Notifies owns the record. Interfaces already
  // installed are not queued, so the registration reports just installs and reinstalls from now
  // on.
  N->Entry->Notifies.push_back(N.get());
  *Registration = N.get();
  Db().Notifies.push_back(std::move(N));
  return EFI_SUCCESS;
}

}  // namespace HostDb

using namespace HostDb;

void HostProtocolsInstall(EFI_BOOT_SERVICES *Bs) {
  Database &D = Db();
  D.Bs = Bs;
  Bs->InstallProtocolInterface = InstallProtocolInterface;
  Bs->ReinstallProtocolInterface = ReinstallProtocolInterface;
  Bs->UninstallProtocolInterface = UninstallProtocolInterface;
  Bs->HandleProtocol = HandleProtocol;
  Bs->RegisterProtocolNotify = RegisterProtocolNotify;
  Bs->LocateHandle = LocateHandle;
  Bs->LocateDevicePath = LocateDevicePath;
  Bs->ConnectController = ConnectController;
  Bs->DisconnectController = DisconnectController;
  Bs->OpenProtocol = OpenProtocol;
  Bs->CloseProtocol = CloseProtocol;
  Bs->OpenProtocolInformation = OpenProtocolInformation;
  Bs->ProtocolsPerHandle = ProtocolsPerHandle;
  Bs->LocateHandleBuffer = LocateHandleBuffer;
  Bs->LocateProtocol = LocateProtocol;
  Bs->InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  Bs->UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  InstallImageServices(Bs);
  // Created when the database has none, so installing into a second table keeps the existing
  // image. HandleProtocol uses this handle as its agent.
  if (D.FirmwareImage == nullptr) CreateFirmwareImage();
}

void HostProtocolsReset() {
  Database &D = Db();
  // Interface and notify records point into Guids, so Guids is cleared after Handles and Notifies.
  // NextHandleId is left alone, which keeps a handle saved from before the reset from matching a
  // new one.
  ResetImages();
  D.Handles.clear();
  D.Notifies.clear();
  D.Guids.clear();
  D.FirmwareImage = nullptr;
  D.SystemTable = nullptr;
  D.Bs = nullptr;
}

void HostProtocolsEventClosed(EFI_EVENT Event) {
  Database &D = Db();
  // The plain pointers in the GUID entries go first, because the test reads N->Event; dropping the
  // owning list first would leave it reading destroyed records.
  for (auto &[Guid, E] : D.Guids) std::erase_if(E.Notifies, [Event](const Notify *N) { return N->Event == Event; });
  D.Notifies.remove_if([Event](const std::unique_ptr<Notify> &N) { return N->Event == Event; });
}

EFI_HANDLE HostFirmwareImageHandle() { return Db().FirmwareImage; }
