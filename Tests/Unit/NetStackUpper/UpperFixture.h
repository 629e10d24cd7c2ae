// The IPv4 driver and the drivers above it loaded through their image
// entries on a simulated firmware whose controller carries only the
// simulated NIC, with the product MNP and ARP drivers beneath and a
// scripted peer on the in-memory wire.
#pragma once

#include <NetStack/Host/NetStackHost.h>
#include <NetStack/Udp4/Udp4Impl.h>
#include <Platform/Host/HostFirmware.h>
#include <Platform/Host/HostProtocols.h>
#include <Platform/Host/Network/HostNetwork.h>
#include <Protocol/Dhcp4.h>
#include <Protocol/Mtftp4.h>
#include <Quadnet/Ip4Impl.h>
#include <Tests/Unit/Common/PoolCheckedTest.h>
#include <Tests/Unit/Common/TestFrames.h>

#include <functional>
#include <memory>
#include <vector>

// Builds a full driver stack per test: the link drivers first, then the IPv4 and UDP4 drivers,
// then whatever UpperDrivers adds, all connected to one controller on an in-memory wire. Frames
// the stack sends reach PeerSees, which answers ARP and passes other traffic to the OnFrame hook a
// test may set; replies go back through Wire->Inject. Time moves only when a test calls Run, so
// timers do not fire between calls. Events and tokens made here belong to the fixture, which frees
// them after the drivers are unloaded and then compares the pool count with the one taken before
// loading.
extern "C" EFI_STATUS EFIAPI Dhcp4DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
extern "C" EFI_STATUS EFIAPI Mtftp4DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Gives the address in host order, first octet on top: IpOf(198, 18, 0, 10) is 0xC612000A.
constexpr UINT32 IpOf(UINT32 A, UINT32 B, UINT32 C, UINT32 D) { return (A << 24) | (B << 16) | (C << 8) | D; }

inline const HostMac kStationMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const HostMac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
inline const HostMac kBroadcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline constexpr UINT32 kStation = IpOf(198, 18, 0, 10);
inline constexpr UINT32 kMask = IpOf(255, 255, 255, 0);
inline constexpr UINT32 kPeer = IpOf(198, 18, 0, 1);

inline EFI_IPv4_ADDRESS Addr(UINT32 V) { return NetAddrFromHost(V); }

// A token event that counts its signals.
struct Signal {
  int Count = 0;
  std::function<void()> OnSignal;
};
inline VOID EFIAPI CountSignal(EFI_EVENT, VOID *Context) {
  auto *S = static_cast<Signal *>(Context);
  // The count goes up before the hook runs, so a hook that reads Count already sees this signal.
  S->Count++;
  if (S->OnSignal) S->OnSignal();
}

struct UdpToken {
  EFI_UDP4_COMPLETION_TOKEN Token{};
  Signal Done;
};

class UpperTest : public PoolCheckedTest {
 protected:
  // The drivers above UDP4 a suite loads, in order.
  virtual std::vector<EFI_IMAGE_ENTRY_POINT> UpperDrivers() const { return {}; }

  void SetUp() override {
    PoolCheckedTest::SetUp();
    Wire = std::make_shared<MemoryWire>(kStationMac);
    ASSERT_EQ(HostNetworkAddController(Wire, &Controller), EFI_SUCCESS);
    // Taken after the controller is added and before the first driver loads, so the difference in
    // TearDown is the stack's own.
    PoolBeforeStack = HostPoolOutstanding().Count;
    // The link drivers are kept apart from Images, whose first entry a case
    // unloads to take the IPv4 driver away alone.
    ASSERT_EQ(NetStackHostLoad(NetStackHostLink, &LinkImages), EFI_SUCCESS);
    Load(Ip4DriverEntryPoint);
    Load(Udp4DriverEntryPoint);
    for (EFI_IMAGE_ENTRY_POINT Entry : UpperDrivers()) Load(Entry);
    Run(1);
    ASSERT_EQ(NetStackHostConnect(Controller), EFI_SUCCESS);
    // The peer is attached only after the connect, so frames sent while connecting get no answer
    // from it.
    Wire->OnSend = [this](const HostFrame &F) { PeerSees(F); };
  }

  void TearDown() override {
    // Detached first, so that frames sent while the drivers unload do not call into a test's hook.
    Wire->OnSend = nullptr;
    // The drivers go in the reverse of their load order, the upper ones before the IPv4 driver
    // they stand on.
    for (auto It = Images.rbegin(); It != Images.rend(); ++It) {
      EXPECT_EQ(gBS->UnloadImage(*It), EFI_SUCCESS);
    }
    Images.clear();
    EXPECT_EQ(NetStackHostUnload(&LinkImages), EFI_SUCCESS);
    // Closed only now, because a driver may still signal a pending token while it is unloaded.
    for (EFI_EVENT E : Events) gBS->CloseEvent(E);
    Events.clear();
    for (UdpToken *T : Tokens) delete T;
    Tokens.clear();
    EXPECT_EQ(HostPoolOutstanding().Count, PoolBeforeStack) << "the drivers left pool behind";
    HostNetworkRemoveAll();
    PoolCheckedTest::TearDown();
  }

  void Load(EFI_IMAGE_ENTRY_POINT Entry) {
    EFI_HANDLE Image = nullptr;
    ASSERT_EQ(HostLoadImage(Entry, nullptr, &Image), EFI_SUCCESS);
    ASSERT_EQ(HostStartImage(Image), EFI_SUCCESS);
    Images.push_back(Image);
  }

  // The peer answers ARP for its address, then hands every frame to OnFrame.
  void PeerSees(const HostFrame &F) {
    // 42 bytes are a 14-byte Ethernet header and a 28-byte ARP packet; byte 21 is the low byte of
    // the operation, 1 for a request. A request for another address is dropped unanswered and does
    // not reach OnFrame, while an ARP reply does.
    if (F.size() >= 42 && F[12] == 0x08 && F[13] == 0x06 && F[21] == 1) {
      UINT32 Target = static_cast<UINT32>(F[38]) << 24 | F[39] << 16 | F[40] << 8 | F[41];
      if (Target == kPeer) {
        std::vector<UINT8> A = {0, 1, 8, 0, 6, 4, 0, 2};
        A.insert(A.end(), kPeerMac.begin(), kPeerMac.end());
        for (int S = 24; S >= 0; S -= 8) A.push_back(static_cast<UINT8>(kPeer >> S));
        // Bytes 22 to 31 hold the asker's MAC and IP address, which become the target fields of
        // the reply.
        A.insert(A.end(), F.begin() + 22, F.begin() + 32);
        Wire->Inject(EtherFrame(kStationMac, kPeerMac, 0x0806, A));
      }
      return;
    }
    if (OnFrame) OnFrame(F);
  }

  template <class P>
  P *NewChild(const EFI_GUID &Binding, const EFI_GUID &Protocol, EFI_HANDLE *Child) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Controller, const_cast<EFI_GUID *>(&Binding), reinterpret_cast<VOID **>(&Sb)),
              EFI_SUCCESS);
    if (Sb == nullptr) return nullptr;
    *Child = nullptr;
    // The null handle set above asks the service binding to create a new one.
    EXPECT_EQ(Sb->CreateChild(Sb, Child), EFI_SUCCESS);
    P *Interface = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(*Child, const_cast<EFI_GUID *>(&Protocol), reinterpret_cast<VOID **>(&Interface)),
              EFI_SUCCESS);
    return Interface;
  }
  EFI_STATUS DestroyChild(const EFI_GUID &Binding, EFI_HANDLE Child) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Controller, const_cast<EFI_GUID *>(&Binding), reinterpret_cast<VOID **>(&Sb)),
              EFI_SUCCESS);
    return Sb->DestroyChild(Sb, Child);
  }

  // Handles that carry Protocol: children left behind show here.
  static UINTN HandlesWith(const EFI_GUID &Protocol) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    // The handle buffer comes from pool and is freed here, or it would show in the count at
    // TearDown.
    if (gBS->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&Protocol), nullptr, &Count, &Handles) ==
        EFI_SUCCESS)
      gBS->FreePool(Handles);
    return Count;
  }

  // S is kept as a bare pointer and must outlive the event, which TearDown closes.
  EFI_EVENT NewEvent(Signal *S, EFI_TPL Tpl = TPL_CALLBACK) {
    EFI_EVENT E = nullptr;
    EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, CountSignal, S, &E), EFI_SUCCESS);
    Events.push_back(E);
    return E;
  }
  UdpToken *NewToken() {
    auto *T = new UdpToken;
    T->Token.Event = NewEvent(&T->Done);
    Tokens.push_back(T);
    return T;
  }

  // Lets the controller's poll timer and the drivers' timers run.
  void Run(UINT64 Ms) { HostClockAdvance(Ms * 10000); }

  std::vector<TestUdp> SentUdp() {
    std::vector<TestUdp> Out;
    for (const HostFrame &F : Wire->TakeSent()) {
      TestUdp U = ParseUdp(F);
      if (U.Valid) Out.push_back(U);
    }
    return Out;
  }

  std::shared_ptr<MemoryWire> Wire;
  EFI_HANDLE Controller = nullptr;
  std::vector<EFI_HANDLE> Images;
  std::vector<EFI_HANDLE> LinkImages;
  std::vector<EFI_EVENT> Events;
  std::vector<UdpToken *> Tokens;
  UINTN PoolBeforeStack = 0;
  std::function<void(const HostFrame &)> OnFrame;
};
