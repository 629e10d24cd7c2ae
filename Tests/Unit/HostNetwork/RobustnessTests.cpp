#include "NetFixture.h"

#include <random>

namespace {

class HostNetRobustnessTest : public NetFixture {};

// Frames from the wire are untrusted: mutated ARP, DHCP and TFTP frames
// (bit flips, truncations, forged length fields) reach every parser while a
// DHCP attempt, a TFTP read and an ARP resolution are waiting for answers.
// Under AddressSanitizer any read past a length shows here.
TEST_F(HostNetRobustnessTest, MutatedFramesAreDroppedWithoutHarm) {
  EFI_HANDLE H = nullptr;
  auto *Dhcp = CreateChild<EFI_DHCP4_PROTOCOL>(gEfiDhcp4ServiceBindingProtocolGuid, gEfiDhcp4ProtocolGuid, &H);
  EFI_DHCP4_CONFIG_DATA DhcpConfig{};
  ASSERT_EQ(Dhcp->Configure(Dhcp, &DhcpConfig), EFI_SUCCESS);
  SignalCounter DhcpDone;
  ASSERT_EQ(Dhcp->Start(Dhcp, NewEvent(&DhcpDone, TPL_CALLBACK)), EFI_SUCCESS);

  auto *Tftp = CreateChild<EFI_MTFTP4_PROTOCOL>(gEfiMtftp4ServiceBindingProtocolGuid, gEfiMtftp4ProtocolGuid, &H);
  EFI_MTFTP4_CONFIG_DATA TftpConfig{};
  TftpConfig.StationIp = {{198, 18, 0, 100}};
  TftpConfig.SubnetMask = {{255, 255, 255, 0}};
  TftpConfig.ServerIp = {{198, 18, 0, 1}};
  TftpConfig.LocalPort = 50000;
  ASSERT_EQ(Tftp->Configure(Tftp, &TftpConfig), EFI_SUCCESS);
  std::vector<UINT8> Buffer(4096);
  EFI_MTFTP4_TOKEN Token{};
  Token.Filename = reinterpret_cast<UINT8 *>(const_cast<char *>("file"));
  Token.BufferSize = Buffer.size();
  Token.Buffer = Buffer.data();
  SignalCounter TftpDone;
  Token.Event = NewEvent(&TftpDone, TPL_CALLBACK);
  ASSERT_EQ(Tftp->ReadFile(Tftp, &Token), EFI_SUCCESS);

  auto *Mnp = CreateChild<EFI_MANAGED_NETWORK_PROTOCOL>(gEfiManagedNetworkServiceBindingProtocolGuid,
                                                        gEfiManagedNetworkProtocolGuid, &H);
  EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfig{};
  MnpConfig.EnablePromiscuousReceive = TRUE;
  ASSERT_EQ(Mnp->Configure(Mnp, &MnpConfig), EFI_SUCCESS);
  SignalCounter Received;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN RxToken{NewEvent(&Received), EFI_NOT_READY, {}};
  Received.OnSignal = [&] {
    if (RxToken.Status != EFI_SUCCESS) return;
    // Touch every byte MNP claims to hand over, then give the buffer back.
    volatile UINT8 Sum = 0;
    auto *P = static_cast<UINT8 *>(RxToken.Packet.RxData->MediaHeader);
    for (UINT32 I = 0; I < RxToken.Packet.RxData->PacketLength; ++I) Sum = static_cast<UINT8>(Sum + P[I]);
    Bs->SignalEvent(RxToken.Packet.RxData->RecycleEvent);
    Mnp->Receive(Mnp, &RxToken);
  };
  ASSERT_EQ(Mnp->Receive(Mnp, &RxToken), EFI_SUCCESS);

  const UINT8 Station[4] = {198, 18, 0, 100};
  const HostMac Broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  std::vector<UINT8> Arp = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 0x99, 198, 18, 0, 1, 0, 0, 0, 0, 0, 0};
  Arp.insert(Arp.end(), Station, Station + 4);
  std::vector<UINT8> Dhcp4Reply(300, 0);
  Dhcp4Reply[0] = 2;
  Dhcp4Reply[236] = 99, Dhcp4Reply[237] = 130, Dhcp4Reply[238] = 83, Dhcp4Reply[239] = 99;
  Dhcp4Reply[240] = 53, Dhcp4Reply[241] = 1, Dhcp4Reply[242] = 2, Dhcp4Reply[243] = 255;
  std::vector<UINT8> Oack = {0, 6, 't', 's', 'i', 'z', 'e', 0, '9', 0};
  std::vector<UINT8> Data = {0, 3, 0, 1, 'a', 'b', 'c'};
  const HostFrame Seeds[] = {
      EtherFrame(Broadcast, kPeerMac, 0x0806, Arp),
      UdpFrame(kStationMac, kPeerMac, 0xc6120001, 67, 0xffffffff, 68, Dhcp4Reply),
      UdpFrame(kStationMac, kPeerMac, 0xc6120001, 5000, 0xc6120064, 50000, Oack),
      UdpFrame(kStationMac, kPeerMac, 0xc6120001, 5000, 0xc6120064, 50000, Data),
  };

  std::mt19937 Random(20261222);
  for (int Round = 0; Round < 4000; ++Round) {
    HostFrame F = Seeds[Round % 4];
    switch (Random() % 4) {
      case 0:  // flip a few bits anywhere
        for (int I = 0, N = 1 + Random() % 4; I < N; ++I)
          F[Random() % F.size()] ^= static_cast<UINT8>(1u << (Random() % 8));
        break;
      case 1:  // cut it short
        F.resize(Random() % F.size());
        break;
      case 2:  // forge a length or header-length byte of IPv4, UDP or ARP
        if (F.size() > 40)
          F[std::array<size_t, 6>{14, 16, 17, 38, 39, 18}[Random() % 6]] = static_cast<UINT8>(Random());
        break;
      default:  // garbage after a valid header
        F.resize(14 + Random() % 600);
        for (size_t I = 14; I < F.size(); ++I) F[I] = static_cast<UINT8>(Random());
        break;
    }
    Wire->Inject(std::move(F));
    if (Round % 50 == 0) Run(1);
  }
  Run(10);
  HostNetworkStats S = HostNetworkGetStats(Controller);
  EXPECT_EQ(S.RxFrames, 4000u);
  EXPECT_GT(S.RxMalformed, 1000u);
  // Whatever the noise did, each completion fires at most once, and the
  // pending operations still end.
  Run(120000);
  EXPECT_EQ(DhcpDone.Count, 1);
  EXPECT_EQ(TftpDone.Count, 1);
  EXPECT_NE(Token.Status, EFI_NOT_READY);
  ASSERT_EQ(Mnp->Cancel(Mnp, nullptr), EFI_SUCCESS);
}

}  // namespace

namespace {

class HostNetLifetimeTest : public NetFixture {};

TEST_F(HostNetLifetimeTest, ControllersLeftByAStoppedFirmwareAreForgotten) {
  EFI_HANDLE Old = Controller;
  HostFirmwareStop();
  StartFirmware();
  ASSERT_NE(St, nullptr);
  Events.clear();
  testing::internal::CaptureStderr();
  Wire = std::make_shared<MemoryWire>(kPeerMac);
  ASSERT_EQ(HostNetworkAddController(Wire, &Controller), EFI_SUCCESS);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("HostNetworkRemoveAll"), std::string::npos);
  if (Old != Controller) {
    EXPECT_EQ(HostNetworkGetStats(Old).RxFrames, 0u);
  }
  Wire->Inject(EtherFrame(kPeerMac, kStationMac, 0x88b5, std::vector<UINT8>(46, 0)));
  Run(2);
  EXPECT_EQ(HostNetworkGetStats(Controller).RxFrames, 1u);
}

}  // namespace

namespace {

TEST_F(HostNetLifetimeTest, ControllersAreIndependentAndRemovable) {
  auto Second = std::make_shared<MemoryWire>(kPeerMac);
  EFI_HANDLE Other = nullptr;
  ASSERT_EQ(HostNetworkAddController(Second, &Other), EFI_SUCCESS);
  ASSERT_NE(Other, Controller);
  EFI_HANDLE Child = nullptr;
  auto *Mnp = CreateChild<EFI_MANAGED_NETWORK_PROTOCOL>(gEfiManagedNetworkServiceBindingProtocolGuid,
                                                        gEfiManagedNetworkProtocolGuid, &Child);
  EFI_MANAGED_NETWORK_CONFIG_DATA C{};
  C.EnableUnicastReceive = TRUE;
  ASSERT_EQ(Mnp->Configure(Mnp, &C), EFI_SUCCESS);
  SignalCounter Got;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{NewEvent(&Got), EFI_NOT_READY, {}};
  ASSERT_EQ(Mnp->Receive(Mnp, &Token), EFI_SUCCESS);

  // A frame on the other wire does not reach this controller's child.
  Second->Inject(EtherFrame(kPeerMac, kStationMac, 0x0800, std::vector<UINT8>(46, 1)));
  Run(2);
  EXPECT_EQ(Got.Count, 0);
  EXPECT_EQ(HostNetworkGetStats(Other).RxFrames, 1u);

  // Removing this controller ends the child's receive once and takes the
  // child's protocol away; the other controller carries on.
  ASSERT_EQ(HostNetworkRemoveController(Controller), EFI_SUCCESS);
  EXPECT_EQ(Got.Count, 1);
  EXPECT_EQ(Token.Status, EFI_ABORTED);
  VOID *Interface = nullptr;
  EXPECT_NE(Bs->HandleProtocol(Child, &gEfiManagedNetworkProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_NE(Bs->HandleProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, &Interface), EFI_SUCCESS);
  Second->Inject(EtherFrame(kPeerMac, kStationMac, 0x0800, std::vector<UINT8>(46, 1)));
  Run(2);
  EXPECT_EQ(HostNetworkGetStats(Other).RxFrames, 2u);
}

}  // namespace
