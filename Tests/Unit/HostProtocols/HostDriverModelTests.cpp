// ConnectController, DisconnectController and the driver-model side of
// uninstall, reinstall and exclusive opens.
#include <algorithm>

#include "HostProtocolsFixture.h"

namespace {

// Gives each test one controller handle that carries the test bus protocol. Drivers append their
// calls to Log, so a test can check their exact order; Bus serves only through its address, as the
// interface pointer.
class HostProtocolsDriverModel : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    Controller = NewHandle(gTestBusGuid, &Bus);
  }
  std::vector<std::string> Log;
  int Bus = 0;
  EFI_HANDLE Controller = nullptr;
};

using Calls = std::vector<std::string>;

TEST_F(HostProtocolsDriverModel, ConnectStartsTheDriverThatSupportsTheController) {
  TestDriver Driver(Bs, &Log, "bus");
  Driver.ChildCount = 2;
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Log, (Calls{"bus.Supported", "bus.Start"}));

  auto Entries = Opens(Controller, gTestBusGuid);
  // One BY_DRIVER entry for the controller itself and one BY_CHILD_CONTROLLER entry for each of
  // the two children.
  ASSERT_EQ(Entries.size(), 3u);
  EXPECT_EQ(Entries[0].AgentHandle, Driver.Handle());
  EXPECT_EQ(Entries[0].ControllerHandle, Controller);
  EXPECT_EQ(Entries[0].Attributes, static_cast<UINT32>(EFI_OPEN_PROTOCOL_BY_DRIVER));
  for (int Index : {1, 2}) {
    EXPECT_EQ(Entries[Index].AgentHandle, Driver.Handle());
    EXPECT_EQ(Entries[Index].ControllerHandle, Driver.Children[Index - 1]);
    EXPECT_EQ(Entries[Index].Attributes, static_cast<UINT32>(EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER));
  }

  // Connected already: the driver's own BY_DRIVER open says so.
  Log.clear();
  // Supported is asked again but fails on the existing open, so nothing is started and the result
  // is EFI_NOT_FOUND.
  EXPECT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(Log, (Calls{"bus.Supported"}));
}

TEST_F(HostProtocolsDriverModel, ConnectDoesNotStartADriverWhoseSupportedFails) {
  TestDriver Driver(Bs, &Log, "bus");
  Driver.SupportedResult = EFI_UNSUPPORTED;
  EXPECT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(Log, (Calls{"bus.Supported"}));
  EXPECT_TRUE(Opens(Controller, gTestBusGuid).empty());
}

TEST_F(HostProtocolsDriverModel, ConnectOrdersByVersionUnlessDriversAreNamed) {
  TestDriver Low(Bs, &Log, "low", 0x1);
  TestDriver High(Bs, &Log, "high", 0x20);
  // Both want the bus BY_DRIVER, so only the first to start gets it.
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Version 0x20 goes before 0x1. The lower driver is still asked, but finds the bus taken and is
  // not started.
  EXPECT_EQ(Log, (Calls{"high.Supported", "high.Start", "low.Supported"}));

  // Frees the bus; otherwise the named driver would find it in use as well.
  ASSERT_EQ(Bs->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  Log.clear();
  // The list of driver image handles ends with a null entry.
  EFI_HANDLE Named[] = {Low.Handle(), nullptr};
  ASSERT_EQ(Bs->ConnectController(Controller, Named, nullptr, FALSE), EFI_SUCCESS);
  // Naming a driver only moves it to the front: the other one is still asked afterwards, in spite
  // of its higher version.
  EXPECT_EQ(Log, (Calls{"low.Supported", "low.Start", "high.Supported"}));
}

TEST_F(HostProtocolsDriverModel, ConnectPassesTheRemainingPathAndRecursesIntoChildren) {
  TestDriver BusDriver(Bs, &Log, "bus");
  BusDriver.ChildCount = 2;
  // The second driver manages the children the first one creates.
  TestDriver ChildDriver(Bs, &Log, "child", 0x1, &gTestChildGuid, &gTestOtherGuid);
  PathBuilder Builder;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Builder.Pci(4).Path();
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, Remaining, FALSE), EFI_SUCCESS);
  EXPECT_EQ(BusDriver.LastRemaining, Remaining);
  // The child driver is asked about the controller too, but has no start there because it binds to
  // the child protocol. Without recursion the new children are left alone.
  EXPECT_EQ(Log, (Calls{"bus.Supported", "bus.Start", "child.Supported"}));

  Log.clear();
  // The result speaks for the controller alone: its bus is already taken, so no driver starts on
  // it, even though both children get theirs on the way down.
  EXPECT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  for (EFI_HANDLE Child : BusDriver.Children) {
    auto Entries = Opens(Child, gTestChildGuid);
    ASSERT_EQ(Entries.size(), 1u);
    EXPECT_EQ(Entries[0].AgentHandle, ChildDriver.Handle());
  }
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "child.Start"), 2);
}

TEST_F(HostProtocolsDriverModel, DisconnectStopsChildrenFirstThenTheController) {
  TestDriver Driver(Bs, &Log, "bus");
  Driver.ChildCount = 2;
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // A copy, because the driver removes children from its own list as it stops them.
  std::vector<EFI_HANDLE> Children = Driver.Children;
  Log.clear();
  ASSERT_EQ(Bs->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  // The number is the count of children passed to Stop. The first call ends both children, the
  // second, with 0, releases the controller.
  EXPECT_EQ(Log, (Calls{"bus.Stop(2)", "bus.Stop(0)"}));
  EXPECT_TRUE(Opens(Controller, gTestBusGuid).empty());
  for (EFI_HANDLE Child : Children) EXPECT_FALSE(IsHandle(Child));

  // Nothing connected any more: nothing to do, and that is success.
  Log.clear();
  EXPECT_EQ(Bs->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  // Naming a driver that does not manage the controller is no error either.
  EXPECT_EQ(Bs->DisconnectController(Controller, Driver.Handle(), nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Log.empty());
}

TEST_F(HostProtocolsDriverModel, DisconnectOfOneChildStopsTheControllerOnlyWithTheLast) {
  TestDriver Driver(Bs, &Log, "bus");
  Driver.ChildCount = 2;
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_HANDLE First = Driver.Children[0], Second = Driver.Children[1];
  Log.clear();
  // One child is left after this, so the driver keeps the controller and there is no Stop(0).
  ASSERT_EQ(Bs->DisconnectController(Controller, Driver.Handle(), First), EFI_SUCCESS);
  EXPECT_EQ(Log, (Calls{"bus.Stop(1)"}));
  EXPECT_FALSE(IsHandle(First));
  EXPECT_TRUE(IsHandle(Second));
  Log.clear();
  ASSERT_EQ(Bs->DisconnectController(Controller, nullptr, Second), EFI_SUCCESS);
  // With the last child gone the driver is stopped on the controller as well, although the call
  // named just the child.
  EXPECT_EQ(Log, (Calls{"bus.Stop(1)", "bus.Stop(0)"}));
}

TEST_F(HostProtocolsDriverModel, DisconnectReportsAStopThatFails) {
  TestDriver Driver(Bs, &Log, "bus");
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  Driver.FailStop = true;
  EXPECT_EQ(Bs->DisconnectController(Controller, nullptr, nullptr), EFI_DEVICE_ERROR);
  // The driver's BY_DRIVER open survives the failed stop, so the controller still counts as
  // managed.
  EXPECT_EQ(Opens(Controller, gTestBusGuid).size(), 1u);
}

TEST_F(HostProtocolsDriverModel, UninstallIsRefusedUnlessTheDriverLetsGo) {
  TestDriver Driver(Bs, &Log, "bus");
  Driver.ChildCount = 1;
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);

  Driver.FailStop = true;
  Log.clear();
  // Uninstalling first tries to disconnect the driver that holds the interface; when that fails,
  // the protocol stays installed.
  EXPECT_EQ(Bs->UninstallProtocolInterface(Controller, &gTestBusGuid, &Bus), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Has(Controller, gTestBusGuid));
  // Only the first entry is checked, which leaves open what the firmware calls after the refusal.
  EXPECT_EQ(Log.front(), "bus.Stop(1)");

  Driver.FailStop = false;
  Log.clear();
  EXPECT_EQ(Bs->UninstallProtocolInterface(Controller, &gTestBusGuid, &Bus), EFI_SUCCESS);
  EXPECT_EQ(Log, (Calls{"bus.Stop(1)", "bus.Stop(0)"}));
  // The bus protocol was the only one on this handle, so the handle goes with it.
  EXPECT_FALSE(IsHandle(Controller));
  EXPECT_TRUE(Driver.Children.empty());
}

TEST_F(HostProtocolsDriverModel, ReinstallRestartsTheDriverOnTheNewInterface) {
  TestDriver Driver(Bs, &Log, "bus");
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  int NewBus = 0;
  Log.clear();
  ASSERT_EQ(Bs->ReinstallProtocolInterface(Controller, &gTestBusGuid, &Bus, &NewBus), EFI_SUCCESS);
  // The driver is stopped on the old interface before the swap and connected again after it, so it
  // does not keep a stale pointer.
  EXPECT_EQ(Log, (Calls{"bus.Stop(0)", "bus.Supported", "bus.Start"}));
  VOID *Got;
  ASSERT_EQ(Bs->HandleProtocol(Controller, &gTestBusGuid, &Got), EFI_SUCCESS);
  EXPECT_EQ(Got, &NewBus);
  // Bus is no longer the installed interface, so naming it as the old one finds nothing.
  EXPECT_EQ(Bs->ReinstallProtocolInterface(Controller, &gTestBusGuid, &Bus, &NewBus), EFI_NOT_FOUND);

  // A driver that will not stop keeps the old interface in place.
  Driver.FailStop = true;
  EXPECT_EQ(Bs->ReinstallProtocolInterface(Controller, &gTestBusGuid, &NewBus, &Bus), EFI_ACCESS_DENIED);
  ASSERT_EQ(Bs->HandleProtocol(Controller, &gTestBusGuid, &Got), EFI_SUCCESS);
  EXPECT_EQ(Got, &NewBus);
}

TEST_F(HostProtocolsDriverModel, ExclusiveOpenDisconnectsTheDriverOrIsDenied) {
  TestDriver Driver(Bs, &Log, "bus");
  int Tag = 0;
  // The application needs a handle of its own to act as the agent of the open.
  EFI_HANDLE App = NewHandle(gTestOtherGuid, &Tag);
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);

  Driver.FailStop = true;
  VOID *Got;
  // An exclusive open has to push out the BY_DRIVER holder first, and this driver refuses to stop.
  EXPECT_EQ(Bs->OpenProtocol(Controller, &gTestBusGuid, &Got, App, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_ACCESS_DENIED);

  Driver.FailStop = false;
  Log.clear();
  ASSERT_EQ(Bs->OpenProtocol(Controller, &gTestBusGuid, &Got, App, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_EQ(Got, &Bus);
  // The driver made no children here, so a single Stop(0) is enough to free the bus.
  EXPECT_EQ(Log, (Calls{"bus.Stop(0)"}));
  // While the application holds it, no driver can connect.
  Log.clear();
  EXPECT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // The exclusive open makes the driver's Supported fail, so Start is not reached.
  EXPECT_EQ(Log, (Calls{"bus.Supported"}));
}

}  // namespace
