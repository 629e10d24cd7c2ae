// MTFTP4: a TFTP client (read requests with the tsize, blksize and timeout
// options) over the controller's own UDP path, resolving the server or
// gateway through the controller's ARP.
#include <Platform/Host/Network/NetInternal.h>

#include <algorithm>
#include <cctype>
#include <string>

// Limits: without configured values, five transmissions of a request, three
// seconds apart; the server's block size at most what fits one frame.
constexpr UINT16 MTFTP_DEFAULT_TRY_COUNT = 5;
constexpr UINT16 MTFTP_DEFAULT_TIMEOUT = 3;
constexpr UINT16 MTFTP_DEFAULT_PORT = 69;
constexpr UINT16 MTFTP_DEFAULT_BLOCK = 512;
// Subtracts a 20-byte IPv4 header and an 8-byte UDP header, leaving the largest TFTP packet that
// needs no fragmentation.
constexpr size_t MTFTP_MAX_PACKET = NET_MTU - 28;

// State of one protocol instance, owned through the controller's Mtftp4Children list. Begin fills
// the transfer fields, Input and Mtftp4Tick advance them, and Finish closes the operation.
// Endpoint is in the controller's UdpEndpoints only while Running is set.
struct Mtftp4Child {
  NetBox<EFI_MTFTP4_PROTOCOL, Mtftp4Child> Box;
  NetController *Ctl;
  EFI_HANDLE Handle;
  bool Configured;
  EFI_MTFTP4_CONFIG_DATA Config;
  UINT32 Station, Mask, Gateway;
  UINT16 LocalPort;
  NetUdpEndpoint Endpoint;
  // The running operation: a ReadFile (Token set) or a GetInfo.
  bool Running;
  bool Done;
  EFI_STATUS Result;
  EFI_MTFTP4_TOKEN *Token;
  // Raised by both Begin and Finish, so an ARP callback that captured an older value knows its
  // operation has ended.
  UINT32 Generation;
  UINT32 Server;
  UINT16 ServerPort;
  UINT16 Tid;  // the server's port for this transfer, 0 until it answers
  UINT32 NextHop;
  HostMac PeerMac;
  bool MacKnown;
  UINT16 Timeout;
  // Counts the transmission already on the wire, so 1 means that no retransmission is left.
  UINT16 TriesLeft;
  UINT64 Deadline;
  // The request or latest ACK, kept whole so that Mtftp4Tick can repeat it. Error packets are
  // never stored here.
  std::vector<UINT8> LastPacket;
  // The upper limit for the block size a server may acknowledge; BlockSize is the one in force.
  UINT16 RequestedBlockSize;
  UINT16 BlockSize;
  // Number of the next block, counted in 64 bits although the wire carries only the low 16.
  UINT64 Expected;
  UINT64 Bytes;
  // Size reported by the server's tsize answer, or 0 when it reported none.
  UINT64 TransferSize;
  bool OackSeen;
  bool DataSeen;
  // The reply kept for GetInfo, either an option acknowledgement or an error packet; it stays
  // empty on a timeout.
  std::vector<UINT8> InfoPacket;
};

namespace {

constexpr UINT32 MTFTP_SIGNATURE = NetSignature('M', 'T', 'F', 'P');
constexpr UINT32 MTFTP_BINDING_SIGNATURE = NetSignature('M', 'T', 'F', 'S');

UINT8 OptBlksize[] = "blksize";
UINT8 OptTimeout[] = "timeout";
UINT8 OptTsize[] = "tsize";
UINT8 *SupportedOptions[] = {OptBlksize, OptTimeout, OptTsize};

Mtftp4Child *ChildOf(EFI_MTFTP4_PROTOCOL *This) { return NetFromProtocol<Mtftp4Child>(This, MTFTP_SIGNATURE); }

bool SameText(const char *A, const char *B) {
  for (; *A && *B; ++A, ++B)
    if (std::tolower(static_cast<unsigned char>(*A)) != std::tolower(static_cast<unsigned char>(*B))) return false;
  // Equal only if both strings ended together: "tsize" against "tsizes" stops with one at its
  // terminator and the other at 's'.
  return *A == *B;
}

bool Supported(const UINT8 *Name) {
  for (UINT8 *S : SupportedOptions)
    if (SameText(reinterpret_cast<const char *>(Name), reinterpret_cast<const char *>(S))) return true;
  return false;
}

// Accepts digits only, so an empty string, a sign or a space fails. Value is written only on
// success.
bool ParseDecimal(const char *Text, UINT64 *Value) {
  if (!*Text) return false;
  UINT64 V = 0;
  for (; *Text; ++Text) {
    // The bound is tested before multiplying, so V * 10 + 9 still fits in 64 bits.
    if (*Text < '0' || *Text > '9' || V > (~0ull - 9) / 10) return false;
    V = V * 10 + static_cast<UINT64>(*Text - '0');
  }
  *Value = V;
  return true;
}

// Splits the name/value strings after the opcode; false when a string is
// not terminated inside the packet or a value is missing.
bool SplitOptions(const UINT8 *P, size_t Length, std::vector<std::pair<const UINT8 *, const UINT8 *>> *Out) {
  // Starts behind the two opcode bytes. With "tsize" and "1000" the index goes from 2 to 8 and
  // then to 13, counting each terminator. The stored pointers refer into P, so the packet must
  // outlive Out.
  size_t I = 2;
  while (I < Length) {
    const UINT8 *Name = P + I;
    const void *End = std::memchr(Name, 0, Length - I);
    if (!End) return false;
    I += static_cast<size_t>(static_cast<const UINT8 *>(End) - Name) + 1;
    // A name that ends exactly at the packet's end has no value behind it.
    if (I >= Length) return false;
    const UINT8 *Value = P + I;
    End = std::memchr(Value, 0, Length - I);
    if (!End) return false;
    I += static_cast<size_t>(static_cast<const UINT8 *>(End) - Value) + 1;
    Out->push_back({Name, Value});
  }
  return true;
}

// Compares the pointer without dereferencing it, so it can be asked about a child that has already
// been freed.
bool Alive(NetController *Ctl, Mtftp4Child *C) {
  return std::find(Ctl->Mtftp4Children.begin(), Ctl->Mtftp4Children.end(), C) != Ctl->Mtftp4Children.end();
}

// Sends LastPacket, first resolving the next hop if its MAC is unknown. While ARP is pending
// nothing goes out; the callback later sends whatever LastPacket holds by then.
void Transmit(Mtftp4Child *C) {
  // The request goes to the well-known or configured port; once the server has answered,
  // everything goes to the port it chose.
  UINT16 Port = C->Tid ? C->Tid : C->ServerPort;
  if (C->MacKnown) {
    NetUdpSend(C->Ctl, C->PeerMac, C->Station, C->LocalPort, C->Server, Port, C->LastPacket.data(),
               C->LastPacket.size());
    return;
  }
  NetController *Ctl = C->Ctl;
  UINT32 Generation = C->Generation;
  HostMac Mac;
  // A true result means Mac is already filled in and the code below sends at once. Retransmissions
  // during a slow ARP exchange can leave several callbacks waiting; the first to succeed sets
  // MacKnown and the others then return without sending.
  bool Now = ArpResolve(Ctl, C->NextHop, C->Station, &Mac, [Ctl, C, Generation](bool Ok, const HostMac &Found) {
    // The child or its operation may be gone by the time ARP answers.
    if (!Ok || !Alive(Ctl, C) || C->Generation != Generation || !C->Running || C->MacKnown) return;
    C->PeerMac = Found;
    C->MacKnown = true;
    Transmit(C);
  });
  if (Now) {
    C->PeerMac = Mac;
    C->MacKnown = true;
    Transmit(C);
  }
}

void Send(Mtftp4Child *C, std::vector<UINT8> Packet) {
  C->LastPacket = std::move(Packet);
  // The deadline runs from here even if ARP has yet to answer, so time spent resolving counts
  // against the timeout.
  C->Deadline = NetNow() + static_cast<UINT64>(C->Timeout) * NET_SECOND;
  Transmit(C);
}

// Goes through Send, so the ACK becomes the packet to repeat if the server falls silent. Block 0
// acknowledges the options rather than data.
void SendAck(Mtftp4Child *C, UINT16 Block) {
  std::vector<UINT8> P(4);
  NetPut16(P.data(), EFI_MTFTP4_OPCODE_ACK);
  NetPut16(P.data() + 2, Block);
  Send(C, std::move(P));
}

// An error packet ends the transfer at the server; nothing answers it.
void SendError(Mtftp4Child *C, UINT16 Code, const char *Message) {
  std::vector<UINT8> P(4);
  NetPut16(P.data(), EFI_MTFTP4_OPCODE_ERROR);
  NetPut16(P.data() + 2, Code);
  // The extra byte copies the terminator, which the error message needs on the wire.
  P.insert(P.end(), Message, Message + std::strlen(Message) + 1);
  if (C->MacKnown && C->Tid)
    NetUdpSend(C->Ctl, C->PeerMac, C->Station, C->LocalPort, C->Server, C->Tid, P.data(), P.size());
}

// The single exit of every operation. A second call does nothing, so the token is completed once.
void Finish(Mtftp4Child *C, EFI_STATUS Status) {
  if (!C->Running) return;
  C->Running = false;
  C->Done = true;
  C->Result = Status;
  ++C->Generation;
  C->Ctl->UdpEndpoints.remove(&C->Endpoint);
  C->LastPacket.clear();
  if (EFI_MTFTP4_TOKEN *T = C->Token) {
    // The child is already idle and detached from the token before the event is signalled, so
    // whoever reacts to it can start the next operation.
    C->Token = nullptr;
    T->Status = Status;
    if (T->Event) NetBs()->SignalEvent(T->Event);
  }
}

// Lets the token's callback veto a packet; an error status makes Input abort the transfer. GetInfo
// has no token, so its packets pass unchecked.
EFI_STATUS Check(Mtftp4Child *C, const UINT8 *P, size_t Length) {
  if (!C->Token || !C->Token->CheckPacket) return EFI_SUCCESS;
  std::vector<UINT8> Copy(P, P + Length);  // the callback gets its own writable packet
  return C->Token->CheckPacket(&C->Box.Protocol, C->Token, static_cast<UINT16>(Length),
                               reinterpret_cast<EFI_MTFTP4_PACKET *>(Copy.data()));
}

void Abort(Mtftp4Child *C, EFI_STATUS Status, UINT16 Code, const char *Message) {
  // The error goes out before Finish, while Tid and PeerMac still belong to this transfer; Finish
  // may wake a caller that begins another.
  SendError(C, Code, Message);
  Finish(C, Status);
}

// Receives the datagrams for the endpoint registered by Begin. Errors end the operation, an option
// acknowledgement may come once before any data, and data blocks are taken strictly in sequence.
void Input(Mtftp4Child *C, UINT32 Src, UINT16 SrcPort, UINT32 Dst, const UINT8 *P, size_t Length) {
  if (!C->Running || Src != C->Server || Dst != C->Station) return;
  if (Length < 4) {
    ++C->Ctl->Stats.RxMalformed;
    return;
  }
  // The first reply from the server's address fixes the transfer's port, since a TFTP server
  // answers from a port of its own choosing.
  if (C->Tid == 0) C->Tid = SrcPort;
  if (SrcPort != C->Tid) {
    // Another transfer's packet: its sender is told, this transfer goes on.
    if (C->MacKnown) {
      UINT8 E[] = {0, EFI_MTFTP4_OPCODE_ERROR, 0, EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID, 0};
      NetUdpSend(C->Ctl, C->PeerMac, C->Station, C->LocalPort, Src, SrcPort, E, sizeof(E));
    }
    return;
  }
  UINT16 Op = NetGet16(P);
  if (Op == EFI_MTFTP4_OPCODE_ERROR) {
    // GetInfo hands the error packet to its caller as well, together with EFI_TFTP_ERROR.
    if (!C->Token) C->InfoPacket.assign(P, P + Length);
    (void)Check(C, P, Length);
    Finish(C, EFI_TFTP_ERROR);
    return;
  }
  // A repeated acknowledgement falls through and is dropped. If our ACK 0 was lost, the
  // retransmission timer sends it again.
  if (Op == EFI_MTFTP4_OPCODE_OACK && !C->OackSeen && !C->DataSeen) {
    std::vector<std::pair<const UINT8 *, const UINT8 *>> Options;
    if (!SplitOptions(P, Length, &Options)) {
      ++C->Ctl->Stats.RxMalformed;
      Abort(C, EFI_PROTOCOL_ERROR, 8, "malformed option acknowledgement");
      return;
    }
    // Without a blksize answer the size stays at 512, even if a larger one was requested.
    UINT64 BlockSize = C->BlockSize, TransferSize = 0;
    for (auto &[Name, Value] : Options) {
      const char *N = reinterpret_cast<const char *>(Name), *V = reinterpret_cast<const char *>(Value);
      UINT64 Number = 0;
      bool Numeric = ParseDecimal(V, &Number);
      if (SameText(N, "blksize")) {
        // A server may lower the requested size but not raise it: after asking for 1024, 512 is
        // accepted and 1400 aborts the transfer.
        if (!Numeric || Number < 8 || Number > C->RequestedBlockSize) {
          Abort(C, EFI_PROTOCOL_ERROR, 8, "block size refused");
          return;
        }
        BlockSize = Number;
      } else if (SameText(N, "tsize")) {
        if (!Numeric) {
          Abort(C, EFI_PROTOCOL_ERROR, 8, "transfer size refused");
          return;
        }
        TransferSize = Number;
      }
    }
    C->OackSeen = true;
    if (!C->Token) {
      C->InfoPacket.assign(P, P + Length);
      // The acknowledgement is all GetInfo wanted. The error packet stops the server from sending
      // the file, while the operation itself ends in success.
      Abort(C, EFI_SUCCESS, 8, "information only");
      return;
    }
    // The callback sees the packet before its values take effect, so a refusal leaves BlockSize
    // and TransferSize as they were.
    EFI_STATUS Status = Check(C, P, Length);
    if (EFI_ERROR(Status)) {
      Abort(C, Status, 0, "aborted");
      return;
    }
    C->BlockSize = static_cast<UINT16>(BlockSize);
    C->TransferSize = TransferSize;
    // Fails before any data moves and returns the needed size: a 10000-byte file with a 4096-byte
    // buffer sets BufferSize to 10000. An unreported size is 0 and passes, leaving the check to
    // each block.
    if (TransferSize > C->Token->BufferSize) {
      C->Token->BufferSize = TransferSize;
      Abort(C, EFI_BUFFER_TOO_SMALL, 3, "buffer too small");
      return;
    }
    C->TriesLeft = C->Config.TryCount;
    // ACK 0 accepts the options and asks for block 1.
    SendAck(C, 0);
    return;
  }
  if (Op != EFI_MTFTP4_OPCODE_DATA) return;
  if (!C->Token) {
    // The server ignored the options GetInfo asked about.
    Abort(C, EFI_PROTOCOL_ERROR, 8, "information only");
    return;
  }
  UINT16 Block = NetGet16(P + 2);
  // Truncation follows the wire's wraparound: after block 65535 the counter reaches 65536 and the
  // block expected next is numbered 0.
  UINT16 Expected = static_cast<UINT16>(C->Expected);
  // The cast makes the predecessor of 0 become 65535. DataSeen is needed because before the first
  // block the predecessor would be 0, a block never received.
  if (Block == static_cast<UINT16>(Expected - 1) && C->DataSeen) {
    SendAck(C, Block);  // our ACK was lost; repeat it
    return;
  }
  if (Block != Expected) return;
  C->DataSeen = true;
  // The opcode and block number take the first four bytes.
  size_t DataLength = Length - 4;
  if (DataLength > C->BlockSize) {
    ++C->Ctl->Stats.RxMalformed;
    Abort(C, EFI_PROTOCOL_ERROR, 4, "block too large");
    return;
  }
  EFI_STATUS Status = Check(C, P, Length);
  if (EFI_ERROR(Status)) {
    Abort(C, Status, 0, "aborted");
    return;
  }
  // BufferSize still means capacity here; it becomes the received length only on completion. An
  // empty block needs no buffer, so a zero-length file can be read without one.
  if (C->Bytes + DataLength > C->Token->BufferSize || (DataLength && !C->Token->Buffer)) {
    if (C->TransferSize > C->Token->BufferSize) C->Token->BufferSize = C->TransferSize;
    Abort(C, EFI_BUFFER_TOO_SMALL, 3, "buffer too small");
    return;
  }
  if (DataLength) std::memcpy(static_cast<UINT8 *>(C->Token->Buffer) + C->Bytes, P + 4, DataLength);
  C->Bytes += DataLength;
  ++C->Expected;
  // Progress refills the count, so the tries limit one silence between packets and not the whole
  // transfer.
  C->TriesLeft = C->Config.TryCount;
  SendAck(C, Block);
  // A block shorter than the agreed size ends the file. 1024 bytes in blocks of 512 arrive as 512,
  // 512 and 0, the empty third block marking the end. The ACK is sent first because Finish clears
  // LastPacket.
  if (DataLength < C->BlockSize) {
    C->Token->BufferSize = C->Bytes;
    Finish(C, EFI_SUCCESS);
  }
}

// Checks the request and sends the RRQ; the caller waits or returns.
EFI_STATUS Begin(Mtftp4Child *C, EFI_MTFTP4_OVERRIDE_DATA *Override, const UINT8 *Filename, const UINT8 *ModeStr,
                 UINT32 OptionCount, const EFI_MTFTP4_OPTION *Options, EFI_MTFTP4_TOKEN *Token) {
  if (!Filename || (OptionCount && !Options)) return EFI_INVALID_PARAMETER;
  if (!C->Configured) return EFI_NOT_STARTED;
  if (C->Running) return EFI_ACCESS_DENIED;
  const char *Mode = ModeStr ? reinterpret_cast<const char *>(ModeStr) : "octet";
  // The request is the opcode, then the terminated file name and mode, then terminated name and
  // value pairs for the options.
  std::vector<UINT8> Rrq(2);
  NetPut16(Rrq.data(), EFI_MTFTP4_OPCODE_RRQ);
  auto AddText = [&Rrq](const char *S) { Rrq.insert(Rrq.end(), S, S + std::strlen(S) + 1); };
  AddText(reinterpret_cast<const char *>(Filename));
  AddText(Mode);
  UINT16 BlockSize = MTFTP_DEFAULT_BLOCK;
  bool AskedBlockSize = false;
  for (UINT32 I = 0; I < OptionCount; ++I) {
    if (!Options[I].OptionStr || !Options[I].ValueStr) return EFI_INVALID_PARAMETER;
    if (!Supported(Options[I].OptionStr)) return EFI_UNSUPPORTED;
    const char *Name = reinterpret_cast<const char *>(Options[I].OptionStr);
    const char *Value = reinterpret_cast<const char *>(Options[I].ValueStr);
    UINT64 Number = 0;
    if (!ParseDecimal(Value, &Number)) return EFI_INVALID_PARAMETER;
    if (SameText(Name, "blksize")) {
      // The four bytes left out are the data header, so a full block still fits one packet.
      if (Number < 8 || Number > MTFTP_MAX_PACKET - 4) return EFI_INVALID_PARAMETER;
      BlockSize = static_cast<UINT16>(Number);
      AskedBlockSize = true;
    }
    AddText(Name);
    AddText(Value);
  }
  if (Rrq.size() > MTFTP_MAX_PACKET) return EFI_BAD_BUFFER_SIZE;

  C->Server = NetIpFrom(C->Config.ServerIp);
  C->ServerPort = C->Config.InitialServerPort ? C->Config.InitialServerPort : MTFTP_DEFAULT_PORT;
  UINT32 Gateway = C->Gateway;
  C->Timeout = C->Config.TimeoutValue;
  C->TriesLeft = C->Config.TryCount;
  // A zero field in the override keeps the configured value; the overrides last for this operation
  // only.
  if (Override) {
    if (NetIpFrom(Override->ServerIp)) C->Server = NetIpFrom(Override->ServerIp);
    if (Override->ServerPort) C->ServerPort = Override->ServerPort;
    if (NetIpFrom(Override->GatewayIp)) Gateway = NetIpFrom(Override->GatewayIp);
    if (Override->TimeoutValue) C->Timeout = Override->TimeoutValue;
    if (Override->TryCount) C->TriesLeft = Override->TryCount;
  }
  // A server that shares the station's masked bits is addressed directly, any other through the
  // gateway. A zero mask makes every server on-link.
  bool OnLink = (C->Server & C->Mask) == (C->Station & C->Mask);
  if (!OnLink && !Gateway) return EFI_NO_MAPPING;
  C->NextHop = OnLink ? C->Server : Gateway;
  // Without a configured port each transfer takes a fresh one, so a late
  // packet of the previous transfer cannot be taken for this one's.
  if (!C->Config.LocalPort) {
    // Ports run from the controller's shared counter, and 65535 is followed by 49152, the start of
    // the dynamic range.
    C->LocalPort = C->Ctl->NextEphemeralPort;
    C->Ctl->NextEphemeralPort = C->LocalPort == 65535 ? 49152 : static_cast<UINT16>(C->LocalPort + 1);
  }
  C->Token = Token;
  C->Tid = 0;
  C->MacKnown = false;
  C->RequestedBlockSize = AskedBlockSize ? BlockSize : MTFTP_DEFAULT_BLOCK;
  // Stays at the protocol's default until the server confirms another size, since a server that
  // ignores options sends 512-byte blocks.
  C->BlockSize = MTFTP_DEFAULT_BLOCK;
  C->Expected = 1;
  C->Bytes = 0;
  C->TransferSize = 0;
  C->OackSeen = C->DataSeen = false;
  C->InfoPacket.clear();
  C->Done = false;
  C->Result = EFI_NOT_READY;
  C->Running = true;
  ++C->Generation;
  C->Endpoint.LocalPort = C->LocalPort;
  C->Endpoint.Input = [C](UINT32 Src, UINT16 Port, UINT32 Dst, const UINT8 *P, size_t L) {
    Input(C, Src, Port, Dst, P, L);
  };
  // Registered before the request is sent, so that even an immediate reply finds its receiver. The
  // captured C stays valid because Finish removes the endpoint before the child is freed.
  C->Ctl->UdpEndpoints.push_back(&C->Endpoint);
  Send(C, std::move(Rrq));
  return EFI_SUCCESS;
}

// Completes a running operation with EFI_ABORTED, then withdraws the station address that
// MtftpConfigure announced. Calling it on an unconfigured child is harmless.
void Unconfigure(Mtftp4Child *C) {
  if (C->Running) Finish(C, EFI_ABORTED);
  if (C->Configured) ArpRemoveStation(C->Ctl, C->Station);
  C->Configured = false;
  C->Config = {};
}

EFI_STATUS EFIAPI MtftpGetModeData(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_MODE_DATA *ModeData) {
  Mtftp4Child *C = ChildOf(This);
  if (!C || !ModeData) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  *ModeData = {};
  ModeData->ConfigData = C->Config;
  // Must match the number of entries in SupportedOptions.
  ModeData->SupportedOptionCount = 3;
  ModeData->SupportedOptoins = SupportedOptions;
  return C->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

// Takes the address in host order; top four bits of 0xe or 0xf mean multicast or reserved.
bool Unicast(UINT32 A) { return A != 0 && A != 0xffffffff && (A >> 28) < 0xe; }

EFI_STATUS EFIAPI MtftpConfigure(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_CONFIG_DATA *Data) {
  Mtftp4Child *C = ChildOf(This);
  if (!C) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  if (!Data) {
    Unconfigure(C);
    return EFI_SUCCESS;
  }
  if (C->Running) return EFI_ACCESS_DENIED;
  UINT32 Station = NetIpFrom(Data->StationIp), Mask = NetIpFrom(Data->SubnetMask), Gateway = NetIpFrom(Data->GatewayIp);
  // The bound DHCP lease replaces the station, mask and gateway from Data; without a lease the
  // call fails and the old configuration stays.
  if (Data->UseDefaultSetting && !Dhcp4BoundLease(C->Ctl, &Station, &Mask, &Gateway)) return EFI_NO_MAPPING;
  UINT32 Server = NetIpFrom(Data->ServerIp);
  // The inverted mask must be a run of low ones. 0xffffff00 gives 0xff & 0x100 = 0 and passes;
  // 0xff00ff00 gives 0x00ff00ff & 0x00ff0100 = 0x00ff0000 and is refused.
  bool ContiguousMask = (~Mask & (~Mask + 1)) == 0;
  if (!Unicast(Station) || !Unicast(Server) || !ContiguousMask) return EFI_INVALID_PARAMETER;
  if (Gateway && (!Unicast(Gateway) || (Gateway & Mask) != (Station & Mask))) return EFI_INVALID_PARAMETER;
  // The old address is withdrawn only after the new data has passed every check, so a refused call
  // changes nothing.
  if (C->Configured) ArpRemoveStation(C->Ctl, C->Station);
  C->Config = *Data;
  // Defaults are stored in Config itself, so MtftpGetModeData reports the values really used.
  if (!C->Config.TryCount) C->Config.TryCount = MTFTP_DEFAULT_TRY_COUNT;
  if (!C->Config.TimeoutValue) C->Config.TimeoutValue = MTFTP_DEFAULT_TIMEOUT;
  C->Station = Station;
  C->Mask = Mask;
  C->Gateway = Gateway;
  C->LocalPort = Data->LocalPort;
  C->Configured = true;
  // The server sends its data to the station address; ARP must answer it.
  ArpAddStation(C->Ctl, Station);
  return EFI_SUCCESS;
}

// Sends a read request with a null token, which tells Input to stop at the first answer, and
// blocks until Finish has run.
EFI_STATUS EFIAPI MtftpGetInfo(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_OVERRIDE_DATA *OverrideData, UINT8 *Filename,
                               UINT8 *ModeStr, UINT8 OptionCount, EFI_MTFTP4_OPTION *OptionList, UINT32 *PacketLength,
                               EFI_MTFTP4_PACKET **Packet) {
  Mtftp4Child *C = ChildOf(This);
  if (!C || !PacketLength || OptionCount == 0) return EFI_INVALID_PARAMETER;
  if (Packet) *Packet = nullptr;
  *PacketLength = 0;
  {
    // This guard covers only the start; its scope closes before the wait below.
    NetTplGuard Guard;
    EFI_STATUS Status = Begin(C, OverrideData, Filename, ModeStr, OptionCount, OptionList, nullptr);
    if (EFI_ERROR(Status)) return Status;
  }
  NetWaitUntil(C->Ctl, [C] { return !C->Running; });
  NetTplGuard Guard;
  if (!C->InfoPacket.empty()) {
    *PacketLength = static_cast<UINT32>(C->InfoPacket.size());
    if (Packet) {
      // The copy comes from pool memory and belongs to the caller, who must free it. With a null
      // Packet only the length is returned.
      VOID *Copy = nullptr;
      if (EFI_ERROR(NetBs()->AllocatePool(EfiBootServicesData, C->InfoPacket.size(), &Copy)))
        return EFI_OUT_OF_RESOURCES;
      std::memcpy(Copy, C->InfoPacket.data(), C->InfoPacket.size());
      *Packet = static_cast<EFI_MTFTP4_PACKET *>(Copy);
    }
  }
  return C->Result;
}

EFI_STATUS EFIAPI MtftpParseOptions(EFI_MTFTP4_PROTOCOL *This, UINT32 PacketLen, EFI_MTFTP4_PACKET *Packet,
                                    UINT32 *OptionCount, EFI_MTFTP4_OPTION **OptionList) {
  if (!ChildOf(This) || PacketLen < 2 || !Packet || !OptionCount) return EFI_INVALID_PARAMETER;
  auto *P = reinterpret_cast<UINT8 *>(Packet);
  if (NetGet16(P) != EFI_MTFTP4_OPCODE_OACK) return EFI_INVALID_PARAMETER;
  std::vector<std::pair<const UINT8 *, const UINT8 *>> Options;
  if (!SplitOptions(P, PacketLen, &Options)) return EFI_PROTOCOL_ERROR;
  *OptionCount = static_cast<UINT32>(Options.size());
  if (Options.empty()) return EFI_NOT_FOUND;
  if (!OptionList) return EFI_SUCCESS;
  VOID *Buffer = nullptr;
  // Only the array is allocated. Its strings point into Packet, so the caller must keep the packet
  // for as long as the list is used, and frees the list alone.
  if (EFI_ERROR(NetBs()->AllocatePool(EfiBootServicesData, Options.size() * sizeof(EFI_MTFTP4_OPTION), &Buffer)))
    return EFI_OUT_OF_RESOURCES;
  auto *List = static_cast<EFI_MTFTP4_OPTION *>(Buffer);
  for (size_t I = 0; I < Options.size(); ++I)
    List[I] = {const_cast<UINT8 *>(Options[I].first), const_cast<UINT8 *>(Options[I].second)};
  *OptionList = List;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MtftpReadFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  Mtftp4Child *C = ChildOf(This);
  if (!C || !Token || Token->OptionCount > 255) return EFI_INVALID_PARAMETER;
  {
    NetTplGuard Guard;
    // EFI_NOT_READY doubles as the "still running" mark for the wait below, so it must be set
    // before Begin; Finish replaces it.
    Token->Status = EFI_NOT_READY;
    EFI_STATUS Status =
        Begin(C, Token->OverrideData, Token->Filename, Token->ModeStr, Token->OptionCount, Token->OptionList, Token);
    if (EFI_ERROR(Status)) return Status;
    // With an event the read goes on in the background, and the token and its buffer must stay
    // valid until the event is signalled.
    if (Token->Event) return EFI_SUCCESS;
  }
  // Watches the token rather than the child: destroying the child during the wait completes the
  // token with EFI_ABORTED and frees C.
  NetWaitUntil(C->Ctl, [Token] { return Token->Status != EFI_NOT_READY; });
  return Token->Status;
}

EFI_STATUS EFIAPI MtftpUnsupported(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *) {
  return ChildOf(This) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI MtftpPoll(EFI_MTFTP4_PROTOCOL *This) {
  Mtftp4Child *C = ChildOf(This);
  if (!C) return EFI_INVALID_PARAMETER;
  if (!C->Configured) return EFI_NOT_STARTED;
  NetControllerPoll(C->Ctl);
  return EFI_SUCCESS;
}

NetController *BindingOwner(EFI_SERVICE_BINDING_PROTOCOL *This) {
  return NetFromProtocol<NetController>(This, MTFTP_BINDING_SIGNATURE);
}

EFI_STATUS EFIAPI MtftpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  NetController *Ctl = BindingOwner(This);
  if (!Ctl || !ChildHandle) return EFI_INVALID_PARAMETER;
  // The braces zero every plain field, so a new child starts unconfigured and idle.
  auto *C = new Mtftp4Child{};
  C->Box.Signature = MTFTP_SIGNATURE;
  C->Box.Self = C;
  C->Ctl = Ctl;
  EFI_MTFTP4_PROTOCOL &P = C->Box.Protocol;
  P.GetModeData = MtftpGetModeData;
  P.Configure = MtftpConfigure;
  P.GetInfo = MtftpGetInfo;
  P.ParseOptions = MtftpParseOptions;
  P.ReadFile = MtftpReadFile;
  P.WriteFile = MtftpUnsupported;
  P.ReadDirectory = MtftpUnsupported;
  P.Poll = MtftpPoll;
  // A null *ChildHandle makes the firmware create a new handle, which is why Handle is read back
  // only afterwards.
  EFI_STATUS Status = NetBs()->InstallProtocolInterface(ChildHandle, &gEfiMtftp4ProtocolGuid, EFI_NATIVE_INTERFACE, &P);
  if (EFI_ERROR(Status)) {
    delete C;
    return Status;
  }
  C->Handle = *ChildHandle;
  NetTplGuard Guard;
  // Only listed children are ticked, found by Alive and destroyed with the controller.
  Ctl->Mtftp4Children.push_back(C);
  return EFI_SUCCESS;
}

// Unconfigure comes first because it still needs the controller and must take the endpoint out of
// UdpEndpoints before the memory goes.
void FreeChild(Mtftp4Child *C) {
  Unconfigure(C);
  C->Ctl->Mtftp4Children.remove(C);
  C->Box.Signature = 0;
  delete C;
}

EFI_STATUS EFIAPI MtftpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  NetController *Ctl = BindingOwner(This);
  if (!Ctl || !ChildHandle) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  auto &List = Ctl->Mtftp4Children;
  auto It = std::find_if(List.begin(), List.end(), [&](Mtftp4Child *C) { return C->Handle == ChildHandle; });
  if (It == List.end()) return EFI_UNSUPPORTED;
  // Uninstalling comes before any teardown, so if the firmware refuses, the child remains intact
  // and listed.
  EFI_STATUS Status = NetBs()->UninstallProtocolInterface(ChildHandle, &gEfiMtftp4ProtocolGuid, &(*It)->Box.Protocol);
  if (EFI_ERROR(Status)) return Status;
  FreeChild(*It);
  NetFlushNotifications();
  return EFI_SUCCESS;
}

}  // namespace

// Prepares the binding's functions and the signature and owner that BindingOwner relies on;
// installing the protocol on a handle is not done here.
void Mtftp4InstallBinding(NetController *Ctl) {
  Ctl->Mtftp4Binding.Protocol.CreateChild = MtftpCreateChild;
  Ctl->Mtftp4Binding.Protocol.DestroyChild = MtftpDestroyChild;
  Ctl->Mtftp4Binding.Signature = MTFTP_BINDING_SIGNATURE;
  Ctl->Mtftp4Binding.Self = Ctl;
}

void Mtftp4Tick(NetController *Ctl) {
  // Works on a copy because callbacks and signalled events may create or destroy children; Alive
  // then skips those that have gone.
  std::vector<Mtftp4Child *> Children(Ctl->Mtftp4Children.begin(), Ctl->Mtftp4Children.end());
  for (Mtftp4Child *C : Children) {
    if (!Alive(Ctl, C) || !C->Running || NetNow() < C->Deadline) continue;
    // The token's callback is asked at each expiry and can end the transfer early by returning an
    // error.
    if (C->Token && C->Token->TimeoutCallback && EFI_ERROR(C->Token->TimeoutCallback(&C->Box.Protocol, C->Token))) {
      Abort(C, EFI_ABORTED, 0, "aborted");
      continue;
    }
    // With a count of 5 the first four expiries resend and the fifth gives up, so at three seconds
    // each a silent server fails after about 15 seconds.
    if (C->TriesLeft <= 1) {
      Finish(C, EFI_TIMEOUT);
      continue;
    }
    --C->TriesLeft;
    C->Deadline = NetNow() + static_cast<UINT64>(C->Timeout) * NET_SECOND;
    Transmit(C);
  }
}

void Mtftp4DestroyAll(NetController *Ctl) {
  // FreeChild removes the front entry, which lets the loop advance. The uninstall result is
  // ignored, so a refusal cannot keep it from ending.
  while (!Ctl->Mtftp4Children.empty()) {
    Mtftp4Child *C = Ctl->Mtftp4Children.front();
    (void)NetBs()->UninstallProtocolInterface(C->Handle, &gEfiMtftp4ProtocolGuid, &C->Box.Protocol);
    FreeChild(C);
  }
}
