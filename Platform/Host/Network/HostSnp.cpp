// The controller's Simple Network Protocol over its wire: the state machine,
// the receive filter, a bounded receive queue that the controller's poll
// fills as a NIC's receive ring is filled, and transmit buffers handed back
// through GetStatus. A test double: plain containers, one path per member.
#include <Platform/Host/Network/NetInternal.h>

#include <deque>

namespace {

// SnpInstall stamps this into the controller's protocol box, and SnpController passes it along
// when it turns a caller's interface pointer back into the controller.
constexpr UINT32 SNP_SIGNATURE = NetSignature('H', 'S', 'N', 'P');
// Frames the receive ring holds before new ones are dropped, and transmit
// buffers not yet given back through GetStatus before Transmit says not ready.
constexpr size_t SNP_RX_QUEUE_LIMIT = 128;
constexpr size_t SNP_TX_RECYCLE_LIMIT = 64;
// Ethernet's 64-byte minimum less the 4-byte checksum, which the frames here do not carry.
constexpr size_t SNP_MIN_FRAME = 60;
constexpr size_t SNP_MAX_FRAME = NET_ETHER_HEADER + NET_MTU + 4;  // room for a VLAN tag
// SnpInstall publishes this as ReceiveFilterMask, and SnpReceiveFilters refuses any bit outside
// it.
constexpr UINT32 SNP_FILTER_MASK = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                                   EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS |
                                   EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;

}  // namespace

// Device state of one controller: made by SnpInstall, freed by SnpRemove. Every member function
// reaches it through Ctl->SnpDevice.
struct HostSnp {
  // Accepted frames, oldest first. Each one has passed SnpPoll's length checks, so readers may
  // rely on a full Ethernet header being there.
  std::deque<HostFrame> RxQueue;
  // Buffers that belong to the caller of Transmit, kept only as pointers until GetStatus returns
  // them, oldest first.
  std::deque<VOID *> TxRecycled;
  // Landing place for the frame being polled. It outlives the poll so that storage left by a
  // rejected frame can be used again by a wire that fills it in place.
  HostFrame Incoming;
  // The counters the protocol shows to drivers. SnpStatistics can clear them, while Ctl->Stats,
  // kept beside them, is untouched by that.
  EFI_NETWORK_STATISTICS Stats{};
  UINT32 PendingInterrupts = 0;
  EFI_EVENT WaitForPacket = nullptr;
};

// HostSnp is defined only in this source file, so the owning pointer needs a deleter whose body
// sits where the type is complete.
void HostSnpDeleter::operator()(HostSnp *Snp) const { delete Snp; }

namespace {

NetController *SnpController(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return NetFromProtocol<NetController>(This, SNP_SIGNATURE);
}

// The status of a member that needs an initialized interface.
EFI_STATUS SnpReady(NetController *Ctl) {
  // Taking null here lets members pass SnpController's result straight in and check one status.
  if (!Ctl) return EFI_INVALID_PARAMETER;
  switch (Ctl->Mode.State) {
    case EfiSimpleNetworkInitialized:
      return EFI_SUCCESS;
    // Started but not initialized is a different error from stopped, so a caller can tell whether
    // Initialize or Start is missing.
    case EfiSimpleNetworkStarted:
      return EFI_DEVICE_ERROR;
    default:
      return EFI_NOT_STARTED;
  }
}

// Discards what was received but leaves TxRecycled alone: those buffers are still owed to the
// caller, and dropping the pointers would lose them. Statistics are kept too.
void SnpFlush(NetController *Ctl) {
  Ctl->SnpDevice->RxQueue.clear();
  Ctl->SnpDevice->PendingInterrupts = 0;
}

// Tests the group bit of the first octet: 01 and 33 have it, 02 does not. Broadcast (ff) has it as
// well, so code that tells the two apart must test for broadcast first.
bool IsMulticast(const UINT8 *Mac) { return (Mac[0] & 1) != 0; }

// Decides from the destination address alone. With no filter bit set every frame is refused, which
// is the state Initialize leaves behind.
bool SnpAccepts(const NetController *Ctl, const UINT8 *Dst) {
  UINT32 Filter = Ctl->Mode.ReceiveFilterSetting;
  if (Filter & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS) return true;
  // Settled before the multicast test, because a broadcast address also has the group bit and
  // would otherwise need the multicast filters.
  if (NetMacEqual(Dst, NetBroadcastMac.data())) return (Filter & EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST) != 0;
  if (IsMulticast(Dst)) {
    if (Filter & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) return true;
    if ((Filter & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) == 0) return false;
    for (UINT32 I = 0; I < Ctl->Mode.MCastFilterCount; ++I)
      if (NetMacEqual(Dst, Ctl->Mode.MCastFilter[I].Addr)) return true;
    return false;
  }
  // Compares with the current address, not the permanent one, so a change made through
  // StationAddress applies from the next polled frame.
  return (Filter & EFI_SIMPLE_NETWORK_RECEIVE_UNICAST) != 0 && NetMacEqual(Dst, Ctl->Mode.CurrentAddress.Addr);
}

EFI_STATUS EFIAPI SnpStart(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  NetController *Ctl = SnpController(This);
  if (!Ctl) return EFI_INVALID_PARAMETER;
  if (Ctl->Mode.State != EfiSimpleNetworkStopped) return EFI_ALREADY_STARTED;
  Ctl->Mode.State = EfiSimpleNetworkStarted;
  return EFI_SUCCESS;
}

// Undoes Start only. An initialized interface has to go through Shutdown first, which clears the
// filters and the queue.
EFI_STATUS EFIAPI SnpStop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  NetController *Ctl = SnpController(This);
  if (!Ctl) return EFI_INVALID_PARAMETER;
  if (Ctl->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (Ctl->Mode.State == EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  Ctl->Mode.State = EfiSimpleNetworkStopped;
  return EFI_SUCCESS;
}

// The two unnamed sizes, the caller's wish for extra buffer space, are ignored, since the queue
// limits here are fixed.
EFI_STATUS EFIAPI SnpInitialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN, UINTN) {
  NetController *Ctl = SnpController(This);
  if (!Ctl) return EFI_INVALID_PARAMETER;
  if (Ctl->Mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (Ctl->Mode.State == EfiSimpleNetworkInitialized) return EFI_ALREADY_STARTED;
  Ctl->Mode.State = EfiSimpleNetworkInitialized;
  // Nothing is received until ReceiveFilters enables something; filters from an earlier session do
  // not carry over.
  Ctl->Mode.ReceiveFilterSetting = 0;
  Ctl->Mode.MCastFilterCount = 0;
  Ctl->Mode.MediaPresent = Ctl->Wire->MediaPresent();
  SnpFlush(Ctl);
  return EFI_SUCCESS;
}

// Only received frames and pending interrupts go; state, filters, station address and statistics
// stay as they were.
EFI_STATUS EFIAPI SnpReset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN) {
  NetController *Ctl = SnpController(This);
  EFI_STATUS Status = SnpReady(Ctl);
  if (EFI_ERROR(Status)) return Status;
  SnpFlush(Ctl);
  return EFI_SUCCESS;
}

// Returns to started, not stopped, so Initialize may follow directly, while Stop is still needed
// to get back to the beginning.
EFI_STATUS EFIAPI SnpShutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  NetController *Ctl = SnpController(This);
  EFI_STATUS Status = SnpReady(Ctl);
  if (EFI_ERROR(Status)) return Status;
  Ctl->Mode.State = EfiSimpleNetworkStarted;
  Ctl->Mode.ReceiveFilterSetting = 0;
  Ctl->Mode.MCastFilterCount = 0;
  SnpFlush(Ctl);
  return EFI_SUCCESS;
}

// All checks come before the first write to the mode, so a refused call leaves both the filter
// bits and the multicast list unchanged.
EFI_STATUS EFIAPI SnpReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable, UINT32 Disable,
                                    BOOLEAN ResetMCastFilter, UINTN MCastFilterCnt, EFI_MAC_ADDRESS *MCastFilter) {
  NetController *Ctl = SnpController(This);
  EFI_STATUS Status = SnpReady(Ctl);
  if (EFI_ERROR(Status)) return Status;
  EFI_SIMPLE_NETWORK_MODE &M = Ctl->Mode;
  if (((Enable | Disable) & ~M.ReceiveFilterMask) != 0) return EFI_INVALID_PARAMETER;
  if (!ResetMCastFilter) {
    // A count of zero with a null list is valid and keeps the present list.
    if (MCastFilterCnt > M.MaxMCastFilterCount || (MCastFilterCnt != 0 && MCastFilter == nullptr))
      return EFI_INVALID_PARAMETER;
    for (UINTN I = 0; I < MCastFilterCnt; ++I)
      if (!IsMulticast(MCastFilter[I].Addr)) return EFI_INVALID_PARAMETER;
  }
  // Disable is applied last and wins: with unicast set, enabling multicast and broadcast while
  // disabling broadcast gives unicast and multicast.
  M.ReceiveFilterSetting = (M.ReceiveFilterSetting | Enable) & ~Disable;
  if (ResetMCastFilter) {
    M.MCastFilterCount = 0;
  } else if (MCastFilterCnt != 0) {
    // The new list replaces the old one rather than adding to it. The count was checked against
    // MaxMCastFilterCount, so the cast loses nothing.
    M.MCastFilterCount = static_cast<UINT32>(MCastFilterCnt);
    for (UINTN I = 0; I < MCastFilterCnt; ++I) M.MCastFilter[I] = MCastFilter[I];
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpStationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset, EFI_MAC_ADDRESS *New) {
  NetController *Ctl = SnpController(This);
  EFI_STATUS Status = SnpReady(Ctl);
  if (EFI_ERROR(Status)) return Status;
  if (Reset) {
    Ctl->Mode.CurrentAddress = Ctl->Mode.PermanentAddress;
    return EFI_SUCCESS;
  }
  // The group bit test turns away broadcast along with multicast, as a station address must name
  // one station.
  if (New == nullptr || IsMulticast(New->Addr)) return EFI_INVALID_PARAMETER;
  Ctl->Mode.CurrentAddress = *New;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpStatistics(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset, UINTN *StatisticsSize,
                                EFI_NETWORK_STATISTICS *StatisticsTable) {
  NetController *Ctl = SnpController(This);
  EFI_STATUS Status = SnpReady(Ctl);
  if (EFI_ERROR(Status)) return Status;
  if (StatisticsSize == nullptr && StatisticsTable != nullptr) return EFI_INVALID_PARAMETER;
  if (StatisticsSize != nullptr) {
    // A null table or a short size is how a caller asks for the size needed. This returns before
    // the reset below, so a failed call never clears counters.
    if (StatisticsTable == nullptr || *StatisticsSize < sizeof(EFI_NETWORK_STATISTICS)) {
      *StatisticsSize = sizeof(EFI_NETWORK_STATISTICS);
      return EFI_BUFFER_TOO_SMALL;
    }
    *StatisticsSize = sizeof(EFI_NETWORK_STATISTICS);
    *StatisticsTable = Ctl->SnpDevice->Stats;
  }
  // Cleared after the copy, so the caller gets the very values being reset. With both pointers
  // null the call only resets.
  if (Reset) Ctl->SnpDevice->Stats = {};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpMcastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6, EFI_IP_ADDRESS *Ip,
                                  EFI_MAC_ADDRESS *Mac) {
  NetController *Ctl = SnpController(This);
  EFI_STATUS Status = SnpReady(Ctl);
  if (EFI_ERROR(Status)) return Status;
  if (!Ip || !Mac) return EFI_INVALID_PARAMETER;
  *Mac = {};
  // An IPv6 group maps to 33:33 and its last four bytes: ff02::1:ff00:1234 becomes
  // 33:33:ff:00:12:34.
  if (IPv6) {
    Mac->Addr[0] = 0x33;
    Mac->Addr[1] = 0x33;
    std::memcpy(&Mac->Addr[2], &Ip->v6.Addr[12], 4);
    return EFI_SUCCESS;
  }
  // IPv4 multicast is 224 to 239 in the first byte, that is, a high nibble of 1110.
  if ((Ip->v4.Addr[0] & 0xf0) != 0xe0) return EFI_INVALID_PARAMETER;
  Mac->Addr[0] = 0x01;
  Mac->Addr[1] = 0x00;
  Mac->Addr[2] = 0x5e;
  Mac->Addr[3] = Ip->v4.Addr[1] & 0x7f;
  Mac->Addr[4] = Ip->v4.Addr[2];
  Mac->Addr[5] = Ip->v4.Addr[3];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpNvData(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN, UINTN, UINTN, VOID *) {
  NetController *Ctl = SnpController(This);
  EFI_STATUS Status = SnpReady(Ctl);
  return EFI_ERROR(Status) ? Status : EFI_UNSUPPORTED;
}

// Polls the wire first, so a caller that loops on GetStatus sees new frames without waiting for
// the timer.
EFI_STATUS EFIAPI SnpGetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus, VOID **TxBuf) {
  NetController *Ctl = SnpController(This);
  EFI_STATUS Status = SnpReady(Ctl);
  if (EFI_ERROR(Status)) return Status;
  SnpPoll(Ctl);
  HostSnp &Dev = *Ctl->SnpDevice;
  Ctl->Mode.MediaPresent = Ctl->Wire->MediaPresent();
  if (InterruptStatus) {
    *InterruptStatus = Dev.PendingInterrupts;
    // The receive bit is reported for as long as a frame is queued, even when an earlier call has
    // already cleared the pending bits.
    if (!Dev.RxQueue.empty()) *InterruptStatus |= EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT;
    Dev.PendingInterrupts = 0;
  }
  if (TxBuf) {
    *TxBuf = nullptr;
    // One buffer per call, so a caller with several outstanding repeats the call until it gets
    // null.
    if (!Dev.TxRecycled.empty()) {
      *TxBuf = Dev.TxRecycled.front();
      Dev.TxRecycled.pop_front();
    }
  }
  return EFI_SUCCESS;
}

void CountFrame(const UINT8 *Dst, UINT64 *Unicast, UINT64 *Broadcast, UINT64 *Multicast) {
  if (NetMacEqual(Dst, NetBroadcastMac.data()))
    ++*Broadcast;
  else if (IsMulticast(Dst))
    ++*Multicast;
  else
    ++*Unicast;
}

// The frame goes to the wire before this returns, yet the buffer counts as in use until GetStatus
// hands it back.
EFI_STATUS EFIAPI SnpTransmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize, UINTN BufferSize, VOID *Buffer,
                              EFI_MAC_ADDRESS *SrcAddr, EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol) {
  NetController *Ctl = SnpController(This);
  EFI_STATUS Status = SnpReady(Ctl);
  if (EFI_ERROR(Status)) return Status;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // A HeaderSize of zero means the caller has already built the Ethernet header in Buffer;
  // otherwise it is written below and needs a destination and a protocol.
  if (HeaderSize != 0 && (HeaderSize != Ctl->Mode.MediaHeaderSize || DestAddr == nullptr || Protocol == nullptr))
    return EFI_INVALID_PARAMETER;
  if (BufferSize < NET_ETHER_HEADER) return EFI_BUFFER_TOO_SMALL;
  if (BufferSize > NET_ETHER_HEADER + Ctl->Mode.MaxPacketSize) return EFI_INVALID_PARAMETER;
  HostSnp &Dev = *Ctl->SnpDevice;
  // Tested before the buffer is touched, so a refused frame can be sent again unchanged once
  // GetStatus has returned a buffer.
  if (Dev.TxRecycled.size() >= SNP_TX_RECYCLE_LIMIT) return EFI_NOT_READY;
  auto *Frame = static_cast<UINT8 *>(Buffer);
  if (HeaderSize != 0) {
    std::memcpy(Frame, DestAddr->Addr, 6);
    std::memcpy(Frame + 6, (SrcAddr ? SrcAddr : &Ctl->Mode.CurrentAddress)->Addr, 6);
    NetPut16(Frame + 12, *Protocol);
  }
  // The NIC pads short frames to the Ethernet minimum.
  UINT8 Padded[SNP_MIN_FRAME] = {};
  const UINT8 *Out = Frame;
  size_t Length = BufferSize;
  // Padding happens in a local copy because the caller's buffer may end at BufferSize. A 42-byte
  // ARP frame goes out with 18 zero bytes added.
  if (Length < SNP_MIN_FRAME) {
    std::memcpy(Padded, Frame, Length);
    Out = Padded;
    Length = SNP_MIN_FRAME;
  }
  ++Dev.Stats.TxTotalFrames;
  if (!Ctl->Wire->MediaPresent()) {
    ++Dev.Stats.TxDroppedFrames;
    ++Ctl->Stats.TxMediaDrops;
  } else if (Ctl->Wire->Send(Out, Length)) {
    ++Dev.Stats.TxGoodFrames;
    // Counts the padded length, so that 42-byte frame adds 60.
    Dev.Stats.TxTotalBytes += Length;
    CountFrame(Frame, &Dev.Stats.TxUnicastFrames, &Dev.Stats.TxBroadcastFrames, &Dev.Stats.TxMulticastFrames);
    ++Ctl->Stats.TxFrames;
  } else {
    ++Dev.Stats.TxErrorFrames;
  }
  // Reached whether the frame was sent, dropped for lack of media or failed: the caller must get
  // its buffer back in each case, and the outcome shows only in the counters.
  Dev.TxRecycled.push_back(Buffer);
  Dev.PendingInterrupts |= EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpReceive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize, UINTN *BufferSize, VOID *Buffer,
                             EFI_MAC_ADDRESS *SrcAddr, EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol) {
  NetController *Ctl = SnpController(This);
  EFI_STATUS Status = SnpReady(Ctl);
  if (EFI_ERROR(Status)) return Status;
  if (BufferSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  SnpPoll(Ctl);
  HostSnp &Dev = *Ctl->SnpDevice;
  if (Dev.RxQueue.empty()) return EFI_NOT_READY;
  const HostFrame &Frame = Dev.RxQueue.front();
  // The frame stays queued and its size is reported, so the caller can retry with a larger buffer
  // and lose nothing.
  if (*BufferSize < Frame.size()) {
    *BufferSize = Frame.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Frame.data(), Frame.size());
  *BufferSize = Frame.size();
  if (HeaderSize) *HeaderSize = NET_ETHER_HEADER;
  // EFI_MAC_ADDRESS is longer than six bytes, so it is cleared first to leave no stale tail.
  if (DestAddr) {
    *DestAddr = {};
    std::memcpy(DestAddr->Addr, Frame.data(), 6);
  }
  if (SrcAddr) {
    *SrcAddr = {};
    std::memcpy(SrcAddr->Addr, Frame.data() + 6, 6);
  }
  if (Protocol) *Protocol = NetGet16(Frame.data() + 12);
  // Comes last, because Frame refers to the queue's front element and dangles once that is popped.
  Dev.RxQueue.pop_front();
  return EFI_SUCCESS;
}

// Runs when a driver checks or waits on WaitForPacket. Signalling only while a frame is queued
// makes the event mirror the state of the queue.
VOID EFIAPI SnpWaitForPacketNotify(EFI_EVENT Event, VOID *Context) {
  auto *Ctl = static_cast<NetController *>(Context);
  if (Ctl->Mode.State != EfiSimpleNetworkInitialized) return;
  SnpPoll(Ctl);
  if (!Ctl->SnpDevice->RxQueue.empty()) NetBs()->SignalEvent(Event);
}

}  // namespace

EFI_STATUS SnpInstall(NetController *Ctl) {
  // Has to precede CreateEvent, which stores the event inside this object.
  Ctl->SnpDevice.reset(new HostSnp());
  EFI_SIMPLE_NETWORK_MODE &M = Ctl->Mode;
  // The interface starts stopped, as a real NIC's does.
  M.State = EfiSimpleNetworkStopped;
  M.HwAddressSize = 6;
  M.MediaHeaderSize = NET_ETHER_HEADER;
  M.MaxPacketSize = NET_MTU;
  M.ReceiveFilterMask = SNP_FILTER_MASK;
  M.ReceiveFilterSetting = 0;
  M.MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  M.MCastFilterCount = 0;
  std::memcpy(M.CurrentAddress.Addr, Ctl->Wire->Mac().data(), 6);
  std::memcpy(M.PermanentAddress.Addr, Ctl->Wire->Mac().data(), 6);
  std::memset(M.BroadcastAddress.Addr, 0xff, 6);
  M.IfType = 1;
  M.MacAddressChangeable = TRUE;
  M.MultipleTxSupported = TRUE;
  M.MediaPresentSupported = TRUE;
  M.MediaPresent = Ctl->Wire->MediaPresent();

  EFI_SIMPLE_NETWORK_PROTOCOL &P = Ctl->Snp.Protocol;
  P.Revision = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION;
  P.Start = SnpStart;
  P.Stop = SnpStop;
  P.Initialize = SnpInitialize;
  P.Reset = SnpReset;
  P.Shutdown = SnpShutdown;
  P.ReceiveFilters = SnpReceiveFilters;
  P.StationAddress = SnpStationAddress;
  P.Statistics = SnpStatistics;
  P.MCastIpToMac = SnpMcastIpToMac;
  P.NvData = SnpNvData;
  P.GetStatus = SnpGetStatus;
  P.Transmit = SnpTransmit;
  P.Receive = SnpReceive;
  // Drivers read the mode directly through this pointer, so it refers to the controller's live
  // copy and later changes show without a call.
  P.Mode = &M;
  Ctl->Snp.Signature = SNP_SIGNATURE;
  Ctl->Snp.Self = Ctl;
  EFI_STATUS Status =
      NetBs()->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, SnpWaitForPacketNotify, Ctl, &Ctl->SnpDevice->WaitForPacket);
  P.WaitForPacket = Ctl->SnpDevice->WaitForPacket;
  return Status;
}

void SnpRemove(NetController *Ctl) {
  // The event is closed before the state is freed, since its notification looks into SnpDevice's
  // queue.
  if (Ctl->SnpDevice && Ctl->SnpDevice->WaitForPacket) NetBs()->CloseEvent(Ctl->SnpDevice->WaitForPacket);
  Ctl->SnpDevice.reset();
}

void SnpPoll(NetController *Ctl) {
  // A poll entered while another is running returns at once; both would otherwise share
  // Dev.Incoming.
  if (Ctl->Polling) return;
  Ctl->Polling = true;
  HostSnp &Dev = *Ctl->SnpDevice;
  Ctl->Mode.MediaPresent = Ctl->Wire->MediaPresent();
  // Bounded so that a flooding peer cannot hold the caller.
  for (int I = 0; I < 256 && Ctl->Wire->Receive(Dev.Incoming); ++I) {
    // Counts every frame taken from the wire, including those discarded below, so it can exceed
    // the frames queued.
    ++Ctl->Stats.RxFrames;
    // A stopped interface receives nothing.
    if (Ctl->Mode.State != EfiSimpleNetworkInitialized) continue;
    ++Dev.Stats.RxTotalFrames;
    // Must precede SnpAccepts and CountFrame, which read the destination address without a length
    // check.
    if (Dev.Incoming.size() < NET_ETHER_HEADER) {
      ++Dev.Stats.RxUndersizeFrames;
      ++Ctl->Stats.RxMalformed;
      continue;
    }
    if (Dev.Incoming.size() > SNP_MAX_FRAME) {
      ++Dev.Stats.RxOversizeFrames;
      ++Ctl->Stats.RxMalformed;
      continue;
    }
    // A filtered frame shows in the total but counts as neither dropped nor malformed.
    if (!SnpAccepts(Ctl, Dev.Incoming.data())) continue;
    // When the ring is full the newest frame is lost and the 128 already waiting are kept in
    // order.
    if (Dev.RxQueue.size() >= SNP_RX_QUEUE_LIMIT) {
      ++Dev.Stats.RxDroppedFrames;
      ++Ctl->Stats.RxQueueDrops;
      continue;
    }
    ++Dev.Stats.RxGoodFrames;
    Dev.Stats.RxTotalBytes += Dev.Incoming.size();
    CountFrame(Dev.Incoming.data(), &Dev.Stats.RxUnicastFrames, &Dev.Stats.RxBroadcastFrames,
               &Dev.Stats.RxMulticastFrames);
    // The counters above read Incoming, so they have to be updated before its contents move into
    // the queue.
    Dev.RxQueue.push_back(std::move(Dev.Incoming));
    Dev.Incoming = HostFrame();
    Dev.PendingInterrupts |= EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT;
  }
  // Each rejection in the loop uses continue, so this is always reached; a return from inside it
  // would leave the flag set and turn every later poll into a no-op.
  Ctl->Polling = false;
}
