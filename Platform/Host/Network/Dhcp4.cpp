// DHCP4: a client over the controller's own UDP path. One child of the
// service binding at a time is the configured one; it runs DISCOVER, OFFER,
// REQUEST, ACK with retries and keeps the lease it was given (the lease is
// not renewed).
#include <Platform/Host/Network/NetInternal.h>

#include <algorithm>
#include <random>

// Limits: without configured retry lists, four DISCOVERs and four REQUESTs,
// waiting 4, 8, 16 and 32 seconds for an answer (about a minute in all).
constexpr UINT32 DHCP_DEFAULT_TIMEOUTS[] = {4, 8, 16, 32};
// The four magic-cookie bytes follow this part, so options start at offset 240, the smallest
// length that Input and DhcpParse accept.
constexpr size_t DHCP_HEADER = 236;  // BOOTP fixed part
// Shorter messages are zero-filled to this size. A plain DISCOVER takes 240 bytes plus 3 for the
// type, 5 for the parameter list and 1 for the end mark, 249 in all, so it grows to 300.
constexpr size_t DHCP_MIN_MESSAGE = 300;
constexpr UINT16 DHCP_SERVER_PORT = 67;
constexpr UINT16 DHCP_CLIENT_PORT = 68;
constexpr UINT32 DHCP_MAGIC = 0x63825363;

enum : UINT8 {
  DHCP_OPT_PAD = 0,
  DHCP_OPT_MASK = 1,
  DHCP_OPT_ROUTER = 3,
  DHCP_OPT_REQUESTED_IP = 50,
  DHCP_OPT_LEASE = 51,
  DHCP_OPT_TYPE = 53,
  DHCP_OPT_SERVER_ID = 54,
  DHCP_OPT_PARAMETERS = 55,
  DHCP_OPT_END = 255
};
enum : UINT8 { DHCP_DISCOVER = 1, DHCP_OFFER = 2, DHCP_REQUEST = 3, DHCP_ACK = 5, DHCP_NAK = 6 };

// State of one protocol instance. State says where the exchange stands, while Running says whether
// Endpoint is registered and Dhcp4Tick has to watch Deadline; Finish and StopAttempt are the two
// ways out of a running attempt.
struct Dhcp4Child {
  NetBox<EFI_DHCP4_PROTOCOL, Dhcp4Child> Box;
  NetController *Ctl;
  EFI_HANDLE Handle;
  EFI_DHCP4_STATE State;
  // The configuration, deep-copied so the caller's memory is not kept.
  EFI_DHCP4_CONFIG_DATA Config;
  // Seconds to wait after each try, one entry per try. An empty list means the defaults, see
  // TimeoutsFor.
  std::vector<UINT32> DiscoverTimeouts;
  std::vector<UINT32> RequestTimeouts;
  // Each entry holds the option as it goes on the wire: code, length, data. OptionPointers points
  // into these buffers, so the two must change together.
  std::vector<std::vector<UINT8>> Options;
  std::vector<EFI_DHCP4_PACKET_OPTION *> OptionPointers;
  // The running attempt.
  bool Running;
  // Set by Finish but not by StopAttempt, which is how a blocking DhcpStart tells a result from a
  // stop.
  bool Done;
  EFI_STATUS Result;
  // Null for a blocking start, and again once the attempt has ended.
  EFI_EVENT Completion;
  // Chosen once per attempt and kept across its retries, so a late answer to an earlier try still
  // matches.
  UINT32 Xid;
  // Zero-based index into the current time-out list; it starts over when the exchange moves from
  // DISCOVER to REQUEST.
  UINT32 Try;
  UINT64 Deadline;
  UINT64 Started;
  UINT32 OfferedAddress;
  UINT32 OfferServer;
  // The controller's UdpEndpoints list holds the address of this member while Running is set, so
  // it must be taken off that list before the child is freed.
  NetUdpEndpoint Endpoint;
  // The lease.
  UINT32 ClientAddress, ServerAddress, Router, Mask, LeaseTime;
  // Backs the ReplyPacket pointer that DhcpGetModeData hands out; empty without a lease.
  std::vector<UINT8> Reply;  // an EFI_DHCP4_PACKET
};

namespace {

constexpr UINT32 DHCP_SIGNATURE = NetSignature('D', 'H', 'C', 'P');
constexpr UINT32 DHCP_BINDING_SIGNATURE = NetSignature('D', 'H', 'C', 'S');

Dhcp4Child *ChildOf(EFI_DHCP4_PROTOCOL *This) { return NetFromProtocol<Dhcp4Child>(This, DHCP_SIGNATURE); }

UINT32 NewXid() {
  static std::mt19937 Gen(std::random_device{}());
  return static_cast<UINT32>(Gen());
}

// Walks options bounded by Length; false when an option runs past the end.
bool WalkOptions(const UINT8 *P, size_t Length, const std::function<void(UINT8, const UINT8 *, UINT8)> &Visit) {
  size_t I = 0;
  while (I < Length) {
    UINT8 Code = P[I];
    // Padding is a single byte without a length, so it must be handled before the length byte is
    // read.
    if (Code == DHCP_OPT_PAD) {
      ++I;
      continue;
    }
    if (Code == DHCP_OPT_END) return true;
    // The first test makes sure the length byte exists before the second one reads it. With Length
    // 4 and the bytes 1, 4, 255, 255 the sum is 6, so the walk fails without visiting.
    if (I + 2 > Length || I + 2 + P[I + 1] > Length) return false;
    Visit(Code, P + I + 2, P[I + 1]);
    I += 2 + P[I + 1];
  }
  return true;
}

// Puts the two 32-bit fields of an EFI_DHCP4_PACKET before the message. Size counts those 8 bytes
// and Length does not: a 300-byte message gives Size 308 and Length 300.
std::vector<UINT8> AsEfiPacket(const UINT8 *Message, size_t Length) {
  std::vector<UINT8> Packet(8 + Length);
  UINT32 Size = static_cast<UINT32>(Packet.size()), Len = static_cast<UINT32>(Length);
  std::memcpy(Packet.data(), &Size, 4);
  std::memcpy(Packet.data() + 4, &Len, 4);
  std::memcpy(Packet.data() + 8, Message, Length);
  return Packet;
}

// Calls the configured callback with a copy of the message; replacement
// packets it offers are not used.
EFI_STATUS NotifyStatus(Dhcp4Child *C, EFI_DHCP4_EVENT Event, const UINT8 *Message, size_t Length) {
  // Without a callback every event is accepted.
  if (!C->Config.Dhcp4Callback) return EFI_SUCCESS;
  // The callback takes a non-const packet; with a copy, its writes reach neither the message about
  // to be sent nor the one being read.
  std::vector<UINT8> Packet = AsEfiPacket(Message, Length);
  EFI_DHCP4_PACKET *NewPacket = nullptr;
  return C->Config.Dhcp4Callback(&C->Box.Protocol, C->Config.CallbackContext, C->State, Event,
                                 reinterpret_cast<EFI_DHCP4_PACKET *>(Packet.data()), &NewPacket);
}

// An error from the callback ends the attempt.
bool Notify(Dhcp4Child *C, EFI_DHCP4_EVENT Event, const UINT8 *Message, size_t Length) {
  return !EFI_ERROR(NotifyStatus(C, Event, Message, Length));
}

// Ends a running attempt with a result. A second call, or one after StopAttempt, does nothing, so
// the completion event is signalled at most once. Any failure leads back to Dhcp4Init, from where
// DhcpStart may be called again.
void Finish(Dhcp4Child *C, EFI_STATUS Status) {
  if (!C->Running) return;
  C->Running = false;
  C->Ctl->UdpEndpoints.remove(&C->Endpoint);
  C->State = Status == EFI_SUCCESS ? Dhcp4Bound : Dhcp4Init;
  C->Result = Status;
  C->Done = true;
  // The event is taken out and cleared, and state and result are stored, before the signal, so
  // code that runs on the signal finds the attempt already over.
  EFI_EVENT Event = C->Completion;
  C->Completion = nullptr;
  if (Event) NetBs()->SignalEvent(Event);
}

// Builds and broadcasts a DISCOVER or REQUEST from the child's current fields. The callback sees
// the finished message first and can end the attempt here, so callers must check Running before
// they go on with it.
void SendMessage(Dhcp4Child *C, UINT8 Type) {
  std::vector<UINT8> M(DHCP_HEADER + 4, 0);
  M[0] = 1;  // BOOTREQUEST
  // Hardware type and address length for Ethernet; the length agrees with the six bytes copied to
  // offset 28.
  M[1] = 1;
  M[2] = 6;
  NetPut32(&M[4], C->Xid);
  UINT64 Seconds = (NetNow() - C->Started) / NET_SECOND;
  // The field has 16 bits, so the elapsed seconds stop at 65535 instead of wrapping to a small
  // number.
  NetPut16(&M[8], static_cast<UINT16>(std::min<UINT64>(Seconds, 0xffff)));
  NetPut16(&M[10], 0x8000);  // answers broadcast: the station has no address yet
  // Input compares this field in the answers to tell this station's messages from others.
  std::memcpy(&M[28], C->Ctl->Wire->Mac().data(), 6);
  NetPut32(&M[DHCP_HEADER], DHCP_MAGIC);
  auto Add = [&M](UINT8 Code, std::initializer_list<UINT8> Data) {
    M.push_back(Code);
    M.push_back(static_cast<UINT8>(Data.size()));
    M.insert(M.end(), Data);
  };
  // Addresses are held as numbers with the first octet on top: 0xC0A80001 is written as 192, 168,
  // 0, 1.
  auto AddAddress = [&Add](UINT8 Code, UINT32 A) {
    Add(Code,
        {static_cast<UINT8>(A >> 24), static_cast<UINT8>(A >> 16), static_cast<UINT8>(A >> 8), static_cast<UINT8>(A)});
  };
  Add(DHCP_OPT_TYPE, {Type});
  if (Type == DHCP_REQUEST) {
    AddAddress(DHCP_OPT_REQUESTED_IP, C->OfferedAddress);
    // Names the server whose offer was taken, so that other servers can withdraw theirs.
    if (C->OfferServer) AddAddress(DHCP_OPT_SERVER_ID, C->OfferServer);
  } else if (UINT32 Hint = NetIpFrom(C->Config.ClientAddress)) {
    // An address in the configuration is only a wish in the DISCOVER; the REQUEST asks for the
    // offered one instead.
    AddAddress(DHCP_OPT_REQUESTED_IP, Hint);
  }
  bool HasParameters = false;
  for (const auto &O : C->Options) {
    UINT8 Code = O[0];
    // The client writes the first three itself, and a second copy could contradict them. A
    // configured end mark would hide the options after it, and padding has no length byte on the
    // wire.
    if (Code == DHCP_OPT_TYPE || Code == DHCP_OPT_REQUESTED_IP || Code == DHCP_OPT_SERVER_ID || Code == DHCP_OPT_PAD ||
        Code == DHCP_OPT_END)
      continue;
    // A configured parameter list replaces the default one below rather than being sent beside it.
    HasParameters |= Code == DHCP_OPT_PARAMETERS;
    M.insert(M.end(), O.begin(), O.end());
  }
  if (!HasParameters) Add(DHCP_OPT_PARAMETERS, {DHCP_OPT_MASK, DHCP_OPT_ROUTER, 6});
  M.push_back(DHCP_OPT_END);
  if (M.size() < DHCP_MIN_MESSAGE) M.resize(DHCP_MIN_MESSAGE, 0);
  if (!Notify(C, Type == DHCP_DISCOVER ? Dhcp4SendDiscover : Dhcp4SendRequest, M.data(), M.size())) {
    Finish(C, EFI_ABORTED);
    return;
  }
  // Sent from address 0 to the broadcast address, because the station has no address of its own
  // during the exchange.
  NetUdpSend(C->Ctl, NetBroadcastMac, 0, DHCP_CLIENT_PORT, 0xffffffff, DHCP_SERVER_PORT, M.data(), M.size());
}

const std::vector<UINT32> &TimeoutsFor(Dhcp4Child *C) {
  static const std::vector<UINT32> Defaults(std::begin(DHCP_DEFAULT_TIMEOUTS), std::end(DHCP_DEFAULT_TIMEOUTS));
  // The list follows State, so State must be set before Arm or a comparison with Try.
  const std::vector<UINT32> &Own = C->State == Dhcp4Requesting ? C->RequestTimeouts : C->DiscoverTimeouts;
  return Own.empty() ? Defaults : Own;
}

// Try must be below the size of the list. The lists cannot change under a running attempt, since
// DhcpConfigure refuses the selecting and requesting states. With the defaults, Try 2 sets the
// deadline 16 seconds ahead.
void Arm(Dhcp4Child *C) { C->Deadline = NetNow() + static_cast<UINT64>(TimeoutsFor(C)[C->Try]) * NET_SECOND; }

// Callers set Try to 0 first; the first entry of the discover list then gives the wait.
void Discover(Dhcp4Child *C) {
  C->State = Dhcp4Selecting;
  SendMessage(C, DHCP_DISCOVER);
  Arm(C);
}

// Receives datagrams for the client port while an attempt runs and moves it on: an accepted OFFER
// leads to a REQUEST, a matching ACK to the lease, a NAK back to DISCOVER. Whatever does not fit
// the current state is dropped and leaves the deadline as it was.
void Input(Dhcp4Child *C, UINT32 Src, UINT16 SrcPort, const UINT8 *M, size_t Length) {
  if (!C->Running || SrcPort != DHCP_SERVER_PORT) return;
  // The length test comes first because the checks after it, and the reads further down, use fixed
  // offsets below 240.
  if (Length < DHCP_HEADER + 4 || M[0] != 2 || NetGet32(&M[4]) != C->Xid ||
      std::memcmp(&M[28], C->Ctl->Wire->Mac().data(), 6) != 0 || NetGet32(&M[DHCP_HEADER]) != DHCP_MAGIC)
    return;
  UINT8 Type = 0;
  UINT32 Server = 0, Mask = 0, Router = 0, Lease = 0;
  // Values are collected in locals, so a message that is later rejected leaves the child
  // unchanged. Options that are too short are ignored, and of several routers the first is kept.
  bool Ok = WalkOptions(&M[DHCP_HEADER + 4], Length - DHCP_HEADER - 4, [&](UINT8 Code, const UINT8 *D, UINT8 L) {
    if (Code == DHCP_OPT_TYPE && L >= 1) Type = D[0];
    if (Code == DHCP_OPT_SERVER_ID && L >= 4) Server = NetGet32(D);
    if (Code == DHCP_OPT_MASK && L >= 4) Mask = NetGet32(D);
    if (Code == DHCP_OPT_ROUTER && L >= 4 && !Router) Router = NetGet32(D);
    if (Code == DHCP_OPT_LEASE && L >= 4) Lease = NetGet32(D);
  });
  if (!Ok) {
    ++C->Ctl->Stats.RxMalformed;
    return;
  }
  // The address the server assigns; an offer with 0 here is not taken.
  UINT32 Yours = NetGet32(&M[16]);
  if (C->State == Dhcp4Selecting && Type == DHCP_OFFER && Yours != 0) {
    if (EFI_STATUS Status = NotifyStatus(C, Dhcp4RcvdOffer, M, Length); EFI_ERROR(Status)) {
      // EFI_ABORTED ends the attempt; any other refusal passes on this offer.
      if (Status == EFI_ABORTED) Finish(C, EFI_ABORTED);
      // The state stays selecting, so another server's offer can still be accepted before the
      // deadline.
      return;
    }
    C->OfferedAddress = Yours;
    // Without a server identifier the sender's address stands in for it.
    C->OfferServer = Server ? Server : Src;
    // State and Try change before sending, since the callback is passed State, and Arm picks the
    // request list by it.
    C->State = Dhcp4Requesting;
    C->Try = 0;
    SendMessage(C, DHCP_REQUEST);
    // The callback may have ended the attempt during the send.
    if (C->Running) Arm(C);
    return;
  }
  // An answer without a server identifier is let through; one that names a server other than the
  // chosen one is not.
  if (C->State != Dhcp4Requesting || (Server && Server != C->OfferServer)) return;
  if (Type == DHCP_NAK) {
    // Back to discovery; the discover tries left still bound the attempt.
    C->State = Dhcp4Selecting;
    C->Try = 0;
    Discover(C);
    return;
  }
  // Also drops late offers from other servers, and an ACK for an address that was not requested.
  if (Type != DHCP_ACK || Yours != C->OfferedAddress) return;
  if (!Notify(C, Dhcp4RcvdAck, M, Length)) {
    Finish(C, EFI_ABORTED);
    return;
  }
  // The lease is stored before the bound event, so a callback that asks for the mode data already
  // sees it.
  C->ClientAddress = Yours;
  C->ServerAddress = C->OfferServer;
  C->Mask = Mask;
  C->Router = Router;
  C->LeaseTime = Lease;
  C->Reply = AsEfiPacket(M, Length);
  C->State = Dhcp4Bound;
  // The result is ignored: at this point the callback can no longer refuse the lease.
  Notify(C, Dhcp4BoundCompleted, M, Length);
  Finish(C, EFI_SUCCESS);
}

void ClearLease(Dhcp4Child *C) {
  C->ClientAddress = C->ServerAddress = C->Router = C->Mask = C->LeaseTime = 0;
  C->Reply.clear();
}

// Leaves State and the lease to the caller, which must set them to fit.
void StopAttempt(Dhcp4Child *C) {
  // Stopping ends the attempt without signalling its completion event: the
  // caller asked for the end and knows of it.
  if (C->Running) C->Ctl->UdpEndpoints.remove(&C->Endpoint);
  C->Running = false;
  C->Completion = nullptr;
}

// Copies the state out, but the pointers in ConfigData and ReplyPacket lead into the child's own
// storage. They hold until the configuration or the lease is next replaced or cleared.
EFI_STATUS EFIAPI DhcpGetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Mode) {
  Dhcp4Child *C = ChildOf(This);
  if (!C || !Mode) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  *Mode = {};
  Mode->State = C->State;
  Mode->ConfigData = C->Config;
  Mode->ClientAddress = NetIpTo(C->ClientAddress);
  std::memcpy(Mode->ClientMacAddress.Addr, C->Ctl->Wire->Mac().data(), 6);
  Mode->ServerAddress = NetIpTo(C->ServerAddress);
  Mode->RouterAddress = NetIpTo(C->Router);
  Mode->SubnetMask = NetIpTo(C->Mask);
  Mode->LeaseTime = C->LeaseTime;
  Mode->ReplyPacket = C->Reply.empty() ? nullptr : reinterpret_cast<EFI_DHCP4_PACKET *>(C->Reply.data());
  return EFI_SUCCESS;
}

// The states without a running exchange. Configuring in between would change the time-out lists
// and options under it.
bool Reconfigurable(EFI_DHCP4_STATE S) {
  return S == Dhcp4Stopped || S == Dhcp4Init || S == Dhcp4InitReboot || S == Dhcp4Bound;
}

EFI_STATUS EFIAPI DhcpConfigure(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_CONFIG_DATA *Data) {
  Dhcp4Child *C = ChildOf(This);
  if (!C) return EFI_INVALID_PARAMETER;
  if (Data && ((Data->DiscoverTryCount && !Data->DiscoverTimeout) || (Data->RequestTryCount && !Data->RequestTimeout) ||
               (Data->OptionCount && !Data->OptionList)))
    return EFI_INVALID_PARAMETER;
  // All pointers are checked before anything changes, so a refused call keeps the previous
  // configuration.
  if (Data)
    for (UINT32 I = 0; I < Data->OptionCount; ++I)
      if (!Data->OptionList[I]) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  if (!Reconfigurable(C->State)) return EFI_ACCESS_DENIED;
  NetController *Ctl = C->Ctl;
  if (!Data) {
    // Null data resets the child and gives up the active place, which lets another child of this
    // controller be configured. DhcpStop does not give it up.
    if (Ctl->Dhcp4Active == C) Ctl->Dhcp4Active = nullptr;
    StopAttempt(C);
    ClearLease(C);
    C->State = Dhcp4Stopped;
    C->Config = {};
    C->Options.clear();
    C->OptionPointers.clear();
    C->DiscoverTimeouts.clear();
    C->RequestTimeouts.clear();
    return EFI_SUCCESS;
  }
  if (Ctl->Dhcp4Active && Ctl->Dhcp4Active != C) return EFI_ACCESS_DENIED;
  // The data may point into this child's own copies (mode data handed
  // back), so the new copies are made before the old ones go.
  EFI_DHCP4_CONFIG_DATA Config = *Data;
  std::vector<UINT32> Discover(Data->DiscoverTimeout, Data->DiscoverTimeout + Data->DiscoverTryCount);
  std::vector<UINT32> Request(Data->RequestTimeout, Data->RequestTimeout + Data->RequestTryCount);
  // A zero time-out would retry without waiting; such lists take defaults.
  if (std::find(Discover.begin(), Discover.end(), 0u) != Discover.end()) Discover.clear();
  // A request list of 4, 0, 8 is dropped whole and the defaults 4, 8, 16, 32 apply.
  if (std::find(Request.begin(), Request.end(), 0u) != Request.end()) Request.clear();
  std::vector<std::vector<UINT8>> Options;
  for (UINT32 I = 0; I < Data->OptionCount; ++I) {
    const EFI_DHCP4_PACKET_OPTION *O = Data->OptionList[I];
    // Code, length and data in one run of bytes serve both as wire form for SendMessage and as the
    // EFI option structure for callers.
    std::vector<UINT8> Bytes = {O->OpCode, O->Length};
    Bytes.insert(Bytes.end(), O->Data, O->Data + O->Length);
    Options.push_back(std::move(Bytes));
  }
  C->Config = Config;
  C->DiscoverTimeouts = std::move(Discover);
  C->RequestTimeouts = std::move(Request);
  C->Options = std::move(Options);
  C->OptionPointers.clear();
  // Pointers are taken after the list has reached its final place, and the buffers they lead to
  // stay put until the next configuration.
  for (auto &O : C->Options) C->OptionPointers.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(O.data()));
  // Config was copied with the caller's pointers; from here on they lead to the child's copies.
  // Counts come from those copies too, so a list that was dropped for a zero reads back as null
  // with count 0.
  C->Config.DiscoverTimeout = C->DiscoverTimeouts.empty() ? nullptr : C->DiscoverTimeouts.data();
  C->Config.DiscoverTryCount = static_cast<UINT32>(C->DiscoverTimeouts.size());
  C->Config.RequestTimeout = C->RequestTimeouts.empty() ? nullptr : C->RequestTimeouts.data();
  C->Config.RequestTryCount = static_cast<UINT32>(C->RequestTimeouts.size());
  C->Config.OptionCount = static_cast<UINT32>(C->OptionPointers.size());
  C->Config.OptionList = C->OptionPointers.empty() ? nullptr : C->OptionPointers.data();
  Ctl->Dhcp4Active = C;
  // Other states are kept: reconfiguring a bound child leaves its lease in place.
  if (C->State == Dhcp4Stopped) C->State = Dhcp4Init;
  return EFI_SUCCESS;
}

// Starts an attempt. With an event it returns at once and the result is signalled later; without
// one it waits for the end and returns the result. A stopped child must be configured first, and a
// bound one released or stopped.
EFI_STATUS EFIAPI DhcpStart(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent) {
  Dhcp4Child *C = ChildOf(This);
  if (!C) return EFI_INVALID_PARAMETER;
  {
    NetTplGuard Guard;
    if (C->State == Dhcp4Stopped) return EFI_NOT_STARTED;
    if (C->State != Dhcp4Init && C->State != Dhcp4InitReboot) return EFI_ALREADY_STARTED;
    ClearLease(C);
    C->Xid = NewXid();
    C->Try = 0;
    C->Started = NetNow();
    C->Done = false;
    C->Result = EFI_NOT_READY;
    C->Completion = CompletionEvent;
    C->Running = true;
    C->Endpoint.LocalPort = DHCP_CLIENT_PORT;
    // The capture is the bare child pointer, which is why the endpoint must be removed before the
    // child is freed.
    C->Endpoint.Input = [C](UINT32 Src, UINT16 Port, UINT32, const UINT8 *P, size_t L) { Input(C, Src, Port, P, L); };
    // Registered before the first DISCOVER goes out, so a prompt answer finds its receiver.
    C->Ctl->UdpEndpoints.push_back(&C->Endpoint);
    Discover(C);
    // Tests the parameter, not C->Completion, which Finish has already cleared if the callback
    // refused the DISCOVER. The caller then learns of the abort through the event.
    if (CompletionEvent) return EFI_SUCCESS;
  }
  // The guard's scope has ended before this wait. Finish ends it with Done set; StopAttempt ends
  // it by clearing Running, which is reported as EFI_ABORTED.
  NetWaitUntil(C->Ctl, [C] { return C->Done || !C->Running; });
  return C->Done ? C->Result : EFI_ABORTED;
}

EFI_STATUS EFIAPI DhcpRenewRebind(EFI_DHCP4_PROTOCOL *This, BOOLEAN, EFI_EVENT) {
  Dhcp4Child *C = ChildOf(This);
  if (!C) return EFI_INVALID_PARAMETER;
  return C->State == Dhcp4Bound ? EFI_UNSUPPORTED : EFI_ACCESS_DENIED;
}

// Gives up the lease but keeps the configuration and the active place, so DhcpStart can be called
// again directly.
EFI_STATUS EFIAPI DhcpRelease(EFI_DHCP4_PROTOCOL *This) {
  Dhcp4Child *C = ChildOf(This);
  if (!C) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  if (C->State != Dhcp4Bound) return EFI_ACCESS_DENIED;
  ClearLease(C);
  C->State = Dhcp4Init;
  return EFI_SUCCESS;
}

// Works in any state. The configuration stays stored, yet DhcpStart refuses until DhcpConfigure
// has moved the child out of Dhcp4Stopped.
EFI_STATUS EFIAPI DhcpStop(EFI_DHCP4_PROTOCOL *This) {
  Dhcp4Child *C = ChildOf(This);
  if (!C) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  StopAttempt(C);
  ClearLease(C);
  C->State = Dhcp4Stopped;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DhcpBuild(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *, UINT32, UINT8 *, UINT32,
                            EFI_DHCP4_PACKET_OPTION *[], EFI_DHCP4_PACKET **) {
  return ChildOf(This) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI DhcpTransmitReceive(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *) {
  return ChildOf(This) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
}

// Lists the options of a packet as pointers into that packet, so they last no longer than it does.
// A caller can pass a count of 0 to learn the number needed, then call again with a large enough
// array.
EFI_STATUS EFIAPI DhcpParse(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet, UINT32 *OptionCount,
                            EFI_DHCP4_PACKET_OPTION *PacketOptionList[]) {
  if (!ChildOf(This) || !Packet || !OptionCount) return EFI_INVALID_PARAMETER;
  UINT32 Size, Length;
  std::memcpy(&Size, &Packet->Size, 4);
  std::memcpy(&Length, &Packet->Length, 4);
  // Size must also cover its own 8 bytes: the smallest message, 240 bytes, needs a Size of at
  // least 248. The sum is made in 64 bits so that a huge Length cannot wrap past the test.
  if (Length < DHCP_HEADER + 4 || static_cast<UINT64>(Length) + 8 > Size) return EFI_INVALID_PARAMETER;
  auto *M = reinterpret_cast<UINT8 *>(&Packet->Dhcp4);
  if (NetGet32(M + DHCP_HEADER) != DHCP_MAGIC) return EFI_INVALID_PARAMETER;
  std::vector<EFI_DHCP4_PACKET_OPTION *> Found;
  UINT8 *Options = M + DHCP_HEADER + 4;
  bool Ok = WalkOptions(Options, Length - DHCP_HEADER - 4, [&](UINT8, const UINT8 *Data, UINT8) {
    // Steps back from the data to the code byte, where the option structure begins.
    Found.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(const_cast<UINT8 *>(Data) - 2));
  });
  if (!Ok) return EFI_INVALID_PARAMETER;
  UINT32 Count = static_cast<UINT32>(Found.size());
  if (Count == 0) {
    *OptionCount = 0;
    return EFI_SUCCESS;
  }
  if (*OptionCount < Count || !PacketOptionList) {
    *OptionCount = Count;
    return EFI_BUFFER_TOO_SMALL;
  }
  for (UINT32 I = 0; I < Count; ++I) PacketOptionList[I] = Found[I];
  *OptionCount = Count;
  return EFI_SUCCESS;
}

NetController *BindingOwner(EFI_SERVICE_BINDING_PROTOCOL *This) {
  return NetFromProtocol<NetController>(This, DHCP_BINDING_SIGNATURE);
}

EFI_STATUS EFIAPI DhcpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  NetController *Ctl = BindingOwner(This);
  if (!Ctl || !ChildHandle) return EFI_INVALID_PARAMETER;
  // The braces zero the plain members, so the child starts without lease, attempt or callback.
  auto *C = new Dhcp4Child{};
  C->Box.Signature = DHCP_SIGNATURE;
  C->Box.Self = C;
  C->Ctl = Ctl;
  C->State = Dhcp4Stopped;
  EFI_DHCP4_PROTOCOL &P = C->Box.Protocol;
  P.GetModeData = DhcpGetModeData;
  P.Configure = DhcpConfigure;
  P.Start = DhcpStart;
  P.RenewRebind = DhcpRenewRebind;
  P.Release = DhcpRelease;
  P.Stop = DhcpStop;
  P.Build = DhcpBuild;
  P.TransmitReceive = DhcpTransmitReceive;
  P.Parse = DhcpParse;
  // A null *ChildHandle makes the firmware create a new handle; otherwise the protocol is added to
  // the given one.
  EFI_STATUS Status = NetBs()->InstallProtocolInterface(ChildHandle, &gEfiDhcp4ProtocolGuid, EFI_NATIVE_INTERFACE, &P);
  if (EFI_ERROR(Status)) {
    delete C;
    return Status;
  }
  // DhcpDestroyChild finds the child by this handle.
  C->Handle = *ChildHandle;
  NetTplGuard Guard;
  Ctl->Dhcp4Children.push_back(C);
  return EFI_SUCCESS;
}

// Takes the child off the controller's lists and the active place before freeing it. The protocol
// should be uninstalled by then, as both callers try to do.
void FreeChild(Dhcp4Child *C) {
  StopAttempt(C);
  if (C->Ctl->Dhcp4Active == C) C->Ctl->Dhcp4Active = nullptr;
  C->Ctl->Dhcp4Children.remove(C);
  C->Box.Signature = 0;
  delete C;
}

EFI_STATUS EFIAPI DhcpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  NetController *Ctl = BindingOwner(This);
  if (!Ctl || !ChildHandle) return EFI_INVALID_PARAMETER;
  NetTplGuard Guard;
  auto &List = Ctl->Dhcp4Children;
  auto It = std::find_if(List.begin(), List.end(), [&](Dhcp4Child *C) { return C->Handle == ChildHandle; });
  if (It == List.end()) return EFI_UNSUPPORTED;
  // Uninstalling comes first: if the firmware refuses, the child is left whole and still usable.
  EFI_STATUS Status = NetBs()->UninstallProtocolInterface(ChildHandle, &gEfiDhcp4ProtocolGuid, &(*It)->Box.Protocol);
  if (EFI_ERROR(Status)) return Status;
  FreeChild(*It);
  return EFI_SUCCESS;
}

}  // namespace

void Dhcp4InstallBinding(NetController *Ctl) {
  Ctl->Dhcp4Binding.Protocol.CreateChild = DhcpCreateChild;
  Ctl->Dhcp4Binding.Protocol.DestroyChild = DhcpDestroyChild;
  // Signature and Self are what BindingOwner uses to get from the protocol back to the controller.
  Ctl->Dhcp4Binding.Signature = DHCP_BINDING_SIGNATURE;
  Ctl->Dhcp4Binding.Self = Ctl;
}

// Drives the retries; it has to be called repeatedly, as nothing else here acts on a passed
// deadline. With the default list, four sends are followed by waits of 4, 8, 16 and 32 seconds,
// and the fourth expiry raises Try to 4 and ends in EFI_TIMEOUT.
void Dhcp4Tick(NetController *Ctl) {
  // Callbacks run from SendMessage may create or destroy children, so the loop goes over a copy
  // and checks that each child is still listed before touching it.
  std::vector<Dhcp4Child *> Children(Ctl->Dhcp4Children.begin(), Ctl->Dhcp4Children.end());
  for (Dhcp4Child *C : Children) {
    if (std::find(Ctl->Dhcp4Children.begin(), Ctl->Dhcp4Children.end(), C) == Ctl->Dhcp4Children.end()) continue;
    if (!C->Running || NetNow() < C->Deadline) continue;
    if (++C->Try >= TimeoutsFor(C).size()) {
      Finish(C, EFI_TIMEOUT);
      continue;
    }
    SendMessage(C, C->State == Dhcp4Requesting ? DHCP_REQUEST : DHCP_DISCOVER);
    if (C->Running) Arm(C);
  }
}

void Dhcp4DestroyAll(NetController *Ctl) {
  // FreeChild removes the front entry, which is what makes the loop end, even when the uninstall
  // above it fails.
  while (!Ctl->Dhcp4Children.empty()) {
    Dhcp4Child *C = Ctl->Dhcp4Children.front();
    (void)NetBs()->UninstallProtocolInterface(C->Handle, &gEfiDhcp4ProtocolGuid, &C->Box.Protocol);
    FreeChild(C);
  }
}

// Reports the first bound child's lease. Mask and router are 0 if the server did not send them;
// without a bound child the outputs are left untouched.
bool Dhcp4BoundLease(NetController *Ctl, UINT32 *Address, UINT32 *Mask, UINT32 *Router) {
  for (Dhcp4Child *C : Ctl->Dhcp4Children)
    if (C->State == Dhcp4Bound) {
      *Address = C->ClientAddress;
      *Mask = C->Mask;
      *Router = C->Router;
      return true;
    }
  return false;
}
