// The DHCPv4 client of one child: the members of EFI_DHCP4_PROTOCOL and the
// state machine behind them (Init, Selecting, Requesting, Bound, Renewing,
// Rebinding, InitReboot, Rebooting), driven by received replies and by a
// 100 ms clock of its own.
#include "Dhcp4Impl.h"

namespace {

// Seconds to wait after each send when the configuration gives no list. Over four tries the
// message goes out at 0, 4, 12 and 28 seconds, and the exchange times out at 60.
const UINT32 mDefaultTimeouts[DHCP4_DEFAULT_TRIES] = {4, 8, 16, 32};

UINT64 Seconds(UINT64 Value) { return Value * DHCP4_TICKS_PER_SECOND; }

// Tells the caller's callback of an event and returns its answer; having no callback counts as
// consent. The callback is given I->State as it stands, so a new state must be stored before the
// call if it is to be seen.
EFI_STATUS Notify(DHCP4_INSTANCE *I, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet) {
  if (I->Config.Dhcp4Callback == nullptr) {
    return EFI_SUCCESS;
  }
  // A replacement packet from the callback is not taken.
  EFI_DHCP4_PACKET *NewPacket = nullptr;
  return I->Config.Dhcp4Callback(&I->Dhcp4, I->Config.CallbackContext, I->State, Event, Packet, &NewPacket);
}

VOID FreeConfig(EFI_DHCP4_CONFIG_DATA *C) {
  FreePool(C->DiscoverTimeout);
  FreePool(C->RequestTimeout);
  if (C->OptionList != nullptr) {
    for (UINT32 Index = 0; Index < C->OptionCount; Index++) {
      FreePool(C->OptionList[Index]);
    }
    FreePool(C->OptionList);
  }
  ZeroMem(C, sizeof(*C));
}

EFI_STATUS CopyConfig(EFI_DHCP4_CONFIG_DATA *Dst, const EFI_DHCP4_CONFIG_DATA *Src) {
  ZeroMem(Dst, sizeof(*Dst));
  *Dst = *Src;
  // The structure copy brought in the caller's pointers. They are cleared before the first
  // allocation, or Fail would free memory that belongs to the caller.
  Dst->DiscoverTimeout = nullptr;
  Dst->RequestTimeout = nullptr;
  Dst->OptionList = nullptr;
  Dst->OptionCount = 0;
  if (Src->DiscoverTryCount != 0) {
    Dst->DiscoverTimeout = static_cast<UINT32 *>(AllocatePool(Src->DiscoverTryCount * sizeof(UINT32)));
    if (Dst->DiscoverTimeout == nullptr) goto Fail;
    CopyMem(Dst->DiscoverTimeout, Src->DiscoverTimeout, Src->DiscoverTryCount * sizeof(UINT32));
  }
  if (Src->RequestTryCount != 0) {
    Dst->RequestTimeout = static_cast<UINT32 *>(AllocatePool(Src->RequestTryCount * sizeof(UINT32)));
    if (Dst->RequestTimeout == nullptr) goto Fail;
    CopyMem(Dst->RequestTimeout, Src->RequestTimeout, Src->RequestTryCount * sizeof(UINT32));
  }
  if (Src->OptionCount != 0) {
    // A table of pointers, one per option copied below.
    Dst->OptionList = static_cast<EFI_DHCP4_PACKET_OPTION **>(AllocateZeroPool(Src->OptionCount * sizeof(VOID *)));
    if (Dst->OptionList == nullptr) goto Fail;
    // The count is set before the copies so that FreeConfig walks the table after a failure;
    // entries not reached yet are null from the zeroed allocation.
    Dst->OptionCount = Src->OptionCount;
    for (UINT32 Index = 0; Index < Src->OptionCount; Index++) {
      UINT32 Size = 2u + Src->OptionList[Index]->Length;
      Dst->OptionList[Index] = static_cast<EFI_DHCP4_PACKET_OPTION *>(AllocatePool(Size));
      if (Dst->OptionList[Index] == nullptr) goto Fail;
      CopyMem(Dst->OptionList[Index], Src->OptionList[Index], Size);
    }
  }
  return EFI_SUCCESS;
Fail:
  FreeConfig(Dst);
  return EFI_OUT_OF_RESOURCES;
}

// Wraps a raw message in a packet that the caller must free; null means no memory. Size also
// counts the two UINT32 fields in front, while Length counts the message alone.
EFI_DHCP4_PACKET *NewPacket(const UINT8 *Message, UINT32 Length) {
  UINT32 Size = 2 * sizeof(UINT32) + MAX(Length, static_cast<UINT32>(DHCP4_HEADER_SIZE + 4 + 1));
  auto *P = static_cast<EFI_DHCP4_PACKET *>(AllocateZeroPool(Size));
  if (P != nullptr) {
    P->Size = Size;
    P->Length = Length;
    CopyMem(&P->Dhcp4, Message, Length);
  }
  return P;
}

UINT8 *MessageOf(EFI_DHCP4_PACKET *P) { return reinterpret_cast<UINT8 *>(&P->Dhcp4); }

// Restarts the retry series of the current exchange.
VOID ResetRetry(DHCP4_INSTANCE *I, BOOLEAN Discover) {
  // Timeouts borrows the configuration's array, so it is good only until FreeConfig. TryLimit
  // comes out nonzero here, which marks a limited series; 0 is kept for the automatic renewal
  // begun in OnTick.
  I->Tries = 0;
  if (Discover) {
    I->TryLimit = I->Config.DiscoverTryCount != 0 ? I->Config.DiscoverTryCount : DHCP4_DEFAULT_TRIES;
    I->Timeouts = I->Config.DiscoverTryCount != 0 ? I->Config.DiscoverTimeout : mDefaultTimeouts;
  } else {
    I->TryLimit = I->Config.RequestTryCount != 0 ? I->Config.RequestTryCount : DHCP4_DEFAULT_TRIES;
    I->Timeouts = I->Config.RequestTryCount != 0 ? I->Config.RequestTimeout : mDefaultTimeouts;
  }
}

// The UDP4 child bound to Station (0 before a lease); port 68 is shared
// with other DHCP clients of the controller, replies are told apart by xid.
EFI_STATUS IoBind(DHCP4_INSTANCE *I, UINT32 Station, UINT32 Mask) {
  if (I->Io == nullptr) {
    return EFI_NOT_STARTED;
  }
  // RxPosted is tested as well because IoStation is stored before the outcome of the configuration
  // is known, so a matching address alone does not show that the child is receiving.
  if (I->IoStation == Station && I->Io->RxPosted) {
    return EFI_SUCCESS;
  }
  (VOID) UdpIoConfigure(I->Io, nullptr);
  EFI_UDP4_CONFIG_DATA C{};
  C.AcceptBroadcast = TRUE;
  C.AllowDuplicatePort = TRUE;
  C.TimeToLive = 64;
  C.StationAddress = NetAddrFromHost(Station);
  C.SubnetMask = NetAddrFromHost(Station != 0 ? Mask : 0);
  C.StationPort = DHCP4_CLIENT_PORT;
  I->IoStation = Station;
  return UdpIoConfigure(I->Io, &C);
}

// Writes one of the client's messages into Out; returns its length.
UINT32 BuildMessage(DHCP4_INSTANCE *I, UINT8 Type, UINT8 *Out) {
  // The whole buffer is cleared because the returned length may run past the last option: up to
  // DHCP4_MIN_PACKET, the bytes sent are this zero padding.
  ZeroMem(Out, DHCP4_HEADER_SIZE + 4 + DHCP4_MAX_OPTIONS);
  // Only in these cases is the client address field filled. The broadcast flag then stays clear,
  // since the server can reach the leased address directly.
  BOOLEAN HaveAddress = I->State == Dhcp4Renewing || I->State == Dhcp4Rebinding || Type == DHCP4_MSG_RELEASE;
  Out[0] = DHCP4_OP_REQUEST;
  Out[1] = 1;
  Out[2] = 6;
  NetPut32(Out + 4, I->Xid);
  // The field has 16 bits, so the value is capped: 70000 seconds go out as 65535 instead of
  // wrapping to 4464.
  UINT64 Secs = (I->Now - I->ProcessStart) / DHCP4_TICKS_PER_SECOND;
  NetPut16(Out + 8, static_cast<UINT16>(MIN(Secs, static_cast<UINT64>(0xFFFF))));
  // Without an address the replies can only reach us broadcast.
  NetPut16(Out + 10, HaveAddress ? 0 : 0x8000);
  if (HaveAddress) {
    NetPut32(Out + 12, I->ClientAddress);
  }
  CopyMem(Out + 28, &I->Mac, 6);
  NetPut32(Out + DHCP4_HEADER_SIZE, DHCP4_MAGIC);
  UINT8 *P = Out + DHCP4_HEADER_SIZE + 4;
  UINT8 *End = P + DHCP4_MAX_OPTIONS - 1;
  *P++ = DHCP4_TAG_TYPE;
  *P++ = 1;
  *P++ = Type;
  // The address asked for is the offered one (offset 16 of the offer) while Requesting, and the
  // configured one while Rebooting. Renewing and Rebinding leave this 0, because their address is
  // already in the header.
  UINT32 Requested = 0;
  if (Type == DHCP4_MSG_REQUEST && I->State == Dhcp4Requesting && I->Offer != nullptr) {
    Requested = NetGet32(MessageOf(I->Offer) + 16);
  } else if (Type == DHCP4_MSG_REQUEST && I->State == Dhcp4Rebooting) {
    Requested = NetAddrToHost(I->Config.ClientAddress);
  }
  if (Requested != 0) {
    *P++ = DHCP4_TAG_REQUEST_IP;
    *P++ = 4;
    NetPut32(P, Requested);
    P += 4;
  }
  if ((Type == DHCP4_MSG_REQUEST && I->State == Dhcp4Requesting) || Type == DHCP4_MSG_RELEASE) {
    *P++ = DHCP4_TAG_SERVER_ID;
    *P++ = 4;
    NetPut32(P, I->ServerAddress);
    P += 4;
  }
  if (Type != DHCP4_MSG_RELEASE) {
    *P++ = DHCP4_TAG_MAXMSG;
    *P++ = 2;
    NetPut16(P, 1500 - 28);
    P += 2;
    for (UINT32 Index = 0; Index < I->Config.OptionCount; Index++) {
      const EFI_DHCP4_PACKET_OPTION *O = I->Config.OptionList[Index];
      // Pad, end and the tags written above are passed over, so that configured options cannot
      // contradict the message or cut it short. An option that does not fit is skipped, though a
      // shorter one after it may still go in. End leaves one byte for the end tag.
      if (O->OpCode == DHCP4_TAG_PAD || O->OpCode == DHCP4_TAG_END || O->OpCode == DHCP4_TAG_TYPE ||
          O->OpCode == DHCP4_TAG_REQUEST_IP || O->OpCode == DHCP4_TAG_SERVER_ID || O->OpCode == DHCP4_TAG_MAXMSG ||
          P + 2 + O->Length > End) {
        continue;
      }
      CopyMem(P, O, 2u + O->Length);
      P += 2u + O->Length;
    }
  }
  *P++ = DHCP4_TAG_END;
  UINT32 Length = static_cast<UINT32>(P - Out);
  return MAX(Length, static_cast<UINT32>(DHCP4_MIN_PACKET));
}

EFI_STATUS Send(DHCP4_INSTANCE *I, UINT8 Type) {
  UINT8 Message[DHCP4_HEADER_SIZE + 4 + DHCP4_MAX_OPTIONS];
  UINT32 Length = BuildMessage(I, Type, Message);
  UINT32 Dst = 0xFFFFFFFFu;
  UINT32 Gateway = 0;
  // Renewal requests and releases go straight to the leasing server; the other messages are
  // broadcast. The router is used only when the server lies outside the client's subnet: with a
  // mask of 0xFFFFFF00, a difference in the third byte is enough.
  if ((Type == DHCP4_MSG_REQUEST && I->State == Dhcp4Renewing) || Type == DHCP4_MSG_RELEASE) {
    Dst = I->ServerAddress;
    if (((Dst ^ I->ClientAddress) & I->SubnetMask) != 0) {
      Gateway = I->RouterAddress;
    }
  }
  EFI_DHCP4_EVENT Event = Type == DHCP4_MSG_DISCOVER ? Dhcp4SendDiscover : Dhcp4SendRequest;
  // Discover is left out because StartDiscover has already asked the callback, once for the whole
  // series. Each request is shown to it, retries included, and an abort stops the send. If the
  // packet cannot be allocated, the request goes out unannounced.
  if (Type != DHCP4_MSG_RELEASE && Type != DHCP4_MSG_DISCOVER) {
    EFI_DHCP4_PACKET *Packet = NewPacket(Message, Length);
    if (Packet != nullptr) {
      EFI_STATUS Status = Notify(I, Event, Packet);
      FreePool(Packet);
      if (Status == EFI_ABORTED) {
        return EFI_ABORTED;
      }
    }
  }
  // Tries is the index of the present send, and the test against TryLimit keeps it inside the
  // list. MAX turns a zero timeout into one second, or the message would be sent again on every
  // tick.
  UINT32 Wait = I->Tries < I->TryLimit && I->Timeouts != nullptr ? I->Timeouts[I->Tries] : 4;
  I->RetryAt = I->Now + Seconds(MAX(Wait, 1u));
  if (I->State == Dhcp4Renewing || I->State == Dhcp4Rebinding) {
    UINT64 Until = I->State == Dhcp4Renewing ? I->T2At : I->ExpireAt;
    UINT64 Half = Until > I->Now ? (Until - I->Now) / 2 : 0;
    // TryLimit 0 marks the automatic renewal, which waits half the time left to T2, or to expiry
    // when rebinding, but not less than the floor. Renewing at 1800 seconds with T2 at 3150 gives
    // half of 1350, so 675 seconds.
    if (I->TryLimit == 0) {
      I->RetryAt = I->Now + MAX(Half, Seconds(DHCP4_RENEW_RETRY_SECONDS));
    }
  }
  // The retry time and the count are updated before sending, so where the caller ignores a failed
  // send, OnTick tries again at RetryAt.
  I->Tries++;
  return UdpIoSend(I->Io, Dst, DHCP4_SERVER_PORT, Gateway, Message, Length);
}

// Finishes the running process and lets Wait return. A failure puts State back to FailState; on
// success the caller has already set the state, and it stays.
VOID End(DHCP4_INSTANCE *I, EFI_STATUS Status) {
  I->Done = TRUE;
  I->Result = Status;
  if (EFI_ERROR(Status)) {
    I->State = I->FailState;
  }
  FreePool(I->Offer);
  I->Offer = nullptr;
  // The event is taken out of the instance before it is signalled, because a notification may run
  // inside SignalEvent and start a new process with an event of its own.
  if (I->CompletionEvent != nullptr) {
    EFI_EVENT Event = I->CompletionEvent;
    I->CompletionEvent = nullptr;
    gBS->SignalEvent(Event);
  }
}

VOID ForgetLease(DHCP4_INSTANCE *I) {
  FreePool(I->Reply);
  I->Reply = nullptr;
  I->ClientAddress = I->ServerAddress = I->RouterAddress = I->SubnetMask = I->LeaseTime = 0;
}

// Begins again from Init with a new transaction id, so that OnReceive drops late replies to an
// earlier exchange. State moves to Selecting only after the bind and the callback have let it
// pass. Errors are returned without calling End, which leaves the clean-up to each caller.
EFI_STATUS StartDiscover(DHCP4_INSTANCE *I) {
  I->State = Dhcp4Init;
  FreePool(I->Offer);
  I->Offer = nullptr;
  I->Xid = RandomSeed();
  I->ProcessStart = I->Now;
  EFI_STATUS Status = IoBind(I, 0, 0);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Notify(I, Dhcp4SendDiscover, nullptr) == EFI_ABORTED) {
    return EFI_ABORTED;
  }
  I->State = Dhcp4Selecting;
  ResetRetry(I, TRUE);
  return Send(I, DHCP4_MSG_DISCOVER);
}

VOID SelectOffer(DHCP4_INSTANCE *I) {
  if (Notify(I, Dhcp4SelectOffer, I->Offer) == EFI_ABORTED) {
    End(I, EFI_ABORTED);
    return;
  }
  DHCP4_REPLY_INFO Info;
  (VOID) Dhcp4ReadReply(MessageOf(I->Offer), I->Offer->Length, &Info);
  I->ServerAddress = Info.ServerId;
  I->State = Dhcp4Requesting;
  ResetRetry(I, FALSE);
  // Only the callback's refusal ends the process here; after any other send error OnTick sends the
  // request again.
  if (Send(I, DHCP4_MSG_REQUEST) == EFI_ABORTED) {
    End(I, EFI_ABORTED);
  }
}

// Handles a lease that was refused or has run out. FailState changes from Bound to Init because
// there is no lease left to fall back on, and discovery starts at once. A renewal the caller is
// still waiting for then completes only when that discovery ends.
VOID AddressLost(DHCP4_INSTANCE *I) {
  (VOID) Notify(I, Dhcp4AddressLost, nullptr);
  ForgetLease(I);
  I->FailState = Dhcp4Init;
  if (EFI_ERROR(StartDiscover(I))) {
    End(I, EFI_NO_MAPPING);
  }
}

// A reply that ends in a lease.
VOID Bind(DHCP4_INSTANCE *I, const UINT8 *Message, UINT32 Length, const DHCP4_REPLY_INFO &Info) {
  UINT32 Yiaddr = NetGet32(Message + 16);
  // An acknowledgement without a lease time or address, or with an address other than the one
  // being renewed, is ignored and not treated as a failure: the retry timer keeps running.
  if (!Info.HasLease || Yiaddr == 0 ||
      (I->State == Dhcp4Renewing || I->State == Dhcp4Rebinding ? Yiaddr != I->ClientAddress : FALSE)) {
    return;
  }
  EFI_DHCP4_PACKET *Packet = NewPacket(Message, Length);
  if (Packet == nullptr) {
    return;
  }
  // The callback is asked before anything is stored, so a refusal leaves the old reply, address
  // and lease times in place.
  if (Notify(I, Dhcp4RcvdAck, Packet) == EFI_ABORTED) {
    FreePool(Packet);
    End(I, EFI_ABORTED);
    return;
  }
  FreePool(I->Reply);
  I->Reply = Packet;
  I->ClientAddress = Yiaddr;
  if (Info.ServerId != 0) {
    I->ServerAddress = Info.ServerId;
  }
  I->RouterAddress = Info.Router;
  // IP4_MASK_NUM is the answer for a mask whose bits are not contiguous. The address class then
  // decides, as it does when no mask came: a first byte of 10 is class A and gives 0xFF000000.
  if (Info.HasNetmask && Ip4MaskLength(Info.Netmask) != IP4_MASK_NUM) {
    I->SubnetMask = Info.Netmask;
  } else {
    UINT32 Class = Ip4AddressClass(Yiaddr);
    I->SubnetMask = Class == IP4_ADDR_CLASSA ? 0xFF000000u : Class == IP4_ADDR_CLASSB ? 0xFFFF0000u : 0xFFFFFF00u;
  }
  I->LeaseTime = Info.Lease;
  I->LeaseStart = I->Now;
  // An infinite lease puts all three times at the largest value, which the clock does not reach,
  // so OnTick leaves the state at Bound.
  if (Info.Lease == 0xFFFFFFFFu) {
    I->T1At = I->T2At = I->ExpireAt = ~0ull;
  } else {
    UINT64 Lease = Info.Lease;
    UINT64 T1 = Info.HasT1 ? Info.T1 : Lease / 2;
    UINT64 T2 = Info.HasT2 ? Info.T2 : Lease * 7 / 8;
    // Times that are out of order are replaced as a pair. For a lease of 3600 seconds with T1
    // given as 3400 and no T2, T2 defaults to 3150, T1 exceeds it, and the result is 1800 and
    // 3150.
    if (T2 > Lease || T1 > T2) {
      T1 = Lease / 2;
      T2 = Lease * 7 / 8;
    }
    I->T1At = I->Now + Seconds(T1);
    I->T2At = I->Now + Seconds(T2);
    I->ExpireAt = I->Now + Seconds(Lease);
  }
  // The state, the times and the new station address are set before the caller hears of the lease,
  // first through the callback and then through End's event.
  I->State = Dhcp4Bound;
  (VOID) IoBind(I, I->ClientAddress, I->SubnetMask);
  (VOID) Notify(I, Dhcp4BoundCompleted, I->Reply);
  End(I, EFI_SUCCESS);
}

VOID OnReceive(UDP_IO *, EFI_STATUS Status, const EFI_UDP4_SESSION_DATA *Session, const UINT8 *Message, UINT32 Length,
               VOID *Context) {
  auto *I = static_cast<DHCP4_INSTANCE *>(Context);
  if (EFI_ERROR(Status) || Message == nullptr || Length < DHCP4_HEADER_SIZE + 4 || Message[0] != DHCP4_OP_REPLY ||
      Message[2] != 6 || NetGet32(Message + 4) != I->Xid || CompareMem(Message + 28, &I->Mac, 6) != 0) {
    return;
  }
  DHCP4_REPLY_INFO Info;
  if (EFI_ERROR(Dhcp4ReadReply(Message, Length, &Info))) {
    return;
  }
  switch (I->State) {
    case Dhcp4Selecting: {
      UINT32 Yiaddr = NetGet32(Message + 16);
      if (Info.Type != DHCP4_MSG_OFFER || Info.ServerId == 0 || !Ip4IsUnicast(Yiaddr, 0)) {
        return;
      }
      EFI_DHCP4_PACKET *Packet = NewPacket(Message, Length);
      if (Packet == nullptr) {
        return;
      }
      EFI_STATUS Answer = Notify(I, Dhcp4RcvdOffer, Packet);
      if (Answer == EFI_ABORTED) {
        FreePool(Packet);
        End(I, EFI_ABORTED);
        return;
      }
      if (Answer == EFI_NOT_READY) {
        // The caller wants to see more offers: the first is kept for the
        // end of the wait.
        if (I->Offer == nullptr) {
          I->Offer = Packet;
        } else {
          FreePool(Packet);
        }
        return;
      }
      FreePool(I->Offer);
      I->Offer = Packet;
      SelectOffer(I);
      return;
    }
    case Dhcp4Requesting:
    case Dhcp4Rebooting:
    case Dhcp4Renewing:
    case Dhcp4Rebinding:
      // While Requesting, replies from servers other than the chosen one are ignored. In the other
      // three states a different server may answer, and Bind then takes over its id.
      if (I->State == Dhcp4Requesting && Info.ServerId != I->ServerAddress) {
        return;
      }
      if (Info.Type == DHCP4_MSG_ACK) {
        Bind(I, Message, Length, Info);
      } else if (Info.Type == DHCP4_MSG_NAK) {
        EFI_DHCP4_PACKET *Packet = NewPacket(Message, Length);
        (VOID) Notify(I, Dhcp4RcvdNak, Packet);
        FreePool(Packet);
        // A refused renewal loses an address in use, so the callback is told. While Requesting or
        // Rebooting there is no lease to lose, and discovery simply starts again.
        if (I->State == Dhcp4Renewing || I->State == Dhcp4Rebinding) {
          AddressLost(I);
        } else if (EFI_ERROR(StartDiscover(I))) {
          End(I, EFI_NO_MAPPING);
        }
      }
      return;
    default:
      (VOID) Session;
      return;
  }
}

VOID EFIAPI OnTick(EFI_EVENT, VOID *Context) {
  auto *I = static_cast<DHCP4_INSTANCE *>(Context);
  I->Now++;
  switch (I->State) {
    case Dhcp4Selecting:
      if (I->Now < I->RetryAt) {
        return;
      }
      // The wait for offers is over: one kept after EFI_NOT_READY is taken now, and without one
      // the discover is repeated until the tries run out.
      if (I->Offer != nullptr) {
        SelectOffer(I);
      } else if (I->Tries < I->TryLimit) {
        (VOID) Send(I, DHCP4_MSG_DISCOVER);
      } else {
        End(I, EFI_TIMEOUT);
      }
      return;
    case Dhcp4Requesting:
    case Dhcp4Rebooting:
      if (I->Now < I->RetryAt) {
        return;
      }
      if (I->Tries < I->TryLimit) {
        (VOID) Send(I, DHCP4_MSG_REQUEST);
      } else {
        End(I, EFI_TIMEOUT);
      }
      return;
    case Dhcp4Bound:
      if (I->Now >= I->T1At) {
        I->State = Dhcp4Renewing;
        I->FailState = Dhcp4Bound;
        (VOID) Notify(I, Dhcp4EnterRenewing, nullptr);
        // Zero switches Send to the renewal spacing and turns off the give-up test below, so the
        // attempts can go on until the lease expires.
        I->TryLimit = 0;
        I->Tries = 0;
        (VOID) Send(I, DHCP4_MSG_REQUEST);
      }
      return;
    case Dhcp4Renewing:
    case Dhcp4Rebinding:
      if (I->Now >= I->ExpireAt) {
        AddressLost(I);
        return;
      }
      if (I->State == Dhcp4Renewing && I->Now >= I->T2At) {
        I->State = Dhcp4Rebinding;
        (VOID) Notify(I, Dhcp4EnterRebinding, nullptr);
        // Lets the test below pass in this same tick, so the first broadcast request is not held
        // back by the wait set for the last unicast one.
        I->RetryAt = I->Now;
      }
      if (I->Now < I->RetryAt) {
        return;
      }
      if (I->TryLimit != 0 && I->Tries >= I->TryLimit) {
        // A renewal the caller asked for gives up; the lease stands.
        I->State = Dhcp4Bound;
        End(I, EFI_TIMEOUT);
        return;
      }
      (VOID) Send(I, DHCP4_MSG_REQUEST);
      return;
    default:
      return;
  }
}

// Creates the UDP child and the tick timer on first use and keeps them for later starts; the
// hardware address is read once, with the child. A failure may leave one of them in place, which
// Dhcp4Start clears through Halt.
EFI_STATUS EnsureIo(DHCP4_INSTANCE *I) {
  if (I->Io == nullptr) {
    UDP_SERVICE *Service = I->Child.Service;
    EFI_STATUS Status =
        UdpIoCreate(Service->ControllerHandle, Service->ImageHandle, I->Child.Handle, OnReceive, I, &I->Io);
    if (EFI_ERROR(Status)) {
      I->Io = nullptr;
      return Status;
    }
    EFI_SIMPLE_NETWORK_MODE Snp;
    Status = I->Io->Udp->GetModeData(I->Io->Udp, nullptr, nullptr, nullptr, &Snp);
    if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) {
      return Status;
    }
    I->Mac = Snp.CurrentAddress;
  }
  if (I->Timer == nullptr) {
    EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTick, I, &I->Timer);
    if (EFI_ERROR(Status)) {
      I->Timer = nullptr;
      return Status;
    }
    Status = gBS->SetTimer(I->Timer, TimerPeriodic, DHCP4_TICK);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Runs the firmware until the process ends; the caller's level must let
// the timers and the network completions run.
EFI_STATUS Wait(DHCP4_INSTANCE *I) {
  // Done is set by End, also when Halt cuts the process short. Stall counts microseconds, so the
  // loop looks about every 10 ms.
  while (!I->Done) {
    if (I->Io != nullptr) {
      UdpIoPoll(I->Io);
    }
    if (!I->Done) {
      gBS->Stall(10000);
    }
  }
  return I->Result;
}

// The timer is closed first, so no tick finds the instance half taken down. A process still
// running ends with EFI_ABORTED, and End then overwrites State with FailState, so callers set
// their own state afterwards.
VOID Halt(DHCP4_INSTANCE *I) {
  if (I->Timer != nullptr) {
    gBS->CloseEvent(I->Timer);
    I->Timer = nullptr;
  }
  if (I->Io != nullptr) {
    UdpIoDestroy(I->Io);
    I->Io = nullptr;
  }
  I->IoStation = 0;
  FreePool(I->Offer);
  I->Offer = nullptr;
  if (!I->Done) {
    End(I, EFI_ABORTED);
  }
}

EFI_STATUS EFIAPI Dhcp4GetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Mode) {
  if (This == nullptr || Mode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  DHCP4_INSTANCE *I = Dhcp4InstanceFromProtocol(This);
  ZeroMem(Mode, sizeof(*Mode));
  Mode->State = I->State;
  // The pointers inside, like ReplyPacket below, lead to the instance's own memory: the caller
  // must not free them, and they last only until the configuration or the lease changes.
  Mode->ConfigData = I->Config;
  Mode->ClientAddress = NetAddrFromHost(I->ClientAddress);
  Mode->ClientMacAddress = I->Mac;
  Mode->ServerAddress = NetAddrFromHost(I->ServerAddress);
  Mode->RouterAddress = NetAddrFromHost(I->RouterAddress);
  Mode->SubnetMask = NetAddrFromHost(I->SubnetMask);
  Mode->LeaseTime = I->LeaseTime;
  Mode->ReplyPacket = I->Reply;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4Configure(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_CONFIG_DATA *C) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (C != nullptr) {
    if ((C->DiscoverTryCount != 0 && C->DiscoverTimeout == nullptr) ||
        (C->RequestTryCount != 0 && C->RequestTimeout == nullptr) ||
        (C->OptionCount != 0 && C->OptionList == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    for (UINT32 Index = 0; Index < C->OptionCount; Index++) {
      if (C->OptionList[Index] == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
    }
    UINT32 Client = NetAddrToHost(C->ClientAddress);
    if (Client != 0 && !Ip4IsUnicast(Client, 0)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  TplGuard Guard(TPL_CALLBACK);
  DHCP4_INSTANCE *I = Dhcp4InstanceFromProtocol(This);
  // Refused during an exchange, the automatic renewal included, because Send and BuildMessage read
  // the timeouts and options from Config at each try.
  if (I->State != Dhcp4Stopped && I->State != Dhcp4Init && I->State != Dhcp4InitReboot && I->State != Dhcp4Bound) {
    return EFI_ACCESS_DENIED;
  }
  if (C == nullptr) {
    Halt(I);
    ForgetLease(I);
    FreeConfig(&I->Config);
    I->Configured = FALSE;
    I->State = Dhcp4Stopped;
    return EFI_SUCCESS;
  }
  // The copy is made before the old configuration is freed, so running out of memory leaves the
  // present one in force.
  EFI_DHCP4_CONFIG_DATA Copy;
  EFI_STATUS Status = CopyConfig(&Copy, C);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FreeConfig(&I->Config);
  I->Config = Copy;
  I->Configured = TRUE;
  // A lease in use survives, and the new settings apply from the next exchange. Otherwise a
  // nonzero client address selects the InitReboot path, which asks for that address without
  // discovery.
  if (I->State != Dhcp4Bound) {
    I->State = NetAddrToHost(C->ClientAddress) != 0 ? Dhcp4InitReboot : Dhcp4Init;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4Start(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP4_INSTANCE *I = Dhcp4InstanceFromProtocol(This);
  {
    // The guard's scope ends before Wait is called. With TPL_CALLBACK still held there, OnTick
    // could not run and the wait would not end.
    TplGuard Guard(TPL_CALLBACK);
    if (I->State == Dhcp4Stopped) {
      return EFI_NOT_STARTED;
    }
    if (I->State != Dhcp4Init && I->State != Dhcp4InitReboot) {
      return EFI_ALREADY_STARTED;
    }
    EFI_STATUS Status = EnsureIo(I);
    if (EFI_ERROR(Status)) {
      Halt(I);
      return Status;
    }
    I->Done = FALSE;
    I->Result = EFI_NOT_READY;
    I->CompletionEvent = CompletionEvent;
    I->FailState = Dhcp4Init;
    if (I->State == Dhcp4InitReboot) {
      I->Xid = RandomSeed();
      I->ProcessStart = I->Now;
      Status = IoBind(I, 0, 0);
      if (!EFI_ERROR(Status)) {
        I->State = Dhcp4Rebooting;
        ResetRetry(I, FALSE);
        Status = Send(I, DHCP4_MSG_REQUEST);
      }
    } else {
      Status = StartDiscover(I);
    }
    if (EFI_ERROR(Status)) {
      I->CompletionEvent = nullptr;
      I->Done = TRUE;
      // The state is Init even after a failed reboot attempt, so the next start discovers instead
      // of asking for the configured address again.
      I->State = Dhcp4Init;
      return Status;
    }
    (VOID) DispatchDeferred();
  }
  return CompletionEvent != nullptr ? EFI_SUCCESS : Wait(I);
}

EFI_STATUS EFIAPI Dhcp4RenewRebind(EFI_DHCP4_PROTOCOL *This, BOOLEAN RebindRequest, EFI_EVENT CompletionEvent) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP4_INSTANCE *I = Dhcp4InstanceFromProtocol(This);
  {
    TplGuard Guard(TPL_CALLBACK);
    if (I->State == Dhcp4Stopped) {
      return EFI_NOT_STARTED;
    }
    if (I->State != Dhcp4Bound) {
      return EFI_ACCESS_DENIED;
    }
    // The state is set first because Send chooses unicast or broadcast by it. ResetRetry then
    // gives a limited series; when that runs out, OnTick reports EFI_TIMEOUT and the lease stands.
    I->State = RebindRequest ? Dhcp4Rebinding : Dhcp4Renewing;
    I->FailState = Dhcp4Bound;
    I->Done = FALSE;
    I->Result = EFI_NOT_READY;
    I->CompletionEvent = CompletionEvent;
    (VOID) Notify(I, RebindRequest ? Dhcp4EnterRebinding : Dhcp4EnterRenewing, nullptr);
    ResetRetry(I, FALSE);
    EFI_STATUS Status = Send(I, DHCP4_MSG_REQUEST);
    if (EFI_ERROR(Status)) {
      I->CompletionEvent = nullptr;
      I->Done = TRUE;
      I->State = Dhcp4Bound;
      return Status;
    }
    (VOID) DispatchDeferred();
  }
  return CompletionEvent != nullptr ? EFI_SUCCESS : Wait(I);
}

EFI_STATUS EFIAPI Dhcp4Release(EFI_DHCP4_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  DHCP4_INSTANCE *I = Dhcp4InstanceFromProtocol(This);
  if (I->State != Dhcp4Bound && I->State != Dhcp4Renewing && I->State != Dhcp4Rebinding) {
    return EFI_ACCESS_DENIED;
  }
  I->TryLimit = 1;
  // Sent before ForgetLease, since the message and its destination come from the addresses that
  // call clears.
  EFI_STATUS Status = Send(I, DHCP4_MSG_RELEASE);
  (VOID) DispatchDeferred();
  // A renewal still being waited for ends as aborted. End sets State to FailState, so Init is
  // assigned only after it.
  if (!I->Done) {
    End(I, EFI_ABORTED);
  }
  ForgetLease(I);
  (VOID) IoBind(I, 0, 0);
  I->State = Dhcp4Init;
  return Status;
}

EFI_STATUS EFIAPI Dhcp4Stop(EFI_DHCP4_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  DHCP4_INSTANCE *I = Dhcp4InstanceFromProtocol(This);
  Halt(I);
  ForgetLease(I);
  // The configuration stays in memory, but Dhcp4Start refuses in this state until Dhcp4Configure
  // is called again.
  I->State = Dhcp4Stopped;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4Build(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Seed, UINT32 DeleteCount, UINT8 *DeleteList,
                             UINT32 AppendCount, EFI_DHCP4_PACKET_OPTION *AppendList[],
                             EFI_DHCP4_PACKET **NewPacketOut) {
  if (This == nullptr || Seed == nullptr || NewPacketOut == nullptr || (DeleteCount != 0 && DeleteList == nullptr) ||
      (AppendCount != 0 && AppendList == nullptr) || (DeleteCount == 0 && AppendCount == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Count = 0;
  // The first pass has no list and serves to count the options; only EFI_INVALID_PARAMETER is
  // taken as a bad packet. The extra slot keeps the allocation below from having size zero.
  if (Dhcp4ParsePacket(Seed, &Count, nullptr) == EFI_INVALID_PARAMETER) {
    return EFI_INVALID_PARAMETER;
  }
  auto **Seeded = static_cast<EFI_DHCP4_PACKET_OPTION **>(AllocateZeroPool((Count + 1) * sizeof(VOID *)));
  if (Seeded == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  (VOID) Dhcp4ParsePacket(Seed, &Count, Seeded);
  // Room counts the header, the magic, the end tag and each seeded option, even one dropped later,
  // so it is an upper bound for what is written.
  UINT32 Room = DHCP4_HEADER_SIZE + 4 + 1;
  for (UINT32 Index = 0; Index < Count; Index++) Room += 2u + Seeded[Index]->Length;
  for (UINT32 Index = 0; Index < AppendCount; Index++) {
    if (AppendList[Index] == nullptr) {
      FreePool(Seeded);
      return EFI_INVALID_PARAMETER;
    }
    Room += 2u + AppendList[Index]->Length;
  }
  UINT32 Size = 2 * sizeof(UINT32) + MAX(Room, static_cast<UINT32>(DHCP4_MIN_PACKET));
  auto *Out = static_cast<EFI_DHCP4_PACKET *>(AllocateZeroPool(Size));
  if (Out == nullptr) {
    FreePool(Seeded);
    return EFI_OUT_OF_RESOURCES;
  }
  Out->Size = Size;
  UINT8 *Message = MessageOf(Out);
  CopyMem(Message, MessageOf(Seed), DHCP4_HEADER_SIZE + 4);
  UINT8 *P = Message + DHCP4_HEADER_SIZE + 4;
  // A seeded option is kept if it is neither deleted nor replaced by an appended one with the same
  // tag. Overload is dropped too, because the fields it refers to are cleared below.
  auto Wanted = [&](UINT8 Tag) -> BOOLEAN {
    for (UINT32 D = 0; D < DeleteCount; D++)
      if (DeleteList[D] == Tag) return FALSE;
    for (UINT32 A = 0; A < AppendCount; A++)
      if (AppendList[A]->OpCode == Tag) return FALSE;
    return Tag != DHCP4_TAG_OVERLOAD;
  };
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Wanted(Seeded[Index]->OpCode)) {
      CopyMem(P, Seeded[Index], 2u + Seeded[Index]->Length);
      P += 2u + Seeded[Index]->Length;
    }
  }
  for (UINT32 Index = 0; Index < AppendCount; Index++) {
    CopyMem(P, AppendList[Index], 2u + AppendList[Index]->Length);
    P += 2u + AppendList[Index]->Length;
  }
  *P++ = DHCP4_TAG_END;
  // The overloaded fields were read into the list; they go out empty.
  ZeroMem(Message + 44, 64 + 128);
  Out->Length = MAX(static_cast<UINT32>(P - Message), static_cast<UINT32>(DHCP4_MIN_PACKET));
  FreePool(Seeded);
  *NewPacketOut = Out;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4TransmitReceive(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token) {
  if (This == nullptr || Token == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Dhcp4Parse(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet, UINT32 *OptionCount,
                             EFI_DHCP4_PACKET_OPTION *PacketOptionList[]) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Dhcp4ParsePacket(Packet, OptionCount, PacketOptionList);
}

}  // namespace

// The initialiser goes by position, so the functions must stay in the member order of
// EFI_DHCP4_PROTOCOL.
const EFI_DHCP4_PROTOCOL mDhcp4ProtocolTemplate = {Dhcp4GetModeData, Dhcp4Configure,       Dhcp4Start,
                                                   Dhcp4RenewRebind, Dhcp4Release,         Dhcp4Stop,
                                                   Dhcp4Build,       Dhcp4TransmitReceive, Dhcp4Parse};

// Unlike Dhcp4Stop this frees the configuration too. Halt has to come first, since the timer and
// the receive callback use what is freed after it.
VOID Dhcp4InstanceClean(DHCP4_INSTANCE *I) {
  TplGuard Guard(TPL_CALLBACK);
  Halt(I);
  ForgetLease(I);
  FreeConfig(&I->Config);
  I->State = Dhcp4Stopped;
}
