// quadnet-soak: the IPv4 driver on two simulated controllers joined by an
// in-memory cable, over the MNP and ARP drivers, its children sending datagrams of random sizes to each
// other while they are cancelled, unconfigured, reconfigured, destroyed with
// tokens pending, joined to groups and left, and while the driver is stopped
// and started again. Every token given is followed to its one completion,
// every received payload is checked against the seed it was made from, and
// at the end the pool and the pages must be as they were before the driver
// started. Optional allocation failures (the n-th, every n of a range, or
// at a seeded rate) run under the traffic.
//
//   quadnet-soak [--seed N] [--datagrams N] [--events N] [--children N]
//                [--fail-at N | --fail-range A-B | --fail-random SEED,RATE]
//                [--fail-pool-only | --fail-pages-only] [--step-us N] [--quiet]
//
// The exit status is 0 when no token completed twice or never, no payload
// was corrupted, nothing leaked and the driver worked after the failures.
#include <Library/UefiBootServicesTableLib.h>
#include <NetStack/Host/NetStackHost.h>
#include <Platform/Host/HostAllocationFaults.h>
#include <Platform/Host/HostFirmware.h>
#include <Platform/Host/HostProtocols.h>
#include <Platform/Host/Network/HostNetwork.h>
#include <Quadnet/Ip4Impl.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// 65535 less a 20-byte IPv4 header and 8 bytes more, the largest payload UDP can have. Here it
// bounds the IP payload itself, so the largest datagram is 65527 bytes with a plain header.
constexpr UINT32 kMaxDatagram = 65507;
constexpr int kControllers = 2;
// Bounds the pieces Transmit cuts a payload into and sizes TxStorage to match; the two must change
// together.
constexpr int kMaxFragments = 3;

struct Options {
  UINT64 Seed = 1;
  UINT64 Datagrams = 2000;
  UINT64 Events = 200;
  int Children = 6;
  // Most transmit tokens a child may have pending while traffic runs; Step passes over a child
  // that has reached it.
  int MaxTx = 3;
  // Receive tokens Step tries to keep pending on each configured child.
  int MaxRx = 4;
  // Firmware time per step, in which up to four datagrams are offered.
  UINT64 StepUs = 10000;
  // Numbers of the allocations to fail, both ends included, with one whole run for each number. 0
  // in FailFrom means that no single allocation is picked out.
  UINT64 FailFrom = 0;
  UINT64 FailTo = 0;
  UINT64 FailSeed = 0;
  // Independent of FailFrom: a rate alone gives one run with random failures.
  UINT32 FailRatePerMillion = 0;
  bool FailPool = true;
  bool FailPages = true;
  bool Quiet = false;
};

// The cable: what one end sends, the other receives. Frames beyond a full
// queue are dropped as a NIC with a full ring would drop them.
class CableEnd : public HostWire {
 public:
  explicit CableEnd(const HostMac &Mac) { StationMac = Mac; }
  // OnSend sees a frame before the queue check, so a frame that is then dropped has been seen as
  // well. A drop still returns true, because a sender on a cable cannot tell; only an end without
  // a peer reports failure.
  bool Send(const uint8_t *Frame, size_t Length) override {
    if (Peer == nullptr) return false;
    if (OnSend) OnSend(Frame, Length);
    if (Peer->In.size() >= 4096) {
      ++Peer->Dropped;
      return true;
    }
    Peer->In.emplace_back(Frame, Frame + Length);
    return true;
  }
  bool Receive(HostFrame &Frame) override {
    if (In.empty()) return false;
    Frame = std::move(In.front());
    In.pop_front();
    return true;
  }
  bool MediaPresent() const override { return true; }
  // Not owned. Soak keeps both ends in Wires, so neither may go while the other can still send.
  CableEnd *Peer = nullptr;
  UINT64 Dropped = 0;
  std::function<void(const uint8_t *, size_t)> OnSend;

 private:
  std::deque<HostFrame> In;
};

// The splitmix64 step. Each operation can be undone (adding, xor with a shifted copy, multiplying
// by an odd number), so different inputs give different words. SeedOfFirstWord relies on this to
// lead from a first word back to one seed.
UINT64 Mix(UINT64 X) {
  X += 0x9E3779B97F4A7C15ull;
  X = (X ^ (X >> 30)) * 0xBF58476D1CE4E5B9ull;
  X = (X ^ (X >> 27)) * 0x94D049BB133111EBull;
  return X ^ (X >> 31);
}

// The payload of a datagram is a function of its seed alone (and so is
// every part of it, so that a piece found elsewhere tells where it came from).
void Payload(UINT64 Seed, UINT32 Length, std::vector<UINT8> &Out) {
  // Works in words of 8 bytes with the offset mixed into the upper half of the seed: a length of
  // 20 takes 8, 8 and 4 bytes at offsets 0, 8 and 16. A shorter payload is therefore a prefix of a
  // longer one from the same seed, which MixedUp uses.
  Out.resize(Length);
  for (UINT32 Offset = 0; Offset < Length; Offset += 8) {
    UINT64 Word = Mix(Seed ^ (static_cast<UINT64>(Offset) << 32));
    UINT32 Take = std::min<UINT32>(8, Length - Offset);
    std::memcpy(&Out[Offset], &Word, Take);
  }
}

struct Slot;
class Soak;

// A completion token with everything the driver may touch until it completes. The driver keeps a
// pointer to Token and the event a pointer to the Tok, so a Tok must not move: All holds each one
// by unique_ptr, and used ones wait in FreeTx or FreeRx.
struct Tok {
  EFI_IP4_COMPLETION_TOKEN Token{};
  Soak *Run = nullptr;
  Slot *Owner = nullptr;
  bool Tx = false;
  // Set by Given and cleared by completion, refusal or NoneWaiting. A signal that finds it false
  // is a completion too many.
  bool Pending = false;
  UINT64 Seed = 0;
  UINT32 Length = 0;
  // The fragment table points into this buffer, so it must not change while the transmit is
  // pending.
  std::vector<UINT8> Data;
  // Room for the transmit structure and a table of kMaxFragments entries behind it; the alignment
  // is for the pointers inside.
  alignas(8) UINT8 TxStorage[sizeof(EFI_IP4_TRANSMIT_DATA) + kMaxFragments * sizeof(EFI_IP4_FRAGMENT_DATA)]{};
};

// A place for a child that lasts the whole run while children come and go in it. It is in one of
// three states: no child (Handle is null), a child without configuration, or a configured child.
// LifecycleEvent and Recover move it from one to the next.
struct Slot {
  int Controller = 0;
  // Also pairs the slots: a child sends to the slot with the same number on the other controller.
  UINT8 Protocol = 0;
  EFI_HANDLE Handle = nullptr;
  EFI_IP4_PROTOCOL *Ip = nullptr;
  bool Configured = false;
  // Tokens the driver holds now. Completed removes entries in the middle of driver calls, so no
  // loop may walk these lists while it calls the driver.
  std::vector<Tok *> Tx, Rx;
  std::vector<EFI_EVENT> Held;  // receive data not yet given back
  // What the driver should have joined, in host byte order; changed only after the driver reported
  // success.
  std::vector<UINT32> Groups;
};

// The counts of one run, or the sum of several. After Teardown Given equals Once plus Never,
// because a refused token is taken out of Given again; Twice counts the surplus signals on top.
struct Figures {
  UINT64 Sent = 0, Refused = 0, Received = 0, IcmpErrors = 0;
  UINT64 Events = 0;
  UINT64 Given = 0, Once = 0, Twice = 0, Never = 0;
  UINT64 Checked = 0, Corrupted = 0, MixedUp = 0;
  UINT64 LeakedBlocks = 0, LeakedBytes = 0, LeakedPages = 0;
  UINT64 Injected = 0, Allocations = 0;
  UINT64 FinalSent = 0, FinalReceived = 0;
  UINT64 BadCompletions = 0;
  double Seconds = 0, VirtualSeconds = 0;
  std::map<std::string, UINT64> Calls;  // "Member status" counts of every refusal and completion
  std::map<std::string, UINT64> EventKinds;
  // Adds one run of a failure range to the total. A new counter has to be added here as well, or a
  // range of runs loses it.
  void Add(const Figures &O) {
    Sent += O.Sent, Refused += O.Refused, Received += O.Received, IcmpErrors += O.IcmpErrors;
    Events += O.Events, Given += O.Given, Once += O.Once, Twice += O.Twice, Never += O.Never;
    Checked += O.Checked, Corrupted += O.Corrupted, MixedUp += O.MixedUp, LeakedBlocks += O.LeakedBlocks;
    LeakedBytes += O.LeakedBytes, LeakedPages += O.LeakedPages, Injected += O.Injected;
    Allocations += O.Allocations, FinalSent += O.FinalSent, FinalReceived += O.FinalReceived;
    BadCompletions += O.BadCompletions, Seconds += O.Seconds, VirtualSeconds += O.VirtualSeconds;
    for (auto &[K, V] : O.Calls) Calls[K] += V;
    for (auto &[K, V] : O.EventKinds) EventKinds[K] += V;
  }
};

// Returns a string rather than a literal because a status without a name is formatted into a local
// buffer. The c_str() of the result is good only within the calling statement.
std::string StatusName(EFI_STATUS S) {
  switch (S) {
    case EFI_SUCCESS:
      return "SUCCESS";
    case EFI_ABORTED:
      return "ABORTED";
    case EFI_OUT_OF_RESOURCES:
      return "OUT_OF_RESOURCES";
    case EFI_NOT_STARTED:
      return "NOT_STARTED";
    case EFI_NO_MAPPING:
      return "NO_MAPPING";
    case EFI_NOT_FOUND:
      return "NOT_FOUND";
    case EFI_ACCESS_DENIED:
      return "ACCESS_DENIED";
    case EFI_ALREADY_STARTED:
      return "ALREADY_STARTED";
    case EFI_BAD_BUFFER_SIZE:
      return "BAD_BUFFER_SIZE";
    case EFI_INVALID_PARAMETER:
      return "INVALID_PARAMETER";
    case EFI_DEVICE_ERROR:
      return "DEVICE_ERROR";
    case EFI_TIMEOUT:
      return "TIMEOUT";
    case EFI_ICMP_ERROR:
      return "ICMP_ERROR";
    case EFI_NOT_READY:
      return "NOT_READY";
    case EFI_UNSUPPORTED:
      return "UNSUPPORTED";
    default: {
      char B[32];
      std::snprintf(B, sizeof(B), "0x%llx", static_cast<unsigned long long>(S));
      return B;
    }
  }
}

UINT32 StationOf(int Controller) { return 0x0A000001u + static_cast<UINT32>(Controller); }  // 10.0.0.1, 10.0.0.2

// One complete run, from starting the firmware to stopping it. The random choices come from Rng,
// the driver answers through Completed, and the results gather in F. A Soak is meant for a single
// call of Run.
class Soak {
 public:
  // Keeps a reference to the options, which must outlive the run. Runs of a range share the seed,
  // so they draw the same random numbers until a failure sends them another way.
  Soak(const Options &Given, UINT64 FailAtCall) : O(Given), FailAt(FailAtCall), Rng(Given.Seed) {}

  Figures Run() {
    auto Start = std::chrono::steady_clock::now();
    if (HostFirmwareStart({}) == nullptr) std::exit(2);
    for (int C = 0; C < kControllers; C++) {
      Wires[C] = std::make_shared<CableEnd>(HostMac{2, 0, 0, 0, 0x5A, static_cast<UINT8>(C + 1)});
    }
    Wires[0]->Peer = Wires[1].get();
    Wires[1]->Peer = Wires[0].get();
    for (auto &W : Wires) W->OnSend = [this](const uint8_t *Frame, size_t Length) { Seen(Frame, Length); };
    // Adding the controllers and loading the drivers comes before the baseline, so what these
    // steps allocate is not taken for a leak.
    for (int C = 0; C < kControllers; C++) Require(HostNetworkAddController(Wires[C], &Nics[C]), "add controller");
    Require(NetStackHostLoad(NetStackHostLink | NetStackHostIp4, &Images), "load the drivers");
    HostClockAdvance(10000);
    // Counting starts before the drivers bind: whatever they take from here
    // on must be back when they have let go of both controllers.
    HostAllocationFaultsStart({});
    PoolAtStart = HostPoolOutstanding();
    for (int C = 0; C < kControllers; C++) {
      for (int I = 0; I < O.Children; I++) {
        auto S = std::make_unique<Slot>();
        S->Controller = C;
        // Parse allows at most 50 children, so the numbers run from 200 to 249: they fit a byte,
        // and Seen knows the test's own traffic by them.
        S->Protocol = static_cast<UINT8>(200 + I);
        Slots.push_back(std::move(S));
      }
    }
    for (int C = 0; C < kControllers; C++) {
      Require(NetStackHostConnect(Nics[C]), "connect");
      Require(ServiceOf(C) != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND, "bind the driver");
    }
    for (auto &S : Slots) Require(CreateAndConfigure(*S), "create a child");

    HostAllocationFaultPlan Plan;
    Plan.FailAt = FailAt;
    Plan.RatePerMillion = O.FailRatePerMillion;
    Plan.Seed = O.FailSeed;
    Plan.Pool = O.FailPool;
    Plan.Pages = O.FailPages;
    Faulty = FailAt != 0 || O.FailRatePerMillion != 0;
    // The real plan starts only now, so an injected failure cannot hit the setup above, where a
    // failure ends the program.
    HostAllocationFaultsStart(Plan);
    Traffic();
    F.Injected = HostAllocationFaultsStats().Failed;
    F.Allocations = HostAllocationFaultsStats().Calls;
    // Paused and not stopped, since Teardown still reads the count of pages from the same
    // statistics.
    HostAllocationFaultsPause();
    // From here on a shortage of resources is an error like any other.
    Faulty = false;

    Recover();
    FinalRound();
    // Read before Teardown, which stops the firmware and its clock.
    F.VirtualSeconds = static_cast<double>(HostClockNow()) / 1e7;
    Teardown();
    F.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    return F;
  }

 private:
  // For steps without which no soak can take place. They exit with 2, so that a broken setup is
  // not taken for a failed soak, which gives 1.
  void Require(EFI_STATUS S, const char *What) {
    if (S != EFI_SUCCESS) {
      std::fprintf(stderr, "quadnet-soak: cannot %s: %s\n", What, StatusName(S).c_str());
      std::exit(2);
    }
  }

  // A number from 0 to N - 1. N must be at least 1, as 0 would wrap round to the full range.
  // Chance(30) is true for the draws 0 to 29.
  UINT64 Random(UINT64 N) { return std::uniform_int_distribution<UINT64>(0, N - 1)(Rng); }
  bool Chance(unsigned Percent) { return Random(100) < Percent; }

  void Count(const char *Member, EFI_STATUS S) { F.Calls[std::string(Member) + " " + StatusName(S)]++; }

  // Whether a refusal is one the call may give in this run: the usual ones
  // always, resource shortages while allocations fail.
  void CheckRefusal(const char *Member, EFI_STATUS S, std::initializer_list<EFI_STATUS> Expected) {
    // Counted before it is judged, so the table of statuses shows successes and expected refusals
    // too.
    Count(Member, S);
    if (S == EFI_SUCCESS) return;
    for (EFI_STATUS E : Expected)
      if (S == E) return;
    // While allocations fail, no refusal counts against the run.
    if (Faulty) return;
    F.BadCompletions++;
    Report("%s returned %s with no allocation failing", Member, StatusName(S).c_str());
  }

  template <typename... A>
  void Report(const char *Format, A... Args) {
    // Only the first 20 messages of a run are printed; the counters that decide the result go on.
    if (Reports++ >= 20) return;
    std::fprintf(stderr, "quadnet-soak (seed %" PRIu64 "): ", O.Seed);
    std::fprintf(stderr, Format, Args...);
    std::fputc('\n', stderr);
  }

  // Looks the binding up afresh each time, since the driver may have been stopped since the last
  // call and its context with it. nullptr means that the driver does not serve the controller now.
  IP4_SERVICE_CONTEXT *ServiceOf(int C) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    if (gBS->HandleProtocol(Nics[C], &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)) != EFI_SUCCESS)
      return nullptr;
    return Ip4ServiceFromBinding(Sb);
  }

  // ConnectController can succeed because some other driver bound, so the IPv4 service itself is
  // looked for before this counts as success.
  EFI_STATUS ConnectNic(int C) {
    EFI_STATUS S = gBS->ConnectController(Nics[C], nullptr, nullptr, FALSE);
    if (S == EFI_SUCCESS && ServiceOf(C) == nullptr) S = EFI_NOT_FOUND;
    return S;
  }

  static VOID EFIAPI Signalled(EFI_EVENT, VOID *Context);

  // Takes a used token of the same direction or makes a new one. The event is made once and kept
  // with the token until Teardown. Returns nullptr when no event can be made.
  Tok *NewTok(Slot &S, bool Tx) {
    std::vector<Tok *> &Free = Tx ? FreeTx : FreeRx;
    Tok *T;
    if (!Free.empty()) {
      T = Free.back();
      Free.pop_back();
    } else {
      All.push_back(std::make_unique<Tok>());
      T = All.back().get();
      T->Tx = Tx;
      T->Owner = nullptr;
      T->Run = this;
      if (gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Signalled, T, &T->Token.Event) != EFI_SUCCESS) {
        // Only the host's own bookkeeping can fail here; the token is simply not used.
        All.pop_back();
        return nullptr;
      }
    }
    T->Owner = &S;
    // A mark that Completed looks for: a transmit token signalled with this status still in place
    // was signalled before the driver had written a result.
    T->Token.Status = EFI_NOT_READY;
    // Clears the pointer of the last use, so that old receive data cannot pass for new.
    T->Token.Packet.RxData = nullptr;
    return T;
  }

  // Hands the token out for reuse. Pending must already be false, so that a late signal from the
  // driver is still noticed while the token lies in the list.
  void Recycle(Tok *T) {
    T->Owner = nullptr;
    (T->Tx ? FreeTx : FreeRx).push_back(T);
  }

  // Tokens count as given before the call, since a completion may come
  // inside it; a refused token is taken back.
  void Given(Tok *T) {
    T->Pending = true;
    F.Given++;
    (T->Tx ? T->Owner->Tx : T->Owner->Rx).push_back(T);
  }

  // A refused token must not complete, in the call or after it.
  void Refused(Slot &S, Tok *T, const char *Member, EFI_STATUS St) {
    // Completed has run inside the call, and has taken the token off its list and recycled it;
    // doing so again would put it in the free list twice.
    if (!T->Pending) {
      Bad("%s returned %s and completed the token", Member, StatusName(St).c_str());
      return;
    }
    // The driver should know nothing of a refused token, so a Cancel that finds it shows that it
    // was kept. Completed has dealt with the token during that Cancel, which is why nothing is
    // undone here.
    if (!T->Tx && S.Ip->Cancel(S.Ip, &T->Token) == EFI_SUCCESS) {
      Bad("%s returned %s and kept the token", Member, StatusName(St).c_str());
      return;
    }
    T->Pending = false;
    // Takes back what Given did: the count, the list entry and the token.
    F.Given--;
    std::vector<Tok *> &List = T->Tx ? S.Tx : S.Rx;
    List.erase(std::find(List.begin(), List.end(), T));
    Recycle(T);
  }

  // Runs from the token's event, often in the middle of a call into the driver. It checks status
  // and data, takes the token off its slot and recycles it as the last step, since Recycle clears
  // Owner.
  void Completed(Tok *T) {
    if (!T->Pending) {
      F.Twice++;
      Report("a token completed again (or without having been taken), status %s", StatusName(T->Token.Status).c_str());
      return;
    }
    T->Pending = false;
    F.Once++;
    Slot &S = *T->Owner;
    std::vector<Tok *> &List = T->Tx ? S.Tx : S.Rx;
    List.erase(std::find(List.begin(), List.end(), T));
    EFI_STATUS Status = T->Token.Status;
    if (T->Tx) {
      // EFI_ABORTED is the normal end after Cancel, Configure(NULL), DestroyChild or a stop; other
      // errors pass only while allocations fail.
      Count("Transmit completion", Status);
      if (Status == EFI_NOT_READY)
        Bad("a transmit token was signalled before it completed");
      else if (Status != EFI_SUCCESS && Status != EFI_ABORTED && !Faulty)
        Bad("a transmit completed with %s", StatusName(Status).c_str());
    } else {
      Count("Receive completion", Status);
      EFI_IP4_RECEIVE_DATA *Rx = T->Token.Packet.RxData;
      // An ICMP error brings data that is not one of the test's payloads, so it is counted and not
      // checked, but it has to be given back all the same.
      if (Status == EFI_SUCCESS || Status == EFI_ICMP_ERROR) {
        if (Rx == nullptr) {
          Bad("a receive completed with %s and no data", StatusName(Status).c_str());
        } else {
          if (Status == EFI_SUCCESS)
            Check(S, Rx);
          else
            F.IcmpErrors++;
          // Kept for GiveBack instead of being signalled here, so the driver has to cope with
          // receive data that stays out for a while.
          S.Held.push_back(Rx->RecycleSignal);
        }
      } else if (Status == EFI_ABORTED) {
        if (Rx != nullptr) Bad("an aborted receive carries data");
      } else {
        Bad("a receive completed with %s", StatusName(Status).c_str());
      }
    }
    Recycle(T);
  }

  template <typename... A>
  void Bad(const char *Format, A... Args) {
    F.BadCompletions++;
    Report(Format, Args...);
  }

  // The datagram must be one that was sent to this child's channel, whole.
  void Check(Slot &S, EFI_IP4_RECEIVE_DATA *Rx) {
    F.Received++;
    F.Checked++;
    // The datagrams offered to this child and not yet received, by length. The length narrows the
    // search; the contents are then compared with what each seed would give.
    auto &Channel = Channels[ChannelOf(S.Controller, S.Protocol)];
    auto [Begin, End] = Channel.equal_range(Rx->DataLength);
    UINT64 Sum = 0;
    for (UINT32 I = 0; I < Rx->FragmentCount; I++) Sum += Rx->FragmentTable[I].FragmentLength;
    // The pieces must add up before the comparison, which would otherwise read past the end of
    // Scratch.
    if (Sum != Rx->DataLength) {
      F.Corrupted++;
      Report("received data of %u bytes in fragments of %" PRIu64, Rx->DataLength, Sum);
      return;
    }
    for (auto It = Begin; It != End; ++It) {
      Payload(It->second, Rx->DataLength, Scratch);
      UINT32 Offset = 0;
      bool Same = true;
      for (UINT32 I = 0; I < Rx->FragmentCount && Same; I++) {
        const EFI_IP4_FRAGMENT_DATA &Piece = Rx->FragmentTable[I];
        // Offset runs on across the pieces, so it does not matter where the driver divides the
        // data.
        Same = std::memcmp(Piece.FragmentBuffer, Scratch.data() + Offset, Piece.FragmentLength) == 0;
        Offset += Piece.FragmentLength;
      }
      if (Same) {
        if (Diagnose) Delivered.emplace_back(It->second, It->first);
        // Each datagram may arrive once. With its entry gone, a second copy finds no match and is
        // reported.
        Channel.erase(It);
        return;
      }
    }
    if (MixedUp(Rx)) {
      F.MixedUp++;
      return;
    }
    F.Corrupted++;
    Report("a datagram of %u bytes (identification %u) on controller %d protocol %u matches none sent (or came twice)",
           Rx->DataLength, SwapBytes16(Rx->Header->Identification), S.Controller, S.Protocol);
    if (Diagnose) Explain(Channel, Rx);
  }

  // The first frame of every datagram on the cable tells the identification
  // the driver gave it (its data starts with the datagram's first word).
  void Seen(const uint8_t *Frame, size_t Length) {
    // 14 bytes of Ethernet header, at least 20 of IPv4 and the 8 of the payload's first word;
    // 0x0800 is the EtherType of IPv4.
    if (Length < 14 + 20 + 8 || Frame[12] != 0x08 || Frame[13] != 0x00) return;
    const uint8_t *Ip = Frame + 14;
    // The low four bits of the first byte give the header length in 4-byte words: 5 means 20
    // bytes.
    UINT32 HeadLength = (Ip[0] & 0xFu) * 4;
    UINT32 Protocol = Ip[9];
    // Only a fragment at offset 0 holds the first word. The mask 0x1F drops the flags above the 13
    // bits of the offset. The length is tested again because options make the header longer.
    if ((((Ip[6] & 0x1Fu) << 8) | Ip[7]) != 0 || Protocol < 200 || Length < 14 + HeadLength + 8) return;
    UINT64 Word;
    std::memcpy(&Word, Ip + HeadLength, 8);
    auto It = SeedOfFirstWord.find(Word);
    if (It == SeedOfFirstWord.end()) return;
    // Identification above, protocol in the low byte: 0x1234 with protocol 200 gives 0x1234C8.
    // MixedUp builds the same key from a received header.
    UINT32 Key = static_cast<UINT32>(Ip[4] << 8 | Ip[5]) << 8 | Protocol;
    SentWithId[Key].push_back(It->second);
  }

  // Reassembly cannot tell apart two datagrams with the same source,
  // destination, protocol and identification: when the fragments of one
  // that never completed are still held as another with that
  // identification arrives, the two are joined. Such a datagram is made
  // of whole pieces of datagrams that were sent with its identification,
  // each at its own offset; a corrupted one is not.
  bool MixedUp(EFI_IP4_RECEIVE_DATA *Rx) {
    UINT32 Key = static_cast<UINT32>(SwapBytes16(Rx->Header->Identification)) << 8 | Rx->Header->Protocol;
    auto Candidates = SentWithId.find(Key);
    if (Candidates == SentWithId.end()) return false;
    std::vector<UINT8> Got;
    for (UINT32 I = 0; I < Rx->FragmentCount; I++) {
      auto *B = static_cast<UINT8 *>(Rx->FragmentTable[I].FragmentBuffer);
      Got.insert(Got.end(), B, B + Rx->FragmentTable[I].FragmentLength);
    }
    std::vector<UINT64> Sources;
    // Fragments carry multiples of 8 bytes; the link's carry 1480.
    for (size_t Offset = 0; Offset < Got.size(); Offset += 1480) {
      size_t Piece = std::min<size_t>(1480, Got.size() - Offset);
      bool Found = false;
      for (UINT64 Seed : Candidates->second) {
        // Only the bytes up to the end of this piece are made, which is enough since a payload
        // does not depend on its full length.
        Payload(Seed, static_cast<UINT32>(Offset + Piece), Scratch);
        if (std::memcmp(Scratch.data() + Offset, Got.data() + Offset, Piece) == 0) {
          Sources.push_back(Seed);
          Found = true;
          break;
        }
      }
      if (!Found) return false;
    }
    // True only if at least two datagrams took part. Pieces that all come from one are no mixture
    // but, for example, a datagram delivered twice, and Check goes on to count that as corrupted.
    return std::count(Sources.begin(), Sources.end(), Sources.front()) != static_cast<long>(Sources.size());
  }

  // Which datagrams sent on the channel the pieces of a bad one come from.
  void Explain(const std::unordered_multimap<UINT32, UINT64> &Channel, EFI_IP4_RECEIVE_DATA *Rx) {
    std::vector<UINT8> Got;
    for (UINT32 I = 0; I < Rx->FragmentCount; I++) {
      auto *B = static_cast<UINT8 *>(Rx->FragmentTable[I].FragmentBuffer);
      Got.insert(Got.end(), B, B + Rx->FragmentTable[I].FragmentLength);
    }
    // Compares just the first word of each piece, at offsets 0, 1480, 2960 and so on, which is
    // enough to name its seed. A last piece of fewer than 8 bytes is passed over.
    for (UINT32 Offset = 0; Offset + 8 <= Got.size(); Offset += 1480) {
      UINT64 Word;
      std::memcpy(&Word, &Got[Offset], 8);
      const char *Found = "no datagram waiting";
      UINT64 Seed = 0;
      UINT32 Length = 0;
      for (auto &[L, Sd] : Channel)
        if (Mix(Sd ^ (static_cast<UINT64>(Offset) << 32)) == Word) Found = "datagram", Seed = Sd, Length = L;
      if (Seed == 0)
        for (auto &[Sd, L] : Delivered)
          if (Mix(Sd ^ (static_cast<UINT64>(Offset) << 32)) == Word)
            Found = "delivered datagram", Seed = Sd, Length = L;
      std::fprintf(stderr, "  at %u: %s %016" PRIx64 " of %u bytes\n", Offset, Found, Seed, Length);
    }
  }

  // Names the receiving end: controller 1 with protocol 200 gives 0x1C8. Transmit passes the other
  // controller and Check its own, so both come to the same entry.
  static UINT32 ChannelOf(int Controller, UINT8 Protocol) { return static_cast<UINT32>(Controller) << 8 | Protocol; }

  // Protocol and addresses are fixed, as the channels depend on them; the rest is drawn at random.
  EFI_IP4_CONFIG_DATA RandomConfig(const Slot &S) {
    EFI_IP4_CONFIG_DATA C{};
    C.DefaultProtocol = S.Protocol;
    C.AcceptIcmpErrors = Chance(30);
    C.AcceptBroadcast = Chance(50);
    C.UseDefaultAddress = FALSE;
    C.StationAddress = Ip4AddressFromHost(StationOf(S.Controller));
    C.SubnetMask = Ip4AddressFromHost(0xFFFFFF00u);
    C.TypeOfService = static_cast<UINT8>(Random(256));
    // From 1 to 255; 0 is left out.
    C.TimeToLive = static_cast<UINT8>(1 + Random(255));
    // Kept off once Recovering is set, since FinalRound sends datagrams of any size and none of
    // them may be refused for its length.
    C.DoNotFragment = !Recovering && Chance(5);
    // In microseconds: 0 in half of the cases, else 1, 2 or 3 seconds.
    C.ReceiveTimeout = Chance(50) ? 0 : static_cast<UINT32>(1 + Random(3)) * 1000000;
    C.TransmitTimeout = Chance(70) ? 0 : static_cast<UINT32>(1 + Random(3)) * 1000000;
    return C;
  }

  EFI_STATUS Configure(Slot &S) {
    EFI_IP4_CONFIG_DATA C = RandomConfig(S);
    EFI_STATUS St = S.Ip->Configure(S.Ip, &C);
    CheckRefusal("Configure", St, {});
    S.Configured = St == EFI_SUCCESS;
    return St;
  }

  // Fills an empty slot. The handle is stored before Configure is called, so a child whose
  // configuration fails stays in the slot, and a later event or Recover tries it again.
  EFI_STATUS CreateAndConfigure(Slot &S) {
    IP4_SERVICE_CONTEXT *Service = ServiceOf(S.Controller);
    // No call was made, so nothing is counted as a refusal.
    if (Service == nullptr) return EFI_NOT_STARTED;
    EFI_HANDLE H = nullptr;
    EFI_STATUS St = Service->ServiceBinding.CreateChild(&Service->ServiceBinding, &H);
    CheckRefusal("CreateChild", St, {});
    if (St != EFI_SUCCESS) return St;
    S.Handle = H;
    St = gBS->HandleProtocol(H, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&S.Ip));
    if (St != EFI_SUCCESS) return St;
    return Configure(S);
  }

  // Each event is signalled once and then forgotten. Destroy, Unconfigure and StopNic call this
  // first, while the child that lent the data still exists.
  void GiveBack(Slot &S) {
    for (EFI_EVENT E : S.Held) gBS->SignalEvent(E);
    S.Held.clear();
  }

  // After the driver let go of a child (or of its configuration), none of
  // the child's tokens may still wait: it will never complete them.
  void NoneWaiting(Slot &S, const char *After) {
    size_t Left = S.Tx.size() + S.Rx.size();
    if (Left == 0) return;
    F.Never += Left;
    Report("%zu tokens still waiting after %s", Left, After);
    // Clearing Pending keeps Teardown from counting these tokens a second time, and makes a signal
    // that still comes show up as one too many.
    for (Tok *T : S.Tx) T->Pending = false, Recycle(T);
    for (Tok *T : S.Rx) T->Pending = false, Recycle(T);
    S.Tx.clear();
    S.Rx.clear();
  }

  // The interface is compared as well as looked up, so another child that came to have the same
  // handle value does not pass for this one.
  bool Alive(Slot &S) {
    EFI_IP4_PROTOCOL *Ip = nullptr;
    return gBS->HandleProtocol(S.Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip)) == EFI_SUCCESS &&
           Ip == S.Ip;
  }

  // Leaves the token lists and Held alone; GiveBack and NoneWaiting must have emptied them before.
  void Forget(Slot &S) {
    S.Handle = nullptr;
    S.Ip = nullptr;
    S.Configured = false;
    S.Groups.clear();
  }

  // The controller must have its driver bound, since Service is used without a test; the callers
  // look first. If the driver refuses, the slot keeps its child and can be tried again.
  EFI_STATUS Destroy(Slot &S) {
    GiveBack(S);
    IP4_SERVICE_CONTEXT *Service = ServiceOf(S.Controller);
    EFI_STATUS St = Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, S.Handle);
    CheckRefusal("DestroyChild", St, {});
    if (St == EFI_SUCCESS) {
      NoneWaiting(S, "DestroyChild");
      Forget(S);
    }
    return St;
  }

  EFI_STATUS Unconfigure(Slot &S) {
    GiveBack(S);
    EFI_STATUS St = S.Ip->Configure(S.Ip, nullptr);
    CheckRefusal("Configure(NULL)", St, {});
    if (St == EFI_SUCCESS) {
      NoneWaiting(S, "Configure(NULL)");
      S.Configured = false;
      // Without a configuration the child is in no group any more, so the list starts afresh.
      S.Groups.clear();
    }
    return St;
  }

  // Stops the IPv4 driver on one controller, which takes all its children along. The driver must
  // be bound, as for Destroy.
  EFI_STATUS StopNic(int C) {
    // Every child of the controller may go, so the receive data of all of them is given back
    // first.
    for (auto &S : Slots)
      if (S->Controller == C) GiveBack(*S);
    IP4_SERVICE_CONTEXT *Service = ServiceOf(C);
    // The firmware stops the driver through the MNP child it manages.
    EFI_STATUS St = gBS->DisconnectController(Service->MnpChild, nullptr, nullptr);
    CheckRefusal("DisconnectController", St, {});
    // Success is not taken on trust: a service that can still be found turns it into an error.
    if (St == EFI_SUCCESS && ServiceOf(C) != nullptr) {
      Bad("the driver still serves controller %d after DisconnectController", C);
      St = EFI_DEVICE_ERROR;
    }
    // A stop that failed half-way may have destroyed some children.
    for (auto &S : Slots)
      if (S->Controller == C && S->Handle != nullptr && !Alive(*S)) {
        NoneWaiting(*S, "DisconnectController");
        Forget(*S);
      }
    return St;
  }

  // Offers one datagram of 1 to 65507 bytes to the twin slot on the other controller. Returns true
  // only if the driver took the token.
  bool Transmit(Slot &S) {
    Tok *T = NewTok(S, true);
    if (T == nullptr) return false;
    T->Length = static_cast<UINT32>(1 + Random(kMaxDatagram));
    T->Seed = Rng();
    Payload(T->Seed, T->Length, T->Data);
    // Seen finds a datagram by its first 8 bytes, which shorter ones do not have. The first word
    // is Mix(Seed), since the offset in it is 0.
    if (T->Length >= 8) SeedOfFirstWord[Mix(T->Seed)] = T->Seed;
    auto *Tx = reinterpret_cast<EFI_IP4_TRANSMIT_DATA *>(T->TxStorage);
    std::memset(T->TxStorage, 0, sizeof(T->TxStorage));
    Tx->DestinationAddress = Ip4AddressFromHost(StationOf(1 - S.Controller));
    Tx->TotalDataLength = T->Length;
    // The data in one, two or three pieces, as upper layers hand headers
    // and payload in pieces of their own.
    UINT32 Pieces = std::min<UINT32>(static_cast<UINT32>(1 + Random(kMaxFragments)), T->Length);
    // Starts with both ends and adds different cuts between them: a length of 100 with cuts at 70
    // and 30 sorts to 0, 30, 70, 100, which gives pieces of 30, 40 and 30 bytes. Pieces is never
    // above the length, so there are enough different cuts; a length of 1 gives one piece and
    // skips the loop.
    std::vector<UINT32> Cuts = {0, T->Length};
    while (Cuts.size() < Pieces + 1) {
      UINT32 Cut = static_cast<UINT32>(1 + Random(T->Length - 1));
      if (std::find(Cuts.begin(), Cuts.end(), Cut) == Cuts.end()) Cuts.push_back(Cut);
    }
    std::sort(Cuts.begin(), Cuts.end());
    Tx->FragmentCount = Pieces;
    for (UINT32 I = 0; I < Pieces; I++) {
      Tx->FragmentTable[I].FragmentLength = Cuts[I + 1] - Cuts[I];
      Tx->FragmentTable[I].FragmentBuffer = T->Data.data() + Cuts[I];
    }
    T->Token.Packet.TxData = Tx;
    // Counts offers, refused ones included, so the traffic comes to its end even when many are
    // refused.
    F.Sent++;
    auto &Channel = Channels[ChannelOf(1 - S.Controller, S.Protocol)];
    // Entered before the call, so the datagram is already expected should it arrive early; a
    // refusal takes the entry out again.
    auto Expected = Channel.emplace(T->Length, T->Seed);
    Given(T);
    EFI_STATUS St = S.Ip->Transmit(S.Ip, &T->Token);
    // A datagram above the link's size with Don't Fragment is refused.
    CheckRefusal("Transmit", St, {EFI_BAD_BUFFER_SIZE});
    if (St == EFI_SUCCESS) return true;
    F.Refused++;
    Channel.erase(Expected);
    Refused(S, T, "Transmit", St);
    return false;
  }

  // Hands the driver one receive token. Data that is already queued may complete it inside the
  // call, so the caller cannot take for granted that it is still waiting afterwards.
  void Receive(Slot &S) {
    Tok *T = NewTok(S, false);
    if (T == nullptr) return;
    Given(T);
    EFI_STATUS St = S.Ip->Receive(S.Ip, &T->Token);
    CheckRefusal("Receive", St, {});
    if (St != EFI_SUCCESS) Refused(S, T, "Receive", St);
  }

  // Any slot of either controller, with or without a child; the callers look at its state.
  Slot *Pick() { return Slots[Random(Slots.size())].get(); }

  // A cancelled token completes before Cancel returns.
  void CancelOne(Slot &S, const std::vector<Tok *> &Waiting) {
    if (Waiting.empty()) return;
    // Copied out before the call, because Cancel makes Completed erase the entry from the list
    // Waiting refers to.
    Tok *T = Waiting[Random(Waiting.size())];
    EFI_STATUS St = S.Ip->Cancel(S.Ip, &T->Token);
    CheckRefusal("Cancel", St, {});
    if (St == EFI_SUCCESS && T->Pending) Bad("a cancelled token was not completed");
  }

  // Does one random thing to one slot. Anything that is down comes first, in the order in which
  // each step needs the one before: the driver, the child, its configuration. Only a configured
  // child gets one of the random events below.
  void LifecycleEvent() {
    F.Events++;
    Slot &S = *Pick();
    int C = S.Controller;
    auto Kind = [&](const char *K) { F.EventKinds[K]++; };
    // Brings back the driver alone. Its slots are filled one at a time by later events that happen
    // to pick them.
    if (ServiceOf(C) == nullptr) {
      Kind("ConnectController");
      EFI_STATUS St = ConnectNic(C);
      CheckRefusal("ConnectController", St, {});
      return;
    }
    if (S.Handle == nullptr) {
      Kind("CreateChild");
      CreateAndConfigure(S);
      return;
    }
    if (!S.Configured) {
      Kind("Configure");
      Configure(S);
      return;
    }
    // The limits are cumulative percentages: 20 cancel a transmit, 13 a receive, 8 everything; 10
    // unconfigure, 10 reconfigure, 14 destroy, 13 change groups, 7 poll and 5 stop the driver.
    UINT64 R = Random(100);
    if (R < 33) {
      bool Tx = R < 20;
      Kind(Tx ? "Cancel(transmit)" : "Cancel(receive)");
      CancelOne(S, Tx ? S.Tx : S.Rx);
    } else if (R < 41) {
      Kind("Cancel(NULL)");
      EFI_STATUS St = S.Ip->Cancel(S.Ip, nullptr);
      CheckRefusal("Cancel(NULL)", St, {});
      // Cancelling everything must complete each waiting token before it returns, which leaves
      // both lists empty.
      if (St == EFI_SUCCESS && (!S.Tx.empty() || !S.Rx.empty())) Bad("Cancel(NULL) left tokens waiting");
    } else if (R < 51) {
      Kind("Configure(NULL)");
      Unconfigure(S);
    } else if (R < 61) {
      Kind("reconfiguration");
      if (Unconfigure(S) == EFI_SUCCESS) Configure(S);
    } else if (R < 75) {
      Kind("DestroyChild");
      // In half of the cases the slot stays empty until another event picks it, so the traffic
      // also runs with children gone.
      if (Destroy(S) == EFI_SUCCESS && Chance(50)) CreateAndConfigure(S);
    } else if (R < 88) {
      Kind("Groups");
      EFI_STATUS St;
      if (S.Groups.empty() || (S.Groups.size() < 8 && Chance(60))) {
        UINT32 G = 0xEF010000u | static_cast<UINT32>(Random(64));
        // Already joined: the event counts, but the driver is not called, as it would refuse.
        if (std::find(S.Groups.begin(), S.Groups.end(), G) != S.Groups.end()) return;
        EFI_IPv4_ADDRESS A = Ip4AddressFromHost(G);
        St = S.Ip->Groups(S.Ip, TRUE, &A);
        CheckRefusal("Groups(join)", St, {});
        if (St == EFI_SUCCESS) S.Groups.push_back(G);
      } else if (Chance(20)) {
        St = S.Ip->Groups(S.Ip, FALSE, nullptr);
        CheckRefusal("Groups(leave all)", St, {});
        if (St == EFI_SUCCESS) S.Groups.clear();
      } else {
        size_t I = Random(S.Groups.size());
        EFI_IPv4_ADDRESS A = Ip4AddressFromHost(S.Groups[I]);
        St = S.Ip->Groups(S.Ip, FALSE, &A);
        CheckRefusal("Groups(leave)", St, {});
        if (St == EFI_SUCCESS) S.Groups.erase(S.Groups.begin() + static_cast<long>(I));
      }
    } else if (R < 95) {
      Kind("Poll");
      EFI_STATUS St = S.Ip->Poll(S.Ip);
      CheckRefusal("Poll", St, {EFI_NOT_READY});
    } else {
      Kind("DisconnectController");
      // Either everything comes back at once, or the controller stays down until an event picks
      // one of its slots.
      if (StopNic(C) == EFI_SUCCESS && Chance(50)) {
        Kind("ConnectController");
        if (ConnectNic(C) == EFI_SUCCESS)
          for (auto &Other : Slots)
            if (Other->Controller == C) CreateAndConfigure(*Other);
      }
    }
  }

  // One round: give data back, refill the receive tokens, offer up to four datagrams, let events
  // happen, move the clock. Events keep pace with the datagrams offered: with 2000 datagrams and
  // 200 events there is about one for every ten, the first of them at the very start.
  void Step() {
    for (auto &S : Slots) {
      // Receive data goes back at once or a little later, in any order.
      if (!S->Held.empty() && Chance(70)) GiveBack(*S);
      if (!S->Configured) continue;
      while (static_cast<int>(S->Rx.size()) < O.MaxRx && S->Configured) {
        // A list that did not grow means that the token was refused or completed at once. Stopping
        // there keeps a child that refuses from holding the loop for ever.
        size_t Before = S->Rx.size();
        Receive(*S);
        if (S->Rx.size() == Before) break;
      }
    }
    bool Progress = false;
    // A pick that falls on a child without configuration, or on one with MaxTx tokens pending,
    // uses up its turn.
    for (int I = 0; I < 4 && Sending(); I++) {
      Slot &S = *Pick();
      if (S.Configured && static_cast<int>(S.Tx.size()) < O.MaxTx) Progress |= Transmit(S);
    }
    while (F.Events < O.Events && F.Events * std::max<UINT64>(O.Datagrams, 1) <= F.Sent * O.Events) LifecycleEvent();
    // Children that failures took down come back through the events.
    if (!Progress && Chance(5)) LifecycleEvent();
    // StepUs is in microseconds and the clock counts 100 ns: 10000 becomes 100000, which is 10 ms.
    HostClockAdvance(O.StepUs * 10);
  }

  bool Sending() const { return F.Sent < O.Datagrams; }

  void Traffic() {
    // Ends once every datagram was offered and every event happened; the
    // guard stops a run whose children can no longer send.
    UINT64 Guard = 0;
    // With the default options the guard allows 50 * 2200 + 100000 = 210000 steps.
    while ((Sending() || F.Events < O.Events) && Guard < 50 * (O.Datagrams + O.Events) + 100000) {
      Step();
      Guard++;
    }
    if (Sending()) Report("the traffic stalled after %" PRIu64 " of %" PRIu64 " datagrams", F.Sent, O.Datagrams);
    // What is still on its way arrives or times out.
    HostRunUntil(
        [this] {
          // Only transmits have to end; receive tokens may go on waiting for data. The wait is at
          // most 30 s of firmware time.
          for (auto &S : Slots)
            if (!S->Tx.empty()) return false;
          return true;
        },
        30 * 10000000ull);
  }

  // With allocations working again every controller and child comes back.
  void Recover() {
    Recovering = true;
    // The first try gives every child it finds a new configuration, the later ones deal only with
    // what is still down. In each try the controllers come first, since a child cannot be made
    // without its driver.
    for (int Try = 0; Try < 3; Try++) {
      for (int C = 0; C < kControllers; C++)
        if (ServiceOf(C) == nullptr) CheckRefusal("ConnectController", ConnectNic(C), {});
      for (auto &S : Slots) {
        if (ServiceOf(S->Controller) == nullptr) continue;
        // Fresh settings that let every size through.
        if (S->Handle == nullptr)
          CreateAndConfigure(*S);
        else if (Try == 0 || !S->Configured) {
          if (S->Configured) Unconfigure(*S);
          Configure(*S);
        }
        // Checks with the driver itself that a child the slot calls configured really is.
        if (S->Configured && S->Ip->Poll(S->Ip) == EFI_NOT_STARTED) Bad("a configured child is not started");
      }
    }
  }

  // One datagram on every channel, one at a time: each must arrive whole.
  void FinalRound() {
    for (auto &S : Slots) {
      GiveBack(*S);
      if (!S->Configured) {
        Bad("child of controller %d protocol %u did not come back", S->Controller, S->Protocol);
        continue;
      }
      // A receive token is put in place before anything is sent, so the datagram need not wait for
      // one.
      if (S->Rx.empty()) Receive(*S);
    }
    for (auto &S : Slots) {
      Slot *Peer = nullptr;
      for (auto &P : Slots)
        if (P->Controller != S->Controller && P->Protocol == S->Protocol) Peer = P.get();
      if (!S->Configured || Peer == nullptr || !Peer->Configured) continue;
      // The token may have been used up by an earlier datagram.
      if (Peer->Rx.empty()) Receive(*Peer);
      UINT64 Before = F.Received;
      // Counted before the attempt, so a refusal too leaves FinalReceived behind FinalSent and
      // fails the run.
      F.FinalSent++;
      if (!Transmit(*S)) {
        Bad("a transmit after the failures was refused");
        continue;
      }
      // Waits up to 5 s of firmware time for the arrival and for the sender's own completion, so
      // that no datagram overlaps the next.
      HostRunUntil([&] { return F.Received > Before && S->Tx.empty(); }, 5 * 10000000ull);
      if (F.Received > Before)
        F.FinalReceived++;
      else
        Bad("a datagram after the failures did not arrive");
      GiveBack(*Peer);
    }
  }

  // Takes things down from the top: children, the IPv4 driver, the link drivers, the tokens'
  // events. Only then is the pool compared with the baseline, which was likewise taken with the
  // drivers loaded but bound to nothing. The unload comes after the count.
  void Teardown() {
    for (int C = 0; C < kControllers; C++) {
      if (ServiceOf(C) == nullptr) continue;
      for (auto &S : Slots)
        if (S->Controller == C && S->Handle != nullptr) Destroy(*S);
      if (StopNic(C) != EFI_SUCCESS) Bad("controller %d cannot be stopped", C);
    }
    // The link drivers beneath let go too, with what they cached for it.
    for (int C = 0; C < kControllers; C++)
      if (gBS->DisconnectController(Nics[C], nullptr, nullptr) != EFI_SUCCESS) Bad("controller %d stays bound", C);
    for (auto &T : All) {
      // The children are gone, so nothing can complete a token that is still pending.
      if (T->Pending) F.Never++;
      // The events were made after the baseline and would show up as a leak if they stayed open.
      gBS->CloseEvent(T->Token.Event);
    }
    HostPoolStats Pool = HostPoolOutstanding();
    // The counts are unsigned; if less is held than at the start, the result is 0 and not a huge
    // number.
    F.LeakedBlocks = Pool.Count > PoolAtStart.Count ? Pool.Count - PoolAtStart.Count : 0;
    F.LeakedBytes = Pool.Bytes > PoolAtStart.Bytes ? Pool.Bytes - PoolAtStart.Bytes : 0;
    F.LeakedPages = HostAllocationFaultsStats().PagesOutstanding;
    if (F.LeakedBlocks != 0)
      Report("%" PRIu64 " pool blocks (%" PRIu64 " bytes) left behind", F.LeakedBlocks, F.LeakedBytes);
    HostAllocationFaultsStop();
    if (NetStackHostUnload(&Images) != EFI_SUCCESS) Bad("the drivers cannot be unloaded");
    HostNetworkRemoveAll();
    HostFirmwareStop();
  }

  const Options &O;
  UINT64 FailAt;
  std::mt19937_64 Rng;
  Figures F;
  // True only while allocation failures are active; it decides how strictly a status is judged.
  bool Faulty = false;
  bool Recovering = false;
  int Reports = 0;
  std::shared_ptr<CableEnd> Wires[kControllers];
  EFI_HANDLE Nics[kControllers]{};
  std::vector<EFI_HANDLE> Images;
  HostPoolStats PoolAtStart{};
  std::vector<std::unique_ptr<Slot>> Slots;
  // Owns every token for the whole run; the slots and the free lists only point to them.
  std::vector<std::unique_ptr<Tok>> All;
  std::vector<Tok *> FreeTx, FreeRx;
  // Datagrams offered and not yet received: by ChannelOf, then by length, with the seed as the
  // value. One that is lost on the way simply stays.
  std::unordered_map<UINT32, std::unordered_multimap<UINT32, UINT64>> Channels;
  // Working space for Payload in Check and MixedUp, kept so that its memory is used again. Its
  // contents do not last from one to the other.
  std::vector<UINT8> Scratch;
  // Seed and length of what has arrived, kept only for Explain.
  std::vector<std::pair<UINT64, UINT32>> Delivered;
  std::unordered_map<UINT64, UINT64> SeedOfFirstWord;
  // By identification and protocol. The identification has 16 bits and comes round again, so one
  // key can have several seeds.
  std::unordered_map<UINT32, std::vector<UINT64>> SentWithId;
  // Any value turns it on, even an empty one.
  bool Diagnose = std::getenv("QUADNET_SOAK_EXPLAIN") != nullptr;
};

VOID EFIAPI Soak::Signalled(EFI_EVENT, VOID *C) {
  auto *T = static_cast<Tok *>(C);
  T->Run->Completed(T);
}

constexpr char kUsage[] =
    "usage: quadnet-soak [--seed N] [--datagrams N] [--events N] [--children N]\n"
    "                    [--fail-at N | --fail-range A-B | --fail-random SEED,RATE]\n"
    "                    [--fail-pool-only | --fail-pages-only] [--step-us N] [--quiet]\n";

// Does not return, so Value and Number can call it on bad input without giving back a value of
// their own.
[[noreturn]] void Usage(const char *Problem) {
  std::fprintf(stderr, "quadnet-soak: %s\n%s", Problem, kUsage);
  std::exit(2);
}

// Takes decimal digits up to the end of the text: "12x" stops at the x and is turned down, as is
// an empty string.
UINT64 Number(const std::string &Text) {
  char *End = nullptr;
  unsigned long long V = std::strtoull(Text.c_str(), &End, 10);
  if (Text.empty() || *End != '\0') Usage(("not a number: " + Text).c_str());
  return V;
}

Options Parse(int Argc, char **Argv) {
  Options O;
  for (int I = 1; I < Argc; I++) {
    std::string A = Argv[I];
    auto Value = [&]() -> std::string {
      if (I + 1 >= Argc) Usage((A + " needs a value").c_str());
      return Argv[++I];
    };
    if (A == "--seed")
      O.Seed = Number(Value());
    else if (A == "--datagrams")
      O.Datagrams = Number(Value());
    else if (A == "--events")
      O.Events = Number(Value());
    else if (A == "--children")
      O.Children = static_cast<int>(std::clamp<UINT64>(Number(Value()), 1, 50));
    else if (A == "--fail-at")
      O.FailFrom = O.FailTo = Number(Value());
    else if (A == "--fail-range") {
      std::string V = Value();
      size_t Dash = V.find('-');
      if (Dash == std::string::npos) Usage("--fail-range takes A-B");
      O.FailFrom = Number(V.substr(0, Dash));
      O.FailTo = Number(V.substr(Dash + 1));
      // A may not be 0, because main reads 0 as no range at all. "5-9" gives five runs.
      if (O.FailFrom == 0 || O.FailTo < O.FailFrom) Usage("--fail-range takes 1 <= A <= B");
    } else if (A == "--fail-random") {
      std::string V = Value();
      size_t Comma = V.find(',');
      if (Comma == std::string::npos) Usage("--fail-random takes SEED,RATE");
      O.FailSeed = Number(V.substr(0, Comma));
      double Rate = std::strtod(V.c_str() + Comma + 1, nullptr);
      // Written with ! so that NaN is refused too; text that is no number gives 0 and is refused
      // as well.
      if (!(Rate > 0 && Rate <= 1)) Usage("the rate of --fail-random is a fraction above 0, at most 1");
      // Rounded, not cut off, so that a fraction binary cannot hold exactly does not lose one:
      // 0.001 gives 1000 in a million.
      O.FailRatePerMillion = static_cast<UINT32>(std::lround(Rate * 1e6));
    } else if (A == "--fail-pool-only")
      O.FailPages = false;
    else if (A == "--fail-pages-only")
      O.FailPool = false;
    else if (A == "--step-us")
      O.StepUs = std::max<UINT64>(1, Number(Value()));
    else if (A == "--quiet")
      O.Quiet = true;
    else if (A == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else
      Usage(("unknown option " + A).c_str());
  }
  return O;
}

// Shows the totals of all runs under the options they shared. --quiet leaves out only the table of
// statuses.
void Print(const Options &O, const Figures &F, UINT64 Runs) {
  std::printf("seed %" PRIu64 ", %d controllers, %d children each, %" PRIu64 " run%s\n", O.Seed, kControllers,
              O.Children, Runs, Runs == 1 ? "" : "s");
  std::printf("datagrams: %" PRIu64 " offered, %" PRIu64 " refused, %" PRIu64 " received, %" PRIu64
              " ICMP errors received\n",
              F.Sent, F.Refused, F.Received, F.IcmpErrors);
  std::printf("lifecycle events: %" PRIu64 "\n", F.Events);
  for (auto &[K, V] : F.EventKinds) std::printf("  %-22s %" PRIu64 "\n", K.c_str(), V);
  std::printf("tokens: %" PRIu64 " given, %" PRIu64 " completed once, %" PRIu64 " twice, %" PRIu64 " never\n", F.Given,
              F.Once, F.Twice, F.Never);
  std::printf("payloads: %" PRIu64 " checked, %" PRIu64 " corrupted\n", F.Checked, F.Corrupted);
  std::printf("reassembled from fragments of two datagrams that had one identification: %" PRIu64 "\n", F.MixedUp);
  std::printf("leaked: %" PRIu64 " bytes in %" PRIu64 " pool blocks, %" PRIu64 " pages\n", F.LeakedBytes,
              F.LeakedBlocks, F.LeakedPages);
  if (O.FailFrom != 0 || O.FailRatePerMillion != 0)
    std::printf("allocation failures: %" PRIu64 " injected in %" PRIu64 " allocations; afterwards %" PRIu64
                " of %" PRIu64 " datagrams arrived\n",
                F.Injected, F.Allocations, F.FinalReceived, F.FinalSent);
  if (!O.Quiet) {
    std::printf("statuses:\n");
    for (auto &[K, V] : F.Calls) std::printf("  %-40s %" PRIu64 "\n", K.c_str(), V);
  }
  std::printf("unexpected statuses: %" PRIu64 "\n", F.BadCompletions);
  std::printf("run time: %.1f s (%.1f s of firmware time)\n", F.Seconds, F.VirtualSeconds);
}

}  // namespace

int main(int Argc, char **Argv) {
  Options O = Parse(Argc, Argv);
  Figures Total;
  UINT64 Runs = 0;
  if (O.FailFrom == 0) {
    Total = Soak(O, 0).Run();
    Runs = 1;
  } else {
    // A fresh Soak for each number, so a run starts from new firmware and owes nothing to the one
    // before.
    for (UINT64 N = O.FailFrom; N <= O.FailTo; N++, Runs++) {
      Figures F = Soak(O, N).Run();
      // The same conditions as for Pass below, applied to one run, so that the allocation that
      // caused a failure can be named. Keep the two in step.
      bool Failed = F.Twice || F.Never || F.Corrupted || F.LeakedBytes || F.LeakedBlocks || F.LeakedPages ||
                    F.FinalReceived != F.FinalSent || F.BadCompletions;
      if (Failed) std::fprintf(stderr, "quadnet-soak: the failure of allocation %" PRIu64 " broke the run\n", N);
      Total.Add(F);
    }
  }
  Print(O, Total, Runs);
  // MixedUp is left out on purpose: with 16 bits of identification, reassembly may join two
  // datagrams without the driver being at fault.
  bool Pass = Total.Twice == 0 && Total.Never == 0 && Total.Corrupted == 0 && Total.LeakedBytes == 0 &&
              Total.LeakedBlocks == 0 && Total.LeakedPages == 0 && Total.FinalReceived == Total.FinalSent &&
              Total.BadCompletions == 0;
  std::printf("%s\n", Pass ? "soak passed" : "soak FAILED");
  return Pass ? 0 : 1;
}
