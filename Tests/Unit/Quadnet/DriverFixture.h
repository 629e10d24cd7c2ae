// The driver loaded through its image entry on a simulated firmware with
// controllers on in-memory wires, as the firmware's dispatcher would run it:
// each controller carries only the simulated NIC, with the product MNP and
// ARP drivers bound to it beneath the IPv4 driver, and UDP4 and DHCP4 above
// it for the suites that configure through DHCP.
#pragma once

#include <Platform/Host/HostFirmware.h>
#include <Platform/Host/HostProtocols.h>
#include <NetStack/Host/NetStackHost.h>
#include <Platform/Host/Network/HostNetwork.h>
#include <Quadnet/Ip4Impl.h>

#include <memory>
#include <vector>

#include "ArpImpl.h"
#include "MnpImpl.h"
#include "QuadnetFixture.h"

inline const HostMac kQuadnetMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const HostMac kQuadnetPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

class DriverTest : public QuadnetTest {
 protected:
  // The product drivers loaded beside the IPv4 driver: the link beneath it,
  // and for a suite that configures through DHCP, UDP4 and DHCP4 above.
  static constexpr UINT32 kWithDhcp = NetStackHostLink | NetStackHostUdp4 | NetStackHostDhcp4;
  virtual UINT32 StackDrivers() const { return NetStackHostLink; }

  void SetUp() override {
    QuadnetTest::SetUp();
    PoolBeforeStack = QuadnetTest::PoolInUse();
    Wire = std::make_shared<MemoryWire>(kQuadnetMac);
    AddController();
    ASSERT_EQ(HostLoadImage(Ip4DriverEntryPoint, nullptr, &Image), EFI_SUCCESS);
    ASSERT_EQ(HostStartImage(Image), EFI_SUCCESS);
    Run(1);
    PoolBeforeConnect = PoolInUse();
  }
  // The link drivers are bound before the IPv4 driver comes, so what the
  // IPv4 driver allocates is measured alone.
  void AddController() {
    ASSERT_EQ(HostNetworkAddController(Wire, &Controller), EFI_SUCCESS);
    ASSERT_EQ(NetStackHostLoad(StackDrivers(), &LinkImages), EFI_SUCCESS);
    ASSERT_EQ(NetStackHostConnect(Controller), EFI_SUCCESS);
  }
  void TearDown() override {
    if (Image != nullptr) {
      EXPECT_EQ(gBS->UnloadImage(Image), EFI_SUCCESS);
    }
    EXPECT_EQ(NetStackHostUnload(&LinkImages), EFI_SUCCESS);
    // With the stack gone from every controller the pool is where it was.
    EXPECT_EQ(QuadnetTest::PoolInUse(), PoolBeforeStack) << "the drivers left pool behind";
    HostNetworkRemoveAll();
    QuadnetTest::TearDown();
  }

  EFI_STATUS Connect(EFI_HANDLE Nic) { return NetStackHostConnect(Nic); }

  // Pool blocks held beyond the fixture's start, less the entries the ARP
  // driver's caches learnt on the way: those are the link layer's, kept
  // after the IPv4 driver has gone.
  UINTN PoolInUse() const {
    UINTN Learnt = 0;
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (!EFI_ERROR(
            gBS->LocateHandleBuffer(ByProtocol, &gEfiArpServiceBindingProtocolGuid, nullptr, &Count, &Handles))) {
      for (UINTN I = 0; I < Count; ++I) {
        if (ARP_SERVICE *Arp = ArpServiceOfController(Handles[I])) Learnt += Arp->CacheCount;
      }
      gBS->FreePool(Handles);
    }
    return QuadnetTest::PoolInUse() - Learnt;
  }

  // Loads UDP4 and DHCP4 as well, for a case that needs automatic
  // configuration, and connects the controller.
  EFI_STATUS ConnectWithDhcp() {
    EFI_STATUS Status = NetStackHostLoad(NetStackHostUdp4 | NetStackHostDhcp4, &LinkImages);
    return EFI_ERROR(Status) ? Status : Connect(Controller);
  }

  // Frames MNP handed to the IPv4 driver that it has not recycled yet.
  UINT64 RxBuffersHeld() const { return MnpRxOutstanding(); }

  IP4_SERVICE_CONTEXT *ServiceOf(EFI_HANDLE Nic) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    if (gBS->HandleProtocol(Nic, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)) != EFI_SUCCESS) {
      return nullptr;
    }
    return Ip4ServiceFromBinding(Sb);
  }

  // The way the firmware stops the driver: through the MNP child it manages.
  EFI_STATUS Disconnect(EFI_HANDLE Nic) {
    IP4_SERVICE_CONTEXT *Service = ServiceOf(Nic);
    if (Service == nullptr) {
      return EFI_NOT_FOUND;
    }
    return gBS->DisconnectController(Service->MnpChild, nullptr, nullptr);
  }

  EFI_HANDLE NewChild(EFI_HANDLE Nic, EFI_IP4_PROTOCOL **Ip4 = nullptr) {
    IP4_SERVICE_CONTEXT *Service = ServiceOf(Nic);
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(Service->ServiceBinding.CreateChild(&Service->ServiceBinding, &Child), EFI_SUCCESS);
    if (Ip4 != nullptr) {
      EXPECT_EQ(gBS->HandleProtocol(Child, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(Ip4)), EFI_SUCCESS);
    }
    return Child;
  }

  static EFI_IP4_CONFIG_DATA OwnAddress(UINT32 Address, UINT32 Mask, UINT8 Protocol = 17) {
    EFI_IP4_CONFIG_DATA Config{};
    Config.DefaultProtocol = Protocol;
    Config.AcceptBroadcast = TRUE;
    Config.UseDefaultAddress = FALSE;
    Config.StationAddress = Ip4AddressFromHost(Address);
    Config.SubnetMask = Ip4AddressFromHost(Mask);
    Config.TimeToLive = 64;
    return Config;
  }

  // Lets the controllers' 1 ms poll timers and the service timer run.
  void Run(UINT64 Ms) { HostClockAdvance(Ms * 10000); }

  std::shared_ptr<MemoryWire> Wire;
  EFI_HANDLE Controller = nullptr;
  EFI_HANDLE Image = nullptr;
  std::vector<EFI_HANDLE> LinkImages;
  UINTN PoolBeforeConnect = 0;
  UINTN PoolBeforeStack = 0;
};
