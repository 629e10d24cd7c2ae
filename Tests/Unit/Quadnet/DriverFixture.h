// The driver loaded through its image entry on a simulated firmware with
// controllers on in-memory wires, as the firmware's dispatcher would run it.
#pragma once

#include <Platform/Host/HostFirmware.h>
#include <Platform/Host/HostProtocols.h>
#include <Platform/Host/Network/HostNetwork.h>
#include <Quadnet/Ip4Impl.h>

#include <memory>
#include <vector>

#include "QuadnetFixture.h"

inline const HostMac kQuadnetMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const HostMac kQuadnetPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

class DriverTest : public QuadnetTest {
 protected:
  void SetUp() override {
    QuadnetTest::SetUp();
    Wire = std::make_shared<MemoryWire>(kQuadnetMac);
    ASSERT_EQ(HostNetworkAddController(Wire, &Controller), EFI_SUCCESS);
    ASSERT_EQ(HostLoadImage(Ip4DriverEntryPoint, nullptr, &Image), EFI_SUCCESS);
    ASSERT_EQ(HostStartImage(Image), EFI_SUCCESS);
    Run(1);
    PoolBeforeConnect = PoolInUse();
  }
  void TearDown() override {
    if (Image != nullptr) {
      EXPECT_EQ(gBS->UnloadImage(Image), EFI_SUCCESS);
      EXPECT_EQ(PoolInUse(), PoolBeforeConnect) << "the driver left pool behind";
    }
    HostNetworkRemoveAll();
    QuadnetTest::TearDown();
  }

  EFI_STATUS Connect(EFI_HANDLE Nic) { return gBS->ConnectController(Nic, nullptr, nullptr, FALSE); }

  IP4_SERVICE_CONTEXT *ServiceOf(EFI_HANDLE Nic) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    if (gBS->HandleProtocol(Nic, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)) !=
        EFI_SUCCESS) {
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
  UINTN PoolBeforeConnect = 0;
};
