// The configuration protocol of a running service: data items with their
// size rules and events, static configuration and back to DHCP, the
// persisted variable across a restart, and the form's access functions
// through the firmware's configuration routing.
#include <Library/HiiLib.h>
#include <Platform/Host/Hii/HostHii.h>

#include <cstring>
#include <string>

#include "DriverFixture.h"

namespace {

// Takes both values in host order and stores them as the protocol's byte arrays, so Ip(192, 168,
// 10, 12) puts 12 in byte 3. The tests rely on that when they read the last octet of a stored
// item.
EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual(UINT32 Address, UINT32 Mask) {
  return {Ip4AddressFromHost(Address), Ip4AddressFromHost(Mask)};
}

// Starts the driver before each test and keeps two views of the same running service: Service for
// its internal state and Config for the protocol under test. Both pointers belong to one start of
// the driver, so Bind must run again after every Connect and neither may be used after a
// Disconnect.
class Config2ServiceTest : public DriverTest {
 protected:
  UINT32 StackDrivers() const override { return kWithDhcp; }
  // The order matters. HII has to be there before Connect, because the service adds its form while
  // starting. The pool reading comes between the two, so what HII itself allocates is part of the
  // baseline and is not counted against the driver.
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(HostHiiInstall(), EFI_SUCCESS);
    PoolBeforeConnect = PoolInUse();
    ASSERT_EQ(Connect(Controller), EFI_SUCCESS);
    Bind();
  }
  // The service is stopped before the events are closed, since some tests end with an event still
  // registered on a data item.
  void TearDown() override {
    if (Image != nullptr) {
      EXPECT_EQ(Disconnect(Controller), EFI_SUCCESS);
    }
    for (EFI_EVENT E : Events) {
      gBS->CloseEvent(E);
    }
    DriverTest::TearDown();
  }
  // A failed ASSERT in this helper, as in Restart and StaticStation, ends only the helper. The
  // calling test goes on, perhaps with pointers that were not renewed.
  void Bind() {
    Service = ServiceOf(Controller);
    ASSERT_NE(Service, nullptr);
    ASSERT_EQ(gBS->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Config)),
              EFI_SUCCESS);
  }
  // Stops and starts the driver on the same controller. Settings can only come through this by way
  // of the stored variable, which is what the restart tests depend on.
  void Restart() {
    ASSERT_EQ(Disconnect(Controller), EFI_SUCCESS);
    ASSERT_EQ(Connect(Controller), EFI_SUCCESS);
    Bind();
  }

  // SetData takes a non-const pointer, so the cast is made once here and tests can pass constant
  // data.
  EFI_STATUS Set(EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN Size, const VOID *Data) {
    return Config->SetData(Config, Type, Size, const_cast<VOID *>(Data));
  }
  EFI_STATUS SetPolicy(EFI_IP4_CONFIG2_POLICY Policy) { return Set(Ip4Config2DataTypePolicy, 4, &Policy); }
  EFI_IP4_CONFIG2_POLICY Policy() {
    // Starts from a value that is neither static nor DHCP, so a failed read cannot pass for a real
    // policy.
    EFI_IP4_CONFIG2_POLICY P = Ip4Config2PolicyMax;
    UINTN Size = 4;
    EXPECT_EQ(Config->GetData(Config, Ip4Config2DataTypePolicy, &Size, &P), EFI_SUCCESS);
    return P;
  }
  // Asks for the size with an empty buffer first, then reads. Any answer other than
  // EFI_BUFFER_TOO_SMALL to the first call ends it there with an empty vector, so an unset item
  // gives no bytes and EFI_NOT_FOUND in Status. Status is always that of the last call made.
  std::vector<UINT8> Get(EFI_IP4_CONFIG2_DATA_TYPE Type, EFI_STATUS *Status = nullptr) {
    UINTN Size = 0;
    EFI_STATUS S = Config->GetData(Config, Type, &Size, nullptr);
    std::vector<UINT8> Data;
    if (S == EFI_BUFFER_TOO_SMALL) {
      Data.resize(Size);
      S = Config->GetData(Config, Type, &Size, Data.data());
    }
    if (Status != nullptr) {
      *Status = S;
    }
    return Data;
  }
  // The policy has to change first: under DHCP the manual address is write protected.
  void StaticStation() {
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
    auto M = Manual(Ip(192, 168, 10, 12), Ip(255, 255, 255, 0));
    ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, sizeof(M), &M), EFI_SUCCESS);
  }
  // Reads the stored configuration, which is named after the MAC text. An absent variable gives an
  // empty vector and no test failure. The name is taken from Service, so this works only while the
  // service is running.
  std::vector<UINT8> Variable() {
    UINTN Size = 0;
    std::vector<UINT8> Data;
    if (gRT->GetVariable(Service->MacText, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, nullptr) ==
        EFI_BUFFER_TOO_SMALL) {
      Data.resize(Size);
      EXPECT_EQ(gRT->GetVariable(Service->MacText, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, Data.data()),
                EFI_SUCCESS);
    }
    return Data;
  }

  // A counting notification event.
  EFI_EVENT Counter(int *Count) {
    // The notification adds one to the caller's counter at TPL_NOTIFY. A test running below that
    // level can therefore check the count as soon as SetData has returned. The event is kept in
    // Events and closed by TearDown, so tests do not close it themselves.
    EFI_EVENT E = nullptr;
    EXPECT_EQ(gBS->CreateEvent(
                  EVT_NOTIFY_SIGNAL, TPL_NOTIFY, [](EFI_EVENT, VOID *C) { ++*static_cast<int *>(C); }, Count, &E),
              EFI_SUCCESS);
    Events.push_back(E);
    return E;
  }

  IP4_SERVICE_CONTEXT *Service = nullptr;
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  std::vector<EFI_EVENT> Events;
};

TEST_F(Config2ServiceTest, ItemsAfterStart) {
  UINTN Size = 0;
  // With size 0 a null buffer is allowed and the call reports the size needed. Further down the
  // same null buffer with a nonzero size is an invalid parameter.
  EXPECT_EQ(Config->GetData(Config, Ip4Config2DataTypePolicy, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Policy(), Ip4Config2PolicyDhcp);
  EFI_STATUS Status;
  std::vector<UINT8> Info = Get(Ip4Config2DataTypeInterfaceInfo, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  // 128 bytes is the fixed part alone. Each route would add 12 bytes after it, and there are no
  // routes yet.
  ASSERT_EQ(Info.size(), 128u);
  EFI_IP4_CONFIG2_INTERFACE_INFO I;
  std::memcpy(&I, Info.data(), sizeof(I));
  EXPECT_EQ(std::u16string(I.Name), u"eth0");
  EXPECT_EQ(I.HwAddressSize, 6u);
  EXPECT_EQ(I.HwAddress.Addr[5], 0x01);
  EXPECT_EQ(I.RouteTableSize, 0u);

  // Room enough for one address record, so the EFI_NOT_FOUND below comes from the item being unset
  // and not from a short buffer.
  Size = 8;
  UINT8 Buffer[8];
  EXPECT_EQ(Config->GetData(Config, Ip4Config2DataTypeManualAddress, &Size, Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Config->GetData(Config, Ip4Config2DataTypeMaximum, &Size, Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Config->GetData(Config, Ip4Config2DataTypePolicy, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(Ip4Config2DataTypeMaximum, 4, Buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(Set(Ip4Config2DataTypeInterfaceInfo, 128, Info.data()), EFI_WRITE_PROTECTED);
  // A valid station in a correctly sized buffer: the refusals below can only be due to the DHCP
  // policy.
  auto M = Manual(Ip(192, 168, 10, 12), Ip(255, 255, 255, 0));
  EXPECT_EQ(Set(Ip4Config2DataTypeManualAddress, 8, &M), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(Ip4Config2DataTypeGateway, 4, &M.Address), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(Ip4Config2DataTypeDnsServer, 4, &M.Address), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(Ip4Config2DataTypePolicy, 2, Buffer), EFI_BAD_BUFFER_SIZE);
  // The policies are 0 for static and 1 for DHCP, so 2 is the first value out of range. Its size
  // is right, unlike the two-byte attempt before it.
  UINT32 Two = 2;
  EXPECT_EQ(Set(Ip4Config2DataTypePolicy, 4, &Two), EFI_INVALID_PARAMETER);
  // The first start stored the defaults.
  EXPECT_EQ(Variable().size(), 20u);
}

// The steps build on each other: the gateway needs the static station, and the return to DHCP at
// the end needs all three items set to show that they are cleared.
TEST_F(Config2ServiceTest, StaticAddressGatewaysAndDns) {
  StaticStation();
  EXPECT_EQ(Service->State, IP4_SERVICE_CONFIGED);
  EXPECT_EQ(Service->DefaultInterface->Address, Ip(192, 168, 10, 12));

  // Two records: only the first applies, all sixteen bytes are kept.
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Two[2] = {Manual(Ip(192, 168, 10, 13), Ip(255, 255, 255, 0)),
                                           Manual(Ip(10, 0, 0, 1), Ip(255, 0, 0, 0))};
  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, sizeof(Two), Two), EFI_SUCCESS);
  EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress).size(), 16u);
  EXPECT_EQ(Service->DefaultInterface->Address, Ip(192, 168, 10, 13));

  // Refused stations leave the item and the interface as they were.
  const EFI_IP4_CONFIG2_MANUAL_ADDRESS Bad[] = {
      Manual(Ip(192, 168, 10, 20), Ip(255, 0, 255, 0)),   // mask not contiguous
      Manual(Ip(192, 168, 10, 0), Ip(255, 255, 255, 0)),  // the network itself
      Manual(Ip(192, 168, 10, 255), Ip(255, 255, 255, 0)),
      Manual(Ip(224, 0, 0, 5), Ip(255, 255, 255, 0)),
      Manual(Ip(192, 168, 10, 20), 0),
  };
  // The item is checked along with the interface after each refusal. It must still hold 16 bytes,
  // the two records set above, since one bad record of 8 bytes would show up as a shorter item.
  for (const auto &B : Bad) {
    EXPECT_EQ(Set(Ip4Config2DataTypeManualAddress, sizeof(B), &B), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress).size(), 16u);
    EXPECT_EQ(Service->DefaultInterface->Address, Ip(192, 168, 10, 13));
  }
  // 12 bytes is one and a half records. The size must be a multiple of 8.
  EXPECT_EQ(Set(Ip4Config2DataTypeManualAddress, 12, Two), EFI_BAD_BUFFER_SIZE);

  // One array serves two checks: passed as 8 bytes it is a list with a duplicate, which is
  // refused, and passed as 4 bytes it is a single good gateway.
  EFI_IPv4_ADDRESS Same[2] = {Ip4AddressFromHost(Ip(192, 168, 10, 1)), Ip4AddressFromHost(Ip(192, 168, 10, 1))};
  EXPECT_EQ(Set(Ip4Config2DataTypeGateway, 8, Same), EFI_INVALID_PARAMETER);
  EFI_IPv4_ADDRESS Zero = {};
  EXPECT_EQ(Set(Ip4Config2DataTypeGateway, 4, &Zero), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, 4, Same), EFI_SUCCESS);
  std::vector<UINT8> Info = Get(Ip4Config2DataTypeInterfaceInfo);
  EFI_IP4_CONFIG2_INTERFACE_INFO I;
  std::memcpy(&I, Info.data(), sizeof(I));
  EXPECT_EQ(Ip4AddressToHost(I.StationAddress), Ip(192, 168, 10, 13));
  // The routes follow the fixed 128 bytes directly, 12 bytes each for the subnet, mask and
  // gateway. With two routes the item would be 152 bytes and the second route would start at
  // offset 140.
  ASSERT_EQ(Info.size(), 128 + 12 * I.RouteTableSize);
  bool DefaultRoute = false;
  for (UINT32 Index = 0; Index < I.RouteTableSize; Index++) {
    EFI_IP4_ROUTE_TABLE R;
    std::memcpy(&R, Info.data() + 128 + 12 * Index, sizeof(R));
    // A zero mask matches every destination, which makes the route the default one. Results are
    // gathered with an or, so its place in the table does not matter.
    DefaultRoute |= Ip4AddressToHost(R.SubnetMask) == 0 && Ip4AddressToHost(R.GatewayAddress) == Ip(192, 168, 10, 1);
  }
  EXPECT_TRUE(DefaultRoute);

  // DNS: the same servers in another order change nothing, but still notify.
  int DnsEvents = 0;
  ASSERT_EQ(Config->RegisterDataNotify(Config, Ip4Config2DataTypeDnsServer, Counter(&DnsEvents)), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Dns[2] = {Ip4AddressFromHost(Ip(192, 168, 10, 8)), Ip4AddressFromHost(Ip(192, 168, 10, 9))};
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, 8, Dns), EFI_SUCCESS);
  // The second call passes .9 before .8. The item's byte 3 is the last octet of its first server,
  // so reading 8 there shows that the first order was kept; a rewrite would give 9.
  std::swap(Dns[0], Dns[1]);
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, 8, Dns), EFI_SUCCESS);
  EXPECT_EQ(DnsEvents, 2);
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer)[3], 8) << "stored order kept";

  // Back to DHCP: the static items are cleared and their events signalled.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  // Two signals came from the two writes above, and the third from clearing the item.
  EXPECT_EQ(DnsEvents, 3);
  for (auto Type : {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer}) {
    EFI_STATUS Status;
    Get(Type, &Status);
    EXPECT_EQ(Status, EFI_NOT_FOUND) << Type;
  }
  // The static address went with the policy change and no lease has arrived in its place.
  EXPECT_NE(Service->State, IP4_SERVICE_CONFIGED);
}

// A change that runs out of memory at any allocation leaves the service and
// the item agreeing: either both have the new address, or both the old one,
// with the old interface still receiving and serving children.
TEST_F(Config2ServiceTest, FailedAddressChangeKeepsThePreviousAddress) {
  StaticStation();
  int Notified = 0;
  ASSERT_EQ(Config->RegisterDataNotify(Config, Ip4Config2DataTypeManualAddress, Counter(&Notified)), EFI_SUCCESS);
  // The address that the item and the interface should both show. It moves only when a change
  // succeeds, so later failures are measured against the latest address accepted.
  UINT32 Current = Ip(192, 168, 10, 12);
  int Failures = 0;
  for (UINTN Budget = 0; Budget < 40; Budget++) {
    SCOPED_TRACE(Budget);
    UINT32 Wanted = Ip(192, 168, 10, static_cast<UINT32>(40 + Budget));
    auto M = Manual(Wanted, Ip(255, 255, 255, 0));
    int NotifiedBefore = Notified;
    FailPoolAfter(Budget);
    EFI_STATUS Status = Set(Ip4Config2DataTypeManualAddress, sizeof(M), &M);
    // Memory must be back before the checks, or a failure in them could be caused by the test's
    // own shortage.
    StopFailing();
    if (EFI_ERROR(Status)) {
      Failures++;
      // A refused change must not signal the item's event, since listeners would reread an address
      // that has not changed.
      EXPECT_EQ(Notified, NotifiedBefore);
    } else {
      Current = Wanted;
    }
    EFI_STATUS ItemStatus;
    std::vector<UINT8> Item = Get(Ip4Config2DataTypeManualAddress, &ItemStatus);
    EXPECT_EQ(ItemStatus, EFI_SUCCESS) << "not left waiting";
    ASSERT_EQ(Item.size(), 8u);
    // The stations differ only in their last octet, so comparing byte 3 is enough to tell them
    // apart.
    EXPECT_EQ(Item[3], Current & 0xFF);
    ASSERT_NE(Service->DefaultInterface, nullptr);
    EXPECT_EQ(Service->DefaultInterface->Address, Current);
    EXPECT_TRUE(Service->DefaultInterface->Configured);
    EXPECT_NE(Service->DefaultInterface->RecvToken, nullptr) << "the service still receives";
    EXPECT_EQ(Service->State, IP4_SERVICE_CONFIGED);
    ASSERT_NE(Service->DefaultRouteTable, nullptr);
  }
  // Without at least one refusal the loop would have tested successful changes only.
  EXPECT_GT(Failures, 0);
  // A child on the default address is served by the configuration in force.
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  NewChild(Controller, &Ip4);
  EFI_IP4_CONFIG_DATA Child{};
  Child.DefaultProtocol = 17;
  // The child gives no address of its own, so the station address it reports back must come from
  // the service's default interface.
  Child.UseDefaultAddress = TRUE;
  ASSERT_EQ(Ip4->Configure(Ip4, &Child), EFI_SUCCESS);
  EFI_IP4_MODE_DATA Mode;
  ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Ip4AddressToHost(Mode.ConfigData.StationAddress), Current);
}

// A policy change without memory for the new default interface is refused
// and changes nothing.
TEST_F(Config2ServiceTest, FailedPolicyChangeChangesNothing) {
  StaticStation();
  // The pointer is compared later as well as the address, because a rebuilt interface with the
  // same address would also be a change.
  IP4_LINK_INTERFACE *Before = Service->DefaultInterface;
  // A budget of zero makes the very first allocation fail.
  FailPoolAfter(0);
  EXPECT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_OUT_OF_RESOURCES);
  StopFailing();
  EXPECT_EQ(Policy(), Ip4Config2PolicyStatic);
  EXPECT_EQ(Service->DefaultInterface, Before);
  EXPECT_EQ(Service->DefaultInterface->Address, Ip(192, 168, 10, 12));
  EFI_STATUS Status;
  // A successful switch to DHCP clears this item, so finding it intact shows that nothing was
  // cleared ahead of the failure.
  EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress, &Status).size(), 8u);
  EXPECT_EQ(Status, EFI_SUCCESS);
}

// A registration is a pair of item and event. The same event is refused twice for one item but
// accepted for another, and each pair has to be removed on its own. One counter thus collects the
// signals of both the policy and the gateway.
TEST_F(Config2ServiceTest, NotificationRegistration) {
  int PolicyEvents = 0;
  EFI_EVENT E = Counter(&PolicyEvents);
  ASSERT_EQ(Config->RegisterDataNotify(Config, Ip4Config2DataTypePolicy, E), EFI_SUCCESS);
  EXPECT_EQ(Config->RegisterDataNotify(Config, Ip4Config2DataTypePolicy, E), EFI_ACCESS_DENIED);
  EXPECT_EQ(Config->RegisterDataNotify(Config, Ip4Config2DataTypeGateway, E), EFI_SUCCESS);
  EXPECT_EQ(Config->RegisterDataNotify(Config, Ip4Config2DataTypeMaximum, E), EFI_UNSUPPORTED);
  EXPECT_EQ(Config->RegisterDataNotify(Config, Ip4Config2DataTypePolicy, nullptr), EFI_INVALID_PARAMETER);
  // Taken before the policy is set to the value it already has, so a rebuild of the interface
  // would be visible as a different pointer.
  IP4_LINK_INTERFACE *Before = Service->DefaultInterface;
  std::vector<UINT8> Stored = Variable();
  // The current policy: success and events, no rebuild, nothing written.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(PolicyEvents, 1);
  EXPECT_EQ(Service->DefaultInterface, Before);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_EQ(PolicyEvents, 2);
  // This time the policy really differs, so the variable is written again.
  EXPECT_NE(Variable(), Stored);
  EXPECT_EQ(Config->UnregisterDataNotify(Config, Ip4Config2DataTypePolicy, E), EFI_SUCCESS);
  EXPECT_EQ(Config->UnregisterDataNotify(Config, Ip4Config2DataTypePolicy, E), EFI_NOT_FOUND);
  // Removing from an unknown item is answered with EFI_NOT_FOUND, while registering on one gives
  // EFI_UNSUPPORTED.
  EXPECT_EQ(Config->UnregisterDataNotify(Config, Ip4Config2DataTypeMaximum, E), EFI_NOT_FOUND);
  // Only the gateway item's registration is left: clearing it notifies.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  // The gateway was never set in this test, so clearing an item signals its event even when it was
  // already empty.
  EXPECT_EQ(PolicyEvents, 3);
  EXPECT_EQ(Config->UnregisterDataNotify(Config, Ip4Config2DataTypeGateway, E), EFI_SUCCESS);
}

TEST_F(Config2ServiceTest, StaticConfigurationSurvivesARestart) {
  StaticStation();
  EFI_IPv4_ADDRESS Gateway = Ip4AddressFromHost(Ip(192, 168, 10, 1));
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, 4, &Gateway), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Dns[2] = {Ip4AddressFromHost(Ip(192, 168, 10, 8)), Ip4AddressFromHost(Ip(192, 168, 10, 9))};
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, 8, Dns), EFI_SUCCESS);
  std::vector<UINT8> Stored = Variable();
  // A variable holding only the policy is 20 bytes. The address, the gateway and two DNS servers
  // add 8 + 4 + 8 = 20 bytes of data, and the other 36 are 12 for each of these three items.
  ASSERT_EQ(Stored.size(), 76u);

  Restart();
  EXPECT_EQ(Policy(), Ip4Config2PolicyStatic);
  EXPECT_EQ(Service->State, IP4_SERVICE_CONFIGED);
  EXPECT_EQ(Service->DefaultInterface->Address, Ip(192, 168, 10, 12));
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer).size(), 8u);
  ROUTE_ENTRY *Default = RouteFindLongest(Service->DefaultRouteTable, Ip(8, 8, 8, 8));
  ASSERT_NE(Default, nullptr);
  EXPECT_EQ(Default->NextHop, Ip(192, 168, 10, 1));
  RouteEntryRelease(Default);
  // Loading the configuration must not alter what is stored.
  EXPECT_EQ(Variable(), Stored);
}

TEST_F(Config2ServiceTest, DamagedVariableIsReplacedByTheDefaults) {
  StaticStation();
  std::vector<UINT8> Stored = Variable();
  // One flipped bit leaves the size as it was, so the damage cannot be noticed from the length.
  Stored[Stored.size() - 1] ^= 1;
  // The service is stopped first so that the next start is what reads the damaged bytes. Service
  // is no longer valid from here to Bind, which is why the variable's name is written out below.
  // Attributes 3 are non-volatile and boot service access.
  ASSERT_EQ(Disconnect(Controller), EFI_SUCCESS);
  ASSERT_EQ(gRT->SetVariable(u"020000000001", &gEfiIp4Config2ProtocolGuid, 3, Stored.size(), Stored.data()),
            EFI_SUCCESS);
  ASSERT_EQ(Connect(Controller), EFI_SUCCESS);
  Bind();
  EXPECT_EQ(Policy(), Ip4Config2PolicyDhcp);
  // Back to the size with the policy alone: the defaults have been written over the damaged data.
  EXPECT_EQ(Variable().size(), 20u);
}

// U-Boot's HII database takes string packages only and refuses the form:
// the service then runs without one instead of failing to start.
TEST_F(Config2ServiceTest, ServiceStartsWhereTheDatabaseRefusesTheForm) {
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  EFI_HII_STRING_PROTOCOL *Strings = nullptr;
  HostHiiServices(&Database, &Strings);
  ASSERT_NE(Database, nullptr);
  // The form is added during start, so the running service has to go before the database can be
  // made to refuse it.
  ASSERT_EQ(Disconnect(Controller), EFI_SUCCESS);
  EFI_HII_DATABASE_NEW_PACK Saved = Database->NewPackageList;
  Database->NewPackageList = [](const EFI_HII_DATABASE_PROTOCOL *, const EFI_HII_PACKAGE_LIST_HEADER *, EFI_HANDLE,
                                EFI_HII_HANDLE *) -> EFI_STATUS { return EFI_INVALID_PARAMETER; };
  EFI_STATUS Started = Connect(Controller);
  // The real function is put back before the result is checked. A failing ASSERT leaves the test
  // at once and would otherwise leave the replacement in the database.
  Database->NewPackageList = Saved;
  ASSERT_EQ(Started, EFI_SUCCESS);
  Bind();
  EXPECT_EQ(Service->Config2.FormCallback.HiiHandle, nullptr);
  EXPECT_EQ(Service->Config2.FormCallback.ChildHandle, nullptr);
  // The configuration protocol has to work fully without the form.
  StaticStation();
  EXPECT_EQ(Policy(), Ip4Config2PolicyStatic);
}

// --- the form --------------------------------------------------------------

class Config2FormTest : public Config2ServiceTest {
 protected:
  // The form's access protocol sits on the child handle, not on the controller. It is looked up on
  // each call, so it stays right after a restart.
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access() {
    EFI_HII_CONFIG_ACCESS_PROTOCOL *A = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Service->Config2.FormCallback.ChildHandle, &gEfiHiiConfigAccessProtocolGuid,
                                  reinterpret_cast<VOID **>(&A)),
              EFI_SUCCESS);
    return A;
  }
  // A null request asks for the whole form. The answer is configuration text, which is turned back
  // into a record through the routing protocol so that tests can compare fields. The text is
  // allocated by the callee and freed here.
  IP4_CONFIG2_IFR_NVDATA Extract() {
    EFI_STRING Progress = nullptr;
    EFI_STRING Results = nullptr;
    IP4_CONFIG2_IFR_NVDATA Record{};
    EXPECT_EQ(Access()->ExtractConfig(Access(), nullptr, &Progress, &Results), EFI_SUCCESS);
    EXPECT_EQ(Progress, nullptr);
    // The expectations above do not stop the test, so a missing answer is returned as an all-zero
    // record and not dereferenced.
    if (Results == nullptr) {
      return Record;
    }
    EXPECT_TRUE(HiiIsConfigHdrMatch(Results, &gIp4Config2FormSetGuid, IP4_CONFIG2_VARSTORE_NAME));
    EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = HiiConfigRouting();
    UINTN Size = sizeof(Record);
    EXPECT_EQ(Routing->ConfigToBlock(Routing, Results, reinterpret_cast<UINT8 *>(&Record), &Size, &Progress),
              EFI_SUCCESS);
    EXPECT_EQ(Size, sizeof(Record));
    gBS->FreePool(Results);
    return Record;
  }
  // Does the reverse of Extract: it names the form in a header, adds the wanted elements and has
  // the routing protocol fill in their values from the record. Offsets and widths are hexadecimal,
  // so the default covers 0x260 = 608 bytes. Shorter elements give a partial configuration.
  std::u16string Configuration(const IP4_CONFIG2_IFR_NVDATA &Record,
                               const char16_t *Elements = u"&OFFSET=0&WIDTH=260") {
    EFI_STRING Header = HiiConstructConfigHdr(&gIp4Config2FormSetGuid, IP4_CONFIG2_VARSTORE_NAME,
                                              Service->Config2.FormCallback.ChildHandle);
    std::u16string Request = std::u16string(Header) + Elements;
    gBS->FreePool(Header);
    EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = HiiConfigRouting();
    EFI_STRING Result = nullptr;
    EFI_STRING Progress = nullptr;
    EXPECT_EQ(Routing->BlockToConfig(Routing, Request.data(), reinterpret_cast<const UINT8 *>(&Record), sizeof(Record),
                                     &Result, &Progress),
              EFI_SUCCESS);
    std::u16string Text(Result);
    gBS->FreePool(Result);
    return Text;
  }
  // The text is taken by value because RouteConfig wants a writable string.
  EFI_STATUS Route(std::u16string Text) {
    EFI_STRING Progress = nullptr;
    return Access()->RouteConfig(Access(), Text.data(), &Progress);
  }
  // Copies the terminator too, and does not check the field's length. The text plus one character
  // must fit: a station address field has 16 characters, just enough for 255.255.255.255.
  static void Put(CHAR16 *Field, const std::u16string &Text) {
    std::memcpy(Field, Text.c_str(), (Text.size() + 1) * sizeof(CHAR16));
  }
};

TEST_F(Config2FormTest, HelpTextsCarryTheMac) {
  EFI_HII_HANDLE Hii = Service->Config2.FormCallback.HiiHandle;
  ASSERT_NE(Hii, nullptr);
  EXPECT_EQ(HostHiiString(Hii, 3), u"Configure network parameters. (MAC:020000000001)");
  EXPECT_EQ(HostHiiString(Hii, 5), u"MAC:020000000001");
  EXPECT_EQ(HostHiiDriverHandle(Hii), Service->Config2.FormCallback.ChildHandle);
}

TEST_F(Config2FormTest, ExtractShowsTheLiveConfiguration) {
  IP4_CONFIG2_IFR_NVDATA Record = Extract();
  EXPECT_EQ(Record.Configured, 0) << "no address yet";
  StaticStation();
  Record = Extract();
  EXPECT_EQ(Record.Configured, 1);
  EXPECT_EQ(Record.DhcpEnabled, 0);
  EXPECT_EQ(std::u16string(Record.StationAddress), u"192.168.10.12");
  EXPECT_EQ(std::u16string(Record.SubnetMask), u"255.255.255.0");
  EXPECT_EQ(std::u16string(Record.GatewayAddress), u"") << "no gateway set";
  EXPECT_EQ(std::u16string(Record.DnsServers), u"");

  EFI_STRING Progress = nullptr;
  EFI_STRING Results = nullptr;
  // A well-formed header, but with another GUID and name: the form must decline it and not answer
  // for a stranger.
  std::u16string Other = u"GUID=00000000000000000000000000000000&NAME=0041&PATH=00";
  EXPECT_EQ(Access()->ExtractConfig(Access(), Other.data(), &Progress, &Results), EFI_NOT_FOUND);
  // A request with its own element is answered for that element only.
  EFI_STRING Header = HiiConstructConfigHdr(&gIp4Config2FormSetGuid, IP4_CONFIG2_VARSTORE_NAME,
                                            Service->Config2.FormCallback.ChildHandle);
  std::u16string Request = std::u16string(Header) + u"&OFFSET=0&WIDTH=2";
  gBS->FreePool(Header);
  ASSERT_EQ(Access()->ExtractConfig(Access(), Request.data(), &Progress, &Results), EFI_SUCCESS);
  // The first two bytes are the Configured flag, which is 1 now that there is a static address.
  EXPECT_NE(std::u16string(Results).find(u"&OFFSET=0&WIDTH=2&VALUE=0001"), std::u16string::npos);
  gBS->FreePool(Results);
}

TEST_F(Config2FormTest, RouteConfigAppliesAStaticConfiguration) {
  StaticStation();
  // Starting from the live values keeps the fields not changed below, such as the mask, valid.
  IP4_CONFIG2_IFR_NVDATA Record = Extract();
  Put(Record.StationAddress, u"192.168.10.20");
  Put(Record.GatewayAddress, u"192.168.10.1");
  // Leading, doubled and trailing spaces are all accepted between servers. The extract further
  // down shows the list again with single spaces.
  Put(Record.DnsServers, u" 192.168.10.8  192.168.10.9 ");
  ASSERT_EQ(Route(Configuration(Record)), EFI_SUCCESS);
  EXPECT_EQ(Service->DefaultInterface->Address, Ip(192, 168, 10, 20));
  EXPECT_EQ(Get(Ip4Config2DataTypeGateway).size(), 4u);
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer).size(), 8u);
  EXPECT_EQ(Variable().size(), 76u);
  Record = Extract();
  EXPECT_EQ(std::u16string(Record.DnsServers), u"192.168.10.8 192.168.10.9");

  // Unchecked "Configured" changes nothing; DHCP again switches the policy.
  Record.Configured = 0;
  Record.DhcpEnabled = 1;
  ASSERT_EQ(Route(Configuration(Record)), EFI_SUCCESS);
  EXPECT_EQ(Policy(), Ip4Config2PolicyStatic);
  Record.Configured = 1;
  ASSERT_EQ(Route(Configuration(Record)), EFI_SUCCESS);
  EXPECT_EQ(Policy(), Ip4Config2PolicyDhcp);
  ASSERT_EQ(Route(Configuration(Record)), EFI_SUCCESS) << "DHCP while under DHCP";
}

TEST_F(Config2FormTest, RefusedValuesShowAMessageAndApplyNothing) {
  StaticStation();
  IP4_CONFIG2_IFR_NVDATA Good = Extract();
  // An empty gateway is refused as well, so the base record carries 0.0.0.0. That leaves each case
  // with only its own fault.
  Put(Good.GatewayAddress, u"0.0.0.0");
  struct Case {
    void (*Change)(IP4_CONFIG2_IFR_NVDATA &);
    const char *Message;
  };
  const Case Cases[] = {
      {[](IP4_CONFIG2_IFR_NVDATA &R) { Put(R.StationAddress, u"192.168.1.256"); }, "Invalid IP address!"},
      {[](IP4_CONFIG2_IFR_NVDATA &R) { Put(R.StationAddress, u"192.168.1.0"); }, "Invalid IP address!"},
      // Sixteen characters and no terminator inside the field.
      {[](IP4_CONFIG2_IFR_NVDATA &R) { std::fill(std::begin(R.StationAddress), std::end(R.StationAddress), u'1'); },
       "Invalid IP address!"},
      {[](IP4_CONFIG2_IFR_NVDATA &R) { Put(R.SubnetMask, u"255.0.255.0"); }, "Invalid Subnet Mask!"},
      // Every address would be a neighbour: the configuration refuses it.
      {[](IP4_CONFIG2_IFR_NVDATA &R) { Put(R.SubnetMask, u"0.0.0.0"); }, "Invalid Subnet Mask!"},
      // A unicast address in its class, but the network's own under this mask.
      {[](IP4_CONFIG2_IFR_NVDATA &R) {
         Put(R.StationAddress, u"192.168.10.128");
         Put(R.SubnetMask, u"255.255.255.128");
       },
       "Invalid IP address!"},
      {[](IP4_CONFIG2_IFR_NVDATA &R) { Put(R.GatewayAddress, u"224.0.0.1"); }, "Invalid Gateway!"},
      {[](IP4_CONFIG2_IFR_NVDATA &R) { Put(R.DnsServers, u"192.168.10.8 0.0.0.0"); }, "Invalid Dns Server!"},
  };
  for (const Case &C : Cases) {
    // A fresh copy for each case keeps one case's change from reaching the next.
    IP4_CONFIG2_IFR_NVDATA Record = Good;
    C.Change(Record);
    // The message box waits for a key, so the key must be queued before Route is called.
    HostConsoleInjectKey({0, u'\r'});
    EXPECT_EQ(Route(Configuration(Record)), EFI_INVALID_PARAMETER) << C.Message;
    std::string Screen = HostConsoleScreenText();
    EXPECT_NE(Screen.find(C.Message), std::string::npos) << Screen;
    EXPECT_NE(Screen.find("\u250C"), std::string::npos) << "framed";
    EXPECT_NE(Screen.find("\u2518"), std::string::npos) << "framed";
    EXPECT_EQ(Service->DefaultInterface->Address, Ip(192, 168, 10, 12)) << C.Message;
    // Several cases expect the same message. Without clearing, one left on the screen could
    // satisfy the next case.
    gST->ConOut->ClearScreen(gST->ConOut);
  }

  // A DNS text that does not parse is reported but the rest applies.
  IP4_CONFIG2_IFR_NVDATA Record = Good;
  Put(Record.StationAddress, u"192.168.10.30");
  Put(Record.GatewayAddress, u"192.168.10.1");
  Put(Record.DnsServers, u"192.168.10.8,192.168.10.9");
  HostConsoleInjectKey({0, u'\r'});
  EXPECT_EQ(Route(Configuration(Record)), EFI_SUCCESS);
  EXPECT_NE(HostConsoleScreenText().find("Invalid Dns Server!"), std::string::npos);
  EXPECT_EQ(Service->DefaultInterface->Address, Ip(192, 168, 10, 30));
}

TEST_F(Config2FormTest, ConfigurationsThatAreNotTheFormsAreRefused) {
  IP4_CONFIG2_IFR_NVDATA Record = Extract();
  EXPECT_EQ(Route(u"GUID=00&NAME=00&PATH=00&OFFSET=0&WIDTH=1&VALUE=01"), EFI_NOT_FOUND);
  // One byte is enough: a configuration need not cover the whole record. Nothing is applied, as
  // Configured is 0 without an address.
  EXPECT_EQ(Route(Configuration(Record, u"&OFFSET=0&WIDTH=1")), EFI_SUCCESS);
  std::u16string Past = Configuration(Record, u"&OFFSET=0&WIDTH=1");
  // Offset 0x25f is 607, the record's last byte, so a width of 2 ends at 609 and runs one byte
  // past its 608.
  Past += u"&OFFSET=25f&WIDTH=2&VALUE=0000";
  EXPECT_EQ(Route(Past), EFI_BAD_BUFFER_SIZE);
  std::u16string Broken = Configuration(Record, u"&OFFSET=0&WIDTH=1");
  // The element is cut short and zz is not a hexadecimal number.
  Broken += u"&OFFSET=zz";
  EXPECT_EQ(Route(Broken), EFI_INVALID_PARAMETER);
  EFI_STRING Progress = nullptr;
  EXPECT_EQ(Access()->RouteConfig(Access(), nullptr, &Progress), EFI_INVALID_PARAMETER);
}

}  // namespace

namespace {

// A person at the terminal: each time the browser waits for a key, the
// screen is kept and the next key is typed.
class Typist {
 public:
  // The callback holds this object's address until the destructor removes it. It keeps a screen on
  // every wait, even when no keys are left, so equal counts of screens and keys mean that the
  // browser waited exactly once for each key.
  explicit Typist(std::vector<EFI_INPUT_KEY> Keys) : Pending(std::move(Keys)) {
    Id = HostIdleAdd(-1, [this] {
      Screens.push_back(HostConsoleScreenText());
      if (Next < Pending.size()) {
        HostConsoleInjectKey(Pending[Next++]);
      }
    });
  }
  ~Typist() { HostIdleRemove(Id); }
  std::vector<std::string> Screens;  // Screens[i]: before key i was typed

 private:
  std::vector<EFI_INPUT_KEY> Pending;
  size_t Next = 0;
  UINTN Id = 0;
};

constexpr EFI_INPUT_KEY kDown = {SCAN_DOWN, 0};
constexpr EFI_INPUT_KEY kEnter = {0, CHAR_CARRIAGE_RETURN};
constexpr EFI_INPUT_KEY kBack = {0, CHAR_BACKSPACE};

// Printable characters travel with a scan code of 0.
void Type(std::vector<EFI_INPUT_KEY> &Keys, const std::u16string &Text) {
  for (char16_t C : Text) {
    Keys.push_back({0, C});
  }
}

// The whole key sequence is prepared beforehand, because SendForm returns only when the session is
// over. Positions noted while building it are used afterwards to pick the screen shown just before
// a given key.
TEST_F(Config2FormTest, BrowserSessionSavesAStaticConfiguration) {
  StaticStation();
  std::vector<EFI_INPUT_KEY> Keys;
  Keys.push_back(kDown);   // 0: to Enable DHCP
  Keys.push_back(kEnter);  // 1: DHCP on: the address fields go
  Keys.push_back(kEnter);  // 2: DHCP off: they come back
  Keys.push_back(kDown);   // 3: to Local IP Address
  Keys.push_back(kEnter);  // 4: edit
  size_t EditAt = Keys.size();
  for (int Index = 0; Index < 13; Index++) {
    Keys.push_back(kBack);
  }
  Type(Keys, u"192.168.1.256");
  Keys.push_back(kEnter);  // refused: a message box waits for a key
  size_t BoxAt = Keys.size();
  Keys.push_back(kEnter);
  Keys.push_back(kEnter);  // edit again
  // Again 13, because the refused text was dropped and the editor starts from the old address once
  // more.
  for (int Index = 0; Index < 13; Index++) {
    Keys.push_back(kBack);
  }
  Type(Keys, u"192.168.10.20");
  Keys.push_back(kEnter);
  Keys.push_back(kDown);
  Keys.push_back(kDown);  // to Local Gateway
  Keys.push_back(kEnter);
  // No backspaces here: no gateway has been set, so the field is empty.
  Type(Keys, u"192.168.10.1");
  Keys.push_back(kEnter);
  Keys.push_back(kDown);
  Keys.push_back(kDown);  // to Save Changes and Exit
  size_t SaveAt = Keys.size();
  Keys.push_back(kEnter);

  Typist Person(Keys);
  EFI_FORM_BROWSER2_PROTOCOL *Browser = HiiFormBrowser();
  ASSERT_NE(Browser, nullptr);
  EFI_HII_HANDLE Hii = Service->Config2.FormCallback.HiiHandle;
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(Browser->SendForm(Browser, &Hii, 1, nullptr, 0, nullptr, &Request), EFI_SUCCESS);
  EXPECT_EQ(Request, EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  // Fewer screens would mean that the session ended early, more that something waited for a key
  // not planned for. The indexes below hold only if the counts agree.
  ASSERT_EQ(Person.Screens.size(), Keys.size());

  const std::string &First = Person.Screens[0];
  EXPECT_NE(First.find("IPv4 Network Configuration"), std::string::npos) << First;
  EXPECT_NE(First.find("Configure network parameters. (MAC:020000000001)"), std::string::npos) << First;
  EXPECT_NE(First.find("Local IP Address"), std::string::npos) << First;
  EXPECT_NE(First.find("[192.168.10.12]"), std::string::npos) << First;
  EXPECT_NE(First.find("[X]"), std::string::npos) << First;
  // The screen before key 2 shows the effect of key 1, which turned DHCP on. The next one shows
  // the fields back after key 2.
  EXPECT_EQ(Person.Screens[2].find("Local IP Address"), std::string::npos) << Person.Screens[2];
  EXPECT_NE(Person.Screens[3].find("Local IP Address"), std::string::npos) << Person.Screens[3];
  EXPECT_NE(Person.Screens[EditAt].find("Local IP Address: 192.168.10.12"), std::string::npos)
      << Person.Screens[EditAt];
  const std::string &Box = Person.Screens[BoxAt];
  EXPECT_NE(Box.find("Invalid IP address!"), std::string::npos) << Box;
  EXPECT_NE(Box.find("\u250C"), std::string::npos) << Box;
  // The screen after the box was closed.
  EXPECT_NE(Person.Screens[BoxAt + 1].find("[192.168.10.12]"), std::string::npos) << "the refused text is not kept";
  // Both edits are on the screen before saving, so the checks after it are about the save itself.
  EXPECT_NE(Person.Screens[SaveAt].find("[192.168.10.20]"), std::string::npos) << Person.Screens[SaveAt];
  EXPECT_NE(Person.Screens[SaveAt].find("[192.168.10.1]"), std::string::npos) << Person.Screens[SaveAt];

  EXPECT_EQ(Service->DefaultInterface->Address, Ip(192, 168, 10, 20));
  EXPECT_EQ(Get(Ip4Config2DataTypeGateway).size(), 4u);
  // The running service already has the new address; only a restart shows that it was stored too.
  Restart();
  EXPECT_EQ(Service->DefaultInterface->Address, Ip(192, 168, 10, 20)) << "saved in the variable";
}

TEST_F(Config2FormTest, BrowserSaveWithAnEmptyGatewayIsRefusedOnce) {
  StaticStation();
  // Down to "Save Changes and Exit", Enter; the message; then Esc.
  std::vector<EFI_INPUT_KEY> Keys(6, kDown);
  // The first Enter, key 6, chooses the save and the second, key 7, closes the message. The
  // message is therefore on screen 7, and screen 8 shows what remains after it.
  Keys.push_back(kEnter);
  Keys.push_back(kEnter);
  Keys.push_back({SCAN_ESC, 0});
  Typist Person(Keys);
  UINTN Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(HostHiiSendFirstForm(&Request), EFI_SUCCESS);
  // The refused save leaves the form open, so the session ends by Esc and reports an exit and not
  // a submit.
  EXPECT_EQ(Request, EFI_BROWSER_ACTION_REQUEST_EXIT);
  ASSERT_EQ(Person.Screens.size(), Keys.size()) << "one message box, not a second one from a submit";
  EXPECT_NE(Person.Screens[7].find("Invalid Gateway!"), std::string::npos) << Person.Screens[7];
  EXPECT_NE(Person.Screens[8].find("Not saved."), std::string::npos) << Person.Screens[8];
  EXPECT_EQ(Service->DefaultInterface->Address, Ip(192, 168, 10, 12));
}

TEST_F(Config2FormTest, BrowserEscapeLeavesTheConfiguration) {
  StaticStation();
  // Moves to Enable DHCP, switches it on and leaves with Esc. The policy would be DHCP afterwards
  // if the unsaved change had been applied.
  Typist Person({kDown, kEnter, {SCAN_ESC, 0}});
  EFI_FORM_BROWSER2_PROTOCOL *Browser = HiiFormBrowser();
  UINTN Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  ASSERT_EQ(HostHiiSendFirstForm(&Request), EFI_SUCCESS);
  EXPECT_EQ(Request, EFI_BROWSER_ACTION_REQUEST_EXIT);
  EXPECT_EQ(Policy(), Ip4Config2PolicyStatic);
  // Outside a browser session there is no browser copy to read.
  UINTN Size = 0;
  CHAR16 Probe = 0;
  EXPECT_EQ(Browser->BrowserCallback(Browser, &Size, &Probe, TRUE, nullptr, nullptr), EFI_NOT_FOUND);
}

}  // namespace
