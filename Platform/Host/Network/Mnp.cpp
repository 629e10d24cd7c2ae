// The Managed Network Protocol: children share the controller's wire, each
// with its own receive filter, one outstanding receive token, and buffers
// that stay valid until the receiver signals their recycle event.
#include <Platform/Host/Network/NetInternal.h>

#include <algorithm>
#include <deque>
#include <list>

// Limits: frames waiting for a child's next receive token; beyond this the
// newest is dropped and counted, as a full NIC ring would.
constexpr size_t MNP_RX_QUEUE_LIMIT = 64;

// A receive buffer with its recycle event. Free buffers stay on the
// controller's list, at its front, and are taken again with the same event
// and storage, so a frame costs no allocation once the list is warm; a
// buffer is taken when its frame is queued for a child and handed over
// (InUse) when the frame reaches the child's receive token.
struct MnpRxRecord {
  NetController *Ctl;
  HostFrame Frame;
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData;
  std::list<MnpRxRecord *>::iterator Pos;
  bool Free;
  bool InUse;
};

struct MnpQueuedFrame {
  MnpRxRecord *Record;
  bool Broadcast;
  bool Multicast;
  bool Promiscuous;
};

struct MnpChild {
  NetBox<EFI_MANAGED_NETWORK_PROTOCOL, MnpChild> Box;
  NetController *Ctl;
  EFI_HANDLE Handle;
  bool Configured;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config;
  std::vector<HostMac> Groups;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *RxToken;
  std::deque<MnpQueuedFrame> RxQueue;
  // Transmitted frames whose tokens complete at the next poll, as a NIC
  // reports transmit completion after the frame has left.
  std::deque<EFI_MANAGED_NETWORK_COMPLETION_TOKEN *> TxDone;
};

namespace {

constexpr UINT32 MNP_SIGNATURE = NetSignature('M', 'N', 'P', 'C');
constexpr UINT32 MNP_BINDING_SIGNATURE = NetSignature('M', 'N', 'P', 'S');

MnpChild *ChildOf(EFI_MANAGED_NETWORK_PROTOCOL *This) { return NetFromProtocol<MnpChild>(This, MNP_SIGNATURE); }

bool ChildAlive(NetController *Ctl, MnpChild *Child) {
  return std::find(Ctl->MnpChildren.begin(), Ctl->MnpChildren.end(), Child) != Ctl->MnpChildren.end();
}

void Complete(EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
  Token->Status = Status;
  NetBs()->SignalEvent(Token->Event);
}

void RecordRelease(MnpRxRecord *Record) {
  Record->Free = true;
  Record->InUse = false;
  auto &List = Record->Ctl->MnpRxBuffers;
  List.splice(List.begin(), List, Record->Pos);
}

VOID EFIAPI RecycleNotify(EFI_EVENT, VOID *Context) {
  auto *Record = static_cast<MnpRxRecord *>(Context);
  if (!Record->InUse) return;
  --Record->Ctl->Stats.RxBuffersOutstanding;
  RecordRelease(Record);
}

// A free buffer from the front of the list, or a new one; it moves to the
// back, among those taken.
MnpRxRecord *RecordAcquire(NetController *Ctl) {
  auto &List = Ctl->MnpRxBuffers;
  if (!List.empty() && List.front()->Free) {
    MnpRxRecord *Record = List.front();
    Record->Free = false;
    List.splice(List.end(), List, List.begin());
    return Record;
  }
  auto *Record = new MnpRxRecord{Ctl, {}, {}, {}, false, false};
  if (EFI_ERROR(NetBs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecycleNotify, Record,
                                     &Record->RxData.RecycleEvent))) {
    delete Record;
    return nullptr;
  }
  Record->Pos = List.insert(List.end(), Record);
  return Record;
}

// Fills Record's receive data for its frame and completes the child's
// receive token with it.
void RecordDeliver(MnpChild *Child, MnpRxRecord *Record, bool Broadcast, bool Multicast, bool Promiscuous) {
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
  Rx.BroadcastFlag = Broadcast;
  Rx.MulticastFlag = Multicast;
  Rx.PromiscuousFlag = Promiscuous;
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

// Hands queued frames to the child's receive token. The token is taken off
// the child before its event is signalled, so a notification that re-arms
// the receive at once finds the child consistent.
void TryDeliver(MnpChild *Child) {
  NetController *Ctl = Child->Ctl;
  while (Child->RxToken && !Child->RxQueue.empty()) {
    MnpQueuedFrame &Queued = Child->RxQueue.front();
    MnpRxRecord *Record = Queued.Record;
    bool Broadcast = Queued.Broadcast, Multicast = Queued.Multicast, Promiscuous = Queued.Promiscuous;
    Child->RxQueue.pop_front();
    RecordDeliver(Child, Record, Broadcast, Multicast, Promiscuous);
    if (!ChildAlive(Ctl, Child)) return;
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
  for (auto It = Child->TxDone.begin(); It != Child->TxDone.end();) {
    if (Filter && *It != Filter) {
      ++It;
      continue;
    }
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = *It;
    It = Child->TxDone.erase(It);
    Complete(Token, Status);
    Found = true;
    if (Filter) break;
  }
  return Found;
}

void ResetChild(MnpChild *Child) {
  AbortTokens(Child, nullptr, EFI_ABORTED);
  for (MnpQueuedFrame &Queued : Child->RxQueue) RecordRelease(Queued.Record);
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

bool TokenPending(MnpChild *Child, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  return Child->RxToken == Token || std::find(Child->TxDone.begin(), Child->TxDone.end(), Token) != Child->TxDone.end();
}

EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MnpChild *Child = ChildOf(This);
  if (!Child || !Token || !Token->Event || !Token->Packet.TxData) return EFI_INVALID_PARAMETER;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  if (Tx->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  if (Tx->HeaderLength != 0 && Tx->HeaderLength != NET_ETHER_HEADER) return EFI_INVALID_PARAMETER;
  if (Tx->HeaderLength == 0 && !Tx->DestinationAddress) return EFI_INVALID_PARAMETER;
  if (Tx->DataLength > NET_MTU) return EFI_INVALID_PARAMETER;
  UINT64 Total = 0;
  for (UINT16 I = 0; I < Tx->FragmentCount; ++I) {
    if (!Tx->FragmentTable[I].FragmentBuffer || Tx->FragmentTable[I].FragmentLength == 0) return EFI_INVALID_PARAMETER;
    Total += Tx->FragmentTable[I].FragmentLength;
  }
  if (Total != static_cast<UINT64>(Tx->HeaderLength) + Tx->DataLength) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  if (!Child->Configured) return EFI_NOT_STARTED;
  if (TokenPending(Child, Token)) return EFI_ACCESS_DENIED;

  NetController *Ctl = Child->Ctl;
  // The caller's fragments are read here, as the frame goes out; they are
  // never copied anywhere else. The frame is built in a buffer kept for the
  // next one, unless a wire sending synchronously brings us back here.
  static std::vector<UINT8> Spare;
  static bool SpareBusy = false;
  std::vector<UINT8> Local;
  bool UseSpare = !SpareBusy;
  std::vector<UINT8> &Frame = UseSpare ? Spare : Local;
  SpareBusy = true;
  Frame.clear();
  Frame.reserve(NET_ETHER_HEADER + Tx->DataLength);
  if (Tx->HeaderLength == 0) {
    Frame.resize(NET_ETHER_HEADER);
    std::memcpy(Frame.data(), Tx->DestinationAddress->Addr, 6);
    const UINT8 *Src = Tx->SourceAddress ? Tx->SourceAddress->Addr : Ctl->Wire->Mac().data();
    std::memcpy(Frame.data() + 6, Src, 6);
    NetPut16(Frame.data() + 12, Tx->ProtocolType);
  }
  for (UINT16 I = 0; I < Tx->FragmentCount; ++I) {
    const auto *P = static_cast<const UINT8 *>(Tx->FragmentTable[I].FragmentBuffer);
    Frame.insert(Frame.end(), P, P + Tx->FragmentTable[I].FragmentLength);
  }
  // Ethernet's minimum frame, padded as a NIC pads it.
  if (Frame.size() < 60) Frame.resize(60, 0);
  EFI_STATUS Status = EFI_SUCCESS;
  if (!Ctl->Wire->MediaPresent()) {
    ++Ctl->Stats.TxMediaDrops;
    Status = EFI_NO_MEDIA;
  } else {
    ++Ctl->Stats.TxFrames;
    if (!Ctl->Wire->Send(Frame.data(), Frame.size())) Status = EFI_DEVICE_ERROR;
  }
  if (UseSpare) SpareBusy = false;
  Token->Status = Status;
  Child->TxDone.push_back(Token);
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

void MnpDeliver(NetController *Ctl, const HostFrame &Frame) {
  HostMac Dst;
  std::memcpy(Dst.data(), Frame.data(), 6);
  bool Broadcast = Dst == NetBroadcastMac;
  bool Multicast = !Broadcast && (Dst[0] & 1);
  bool Unicast = Dst == Ctl->Wire->Mac();
  UINT16 Type = NetGet16(Frame.data() + 12);
  // A notification may destroy children: walk a copy, kept on the stack
  // for the usual few.
  MnpChild *Few[8];
  std::vector<MnpChild *> Many;
  MnpChild **Children = Few;
  size_t Count = 0;
  if (Ctl->MnpChildren.size() > 8) {
    Many.assign(Ctl->MnpChildren.begin(), Ctl->MnpChildren.end());
    Children = Many.data();
    Count = Many.size();
  } else {
    for (MnpChild *Child : Ctl->MnpChildren) Few[Count++] = Child;
  }
  for (size_t Index = 0; Index < Count; Index++) {
    MnpChild *Child = Children[Index];
    if (!ChildAlive(Ctl, Child)) continue;
    bool Promiscuous = false;
    if (!Accepts(Child, Type, Unicast, Broadcast, Multicast, Dst, &Promiscuous)) continue;
    if (Child->RxQueue.size() >= MNP_RX_QUEUE_LIMIT) {
      ++Ctl->Stats.RxQueueDrops;
      continue;
    }
    // The frame is copied into a recycled buffer, which a waiting child
    // with an empty queue takes at once.
    MnpRxRecord *Record = RecordAcquire(Ctl);
    if (Record == nullptr) {
      ++Ctl->Stats.RxQueueDrops;
      continue;
    }
    Record->Frame.assign(Frame.begin(), Frame.end());
    if (Child->RxToken && Child->RxQueue.empty()) {
      RecordDeliver(Child, Record, Broadcast, Multicast, Promiscuous);
      continue;
    }
    Child->RxQueue.push_back({Record, Broadcast, Multicast, Promiscuous});
    TryDeliver(Child);
  }
}

void MnpTick(NetController *Ctl) {
  std::vector<MnpChild *> Children(Ctl->MnpChildren.begin(), Ctl->MnpChildren.end());
  for (MnpChild *Child : Children) {
    while (ChildAlive(Ctl, Child) && !Child->TxDone.empty()) {
      EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Child->TxDone.front();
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
  Ctl->Stats.RxBuffersOutstanding = 0;
}
