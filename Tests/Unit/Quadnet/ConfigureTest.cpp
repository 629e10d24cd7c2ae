// Child configuration: station address checks, shared interfaces, mode
// data, reconfiguration and reset, groups and routes.
#include "DriverFixture.h"

namespace {

TEST(StationAddressTest, HostPartAndClassRules) {
  struct Case {
    UINT32 Address, Mask;
    bool Valid;
  } Cases[] = {
      {Ip(192, 168, 1, 255), Ip(255, 255, 255, 0), false},  // host part all ones
      {Ip(192, 168, 1, 0), Ip(255, 255, 255, 0), false},    // host part zero
      {Ip(10, 1, 255, 255), Ip(255, 255, 0, 0), false},
      {Ip(10, 1, 255, 254), Ip(255, 255, 0, 0), true},
      {0, 0, true},
      {Ip(10, 0, 0, 1), 0, false},
      {Ip(224, 0, 0, 5), Ip(255, 0, 0, 0), false},   // class D
      {Ip(240, 0, 0, 5), Ip(255, 0, 0, 0), false},   // class E
      {Ip(10, 0, 0, 1), Ip(255, 0, 255, 0), false},  // not contiguous
      {Ip(192, 168, 1, 21), Ip(255, 255, 255, 252), true},
      {Ip(192, 168, 1, 20), Ip(255, 255, 255, 252), false},
  };
  for (const Case &C : Cases) {
    // Comparing with FALSE turns the firmware's integer BOOLEAN into a bool that can be matched
    // with Valid.
    EXPECT_EQ(StationAddressValid(C.Address, C.Mask) != FALSE, C.Valid) << std::hex << C.Address << "/" << C.Mask;
  }
}

class ConfigureTest : public DriverTest {
 protected:
  UINT32 StackDrivers() const override { return kWithDhcp; }
  void SetUp() override {
    DriverTest::SetUp();
    // Service is looked up only after the driver has been connected to the controller. A failure
    // here ends SetUp, and the test body is not run.
    ASSERT_EQ(Connect(Controller), EFI_SUCCESS);
    Service = ServiceOf(Controller);
  }
  // Leads from the public protocol to the driver's own record of the child, whose state, interface
  // and groups the tests inspect.
  IP4_CHILD_INSTANCE *InstanceOf(EFI_IP4_PROTOCOL *Ip4) { return Ip4InstanceFromProtocol(Ip4); }
  IP4_SERVICE_CONTEXT *Service = nullptr;
};

TEST_F(ConfigureTest, SameStationSharesAnInterface) {
  EFI_IP4_PROTOCOL *A = nullptr, *B = nullptr, *C = nullptr;
  NewChild(Controller, &A);
  NewChild(Controller, &B);
  NewChild(Controller, &C);
  EFI_IP4_CONFIG_DATA Config = OwnAddress(Ip(192, 168, 1, 20), Ip(255, 255, 255, 0));
  ASSERT_EQ(A->Configure(A, &Config), EFI_SUCCESS);
  ASSERT_EQ(B->Configure(B, &Config), EFI_SUCCESS);
  // Same address, wider subnet: sharing needs both address and mask to agree, so this child gets
  // an interface of its own.
  EFI_IP4_CONFIG_DATA Other = OwnAddress(Ip(192, 168, 1, 20), Ip(255, 255, 0, 0));
  ASSERT_EQ(C->Configure(C, &Other), EFI_SUCCESS);
  EXPECT_EQ(InstanceOf(A)->Interface, InstanceOf(B)->Interface);
  EXPECT_NE(InstanceOf(A)->Interface, InstanceOf(C)->Interface);
  // One reference each for A and B.
  EXPECT_EQ(InstanceOf(A)->Interface->RefCnt, 2);
  EXPECT_NE(InstanceOf(A)->Interface->ArpChild, nullptr);

  // Kept aside because the reset below clears A's own pointer, while B's reference keeps the
  // interface alive.
  IP4_LINK_INTERFACE *Shared = InstanceOf(A)->Interface;
  EXPECT_EQ(Shared->SubnetBroadcast, Ip(192, 168, 1, 255));
  EXPECT_EQ(Shared->NetBroadcast, Ip(192, 168, 1, 255));
  EXPECT_EQ(InstanceOf(C)->Interface->NetBroadcast, Ip(192, 168, 255, 255)) << "the shorter subnet mask wins";

  // Resetting one sharer leaves the interface to the other.
  ASSERT_EQ(A->Configure(A, nullptr), EFI_SUCCESS);
  EXPECT_EQ(InstanceOf(A)->State, IP4_STATE_UNCONFIGED);
  EXPECT_EQ(InstanceOf(A)->Interface, nullptr);
  EXPECT_EQ(Shared->RefCnt, 1);
  EXPECT_EQ(InstanceOf(B)->Interface, Shared);
}

TEST_F(ConfigureTest, ModeDataAndReconfiguration) {
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  NewChild(Controller, &Ip4);
  EFI_IP4_MODE_DATA Mode{};
  EFI_SIMPLE_NETWORK_MODE Snp{};
  // Mode data can be asked for before the child is configured; it then reports not started and no
  // routes.
  ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, &Snp), EFI_SUCCESS);
  EXPECT_FALSE(Mode.IsStarted);
  EXPECT_EQ(Mode.IcmpTypeCount, 23u);
  EXPECT_EQ(Mode.RouteCount, 0u);
  // The 1500 bytes of the link less the 20-byte IPv4 header.
  EXPECT_EQ(Mode.MaxPacketSize, 1480u);
  EXPECT_EQ(Snp.MaxPacketSize, 1500u);
  // Index 22 is the last of the 23 entries.
  EXPECT_EQ(Mode.IcmpTypeList[22].Type, 12);

  EFI_IP4_CONFIG_DATA Bad = OwnAddress(Ip(192, 168, 1, 255), Ip(255, 255, 255, 0));
  EXPECT_EQ(Ip4->Configure(Ip4, &Bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Configure(nullptr, &Bad), EFI_INVALID_PARAMETER);
  EFI_IP4_CONFIG_DATA Config = OwnAddress(Ip(192, 168, 1, 20), Ip(255, 255, 255, 0));
  // Succeeds after the refused address above, so that failure left the child unconfigured and free
  // to try again.
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsStarted);
  EXPECT_TRUE(Mode.IsConfigured);
  EXPECT_EQ(Ip4AddressToHost(Mode.ConfigData.StationAddress), Ip(192, 168, 1, 20));
  // Configuring added a single route, the one to the child's own subnet.
  ASSERT_EQ(Mode.RouteCount, 1u);
  EXPECT_EQ(Ip4AddressToHost(Mode.RouteTable[0].SubnetAddress), Ip(192, 168, 1, 0));

  EFI_IP4_CONFIG_DATA Moved = OwnAddress(Ip(192, 168, 1, 21), Ip(255, 255, 255, 0));
  // A configured child cannot change its address, nor switch to the default one, without a reset
  // in between.
  EXPECT_EQ(Ip4->Configure(Ip4, &Moved), EFI_ALREADY_STARTED);
  EFI_IP4_CONFIG_DATA Default = Config;
  Default.UseDefaultAddress = TRUE;
  EXPECT_EQ(Ip4->Configure(Ip4, &Default), EFI_ALREADY_STARTED);
  EFI_IP4_CONFIG_DATA Tcp = OwnAddress(Ip(192, 168, 1, 20), Ip(255, 255, 255, 0), 6);
  // With address and mask unchanged, other settings such as the default protocol are replaced in
  // place.
  ASSERT_EQ(Ip4->Configure(Ip4, &Tcp), EFI_SUCCESS);
  EXPECT_EQ(InstanceOf(Ip4)->ConfigData.DefaultProtocol, 6);

  // Promiscuous receive follows the children.
  Tcp.AcceptPromiscuous = TRUE;
  ASSERT_EQ(Ip4->Configure(Ip4, &Tcp), EFI_SUCCESS);
  EXPECT_TRUE(Service->MnpConfig.EnablePromiscuousReceive);
  ASSERT_EQ(Ip4->Configure(Ip4, nullptr), EFI_SUCCESS);
  // The only child that asked for promiscuous receive is gone, so the service's setting must fall
  // back.
  EXPECT_FALSE(Service->MnpConfig.EnablePromiscuousReceive);
}

TEST_F(ConfigureTest, DefaultAddressWaitsAndChains) {
  EFI_IP4_PROTOCOL *A = nullptr, *B = nullptr;
  NewChild(Controller, &A);
  NewChild(Controller, &B);
  EFI_IP4_CONFIG_DATA Config = OwnAddress(0, 0);
  Config.UseDefaultAddress = TRUE;
  // No address is known yet, but this status is not a refusal: the child counts as configured and
  // waits for the mapping.
  EXPECT_EQ(A->Configure(A, &Config), EFI_NO_MAPPING);
  EXPECT_EQ(InstanceOf(A)->State, IP4_STATE_CONFIGED);
  // Remembered so that the second child can be shown to reuse it and not start another.
  EFI_EVENT Event = Service->ReconfigureEvent;
  ASSERT_NE(Event, nullptr);
  EXPECT_EQ(B->Configure(B, &Config), EFI_NO_MAPPING);
  EXPECT_EQ(Service->ReconfigureEvent, Event) << "one event for the service";
  // The child has a table of its own, linked to the service's default table, so default routes are
  // shared and not copied.
  EXPECT_EQ(InstanceOf(A)->RouteTable->Next, Service->DefaultRouteTable);
  // One reference is the service's own and one belongs to each waiting child; the interface is
  // counted the same way.
  EXPECT_EQ(Service->DefaultRouteTable->RefCnt, 3);
  EXPECT_EQ(Service->DefaultInterface->RefCnt, 3);
  // Still waiting: reconfiguring, groups and routes report no mapping.
  EXPECT_EQ(A->Configure(A, &Config), EFI_NO_MAPPING);
  EFI_IPv4_ADDRESS Group = Ip4AddressFromHost(Ip(224, 0, 0, 251));
  EXPECT_EQ(A->Groups(A, TRUE, &Group), EFI_NO_MAPPING);
  EFI_IPv4_ADDRESS Zero = Ip4AddressFromHost(0);
  EXPECT_EQ(A->Routes(A, FALSE, &Zero, &Zero, &Zero), EFI_NO_MAPPING);
  ASSERT_EQ(A->Configure(A, nullptr), EFI_SUCCESS);
  // The reset gave back A's reference. The service's and B's remain.
  EXPECT_EQ(Service->DefaultRouteTable->RefCnt, 2);
}

TEST_F(ConfigureTest, GroupsJoinAndLeave) {
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  NewChild(Controller, &Ip4);
  EFI_IPv4_ADDRESS Group = Ip4AddressFromHost(Ip(224, 0, 0, 251));
  // Joining needs a configured child.
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &Group), EFI_NOT_STARTED);
  EFI_IP4_CONFIG_DATA Config = OwnAddress(Ip(192, 168, 1, 20), Ip(255, 255, 255, 0));
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Unicast = Ip4AddressFromHost(Ip(192, 168, 1, 9));
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &Unicast), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, nullptr), EFI_INVALID_PARAMETER);
  // A null address is refused for joining, but for leaving it means every group, and that succeeds
  // even when none is joined.
  EXPECT_EQ(Ip4->Groups(Ip4, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &Group), EFI_SUCCESS);
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &Group), EFI_ALREADY_STARTED);
  // The membership is recorded with the service as well as the child, so both sides are checked
  // from here on.
  EXPECT_NE(IgmpFindGroup(&Service->IgmpData, Ip(224, 0, 0, 251)), nullptr);
  EFI_IPv4_ADDRESS Second = Ip4AddressFromHost(Ip(239, 1, 1, 1));
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &Second), EFI_SUCCESS);
  EXPECT_EQ(InstanceOf(Ip4)->GroupCount, 2u);
  EXPECT_EQ(Ip4->Groups(Ip4, FALSE, &Group), EFI_SUCCESS);
  EXPECT_EQ(Ip4->Groups(Ip4, FALSE, &Group), EFI_NOT_FOUND);
  EXPECT_EQ(IgmpFindGroup(&Service->IgmpData, Ip(224, 0, 0, 251)), nullptr);
  EXPECT_EQ(Ip4AddressToHost(InstanceOf(Ip4)->Groups[0]), Ip(239, 1, 1, 1));
  // A reset leaves the rest.
  ASSERT_EQ(Ip4->Configure(Ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(IgmpFindGroup(&Service->IgmpData, Ip(239, 1, 1, 1)), nullptr);
  // The all-systems group belongs to the service, not to a child, and outlives the reset.
  EXPECT_NE(IgmpFindGroup(&Service->IgmpData, IP4_ALLSYSTEMS_ADDRESS), nullptr);
}

TEST_F(ConfigureTest, RoutesCheckTheGateway) {
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  NewChild(Controller, &Ip4);
  EFI_IP4_CONFIG_DATA Config = OwnAddress(Ip(192, 168, 1, 20), Ip(255, 255, 255, 0));
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  // Takes host-order values and converts them to the byte arrays the protocol expects. Delete is
  // FALSE to add a route and TRUE to remove it.
  auto Route = [&](BOOLEAN Delete, UINT32 Subnet, UINT32 Mask, UINT32 Gateway) {
    EFI_IPv4_ADDRESS S = Ip4AddressFromHost(Subnet), M = Ip4AddressFromHost(Mask), G = Ip4AddressFromHost(Gateway);
    return Ip4->Routes(Ip4, Delete, &S, &M, &G);
  };
  // The gateway must be a usable host on the child's subnet. Here it is the subnet's broadcast
  // address, next it lies on another subnet, and in the third call the gateway is good but the
  // mask has a hole.
  EXPECT_EQ(Route(FALSE, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(192, 168, 1, 255)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Route(FALSE, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(192, 168, 2, 1)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Route(FALSE, Ip(10, 0, 0, 0), Ip(255, 0, 255, 0), Ip(192, 168, 1, 1)), EFI_INVALID_PARAMETER);
  // The station's own address is accepted as a gateway.
  EXPECT_EQ(Route(FALSE, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(192, 168, 1, 20)), EFI_SUCCESS);
  // Adding the same route twice is denied.
  EXPECT_EQ(Route(FALSE, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(192, 168, 1, 20)), EFI_ACCESS_DENIED);
  // Subnet and mask match the stored route but the gateway does not, so nothing is removed:
  // deleting needs all three to agree. The next call proves that the route was still there.
  EXPECT_EQ(Route(TRUE, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(192, 168, 1, 1)), EFI_NOT_FOUND);
  EXPECT_EQ(Route(TRUE, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(192, 168, 1, 20)), EFI_SUCCESS);
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
