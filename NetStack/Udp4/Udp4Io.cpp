// The UDP4 client of the DHCP4 and MTFTP4 drivers, and the names they share.
#include "Udp4Io.h"

EFI_STATUS NetControllerName(const NET_COMPONENT_NAMES *Names, EFI_COMPONENT_NAME_PROTOCOL *This,
                             EFI_HANDLE ControllerHandle, EFI_HANDLE, const CHAR8 *Language, CHAR16 **ControllerName) {
  if (This == nullptr || ControllerHandle == nullptr || Language == nullptr || ControllerName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Binding = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(ControllerHandle, Names->ServiceBindingGuid, &Binding,
                                  Names->Binding->DriverBindingHandle, ControllerHandle,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  return NetStackLookupName(This, Language, Names->ControllerName, ControllerName);
}

struct UDP_IO_TX {
  LIST_ENTRY Link;
  UDP_IO *Io;
  UINT32 Capacity;  // bytes of datagram room after the record
  EFI_UDP4_COMPLETION_TOKEN Token;
  EFI_UDP4_TRANSMIT_DATA TxData;
  EFI_UDP4_SESSION_DATA Session;
  EFI_IPv4_ADDRESS Gateway;
  // The datagram follows the record.
};

namespace {

// Room a new send record gets at least, so that the spare serves every
// acknowledgement and request of a transfer.
constexpr UINT32 UDP_IO_TX_MIN_ROOM = 512;

VOID TxDestroy(UDP_IO_TX *Tx) {
  gBS->CloseEvent(Tx->Token.Event);
  FreePool(Tx);
}

VOID TxFree(UDP_IO_TX *Tx) {
  RemoveEntryList(&Tx->Link);
  TxDestroy(Tx);
}

// A completed send's record (its notification is running or done) is kept
// for the next send, or freed when one is kept already.
VOID TxRecycle(UDP_IO_TX *Tx) {
  UDP_IO *Io = Tx->Io;
  RemoveEntryList(&Tx->Link);
  if (Io->SpareTx != nullptr) {
    TxDestroy(Tx);
    return;
  }
  Io->SpareTx = Tx;
}

VOID EFIAPI TxDone(EFI_EVENT, VOID *Context) { TxRecycle(static_cast<UDP_IO_TX *>(Context)); }

// A record with room for Length bytes: the spare when it fits, else a new one.
UDP_IO_TX *TxTake(UDP_IO *Io, UINT32 Length) {
  UDP_IO_TX *Tx = Io->SpareTx;
  if (Tx != nullptr && Tx->Capacity >= Length) {
    Io->SpareTx = nullptr;
    EFI_EVENT Event = Tx->Token.Event;
    UINT32 Capacity = Tx->Capacity;
    ZeroMem(Tx, sizeof(UDP_IO_TX));
    Tx->Token.Event = Event;
    Tx->Capacity = Capacity;
    return Tx;
  }
  UINT32 Capacity = MAX(Length, UDP_IO_TX_MIN_ROOM);
  Tx = static_cast<UDP_IO_TX *>(AllocateZeroPool(sizeof(UDP_IO_TX) + Capacity));
  if (Tx == nullptr) {
    return nullptr;
  }
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TxDone, Tx, &Tx->Token.Event))) {
    FreePool(Tx);
    return nullptr;
  }
  Tx->Capacity = Capacity;
  return Tx;
}

VOID RxPost(UDP_IO *Io);

EFI_STATUS OpenUdp(UDP_IO *Io) {
  EFI_STATUS Status = gBS->OpenProtocol(
      Io->UdpHandle, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Io->Udp), Io->Image, Io->OpenedFor,
      Io->OpenedFor == Io->Controller ? EFI_OPEN_PROTOCOL_BY_DRIVER : EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  Io->Opened = !EFI_ERROR(Status);
  return Status;
}

VOID IoFree(UDP_IO *Io) {
  FreePool(Io->Gather);
  Io->Signature = 0;
  FreePool(Io);
}

// Takes the completed receive token and posts it again; FALSE when the
// I/O was destroyed in the callback.
BOOLEAN RxTake(UDP_IO *Io) {
  Io->RxPosted = FALSE;
  EFI_UDP4_RECEIVE_DATA *RxData = Io->RxToken.Packet.RxData;
  EFI_STATUS Status = Io->RxToken.Status;
  if (Status == EFI_ABORTED) {
    return TRUE;
  }
  Io->InCallback = TRUE;
  if (RxData == nullptr) {
    Io->Receive(Io, EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR, nullptr, nullptr, 0, Io->Context);
  } else {
    const UINT8 *Data = nullptr;
    UINT32 Length = RxData->DataLength;
    if (RxData->FragmentCount == 1) {
      Data = static_cast<const UINT8 *>(RxData->FragmentTable[0].FragmentBuffer);
    } else if (Length != 0) {
      if (Io->GatherSize < Length) {
        FreePool(Io->Gather);
        Io->GatherSize = 0;
        Io->Gather = static_cast<UINT8 *>(AllocatePool(Length));
        if (Io->Gather != nullptr) {
          Io->GatherSize = Length;
        }
      }
      if (Io->Gather != nullptr) {
        UINT32 Offset = 0;
        for (UINT32 Index = 0; Index < RxData->FragmentCount && Offset < Length; Index++) {
          UINT32 Take = MIN(RxData->FragmentTable[Index].FragmentLength, Length - Offset);
          CopyMem(Io->Gather + Offset, RxData->FragmentTable[Index].FragmentBuffer, Take);
          Offset += Take;
        }
        Data = Io->Gather;
      }
    }
    EFI_UDP4_SESSION_DATA Session = RxData->UdpSession;
    if (Data != nullptr || Length == 0) {
      Io->Receive(Io, Status, &Session, Data, Length, Io->Context);
    }
    gBS->SignalEvent(RxData->RecycleSignal);
  }
  Io->InCallback = FALSE;
  if (Io->Destroyed) {
    UdpIoDestroy(Io);
    return FALSE;
  }
  RxPost(Io);
  return TRUE;
}

VOID EFIAPI RxDone(EFI_EVENT, VOID *Context) {
  auto *Io = static_cast<UDP_IO *>(Context);
  // A token that completes as it is posted again (datagrams were waiting)
  // is taken here: some firmware (U-Boot) drops a signal given to an event
  // while its own notification runs. A notification that still follows
  // finds the token pending and leaves it.
  while (Io->RxPosted && Io->RxToken.Status != EFI_NOT_READY) {
    if (!RxTake(Io)) {
      return;
    }
  }
}

VOID RxPost(UDP_IO *Io) {
  if (Io->RxPosted || Io->Udp == nullptr) {
    return;
  }
  Io->RxToken.Status = EFI_NOT_READY;
  Io->RxToken.Packet.RxData = nullptr;
  Io->RxPosted = TRUE;
  if (EFI_ERROR(Io->Udp->Receive(Io->Udp, &Io->RxToken))) {
    Io->RxPosted = FALSE;
  }
}

}  // namespace

EFI_STATUS UdpIoCreate(EFI_HANDLE Controller, EFI_HANDLE Image, EFI_HANDLE OpenedFor, UDP_IO_RECEIVE Receive,
                       VOID *Context, UDP_IO **Result) {
  auto *Io = static_cast<UDP_IO *>(AllocateZeroPool(sizeof(UDP_IO)));
  if (Io == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Io->Signature = UDP_IO_SIGNATURE;
  Io->Controller = Controller;
  Io->Image = Image;
  Io->OpenedFor = OpenedFor;
  Io->Receive = Receive;
  Io->Context = Context;
  InitializeListHead(&Io->TxList);
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RxDone, Io, &Io->RxToken.Event);
  if (EFI_ERROR(Status)) {
    FreePool(Io);
    return Status;
  }
  Status = CreateServiceChild(Controller, Image, &gEfiUdp4ServiceBindingProtocolGuid, &Io->UdpHandle);
  if (!EFI_ERROR(Status)) {
    Status = OpenUdp(Io);
    if (EFI_ERROR(Status)) {
      Io->Udp = nullptr;
      (VOID) DestroyServiceChild(Controller, Image, &gEfiUdp4ServiceBindingProtocolGuid, Io->UdpHandle);
    }
  }
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(Io->RxToken.Event);
    FreePool(Io);
    return Status;
  }
  *Result = Io;
  return EFI_SUCCESS;
}

EFI_STATUS UdpIoConfigure(UDP_IO *Io, EFI_UDP4_CONFIG_DATA *Config) {
  if (Config == nullptr) {
    EFI_STATUS Status = Io->Udp->Configure(Io->Udp, nullptr);
    Io->RxPosted = FALSE;
    return Status;
  }
  EFI_STATUS Status = Io->Udp->Configure(Io->Udp, Config);
  if (!EFI_ERROR(Status)) {
    RxPost(Io);
  }
  return Status;
}

EFI_STATUS UdpIoSend(UDP_IO *Io, UINT32 Destination, UINT16 Port, UINT32 Gateway, const UINT8 *Data, UINT32 Length) {
  UDP_IO_TX *Tx = TxTake(Io, Length);
  if (Tx == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Tx->Io = Io;
  UINT8 *Copy = reinterpret_cast<UINT8 *>(Tx + 1);
  CopyMem(Copy, Data, Length);
  Tx->Session.DestinationAddress = NetAddrFromHost(Destination);
  Tx->Session.DestinationPort = Port;
  Tx->Gateway = NetAddrFromHost(Gateway);
  Tx->TxData.UdpSessionData = &Tx->Session;
  Tx->TxData.GatewayAddress = Gateway != 0 ? &Tx->Gateway : nullptr;
  Tx->TxData.DataLength = Length;
  Tx->TxData.FragmentCount = 1;
  Tx->TxData.FragmentTable[0].FragmentLength = Length;
  Tx->TxData.FragmentTable[0].FragmentBuffer = Copy;
  Tx->Token.Packet.TxData = &Tx->TxData;
  InsertTailList(&Io->TxList, &Tx->Link);
  EFI_STATUS Status = Io->Udp->Transmit(Io->Udp, &Tx->Token);
  if (EFI_ERROR(Status)) {
    TxRecycle(Tx);
  }
  return Status;
}

VOID UdpIoPoll(UDP_IO *Io) { (VOID) Io->Udp->Poll(Io->Udp); }

VOID UdpIoCloseOpen(UDP_IO *Io) {
  if (Io->Opened) {
    gBS->CloseProtocol(Io->UdpHandle, &gEfiUdp4ProtocolGuid, Io->Image, Io->OpenedFor);
    Io->Opened = FALSE;
  }
}

VOID UdpIoReopen(UDP_IO *Io) {
  if (!Io->Opened && Io->Udp != nullptr) {
    (VOID) OpenUdp(Io);
  }
}

VOID UdpIoDestroy(UDP_IO *Io) {
  // Inside the callback the datagram is still held: the child goes once it
  // has been given back.
  if (Io->InCallback) {
    Io->Destroyed = TRUE;
    return;
  }
  if (Io->Udp != nullptr) {
    // Cancelled tokens complete now; their notifications are closed with
    // them and never run.
    (VOID) Io->Udp->Cancel(Io->Udp, nullptr);
    UdpIoCloseOpen(Io);
    Io->Udp = nullptr;
    (VOID) DestroyServiceChild(Io->Controller, Io->Image, &gEfiUdp4ServiceBindingProtocolGuid, Io->UdpHandle);
  }
  while (!IsListEmpty(&Io->TxList)) {
    TxFree(ContainerOf<&UDP_IO_TX::Link>(GetFirstNode(&Io->TxList)));
  }
  if (Io->SpareTx != nullptr) {
    TxDestroy(Io->SpareTx);
    Io->SpareTx = nullptr;
  }
  gBS->CloseEvent(Io->RxToken.Event);
  IoFree(Io);
}
