// Network routines: address classes, masks and the unicast test; list
// routines; deferred procedures; the MAC address text of a controller (from
// its Simple Network mode or through an MNP child, with and without a VLAN
// node); service children; the controller behind a handle; the unload routine.
#include "NetLibFixture.h"

#include <Library/DpcLib.h>
#include <Protocol/ComponentName.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/ManagedNetwork.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Packs four octets into one number with the first octet on top, so Ip(10, 1, 2, 3) is 0x0A010203.
// Nothing masks the arguments, so each has to be 255 or less.
constexpr UINT32 Ip(UINT32 A, UINT32 B, UINT32 C, UINT32 D) { return (A << 24) | (B << 16) | (C << 8) | D; }

TEST(NetAddressTest, ClassMaskLengthAndUnicast) {
  for (UINT32 Length = 0; Length <= 32; Length++) {
    // Length 0 needs its own branch because shifting a 32-bit value by 32 is undefined. Length 24,
    // for example, shifts by 8 and gives 0xFFFFFF00.
    UINT32 Expected = Length == 0 ? 0 : ~UINT32(0) << (32 - Length);
    EXPECT_EQ(Ip4PrefixMasks[Length], Expected);
    EXPECT_EQ(Ip4MaskLength(Expected), Length);
  }
  // 33, one past the longest prefix, is the expected answer for a number that is not an unbroken
  // run of ones from the top bit.
  EXPECT_EQ(Ip4MaskLength(Ip(255, 0, 255, 0)), 33u);
  EXPECT_EQ(Ip4MaskLength(Ip(0, 255, 255, 255)), 33u);
  EXPECT_EQ(Ip4MaskLength(1), 33u);

  struct {
    UINT32 Address;
    UINT32 Mask;
    UINT32 Class;
    BOOLEAN Unicast;
  } const Cases[] = {
      {Ip(10, 0, 0, 0), 0, 1, FALSE},  // host part 0 under /8
      {Ip(10, 255, 255, 255), 0, 1, FALSE},
      {Ip(10, 1, 2, 3), 0, 1, TRUE},
      {Ip(127, 0, 0, 1), 0, 1, TRUE},
      {Ip(0, 0, 0, 0), 0, 1, FALSE},
      {Ip(0, 0, 0, 1), 0, 1, TRUE},
      {Ip(128, 0, 0, 0), 0, 2, FALSE},
      {Ip(172, 16, 0, 1), 0, 2, TRUE},
      {Ip(172, 16, 255, 255), 0, 2, FALSE},
      {Ip(191, 255, 1, 1), 0, 2, TRUE},
      {Ip(192, 168, 0, 1), 0, 3, TRUE},
      {Ip(192, 168, 0, 255), 0, 3, FALSE},
      {Ip(192, 168, 0, 255), Ip(255, 255, 254, 0), 3, TRUE},
      {Ip(192, 168, 1, 255), Ip(255, 255, 254, 0), 3, FALSE},
      {Ip(192, 168, 0, 0), Ip(255, 255, 255, 0), 3, FALSE},
      {Ip(10, 1, 0, 0), 0, 1, TRUE},
      {Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), 1, FALSE},  // the given mask wins over the class
      {Ip(223, 255, 255, 1), 0, 3, TRUE},
      {Ip(224, 0, 0, 1), 0, 4, FALSE},
      {Ip(239, 1, 1, 1), Ip(255, 255, 255, 0), 4, FALSE},
      {Ip(240, 0, 0, 1), 0, 5, FALSE},
      {Ip(250, 0, 0, 1), 0, 5, FALSE},
      {Ip(255, 255, 255, 255), 0, 5, FALSE},
  };
  for (auto &Case : Cases) {
    SCOPED_TRACE(testing::Message() << std::hex << Case.Address << "/" << Case.Mask);
    EXPECT_EQ(Ip4AddressClass(Case.Address), Case.Class);
    EXPECT_EQ(Ip4IsUnicast(Case.Address, Case.Mask), Case.Unicast);
  }
}

TEST(NetListTest, RemoveFirstInsertBeforeAndHandleInBuffer) {
  LIST_ENTRY Head;
  LIST_ENTRY A, B, C;
  InitializeListHead(&Head);
  // An empty list has to give null, not the head, which its own ForwardLink points to.
  EXPECT_EQ(ListRemoveFirst(&Head), nullptr);
  InsertTailList(&Head, &B);
  ListInsertBefore(&B, &A);
  ListInsertBefore(&Head, &C);  // before the head: at the end
  EXPECT_EQ(Head.ForwardLink, &A);
  EXPECT_EQ(A.ForwardLink, &B);
  EXPECT_EQ(B.ForwardLink, &C);
  EXPECT_EQ(C.ForwardLink, &Head);
  EXPECT_EQ(Head.BackLink, &C);
  EXPECT_EQ(ListRemoveFirst(&Head), &A);
  EXPECT_EQ(Head.ForwardLink, &B);
  EXPECT_EQ(B.BackLink, &Head);

  // The addresses of the list entries serve here as distinct handle values. A count of 0 and a
  // null buffer both have to answer FALSE, even for a handle that the array does hold.
  EFI_HANDLE Handles[] = {&A, &B};
  EXPECT_TRUE(HandleInBuffer(&B, 2, Handles));
  EXPECT_FALSE(HandleInBuffer(&C, 2, Handles));
  EXPECT_FALSE(HandleInBuffer(&A, 0, Handles));
  EXPECT_FALSE(HandleInBuffer(&A, 2, nullptr));
}

// Heap entries, freed when a callback unlinks them, so that a walk through
// a stale entry is caught by the address sanitizer.
struct NODE {
  LIST_ENTRY Link;
  int Id;
};

// A list of heap nodes together with the context of its callback: each call logs the node's Id and
// then unlinks entries as Mode says. The list is circular and its nodes point back at List, so a
// run must not be copied or moved once built.
struct DESTROY_RUN {
  LIST_ENTRY List;
  std::vector<int> Calls;
  // The first four modes name the entry a call unlinks: the visited one, none, its successor or
  // the tail. FailThird unlinks nothing and returns an error from the third call.
  enum { RemoveSelf, RemoveNothing, RemoveNext, RemoveLast, FailThird } Mode;

  explicit DESTROY_RUN(int Count, decltype(Mode) How) : Mode(How) {
    InitializeListHead(&List);
    for (int Id = 0; Id < Count; Id++) InsertTailList(&List, &(new NODE{{}, Id})->Link);
  }
  // Frees whatever the walk left linked, so modes that keep entries do not leak them.
  ~DESTROY_RUN() {
    while (!IsListEmpty(&List)) Drop(List.ForwardLink);
  }
  // Unlinks before deleting, because Link lies inside the node and is gone after the delete.
  static void Drop(LIST_ENTRY *Link) {
    RemoveEntryList(Link);
    delete ContainerOf<&NODE::Link>(Link);
  }
  static EFI_STATUS EFIAPI CallBack(LIST_ENTRY *Entry, VOID *Context) {
    auto *Run = static_cast<DESTROY_RUN *>(Context);
    // The Id is logged before the switch, since RemoveSelf frees the node that Entry lies in.
    Run->Calls.push_back(ContainerOf<&NODE::Link>(Entry)->Id);
    switch (Run->Mode) {
      case RemoveSelf:
        Drop(Entry);
        break;
      case RemoveNothing:
        break;
      case RemoveNext:
        // After the last node comes the list head, which is not inside a NODE and must not be
        // deleted, so the last entry removes nothing.
        if (Entry->ForwardLink != &Run->List) Drop(Entry->ForwardLink);
        break;
      case RemoveLast:
        // When Entry is itself the tail it stays, which keeps this mode distinct from RemoveSelf.
        if (Run->List.BackLink != Entry) Drop(Run->List.BackLink);
        break;
      case FailThird:
        if (Run->Calls.size() == 3) return EFI_ACCESS_DENIED;
        break;
    }
    return EFI_SUCCESS;
  }
};

TEST(NetListTest, DestroyLinkListCallbacksMayRemoveAnyEntries) {
  // The expected calls show the walk being repeated until a pass leaves the length unchanged. For
  // RemoveNext, the first pass visits 0, 2 and 4 and drops 1 and 3; the second visits 0 and 4 and
  // drops 2; the third visits 0 and drops 4; the fourth visits 0, drops nothing and ends the walk
  // with one entry left.
  struct {
    decltype(DESTROY_RUN::Mode) Mode;
    EFI_STATUS Status;
    UINTN Left;
    std::vector<int> Calls;
  } const Cases[] = {
      {DESTROY_RUN::RemoveSelf, EFI_SUCCESS, 0, {0, 1, 2, 3, 4}},                    // one pass
      {DESTROY_RUN::RemoveNothing, EFI_SUCCESS, 5, {0, 1, 2, 3, 4, 0, 1, 2, 3, 4}},  // two passes
      {DESTROY_RUN::RemoveNext, EFI_SUCCESS, 1, {0, 2, 4, 0, 4, 0, 0}},
      {DESTROY_RUN::RemoveLast, EFI_SUCCESS, 1, {0, 1, 2, 0, 1, 0, 0}},
      {DESTROY_RUN::FailThird, EFI_ACCESS_DENIED, 99, {0, 1, 2}},
  };
  for (auto &Case : Cases) {
    SCOPED_TRACE(testing::Message() << "mode " << Case.Mode);
    DESTROY_RUN Run(5, Case.Mode);
    // 99 cannot be the length of a five-entry list, so the FailThird row, which expects 99, proves
    // that the count is not written when a callback fails.
    UINTN Left = 99;
    EXPECT_EQ(DestroyLinkList(&Run.List, DESTROY_RUN::CallBack, &Run, &Left), Case.Status);
    EXPECT_EQ(Left, Case.Left);
    EXPECT_EQ(Run.Calls, Case.Calls);
  }
  DESTROY_RUN Empty(0, DESTROY_RUN::RemoveNothing);
  UINTN Left = 99;
  EXPECT_EQ(DestroyLinkList(&Empty.List, DESTROY_RUN::CallBack, &Empty, &Left), EFI_SUCCESS);
  // Here 0 has to be written over the 99, as an empty list is a success with nothing left and not
  // an error.
  EXPECT_EQ(Left, 0u);
  EXPECT_TRUE(Empty.Calls.empty());
  EXPECT_EQ(DestroyLinkList(nullptr, DESTROY_RUN::CallBack, &Empty, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DestroyLinkList(&Empty.List, nullptr, &Empty, nullptr), EFI_INVALID_PARAMETER);
}

using NetRoutinesTest = NetLibTest;

// Boot services have no call that just reads the task priority level. RaiseTPL returns the
// previous one, and TPL_HIGH_LEVEL is the top level, so the raise is valid from wherever this is
// called. The level is restored at once.
EFI_TPL CurrentTpl() {
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

// Records, in running order, the Id of each procedure and the priority level it ran at. Requeue is
// how many more times a procedure with a context may queue another one.
struct DPC_LOG {
  std::vector<std::pair<int, EFI_TPL>> Runs;
  int Requeue = 0;
};
// The log is reached through this pointer because Context serves as the requeue switch. It must be
// set before a dispatch, and is cleared at the end of the test because the log lives on that
// test's stack.
DPC_LOG *gDpcLog = nullptr;

// Id is a template argument, so each number gives a separate function to queue and no context is
// needed to tell the runs apart.
template <int Id>
VOID EFIAPI LogDpc(VOID *Context) {
  gDpcLog->Runs.push_back({Id, CurrentTpl()});
  // The null test comes first, so procedures without a context do not use up Requeue. LogDpc<9> is
  // queued with a null context and therefore cannot queue itself again.
  if (Context != nullptr && gDpcLog->Requeue-- > 0) QueueDeferred(TPL_CALLBACK, LogDpc<9>, nullptr);
}

TEST_F(NetRoutinesTest, DeferredProceduresRunWhenDispatchedAtTheirLevel) {
  ASSERT_EQ(DeferredInit(), EFI_SUCCESS);
  DPC_LOG Log;
  gDpcLog = &Log;
  // Queued from a notify-level handler, as the link completions are.
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(QueueDeferred(TPL_CALLBACK, LogDpc<1>, nullptr), EFI_SUCCESS);
  EXPECT_EQ(QueueDeferred(TPL_CALLBACK, LogDpc<2>, &Log), EFI_SUCCESS);
  EXPECT_EQ(QueueDeferred(TPL_NOTIFY, LogDpc<3>, nullptr), EFI_SUCCESS);
  gBS->RestoreTPL(Old);
  EXPECT_TRUE(Log.Runs.empty()) << "nothing runs before a dispatch";
  Log.Requeue = 1;
  EXPECT_EQ(DispatchDeferred(), EFI_SUCCESS);
  using RUN = std::pair<int, EFI_TPL>;
  // Procedure 3 was queued last but runs first, since TPL_NOTIFY is above TPL_CALLBACK. 1 and 2
  // keep their queue order. 9 is queued while 2 runs and still has to run within the same
  // dispatch.
  EXPECT_EQ(Log.Runs, (std::vector<RUN>{{3, TPL_NOTIFY}, {1, TPL_CALLBACK}, {2, TPL_CALLBACK}, {9, TPL_CALLBACK}}));
  EXPECT_EQ(CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  gDpcLog = nullptr;
}

TEST_F(NetRoutinesTest, RandomSeedMixesTheClockAndTheMonotonicCount) {
  EFI_TIME Time = {};
  ASSERT_EQ(gRT->GetTime(&Time, nullptr), EFI_SUCCESS);
  UINT64 Count = 0;
  // This draw fixes the base: the first seed must use Count + 1 and the second Count + 2. Another
  // draw from the counter between here and the last check would break both expectations.
  gBS->GetNextMonotonicCount(&Count);
  UINT32 Expected =
      ((UINT32(UINT8(~Time.Hour)) << 24) | (UINT32(Time.Day) << 16) | (UINT32(Time.Minute) << 8) | Time.Second) ^
      (UINT32(Time.Year) << 7) ^ Time.Nanosecond;
  // The virtual clock stands still, so only the count moves between calls.
  EXPECT_EQ(RandomSeed(), Expected + UINT32(Count + 1));
  // Had the seed drawn the count more than once per call, this second value would be off.
  EXPECT_EQ(RandomSeed(), Expected + UINT32(Count + 2));
}

// Device paths: a MAC address node, optionally a VLAN node, the end node.
std::vector<UINT8> NicPath(const std::vector<UINT16> &Vlans) {
  // The bytes are returned by value and later installed as a protocol interface by address, so the
  // caller has to keep the vector alive and unchanged for as long as the path is installed.
  std::vector<UINT8> Path;
  auto Node = [&](UINT8 Type, UINT8 SubType, std::vector<UINT8> Body) {
    // A node's length covers its 4-byte header as well as the body and is stored low byte first.
    // The 33-byte MAC body gives 37, stored as 0x25 0x00.
    UINT16 Length = static_cast<UINT16>(4 + Body.size());
    Path.insert(Path.end(), {Type, SubType, UINT8(Length), UINT8(Length >> 8)});
    Path.insert(Path.end(), Body.begin(), Body.end());
  };
  // The filler differs from kMac, so a text built from the path instead of the mode data would not
  // match the expected one.
  Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, std::vector<UINT8>(33, 0x11));
  // The VLAN id is also stored low byte first: 0xABC becomes BC 0A, in a node of 6 bytes.
  for (UINT16 Vlan : Vlans) Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {UINT8(Vlan), UINT8(Vlan >> 8)});
  Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
  return Path;
}

// Marks handles that stand for images and other plain handles.
constexpr EFI_GUID gTestHandleGuid = {0x3d0b7a52, 0x91c4, 0x4e8f, {0xa2, 0x6e, 0x5c, 0x17, 0x0b, 0x84, 0xd9, 0x21}};

// Bytes below 0x10, such as 0x0A, show that each byte is printed with its leading zero.
constexpr UINT8 kMac[] = {0x00, 0x0C, 0x29, 0xF3, 0x0A, 0x1B};

// A stand-in MNP service: children carry an MNP whose GetModeData reports
// the mode below with ModeStatus.
struct FAKE_MNP_SERVICE {
  // The callbacks get a pointer to Binding or Mnp and step back from it to the whole object, so a
  // service must stay at its address while either is installed.
  EFI_SERVICE_BINDING_PROTOCOL Binding;
  EFI_MANAGED_NETWORK_PROTOCOL Mnp;
  EFI_SIMPLE_NETWORK_MODE Mode;
  EFI_STATUS ModeStatus = EFI_SUCCESS;
  // Children falls again on a destroy while Created does not. Together they tell a child that was
  // made and removed from one that was never made.
  int Children = 0;
  int Created = 0;

  FAKE_MNP_SERVICE() {
    Binding = {CreateChild, DestroyChild};
    // The remaining function pointers stay null, so code under test may call nothing but
    // GetModeData on a child.
    Mnp = {};
    Mnp.GetModeData = GetModeData;
    Mode = {};
    Mode.HwAddressSize = 6;
    memcpy(Mode.CurrentAddress.Addr, kMac, 6);
  }
  static FAKE_MNP_SERVICE *From(EFI_SERVICE_BINDING_PROTOCOL *This) {
    return ContainerOf<&FAKE_MNP_SERVICE::Binding>(This);
  }
  // A null *Child makes the install create a new handle and store it there. All children share the
  // one Mnp interface, so its mode and status apply to each of them.
  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Child) {
    FAKE_MNP_SERVICE *Service = From(This);
    EFI_STATUS Status =
        gBS->InstallProtocolInterface(Child, &gEfiManagedNetworkProtocolGuid, EFI_NATIVE_INTERFACE, &Service->Mnp);
    if (!EFI_ERROR(Status)) {
      Service->Children++;
      Service->Created++;
    }
    return Status;
  }
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Child) {
    FAKE_MNP_SERVICE *Service = From(This);
    EFI_STATUS Status = gBS->UninstallProtocolInterface(Child, &gEfiManagedNetworkProtocolGuid, &Service->Mnp);
    if (!EFI_ERROR(Status)) Service->Children--;
    return Status;
  }
  static EFI_STATUS EFIAPI GetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *,
                                       EFI_SIMPLE_NETWORK_MODE *Mode) {
    FAKE_MNP_SERVICE *Service = ContainerOf<&FAKE_MNP_SERVICE::Mnp>(This);
    // The mode is filled in whatever ModeStatus says, so a test can pair good data with an error
    // and see which errors the caller tolerates.
    if (Mode != nullptr) *Mode = Service->Mode;
    return Service->ModeStatus;
  }
};

class MacStringTest : public NetLibTest {
 protected:
  // A null Handle creates a new handle; an existing one gains a further protocol. Handle is a
  // by-value copy that the install updates, so callers have to use the returned value.
  EFI_HANDLE Install(const EFI_GUID &Guid, VOID *Interface, EFI_HANDLE Handle = nullptr) {
    EXPECT_EQ(gBS->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    return Handle;
  }
  // A NIC handle with the Simple Network Protocol and the given path.
  EFI_HANDLE Nic(std::vector<UINT8> &Path) {
    // Snp and SnpMode belong to the fixture, so a test can change SnpMode after this call and the
    // installed protocol shows the change. The path is installed by address and has to outlive its
    // use.
    Snp.Mode = &SnpMode;
    SnpMode.HwAddressSize = 6;
    memcpy(SnpMode.CurrentAddress.Addr, kMac, 6);
    EFI_HANDLE Handle = Install(gEfiSimpleNetworkProtocolGuid, &Snp);
    return Install(gEfiDevicePathProtocolGuid, Path.data(), Handle);
  }
  // Copies the text and frees the pool buffer, which the caller of GetMacString owns. "(none)"
  // stands for a pointer left null, so failing cases also check that no text was handed out.
  std::u16string MacText(EFI_HANDLE Handle, EFI_STATUS Expected = EFI_SUCCESS) {
    CHAR16 *Text = nullptr;
    EXPECT_EQ(GetMacString(Handle, nullptr, &Text), Expected);
    if (Text == nullptr) return u"(none)";
    std::u16string Result(Text);
    gBS->FreePool(Text);
    return Result;
  }
  // Cuts each character to one byte, which suits the plain ASCII expected here and makes failures
  // print readably.
  static std::string Narrow(const std::u16string &Text) { return std::string(Text.begin(), Text.end()); }

  EFI_SIMPLE_NETWORK_PROTOCOL Snp = {};
  EFI_SIMPLE_NETWORK_MODE SnpMode = {};
};

TEST_F(MacStringTest, EthernetAddressWithAndWithoutVlan) {
  std::vector<UINT8> Plain = NicPath({});
  EFI_HANDLE Handle = Nic(Plain);
  EXPECT_EQ(GetVlanId(Handle), 0);
  EXPECT_EQ(Narrow(MacText(Handle)), "000C29F30A1B");

  // A VLAN device below the NIC: no SNP of its own, found along its path.
  for (UINT16 Vlan : {5, 0xABC, 4094}) {
    std::vector<UINT8> Tagged = NicPath({Vlan});
    EFI_HANDLE Child = Install(gEfiDevicePathProtocolGuid, Tagged.data());
    EFI_SIMPLE_NETWORK_PROTOCOL *Found = nullptr;
    EXPECT_EQ(FindSnpHandle(Child, &Found), Handle);
    EXPECT_EQ(Found, &Snp);
    EXPECT_EQ(GetVlanId(Child), Vlan);
    char Expected[32];
    // The suffix is a backslash and four upper-case hex digits: 5 gives \0005, 0xABC gives \0ABC
    // and 4094 gives \0FFE.
    snprintf(Expected, sizeof(Expected), "000C29F30A1B\\%04X", Vlan);
    EXPECT_EQ(Narrow(MacText(Child)), Expected);
    // The path has to be uninstalled before Tagged is destroyed at the end of this iteration, or
    // the handle database would keep a pointer to freed bytes.
    gBS->UninstallProtocolInterface(Child, &gEfiDevicePathProtocolGuid, Tagged.data());
  }
  // VLAN 0 means untagged: no suffix.
  std::vector<UINT8> Zero = NicPath({0});
  EFI_HANDLE Untagged = Install(gEfiDevicePathProtocolGuid, Zero.data());
  EXPECT_EQ(Narrow(MacText(Untagged)), "000C29F30A1B");

  FailPoolAfter(0);
  EXPECT_EQ(MacText(Handle, EFI_OUT_OF_RESOURCES), u"(none)");
  StopFailing();

  // Other hardware address sizes give two digits per byte.
  SnpMode.HwAddressSize = 8;
  // The fixture zeroes SnpMode and Nic copies six bytes into it, so the seventh and eighth print
  // as 0000.
  EXPECT_EQ(Narrow(MacText(Handle)), "000C29F30A1B0000");
  // EFI_MAC_ADDRESS holds 32 bytes, so 33 is the first size that cannot be valid.
  SnpMode.HwAddressSize = 33;
  EXPECT_EQ(MacText(Handle, EFI_BAD_BUFFER_SIZE), u"(none)");
}

TEST_F(MacStringTest, AddressThroughAnMnpChildWhenThereIsNoSimpleNetwork) {
  FAKE_MNP_SERVICE Service;
  EFI_HANDLE Handle = Install(gEfiManagedNetworkServiceBindingProtocolGuid, &Service.Binding);
  EXPECT_EQ(FindSnpHandle(Handle, nullptr), nullptr);
  EXPECT_EQ(Narrow(MacText(Handle)), "000C29F30A1B");
  EXPECT_EQ(Service.Created, 1);
  EXPECT_EQ(Service.Children, 0) << "the child is destroyed again";

  Service.ModeStatus = EFI_NOT_STARTED;  // an unconfigured MNP still reports the mode
  EXPECT_EQ(Narrow(MacText(Handle)), "000C29F30A1B");
  Service.ModeStatus = EFI_DEVICE_ERROR;
  // The mode data is still filled in here, so it is the status alone that has to stop the text.
  // The child must be destroyed on this path too, as the next check confirms.
  EXPECT_EQ(MacText(Handle, EFI_DEVICE_ERROR), u"(none)");
  EXPECT_EQ(Service.Children, 0);

  // This handle has neither Simple Network nor the MNP service binding, so no source for an
  // address is left.
  EFI_HANDLE Bare = Install(gTestHandleGuid, &Service);
  EFI_MAC_ADDRESS Mac;
  UINTN Size = 0;
  EXPECT_TRUE(EFI_ERROR(GetMacAddress(Bare, &Mac, &Size)));
}

TEST_F(MacStringTest, ServiceChildrenAndTheControllerBehindAHandle) {
  FAKE_MNP_SERVICE Service;
  // Image is a plain handle that plays the agent in the protocol opens below.
  EFI_HANDLE Image = Install(gTestHandleGuid, &Service);
  EFI_HANDLE Controller = Install(gEfiManagedNetworkServiceBindingProtocolGuid, &Service.Binding);
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(CreateServiceChild(Controller, Image, &gEfiManagedNetworkServiceBindingProtocolGuid, &Child), EFI_SUCCESS);
  ASSERT_NE(Child, nullptr);
  EXPECT_EQ(Service.Children, 1);

  // A driver opens the child's protocol by driver for the controller.
  EXPECT_EQ(GetNicHandle(Child, &gEfiManagedNetworkProtocolGuid), nullptr);
  VOID *Interface = nullptr;
  ASSERT_EQ(gBS->OpenProtocol(Child, &gEfiManagedNetworkProtocolGuid, &Interface, Image, Controller,
                              EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(GetNicHandle(Child, &gEfiManagedNetworkProtocolGuid), nullptr) << "only by-driver opens count";
  ASSERT_EQ(gBS->OpenProtocol(Child, &gEfiManagedNetworkProtocolGuid, &Interface, Image, Controller,
                              EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(GetNicHandle(Child, &gEfiManagedNetworkProtocolGuid), Controller);
  EXPECT_EQ(GetNicHandle(Child, &gEfiSimpleNetworkProtocolGuid), nullptr);
  // The by-driver open has to go before the child is destroyed, because the firmware does not
  // uninstall an interface while a driver still holds it.
  gBS->CloseProtocol(Child, &gEfiManagedNetworkProtocolGuid, Image, Controller);

  EXPECT_EQ(DestroyServiceChild(Controller, Image, &gEfiManagedNetworkServiceBindingProtocolGuid, Child), EFI_SUCCESS);
  EXPECT_EQ(Service.Children, 0);
  // Image carries no service binding, so both helpers have to report that instead of calling into
  // one.
  EXPECT_EQ(CreateServiceChild(Image, Image, &gEfiManagedNetworkServiceBindingProtocolGuid, &Child), EFI_UNSUPPORTED);
  EXPECT_EQ(DestroyServiceChild(Image, Image, &gEfiManagedNetworkServiceBindingProtocolGuid, Child), EFI_UNSUPPORTED);
}

// A driver that manages controllers carrying the MNP service binding.
struct FAKE_DRIVER {
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  int Started = 0;
  int Stopped = 0;

  static FAKE_DRIVER *From(EFI_DRIVER_BINDING_PROTOCOL *This) { return ContainerOf<&FAKE_DRIVER::Binding>(This); }
  // A by-driver open is exclusive: while one driver holds it, another driver's attempt fails. It
  // is this open that marks the controller as managed.
  static EFI_STATUS Open(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller) {
    VOID *Interface = nullptr;
    return gBS->OpenProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, &Interface,
                             This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
    EFI_STATUS Status = Open(This, Controller);
    if (!EFI_ERROR(Status)) {
      // The probe gives its open back at once; otherwise the open in Start would find the
      // controller already claimed.
      gBS->CloseProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, This->DriverBindingHandle,
                         Controller);
    }
    return Status;
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
    EFI_STATUS Status = Open(This, Controller);
    // Unlike the probe, a successful Start keeps the open until Stop closes it.
    if (!EFI_ERROR(Status)) From(This)->Started++;
    return Status;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
    From(This)->Stopped++;
    return gBS->CloseProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, This->DriverBindingHandle,
                              Controller);
  }
};

TEST_F(MacStringTest, DefaultUnloadStopsAndRemovesOnlyThisImagesDrivers) {
  FAKE_MNP_SERVICE Service;
  EFI_HANDLE Image = Install(gTestHandleGuid, &Service);
  EFI_HANDLE OtherImage = Install(gTestHandleGuid, &Service.Mnp);
  EFI_HANDLE Controllers[] = {Install(gEfiManagedNetworkServiceBindingProtocolGuid, &Service.Binding),
                              Install(gEfiManagedNetworkServiceBindingProtocolGuid, &Service.Binding)};

  // Only the addresses of these bytes matter: they stand in as the two component name interfaces,
  // which this test never calls.
  UINT8 Names[2] = {};
  // The image handle in the fifth field is what ties a driver to its image. The last field, the
  // driver binding handle, starts null so that the install below creates the handle and stores it
  // there.
  FAKE_DRIVER Mine{{FAKE_DRIVER::Supported, FAKE_DRIVER::Start, FAKE_DRIVER::Stop, 0x10, Image, nullptr}};
  FAKE_DRIVER Other{{FAKE_DRIVER::Supported, FAKE_DRIVER::Start, FAKE_DRIVER::Stop, 0x10, OtherImage, nullptr}};
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Mine.Binding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid,
                                                   &Mine.Binding, &gEfiComponentNameProtocolGuid, &Names[0],
                                                   &gEfiComponentName2ProtocolGuid, &Names[1], nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Other.Binding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid,
                                                   &Other.Binding, nullptr),
            EFI_SUCCESS);
  EFI_HANDLE MineHandle = Mine.Binding.DriverBindingHandle;
  // ConnectController takes a driver list that ends with a null handle. Naming just this driver
  // keeps Other from being chosen.
  EFI_HANDLE Driver[] = {MineHandle, nullptr};
  for (EFI_HANDLE Controller : Controllers) {
    ASSERT_EQ(gBS->ConnectController(Controller, Driver, nullptr, FALSE), EFI_SUCCESS);
  }
  ASSERT_EQ(Mine.Started, 2);

  // Both controllers are still managed at this point, so the unload has to stop the driver on each
  // before it removes the driver's protocols.
  ASSERT_EQ(DefaultUnload(Image), EFI_SUCCESS);
  EXPECT_EQ(Mine.Stopped, 2);
  EXPECT_EQ(Other.Stopped, 0);
  VOID *Interface = nullptr;
  EXPECT_TRUE(EFI_ERROR(gBS->HandleProtocol(MineHandle, &gEfiDriverBindingProtocolGuid, &Interface)));
  EXPECT_TRUE(EFI_ERROR(gBS->HandleProtocol(MineHandle, &gEfiComponentNameProtocolGuid, &Interface)));
  EXPECT_TRUE(EFI_ERROR(gBS->HandleProtocol(MineHandle, &gEfiComponentName2ProtocolGuid, &Interface)));
  EXPECT_EQ(gBS->HandleProtocol(Other.Binding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid, &Interface),
            EFI_SUCCESS);
  // The controllers are free again: another driver can take them.
  EFI_HANDLE OtherDriver[] = {Other.Binding.DriverBindingHandle, nullptr};
  // Start opens the binding by driver, so this connection could not succeed if Mine's open had
  // been left behind.
  EXPECT_EQ(gBS->ConnectController(Controllers[0], OtherDriver, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Other.Started, 1);
  // Other's open is released here, before the driver and service objects on the stack go away.
  gBS->DisconnectController(Controllers[0], nullptr, nullptr);
}

}  // namespace
