// The Managed Network Protocol: children share the controller's wire, each
// with its own receive filter, one outstanding receive token, and buffers
// that stay valid until the receiver signals their recycle event.
#include <Platform/Host/Network/NetInternal.h>

#include <algorithm>
#include <deque>
#include <list>
#include <memory>
#include <vector>

// Limits: frames waiting for a child's next receive token; beyond this the
// newest is dropped and counted, as a full NIC ring would.
constexpr size_t MNP_RX_QUEUE_LIMIT = 64;

// A receive buffer with its recycle event. Every buffer ever made stays on
// the controller's list until the controller goes; a recycled one is taken
// again, with its event, for a later frame. A buffer is taken when its
// frame is queued for a child and handed over (InUse) when the frame
// reaches the child's receive token.
struct MnpRxRecord {
  NetController *Ctl;
  HostFrame Frame;
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData;
  bool InUse;
  bool Broadcast;
  bool Multicast;
  bool Promiscuous;
};

using MnpToken = EFI_MANAGED_NETWORK_COMPLETION_TOKEN;

struct MnpChild {
  NetBox<EFI_MANAGED_NETWORK_PROTOCOL, MnpChild> Box;
  NetController *Ctl;
  EFI_HANDLE Handle;
  bool Configured;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config;
  std::vector<HostMac> Groups;
  MnpToken *RxToken;
  // Frames waiting for the next receive token, oldest first.
  std::deque<MnpRxRecord *> RxQueue;
  // Transmitted frames whose tokens complete at the next poll, as a NIC
  // reports transmit completion after the frame has left.
  std::deque<MnpToken *> TxDone;
};

namespace {

constexpr UINT32 MNP_SIGNATURE = NetSignature('M', 'N', 'P', 'C');
constexpr UINT32 MNP_BINDING_SIGNATURE = NetSignature('M', 'N', 'P', 'S');

MnpChild *ChildOf(EFI_MANAGED_NETWORK_PROTOCOL *This) { return NetFromProtocol<MnpChild>(This, MNP_SIGNATURE); }

// A notification run by a signal may destroy children: walks over them
// check each one is still there.
bool ChildAlive(NetController *Ctl, MnpChild *Child) {
  return std::find(Ctl->MnpChildren.begin(), Ctl->MnpChildren.end(), Child) != Ctl->MnpChildren.end();
}

void Complete(MnpToken *Token, EFI_STATUS Status) {
  Token->Status = Status;
  NetBs()->SignalEvent(Token->Event);
}

void RecordRelease(MnpRxRecord *Record) {
  Record->InUse = false;
  Record->Ctl->MnpRxFree.push_back(Record);
}

VOID EFIAPI RecycleNotify(EFI_EVENT, VOID *Context) {
  auto *Record = static_cast<MnpRxRecord *>(Context);
  if (!Record->InUse) return;
  --Record->Ctl->Stats.RxBuffersOutstanding;
  RecordRelease(Record);
}

// A recycled buffer, or a new one with its recycle event.
MnpRxRecord *RecordAcquire(NetController *Ctl) {
  if (!Ctl->MnpRxFree.empty()) {
    MnpRxRecord *Record = Ctl->MnpRxFree.back();
    Ctl->MnpRxFree.pop_back();
    return Record;
  }
  auto *Record = new MnpRxRecord{Ctl, {}, {}, false, false, false, false};
  if (EFI_ERROR(
          NetBs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecycleNotify, Record, &Record->RxData.RecycleEvent))) {
    delete Record;
    return nullptr;
  }
  Ctl->MnpRxBuffers.push_back(Record);
  return Record;
}

// Fills Record's receive data for its frame and completes the child's
// receive token with it. The token is taken off the child before its event
// is signalled, so a notification that re-arms the receive at once finds
// the child consistent.
void RecordDeliver(MnpChild *Child, MnpRxRecord *Record) {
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
  ++Child->Ctl->Stats.RxBuffersOutstanding;
  MnpToken *Token = Child->RxToken;
  Child->RxToken = nullptr;
  Token->Packet.RxData = &Rx;
  Complete(Token, EFI_SUCCESS);
}

// Hands queued frames to the child's receive token.
void TryDeliver(MnpChild *Child) {
  NetController *Ctl = Child->Ctl;
  while (Child->RxToken && !Child->RxQueue.empty()) {
    MnpRxRecord *Record = Child->RxQueue.front();
    Child->RxQueue.pop_front();
    RecordDeliver(Child, Record);
    if (!ChildAlive(Ctl, Child)) return;
  }
}

// Completes every token of the child with Status; Filter selects one token
// or, when null, all of them. Returns whether any token matched.
bool AbortTokens(MnpChild *Child, MnpToken *Filter, EFI_STATUS Status) {
  bool Found = false;
  if (Child->RxToken && (!Filter || Filter == Child->RxToken)) {
    MnpToken *Token = Child->RxToken;
    Child->RxToken = nullptr;
    Complete(Token, Status);
    Found = true;
  }
  if (Filter) {
    auto It = std::find(Child->TxDone.begin(), Child->TxDone.end(), Filter);
    if (It != Child->TxDone.end()) {
      Child->TxDone.erase(It);
      Complete(Filter, Status);
      Found = true;
    }
    return Found;
  }
  while (!Child->TxDone.empty()) {
    MnpToken *Token = Child->TxDone.front();
    Child->TxDone.pop_front();
    Complete(Token, Status);
    Found = true;
  }
  return Found;
}

void ResetChild(MnpChild *Child) {
  AbortTokens(Child, nullptr, EFI_ABORTED);
  for (MnpRxRecord *Record : Child->RxQueue) RecordRelease(Record);
  Child->RxQueue.clear();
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

bool TokenPending(MnpChild *Child, MnpToken *Token) {
  return Child->RxToken == Token || std::find(Child->TxDone.begin(), Child->TxDone.end(), Token) != Child->TxDone.end();
}

// Ethernet's minimum frame, padded as a NIC pads it.
constexpr size_t MNP_MIN_FRAME = 60;
const UINT8 MnpPadding[MNP_MIN_FRAME] = {};

EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL *This, MnpToken *Token) {
  MnpChild *Child = ChildOf(This);
  if (!Child || !Token || !Token->Event || !Token->Packet.TxData) return EFI_INVALID_PARAMETER;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  if (Tx->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  if (Tx->HeaderLength != 0 && Tx->HeaderLength != NET_ETHER_HEADER) return EFI_INVALID_PARAMETER;
  if (Tx->HeaderLength == 0 && !Tx->DestinationAddress) return EFI_INVALID_PARAMETER;
  if (Tx->DataLength > NET_MTU) return EFI_INVALID_PARAMETER;
  // The fragments are checked before anything is sent, so a refused
  // transmit has sent nothing.
  size_t Length = 0;
  for (UINT16 I = 0; I < Tx->FragmentCount; ++I) {
    const EFI_MANAGED_NETWORK_FRAGMENT_DATA &F = Tx->FragmentTable[I];
    if (!F.FragmentBuffer || F.FragmentLength == 0) return EFI_INVALID_PARAMETER;
    Length += F.FragmentLength;
  }
  if (Length != static_cast<size_t>(Tx->HeaderLength) + Tx->DataLength) return EFI_INVALID_PARAMETER;

  NetTplGuard Guard;
  if (!Child->Configured) return EFI_NOT_STARTED;
  if (TokenPending(Child, Token)) return EFI_ACCESS_DENIED;
  NetController *Ctl = Child->Ctl;
  // The frame goes to the wire as its pieces, as a NIC's gather DMA reads
  // them: the Ethernet header built here when the caller's fragments carry
  // none, the fragments in place, and the padding.
  std::vector<HostWireSegment> Segments;
  UINT8 Header[NET_ETHER_HEADER];
  if (Tx->HeaderLength == 0) {
    std::memcpy(Header, Tx->DestinationAddress->Addr, 6);
    const UINT8 *Src = Tx->SourceAddress ? Tx->SourceAddress->Addr : Ctl->Wire->Mac().data();
    std::memcpy(Header + 6, Src, 6);
    NetPut16(Header + 12, Tx->ProtocolType);
    Segments.push_back({Header, NET_ETHER_HEADER});
    Length += NET_ETHER_HEADER;
  }
  for (UINT16 I = 0; I < Tx->FragmentCount; ++I) {
    const EFI_MANAGED_NETWORK_FRAGMENT_DATA &F = Tx->FragmentTable[I];
    Segments.push_back({static_cast<const UINT8 *>(F.FragmentBuffer), F.FragmentLength});
  }
  if (Length < MNP_MIN_FRAME) {
    Segments.push_back({MnpPadding, MNP_MIN_FRAME - Length});
    Length = MNP_MIN_FRAME;
  }
  // Pending before the frame leaves, so that a wire answering at once finds
  // the token pending.
  Child->TxDone.push_back(Token);
  EFI_STATUS Status = EFI_SUCCESS;
  if (!Ctl->Wire->MediaPresent()) {
    ++Ctl->Stats.TxMediaDrops;
    Status = EFI_NO_MEDIA;
  } else {
    ++Ctl->Stats.TxFrames;
    if (!Ctl->Wire->SendGather(Segments.data(), Segments.size(), Length)) Status = EFI_DEVICE_ERROR;
  }
  Token->Status = Status;
  return EFI_SUCCESS;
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
  TryDeliver(Child);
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

bool Accepts(const MnpChild *Child, UINT16 Type, bool Unicast, bool Broadcast, bool Multicast, const HostMac &Dst,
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

void MnpDeliver(NetController *Ctl, const HostFrame &Frame, bool Unicast, bool Broadcast) {
  UINT16 Type = NetGet16(Frame.data() + 12);
  bool Multicast = !Broadcast && (Frame[0] & 1);
  HostMac Dst;
  std::memcpy(Dst.data(), Frame.data(), 6);
  std::vector<MnpChild *> Children(Ctl->MnpChildren.begin(), Ctl->MnpChildren.end());
  for (MnpChild *Child : Children) {
    bool Promiscuous = false;
    if (!ChildAlive(Ctl, Child) || !Accepts(Child, Type, Unicast, Broadcast, Multicast, Dst, &Promiscuous)) continue;
    MnpRxRecord *Record = Child->RxQueue.size() < MNP_RX_QUEUE_LIMIT ? RecordAcquire(Ctl) : nullptr;
    if (Record == nullptr) {
      ++Ctl->Stats.RxQueueDrops;
      continue;
    }
    Record->Frame = Frame;
    Record->Broadcast = Broadcast;
    Record->Multicast = Multicast;
    Record->Promiscuous = Promiscuous;
    Child->RxQueue.push_back(Record);
    TryDeliver(Child);
  }
}

void MnpTick(NetController *Ctl) {
  std::vector<MnpChild *> Children(Ctl->MnpChildren.begin(), Ctl->MnpChildren.end());
  for (MnpChild *Child : Children) {
    while (ChildAlive(Ctl, Child) && !Child->TxDone.empty()) {
      MnpToken *Token = Child->TxDone.front();
      Child->TxDone.pop_front();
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
  Ctl->MnpRxFree.clear();
  Ctl->Stats.RxBuffersOutstanding = 0;
}
