// Handles, install/uninstall, OpenProtocol rules, notification and the
// locate services of the simulated firmware.
#include <algorithm>

#include "HostProtocolsFixture.h"

namespace {

using HostProtocolsDatabase = FirmwareTest;

TEST_F(HostProtocolsDatabase, InstallCreatesHandlesAndRejectsDuplicatesAndUnknownHandles) {
  int A = 1, B = 2;
  EFI_HANDLE Handle = NewHandle(gTestBusGuid, &A);
  ASSERT_NE(Handle, nullptr);
  // A handle holds at most one interface per GUID, so the duplicate is refused even though &B
  // differs from the installed &A.
  EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, &gTestBusGuid, EFI_NATIVE_INTERFACE, &B), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, &gTestOtherGuid, EFI_NATIVE_INTERFACE, &B), EFI_SUCCESS);

  EFI_GUID **Guids;
  UINTN Count;
  ASSERT_EQ(Bs->ProtocolsPerHandle(Handle, &Guids, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  // GUIDs come back in the order they were installed, and the refused duplicate has left no third
  // entry.
  EXPECT_TRUE(*Guids[0] == gTestBusGuid);
  EXPECT_TRUE(*Guids[1] == gTestOtherGuid);
  // The array is the caller's to free; the GUIDs its entries point to are not.
  Bs->FreePool(Guids);

  VOID *Got;
  EXPECT_EQ(Bs->HandleProtocol(Handle, &gTestOtherGuid, &Got), EFI_SUCCESS);
  EXPECT_EQ(Got, &B);
  // A live handle without the protocol gives EFI_UNSUPPORTED, while something that is no handle at
  // all gives EFI_INVALID_PARAMETER as below.
  EXPECT_EQ(Bs->HandleProtocol(Handle, &gTestChildGuid, &Got), EFI_UNSUPPORTED);

  // Neither a made-up value nor a pointer to something else is a handle.
  EFI_HANDLE Bogus = &A;
  // A null handle would ask for a new one. Any other value has to name an existing handle, so this
  // must fail and not create anything.
  EXPECT_EQ(Bs->InstallProtocolInterface(&Bogus, &gTestChildGuid, EFI_NATIVE_INTERFACE, &B), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->HandleProtocol(Bogus, &gTestBusGuid, &Got), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->UninstallProtocolInterface(Bogus, &gTestBusGuid, &A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->OpenProtocol(Bogus, &gTestBusGuid, &Got, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->DisconnectController(Bogus, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->ConnectController(Bogus, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);
}

TEST_F(HostProtocolsDatabase, UninstallFindsTheExactInterfaceAndFreesAnEmptyHandle) {
  int A = 1, B = 2;
  EFI_HANDLE Handle = NewHandle(gTestBusGuid, &A);
  ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &gTestOtherGuid, EFI_NATIVE_INTERFACE, &B), EFI_SUCCESS);
  // The GUID is present but with &A as its interface. Both must match, or an owner could remove a
  // protocol that another has put in its place.
  EXPECT_EQ(Bs->UninstallProtocolInterface(Handle, &gTestBusGuid, &B), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->UninstallProtocolInterface(Handle, &gTestChildGuid, &A), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->UninstallProtocolInterface(Handle, &gTestBusGuid, &A), EFI_SUCCESS);
  // The other protocol still holds the handle; it is freed with the last one.
  EXPECT_TRUE(IsHandle(Handle));
  EXPECT_EQ(Bs->UninstallProtocolInterface(Handle, &gTestOtherGuid, &B), EFI_SUCCESS);
  EXPECT_FALSE(IsHandle(Handle));
  // A new handle never takes the value of a freed one.
  EFI_HANDLE Next = NewHandle(gTestBusGuid, &A);
  // Handle still has the old value, kept just for this comparison. Because values are not reused,
  // a stale handle cannot come to mean a newer object.
  EXPECT_NE(Next, Handle);
}

TEST_F(HostProtocolsDatabase, InstallMultipleIsAllOrNothing) {
  int A = 1, B = 2;
  EFI_HANDLE Handle = nullptr;
  // The second pair repeats the first GUID: nothing may stay installed.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &gTestBusGuid, &A, &gTestOtherGuid, &B, &gTestBusGuid, &B,
                                                  nullptr),
            EFI_INVALID_PARAMETER);
  // The first pair had to create a handle before the third could fail, so the rollback must also
  // reset the caller's variable to null.
  EXPECT_EQ(Handle, nullptr);
  VOID *Got;
  // There is no handle left to ask, so a search of the whole database shows that neither of the
  // first two pairs remains.
  EXPECT_EQ(Bs->LocateProtocol(&gTestBusGuid, nullptr, &Got), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->LocateProtocol(&gTestOtherGuid, nullptr, &Got), EFI_NOT_FOUND);

  // On an existing handle a failure keeps what was there before.
  Handle = NewHandle(gTestChildGuid, &A);
  EFI_HANDLE Before = Handle;
  // The first pair fits and the second collides with the child protocol already there. The
  // rollback must remove the bus protocol but leave the older child protocol, which was not part
  // of this call.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &gTestBusGuid, &A, &gTestChildGuid, &B, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Handle, Before);
  EXPECT_TRUE(Has(Handle, gTestChildGuid));
  EXPECT_FALSE(Has(Handle, gTestBusGuid));

  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &gTestBusGuid, &A, &gTestOtherGuid, &B, nullptr),
            EFI_SUCCESS);
  EXPECT_TRUE(Has(Handle, gTestBusGuid));
  EXPECT_TRUE(Has(Handle, gTestOtherGuid));
}

TEST_F(HostProtocolsDatabase, InstallMultipleRefusesADevicePathThatExistsElsewhere) {
  PathBuilder First, Same, Longer;
  First.Pci(1).Mac(5);
  // Built separately, so it has the same bytes at another address. The refusal below therefore
  // rests on the contents of the path, not on the pointer.
  Same.Pci(1).Mac(5);
  Longer.Pci(1).Mac(5).Pci(2);
  EFI_HANDLE Controller = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Controller, &gEfiDevicePathProtocolGuid, First.Path(), nullptr),
            EFI_SUCCESS);
  int A = 0;
  EFI_HANDLE Other = nullptr;
  // The bus protocol comes first in the list, so it too must be undone, and Other must be null
  // again, when the device path is refused.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Other, &gTestBusGuid, &A, &gEfiDevicePathProtocolGuid, Same.Path(),
                                                  nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(Other, nullptr);
  // The path in use is a prefix of this one, yet it is accepted: only a whole path that is equal
  // counts as a duplicate.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Other, &gEfiDevicePathProtocolGuid, Longer.Path(), nullptr),
            EFI_SUCCESS);
}

TEST_F(HostProtocolsDatabase, UninstallMultiplePutsBackWhatItRemovedOnFailure) {
  int A = 1, B = 2, C = 3;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Handle, &gTestBusGuid, &A, &gTestOtherGuid, &B, nullptr),
            EFI_SUCCESS);
  // The first pair matches and is removed, then &C fails to match the installed &B. The call
  // reports EFI_INVALID_PARAMETER, where a single uninstall with a wrong interface reports
  // EFI_NOT_FOUND.
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Handle, &gTestBusGuid, &A, &gTestOtherGuid, &C, nullptr),
            EFI_INVALID_PARAMETER);
  VOID *Got;
  ASSERT_EQ(Bs->HandleProtocol(Handle, &gTestBusGuid, &Got), EFI_SUCCESS);
  // The restored protocol must carry its original interface pointer, not merely the same GUID.
  EXPECT_EQ(Got, &A);
  EXPECT_TRUE(Has(Handle, gTestOtherGuid));
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Handle, &gTestBusGuid, &A, &gTestOtherGuid, &B, nullptr),
            EFI_SUCCESS);
  EXPECT_FALSE(IsHandle(Handle));
}

// One open already on the protocol, then a second open by the same or
// another agent: the rules of OpenProtocol for every attribute pair that
// matters.
struct OpenConflictCase {
  // Also becomes the suffix of the gtest name, so it must be unique in the table and hold only
  // letters and digits.
  const char *Name;
  UINT32 First;
  // True when AgentA makes the second open as well, false when AgentB does.
  bool SameAgent;
  UINT32 Second;
  EFI_STATUS Expected;
  // Not the same as success: EFI_ALREADY_STARTED also hands out the interface, while
  // EFI_ACCESS_DENIED leaves the pointer alone.
  bool InterfaceReturned;
  // gtest finds this by its name and prints the case name in failure messages, where it would
  // otherwise dump the bytes of the struct.
  friend void PrintTo(const OpenConflictCase &C, std::ostream *Out) { *Out << C.Name; }
};

class HostProtocolsOpenConflict : public FirmwareTest, public ::testing::WithParamInterface<OpenConflictCase> {};

constexpr UINT32 kByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;
// The two bits together are a mode of their own: a repeat by the same agent gives
// EFI_ALREADY_STARTED, while a repeated plain exclusive open is denied.
constexpr UINT32 kDriverExclusive = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;
constexpr UINT32 kGet = EFI_OPEN_PROTOCOL_GET_PROTOCOL;
constexpr UINT32 kChild = EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;

TEST_P(HostProtocolsOpenConflict, SecondOpen) {
  const OpenConflictCase &C = GetParam();
  int Bus = 0, Tag = 0;
  EFI_HANDLE Controller = NewHandle(gTestBusGuid, &Bus);
  // The agents carry no driver binding, so nobody can be disconnected.
  EFI_HANDLE AgentA = NewHandle(gTestOtherGuid, &Tag);
  EFI_HANDLE AgentB = NewHandle(gTestOtherGuid, &Tag);
  EFI_HANDLE Child = NewHandle(gTestChildGuid, &Tag);
  VOID *Got = nullptr;
  // A child open must name a controller other than the handle being opened, so those cases use
  // Child and the rest use Controller itself.
  EFI_HANDLE FirstController = C.First == kChild ? Child : Controller;
  ASSERT_EQ(Bs->OpenProtocol(Controller, &gTestBusGuid, &Got, AgentA, FirstController, C.First), EFI_SUCCESS);
  // Cleared so that the pointer from the first open cannot pass for a result of the second.
  Got = nullptr;
  EFI_HANDLE SecondController = C.Second == kChild ? Child : Controller;
  EXPECT_EQ(
      Bs->OpenProtocol(Controller, &gTestBusGuid, &Got, C.SameAgent ? AgentA : AgentB, SecondController, C.Second),
      C.Expected);
  EXPECT_EQ(Got, C.InterfaceReturned ? &Bus : nullptr);
}

// Columns are first open, same agent, second open, status, interface returned. In
// ExclusiveOverUnstoppableDriver, AgentA holds the protocol by driver and AgentB asks for
// exclusive use. That would require disconnecting AgentA, which has no driver binding to stop, so
// the open is denied. Lookups and child opens conflict with nothing in the table, whichever comes
// first.
INSTANTIATE_TEST_SUITE_P(
    Rules, HostProtocolsOpenConflict,
    ::testing::Values(
        OpenConflictCase{"DriverAgainBySameAgent", kByDriver, true, kByDriver, EFI_ALREADY_STARTED, true},
        OpenConflictCase{"DriverByAnotherAgent", kByDriver, false, kByDriver, EFI_ACCESS_DENIED, false},
        OpenConflictCase{"DriverOverExclusive", kExclusive, false, kByDriver, EFI_ACCESS_DENIED, false},
        OpenConflictCase{"DriverExclusiveAgain", kDriverExclusive, true, kDriverExclusive, EFI_ALREADY_STARTED, true},
        OpenConflictCase{"ExclusiveOverDriverExclusive", kDriverExclusive, false, kExclusive, EFI_ACCESS_DENIED, false},
        OpenConflictCase{"ExclusiveTwice", kExclusive, true, kExclusive, EFI_ACCESS_DENIED, false},
        OpenConflictCase{"ExclusiveOverUnstoppableDriver", kByDriver, false, kExclusive, EFI_ACCESS_DENIED, false},
        OpenConflictCase{"DriverBesideGet", kGet, false, kByDriver, EFI_SUCCESS, true},
        OpenConflictCase{"GetBesideDriver", kByDriver, false, kGet, EFI_SUCCESS, true},
        OpenConflictCase{"ChildBesideExclusive", kExclusive, false, kChild, EFI_SUCCESS, true},
        OpenConflictCase{"DriverBesideChild", kChild, false, kByDriver, EFI_SUCCESS, true}),
    [](const ::testing::TestParamInfo<OpenConflictCase> &Info) { return std::string(Info.param.Name); });

TEST_F(HostProtocolsDatabase, OpenProtocolChecksItsParameters) {
  int Bus = 0, Tag = 0;
  EFI_HANDLE Controller = NewHandle(gTestBusGuid, &Bus);
  EFI_HANDLE Agent = NewHandle(gTestOtherGuid, &Tag);
  VOID *Got;
  // Each row breaks one rule, apart from the two that expect success. A null Interface is accepted
  // just for the test attribute. Driver and exclusive may be combined with each other but not with
  // lookup or child bits. Driver modes need both a live agent and a live controller, exclusive
  // needs an agent, and a child open needs a controller.
  struct {
    VOID **Interface;
    EFI_HANDLE Agent;
    EFI_HANDLE Controller;
    UINT32 Attributes;
    EFI_STATUS Expected;
  } Cases[] = {
      {nullptr, Agent, Controller, kGet, EFI_INVALID_PARAMETER},
      {nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL, EFI_SUCCESS},
      {&Got, Agent, Controller, 0, EFI_INVALID_PARAMETER},
      {&Got, Agent, Controller, kGet | kByDriver, EFI_INVALID_PARAMETER},
      {&Got, Agent, Controller, kChild | kExclusive, EFI_INVALID_PARAMETER},
      {&Got, nullptr, Controller, kByDriver, EFI_INVALID_PARAMETER},
      {&Got, Agent, nullptr, kByDriver, EFI_INVALID_PARAMETER},
      {&Got, Agent, &Tag, kDriverExclusive, EFI_INVALID_PARAMETER},
      {&Got, nullptr, nullptr, kExclusive, EFI_INVALID_PARAMETER},
      {&Got, Agent, nullptr, kChild, EFI_INVALID_PARAMETER},
      {&Got, Agent, Controller, kChild, EFI_INVALID_PARAMETER},  // a handle cannot be its own child
      {&Got, nullptr, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, EFI_SUCCESS},
  };
  for (const auto &C : Cases)
    EXPECT_EQ(Bs->OpenProtocol(Controller, &gTestBusGuid, C.Interface, C.Agent, C.Controller, C.Attributes), C.Expected)
        << "attributes " << C.Attributes;
  // The arguments are sound here, so the missing protocol is what decides the result.
  EXPECT_EQ(Bs->OpenProtocol(Controller, &gTestChildGuid, &Got, Agent, Controller, kByDriver), EFI_UNSUPPORTED);
  EXPECT_EQ(Bs->OpenProtocol(Controller, &gTestChildGuid, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_UNSUPPORTED);
}

TEST_F(HostProtocolsDatabase, OpenRecordsCountRepeatsAndCloseRemovesThem) {
  int Bus = 0, Tag = 0;
  EFI_HANDLE Controller = NewHandle(gTestBusGuid, &Bus);
  EFI_HANDLE Agent = NewHandle(gTestOtherGuid, &Tag);
  EFI_HANDLE Child = NewHandle(gTestChildGuid, &Tag);
  VOID *Got;
  ASSERT_EQ(Bs->OpenProtocol(Controller, &gTestBusGuid, &Got, Agent, Controller, kGet), EFI_SUCCESS);
  // An exact repeat of agent, controller and attributes raises the count of the existing record.
  // The child open after it differs in controller and attributes, so it gets a record of its own:
  // three opens, two entries.
  ASSERT_EQ(Bs->OpenProtocol(Controller, &gTestBusGuid, &Got, Agent, Controller, kGet), EFI_SUCCESS);
  ASSERT_EQ(Bs->OpenProtocol(Controller, &gTestBusGuid, &Got, Agent, Child, kChild), EFI_SUCCESS);

  auto Entries = Opens(Controller, gTestBusGuid);
  ASSERT_EQ(Entries.size(), 2u);
  EXPECT_EQ(Entries[0].AgentHandle, Agent);
  EXPECT_EQ(Entries[0].ControllerHandle, Controller);
  EXPECT_EQ(Entries[0].Attributes, kGet);
  EXPECT_EQ(Entries[0].OpenCount, 2u);
  EXPECT_EQ(Entries[1].ControllerHandle, Child);
  EXPECT_EQ(Entries[1].Attributes, kChild);
  EXPECT_EQ(Entries[1].OpenCount, 1u);

  EXPECT_EQ(Bs->CloseProtocol(Controller, &gTestBusGuid, Agent, Child), EFI_SUCCESS);
  // The record went with the first close, so there is nothing left to match.
  EXPECT_EQ(Bs->CloseProtocol(Controller, &gTestBusGuid, Agent, Child), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->CloseProtocol(Controller, &gTestChildGuid, Agent, Child), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->CloseProtocol(Controller, &gTestBusGuid, nullptr, Controller), EFI_INVALID_PARAMETER);
  // What remains is the lookup record with an open count of 2. The single close that follows
  // removes it whole, not one count at a time.
  EXPECT_EQ(Opens(Controller, gTestBusGuid).size(), 1u);
  // An empty list still comes back as a buffer the caller frees.
  EXPECT_EQ(Bs->CloseProtocol(Controller, &gTestBusGuid, Agent, Controller), EFI_SUCCESS);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Buffer = nullptr;
  // Starts at a value other than zero, so the check below proves that the call wrote the count.
  UINTN Count = 9;
  ASSERT_EQ(Bs->OpenProtocolInformation(Controller, &gTestBusGuid, &Buffer, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 0u);
  Bs->FreePool(Buffer);
  // A protocol that is not on the handle is an error, unlike one that is present but has no opens.
  EXPECT_EQ(Bs->OpenProtocolInformation(Controller, &gTestChildGuid, &Buffer, &Count), EFI_NOT_FOUND);
}

TEST_F(HostProtocolsDatabase, UninstallDropsLookupsButNotChildOrExclusiveOpens) {
  int Bus = 0, Tag = 0;
  EFI_HANDLE Agent = NewHandle(gTestOtherGuid, &Tag);
  EFI_HANDLE Child = NewHandle(gTestChildGuid, &Tag);
  VOID *Got;
  // Each round uses a fresh controller, because a successful uninstall at the end of the round
  // frees it.
  for (UINT32 Blocking : {kChild, kExclusive}) {
    EFI_HANDLE Controller = NewHandle(gTestBusGuid, &Bus);
    // HandleProtocol and the lookup open after it leave records that nobody closes here. They must
    // not stand in the way of the final uninstall.
    ASSERT_EQ(Bs->HandleProtocol(Controller, &gTestBusGuid, &Got), EFI_SUCCESS);
    ASSERT_EQ(Bs->OpenProtocol(Controller, &gTestBusGuid, &Got, Agent, Controller, kGet), EFI_SUCCESS);
    ASSERT_EQ(Bs->OpenProtocol(Controller, &gTestBusGuid, &Got, Agent, Child, Blocking), EFI_SUCCESS);
    // The blocking open is still in place, so the uninstall is refused and the protocol must
    // remain usable.
    EXPECT_EQ(Bs->UninstallProtocolInterface(Controller, &gTestBusGuid, &Bus), EFI_ACCESS_DENIED);
    EXPECT_TRUE(Has(Controller, gTestBusGuid));
    // Closes just the blocking open, matched by its agent and controller. The two lookup records
    // stay and are dropped by the uninstall itself.
    ASSERT_EQ(Bs->CloseProtocol(Controller, &gTestBusGuid, Agent, Child), EFI_SUCCESS);
    EXPECT_EQ(Bs->UninstallProtocolInterface(Controller, &gTestBusGuid, &Bus), EFI_SUCCESS);
    EXPECT_FALSE(IsHandle(Controller));
  }
}

struct NotifyCounter {
  int Count = 0;
  // Static because the firmware calls a plain function pointer; the counter arrives as the context
  // given to CreateEvent, so it must outlive the event.
  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) { ++static_cast<NotifyCounter *>(Context)->Count; }
};

TEST_F(HostProtocolsDatabase, RegisterProtocolNotifyReportsEachLaterInstallOnce) {
  int A = 1, B = 2, C = 3;
  // Installed before the registration, so it must neither signal the event nor turn up in a search
  // by registration.
  EFI_HANDLE Early = NewHandle(gTestBusGuid, &A);
  NotifyCounter Counter;
  EFI_EVENT Event;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyCounter::Notify, &Counter, &Event), EFI_SUCCESS);
  VOID *Registration = nullptr;
  ASSERT_EQ(Bs->RegisterProtocolNotify(&gTestBusGuid, Event, &Registration), EFI_SUCCESS);
  EXPECT_EQ(Counter.Count, 0);

  EFI_HANDLE First = NewHandle(gTestBusGuid, &B);
  NewHandle(gTestOtherGuid, &C);
  EFI_HANDLE Second = NewHandle(gTestBusGuid, &C);
  // First and Second count; the install of the other GUID between them does not.
  EXPECT_EQ(Counter.Count, 2);

  EFI_HANDLE Found[2];
  UINTN Size = sizeof(Found);
  ASSERT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, Found), EFI_SUCCESS);
  // There is room for two handles and two are waiting, but each call hands out one, oldest first,
  // and sets Size to match.
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));
  EXPECT_EQ(Found[0], First);
  VOID *Got;
  // Takes the next entry from the same queue that LocateHandle reads, so it yields the interface
  // of Second. After that the queue is empty for both services.
  ASSERT_EQ(Bs->LocateProtocol(&gTestBusGuid, Registration, &Got), EFI_SUCCESS);
  EXPECT_EQ(Got, &C);
  // The earlier call shrank Size to one handle, so the full capacity is set again.
  Size = sizeof(Found);
  EXPECT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, Found), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->LocateProtocol(&gTestBusGuid, Registration, &Got), EFI_NOT_FOUND);
  (void)Early;
  (void)Second;

  // A reinstall is news too; an interface uninstalled before anyone looked
  // is not.
  ASSERT_EQ(Bs->ReinstallProtocolInterface(First, &gTestBusGuid, &B, &B), EFI_SUCCESS);
  EFI_HANDLE Gone = NewHandle(gTestBusGuid, &A);
  ASSERT_EQ(Bs->UninstallProtocolInterface(Gone, &gTestBusGuid, &A), EFI_SUCCESS);
  // Two from before, one for the reinstall and one for Gone. An uninstall does not signal, nor
  // does it take back a signal already given.
  EXPECT_EQ(Counter.Count, 4);
  EFI_HANDLE *Buffer;
  UINTN Count;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByRegisterNotify, nullptr, Registration, &Count, &Buffer), EFI_SUCCESS);
  // Gone had signalled too, but its pending entry went away with its interface.
  ASSERT_EQ(Count, 1u);
  EXPECT_EQ(Buffer[0], First);
  Bs->FreePool(Buffer);
  EXPECT_EQ(Bs->LocateHandleBuffer(ByRegisterNotify, nullptr, Registration, &Count, &Buffer), EFI_NOT_FOUND);
  // Only its address matters: it is a pointer that RegisterProtocolNotify did not hand out.
  int Unknown;
  EXPECT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, &Unknown, &Size, Found), EFI_INVALID_PARAMETER);

  // A closed event is forgotten.
  ASSERT_EQ(Bs->CloseEvent(Event), EFI_SUCCESS);
  NewHandle(gTestBusGuid, &A);
  EXPECT_EQ(Counter.Count, 4);
}

TEST_F(HostProtocolsDatabase, LocateHandleReportsSizesAndOrders) {
  int A = 1, B = 2;
  EFI_HANDLE First = NewHandle(gTestBusGuid, &A);
  // Sits between the two bus handles and lacks the protocol, so the search has to skip it.
  EFI_HANDLE Plain = NewHandle(gTestOtherGuid, &A);
  EFI_HANDLE Second = NewHandle(gTestBusGuid, &B);

  UINTN Size = 0;
  // The usual first call: a size of 0 fails but writes the space needed, here two handles.
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &gTestBusGuid, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  // Size is now large enough, so the null buffer is the error that remains.
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &gTestBusGuid, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  EFI_HANDLE Found[8];
  ASSERT_EQ(Bs->LocateHandle(ByProtocol, &gTestBusGuid, nullptr, &Size, Found), EFI_SUCCESS);
  EXPECT_EQ(Found[0], First);
  EXPECT_EQ(Found[1], Second);
  Size = sizeof(Found);
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &gTestChildGuid, nullptr, &Size, Found), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, nullptr, nullptr, &Size, Found), EFI_INVALID_PARAMETER);

  EFI_HANDLE *All;
  UINTN Count;
  ASSERT_EQ(Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &All), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Handles(All, All + Count);
  Bs->FreePool(All);
  // Checks only that these are present, since the firmware owns handles of its own and the total
  // is not fixed here.
  for (EFI_HANDLE H : {First, Plain, Second, HostFirmwareImageHandle()})
    EXPECT_NE(std::find(Handles.begin(), Handles.end(), H), Handles.end());

  VOID *Got;
  ASSERT_EQ(Bs->LocateProtocol(&gTestBusGuid, nullptr, &Got), EFI_SUCCESS);
  // With several candidates and no registration, the earliest installed interface wins.
  EXPECT_EQ(Got, &A);
}

TEST_F(HostProtocolsDatabase, LocateDevicePathTakesTheLongestPrefixWithTheProtocol) {
  PathBuilder Root, Nic, Deeper, Query, Unrelated;
  Root.Pci(1);
  Nic.Pci(1).Mac(7);
  Deeper.Pci(1).Mac(7).Pci(3);  // longer, but without the protocol
  Query.Pci(1).Mac(7).Pci(3).File(u"\\boot.efi");
  Unrelated.Pci(2);
  int Tag = 0;
  EFI_HANDLE RootHandle = nullptr, NicHandle = nullptr, DeeperHandle = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&RootHandle, &gEfiDevicePathProtocolGuid, Root.Path(), &gTestBusGuid,
                                                  &Tag, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&NicHandle, &gEfiDevicePathProtocolGuid, Nic.Path(), &gTestBusGuid,
                                                  &Tag, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&DeeperHandle, &gEfiDevicePathProtocolGuid, Deeper.Path(), nullptr),
            EFI_SUCCESS);

  // LocateDevicePath takes this pointer as input and moves it past the matched part, so it is a
  // separate variable.
  EFI_DEVICE_PATH_PROTOCOL *Path = Query.Path();
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(Bs->LocateDevicePath(&gTestBusGuid, &Path, &Device), EFI_SUCCESS);
  // Deeper matches more of the query but lacks the bus protocol, and Root matches less, so the
  // middle path wins.
  EXPECT_EQ(Device, NicHandle);
  // The pointer advances by exactly the matched nodes: 6 bytes for PCI and 37 for MAC, 43 in all,
  // which leaves it at the second PCI node.
  EXPECT_EQ(reinterpret_cast<UINT8 *>(Path) - reinterpret_cast<UINT8 *>(Query.Path()),
            static_cast<ptrdiff_t>(Nic.Size()));
  EXPECT_EQ(Path->Type, HARDWARE_DEVICE_PATH);

  Path = Query.Path();
  // Searching for the device path protocol itself makes all three handles candidates, so Deeper
  // wins and just the file node is left.
  ASSERT_EQ(Bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Path, &Device), EFI_SUCCESS);
  EXPECT_EQ(Device, DeeperHandle);
  EXPECT_EQ(Path->Type, MEDIA_DEVICE_PATH);

  Path = Unrelated.Path();
  EFI_DEVICE_PATH_PROTOCOL *Before = Path;
  EXPECT_EQ(Bs->LocateDevicePath(&gTestBusGuid, &Path, &Device), EFI_NOT_FOUND);
  // A search that finds nothing must leave the caller's path pointer where it was.
  EXPECT_EQ(Path, Before);
  Path = nullptr;
  EXPECT_EQ(Bs->LocateDevicePath(&gTestBusGuid, &Path, &Device), EFI_INVALID_PARAMETER);
}

}  // namespace
