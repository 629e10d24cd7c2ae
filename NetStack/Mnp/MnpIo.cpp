// The NIC side of the service: bringing the Simple Network up and down, its
// receive filters, the poll that takes frames off it and hands them to the
// children, and the transmit queue with the recycling of sent buffers.
#include "MnpImpl.h"

EFI_STATUS MnpServiceStartNic(MNP_SERVICE *Service) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  // A NIC that another agent left started or initialized is used as it is.
  if (Snp->Mode->State == EfiSimpleNetworkStopped) {
    EFI_STATUS Status = Snp->Start(Snp);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Service->SnpStarted = TRUE;
  }
  if (Snp->Mode->State == EfiSimpleNetworkStarted) {
    EFI_STATUS Status = Snp->Initialize(Snp, 0, 0);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Service->SnpInitialized = TRUE;
  }
  const EFI_SIMPLE_NETWORK_MODE *Mode = Snp->Mode;
  if (Mode->MediaHeaderSize != MNP_ETHER_HEADER || Mode->HwAddressSize != 6) {
    return EFI_UNSUPPORTED;
  }
  Service->Mtu = MIN(Mode->MaxPacketSize, MNP_MAX_MTU);
  // Room for whatever the NIC says it may deliver, a VLAN tag included.
  Service->BufferSize = MNP_ETHER_HEADER + MAX(Mode->MaxPacketSize, MNP_MAX_MTU) + 4;
  Service->MediaPresent = Mode->MediaPresentSupported ? Mode->MediaPresent : TRUE;
  // U-Boot's Simple Network leaves the broadcast address zero; Ethernet's is
  // all ones whatever the mode says.
  Service->Broadcast = Mode->BroadcastAddress;
  UINT8 Bits = 0;
  for (UINT32 Index = 0; Index < Mode->HwAddressSize; Index++) {
    Bits |= Service->Broadcast.Addr[Index];
  }
  if (Bits == 0) {
    SetMem(Service->Broadcast.Addr, Mode->HwAddressSize, 0xFF);
  }
  MnpConfigureReceiveFilters(Service);
  return EFI_SUCCESS;
}

VOID MnpRxBufferRelease(MNP_RX_BUFFER *Buffer) {
  if (--Buffer->RefCount == 0) {
    FreePool(Buffer);
  }
}

MNP_RX_BUFFER *MnpRxBufferAllocate(UINT32 Size) {
  // The frame is written over the data, and the embedded wrap is cleared
  // when a receiver takes it, so only the buffer's own fields are set.
  auto *Buffer = static_cast<MNP_RX_BUFFER *>(AllocatePool(sizeof(MNP_RX_BUFFER) + Size));
  if (Buffer != nullptr) {
    Buffer->RefCount = 1;
    Buffer->Length = 0;
    Buffer->Data = reinterpret_cast<UINT8 *>(Buffer + 1);
    Buffer->WrapInUse = FALSE;
  }
  return Buffer;
}

// Room a new transmit record gets at least: a kept one then serves the
// small frames (acknowledgements, ARP) that make most of a download's
// sending.
constexpr UINT32 MNP_TX_MIN_ROOM = 128;

MNP_TX_ITEM *MnpTxItemAllocate(MNP_SERVICE *Service, UINT32 Length) {
  MNP_TX_ITEM *Item = Service->SpareTx;
  UINT32 Room;
  if (Item != nullptr && Item->Room >= Length) {
    Service->SpareTx = nullptr;
    Room = Item->Room;
  } else {
    Room = MAX(Length, MNP_TX_MIN_ROOM);
    Item = static_cast<MNP_TX_ITEM *>(AllocatePool(sizeof(MNP_TX_ITEM) + Room));
    if (Item == nullptr) {
      return nullptr;
    }
  }
  // Only the record is cleared: the caller writes every byte of the frame
  // it asks room for.
  *Item = MNP_TX_ITEM{};
  Item->Room = Room;
  Item->Service = Service;
  Item->Length = Length;
  Item->Frame = reinterpret_cast<UINT8 *>(Item + 1);
  return Item;
}

VOID MnpTxItemFree(MNP_TX_ITEM *Item) {
  MNP_SERVICE *Service = Item->Service;
  if (Service->SpareTx == nullptr) {
    Service->SpareTx = Item;
    return;
  }
  FreePool(Item);
}

// Takes back the buffers the NIC is done with.
static VOID MnpRecycleTx(MNP_SERVICE *Service) {
  for (UINT32 Round = 0; Round < MNP_RECYCLE_BATCH && !IsListEmpty(&Service->TxInFlight); Round++) {
    VOID *Done = nullptr;
    if (EFI_ERROR(Service->Snp->GetStatus(Service->Snp, nullptr, &Done)) || Done == nullptr) {
      return;
    }
    LIST_ENTRY *Node;
    BASE_LIST_FOR_EACH(Node, &Service->TxInFlight) {
      MNP_TX_ITEM *Item = ContainerOf<&MNP_TX_ITEM::Link>(Node);
      if (Item->Frame == Done) {
        RemoveEntryList(&Item->Link);
        MnpTxItemFree(Item);
        break;
      }
    }
  }
}

VOID MnpServiceStopNic(MNP_SERVICE *Service) {
  while (!IsListEmpty(&Service->TxQueue)) {
    MNP_TX_ITEM *Item = ContainerOf<&MNP_TX_ITEM::Link>(GetFirstNode(&Service->TxQueue));
    RemoveEntryList(&Item->Link);
    MnpTxItemFree(Item);
  }
  MnpRecycleTx(Service);
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  if (Service->SnpInitialized) {
    (VOID) Snp->Shutdown(Snp);
  }
  if (Service->SnpStarted) {
    (VOID) Snp->Stop(Snp);
  }
  // A NIC that was shut down holds no buffers; one left running is asked
  // for the rest, and what it keeps beyond that is freed with the service.
  MnpRecycleTx(Service);
  while (!IsListEmpty(&Service->TxInFlight)) {
    MNP_TX_ITEM *Item = ContainerOf<&MNP_TX_ITEM::Link>(GetFirstNode(&Service->TxInFlight));
    RemoveEntryList(&Item->Link);
    MnpTxItemFree(Item);
  }
  if (Service->Spare != nullptr) {
    MnpRxBufferRelease(Service->Spare);
    Service->Spare = nullptr;
  }
  if (Service->SpareTx != nullptr) {
    FreePool(Service->SpareTx);
    Service->SpareTx = nullptr;
  }
}

VOID MnpConfigureReceiveFilters(MNP_SERVICE *Service) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  UINT32 Wanted = 0;
  EFI_MAC_ADDRESS List[MAX_MCAST_FILTER_CNT];
  UINT32 Count = 0;
  BOOLEAN ListFull = FALSE;
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Service->Children) {
    MNP_INSTANCE *Instance = ContainerOf<&MNP_INSTANCE::Link>(Node);
    if (!Instance->Configured) {
      continue;
    }
    const EFI_MANAGED_NETWORK_CONFIG_DATA &Config = Instance->ConfigData;
    Wanted |= Config.EnableUnicastReceive ? EFI_SIMPLE_NETWORK_RECEIVE_UNICAST : 0;
    Wanted |= Config.EnableBroadcastReceive ? EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST : 0;
    Wanted |= Config.EnablePromiscuousReceive ? EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS : 0;
    if (!Config.EnableMulticastReceive) {
      continue;
    }
    for (UINT32 Group = 0; Group < Instance->GroupCount; Group++) {
      Wanted |= EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
      BOOLEAN Known = FALSE;
      for (UINT32 Index = 0; Index < Count; Index++) {
        Known = Known || CompareMem(List[Index].Addr, Instance->Groups[Group].Addr, 6) == 0;
      }
      if (Known) {
        continue;
      }
      if (Count == MIN(Snp->Mode->MaxMCastFilterCount, static_cast<UINT32>(MAX_MCAST_FILTER_CNT))) {
        ListFull = TRUE;
      } else {
        List[Count++] = Instance->Groups[Group];
      }
    }
  }
  UINT32 Mask = Snp->Mode->ReceiveFilterMask;
  UINT32 Enable = Wanted & Mask;
  // Groups the NIC cannot list are reached through all-multicast or, when
  // that is missing too, through promiscuous receive; MNP filters either way.
  if ((Wanted & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) != 0 &&
      (ListFull || (Mask & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) == 0)) {
    Enable &= ~static_cast<UINT32>(EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST);
    if ((Mask & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) != 0) {
      Enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
    } else {
      Enable |= Mask & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
    }
  }
  BOOLEAN UseList = (Enable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) != 0 && Count != 0;
  // A NIC without filters (ReceiveFilters unsupported) delivers every frame;
  // the children's filters below are applied whatever it says.
  EFI_STATUS Status = Snp->ReceiveFilters(Snp, Enable, Mask & ~Enable, UseList ? FALSE : TRUE, UseList ? Count : 0,
                                          UseList ? List : nullptr);
  Service->SnpFiltersSet = !EFI_ERROR(Status);
}

VOID MnpRxWrapFree(MNP_RX_WRAP *Wrap) {
  if (Wrap->RxData.RecycleEvent != nullptr) {
    gBS->CloseEvent(Wrap->RxData.RecycleEvent);
  }
  MNP_RX_BUFFER *Buffer = Wrap->Buffer;
  if (Wrap == &Buffer->Wrap) {
    Buffer->WrapInUse = FALSE;
  } else {
    FreePool(Wrap);
  }
  MnpRxBufferRelease(Buffer);
}

// Counted for the driver, not the service: a receiver may recycle after
// the service is gone.
static UINT64 mMnpRxOutstanding;

UINT64 MnpRxOutstanding() { return mMnpRxOutstanding; }

static VOID EFIAPI MnpRecycleNotify(EFI_EVENT, VOID *Context) {
  mMnpRxOutstanding--;
  MnpRxWrapFree(static_cast<MNP_RX_WRAP *>(Context));
}

VOID MnpInstanceDeliver(MNP_INSTANCE *Instance) {
  while (!IsListEmpty(&Instance->RxQueue) && !TokenMapIsEmpty(&Instance->RxTokens)) {
    MNP_RX_WRAP *Wrap = ContainerOf<&MNP_RX_WRAP::Link>(GetFirstNode(&Instance->RxQueue));
    RemoveEntryList(&Wrap->Link);
    Instance->RxQueueCount--;
    // Each delivery has an event of its own: a second signal of a closed
    // one cannot recycle a later frame.
    if (EFI_ERROR(
            gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, MnpRecycleNotify, Wrap, &Wrap->RxData.RecycleEvent))) {
      Wrap->RxData.RecycleEvent = nullptr;
      Instance->RxQueueDrops++;
      Instance->Service->Stats.RxQueueDrops++;
      MnpRxWrapFree(Wrap);
      continue;
    }
    auto *Token = static_cast<EFI_MANAGED_NETWORK_COMPLETION_TOKEN *>(TokenMapRemoveHead(&Instance->RxTokens, nullptr));
    Instance->Service->Stats.RxDelivered++;
    mMnpRxOutstanding++;
    Token->Status = EFI_SUCCESS;
    Token->Packet.RxData = &Wrap->RxData;
    gBS->SignalEvent(Token->Event);
  }
}

// Whether the child takes the frame, and with which flags.
static BOOLEAN MnpInstanceAccepts(const MNP_INSTANCE *Instance, const UINT8 *Frame, BOOLEAN Unicast, BOOLEAN Broadcast,
                                  BOOLEAN Multicast) {
  const EFI_MANAGED_NETWORK_CONFIG_DATA &Config = Instance->ConfigData;
  if (Config.ProtocolTypeFilter != 0 && Config.ProtocolTypeFilter != NetStackGet16(Frame + 12)) {
    return FALSE;
  }
  if (Config.EnablePromiscuousReceive) {
    return TRUE;
  }
  if (Unicast) {
    return Config.EnableUnicastReceive;
  }
  if (Broadcast) {
    return Config.EnableBroadcastReceive;
  }
  if (Multicast && Config.EnableMulticastReceive) {
    for (UINT32 Index = 0; Index < Instance->GroupCount; Index++) {
      if (NetStackMacEqual(Instance->Groups[Index].Addr, Frame)) {
        return TRUE;
      }
    }
  }
  return FALSE;
}

static VOID MnpInstanceQueue(MNP_INSTANCE *Instance, MNP_RX_BUFFER *Buffer, BOOLEAN Unicast, BOOLEAN Broadcast,
                             BOOLEAN Multicast) {
  MNP_SERVICE *Service = Instance->Service;
  MNP_RX_WRAP *Wrap = &Buffer->Wrap;
  if (Buffer->WrapInUse) {
    Wrap = static_cast<MNP_RX_WRAP *>(AllocatePool(sizeof(MNP_RX_WRAP)));
    if (Wrap == nullptr) {
      Instance->RxQueueDrops++;
      Service->Stats.RxQueueDrops++;
      return;
    }
  }
  Buffer->WrapInUse |= Wrap == &Buffer->Wrap;
  // Every field is set here (the link by the queue's insert): a clearing
  // pass first would cost as much again.
  Wrap->Service = Service;
  Wrap->Buffer = Buffer;
  Buffer->RefCount++;
  Wrap->TimeoutLeft = Instance->ConfigData.ReceivedQueueTimeoutValue;
  EFI_MANAGED_NETWORK_RECEIVE_DATA &Rx = Wrap->RxData;
  Rx.Timestamp = EFI_TIME{};
  Rx.RecycleEvent = nullptr;
  Rx.PacketLength = Buffer->Length;
  Rx.HeaderLength = MNP_ETHER_HEADER;
  Rx.AddressLength = 6;
  Rx.DataLength = Buffer->Length - MNP_ETHER_HEADER;
  Rx.BroadcastFlag = Broadcast;
  Rx.MulticastFlag = Multicast;
  Rx.PromiscuousFlag = !Unicast && !Broadcast && !Multicast;
  Rx.ProtocolType = NetStackGet16(Buffer->Data + 12);
  Rx.DestinationAddress = Buffer->Data;
  Rx.SourceAddress = Buffer->Data + 6;
  Rx.MediaHeader = Buffer->Data;
  Rx.PacketData = Buffer->Data + MNP_ETHER_HEADER;
  InsertTailList(&Instance->RxQueue, &Wrap->Link);
  Instance->RxQueueCount++;
  // A full queue loses its oldest frame: newer data is worth more.
  if (Instance->RxQueueCount > Instance->RxQueueLimit) {
    MNP_RX_WRAP *Oldest = ContainerOf<&MNP_RX_WRAP::Link>(GetFirstNode(&Instance->RxQueue));
    RemoveEntryList(&Oldest->Link);
    Instance->RxQueueCount--;
    Instance->RxQueueDrops++;
    Service->Stats.RxQueueDrops++;
    MnpRxWrapFree(Oldest);
  }
}

VOID MnpFrameIntake(MNP_SERVICE *Service, MNP_RX_BUFFER *Buffer) {
  Service->Stats.RxFrames++;
  if (Buffer->Length < MNP_ETHER_HEADER) {
    Service->Stats.RxMalformed++;
  } else {
    const UINT8 *Frame = Buffer->Data;
    BOOLEAN Broadcast = NetStackMacEqual(Frame, Service->Broadcast.Addr);
    BOOLEAN Multicast = !Broadcast && NetStackMacIsMulticast(Frame);
    BOOLEAN Unicast = NetStackMacEqual(Frame, Service->Snp->Mode->CurrentAddress.Addr);
    BOOLEAN Taken = FALSE;
    LIST_ENTRY *Node;
    BASE_LIST_FOR_EACH(Node, &Service->Children) {
      MNP_INSTANCE *Instance = ContainerOf<&MNP_INSTANCE::Link>(Node);
      if (Instance->Configured && MnpInstanceAccepts(Instance, Frame, Unicast, Broadcast, Multicast)) {
        MnpInstanceQueue(Instance, Buffer, Unicast, Broadcast, Multicast);
        Taken = TRUE;
      }
    }
    if (!Taken) {
      Service->Stats.RxUnwanted++;
    }
  }
  // Queued copies hold their own references; a buffer nobody took is kept
  // for the next frame.
  if (Buffer->RefCount == 1 && Service->Spare == nullptr) {
    Service->Spare = Buffer;
  } else {
    MnpRxBufferRelease(Buffer);
  }
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Service->Children) { MnpInstanceDeliver(ContainerOf<&MNP_INSTANCE::Link>(Node)); }
}

// Takes one frame off the NIC; FALSE when it has none (or fails).
static BOOLEAN MnpReceiveOne(MNP_SERVICE *Service) {
  MNP_RX_BUFFER *Buffer = Service->Spare;
  Service->Spare = nullptr;
  if (Buffer == nullptr) {
    Buffer = MnpRxBufferAllocate(Service->BufferSize);
    if (Buffer == nullptr) {
      return FALSE;
    }
  }
  UINTN Size = Service->BufferSize;
  EFI_STATUS Status = Service->Snp->Receive(Service->Snp, nullptr, &Size, Buffer->Data, nullptr, nullptr, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL && Size > Service->BufferSize) {
    // Larger than any frame the link should carry: taken off the NIC so it
    // does not block the ones behind it, and dropped.
    Service->Spare = Buffer;
    Service->Stats.RxFrames++;
    Service->Stats.RxMalformed++;
    VOID *Large = AllocateZeroPool(Size);
    if (Large == nullptr) {
      return FALSE;
    }
    Status = Service->Snp->Receive(Service->Snp, nullptr, &Size, Large, nullptr, nullptr, nullptr);
    FreePool(Large);
    return !EFI_ERROR(Status);
  }
  if (EFI_ERROR(Status)) {
    Service->Spare = Buffer;
    return FALSE;
  }
  // A small frame is kept in a buffer of its own size and the full one
  // stays the spare: a receiver that holds many small frames (reassembly)
  // holds what they carry, not a full buffer each. A frame that fills most
  // of the buffer keeps it, which saves the copy and wastes little.
  BOOLEAN Small = Size < Service->BufferSize - Service->BufferSize / 4;
  MNP_RX_BUFFER *Fitted = Small ? MnpRxBufferAllocate(static_cast<UINT32>(Size)) : nullptr;
  if (Fitted != nullptr) {
    CopyMem(Fitted->Data, Buffer->Data, Size);
    Service->Spare = Buffer;
    Buffer = Fitted;
  }
  Buffer->Length = static_cast<UINT32>(Size);
  MnpFrameIntake(Service, Buffer);
  return TRUE;
}

static VOID MnpTxComplete(EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
  Token->Status = Status;
  gBS->SignalEvent(Token->Event);
}

// Offers a frame to the NIC: EFI_SUCCESS when it took it, EFI_NOT_READY
// when it has no room, else its error.
static EFI_STATUS MnpTxOffer(MNP_SERVICE *Service, MNP_TX_ITEM *Item) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  EFI_STATUS Status = Snp->Transmit(Snp, 0, Item->Length, Item->Frame, nullptr, nullptr, nullptr);
  if (Status == EFI_NOT_READY) {
    MnpRecycleTx(Service);
    Status = Snp->Transmit(Snp, 0, Item->Length, Item->Frame, nullptr, nullptr, nullptr);
  }
  return Status;
}

EFI_STATUS MnpTxStart(MNP_SERVICE *Service, MNP_TX_ITEM *Item) {
  if (!Service->MediaPresent) {
    Service->Stats.TxNoMedia++;
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Item->Token;
    MnpTxItemFree(Item);
    MnpTxComplete(Token, EFI_NO_MEDIA);
    return EFI_SUCCESS;
  }
  // Frames already waiting go first, so the link keeps the callers' order.
  EFI_STATUS Status = IsListEmpty(&Service->TxQueue) ? MnpTxOffer(Service, Item) : EFI_NOT_READY;
  if (Status == EFI_NOT_READY) {
    Service->Stats.TxQueued++;
    InsertTailList(&Service->TxQueue, &Item->Link);
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    MnpTxItemFree(Item);
    return Status;
  }
  Service->Stats.TxFrames++;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Item->Token;
  Item->Token = nullptr;
  InsertTailList(&Service->TxInFlight, &Item->Link);
  MnpTxComplete(Token, EFI_SUCCESS);
  return EFI_SUCCESS;
}

static VOID MnpTxRetry(MNP_SERVICE *Service) {
  while (!IsListEmpty(&Service->TxQueue)) {
    MNP_TX_ITEM *Item = ContainerOf<&MNP_TX_ITEM::Link>(GetFirstNode(&Service->TxQueue));
    EFI_STATUS Status = Service->MediaPresent ? MnpTxOffer(Service, Item) : EFI_NO_MEDIA;
    if (Status == EFI_NOT_READY) {
      return;
    }
    RemoveEntryList(&Item->Link);
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Item->Token;
    if (EFI_ERROR(Status)) {
      MnpTxItemFree(Item);
    } else {
      Service->Stats.TxFrames++;
      Item->Token = nullptr;
      InsertTailList(&Service->TxInFlight, &Item->Link);
    }
    MnpTxComplete(Token, Status);
  }
}

static VOID MnpWatchMedia(MNP_SERVICE *Service) {
  const EFI_SIMPLE_NETWORK_MODE *Mode = Service->Snp->Mode;
  BOOLEAN Present = Mode->MediaPresentSupported ? Mode->MediaPresent : TRUE;
  if (Present != Service->MediaPresent) {
    Service->MediaPresent = Present;
    Service->Stats.MediaChanges++;
  }
}

VOID MnpServicePoll(MNP_SERVICE *Service) {
  // A notification run from inside the poll may poll again.
  if (Service->Polling) {
    return;
  }
  Service->Polling = TRUE;
  UINT32 Interrupts = 0;
  // GetStatus also refreshes the NIC's view of the medium.
  (VOID) Service->Snp->GetStatus(Service->Snp, &Interrupts, nullptr);
  MnpWatchMedia(Service);
  MnpRecycleTx(Service);
  MnpTxRetry(Service);
  for (UINT32 Count = 0; Count < MNP_POLL_FRAMES && MnpReceiveOne(Service); Count++) {
  }
  Service->Polling = FALSE;
}

VOID MnpServiceAge(MNP_SERVICE *Service) {
  LIST_ENTRY *Node;
  LIST_ENTRY *Next;
  BASE_LIST_FOR_EACH(Node, &Service->Children) {
    MNP_INSTANCE *Instance = ContainerOf<&MNP_INSTANCE::Link>(Node);
    LIST_ENTRY *WrapNode;
    BASE_LIST_FOR_EACH_SAFE(WrapNode, Next, &Instance->RxQueue) {
      MNP_RX_WRAP *Wrap = ContainerOf<&MNP_RX_WRAP::Link>(WrapNode);
      if (Wrap->TimeoutLeft == 0) {
        continue;
      }
      if (Wrap->TimeoutLeft > MNP_POLL_PERIOD_US) {
        Wrap->TimeoutLeft -= MNP_POLL_PERIOD_US;
        continue;
      }
      RemoveEntryList(&Wrap->Link);
      Instance->RxQueueCount--;
      Service->Stats.RxTimeouts++;
      MnpRxWrapFree(Wrap);
    }
  }
  BASE_LIST_FOR_EACH_SAFE(Node, Next, &Service->TxQueue) {
    MNP_TX_ITEM *Item = ContainerOf<&MNP_TX_ITEM::Link>(Node);
    if (Item->TimeoutLeft == 0) {
      continue;
    }
    if (Item->TimeoutLeft > MNP_POLL_PERIOD_US) {
      Item->TimeoutLeft -= MNP_POLL_PERIOD_US;
      continue;
    }
    RemoveEntryList(&Item->Link);
    Service->Stats.TxTimeouts++;
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Item->Token;
    MnpTxItemFree(Item);
    MnpTxComplete(Token, EFI_TIMEOUT);
  }
}
