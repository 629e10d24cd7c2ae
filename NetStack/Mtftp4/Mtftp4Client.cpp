// The TFTP client of one child: the members of EFI_MTFTP4_PROTOCOL, reads
// with option negotiation (block size, window size, timeout, transfer
// size) and lock-step fallback, retries on a 100 ms clock of its own.
#include "Mtftp4Impl.h"

namespace {

// These arrays serve twice: Begin appends the names to requests, and Mtftp4GetModeData hands out
// pointers to them, so they must outlive any call.
UINT8 mBlkSizeName[] = "blksize";
UINT8 mTimeoutName[] = "timeout";
UINT8 mTSizeName[] = "tsize";
UINT8 mWindowName[] = "windowsize";
UINT8 *mSupportedOptions[] = {mBlkSizeName, mTimeoutName, mTSizeName, mWindowName};

UINT16 Opcode(const UINT8 *P) { return NetGet16(P); }

// The send status is dropped on purpose: a failed send counts as a lost datagram, and OnTick
// repeats whatever went through SendKept.
VOID SendRaw(MTFTP4_INSTANCE *I, const UINT8 *Packet, UINT32 Length, UINT16 Port) {
  (VOID) UdpIoSend(I->Io, I->Server, Port, I->Gateway, Packet, Length);
}

// Sends a packet that a timeout repeats.
VOID SendKept(MTFTP4_INSTANCE *I, const UINT8 *Packet, UINT32 Length) {
  // The callers pass stack buffers, so OnTick needs a copy to repeat. The longest packet kept is
  // the read request, at most MTFTP4_MAX_REQUEST bytes.
  CopyMem(I->LastSent, Packet, Length);
  I->LastSentLength = Length;
  I->Idle = 0;
  // TransferPort stays zero until the server's first answer, so the request goes to the server's
  // well-known port and all later packets to the port that answered.
  SendRaw(I, Packet, Length, I->TransferPort != 0 ? I->TransferPort : I->ServerPort);
}

// Block is the full 64-bit count, but the wire carries its low 16 bits: block 65536 is
// acknowledged as 0 and 65537 as 1.
VOID SendAck(MTFTP4_INSTANCE *I, UINT64 Block) {
  UINT8 Ack[4];
  NetPut16(Ack, EFI_MTFTP4_OPCODE_ACK);
  NetPut16(Ack + 2, static_cast<UINT16>(Block));
  SendKept(I, Ack, sizeof(Ack));
}

// Not kept for repetition, and the port is a parameter, so a stranger can be answered without
// disturbing the running transfer. Text is cut after 59 characters: 4 header bytes, 59 of text and
// the terminator fill the 64.
VOID SendError(MTFTP4_INSTANCE *I, UINT16 Code, const char *Text, UINT16 Port) {
  UINT8 Packet[64];
  NetPut16(Packet, EFI_MTFTP4_OPCODE_ERROR);
  NetPut16(Packet + 2, Code);
  UINT32 Length = 4;
  while (*Text != '\0' && Length < sizeof(Packet) - 1) {
    Packet[Length++] = static_cast<UINT8>(*Text++);
  }
  Packet[Length++] = 0;
  SendRaw(I, Packet, Length, Port);
}

// The single way a transfer finishes. A second call does nothing, so callers need not know whether
// the transfer has already ended.
VOID End(MTFTP4_INSTANCE *I, EFI_STATUS Status) {
  if (I->Done || I->Token == nullptr) {
    return;
  }
  // Done makes OnReceive and OnTick ignore whatever still arrives, and lets Wait leave its loop
  // with Result.
  I->Done = TRUE;
  I->Result = Status;
  if (I->Timer != nullptr) {
    gBS->SetTimer(I->Timer, TimerCancel, 0);
  }
  EFI_MTFTP4_TOKEN *Token = I->Token;
  if (!I->GetInfo) {
    if (Token->Buffer != nullptr && Status == EFI_BUFFER_TOO_SMALL) {
      // Tells the caller what size to retry with. With a server-reported size of 5000 that is
      // 5000; without one, TSize is 0 and the end of the block that did not fit is used, which is
      // only a lower bound.
      Token->BufferSize = MAX(I->TSize, I->Received);
    } else if (!EFI_ERROR(Status)) {
      Token->BufferSize = I->Received;
    }
    Token->Status = Status;
    // Cleared before the signal: the event's notification may start the next request at once, and
    // Begin refuses while a token is set. For the same reason nothing of the instance is touched
    // after the signal.
    I->Token = nullptr;
    if (Token->Event != nullptr) {
      gBS->SignalEvent(Token->Event);
    }
  } else {
    // This token lives on the stack of Mtftp4GetInfo, which reads Result instead, so only the
    // pointer is dropped.
    I->Token = nullptr;
  }
}

// Ends the transfer for a fault of the server's: it is told first.
VOID Abort(MTFTP4_INSTANCE *I, UINT16 Code, const char *Text, EFI_STATUS Status) {
  // Sent before End, because the completion event may start another transfer, which resets the
  // ports.
  SendError(I, Code, Text, I->TransferPort != 0 ? I->TransferPort : I->ServerPort);
  End(I, Status);
}

// Lets the caller's CheckPacket veto a packet. FALSE means the transfer has already been ended and
// I->Token is null, so the calling method must return at once.
BOOLEAN Check(MTFTP4_INSTANCE *I, const UINT8 *Packet, UINT32 Length) {
  EFI_MTFTP4_TOKEN *Token = I->Token;
  if (Token->CheckPacket == nullptr) {
    return TRUE;
  }
  // The callback's length is 16 bits wide, so a longer packet is reported as 0xFFFF rather than
  // wrapped. It sees the received bytes themselves, not a copy.
  EFI_STATUS Status = Token->CheckPacket(&I->Mtftp4, Token, static_cast<UINT16>(MIN(Length, 0xFFFFu)),
                                         reinterpret_cast<EFI_MTFTP4_PACKET *>(const_cast<UINT8 *>(Packet)));
  if (EFI_ERROR(Status)) {
    Abort(I, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "User aborted", Status);
    return FALSE;
  }
  return TRUE;
}

// Keeps a copy for Mtftp4GetInfo to hand out. If the allocation fails, InfoPacket stays null and
// InfoLength 0, which OackInput turns into EFI_OUT_OF_RESOURCES.
VOID KeepInfo(MTFTP4_INSTANCE *I, const UINT8 *Packet, UINT32 Length) {
  I->InfoPacket = static_cast<EFI_MTFTP4_PACKET *>(AllocatePool(Length));
  if (I->InfoPacket != nullptr) {
    CopyMem(I->InfoPacket, Packet, Length);
    I->InfoLength = Length;
  }
}

VOID OackInput(MTFTP4_INSTANCE *I, const UINT8 *Packet, UINT32 Length) {
  EFI_MTFTP4_OPTION List[MTFTP4_MAX_OPTIONS];
  UINT32 Count = 0;
  MTFTP4_OPTION_VALUES V;
  // The server may lower a value but not raise it or bring up an option that was not requested. If
  // 1024 was asked as block size, 512 is accepted and 2048 aborts. Count is tested apart from the
  // status so that no entry beyond List is read.
  if (EFI_ERROR(Mtftp4SplitOptions(Packet, Length, List, MTFTP4_MAX_OPTIONS, &Count)) || Count > MTFTP4_MAX_OPTIONS ||
      EFI_ERROR(Mtftp4ReadOptions(List, Count, &V)) || V.Unknown ||
      (V.BlkSize != 0 && (I->AskedBlkSize == 0 || V.BlkSize > I->AskedBlkSize)) ||
      (V.WindowSize != 0 && (I->AskedWindow == 0 || V.WindowSize > I->AskedWindow)) || (V.HasTSize && !I->AskedTSize)) {
    Abort(I, EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "Bad option acknowledgement", EFI_PROTOCOL_ERROR);
    return;
  }
  if (!Check(I, Packet, Length)) {
    return;
  }
  // The option acknowledgement is all that was wanted; the error packet stops the server from
  // waiting for an ACK and starting the data.
  if (I->GetInfo) {
    KeepInfo(I, Packet, Length);
    SendError(I, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "Information only", I->TransferPort);
    End(I, I->InfoPacket != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
    return;
  }
  I->Started = TRUE;
  // An option the server left out was not accepted, so its default applies even though a larger
  // value was asked for.
  I->BlkSize = V.BlkSize != 0 ? V.BlkSize : MTFTP4_DEFAULT_BLKSIZE;
  I->Window = V.WindowSize != 0 ? V.WindowSize : 1;
  if (V.Timeout != 0) {
    I->TimeoutTicks = V.Timeout * MTFTP4_TICKS_PER_SECOND;
  }
  if (V.HasTSize) {
    I->TSize = V.TSize;
    // Fails before any data flows when the size is known to be too large: with 5000 announced and
    // a 4096-byte buffer, End reports 5000 back in BufferSize.
    if (I->Token->Buffer != nullptr && V.TSize > I->Token->BufferSize) {
      Abort(I, EFI_MTFTP4_ERRORCODE_DISK_FULL, "Buffer too small", EFI_BUFFER_TOO_SMALL);
      return;
    }
  }
  // Acknowledging block 0 accepts the options and makes the server send block 1. It is kept, so a
  // lost one is repeated by OnTick.
  SendAck(I, 0);
}

VOID DataInput(MTFTP4_INSTANCE *I, const UINT8 *Packet, UINT32 Length) {
  if (I->GetInfo) {
    // The server ignores options: there is no information to give.
    Abort(I, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "Information only", EFI_PROTOCOL_ERROR);
    return;
  }
  if (!I->Started) {
    // No OACK: the server took none of the options.
    I->Started = TRUE;
    I->BlkSize = MTFTP4_DEFAULT_BLKSIZE;
    I->Window = 1;
  }
  // OnReceive has dropped packets under 4 bytes, so this cannot wrap. Zero is valid: a file that
  // is an exact multiple of the block size ends with an empty block.
  UINT32 DataLength = Length - 4;
  if (DataLength > I->BlkSize) {
    return;
  }
  UINT16 Block = NetGet16(Packet + 2);
  // Compared in 16 bits so that long files survive the rollover: after LastBlock 65535 the
  // expected number is 0, while the 64-bit LastBlock keeps the offset right.
  if (Block != static_cast<UINT16>(I->LastBlock + 1)) {
    // A repeat or a block after a lost one: the last in-order block is
    // acknowledged once, and the server goes on from there.
    if (!I->AckedOutOfOrder) {
      // One ACK per gap. If block 5 of a window is lost, blocks 6, 7 and 8 together cause a single
      // ACK of 4; answering each would make the server resend the same window several times. The
      // next in-order block or a timeout clears the flag.
      I->AckedOutOfOrder = TRUE;
      // The server opens a new window after the acknowledged block, so the count towards the next
      // ACK restarts there too.
      I->WindowStart = I->LastBlock;
      SendAck(I, I->LastBlock);
    }
    return;
  }
  // Placed after the order test, so the callback sees no repeated or out-of-order data, and before
  // the copy, so a refused block never reaches the buffer.
  if (!Check(I, Packet, Length)) {
    return;
  }
  EFI_MTFTP4_TOKEN *Token = I->Token;
  // LastBlock still counts only the blocks before this one, all of them full since a short one
  // ends the transfer. With 512-byte blocks and LastBlock 3, the data goes to offset 1536.
  UINT64 Offset = I->LastBlock * I->BlkSize;
  if (Token->Buffer != nullptr) {
    if (Offset + DataLength > Token->BufferSize) {
      // Records how far the file reaches at least, for End to report; nothing of this block is
      // written.
      I->Received = Offset + DataLength;
      Abort(I, EFI_MTFTP4_ERRORCODE_DISK_FULL, "Buffer too small", EFI_BUFFER_TOO_SMALL);
      return;
    }
    CopyMem(static_cast<UINT8 *>(Token->Buffer) + Offset, Packet + 4, DataLength);
  }
  I->LastBlock++;
  I->Received = Offset + DataLength;
  I->AckedOutOfOrder = FALSE;
  I->Idle = 0;
  // Progress clears the tries, so TryCount limits consecutive silent timeouts, not those of the
  // whole transfer.
  I->Tries = 0;
  // A block shorter than BlkSize is the last and is acknowledged wherever it falls in the window.
  // The ACK must precede End, which may let a new transfer begin.
  if (DataLength < I->BlkSize) {
    SendAck(I, I->LastBlock);
    End(I, EFI_SUCCESS);
    return;
  }
  // With a window of 4 starting at 0, blocks 1 to 3 pass silently and block 4 (4 - 0 >= 4) is
  // acknowledged. A window of 1 gives lock-step, one ACK per block.
  if (I->LastBlock - I->WindowStart >= I->Window) {
    I->WindowStart = I->LastBlock;
    SendAck(I, I->LastBlock);
  }
}

VOID OnReceive(UDP_IO *, EFI_STATUS Status, const EFI_UDP4_SESSION_DATA *Session, const UINT8 *Packet, UINT32 Length,
               VOID *Context) {
  auto *I = static_cast<MTFTP4_INSTANCE *>(Context);
  if (EFI_ERROR(Status) || I->Token == nullptr || I->Done) {
    // Only the unreachable errors end the transfer early; other receive errors are left to the
    // timeout.
    if (Status == EFI_PORT_UNREACHABLE || Status == EFI_HOST_UNREACHABLE || Status == EFI_NETWORK_UNREACHABLE) {
      End(I, EFI_ICMP_ERROR);
    }
    return;
  }
  // The length test covers the opcode and block number read further on, and the subtraction in
  // DataInput.
  if (Session == nullptr || NetAddrToHost(Session->SourceAddress) != I->Server || Length < 4) {
    return;
  }
  // The port of the server's first answer is the transfer's.
  if (I->TransferPort == 0) {
    I->TransferPort = Session->SourcePort;
  } else if (Session->SourcePort != I->TransferPort) {
    // A repeated request can make a server answer from two ports. The second is turned away while
    // the first carries on.
    SendError(I, EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID, "Unknown transfer ID", Session->SourcePort);
    return;
  }
  switch (Opcode(Packet)) {
    case EFI_MTFTP4_OPCODE_OACK:
      // Once started, a repeated OACK must not reset the negotiated values; a lost ACK of it is
      // resent by the timer.
      if (!I->Started) {
        OackInput(I, Packet, Length);
      }
      return;
    case EFI_MTFTP4_OPCODE_DATA:
      DataInput(I, Packet, Length);
      return;
    case EFI_MTFTP4_OPCODE_ERROR:
      // If the callback refuses, Check has already ended the transfer with the callback's own
      // status.
      if (Check(I, Packet, Length)) {
        if (I->GetInfo) {
          KeepInfo(I, Packet, Length);
        }
        End(I, EFI_TFTP_ERROR);
      }
      return;
    default:
      return;
  }
}

VOID EFIAPI OnTick(EFI_EVENT, VOID *Context) {
  auto *I = static_cast<MTFTP4_INSTANCE *>(Context);
  // Idle counts ticks since the last kept send, accepted block or timeout. With TimeoutTicks at 30
  // and a 100 ms tick, the steps below run after 3 seconds of silence.
  if (I->Token == nullptr || I->Done || ++I->Idle < I->TimeoutTicks) {
    return;
  }
  I->Idle = 0;
  if (!I->GetInfo && I->Token->TimeoutCallback != nullptr) {
    EFI_STATUS Status = I->Token->TimeoutCallback(&I->Mtftp4, I->Token);
    if (EFI_ERROR(Status)) {
      Abort(I, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "User aborted", Status);
      return;
    }
  }
  // TryCount includes the first sending: with 3, the first two timeouts resend and the third ends
  // the transfer.
  if (++I->Tries >= I->TryCount) {
    End(I, EFI_TIMEOUT);
    return;
  }
  // The ACK sent for a gap may itself have been lost, so another out-of-order block may trigger
  // one again.
  I->AckedOutOfOrder = FALSE;
  // SendRaw rather than SendKept, which would copy LastSent onto itself.
  SendRaw(I, I->LastSent, I->LastSentLength, I->TransferPort != 0 ? I->TransferPort : I->ServerPort);
}

// Adds a string with its terminator, which is what separates the fields of a TFTP request. When it
// does not fit, Out and Length are left as they were.
BOOLEAN Append(UINT8 *Out, UINT32 *Length, const UINT8 *Text) {
  UINT32 L = static_cast<UINT32>(AsciiStrLen(reinterpret_cast<const CHAR8 *>(Text)));
  if (*Length + L + 1 > MTFTP4_MAX_REQUEST) {
    return FALSE;
  }
  CopyMem(Out + *Length, Text, L + 1);
  *Length += L + 1;
  return TRUE;
}

// Digits come out lowest first and are then reversed: 1024 is collected as 4, 2, 0, 1. A 32-bit
// value has at most ten digits, so 12 bytes suffice here and in Out; the do loop makes 0 print as
// "0".
VOID Decimal(UINT32 Value, UINT8 *Out) {
  UINT8 Digits[12];
  UINT32 N = 0;
  do {
    Digits[N++] = static_cast<UINT8>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  for (UINT32 Index = 0; Index < N; Index++) Out[Index] = Digits[N - 1 - Index];
  Out[N] = 0;
}

// Starts a read request (ReadFile, or GetInfo when Info).
EFI_STATUS Begin(MTFTP4_INSTANCE *I, EFI_MTFTP4_TOKEN *Token, BOOLEAN Info) {
  if (Token->Filename == nullptr || (Token->OptionCount != 0 && Token->OptionList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  MTFTP4_OPTION_VALUES Asked;
  if (EFI_ERROR(Mtftp4ReadOptions(Token->OptionList, Token->OptionCount, &Asked))) {
    return EFI_INVALID_PARAMETER;
  }
  if (Asked.Unknown) {
    return EFI_UNSUPPORTED;
  }
  if (!I->Configured) {
    return EFI_NOT_STARTED;
  }
  if (I->Token != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  UINT8 Request[MTFTP4_MAX_REQUEST];
  UINT32 Length = 2;
  NetPut16(Request, EFI_MTFTP4_OPCODE_RRQ);
  static UINT8 Octet[] = "octet";
  if (!Append(Request, &Length, Token->Filename) ||
      !Append(Request, &Length, Token->ModeStr != nullptr ? Token->ModeStr : Octet)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  for (UINT32 Index = 0; Index < Token->OptionCount; Index++) {
    if (!Append(Request, &Length, Token->OptionList[Index].OptionStr) ||
        !Append(Request, &Length, Token->OptionList[Index].ValueStr)) {
      return EFI_BAD_BUFFER_SIZE;
    }
  }
  // OackInput measures the server's answer against these, so they must match what the request
  // really carries, including the options added below.
  I->AskedBlkSize = Asked.BlkSize;
  I->AskedWindow = Asked.WindowSize;
  I->AskedTSize = Asked.HasTSize;
  // An information request carries just the caller's options; a read also asks for a larger block
  // and a window unless the caller chose its own.
  if (!Info) {
    UINT8 Value[12];
    if (Asked.BlkSize == 0) {
      Decimal(MTFTP4_WANTED_BLKSIZE, Value);
      if (!Append(Request, &Length, mBlkSizeName) || !Append(Request, &Length, Value)) return EFI_BAD_BUFFER_SIZE;
      I->AskedBlkSize = MTFTP4_WANTED_BLKSIZE;
    }
    if (Asked.WindowSize == 0) {
      Decimal(MTFTP4_WANTED_WINDOW, Value);
      if (!Append(Request, &Length, mWindowName) || !Append(Request, &Length, Value)) return EFI_BAD_BUFFER_SIZE;
      I->AskedWindow = MTFTP4_WANTED_WINDOW;
    }
  }
  const EFI_MTFTP4_CONFIG_DATA &C = I->Config;
  const EFI_MTFTP4_OVERRIDE_DATA *O = Token->OverrideData;
  // Here and below each field is resolved on its own: a nonzero override wins, then the
  // configuration, then any default. An override TryCount of 0 with a configured 5 gives 5.
  I->Server = NetAddrToHost(O != nullptr && NetAddrToHost(O->ServerIp) != 0 ? O->ServerIp : C.ServerIp);
  I->ServerPort = O != nullptr && O->ServerPort != 0 ? O->ServerPort
                  : C.InitialServerPort != 0         ? C.InitialServerPort
                                                     : MTFTP4_SERVER_PORT;
  I->Gateway = NetAddrToHost(O != nullptr && NetAddrToHost(O->GatewayIp) != 0 ? O->GatewayIp : C.GatewayIp);
  I->TryCount = O != nullptr && O->TryCount != 0 ? O->TryCount : C.TryCount != 0 ? C.TryCount : MTFTP4_DEFAULT_TRIES;
  UINT32 Timeout = O != nullptr && O->TimeoutValue != 0 ? O->TimeoutValue
                   : C.TimeoutValue != 0                ? C.TimeoutValue
                                                        : MTFTP4_DEFAULT_TIMEOUT;
  I->TimeoutTicks = Timeout * MTFTP4_TICKS_PER_SECOND;
  // A timeout option in the request also sets the local retry clock, ahead of the override and the
  // configuration.
  if (Asked.Timeout != 0) {
    I->TimeoutTicks = Asked.Timeout * MTFTP4_TICKS_PER_SECOND;
  }

  // A new local port for each transfer.
  (VOID) UdpIoConfigure(I->Io, nullptr);
  EFI_UDP4_CONFIG_DATA U{};
  U.TimeToLive = 64;
  U.UseDefaultAddress = C.UseDefaultSetting;
  U.StationAddress = C.StationIp;
  U.SubnetMask = C.SubnetMask;
  U.StationPort = C.LocalPort;
  EFI_STATUS Status = UdpIoConfigure(I->Io, &U);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // From here OnReceive and OnTick act on the instance. Both callers hold TPL_CALLBACK, the level
  // OnTick runs at, so no tick sees the fields half reset.
  I->Token = Token;
  I->GetInfo = Info;
  I->Done = FALSE;
  I->Result = EFI_NOT_READY;
  I->TransferPort = 0;
  I->Started = FALSE;
  I->Tries = 0;
  I->LastBlock = I->WindowStart = I->Received = I->TSize = 0;
  I->AckedOutOfOrder = FALSE;
  I->BlkSize = MTFTP4_DEFAULT_BLKSIZE;
  I->Window = 1;
  I->InfoPacket = nullptr;
  I->InfoLength = 0;
  Token->Status = EFI_NOT_READY;
  Status = gBS->SetTimer(I->Timer, TimerPeriodic, MTFTP4_TICK);
  if (EFI_ERROR(Status)) {
    // Gives the token back, or every later request would be refused as already started.
    I->Token = nullptr;
    return Status;
  }
  SendKept(I, Request, Length);
  (VOID) DispatchDeferred();
  return EFI_SUCCESS;
}

// A blocking call polls the link: in lock-step each block waits for the
// poll after its arrival, so the pause between polls stays short.
EFI_STATUS Wait(MTFTP4_INSTANCE *I) {
  // Must be called after the TPL_CALLBACK guard is released: OnTick runs at that level, and
  // without it a silent server would keep this loop going forever.
  while (!I->Done) {
    UdpIoPoll(I->Io);
    if (!I->Done) {
      gBS->Stall(10);
    }
  }
  return I->Result;
}

EFI_STATUS EFIAPI Mtftp4GetModeData(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_MODE_DATA *Mode) {
  if (This == nullptr || Mode == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  MTFTP4_INSTANCE *I = Mtftp4InstanceFromProtocol(This);
  ZeroMem(Mode, sizeof(*Mode));
  Mode->ConfigData = I->Config;
  Mode->SupportedOptionCount = sizeof(mSupportedOptions) / sizeof(mSupportedOptions[0]);
  Mode->SupportedOptoins = mSupportedOptions;
  // The mode data is filled in either way; the status alone tells whether the instance is
  // configured.
  return I->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS EFIAPI Mtftp4Configure(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_CONFIG_DATA *C) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  MTFTP4_INSTANCE *I = Mtftp4InstanceFromProtocol(This);
  // A null configuration aborts a running transfer and resets the instance, but keeps the UDP
  // child and the timer for the next Configure.
  if (C == nullptr) {
    if (I->Token != nullptr) {
      End(I, EFI_ABORTED);
    }
    I->Configured = FALSE;
    ZeroMem(&I->Config, sizeof(I->Config));
    if (I->Io != nullptr) {
      (VOID) UdpIoConfigure(I->Io, nullptr);
    }
    return EFI_SUCCESS;
  }
  if (I->Token != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  UINT32 Server = NetAddrToHost(C->ServerIp);
  if (!Ip4IsUnicast(Server, 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!C->UseDefaultSetting) {
    UINT32 Station = NetAddrToHost(C->StationIp);
    UINT32 Mask = NetAddrToHost(C->SubnetMask);
    UINT32 Gateway = NetAddrToHost(C->GatewayIp);
    // A gateway is optional, but must share the station's subnet: under a 24-bit mask, third
    // octets 1 and 2 give 1 ^ 2 = 3, not zero, and are refused.
    if (Ip4MaskLength(Mask) == IP4_MASK_NUM || !Ip4IsUnicast(Station, Mask) ||
        (Gateway != 0 && (((Gateway ^ Station) & Mask) != 0 || !Ip4IsUnicast(Gateway, Mask)))) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (I->Io == nullptr) {
    UDP_SERVICE *Service = I->Child.Service;
    EFI_STATUS Status =
        UdpIoCreate(Service->ControllerHandle, Service->ImageHandle, I->Child.Handle, OnReceive, I, &I->Io);
    if (EFI_ERROR(Status)) {
      I->Io = nullptr;
      return Status;
    }
  }
  if (I->Timer == nullptr) {
    EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTick, I, &I->Timer);
    if (EFI_ERROR(Status)) {
      I->Timer = nullptr;
      return Status;
    }
  }
  // Stored only after all checks and allocations, so a failed call leaves the previous
  // configuration in force.
  I->Config = *C;
  I->Configured = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Mtftp4GetInfo(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_OVERRIDE_DATA *OverrideData, UINT8 *Filename,
                                UINT8 *ModeStr, UINT8 OptionCount, EFI_MTFTP4_OPTION *OptionList, UINT32 *PacketLength,
                                EFI_MTFTP4_PACKET **Packet) {
  if (This == nullptr || Filename == nullptr || PacketLength == nullptr ||
      (OptionCount != 0 && OptionList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Packet != nullptr) {
    *Packet = nullptr;
  }
  *PacketLength = 0;
  MTFTP4_INSTANCE *I = Mtftp4InstanceFromProtocol(This);
  // A token on the stack is enough because this call blocks until End has dropped the pointer to
  // it.
  EFI_MTFTP4_TOKEN Token{};
  Token.OverrideData = OverrideData;
  Token.Filename = Filename;
  Token.ModeStr = ModeStr;
  Token.OptionCount = OptionCount;
  Token.OptionList = OptionList;
  {
    TplGuard Guard(TPL_CALLBACK);
    EFI_STATUS Status = Begin(I, &Token, TRUE);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  EFI_STATUS Status = Wait(I);
  *PacketLength = I->InfoLength;
  // The packet passes to the caller, who frees it. It may also be the server's error packet,
  // returned together with EFI_TFTP_ERROR.
  if (Packet != nullptr) {
    *Packet = I->InfoPacket;
  } else {
    FreePool(I->InfoPacket);
  }
  // Forgotten here so that Mtftp4InstanceClean does not free a packet the caller now owns.
  I->InfoPacket = nullptr;
  return Status;
}

EFI_STATUS EFIAPI Mtftp4ParseOptions(EFI_MTFTP4_PROTOCOL *This, UINT32 PacketLen, EFI_MTFTP4_PACKET *Packet,
                                     UINT32 *OptionCount, EFI_MTFTP4_OPTION **OptionList) {
  if (This == nullptr || Packet == nullptr || OptionCount == nullptr || PacketLen < 4) {
    return EFI_INVALID_PARAMETER;
  }
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Packet);
  if (Opcode(Bytes) != EFI_MTFTP4_OPCODE_OACK) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Count = 0;
  // A first pass with no list only counts, so the array can be allocated to size before the second
  // pass fills it. A caller that passes no OptionList gets just the count.
  if (EFI_ERROR(Mtftp4SplitOptions(Bytes, PacketLen, nullptr, 0, &Count))) {
    return EFI_PROTOCOL_ERROR;
  }
  *OptionCount = Count;
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }
  if (OptionList != nullptr) {
    *OptionList = static_cast<EFI_MTFTP4_OPTION *>(AllocatePool(Count * sizeof(EFI_MTFTP4_OPTION)));
    if (*OptionList == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    (VOID) Mtftp4SplitOptions(Bytes, PacketLen, *OptionList, Count, &Count);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Mtftp4ReadFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  if (This == nullptr || Token == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MTFTP4_INSTANCE *I = Mtftp4InstanceFromProtocol(This);
  {
    TplGuard Guard(TPL_CALLBACK);
    EFI_STATUS Status = Begin(I, Token, FALSE);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // With an event the call returns at once and End signals it; without one it blocks. When Begin
  // fails, the status is returned and the event is not signaled.
  return Token->Event != nullptr ? EFI_SUCCESS : Wait(I);
}

EFI_STATUS EFIAPI Mtftp4WriteFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  return This == nullptr || Token == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Mtftp4ReadDirectory(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  return This == nullptr || Token == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Mtftp4Poll(EFI_MTFTP4_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MTFTP4_INSTANCE *I = Mtftp4InstanceFromProtocol(This);
  if (!I->Configured || I->Io == nullptr) {
    return EFI_NOT_STARTED;
  }
  UdpIoPoll(I->Io);
  return EFI_SUCCESS;
}

}  // namespace

// The initializers are positional, so their order must follow the members of EFI_MTFTP4_PROTOCOL.
const EFI_MTFTP4_PROTOCOL mMtftp4ProtocolTemplate = {Mtftp4GetModeData,   Mtftp4Configure, Mtftp4GetInfo,
                                                     Mtftp4ParseOptions,  Mtftp4ReadFile,  Mtftp4WriteFile,
                                                     Mtftp4ReadDirectory, Mtftp4Poll};

VOID Mtftp4InstanceClean(MTFTP4_INSTANCE *I) {
  TplGuard Guard(TPL_CALLBACK);
  // Completes a pending token with EFI_ABORTED while the timer it cancels still exists; does
  // nothing when idle.
  End(I, EFI_ABORTED);
  if (I->Timer != nullptr) {
    // Closed before the UDP child is destroyed, so no tick can send through it afterwards.
    gBS->CloseEvent(I->Timer);
    I->Timer = nullptr;
  }
  if (I->Io != nullptr) {
    UdpIoDestroy(I->Io);
    I->Io = nullptr;
  }
  FreePool(I->InfoPacket);
  I->InfoPacket = nullptr;
}
