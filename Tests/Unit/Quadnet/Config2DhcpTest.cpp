// Automatic configuration against a DHCP server on the far side of the
// in-memory wire: the lease applied once, DNS servers from the reply, a
// lease the station checks refuse, and a change of policy back to DHCP.
#include <Platform/Host/Hii/HostHii.h>
#include <Tests/Unit/Common/TestFrames.h>

#include <map>

#include "DriverFixture.h"

namespace {

// Plays a DHCP server on the wire and checks what the IPv4 service does with the lease. Serve
// answers each client message with the fields of Offered, which a test changes before it starts an
// attempt. An attempt begins either when a child asks for the default address or when the policy
// is set to DHCP, and RunUntilLeased then moves the clock until the service has dropped its DHCP
// child. Tests that need an attempt to stay open detach the server by clearing OnSend.
struct Lease {
  UINT32 Address = Ip(198, 18, 0, 100);
  std::vector<UINT8> Options = {1, 4, 255, 255, 255, 0, 3, 4, 198, 18, 0, 1, 6, 8, 198, 18, 0, 53, 198, 18, 0, 54,
                                // a second DNS option is not looked at
                                6, 4, 198, 18, 0, 99};
};

class Config2DhcpTest : public DriverTest {
 protected:
  UINT32 StackDrivers() const override { return kWithDhcp; }
  void SetUp() override {
    DriverTest::SetUp();
    // Set before the connect, so the server also sees what the driver sends while it starts.
    Wire->OnSend = [this](const HostFrame &F) { Serve(F); };
    ASSERT_EQ(Connect(Controller), EFI_SUCCESS);
    Service = ServiceOf(Controller);
    ASSERT_NE(Service, nullptr);
    Config = &Service->Config2.Ip4Config2;
  }
  void TearDown() override {
    Wire->OnSend = nullptr;
    // Only tests that called AskForDefaultAddress have a child, and it is destroyed while the
    // service that made it still exists.
    if (Child != nullptr) {
      EXPECT_EQ(Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, Child), EFI_SUCCESS);
    }
    EXPECT_EQ(Disconnect(Controller), EFI_SUCCESS);
    DriverTest::TearDown();
  }

  void Serve(const HostFrame &F) {
    TestUdp U = ParseUdp(F);
    // A DHCP message has 236 fixed bytes and a 4-byte cookie, so its options start at 240.
    if (!U.Valid || U.DstPort != 67 || U.Payload.size() < 240) {
      return;
    }
    UINT8 Type = 0;
    // Each step skips the code, the length and the data: a message type at 240 has its value at
    // 242, and the next option is at 243. The walk ends at the end mark 255 or when fewer than
    // three bytes are left.
    for (size_t I = 240; I + 2 < U.Payload.size() && U.Payload[I] != 255; I += 2 + U.Payload[I + 1]) {
      if (U.Payload[I] == 53) {
        Type = U.Payload[I + 2];
      }
      // Option 55 lists the options the client wants; a later message replaces the list of an
      // earlier one.
      if (U.Payload[I] == 55) {
        Requested.assign(U.Payload.begin() + long(I + 2), U.Payload.begin() + long(I + 2 + U.Payload[I + 1]));
      }
    }
    Messages++;
    std::vector<UINT8> M(240, 0);
    // A reply, on Ethernet, with 6-byte hardware addresses.
    M[0] = 2, M[1] = 1, M[2] = 6;
    // The transaction id is echoed, since the client drops a reply whose id is not its own.
    std::copy(U.Payload.begin() + 4, U.Payload.begin() + 8, M.begin() + 4);
    M[16] = UINT8(Offered.Address >> 24), M[17] = UINT8(Offered.Address >> 16), M[18] = UINT8(Offered.Address >> 8);
    M[19] = UINT8(Offered.Address);
    std::copy(U.Payload.begin() + 28, U.Payload.begin() + 44, M.begin() + 28);
    M[236] = 99, M[237] = 130, M[238] = 83, M[239] = 99;
    std::vector<UINT8> Opts = {53, 1, UINT8(Type == 1 ? 2 : 5), 54, 4, 198, 18, 0, 1, 51, 4, 0, 0, 0x0e, 0x10};
    Opts.insert(Opts.end(), Offered.Options.begin(), Offered.Options.end());
    Opts.push_back(255);
    M.insert(M.end(), Opts.begin(), Opts.end());
    // Sent to the broadcast address because the client has no address of its own yet.
    Wire->Inject(UdpFrame(kQuadnetMac, kQuadnetPeerMac, Ip(198, 18, 0, 1), 67, 0xffffffff, 68, M));
  }

  // A child asking for the default address starts automatic configuration.
  EFI_STATUS AskForDefaultAddress() {
    EFI_IP4_PROTOCOL *Ip4 = nullptr;
    Child = NewChild(Controller, &Ip4);
    EFI_IP4_CONFIG_DATA C = OwnAddress(0, 0);
    C.UseDefaultAddress = TRUE;
    return Ip4->Configure(Ip4, &C);
  }
  // Waits at most 400 steps of 50 ms, 20 seconds of simulated time. True means only that the DHCP
  // child is gone; a refused lease ends that way too, so callers check the service state as well.
  bool RunUntilLeased() {
    for (int Step = 0; Step < 400 && Service->Config2.Dhcp4Handle != nullptr; Step++) {
      Run(50);
    }
    Run(50);
    return Service->Config2.Dhcp4Handle == nullptr;
  }
  std::vector<UINT8> Dns() {
    UINTN Size = 0;
    std::vector<UINT8> Data;
    // Any other status, such as not found, gives an empty list.
    if (Config->GetData(Config, Ip4Config2DataTypeDnsServer, &Size, nullptr) == EFI_BUFFER_TOO_SMALL) {
      Data.resize(Size);
      EXPECT_EQ(Config->GetData(Config, Ip4Config2DataTypeDnsServer, &Size, Data.data()), EFI_SUCCESS);
    }
    return Data;
  }
  UINTN VariableSize() {
    UINTN Size = 0;
    (VOID) gRT->GetVariable(Service->MacText, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, nullptr);
    return Size;
  }

  Lease Offered;
  int Messages = 0;
  std::vector<UINT8> Requested;
  IP4_SERVICE_CONTEXT *Service = nullptr;
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  EFI_HANDLE Child = nullptr;
};

TEST_F(Config2DhcpTest, LeaseIsAppliedOnceWithRouterAndDns) {
  // No mapping here means that the configuration was taken but there is no address yet.
  EXPECT_EQ(AskForDefaultAddress(), EFI_NO_MAPPING);
  EXPECT_EQ(Service->State, IP4_SERVICE_STARTED);
  ASSERT_NE(Service->Config2.Dhcp4Handle, nullptr);
  ASSERT_TRUE(RunUntilLeased());
  EXPECT_EQ(Requested, (std::vector<UINT8>{1, 3, 6}));
  EXPECT_EQ(Service->State, IP4_SERVICE_CONFIGED);
  EXPECT_EQ(Service->DefaultInterface->Address, Ip(198, 18, 0, 100));
  EXPECT_EQ(Service->DefaultInterface->SubnetMask, Ip(255, 255, 255, 0));
  ROUTE_ENTRY *Default = RouteFindLongest(Service->DefaultRouteTable, Ip(8, 8, 8, 8));
  ASSERT_NE(Default, nullptr);
  EXPECT_EQ(Default->NextHop, Ip(198, 18, 0, 1));
  RouteEntryRelease(Default);
  EXPECT_EQ(Dns(), (std::vector<UINT8>{198, 18, 0, 53, 198, 18, 0, 54}));
  EXPECT_EQ(Service->Config2.Dhcp4Event, nullptr) << "released with the child";
  UINTN Size = 8;
  UINT8 Buffer[8];
  // The buffer has room for an address and a mask, so the status shows that a leased address is
  // not reported as a manual one.
  EXPECT_EQ(Config->GetData(Config, Ip4Config2DataTypeManualAddress, &Size, Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(VariableSize(), 20u) << "learned DNS servers are not written by themselves";

  // Not renewed: the DHCP child is gone and nothing more is sent.
  int Before = Messages;
  Run(5000);
  EXPECT_EQ(Messages, Before);
}

TEST_F(Config2DhcpTest, LeaseOfANetworkAddressIsReleasedUnapplied) {
  // The network address of the lease's own /25, which the classful view
  // the DHCP client takes of an offer still lets through.
  Offered.Address = Ip(198, 18, 0, 128);
  Offered.Options = {1, 4, 255, 255, 255, 128, 3, 4, 198, 18, 0, 129, 6, 4, 198, 18, 0, 53};
  EXPECT_EQ(AskForDefaultAddress(), EFI_NO_MAPPING);
  ASSERT_TRUE(RunUntilLeased());
  EXPECT_GE(Messages, 2) << "discover and request";
  EXPECT_EQ(Service->State, IP4_SERVICE_STARTED) << "an attempt that ended without a lease";
  EXPECT_FALSE(Service->DefaultInterface->Configured);
  EXPECT_TRUE(Dns().empty());
}

TEST_F(Config2DhcpTest, BackToDhcpLeasesAgain) {
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypePolicy, 4, &Policy), EFI_SUCCESS);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS M = {Ip4AddressFromHost(Ip(10, 1, 1, 5)), Ip4AddressFromHost(Ip(255, 255, 255, 0))};
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypeManualAddress, sizeof(M), &M), EFI_SUCCESS);
  // The static policy and address were set without a single message to the server.
  EXPECT_EQ(Messages, 0);
  Policy = Ip4Config2PolicyDhcp;
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypePolicy, 4, &Policy), EFI_SUCCESS);
  // SetData starts the attempt itself; the clock has not moved since.
  ASSERT_NE(Service->Config2.Dhcp4Handle, nullptr);
  ASSERT_TRUE(RunUntilLeased());
  EXPECT_EQ(Service->DefaultInterface->Address, Ip(198, 18, 0, 100));

  // A change to static while DHCP runs destroys the child.
  Policy = Ip4Config2PolicyStatic;
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypePolicy, 4, &Policy), EFI_SUCCESS);
  Policy = Ip4Config2PolicyDhcp;
  // With no server the new attempt cannot finish, so the child is still there when the policy
  // changes again.
  Wire->OnSend = nullptr;
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypePolicy, 4, &Policy), EFI_SUCCESS);
  ASSERT_NE(Service->Config2.Dhcp4Handle, nullptr);
  Policy = Ip4Config2PolicyStatic;
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypePolicy, 4, &Policy), EFI_SUCCESS);
  EXPECT_EQ(Service->Config2.Dhcp4Handle, nullptr);
  EXPECT_EQ(Service->Config2.Dhcp4, nullptr);
}

}  // namespace

namespace {

TEST_F(Config2DhcpTest, StopWhileDhcpRunsLeavesNothingBehind) {
  Wire->OnSend = nullptr;
  EXPECT_EQ(AskForDefaultAddress(), EFI_NO_MAPPING);
  // Half a second lets the client begin, and with nobody answering it stays in the middle of its
  // attempt.
  Run(500);
  ASSERT_NE(Service->Config2.Dhcp4Handle, nullptr);
  ASSERT_NE(Service->Config2.Dhcp4, nullptr);
  // TearDown stops the service with the attempt under way and counts the pool.
}

}  // namespace

namespace {

TEST_F(Config2DhcpTest, DhcpServiceArrivingLateIsWaitedFor) {
  VOID *Binding = nullptr;
  // The interface pointer is kept so that the very same service can be installed again later.
  ASSERT_EQ(gBS->HandleProtocol(Controller, &gEfiDhcp4ServiceBindingProtocolGuid, &Binding), EFI_SUCCESS);
  ASSERT_EQ(gBS->UninstallProtocolInterface(Controller, &gEfiDhcp4ServiceBindingProtocolGuid, Binding), EFI_SUCCESS);
  // The child's configuration reports what starting DHCP found.
  EXPECT_EQ(AskForDefaultAddress(), EFI_UNSUPPORTED);
  Run(10);
  EXPECT_EQ(Service->Config2.Dhcp4Handle, nullptr);
  ASSERT_NE(Service->Config2.Dhcp4NotifyEvent, nullptr) << "waiting for the DHCP4 service";
  EFI_EVENT Armed = Service->Config2.Dhcp4NotifyEvent;
  // A second start while waiting must keep the event it has and not register another.
  EXPECT_EQ(StartAutoConfig(Service), EFI_UNSUPPORTED);
  EXPECT_EQ(Service->Config2.Dhcp4NotifyEvent, Armed) << "armed once";

  EFI_HANDLE Handle = Controller;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gEfiDhcp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE, Binding),
            EFI_SUCCESS);
  // Time for the notification to run, which closes the event and starts the attempt that failed
  // before.
  Run(10);
  EXPECT_EQ(Service->Config2.Dhcp4NotifyEvent, nullptr);
  ASSERT_TRUE(RunUntilLeased());
  EXPECT_EQ(Service->DefaultInterface->Address, Ip(198, 18, 0, 100));
}

}  // namespace
