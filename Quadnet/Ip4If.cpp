// Link interfaces: frames out through MNP after ARP resolution, one receive
// outstanding, and cancellation. Every MNP and ARP completion notifies at
// TPL_NOTIFY and only queues its real work at TPL_CALLBACK.
#include "Ip4If.h"

#include <Library/DpcLib.h>

#include "Ip4Impl.h"

static EFI_EVENT mLinkDispatchEvent = nullptr;
// Set while the dispatch event is signalled and its notification has not
// started: the completions of a burst of frames signal it once.
static BOOLEAN mLinkDispatchSignalled = FALSE;

static VOID EFIAPI LinkDispatchNotify(EFI_EVENT, VOID *) {
  // Cleared before dispatching, so that a procedure queued from now on
  // signals again rather than waiting for a later frame.
  mLinkDispatchSignalled = FALSE;
  (VOID) DispatchDeferred();
}

EFI_STATUS LinkDispatchEventCreate() {
  mLinkDispatchSignalled = FALSE;
  return gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LinkDispatchNotify, nullptr, &mLinkDispatchEvent);
}

VOID LinkDispatchEventClose() {
  if (mLinkDispatchEvent != nullptr) {
    gBS->CloseEvent(mLinkDispatchEvent);
    mLinkDispatchEvent = nullptr;
  }
  mLinkDispatchSignalled = FALSE;
}

static VOID LinkQueue(EFI_DPC_PROCEDURE Procedure, VOID *Context) {
  (VOID) QueueDeferred(TPL_CALLBACK, Procedure, Context);
  if (mLinkDispatchEvent != nullptr && !mLinkDispatchSignalled) {
    mLinkDispatchSignalled = TRUE;
    gBS->SignalEvent(mLinkDispatchEvent);
  }
}

static VOID EFIAPI OnFrameSent(EFI_EVENT Event, VOID *Context);
static VOID EFIAPI OnFrameReceived(EFI_EVENT Event, VOID *Context);
static VOID EFIAPI OnArpResolved(EFI_EVENT Event, VOID *Context);

// A spare token of the interface that has room for Count fragments, taken
// off the spare list, or nullptr.
static LINK_TX_TOKEN *LinkTxTokenTakeSpare(IP4_LINK_INTERFACE *Interface, UINT32 Count) {
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Interface->SpareTxTokens) {
    auto *Token = ContainerOf<&LINK_TX_TOKEN::Link>(Node);
    if (Token->Capacity >= Count) {
      RemoveEntryList(&Token->Link);
      Interface->SpareTxCount--;
      return Token;
    }
  }
  return nullptr;
}

static LINK_TX_TOKEN *LinkTxTokenCreate(IP4_LINK_INTERFACE *Interface, IP4_CHILD_INSTANCE *IpInstance,
                                        PACKET_BUF *Packet, LINK_FRAME_CALLBACK Callback, VOID *Context) {
  LINK_TX_TOKEN *Token = LinkTxTokenTakeSpare(Interface, Packet->BlockOpNum);
  if (Token == nullptr) {
    UINT32 Capacity = MAX(Packet->BlockOpNum, static_cast<UINT32>(IP4_LINK_TX_TOKEN_MIN_FRAGMENTS));
    UINTN Size = sizeof(LINK_TX_TOKEN) + (Capacity - 1) * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA);
    Token = static_cast<LINK_TX_TOKEN *>(AllocatePool(Size));
    if (Token == nullptr) {
      return nullptr;
    }
    Token->Capacity = Capacity;
    if (gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnFrameSent, Token, &Token->MnpToken.Event) != EFI_SUCCESS) {
      FreePool(Token);
      return nullptr;
    }
  }
  Token->Signature = IP4_FRAME_TX_SIGNATURE;
  InitializeListHead(&Token->Link);
  Token->Interface = Interface;
  Token->IpInstance = IpInstance;
  Token->Callback = Callback;
  Token->Packet = Packet;
  Token->FrameContext = Context;
  // Assigned, not copied byte by byte: this runs for every frame.
  Token->DstMac = EFI_MAC_ADDRESS{};
  Token->SrcMac = Interface->Mac;

  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *MnpToken = &Token->MnpToken;
  MnpToken->Status = EFI_NOT_READY;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData = &Token->MnpTxData;
  MnpToken->Packet.TxData = TxData;
  TxData->DestinationAddress = &Token->DstMac;
  TxData->SourceAddress = &Token->SrcMac;
  TxData->ProtocolType = 0x0800;
  TxData->DataLength = Packet->TotalSize;
  TxData->HeaderLength = 0;
  UINT32 Count = Packet->BlockOpNum;
  // The fragment record has the packet-fragment layout; the table is sized
  // for every window of the packet.
  (VOID) PacketBufListFragments(Packet, reinterpret_cast<PACKET_FRAGMENT *>(TxData->FragmentTable), &Count);
  TxData->FragmentCount = static_cast<UINT16>(Count);
  return Token;
}

static VOID LinkTxTokenDestroy(LINK_TX_TOKEN *Token) {
  gBS->CloseEvent(Token->MnpToken.Event);
  FreePool(Token);
}

// A token whose frame is done: its event has been signalled and its
// notification has run, so the token may carry another frame.
static VOID LinkTxTokenFree(LINK_TX_TOKEN *Token) {
  IP4_LINK_INTERFACE *Interface = Token->Interface;
  if (Interface->SpareTxCount >= IP4_LINK_SPARE_TX_TOKENS) {
    LinkTxTokenDestroy(Token);
    return;
  }
  Token->Packet = nullptr;
  InsertHeadList(&Interface->SpareTxTokens, &Token->Link);
  Interface->SpareTxCount++;
}

static LINK_RX_TOKEN *LinkRxTokenCreate(IP4_LINK_INTERFACE *Interface, IP4_CHILD_INSTANCE *IpInstance,
                                        LINK_FRAME_CALLBACK Callback, VOID *Context) {
  LINK_RX_TOKEN *Token = Interface->SpareRxToken;
  if (Token != nullptr) {
    Interface->SpareRxToken = nullptr;
  } else {
    Token = static_cast<LINK_RX_TOKEN *>(AllocatePool(sizeof(LINK_RX_TOKEN)));
    if (Token == nullptr) {
      return nullptr;
    }
    if (gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnFrameReceived, Token, &Token->MnpToken.Event) !=
        EFI_SUCCESS) {
      FreePool(Token);
      return nullptr;
    }
  }
  Token->Signature = IP4_FRAME_RX_SIGNATURE;
  Token->Interface = Interface;
  Token->IpInstance = IpInstance;
  Token->Callback = Callback;
  Token->FrameContext = Context;
  Token->MnpToken.Status = EFI_NOT_READY;
  Token->MnpToken.Packet.RxData = nullptr;
  return Token;
}

static VOID LinkRxTokenDestroy(LINK_RX_TOKEN *Token) {
  gBS->CloseEvent(Token->MnpToken.Event);
  FreePool(Token);
}

// A completed receive's token (its notification has run) is kept for the
// next receive of its interface.
static VOID LinkRxTokenFree(LINK_RX_TOKEN *Token) {
  IP4_LINK_INTERFACE *Interface = Token->Interface;
  if (Interface->SpareRxToken != nullptr) {
    LinkRxTokenDestroy(Token);
    return;
  }
  Interface->SpareRxToken = Token;
}

// Ends a frame: the token goes back first, because the completion may
// send again, or release the interface.
static VOID LinkTxTokenComplete(LINK_TX_TOKEN *Token, EFI_STATUS IoStatus) {
  IP4_CHILD_INSTANCE *IpInstance = Token->IpInstance;
  PACKET_BUF *Packet = Token->Packet;
  LINK_FRAME_CALLBACK Callback = Token->Callback;
  VOID *FrameContext = Token->FrameContext;
  LinkTxTokenFree(Token);
  Callback(IpInstance, Packet, IoStatus, 0, FrameContext);
}

// The interface's spare tokens, freed when the interface goes.
static VOID LinkInterfaceFreeSpares(IP4_LINK_INTERFACE *Interface) {
  if (Interface->SpareRxToken != nullptr) {
    LinkRxTokenDestroy(Interface->SpareRxToken);
    Interface->SpareRxToken = nullptr;
  }
  while (!IsListEmpty(&Interface->SpareTxTokens)) {
    auto *Token = ContainerOf<&LINK_TX_TOKEN::Link>(GetFirstNode(&Interface->SpareTxTokens));
    RemoveEntryList(&Token->Link);
    LinkTxTokenDestroy(Token);
  }
  Interface->SpareTxCount = 0;
}

static ARP_WAIT_QUEUE *ArpWaitQueueCreate(IP4_LINK_INTERFACE *Interface, UINT32 NextHop) {
  auto *Queue = static_cast<ARP_WAIT_QUEUE *>(AllocatePool(sizeof(ARP_WAIT_QUEUE)));
  if (Queue == nullptr) {
    return nullptr;
  }
  Queue->Signature = IP4_FRAME_ARP_SIGNATURE;
  InitializeListHead(&Queue->Link);
  InitializeListHead(&Queue->Frames);
  Queue->Interface = Interface;
  Queue->NextHop = Ip4Htonl(NextHop);
  ZeroMem(&Queue->Mac, sizeof(Queue->Mac));
  if (gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnArpResolved, Queue, &Queue->OnResolved) != EFI_SUCCESS) {
    FreePool(Queue);
    return nullptr;
  }
  return Queue;
}

// Moves the frames of a list that the predicate selects (every frame
// without one) onto Selected. Predicates only compare, so nothing runs here
// that could change the list.
static VOID LinkFramesSelect(LIST_ENTRY *Frames, LINK_FRAME_PREDICATE FrameToCancel, VOID *Context,
                             LIST_ENTRY *Selected) {
  LIST_ENTRY *Node;
  LIST_ENTRY *Next;
  BASE_LIST_FOR_EACH_SAFE(Node, Next, Frames) {
    if (FrameToCancel == nullptr || FrameToCancel(ContainerOf<&LINK_TX_TOKEN::Link>(Node), Context)) {
      RemoveEntryList(Node);
      InsertTailList(Selected, Node);
    }
  }
}

// Completes waiting frames taken off their queues. A completion may cancel,
// send or free other frames, so each is taken from the head of a list that
// only this loop and the frames' own completions change.
static VOID LinkFramesComplete(LIST_ENTRY *Frames, EFI_STATUS IoStatus) {
  while (!IsListEmpty(Frames)) {
    auto *Token = ContainerOf<&LINK_TX_TOKEN::Link>(GetFirstNode(Frames));
    RemoveEntryList(&Token->Link);
    LinkTxTokenComplete(Token, IoStatus);
  }
}

static VOID ArpWaitQueueCancelFrames(ARP_WAIT_QUEUE *Queue, EFI_STATUS IoStatus, LINK_FRAME_PREDICATE FrameToCancel,
                                     VOID *Context) {
  LIST_ENTRY Selected;
  InitializeListHead(&Selected);
  LinkFramesSelect(&Queue->Frames, FrameToCancel, Context, &Selected);
  LinkFramesComplete(&Selected, IoStatus);
}

static VOID ArpWaitQueueFree(ARP_WAIT_QUEUE *Queue, EFI_STATUS IoStatus) {
  ArpWaitQueueCancelFrames(Queue, IoStatus, nullptr, nullptr);
  gBS->CloseEvent(Queue->OnResolved);
  FreePool(Queue);
}

IP4_LINK_INTERFACE *LinkInterfaceCreate(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, EFI_HANDLE Controller, EFI_HANDLE Image) {
  if (Mnp == nullptr) {
    return nullptr;
  }
  auto *Interface = static_cast<IP4_LINK_INTERFACE *>(AllocateZeroPool(sizeof(IP4_LINK_INTERFACE)));
  if (Interface == nullptr) {
    return nullptr;
  }
  Interface->Signature = IP4_INTERFACE_SIGNATURE;
  InitializeListHead(&Interface->Link);
  Interface->RefCnt = 1;
  Interface->Controller = Controller;
  Interface->Image = Image;
  Interface->Mnp = Mnp;
  InitializeListHead(&Interface->ArpQues);
  InitializeListHead(&Interface->SentFrames);
  InitializeListHead(&Interface->IpInstances);
  InitializeListHead(&Interface->SpareTxTokens);

  EFI_SIMPLE_NETWORK_MODE SnpMode;
  if (Mnp->GetModeData(Mnp, nullptr, &SnpMode) != EFI_SUCCESS) {
    FreePool(Interface);
    return nullptr;
  }
  CopyMem(&Interface->Mac, &SnpMode.CurrentAddress, sizeof(Interface->Mac));
  CopyMem(&Interface->LinkBroadcast, &SnpMode.BroadcastAddress, sizeof(Interface->LinkBroadcast));
  Interface->HwAddrSize = SnpMode.HwAddressSize;
  return Interface;
}

static VOID LinkInterfaceDropArp(IP4_LINK_INTERFACE *Interface) {
  if (Interface->ArpChild == nullptr) {
    return;
  }
  if (Interface->Arp != nullptr) {
    gBS->CloseProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, Interface->Image, Interface->Controller);
    Interface->Arp = nullptr;
  }
  (VOID) DestroyServiceChild(Interface->Controller, Interface->Image, &gEfiArpServiceBindingProtocolGuid,
                             Interface->ArpChild);
  Interface->ArpChild = nullptr;
}

EFI_STATUS LinkInterfaceSetAddress(IP4_LINK_INTERFACE *Interface, UINT32 Address, UINT32 SubnetMask) {
  Interface->Address = Address;
  Interface->SubnetMask = SubnetMask;
  Interface->SubnetBroadcast = Address | ~SubnetMask;
  UINT32 Class = Ip4AddressClass(Address);
  UINT32 Length = Ip4MaskLength(SubnetMask);
  if (Class <= IP4_ADDR_CLASSC && 8 * Class < Length) {
    Length = 8 * Class;
  }
  Interface->NetBroadcast = Address | ~Ip4PrefixMasks[Length > IP4_MASK_MAX ? IP4_MASK_MAX : Length];

  LinkInterfaceDropArp(Interface);
  if (Address == 0) {
    Interface->Configured = TRUE;
    return EFI_SUCCESS;
  }

  EFI_STATUS Status = CreateServiceChild(Interface->Controller, Interface->Image, &gEfiArpServiceBindingProtocolGuid,
                                         &Interface->ArpChild);
  if (EFI_ERROR(Status)) {
    Interface->ArpChild = nullptr;
    return Status;
  }
  Status = gBS->OpenProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Interface->Arp),
                             Interface->Image, Interface->Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Interface->Arp = nullptr;
    LinkInterfaceDropArp(Interface);
    return Status;
  }
  UINT32 Station = Ip4Htonl(Address);
  EFI_ARP_CONFIG_DATA ArpConfig;
  ArpConfig.SwAddressType = 0x0800;
  ArpConfig.SwAddressLength = 4;
  ArpConfig.StationAddress = &Station;
  ArpConfig.EntryTimeOut = 0;
  ArpConfig.RetryCount = 0;
  ArpConfig.RetryTimeOut = 0;
  Status = Interface->Arp->Configure(Interface->Arp, &ArpConfig);
  if (EFI_ERROR(Status)) {
    LinkInterfaceDropArp(Interface);
    return Status;
  }
  Interface->Configured = TRUE;
  return EFI_SUCCESS;
}

static EFI_STATUS LinkTransmit(IP4_LINK_INTERFACE *Interface, LINK_TX_TOKEN *Token) {
  InsertTailList(&Interface->SentFrames, &Token->Link);
  EFI_STATUS Status = Interface->Mnp->Transmit(Interface->Mnp, &Token->MnpToken);
  if (EFI_ERROR(Status)) {
    RemoveEntryList(&Token->Link);
  }
  return Status;
}

EFI_STATUS LinkInterfaceSend(IP4_LINK_INTERFACE *Interface, IP4_CHILD_INSTANCE *IpInstance, PACKET_BUF *Packet,
                             UINT32 NextHop, LINK_FRAME_CALLBACK Callback, VOID *Context) {
  LINK_TX_TOKEN *Token = LinkTxTokenCreate(Interface, IpInstance, Packet, Callback, Context);
  if (Token == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status;
  if (NextHop == IP4_ALLONE_ADDRESS) {
    Token->DstMac = Interface->LinkBroadcast;
  } else if ((NextHop & 0xF0000000u) == 0xE0000000u) {
    EFI_IP_ADDRESS Group;
    ZeroMem(&Group, sizeof(Group));
    Group.v4 = Ip4AddressFromHost(NextHop);
    Status = Interface->Mnp->McastIpToMac(Interface->Mnp, FALSE, &Group, &Token->DstMac);
    if (EFI_ERROR(Status)) {
      LinkTxTokenFree(Token);
      return Status;
    }
  } else {
    if (Interface->Arp == nullptr) {
      LinkTxTokenFree(Token);
      return EFI_NO_MAPPING;
    }
    UINT32 Target = Ip4Htonl(NextHop);
    Status = Interface->Arp->Request(Interface->Arp, &Target, nullptr, &Token->DstMac);
    if (Status == EFI_NOT_READY) {
      LIST_ENTRY *Node;
      BASE_LIST_FOR_EACH(Node, &Interface->ArpQues) {
        auto *Queue = ContainerOf<&ARP_WAIT_QUEUE::Link>(Node);
        if (Queue->NextHop == Target) {
          InsertTailList(&Queue->Frames, &Token->Link);
          return EFI_SUCCESS;
        }
      }
      ARP_WAIT_QUEUE *Queue = ArpWaitQueueCreate(Interface, NextHop);
      if (Queue == nullptr) {
        LinkTxTokenFree(Token);
        return EFI_OUT_OF_RESOURCES;
      }
      Status = Interface->Arp->Request(Interface->Arp, &Queue->NextHop, Queue->OnResolved, &Queue->Mac);
      if (Status != EFI_SUCCESS && Status != EFI_NOT_READY) {
        ArpWaitQueueFree(Queue, Status);
        LinkTxTokenFree(Token);
        return Status;
      }
      InsertHeadList(&Queue->Frames, &Token->Link);
      InsertHeadList(&Interface->ArpQues, &Queue->Link);
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(Status)) {
      LinkTxTokenFree(Token);
      return Status;
    }
  }
  Status = LinkTransmit(Interface, Token);
  if (EFI_ERROR(Status)) {
    LinkTxTokenFree(Token);
  }
  return Status;
}

static VOID EFIAPI FrameSentDpc(VOID *Context) {
  auto *Token = static_cast<LINK_TX_TOKEN *>(Context);
  RemoveEntryList(&Token->Link);
  LinkTxTokenComplete(Token, Token->MnpToken.Status);
}

static VOID EFIAPI OnFrameSent(EFI_EVENT, VOID *Context) { LinkQueue(FrameSentDpc, Context); }

static VOID EFIAPI ArpResolvedDpc(VOID *Context) {
  auto *Queue = static_cast<ARP_WAIT_QUEUE *>(Context);
  IP4_LINK_INTERFACE *Interface = Queue->Interface;
  RemoveEntryList(&Queue->Link);

  BOOLEAN Resolved = FALSE;
  for (UINT32 Index = 0; Index < Interface->HwAddrSize && Index < sizeof(Queue->Mac.Addr); Index++) {
    if (Queue->Mac.Addr[Index] != 0) {
      Resolved = TRUE;
    }
  }
  if (!Resolved) {
    ArpWaitQueueFree(Queue, EFI_NO_MAPPING);
    return;
  }
  while (!IsListEmpty(&Queue->Frames)) {
    auto *Token = ContainerOf<&LINK_TX_TOKEN::Link>(GetFirstNode(&Queue->Frames));
    RemoveEntryList(&Token->Link);
    CopyMem(&Token->DstMac, &Queue->Mac, sizeof(Token->DstMac));
    EFI_STATUS Status = LinkTransmit(Interface, Token);
    if (EFI_ERROR(Status)) {
      LinkTxTokenComplete(Token, Status);
    }
  }
  ArpWaitQueueFree(Queue, EFI_SUCCESS);
}

static VOID EFIAPI OnArpResolved(EFI_EVENT, VOID *Context) { LinkQueue(ArpResolvedDpc, Context); }

// The packet over a received frame is done with it: the frame's buffer goes
// back to the link. The context is the frame's recycle event, so the
// receive token is free as soon as the frame has been wrapped.
static VOID EFIAPI RecycleReceivedFrame(VOID *Context) { gBS->SignalEvent(static_cast<EFI_EVENT>(Context)); }

static VOID EFIAPI FrameReceivedDpc(VOID *Context) {
  auto *Token = static_cast<LINK_RX_TOKEN *>(Context);
  Token->Interface->RecvToken = nullptr;
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Token->MnpToken.Packet.RxData;
  EFI_STATUS Status = Token->MnpToken.Status;
  // The token goes back before the callback, which usually receives again
  // with it (or may release the interface).
  IP4_CHILD_INSTANCE *IpInstance = Token->IpInstance;
  LINK_FRAME_CALLBACK Callback = Token->Callback;
  VOID *FrameContext = Token->FrameContext;
  LinkRxTokenFree(Token);
  if (EFI_ERROR(Status) || RxData == nullptr) {
    Callback(IpInstance, nullptr, Status, 0, FrameContext);
    return;
  }
  PACKET_FRAGMENT Fragment;
  Fragment.Len = RxData->DataLength;
  Fragment.Data = static_cast<UINT8 *>(RxData->PacketData);
  PACKET_BUF *Packet =
      PacketBufWrapFragments(&Fragment, 1, 0, IP4_LINK_HEADER_CONTIGUOUS, RecycleReceivedFrame, RxData->RecycleEvent);
  if (Packet == nullptr) {
    // Short of pool the frame is dropped like any other lost frame; an
    // error status here would end the receive cycle for good.
    gBS->SignalEvent(RxData->RecycleEvent);
    Callback(IpInstance, nullptr, EFI_SUCCESS, 0, FrameContext);
    return;
  }
  UINT32 Flag = (RxData->BroadcastFlag ? LINK_FLAG_BROADCAST : 0) | (RxData->MulticastFlag ? LINK_FLAG_MULTICAST : 0) |
                (RxData->PromiscuousFlag ? LINK_FLAG_PROMISCUOUS : 0);
  Callback(IpInstance, Packet, EFI_SUCCESS, Flag, FrameContext);
}

static VOID EFIAPI OnFrameReceived(EFI_EVENT, VOID *Context) { LinkQueue(FrameReceivedDpc, Context); }

EFI_STATUS LinkInterfaceReceive(IP4_LINK_INTERFACE *Interface, IP4_CHILD_INSTANCE *IpInstance,
                                LINK_FRAME_CALLBACK Callback, VOID *Context) {
  if (Interface->RecvToken != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  LINK_RX_TOKEN *Token = LinkRxTokenCreate(Interface, IpInstance, Callback, Context);
  if (Token == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Interface->RecvToken = Token;
  EFI_STATUS Status = Interface->Mnp->Receive(Interface->Mnp, &Token->MnpToken);
  if (EFI_ERROR(Status)) {
    Interface->RecvToken = nullptr;
    LinkRxTokenFree(Token);
  }
  return Status;
}

EFI_STATUS LinkInterfaceReserveReceive(IP4_LINK_INTERFACE *Interface) {
  if (Interface->SpareRxToken != nullptr || Interface->RecvToken != nullptr) {
    return EFI_SUCCESS;
  }
  LINK_RX_TOKEN *Token = LinkRxTokenCreate(Interface, nullptr, nullptr, nullptr);
  if (Token == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  LinkRxTokenFree(Token);
  return EFI_SUCCESS;
}

VOID LinkInterfaceCancelReceive(IP4_LINK_INTERFACE *Interface) {
  if (Interface->RecvToken == nullptr) {
    return;
  }
  TplGuard Guard(TPL_CALLBACK);
  LINK_RX_TOKEN *Token = Interface->RecvToken;
  Interface->RecvToken = nullptr;
  Interface->Mnp->Cancel(Interface->Mnp, &Token->MnpToken);
  // The completion must have run when this returns, whether or not the
  // firmware dispatched the procedure it queued.
  (VOID) DispatchDeferred();
}

VOID LinkInterfaceCancelFrames(IP4_LINK_INTERFACE *Interface, EFI_STATUS IoStatus, LINK_FRAME_PREDICATE FrameToCancel,
                               VOID *Context) {
  // Everything to cancel is taken off the interface's lists before any
  // completion runs: the dispatch after each MNP or ARP cancel runs every
  // pending completion, which may free, reuse or requeue any frame or queue.
  // Frames, and queues left without frames, sit on local lists meanwhile,
  // from which their own completions still unlink them.
  LIST_ENTRY Waiting;
  LIST_ENTRY IdleQueues;
  LIST_ENTRY Sent;
  InitializeListHead(&Waiting);
  InitializeListHead(&IdleQueues);
  InitializeListHead(&Sent);
  LIST_ENTRY *Node;
  LIST_ENTRY *Next;
  BASE_LIST_FOR_EACH_SAFE(Node, Next, &Interface->ArpQues) {
    auto *Queue = ContainerOf<&ARP_WAIT_QUEUE::Link>(Node);
    LinkFramesSelect(&Queue->Frames, FrameToCancel, Context, &Waiting);
    if (IsListEmpty(&Queue->Frames)) {
      RemoveEntryList(&Queue->Link);
      InsertTailList(&IdleQueues, &Queue->Link);
    }
  }
  LinkFramesSelect(&Interface->SentFrames, FrameToCancel, Context, &Sent);

  LinkFramesComplete(&Waiting, IoStatus);
  while (!IsListEmpty(&IdleQueues)) {
    auto *Queue = ContainerOf<&ARP_WAIT_QUEUE::Link>(GetFirstNode(&IdleQueues));
    // ARP ends the request by signalling OnResolved with no address; the
    // queue goes through ArpResolvedDpc, which unlinks and frees it.
    Interface->Arp->Cancel(Interface->Arp, &Queue->NextHop, Queue->OnResolved);
    (VOID) DispatchDeferred();
    if (GetFirstNode(&IdleQueues) == &Queue->Link) {
      // Not ended: the request goes on, and its resolution finds the queue.
      RemoveEntryList(&Queue->Link);
      InsertTailList(&Interface->ArpQues, &Queue->Link);
    }
  }
  while (!IsListEmpty(&Sent)) {
    auto *Token = ContainerOf<&LINK_TX_TOKEN::Link>(GetFirstNode(&Sent));
    // The frame completes through FrameSentDpc with the status MNP reports.
    Interface->Mnp->Cancel(Interface->Mnp, &Token->MnpToken);
    (VOID) DispatchDeferred();
    if (GetFirstNode(&Sent) == &Token->Link) {
      RemoveEntryList(&Token->Link);
      InsertTailList(&Interface->SentFrames, &Token->Link);
    }
  }
}

BOOLEAN FrameOfInstance(LINK_TX_TOKEN *Frame, VOID *Context) {
  return Frame->IpInstance == static_cast<IP4_CHILD_INSTANCE *>(Context);
}

EFI_STATUS LinkInterfaceRelease(IP4_LINK_INTERFACE *Interface, IP4_CHILD_INSTANCE *IpInstance) {
  LinkInterfaceCancelFrames(Interface, EFI_ABORTED, FrameOfInstance, IpInstance);
  if (--Interface->RefCnt > 0) {
    return EFI_SUCCESS;
  }
  LinkInterfaceCancelFrames(Interface, EFI_ABORTED, FrameOfInstance, nullptr);
  LinkInterfaceCancelReceive(Interface);
  LinkInterfaceDropArp(Interface);
  LinkInterfaceFreeSpares(Interface);
  RemoveEntryList(&Interface->Link);
  FreePool(Interface);
  return EFI_SUCCESS;
}
