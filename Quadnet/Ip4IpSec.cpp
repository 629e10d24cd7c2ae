// The IPsec hook: each datagram, after the input checks and reassembly or
// before routing and fragmentation, goes to the provider once it is there
// and enabled. A fragment list of the provider's own replaces the packet's
// data; the provider learns through its recycle event when that list is no
// longer used.
#include "Ip4IpSec.h"

#include "Ip4Impl.h"
#include "Ip4Output.h"

static_assert(sizeof(EFI_IPSEC_FRAGMENT_DATA) == sizeof(PACKET_FRAGMENT) &&
              offsetof(EFI_IPSEC_FRAGMENT_DATA, FragmentBuffer) == offsetof(PACKET_FRAGMENT, Data));

EFI_IPSEC2_PROTOCOL *mIpSecProtocol = nullptr;
BOOLEAN mIpSecLookupDue = FALSE;

VOID IpSecReset() {
  // A provider found by an earlier load in the same process is not this
  // load's.
  mIpSecProtocol = nullptr;
  mIpSecLookupDue = FALSE;
  mIpSecHookArmed = FALSE;
}

VOID EFIAPI IpSecNotify(EFI_EVENT, VOID *) {
  // Runs soon after load and again whenever a provider arrives: until then
  // a failed lookup needs no repeating.
  mIpSecHookArmed = TRUE;
  mIpSecLookupDue = TRUE;
}

VOID EFIAPI IpSecWrapFree(VOID *Context) {
  auto *Wrap = static_cast<IPSEC_PACKET_WRAP *>(Context);
  if (Wrap->RecycleSignal != nullptr) {
    gBS->SignalEvent(Wrap->RecycleSignal);
  }
  PacketBufRelease(Wrap->Packet);
  FreePool(Wrap);
}

BOOLEAN IpSecHeaderIsZero(const EFI_IP4_HEADER *Head) {
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Head);
  for (UINTN Index = 0; Index < sizeof(EFI_IP4_HEADER); Index++) {
    if (Bytes[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

EFI_STATUS IpSecProcess(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER **Head, PACKET_BUF **Packet, UINT8 **Options,
                        UINT32 *OptionsLength, EFI_IPSEC_TRAFFIC_DIR Direction, VOID *Context) {
  if (!mIpSecHookArmed) {
    return EFI_SUCCESS;
  }
  if (mIpSecProtocol == nullptr) {
    if (!mIpSecLookupDue) {
      return EFI_SUCCESS;
    }
    mIpSecLookupDue = FALSE;
    VOID *Found = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&gEfiIpSec2ProtocolGuid, nullptr, &Found)) || Found == nullptr) {
      return EFI_SUCCESS;
    }
    mIpSecProtocol = static_cast<EFI_IPSEC2_PROTOCOL *>(Found);
  }
  if (mIpSecProtocol->DisabledFlag) {
    Service->MaxPacketSize = Service->BaseMaxPacketSize;
    return EFI_SUCCESS;
  }
  Service->MaxPacketSize = Service->BaseMaxPacketSize - IP4_IPSEC_OVERHEAD;

  PACKET_BUF *Old = *Packet;
  UINT32 Count = Old->BlockOpNum;
  auto *Table = static_cast<EFI_IPSEC_FRAGMENT_DATA *>(
      AllocateZeroPool((Count > 0 ? Count : 1) * sizeof(EFI_IPSEC_FRAGMENT_DATA)));
  if (Table == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = PacketBufListFragments(Old, reinterpret_cast<PACKET_FRAGMENT *>(Table), &Count);
  if (EFI_ERROR(Status)) {
    FreePool(Table);
    return Status;
  }
  EFI_IPSEC_FRAGMENT_DATA *OwnTable = Table;
  UINT32 OwnCount = Count;
  EFI_EVENT Recycle = nullptr;
  UINT8 LastHead = (*Head)->Protocol;
  HeaderSwapByteOrder(*Head);
  Status = mIpSecProtocol->ProcessExt(mIpSecProtocol, Service->ControllerHandle, 4, *Head, &LastHead,
                                      reinterpret_cast<VOID **>(Options), OptionsLength, &Table, &Count, Direction,
                                      &Recycle);
  HeaderSwapByteOrder(*Head);
  FreePool(OwnTable);
  if (EFI_ERROR(Status) || (Table == OwnTable && Count == OwnCount)) {
    return Status;
  }
  const auto *Fragments = reinterpret_cast<const PACKET_FRAGMENT *>(Table);

  if (Direction == EfiIPsecOutBound && Context != nullptr) {
    auto *TxWrap = static_cast<TX_TOKEN_WRAP *>(Context);
    TxWrap->IpSecRecycleSignal = Recycle;
    PACKET_BUF *New = PacketBufWrapFragments(Fragments, Count, IP4_MAX_HEADLEN_ROOM, 0, TxWrapFree, TxWrap);
    if (New == nullptr) {
      TxWrap->Packet = Old;
      return EFI_OUT_OF_RESOURCES;
    }
    TxWrap->Packet = New;
    // The token completes when the new packet goes, not with the old one.
    PacketBufReleaseKeepFragments(Old);
    *Packet = New;
    return EFI_SUCCESS;
  }

  auto *Wrap = static_cast<IPSEC_PACKET_WRAP *>(AllocateZeroPool(sizeof(IPSEC_PACKET_WRAP)));
  if (Wrap == nullptr) {
    if (Recycle != nullptr) {
      gBS->SignalEvent(Recycle);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  Wrap->RecycleSignal = Recycle;
  Wrap->Packet = Old;
  // Without its outer header the data starts with the inner datagram, whose
  // header is read in place: it must not span the provider's fragments.
  BOOLEAN Decapsulated = Direction == EfiIPsecInBound && IpSecHeaderIsZero(*Head);
  PACKET_BUF *New = PacketBufWrapFragments(Fragments, Count, IP4_MAX_HEADLEN_ROOM, Decapsulated ? IP4_MAX_HEADLEN : 0,
                                           IpSecWrapFree, Wrap);
  if (New == nullptr) {
    if (Recycle != nullptr) {
      gBS->SignalEvent(Recycle);
    }
    FreePool(Wrap);
    return EFI_OUT_OF_RESOURCES;
  }
  if (Direction == EfiIPsecInBound && !Decapsulated) {
    if (EFI_ERROR(PrependIpv4Header(New, *Head, *Options, *OptionsLength))) {
      // The packet goes without its free callback: the old one stays the caller's.
      PacketBufReleaseKeepFragments(New);
      if (Recycle != nullptr) {
        gBS->SignalEvent(Recycle);
      }
      FreePool(Wrap);
      return EFI_OUT_OF_RESOURCES;
    }
    EFI_IP4_HEADER *NewHead = HeaderSwapByteOrder(New->Ip.Ip4);
    PacketBufShrink(New, NewHead->HeaderLength * 4u, PACKET_BUF_HEAD);
    CopyMem(Ip4GetClip(New), Ip4GetClip(Old), sizeof(RX_CLIP_INFO));
    *Head = NewHead;
  }
  *Packet = New;
  return EFI_SUCCESS;
}
