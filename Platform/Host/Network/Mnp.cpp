// The Managed Network Protocol: children share the controller's wire, each
// with its own receive filter, one outstanding receive token, and buffers
// that stay valid until the receiver signals their recycle event.
#include <Platform/Host/Network/NetInternal.h>

#include <algorithm>
#include <list>
#include <memory>

// Limits: frames waiting for a child's next receive token; beyond this the
// newest is dropped and counted, as a full NIC ring would.
constexpr size_t MNP_RX_QUEUE_LIMIT = 64;

// A receive buffer with its recycle event. Every buffer ever made stays on
// the controller's list until the controller goes; free ones are also on a
// stack and are taken again with the same event and storage, so a frame
// costs no allocation once the stack is warm. A buffer is taken when its
// frame is queued for a child and handed over (InUse) when the frame
// reaches the child's receive token.
struct MnpRxRecord {
  NetController *Ctl;
  HostFrame Frame;
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData;
  // The next free buffer, or the next frame in the child's queue.
  MnpRxRecord *Next;
  bool InUse;
  bool Broadcast;
  bool Multicast;
  bool Promiscuous;
};

namespace {

using MnpToken = EFI_MANAGED_NETWORK_COMPLETION_TOKEN;

// Transmit tokens waiting for their completion, oldest first, with a hash
// set of the same pointers so that a token handed in again is found in
// constant time. A token is claimed in the set before its frame leaves and
// appended to the queue after. Both tables grow by doubling and are never
// shrunk, so a steady stream of frames allocates nothing.
class MnpTokenFifo {
 public:
  bool Empty() const { return Count == 0; }

  bool Contains(const MnpToken *Token) const {
    if (Members == 0) return false;
    MnpToken *const *S = Set.get();
    for (size_t I = Slot(Token, SetShift);; I = (I + 1) & SetMask) {
      if (S[I] == Token) return true;
      if (S[I] == nullptr) return false;
    }
  }

  // Enters Token in the set; false when it is there already.
  bool Claim(MnpToken *Token) {
    if (Members == Capacity) Grow();
    MnpToken **S = Set.get();
    size_t I = Slot(Token, SetShift);
    for (; S[I] != nullptr; I = (I + 1) & SetMask)
      if (S[I] == Token) return false;
    S[I] = Token;
    ++Members;
    return true;
  }

  // Queues a claimed token.
  void Append(MnpToken *Token) {
    Ring[(Head + Count) & (Capacity - 1)] = Token;
    ++Count;
  }

  MnpToken *Pop() {
    MnpToken *Token = Ring[Head];
    Head = (Head + 1) & (Capacity - 1);
    --Count;
    Forget(Token);
    return Token;
  }

  // Takes a queued Token out wherever it stands; false when it is not
  // queued.
  bool Remove(MnpToken *Token) {
    if (!Contains(Token)) return false;
    size_t Mask = Capacity - 1;
    size_t At = 0;
    while (At < Count && Ring[(Head + At) & Mask] != Token) ++At;
    if (At == Count) return false;
    for (; At + 1 < Count; ++At) Ring[(Head + At) & Mask] = Ring[(Head + At + 1) & Mask];
    --Count;
    Forget(Token);
    return true;
  }

 private:
  // Fibonacci hashing: the top bits of the product, which every bit of the
  // pointer reaches.
  static size_t Slot(const MnpToken *Token, unsigned Shift) {
    return static_cast<size_t>((static_cast<UINT64>(reinterpret_cast<uintptr_t>(Token)) * 0x9e3779b97f4a7c15ull) >>
                               Shift);
  }

  // Clears Token's slot, moving later entries of its probe run back so
  // that lookups never need tombstones.
  void Forget(const MnpToken *Token) {
    MnpToken **S = Set.get();
    size_t Mask = SetMask;
    unsigned Shift = SetShift;
    size_t Hole = Slot(Token, Shift);
    while (S[Hole] != Token) Hole = (Hole + 1) & Mask;
    for (size_t I = (Hole + 1) & Mask; S[I] != nullptr; I = (I + 1) & Mask) {
      // The entry may fill the hole when its home does not lie in the
      // cyclic range (Hole, I].
      if (((I - Slot(S[I], Shift)) & Mask) >= ((I - Hole) & Mask)) {
        S[Hole] = S[I];
        Hole = I;
      }
    }
    S[Hole] = nullptr;
    --Members;
  }

  void Grow() {
    size_t Size = Capacity == 0 ? 16 : Capacity * 2;
    std::unique_ptr<MnpToken *[]> Ordered(new MnpToken *[Size]);
    for (size_t I = 0; I < Count; ++I) Ordered[I] = Ring[(Head + I) & (Capacity - 1)];
    Ring = std::move(Ordered);
    Head = 0;
    // The set keeps at most a quarter of its slots in use, so probe runs
    // stay short.
    unsigned Bits = 2;
    while ((size_t{1} << Bits) < Size * 4) ++Bits;
    std::unique_ptr<MnpToken *[]> Old = std::move(Set);
    size_t OldSlots = Capacity == 0 ? 0 : SetMask + 1;
    Set.reset(new MnpToken *[size_t{1} << Bits]());
    SetMask = (size_t{1} << Bits) - 1;
    SetShift = 64 - Bits;
    Capacity = Size;
    for (size_t J = 0; J < OldSlots; ++J) {
      if (Old[J] == nullptr) continue;
      size_t I = Slot(Old[J], SetShift);
      while (Set[I] != nullptr) I = (I + 1) & SetMask;
      Set[I] = Old[J];
    }
  }

  std::unique_ptr<MnpToken *[]> Ring;
  size_t Capacity = 0;
  size_t Head = 0;
  size_t Count = 0;
  std::unique_ptr<MnpToken *[]> Set;
  size_t Members = 0;
  size_t SetMask = 0;
  unsigned SetShift = 63;
};

}  // namespace

struct MnpChild {
  NetBox<EFI_MANAGED_NETWORK_PROTOCOL, MnpChild> Box;
  NetController *Ctl;
  EFI_HANDLE Handle;
  bool Configured;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config;
  std::vector<HostMac> Groups;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *RxToken;
  // Frames waiting for the next receive token, linked through their
  // buffers.
  MnpRxRecord *RxHead;
  MnpRxRecord *RxTail;
  size_t RxCount;
  // Transmitted frames whose tokens complete at the next poll, as a NIC
  // reports transmit completion after the frame has left.
  MnpTokenFifo TxDone;
};

namespace {

constexpr UINT32 MNP_SIGNATURE = NetSignature('M', 'N', 'P', 'C');
constexpr UINT32 MNP_BINDING_SIGNATURE = NetSignature('M', 'N', 'P', 'S');

MnpChild *ChildOf(EFI_MANAGED_NETWORK_PROTOCOL *This) { return NetFromProtocol<MnpChild>(This, MNP_SIGNATURE); }

bool ChildAlive(NetController *Ctl, MnpChild *Child) {
  return std::find(Ctl->MnpChildren.begin(), Ctl->MnpChildren.end(), Child) != Ctl->MnpChildren.end();
}

// Whether Child may have gone since the controller's destroy count read
// Epoch: only a destroy in between makes the list walk necessary.
bool ChildGone(NetController *Ctl, MnpChild *Child, UINT64 Epoch) {
  return Ctl->MnpDestroyEpoch != Epoch && !ChildAlive(Ctl, Child);
}

// The children as they are now, for walks during which a notification may
// destroy some of them; held on the stack for the usual few.
class ChildSnapshot {
 public:
  explicit ChildSnapshot(NetController *Ctl) {
    if (Ctl->MnpChildren.size() > sizeof(Few) / sizeof(Few[0])) {
      Many.reset(new MnpChild *[Ctl->MnpChildren.size()]);
      List = Many.get();
    }
    for (MnpChild *Child : Ctl->MnpChildren) List[Count++] = Child;
  }
  MnpChild **begin() { return List; }
  MnpChild **end() { return List + Count; }

 private:
  MnpChild *Few[8];
  std::unique_ptr<MnpChild *[]> Many;
  MnpChild **List = Few;
  size_t Count = 0;
};

void Complete(EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
  Token->Status = Status;
  NetBs()->SignalEvent(Token->Event);
}

void RecordRelease(MnpRxRecord *Record) {
  Record->InUse = false;
  NetController *Ctl = Record->Ctl;
  Record->Next = Ctl->MnpRxFree;
  Ctl->MnpRxFree = Record;
}

VOID EFIAPI RecycleNotify(EFI_EVENT, VOID *Context) {
  auto *Record = static_cast<MnpRxRecord *>(Context);
  if (!Record->InUse) return;
  --Record->Ctl->Stats.RxBuffersOutstanding;
  RecordRelease(Record);
}

// A new buffer with its recycle event, for when none is free.
[[gnu::noinline]] MnpRxRecord *RecordCreate(NetController *Ctl) {
  auto *Record = new MnpRxRecord{Ctl, {}, {}, nullptr, false, false, false, false};
  if (EFI_ERROR(NetBs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecycleNotify, Record,
                                     &Record->RxData.RecycleEvent))) {
    delete Record;
    return nullptr;
  }
  Ctl->MnpRxBuffers.push_back(Record);
  return Record;
}

// A free buffer from the stack, or a new one.
inline MnpRxRecord *RecordAcquire(NetController *Ctl) {
  MnpRxRecord *Record = Ctl->MnpRxFree;
  if (Record == nullptr) return RecordCreate(Ctl);
  Ctl->MnpRxFree = Record->Next;
  Record->Next = nullptr;
  return Record;
}

// Fills Record's receive data for its frame and completes the child's
// receive token with it.
[[gnu::always_inline]] inline void RecordDeliver(MnpChild *Child, MnpRxRecord *Record) {
  NetController *Ctl = Child->Ctl;
  EFI_MANAGED_NETWORK_RECEIVE_DATA &Rx = Record->RxData;
  EFI_EVENT Recycle = Rx.RecycleEvent;
  Rx = {};
  Rx.RecycleEvent = Recycle;
  UINT8 *F = Record->Frame.data();
  Rx.PacketLength = static_cast<UINT32>(Record->Frame.size());
  Rx.HeaderLength = NET_ETHER_HEADER;
  Rx.AddressLength = 6;
  Rx.DataLength = Rx.PacketLength - NET_ETHER_HEADER;
  Rx.BroadcastFlag = Record->Broadcast;
  Rx.MulticastFlag = Record->Multicast;
  Rx.PromiscuousFlag = Record->Promiscuous;
  Rx.ProtocolType = NetGet16(F + 12);
  Rx.DestinationAddress = F;
  Rx.SourceAddress = F + 6;
  Rx.MediaHeader = F;
  Rx.PacketData = F + NET_ETHER_HEADER;
  Record->InUse = true;
  ++Ctl->Stats.RxBuffersOutstanding;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Child->RxToken;
  Child->RxToken = nullptr;
  Token->Packet.RxData = &Rx;
  Complete(Token, EFI_SUCCESS);
}

MnpRxRecord *QueuePop(MnpChild *Child) {
  MnpRxRecord *Record = Child->RxHead;
  Child->RxHead = Record->Next;
  if (Child->RxHead == nullptr) Child->RxTail = nullptr;
  Record->Next = nullptr;
  --Child->RxCount;
  return Record;
}

void QueuePush(MnpChild *Child, MnpRxRecord *Record) {
  Record->Next = nullptr;
  if (Child->RxTail)
    Child->RxTail->Next = Record;
  else
    Child->RxHead = Record;
  Child->RxTail = Record;
  ++Child->RxCount;
}

// Hands queued frames to the child's receive token. The token is taken off
// the child before its event is signalled, so a notification that re-arms
// the receive at once finds the child consistent.
[[gnu::always_inline]] inline void TryDeliver(MnpChild *Child) {
  NetController *Ctl = Child->Ctl;
  while (Child->RxToken && Child->RxHead) {
    MnpRxRecord *Record = QueuePop(Child);
    UINT64 Epoch = Ctl->MnpDestroyEpoch;
    RecordDeliver(Child, Record);
    if (ChildGone(Ctl, Child, Epoch)) return;
  }
}

// Completes every token of the child with Status; Filter selects one token
// or, when null, all of them. Returns whether any token matched.
bool AbortTokens(MnpChild *Child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Filter, EFI_STATUS Status) {
  bool Found = false;
  if (Child->RxToken && (!Filter || Filter == Child->RxToken)) {
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Child->RxToken;
    Child->RxToken = nullptr;
    Complete(Token, Status);
    Found = true;
  }
  NetController *Ctl = Child->Ctl;
  if (Filter) {
    if (Child->TxDone.Remove(Filter)) {
      --Ctl->MnpTxPending;
      Complete(Filter, Status);
      Found = true;
    }
    return Found;
  }
  while (!Child->TxDone.Empty()) {
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Child->TxDone.Pop();
    --Ctl->MnpTxPending;
    Complete(Token, Status);
    Found = true;
  }
  return Found;
}

void ResetChild(MnpChild *Child) {
  AbortTokens(Child, nullptr, EFI_ABORTED);
  while (Child->RxHead) RecordRelease(QueuePop(Child));
  Child->Groups.clear();
  Child->Configured = false;
  Child->Config = {};
}

EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                 EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  MnpChild *Child = ChildOf(This);
  if (!Child) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  Child->Ctl->Mode.MediaPresent = Child->Ctl->Wire->MediaPresent();
  if (SnpModeData) *SnpModeData = Child->Ctl->Mode;
  if (MnpConfigData) *MnpConfigData = Child->Config;
  return Child->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS EFIAPI MnpConfigure(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData) {
  MnpChild *Child = ChildOf(This);
  if (!Child) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  if (!MnpConfigData) {
    ResetChild(Child);
    NetFlushNotifications();
    return EFI_SUCCESS;
  }
  Child->Config = *MnpConfigData;
  Child->Configured = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag, EFI_IP_ADDRESS *IpAddress,
                                  EFI_MAC_ADDRESS *MacAddress) {
  MnpChild *Child = ChildOf(This);
  if (!Child || !IpAddress || !MacAddress) return EFI_INVALID_PARAMETER;
  if (!Child->Configured) return EFI_NOT_STARTED;
  return Child->Ctl->Snp.Protocol.MCastIpToMac(&Child->Ctl->Snp.Protocol, Ipv6Flag, IpAddress, MacAddress);
}

EFI_STATUS EFIAPI MnpGroups(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag, EFI_MAC_ADDRESS *MacAddress) {
  MnpChild *Child = ChildOf(This);
  if (!Child) return EFI_INVALID_PARAMETER;
  if (MacAddress && !(MacAddress->Addr[0] & 1)) return EFI_INVALID_PARAMETER;
  if (JoinFlag && !MacAddress) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  if (!Child->Configured) return EFI_NOT_STARTED;
  if (!MacAddress) {
    Child->Groups.clear();
    return EFI_SUCCESS;
  }
  HostMac Mac;
  std::memcpy(Mac.data(), MacAddress->Addr, 6);
  auto It = std::find(Child->Groups.begin(), Child->Groups.end(), Mac);
  if (JoinFlag) {
    if (It != Child->Groups.end()) return EFI_ALREADY_STARTED;
    Child->Groups.push_back(Mac);
    return EFI_SUCCESS;
  }
  if (It == Child->Groups.end()) return EFI_NOT_FOUND;
  Child->Groups.erase(It);
  return EFI_SUCCESS;
}

bool TokenPending(MnpChild *Child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  return Child->RxToken == Token || Child->TxDone.Contains(Token);
}

// Ethernet's minimum frame, padded as a NIC pads it.
constexpr size_t MNP_MIN_FRAME = 60;
const UINT8 MnpPadding[MNP_MIN_FRAME] = {};
// Fragments handed to the wire in place, with room for the Ethernet header
// before them and the padding after; a longer table is joined up first.
constexpr UINT16 MNP_TX_SEGMENTS = 8;

// Sends Token's checked frame, Length bytes in Segments[1, Count), and
// queues the token for its completion. Segments[0] is kept for the Ethernet
// header built here when the caller's fragments carry none, and Segments
// has room for the padding after the last one.
[[gnu::always_inline]] inline EFI_STATUS TransmitSegments(MnpChild *Child, MnpToken *Token,
                                                          HostWireSegment *Segments, size_t Count, size_t Length) {
  NetTplGuard Guard;
  if (!Child->Configured) return EFI_NOT_STARTED;
  // Claimed before the frame leaves, so that a wire answering at once
  // finds the token pending.
  if (Token == Child->RxToken || !Child->TxDone.Claim(Token)) return EFI_ACCESS_DENIED;

  NetController *Ctl = Child->Ctl;
  const EFI_MANAGED_NETWORK_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  UINT8 Header[NET_ETHER_HEADER];
  HostWireSegment *First = Segments + 1;
  if (Tx->HeaderLength == 0) {
    std::memcpy(Header, Tx->DestinationAddress->Addr, 6);
    const UINT8 *Src = Tx->SourceAddress ? Tx->SourceAddress->Addr : Ctl->Wire->Mac().data();
    std::memcpy(Header + 6, Src, 6);
    NetPut16(Header + 12, Tx->ProtocolType);
    Segments[0] = {Header, NET_ETHER_HEADER};
    First = Segments;
  }
  if (Length < MNP_MIN_FRAME) {
    Segments[Count++] = {MnpPadding, MNP_MIN_FRAME - Length};
    Length = MNP_MIN_FRAME;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (!Ctl->Wire->MediaPresent()) {
    ++Ctl->Stats.TxMediaDrops;
    Status = EFI_NO_MEDIA;
  } else {
    ++Ctl->Stats.TxFrames;
    if (!Ctl->Wire->SendGather(First, static_cast<size_t>(Segments + Count - First), Length))
      Status = EFI_DEVICE_ERROR;
  }
  Token->Status = Status;
  Child->TxDone.Append(Token);
  ++Ctl->MnpTxPending;
  return EFI_SUCCESS;
}

// A fragment table longer than the segments on the stack: the fragments
// are checked and joined into one piece, bounded by the checks to one full
// Ethernet frame.
[[gnu::noinline]] EFI_STATUS TransmitJoined(MnpChild *Child, MnpToken *Token, size_t Length, size_t End) {
  const EFI_MANAGED_NETWORK_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  UINT8 Frame[NET_ETHER_HEADER + NET_MTU];
  size_t Joined = 0;
  for (UINT16 I = 0; I < Tx->FragmentCount; ++I) {
    const EFI_MANAGED_NETWORK_FRAGMENT_DATA &F = Tx->FragmentTable[I];
    if (!F.FragmentBuffer || F.FragmentLength == 0 || F.FragmentLength > End - Length) return EFI_INVALID_PARAMETER;
    std::memcpy(Frame + Joined, F.FragmentBuffer, F.FragmentLength);
    Joined += F.FragmentLength;
    Length += F.FragmentLength;
  }
  if (Length != End) return EFI_INVALID_PARAMETER;
  HostWireSegment Segments[3];
  Segments[1] = {Frame, Joined};
  return TransmitSegments(Child, Token, Segments, 2, Length);
}

EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MnpChild *Child = ChildOf(This);
  if (!Child || !Token || !Token->Event || !Token->Packet.TxData) return EFI_INVALID_PARAMETER;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  if (Tx->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  if (Tx->HeaderLength != 0 && Tx->HeaderLength != NET_ETHER_HEADER) return EFI_INVALID_PARAMETER;
  if (Tx->HeaderLength == 0 && !Tx->DestinationAddress) return EFI_INVALID_PARAMETER;
  if (Tx->DataLength > NET_MTU) return EFI_INVALID_PARAMETER;
  // The caller's fragments go to the wire in place, as a NIC's gather DMA
  // reads them; they are checked here, so a refused transmit has sent
  // nothing.
  size_t Length = Tx->HeaderLength == 0 ? NET_ETHER_HEADER : 0;
  size_t End = Length + Tx->HeaderLength + Tx->DataLength;
  UINT16 Fragments = Tx->FragmentCount;
  if (Fragments > MNP_TX_SEGMENTS) return TransmitJoined(Child, Token, Length, End);
  HostWireSegment Segments[MNP_TX_SEGMENTS + 2];
  for (UINT16 I = 0; I < Fragments; ++I) {
    const EFI_MANAGED_NETWORK_FRAGMENT_DATA &F = Tx->FragmentTable[I];
    // A zero length wraps round and fails the bound as a long one does.
    if (!F.FragmentBuffer || static_cast<size_t>(F.FragmentLength) - 1 >= End - Length) return EFI_INVALID_PARAMETER;
    Segments[I + 1] = {static_cast<const UINT8 *>(F.FragmentBuffer), F.FragmentLength};
    Length += F.FragmentLength;
  }
  if (Length != End) return EFI_INVALID_PARAMETER;
  return TransmitSegments(Child, Token, Segments, Fragments + 1u, Length);
}

EFI_STATUS EFIAPI MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MnpChild *Child = ChildOf(This);
  if (!Child || !Token || !Token->Event) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  if (!Child->Configured) return EFI_NOT_STARTED;
  // One receive outstanding per child: a second token, or the same one
  // again, is refused until the first completes.
  if (Child->RxToken || TokenPending(Child, Token)) return EFI_ACCESS_DENIED;
  Token->Packet.RxData = nullptr;
  Child->RxToken = Token;
  if (Child->RxHead) TryDeliver(Child);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MnpChild *Child = ChildOf(This);
  if (!Child) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  if (!Child->Configured) return EFI_NOT_STARTED;
  bool Found = AbortTokens(Child, Token, EFI_ABORTED);
  NetFlushNotifications();
  return Found || !Token ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  MnpChild *Child = ChildOf(This);
  if (!Child) return EFI_INVALID_PARAMETER;
  if (!Child->Configured) return EFI_NOT_STARTED;
  NetControllerPoll(Child->Ctl);
  return EFI_SUCCESS;
}

NetController *BindingOwner(EFI_SERVICE_BINDING_PROTOCOL *This) {
  return NetFromProtocol<NetController>(This, MNP_BINDING_SIGNATURE);
}

EFI_STATUS EFIAPI MnpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  NetController *Ctl = BindingOwner(This);
  if (!Ctl || !ChildHandle) return EFI_INVALID_PARAMETER;
  auto *Child = new MnpChild{};
  Child->Box.Signature = MNP_SIGNATURE;
  Child->Box.Self = Child;
  Child->Ctl = Ctl;
  EFI_MANAGED_NETWORK_PROTOCOL &P = Child->Box.Protocol;
  P.GetModeData = MnpGetModeData;
  P.Configure = MnpConfigure;
  P.McastIpToMac = MnpMcastIpToMac;
  P.Groups = MnpGroups;
  P.Transmit = MnpTransmit;
  P.Receive = MnpReceive;
  P.Cancel = MnpCancel;
  P.Poll = MnpPoll;
  EFI_STATUS Status =
      NetBs()->InstallProtocolInterface(ChildHandle, &gEfiManagedNetworkProtocolGuid, EFI_NATIVE_INTERFACE, &P);
  if (EFI_ERROR(Status)) {
    delete Child;
    return Status;
  }
  Child->Handle = *ChildHandle;
  NetTplGuard Guard;
  Ctl->MnpChildren.push_back(Child);
  return EFI_SUCCESS;
}

void FreeChild(MnpChild *Child) {
  ResetChild(Child);
  Child->Ctl->MnpChildren.remove(Child);
  ++Child->Ctl->MnpDestroyEpoch;
  Child->Box.Signature = 0;
  delete Child;
}

EFI_STATUS EFIAPI MnpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  NetController *Ctl = BindingOwner(This);
  if (!Ctl || !ChildHandle) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  auto It = std::find_if(Ctl->MnpChildren.begin(), Ctl->MnpChildren.end(),
                         [&](MnpChild *C) { return C->Handle == ChildHandle; });
  if (It == Ctl->MnpChildren.end()) return EFI_UNSUPPORTED;
  MnpChild *Child = *It;
  EFI_STATUS Status =
      NetBs()->UninstallProtocolInterface(ChildHandle, &gEfiManagedNetworkProtocolGuid, &Child->Box.Protocol);
  if (EFI_ERROR(Status)) return Status;
  FreeChild(Child);
  NetFlushNotifications();
  return EFI_SUCCESS;
}

[[gnu::always_inline]] inline bool Accepts(const MnpChild *Child, UINT16 Type, bool Unicast, bool Broadcast, bool Multicast, const HostMac &Dst,
             bool *Promiscuous) {
  const EFI_MANAGED_NETWORK_CONFIG_DATA &C = Child->Config;
  if (!Child->Configured) return false;
  if (C.ProtocolTypeFilter != 0 && C.ProtocolTypeFilter != Type) return false;
  bool Match = (Unicast && C.EnableUnicastReceive) || (Broadcast && C.EnableBroadcastReceive) ||
               (Multicast && C.EnableMulticastReceive &&
                std::find(Child->Groups.begin(), Child->Groups.end(), Dst) != Child->Groups.end());
  *Promiscuous = !Match && C.EnablePromiscuousReceive;
  return Match || C.EnablePromiscuousReceive;
}

}  // namespace

void MnpInstallBinding(NetController *Ctl) {
  Ctl->MnpBinding.Protocol.CreateChild = MnpCreateChild;
  Ctl->MnpBinding.Protocol.DestroyChild = MnpDestroyChild;
  Ctl->MnpBinding.Signature = MNP_BINDING_SIGNATURE;
  Ctl->MnpBinding.Self = Ctl;
}

namespace {

// One received frame on its way to the children.
struct MnpArrival {
  HostFrame &Frame;
  HostMac Dst;
  UINT16 Type;
  bool Unicast;
  bool Broadcast;
  bool Multicast;
  // The first child to take the frame takes its storage, leaving the
  // buffer's old storage for the wire's next frame; any further child gets
  // a copy of it. The first buffer may be recycled and taken again on the
  // way, its bytes still those of this frame.
  MnpRxRecord *First;
};

[[gnu::always_inline]] inline void DeliverTo(NetController *Ctl, MnpChild *Child, MnpArrival &A) {
  bool Promiscuous = false;
  if (!Accepts(Child, A.Type, A.Unicast, A.Broadcast, A.Multicast, A.Dst, &Promiscuous)) return;
  if (Child->RxCount >= MNP_RX_QUEUE_LIMIT) {
    ++Ctl->Stats.RxQueueDrops;
    return;
  }
  MnpRxRecord *Record = RecordAcquire(Ctl);
  if (Record == nullptr) {
    ++Ctl->Stats.RxQueueDrops;
    return;
  }
  if (A.First == nullptr) {
    Record->Frame.swap(A.Frame);
    A.First = Record;
  } else if (Record != A.First) {
    Record->Frame.assign(A.First->Frame.begin(), A.First->Frame.end());
  }
  Record->Broadcast = A.Broadcast;
  Record->Multicast = A.Multicast;
  Record->Promiscuous = Promiscuous;
  // A waiting child has an empty queue (a receive token never waits behind
  // queued frames) and takes the frame at once.
  if (Child->RxToken) {
    RecordDeliver(Child, Record);
    return;
  }
  QueuePush(Child, Record);
}

}  // namespace

void MnpDeliver(NetController *Ctl, HostFrame &Frame, bool Unicast, bool Broadcast) {
  MnpArrival A{Frame, {}, NetGet16(Frame.data() + 12), Unicast, Broadcast, !Broadcast && (Frame[0] & 1), nullptr};
  std::memcpy(A.Dst.data(), Frame.data(), 6);
  // A lone child needs no snapshot: nothing follows it in the walk that a
  // notification could destroy.
  if (Ctl->MnpChildren.size() == 1) {
    DeliverTo(Ctl, Ctl->MnpChildren.front(), A);
    return;
  }
  UINT64 Epoch = Ctl->MnpDestroyEpoch;
  for (MnpChild *Child : ChildSnapshot(Ctl)) {
    if (!ChildGone(Ctl, Child, Epoch)) DeliverTo(Ctl, Child, A);
  }
}

void MnpTick(NetController *Ctl) {
  if (Ctl->MnpTxPending == 0) return;
  UINT64 Epoch = Ctl->MnpDestroyEpoch;
  for (MnpChild *Child : ChildSnapshot(Ctl)) {
    while (!ChildGone(Ctl, Child, Epoch) && !Child->TxDone.Empty()) {
      EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Child->TxDone.Pop();
      --Ctl->MnpTxPending;
      NetBs()->SignalEvent(Token->Event);
    }
  }
}

void MnpDestroyAll(NetController *Ctl) {
  while (!Ctl->MnpChildren.empty()) {
    MnpChild *Child = Ctl->MnpChildren.front();
    (void)NetBs()->UninstallProtocolInterface(Child->Handle, &gEfiManagedNetworkProtocolGuid, &Child->Box.Protocol);
    FreeChild(Child);
  }
  // Buffers never recycled die with the controller.
  for (MnpRxRecord *Record : Ctl->MnpRxBuffers) {
    NetBs()->CloseEvent(Record->RxData.RecycleEvent);
    delete Record;
  }
  Ctl->MnpRxBuffers.clear();
  Ctl->MnpRxFree = nullptr;
  Ctl->Stats.RxBuffersOutstanding = 0;
}
