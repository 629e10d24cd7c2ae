// Driver entry, binding, service lifecycle and children on the in-memory wire.
#include <Protocol/ComponentName.h>
#include <Quadnet/ComponentName.h>

#include <string>

#include "DriverFixture.h"

namespace {

// Drives the driver through the interfaces the firmware uses: the fixture loads it, a case
// connects a controller, and ServiceOf turns the handle into the service context whose fields the
// checks read. Frames enter through Wire and take effect once Run has advanced the clock. Failures
// are forced by limiting pool allocations or by swapping function pointers in the boot services
// table or the MNP interfaces, and each is undone before steps that need the real behaviour. Some
// cases compare PoolInUse with PoolBeforeConnect after a stop, and TearDown measures the pool
// again once the drivers are unloaded.
TEST_F(DriverTest, EntryInstallsTheBindingAndNames) {
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Image, &gEfiDriverBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding)),
            EFI_SUCCESS);
  EXPECT_EQ(Binding->Version, 0x0Au);
  EXPECT_EQ(Binding->ImageHandle, Image);
  EXPECT_EQ(Binding->DriverBindingHandle, Image);
  for (const EFI_GUID *Guid : {&gEfiComponentNameProtocolGuid, &gEfiComponentName2ProtocolGuid}) {
    VOID *Interface = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Image, Guid, &Interface), EFI_SUCCESS);
  }
  // The IPsec notification ran once after load although no IPsec is there.
  EXPECT_TRUE(mIpSecHookArmed);
}

// Walks one controller through start, idle receive, stop and a second start. No child is created,
// so whatever is allocated or armed here belongs to the service itself.
TEST_F(DriverTest, StartAndStopWithoutChildren) {
  ASSERT_EQ(Connect(Controller), EFI_SUCCESS);
  IP4_SERVICE_CONTEXT *Service = ServiceOf(Controller);
  ASSERT_NE(Service, nullptr);
  VOID *Config2 = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid, &Config2), EFI_SUCCESS);
  EXPECT_EQ(Config2, &Service->Config2.Ip4Config2);
  EXPECT_EQ(Service->State, IP4_SERVICE_UNSTARTED);
  // An Ethernet payload of 1500 bytes less the 20-byte IPv4 header leaves 1480 for the datagram's
  // own data.
  EXPECT_EQ(Service->MaxPacketSize, 1480u);
  EXPECT_EQ(Service->BaseMaxPacketSize, 1480u);
  EXPECT_NE(Service->DefaultInterface, nullptr);
  EXPECT_NE(Service->DefaultInterface->RecvToken, nullptr) << "the frame receive is armed";
  // Start is called directly because the return value matters here: a second start must be
  // recognised and must not build a second service on the same handle.
  EXPECT_EQ(gIp4DriverBinding.Start(&gIp4DriverBinding, Controller, nullptr), EFI_ALREADY_STARTED);

  // Frames arriving while no one listens are dropped and the receive re-armed.
  for (int I = 0; I < 3; I++) {
    // Sixty bytes of 0xFF make a frame to the broadcast MAC, which gets past the station address
    // filter, with a type field of 0xFFFF and not the 0x0800 of IPv4.
    Wire->Inject(HostFrame(60, 0xFF));
  }
  Run(5);
  // A frame kept back would show up here as a buffer MNP never got returned, even if the receive
  // had been armed again.
  EXPECT_EQ(RxBuffersHeld(), 0u);
  EXPECT_NE(Service->DefaultInterface->RecvToken, nullptr);
  Run(3000);  // the service timer ticks

  ASSERT_EQ(Disconnect(Controller), EFI_SUCCESS);
  EXPECT_EQ(ServiceOf(Controller), nullptr);
  EXPECT_NE(gBS->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid, &Config2), EFI_SUCCESS);
  // PoolInUse leaves out the entries in the ARP caches, so this compares what the IPv4 driver
  // itself took between connect and stop.
  EXPECT_EQ(PoolInUse(), PoolBeforeConnect);
  // The controller can be started again.
  ASSERT_EQ(Connect(Controller), EFI_SUCCESS);
  // The controller stays connected, so the image unload in TearDown meets a running service and
  // has to take it down.
  EXPECT_NE(ServiceOf(Controller), nullptr);
}

// A second controller with VLAN 7 is added beside the fixture's. The 4-byte tag takes its room
// from the payload: 1500 - 4 - 20 = 1476, against 1480 on the untagged controller.
TEST_F(DriverTest, VlanTagComesOffThePayloadSize) {
  EFI_HANDLE Vlan = nullptr;
  HostNetworkOptions Options;
  Options.HasVlan = true;
  Options.VlanId = 7;
  auto VlanWire = std::make_shared<MemoryWire>(HostMac{0x02, 0, 0, 0, 0, 2});
  ASSERT_EQ(HostNetworkAddController(VlanWire, &Vlan, Options), EFI_SUCCESS);
  // No driver has to be loaded for the new controller: SetUp has already loaded the link drivers
  // and started the IPv4 image, and connecting binds them to this handle too.
  ASSERT_EQ(Connect(Vlan), EFI_SUCCESS);
  ASSERT_NE(ServiceOf(Vlan), nullptr);
  EXPECT_EQ(ServiceOf(Vlan)->MaxPacketSize, 1476u);
}

// Builds a handle that has the MNP service binding but no ARP service binding, and compares it
// with the real controller, which has both.
TEST_F(DriverTest, SupportedNeedsBothServiceBindings) {
  EFI_SERVICE_BINDING_PROTOCOL *Mnp = nullptr;
  ASSERT_EQ(
      gBS->HandleProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Mnp)),
      EFI_SUCCESS);
  // Installing on a null handle makes the firmware create a new one. It borrows the real
  // controller's MNP interface pointer, which is enough because only the presence of the protocols
  // is being judged.
  EFI_HANDLE MnpOnly = nullptr;
  ASSERT_EQ(
      gBS->InstallMultipleProtocolInterfaces(&MnpOnly, &gEfiManagedNetworkServiceBindingProtocolGuid, Mnp, nullptr),
      EFI_SUCCESS);
  EXPECT_EQ(gIp4DriverBinding.Supported(&gIp4DriverBinding, MnpOnly, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(gIp4DriverBinding.Supported(&gIp4DriverBinding, Controller, nullptr), EFI_SUCCESS);
  // The borrowed interface belongs to the controller's MNP driver, so it comes off the extra
  // handle before TearDown unloads that driver.
  ASSERT_EQ(
      gBS->UninstallMultipleProtocolInterfaces(MnpOnly, &gEfiManagedNetworkServiceBindingProtocolGuid, Mnp, nullptr),
      EFI_SUCCESS);
}

// Picks a seed for which Seed * 1103515245 + 12345 is exactly 0xFFFFFFFF modulo 2^32. Keeping just
// the low 16 bits of that would give 0xFFFF, so the expected 0 pins down the wrap that the two
// ordinary seeds below do not reach.
TEST_F(DriverTest, IdentifierSeedWrapsToZero) {
  // The multiplier is odd, so it has an inverse modulo 2^32.
  UINT32 Inverse = 1103515245u;
  for (int I = 0; I < 5; I++) {
    // Each round of Newton's iteration doubles the number of correct low bits. An odd number is
    // its own inverse modulo 8, so the start value has 3 correct bits and the rounds give 6, 12,
    // 24 and then more than 32; the fifth changes nothing.
    Inverse *= 2 - 1103515245u * Inverse;
  }
  // Solves the equation backwards: take the increment off the wanted result, then multiply by the
  // inverse to undo the multiplier.
  UINT32 Seed = (0xFFFFFFFFu - 12345u) * Inverse;
  EXPECT_EQ(Ip4IdSeed(Seed), 0u);
  EXPECT_EQ(Ip4IdSeed(0), static_cast<UINT16>(12345u));
  // 1103515245 ends in 0x4E6D and 12345 is 0x3039, so the low 16 bits are 0x7EA6, or 32422.
  EXPECT_EQ(Ip4IdSeed(1), static_cast<UINT16>(1103515245u + 12345u));
}

TEST_F(DriverTest, ChildrenAreCreatedAndDestroyed) {
  ASSERT_EQ(Connect(Controller), EFI_SUCCESS);
  IP4_SERVICE_CONTEXT *Service = ServiceOf(Controller);
  EFI_SERVICE_BINDING_PROTOCOL *Sb = &Service->ServiceBinding;
  EXPECT_EQ(Sb->CreateChild(Sb, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Sb->CreateChild(nullptr, nullptr), EFI_INVALID_PARAMETER);
  EFI_HANDLE A = NewChild(Controller);
  EFI_HANDLE B = NewChild(Controller);
  EXPECT_EQ(Service->ChildCount, 2u);
  // The child list keeps creation order, so the first child made is at its head.
  EXPECT_EQ(ContainerOf<&IP4_CHILD_INSTANCE::ChildLink>(GetFirstNode(&Service->Children))->Handle, A);

  EXPECT_EQ(Sb->DestroyChild(Sb, nullptr), EFI_INVALID_PARAMETER);
  // The two refusals differ: a handle without the IPv4 protocol, such as the controller, is
  // unsupported, while a real IPv4 child that belongs to another service is an invalid parameter.
  EXPECT_EQ(Sb->DestroyChild(Sb, Controller), EFI_UNSUPPORTED);

  // A child of another controller's service is refused.
  EFI_HANDLE Other = nullptr;
  ASSERT_EQ(HostNetworkAddController(std::make_shared<MemoryWire>(HostMac{0x02, 0, 0, 0, 0, 3}), &Other), EFI_SUCCESS);
  ASSERT_EQ(Connect(Other), EFI_SUCCESS);
  // This child is never destroyed by the case, so the unload in TearDown has to remove it together
  // with its service.
  EFI_HANDLE Foreign = NewChild(Other);
  EXPECT_EQ(Sb->DestroyChild(Sb, Foreign), EFI_INVALID_PARAMETER);

  EXPECT_EQ(Sb->DestroyChild(Sb, A), EFI_SUCCESS);
  EXPECT_EQ(Service->ChildCount, 1u);
  VOID *Ip4 = nullptr;
  // Destroying the child must also take its protocol away, or a later caller could reach freed
  // memory through the old handle.
  EXPECT_NE(gBS->HandleProtocol(A, &gEfiIp4ProtocolGuid, &Ip4), EFI_SUCCESS);
  EXPECT_EQ(Sb->DestroyChild(Sb, B), EFI_SUCCESS);
  EXPECT_EQ(Service->ChildCount, 0u);
}

// Stop receives the MNP child handle, not the controller, and works in two modes: with child
// handles it destroys those children, and with none it takes the service down, provided no
// children are left.
TEST_F(DriverTest, StopWithChildHandles) {
  ASSERT_EQ(Connect(Controller), EFI_SUCCESS);
  IP4_SERVICE_CONTEXT *Service = ServiceOf(Controller);
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_HANDLE A = NewChild(Controller, &Ip4);
  EFI_IP4_CONFIG_DATA Config = OwnAddress(Ip(192, 168, 1, 20), Ip(255, 255, 255, 0));
  // One child is configured and the others are not, so the stops below have to release both an
  // addressed child and idle ones.
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  EFI_HANDLE B = NewChild(Controller);
  EFI_HANDLE C = NewChild(Controller);

  // No children named: nothing happens while children remain.
  EXPECT_EQ(gIp4DriverBinding.Stop(&gIp4DriverBinding, Service->MnpChild, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Service->ChildCount, 3u);
  // Success with no children named does not prove that the service has gone, so the context is
  // looked up again.
  EXPECT_EQ(ServiceOf(Controller), Service);

  // Only the named children go.
  EFI_HANDLE Named[] = {A, C};
  EXPECT_EQ(gIp4DriverBinding.Stop(&gIp4DriverBinding, Service->MnpChild, 2, Named), EFI_SUCCESS);
  EXPECT_EQ(Service->ChildCount, 1u);
  // A and C stood on either side of B in the list; B at the head shows that both were unlinked and
  // the middle one was kept.
  EXPECT_EQ(ContainerOf<&IP4_CHILD_INSTANCE::ChildLink>(GetFirstNode(&Service->Children))->Handle, B);

  // The firmware's disconnect names the rest and then stops the controller.
  ASSERT_EQ(Disconnect(Controller), EFI_SUCCESS);
  EXPECT_EQ(ServiceOf(Controller), nullptr);
  // The count includes the configured child's address and route state, so anything a stop leaves
  // behind for it appears here.
  EXPECT_EQ(PoolInUse(), PoolBeforeConnect);
}

// Uninstalling the service's protocols can fail (an agent refuses to let
// go); the service must then stay whole and usable.
EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES RealUninstall = nullptr;
// Has the variadic EFIAPI signature of the boot service so that its address fits into the table.
// The arguments are not read, since the answer does not depend on them.
EFI_STATUS EFIAPI RefuseUninstall(EFI_HANDLE, ...) { return EFI_ACCESS_DENIED; }

// A stop that cannot read the open records for lack of pool has stopped
// nothing and must say so, or the firmware takes the driver for gone.
TEST_F(DriverTest, StopShortOfPoolFails) {
  ASSERT_EQ(Connect(Controller), EFI_SUCCESS);
  IP4_SERVICE_CONTEXT *Service = ServiceOf(Controller);
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Image, &gEfiDriverBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding)),
            EFI_SUCCESS);
  // A budget of 0 makes the very next pool allocation fail, which is the one Stop needs to read
  // the open records.
  FailPoolAfter(0);
  EXPECT_EQ(Binding->Stop(Binding, Service->MnpChild, 0, nullptr), EFI_OUT_OF_RESOURCES);
  // Allocations must work again before the disconnect below, because the firmware's own part of it
  // needs pool too.
  StopFailing();
  // The same pointer is expected, not just some service: the failed stop must not have taken it
  // down and built another.
  EXPECT_EQ(ServiceOf(Controller), Service);
  ASSERT_EQ(Disconnect(Controller), EFI_SUCCESS);
  EXPECT_EQ(ServiceOf(Controller), nullptr);
}

// Makes the uninstall step of Stop fail and then uses the service in the ways a caller would:
// state, child creation and destruction, frame receive, and finally a real stop.
TEST_F(DriverTest, StopKeepsTheServiceWhenUninstallFails) {
  ASSERT_EQ(Connect(Controller), EFI_SUCCESS);
  IP4_SERVICE_CONTEXT *Service = ServiceOf(Controller);
  RealUninstall = gBS->UninstallMultipleProtocolInterfaces;
  gBS->UninstallMultipleProtocolInterfaces = RefuseUninstall;
  EFI_STATUS Status = gIp4DriverBinding.Stop(&gIp4DriverBinding, Service->MnpChild, 0, nullptr);
  // The table is restored before anything is checked. A failing ASSERT leaves the case at once,
  // and the later uninstalls, including those in TearDown, would then still be refused.
  gBS->UninstallMultipleProtocolInterfaces = RealUninstall;
  EXPECT_EQ(Status, EFI_ACCESS_DENIED);
  ASSERT_EQ(ServiceOf(Controller), Service);
  EXPECT_EQ(Service->State, IP4_SERVICE_UNSTARTED);
  EXPECT_NE(Service->DefaultInterface, nullptr);
  EXPECT_NE(Service->Mnp, nullptr);
  // A working child shows that the service did not stay marked as being torn down by the failed
  // attempt.
  EFI_HANDLE Child = NewChild(Controller);
  EXPECT_EQ(Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, Child), EFI_SUCCESS);
  Wire->Inject(HostFrame(60, 0xFF));
  Run(5);
  // The receive token is still in place after a frame has passed through, so the failed stop did
  // not leave the receive cancelled.
  EXPECT_NE(Service->DefaultInterface->RecvToken, nullptr);
  ASSERT_EQ(Disconnect(Controller), EFI_SUCCESS);
}

// MNP children whose mode reports a tiny link maximum.
EFI_SERVICE_BINDING_CREATE_CHILD RealMnpCreateChild = nullptr;
// The real functions are kept so that the wrappers below can forward to them and change a single
// value.
EFI_MANAGED_NETWORK_GET_MODE_DATA RealMnpGetModeData = nullptr;
// Read at call time, so a case can change the reported maximum between two starts without
// installing the wrapper again.
UINT32 FakeMaxPacketSize = 0;

// Forwards first and then overwrites the one field, so the rest of the mode stays genuine. Mode is
// optional for callers and is touched only when given.
EFI_STATUS EFIAPI SmallGetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *Config,
                                   EFI_SIMPLE_NETWORK_MODE *Mode) {
  EFI_STATUS Status = RealMnpGetModeData(This, Config, Mode);
  if (Mode != nullptr) {
    Mode->MaxPacketSize = FakeMaxPacketSize;
  }
  return Status;
}

// Patches the child just created, since GetModeData is found through the child's own interface. It
// relies on a new child arriving with the real function: patching one twice would save
// SmallGetModeData as the real one and make it call itself.
EFI_STATUS EFIAPI SmallCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Child) {
  EFI_STATUS Status = RealMnpCreateChild(This, Child);
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  if (Status == EFI_SUCCESS &&
      gBS->HandleProtocol(*Child, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Mnp)) == EFI_SUCCESS) {
    RealMnpGetModeData = Mnp->GetModeData;
    Mnp->GetModeData = SmallGetModeData;
  }
  return Status;
}

// The ARP child of the addressed default interface is disconnected (its
// driver goes): the service rebuilds the default interface without an
// address over an empty route table, keeps receiving, and stops cleanly.
TEST_F(DriverTest, ArpChildStopRebuildsTheDefaultInterface) {
  ASSERT_EQ(Connect(Controller), EFI_SUCCESS);
  IP4_SERVICE_CONTEXT *Service = ServiceOf(Controller);
  ASSERT_EQ(LinkInterfaceSetAddress(Service->DefaultInterface, Ip(192, 168, 1, 20), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  // Gives the table an entry that cannot come from the interface's own subnet, so the count of 0
  // after the rebuild means something.
  ASSERT_EQ(RouteAdd(Service->DefaultRouteTable, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(192, 168, 1, 1)), EFI_SUCCESS);
  // The ARP child exists because the interface has an address; its handle is noted now, as the
  // rebuild replaces the interface that holds it.
  EFI_HANDLE ArpChild = Service->DefaultInterface->ArpChild;
  ASSERT_NE(ArpChild, nullptr);
  // Children on their own addresses are not the default interface's.
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_HANDLE Own = NewChild(Controller, &Ip4);
  EFI_IP4_CONFIG_DATA Config = OwnAddress(Ip(192, 168, 1, 30), Ip(255, 255, 255, 0));
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);

  // Reaches the driver's Stop with an ARP child as the controller handle, the other path into it
  // beside the MNP child that Disconnect uses.
  EXPECT_EQ(gBS->DisconnectController(ArpChild, nullptr, nullptr), EFI_SUCCESS);
  // Read again from the service, because the interface seen before the disconnect is gone.
  IP4_LINK_INTERFACE *Rebuilt = Service->DefaultInterface;
  ASSERT_NE(Rebuilt, nullptr);
  EXPECT_EQ(Rebuilt->ArpChild, nullptr);
  EXPECT_FALSE(Rebuilt->Configured);
  EXPECT_NE(Rebuilt->RecvToken, nullptr) << "the receive is armed again";
  EXPECT_EQ(Service->DefaultRouteTable->RouteCount, 0u);
  EXPECT_EQ(Service->State, IP4_SERVICE_UNSTARTED);
  EXPECT_EQ(ServiceOf(Controller), Service);
  EXPECT_EQ(Service->ChildCount, 1u);

  // Frames still come in: the own-address child receives.
  EFI_IP4_COMPLETION_TOKEN Token{};
  int Signals = 0;
  ASSERT_EQ(gBS->CreateEvent(
                EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *C) { ++*static_cast<int *>(C); }, &Signals,
                &Token.Event),
            EFI_SUCCESS);
  ASSERT_EQ(Ip4->Receive(Ip4, &Token), EFI_SUCCESS);
  std::vector<UINT8> Frame(kQuadnetMac.begin(), kQuadnetMac.end());
  Frame.insert(Frame.end(), kQuadnetPeerMac.begin(), kQuadnetPeerMac.end());
  std::vector<UINT8> Datagram = {0x08, 0x00, 0x45, 0,   0,   28, 0,  1, 0, 0, 64, 17, 0, 0, 192,
                                 168,  1,    1,    192, 168, 1,  30, 0, 1, 0, 2,  0,  8, 0, 0};
  Frame.insert(Frame.end(), Datagram.begin(), Datagram.end());
  Wire->Inject(Frame);
  Run(3);
  EXPECT_EQ(Signals, 1);
  ASSERT_NE(Token.Packet.RxData, nullptr);
  // The received data stays on loan from the driver until this event is signalled, so it is given
  // back before the child is destroyed.
  gBS->SignalEvent(Token.Packet.RxData->RecycleSignal);
  EXPECT_EQ(Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, Own), EFI_SUCCESS);
  gBS->CloseEvent(Token.Event);
  ASSERT_EQ(Disconnect(Controller), EFI_SUCCESS);
  EXPECT_EQ(ServiceOf(Controller), nullptr);
}

// Without memory for the rebuilt default interface the service has none
// for a while: its children and its own sends must cope, and the next child
// on the default address brings it back.
TEST_F(DriverTest, ServiceWithoutADefaultInterfaceRecovers) {
  // DHCP is loaded because the second half configures a child for the default address, which needs
  // automatic configuration behind it.
  ASSERT_EQ(ConnectWithDhcp(), EFI_SUCCESS);
  IP4_SERVICE_CONTEXT *Service = ServiceOf(Controller);
  EFI_IP4_PROTOCOL *Own = nullptr;
  EFI_HANDLE OwnHandle = NewChild(Controller, &Own);
  EFI_IP4_CONFIG_DATA Config = OwnAddress(Ip(192, 168, 1, 30), Ip(255, 255, 255, 0));
  ASSERT_EQ(Own->Configure(Own, &Config), EFI_SUCCESS);

  // The firmware's own steps of the disconnect need pool too, and so does
  // finding the controller (a stop that cannot, fails): the budget grows
  // until the rebuild is what fails.
  for (UINTN Budget = 0; Service->DefaultInterface != nullptr; Budget++) {
    // Bounds the search, so a rebuild that never fails ends the case instead of looping for ever.
    ASSERT_LT(Budget, 50u);
    // Runs in every round: a round whose rebuild succeeded leaves an interface without address or
    // ARP child, and the disconnect below needs that child's handle.
    ASSERT_EQ(LinkInterfaceSetAddress(Service->DefaultInterface, Ip(192, 168, 1, 20), Ip(255, 255, 255, 0)),
              EFI_SUCCESS);
    FailPoolAfter(Budget);
    EFI_STATUS Status = gBS->DisconnectController(Service->DefaultInterface->ArpChild, nullptr, nullptr);
    // Either result is possible depending on where the budget ran out. The loop condition, not the
    // status, decides when the wanted state is reached.
    EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_OUT_OF_RESOURCES) << Status;
    StopFailing();
  }
  // The default route table goes together with the default interface, so both have to be checked
  // before use while the service is in this state.
  ASSERT_EQ(Service->DefaultRouteTable, nullptr);

  // An off-link destination that only the default table could route.
  std::vector<UINT8> Payload(32, 0x5A);
  EFI_IP4_TRANSMIT_DATA TxData{};
  TxData.DestinationAddress = Ip4AddressFromHost(Ip(10, 9, 9, 9));
  TxData.TotalDataLength = static_cast<UINT32>(Payload.size());
  TxData.FragmentCount = 1;
  TxData.FragmentTable[0] = {static_cast<UINT32>(Payload.size()), Payload.data()};
  EFI_IP4_COMPLETION_TOKEN Tx{};
  ASSERT_EQ(gBS->CreateEvent(
                EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) {}, nullptr, &Tx.Event),
            EFI_SUCCESS);
  Tx.Packet.TxData = &TxData;
  EXPECT_EQ(Own->Transmit(Own, &Tx), EFI_NOT_FOUND);

  EFI_IP4_PROTOCOL *Default = nullptr;
  EFI_HANDLE DefaultHandle = NewChild(Controller, &Default);
  EFI_IP4_CONFIG_DATA DefaultConfig{};
  DefaultConfig.DefaultProtocol = 17;
  DefaultConfig.UseDefaultAddress = TRUE;
  FailPoolAfter(0);
  // The rebuild is tried inside Configure, so a lack of pool there comes back to the caller and
  // leaves the child able to try again.
  EXPECT_EQ(Default->Configure(Default, &DefaultConfig), EFI_OUT_OF_RESOURCES);
  StopFailing();
  // No mapping means the child is configured and waits for an address. The interface is back at
  // this point, before any address is known.
  EXPECT_EQ(Default->Configure(Default, &DefaultConfig), EFI_NO_MAPPING);
  ASSERT_NE(Service->DefaultInterface, nullptr);
  EXPECT_NE(Service->DefaultInterface->RecvToken, nullptr) << "the service receives again";
  ASSERT_NE(Service->DefaultRouteTable, nullptr);

  gBS->CloseEvent(Tx.Event);
  EXPECT_EQ(Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, DefaultHandle), EFI_SUCCESS);
  EXPECT_EQ(Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, OwnHandle), EFI_SUCCESS);
  ASSERT_EQ(Disconnect(Controller), EFI_SUCCESS);
}

TEST_F(DriverTest, StartRefusesLinksBelowTheIpv4Minimum) {
  EFI_SERVICE_BINDING_PROTOCOL *MnpSb = nullptr;
  ASSERT_EQ(
      gBS->HandleProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&MnpSb)),
      EFI_SUCCESS);
  // The hook sits on the controller's MNP service binding, so the child that Start creates for
  // itself already reports the small maximum.
  RealMnpCreateChild = MnpSb->CreateChild;
  MnpSb->CreateChild = SmallCreateChild;
  FakeMaxPacketSize = 67;
  EXPECT_EQ(gIp4DriverBinding.Start(&gIp4DriverBinding, Controller, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(ServiceOf(Controller), nullptr);
  // The refusal comes after the MNP child was made, so Start has to undo that and free the context
  // before it returns.
  EXPECT_EQ(PoolInUse(), PoolBeforeConnect);
  FakeMaxPacketSize = 68;
  ASSERT_EQ(gIp4DriverBinding.Start(&gIp4DriverBinding, Controller, nullptr), EFI_SUCCESS);
  // 68 is the smallest link maximum accepted; less the 20-byte header it leaves 48.
  EXPECT_EQ(ServiceOf(Controller)->MaxPacketSize, 48u);
  MnpSb->CreateChild = RealMnpCreateChild;
}

TEST_F(DriverTest, MediaReturningReconfigures) {
  ASSERT_EQ(ConnectWithDhcp(), EFI_SUCCESS);
  IP4_SERVICE_CONTEXT *Service = ServiceOf(Controller);
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  NewChild(Controller, &Ip4);
  EFI_IP4_CONFIG_DATA Config = OwnAddress(0, 0);
  // Overrides the zero address and mask given above: the child takes whatever address the service
  // obtains.
  Config.UseDefaultAddress = TRUE;
  // No default address yet: the child is configured and waits for one.
  EXPECT_EQ(Ip4->Configure(Ip4, &Config), EFI_NO_MAPPING);
  ASSERT_NE(Service->ReconfigureEvent, nullptr);
  EXPECT_FALSE(Service->ReconfigurePending);

  Wire->SetCable(false);
  // 1100 ms of simulated time let the service timer tick and look at the media state.
  Run(1100);
  EXPECT_FALSE(Service->MediaPresent);
  // Losing the cable requests nothing by itself. The flag is set when the media comes back, so it
  // must still be clear here for the later check to prove anything.
  EXPECT_FALSE(Service->ReconfigurePending);
  Wire->SetCable(true);
  Run(1100);
  EXPECT_TRUE(Service->MediaPresent);
  EXPECT_TRUE(Service->ReconfigurePending);
  EXPECT_EQ(Service->State, IP4_SERVICE_UNSTARTED);
}

TEST_F(DriverTest, ControllerNameOfAChild) {
  ASSERT_EQ(Connect(Controller), EFI_SUCCESS);
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_HANDLE Child = NewChild(Controller, &Ip4);
  // Folds the status and the text into one string, so a refusal compares as "error" and the checks
  // stay on one line. It does not tell one error status from another.
  auto Name = [&](EFI_COMPONENT_NAME_PROTOCOL *P, const CHAR8 *Lang, EFI_HANDLE Of) {
    CHAR16 *Text = nullptr;
    EFI_STATUS Status = P->GetControllerName(P, Controller, Of, Lang, &Text);
    return Status == EFI_SUCCESS ? std::u16string(Text) : std::u16string(u"error");
  };
  EXPECT_EQ(Name(&gIp4ComponentName, "eng", Child), u"IPv4 (Not started)");
  EFI_IP4_CONFIG_DATA Config = OwnAddress(Ip(192, 168, 1, 20), Ip(255, 255, 255, 0));
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  // The same child had another name a moment ago, so the text follows the child's present
  // configuration and not the first answer given.
  EXPECT_EQ(Name(&gIp4ComponentName, "eng", Child), u"IPv4 (SrcIP=192.168.1.20)");
  EXPECT_EQ(Name(&gIp4ComponentName2, "en", Child), u"IPv4 (SrcIP=192.168.1.20)");
  // The older protocol takes the three-letter code "eng" and the newer one takes "en"; neither
  // form is carried over to the other.
  EXPECT_EQ(Name(&gIp4ComponentName2, "eng", Child), u"error");
  EXPECT_EQ(Name(&gIp4ComponentName, "eng", Controller), u"error");
  CHAR16 *Text = nullptr;
  // Without a child handle the question is about the controller itself, which this driver does not
  // name.
  EXPECT_EQ(gIp4ComponentName.GetControllerName(&gIp4ComponentName, Controller, nullptr, "eng", &Text),
            EFI_UNSUPPORTED);
}

}  // namespace
