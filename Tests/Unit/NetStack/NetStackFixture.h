// The product MNP and ARP drivers loaded through their image entries on a
// simulated firmware whose controller carries only the simulated NIC, as a
// firmware with nothing above Simple Network (U-Boot) would have it.
#pragma once

#include <Platform/Host/HostProtocols.h>
#include <Platform/Host/Network/HostNetwork.h>
#include <Protocol/Arp.h>
#include <Protocol/ManagedNetwork.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ArpImpl.h"
#include "MnpImpl.h"
#include "Tests/Unit/Common/TestFrames.h"
#include "Tests/Unit/Quadnet/QuadnetFixture.h"

// The fixture gives this address to the wire, so it is the NIC's own: frames sent to it pass the
// unicast filter, and it is the source address the NIC fills in on transmit.
inline const HostMac kStationMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const HostMac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
inline const HostMac kBroadcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// SetUp provides only the wire and its NIC. A test then calls LoadMnp and LoadArp as it needs
// them, then Connect, and only then NewChild, because the service bindings NewChild looks up
// appear on Nic when the drivers bind to it.
class NetStackTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    Wire = std::make_shared<MemoryWire>(kStationMac);
    ASSERT_EQ(HostNetworkAddController(Wire, &Nic), EFI_SUCCESS);
  }
  void TearDown() override {
    // ARP is unloaded before MNP because it runs on top of it. Looping over references lets the
    // body clear the members themselves, and an image the test never loaded is null and skipped.
    for (EFI_HANDLE &Image : {std::ref(ArpImage), std::ref(MnpImage)}) {
      if (Image != nullptr) {
        EXPECT_EQ(gBS->UnloadImage(Image), EFI_SUCCESS);
      }
      Image = nullptr;
    }
    // The controller goes after the drivers, which still need its Simple Network Protocol while
    // they stop.
    HostNetworkRemoveAll();
    PoolCheckedTest::TearDown();
  }

  void LoadMnp() {
    // Loading only registers the entry point; starting the image runs it. A failed ASSERT leaves
    // this helper but not the test that called it.
    ASSERT_EQ(HostLoadImage(MnpDriverEntryPoint, nullptr, &MnpImage), EFI_SUCCESS);
    ASSERT_EQ(HostStartImage(MnpImage), EFI_SUCCESS);
  }
  void LoadArp() {
    ASSERT_EQ(HostLoadImage(ArpDriverEntryPoint, nullptr, &ArpImage), EFI_SUCCESS);
    ASSERT_EQ(HostStartImage(ArpImage), EFI_SUCCESS);
  }
  // TRUE makes the connect recursive, so handles the drivers create below the NIC are connected
  // too.
  EFI_STATUS Connect() { return gBS->ConnectController(Nic, nullptr, nullptr, TRUE); }

  EFI_SIMPLE_NETWORK_PROTOCOL *Snp() {
    EFI_SIMPLE_NETWORK_PROTOCOL *P = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Nic, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&P)), EFI_SUCCESS);
    return P;
  }

  // Binding names the service on Nic, Guid the protocol expected on the new child. Child is
  // cleared first because CreateChild makes a new handle only when given a null one; otherwise it
  // installs on the handle passed in.
  template <class Protocol>
  Protocol *NewChild(const EFI_GUID &Binding, const EFI_GUID &Guid, EFI_HANDLE *Child) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    *Child = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Nic, &Binding, reinterpret_cast<VOID **>(&Sb)), EFI_SUCCESS);
    if (Sb == nullptr) return nullptr;
    EXPECT_EQ(Sb->CreateChild(Sb, Child), EFI_SUCCESS);
    Protocol *P = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(*Child, &Guid, reinterpret_cast<VOID **>(&P)), EFI_SUCCESS);
    return P;
  }
  EFI_STATUS DestroyChild(const EFI_GUID &Binding, EFI_HANDLE Child) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Nic, &Binding, reinterpret_cast<VOID **>(&Sb)), EFI_SUCCESS);
    return Sb->DestroyChild(Sb, Child);
  }

  // Lets the NIC's, MNP's and ARP's timers run.
  void Run(UINT64 Ms) { HostClockAdvance(Ms * 10000); }

  std::shared_ptr<MemoryWire> Wire;
  EFI_HANDLE Nic = nullptr;
  EFI_HANDLE MnpImage = nullptr;
  EFI_HANDLE ArpImage = nullptr;
};

// A completion token with an event that counts its signals.
struct CountedToken {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  int Signals = 0;
  CountedToken() {
    EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Notify, this, &Token.Event), EFI_SUCCESS);
  }
  ~CountedToken() { gBS->CloseEvent(Token.Event); }
  // The event holds this object's address as its context, so a copy would share the event and
  // close it twice.
  CountedToken(const CountedToken &) = delete;
  CountedToken &operator=(const CountedToken &) = delete;
  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) { ++static_cast<CountedToken *>(Context)->Signals; }
};

inline std::vector<UINT8> Bytes(size_t Count, UINT8 Seed) {
  std::vector<UINT8> B(Count);
  // Values wrap modulo 256: Bytes(100, 3) gives 3 to 102.
  for (size_t I = 0; I < Count; ++I) B[I] = static_cast<UINT8>(Seed + I);
  return B;
}

inline std::vector<UINT8> ArpPayload(UINT16 Op, const HostMac &SenderMac, UINT32 SenderIp, const HostMac &TargetMac,
                                     UINT32 TargetIp) {
  // Hardware type 1, protocol type 0x0800, address lengths 6 and 4, then the operation. Its high
  // byte is fixed at zero, so Op must stay below 256. With the addresses the payload is 28 bytes.
  std::vector<UINT8> P = {0, 1, 8, 0, 6, 4, 0, static_cast<UINT8>(Op)};
  P.insert(P.end(), SenderMac.begin(), SenderMac.end());
  for (int S = 24; S >= 0; S -= 8) P.push_back(static_cast<UINT8>(SenderIp >> S));
  P.insert(P.end(), TargetMac.begin(), TargetMac.end());
  for (int S = 24; S >= 0; S -= 8) P.push_back(static_cast<UINT8>(TargetIp >> S));
  return P;
}

// The most significant byte goes first whatever the host's byte order: 0xC6120001 becomes 198, 18,
// 0, 1.
inline EFI_IPv4_ADDRESS IpBytes(UINT32 V) {
  return {
      {static_cast<UINT8>(V >> 24), static_cast<UINT8>(V >> 16), static_cast<UINT8>(V >> 8), static_cast<UINT8>(V)}};
}
