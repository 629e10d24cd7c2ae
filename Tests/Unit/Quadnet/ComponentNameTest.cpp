// Driver and child names: language resolution in both forms and the child's
// name from its mode data.
#include <Quadnet/ComponentName.h>

#include <string>

#include "QuadnetFixture.h"

namespace {

// Checks the driver's name through a table of languages, and the child's name through a fake IPv4
// instance that returns whatever mode data a test gives it. ControllerNameUpdate asks the fake for
// its mode data and stores a name in a table shared by the whole driver, and the tests read it
// back from there in both language forms. That table outlives a single call, so the fixture frees
// it after each test. Text turns a null pointer into a visible marker, so a missing name fails a
// comparison instead of being dereferenced.
std::u16string Text(const CHAR16 *S) { return S == nullptr ? u"<null>" : std::u16string(S); }

TEST(ComponentNameTest, DriverNameByLanguage) {
  // Each protocol takes one spelling and matches it whole: "e" and "en-US" are refused although
  // they share letters with "en".
  struct Case {
    EFI_COMPONENT_NAME_PROTOCOL *Protocol;
    const CHAR8 *Language;
    EFI_STATUS Expected;
  } Cases[] = {
      {&gIp4ComponentName, "eng", EFI_SUCCESS},     {&gIp4ComponentName2, "en", EFI_SUCCESS},
      {&gIp4ComponentName, "en", EFI_UNSUPPORTED},  {&gIp4ComponentName2, "eng", EFI_UNSUPPORTED},
      {&gIp4ComponentName, "fra", EFI_UNSUPPORTED}, {&gIp4ComponentName2, "en-US", EFI_UNSUPPORTED},
      {&gIp4ComponentName2, "e", EFI_UNSUPPORTED},  {&gIp4ComponentName, nullptr, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    CHAR16 *Name = nullptr;
    EXPECT_EQ(C.Protocol->GetDriverName(C.Protocol, C.Language, &Name), C.Expected)
        << (C.Language ? C.Language : "null");
    if (C.Expected == EFI_SUCCESS) {
      EXPECT_EQ(Text(Name), u"IP4 Network Service Driver");
    }
  }
  EXPECT_EQ(gIp4ComponentName.GetDriverName(&gIp4ComponentName, "eng", nullptr), EFI_INVALID_PARAMETER);
}

// A stand-in child whose mode data the test sets.
struct FakeChild {
  // Must stay the first member, since FakeGetModeData casts the protocol pointer back to the whole
  // child.
  EFI_IP4_PROTOCOL Protocol;
  EFI_IP4_MODE_DATA Mode;
  EFI_STATUS Status;
};

EFI_STATUS EFIAPI FakeGetModeData(const EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Mode,
                                  EFI_MANAGED_NETWORK_CONFIG_DATA *, EFI_SIMPLE_NETWORK_MODE *) {
  const auto *Child = reinterpret_cast<const FakeChild *>(This);
  // On failure the caller's mode data is left as it was.
  if (Child->Status == EFI_SUCCESS) {
    *Mode = Child->Mode;
  }
  return Child->Status;
}

class ControllerNameTest : public QuadnetTest {
 protected:
  void TearDown() override {
    ControllerNameTableFree();
    QuadnetTest::TearDown();
  }

  // Calls within one test share the table, so an update has to replace the earlier name. The
  // result is a copy, which stays valid when the next update frees the stored string.
  std::u16string NameOf(bool Started, bool Configured, UINT32 Address) {
    FakeChild Child{};
    Child.Protocol.GetModeData = FakeGetModeData;
    Child.Mode.IsStarted = Started;
    Child.Mode.IsConfigured = Configured;
    Child.Mode.ConfigData.StationAddress = Ip4AddressFromHost(Address);
    EXPECT_EQ(ControllerNameUpdate(&Child.Protocol), EFI_SUCCESS);
    CHAR16 *Eng = nullptr;
    CHAR16 *En = nullptr;
    EXPECT_EQ(LookupUnicodeString("eng", "eng", ControllerNameTableGet(), &Eng), EFI_SUCCESS);
    EXPECT_EQ(LookupUnicodeString("en", "en", ControllerNameTableGet(), &En), EFI_SUCCESS);
    EXPECT_EQ(Text(Eng), Text(En));
    return Text(Eng);
  }
};

TEST_F(ControllerNameTest, NameShowsTheStationAddressOnceConfigured) {
  EXPECT_EQ(NameOf(true, true, Ip(192, 168, 1, 20)), u"IPv4 (SrcIP=192.168.1.20)");
  EXPECT_EQ(NameOf(true, false, Ip(192, 168, 1, 20)), u"IPv4 (Not started)");
  EXPECT_EQ(NameOf(false, false, 0), u"IPv4 (Not started)");
  EXPECT_EQ(NameOf(true, true, Ip(255, 255, 255, 254)), u"IPv4 (SrcIP=255.255.255.254)");
}

TEST_F(ControllerNameTest, FailuresAreReturned) {
  EXPECT_EQ(ControllerNameUpdate(nullptr), EFI_INVALID_PARAMETER);
  FakeChild Child{};
  Child.Protocol.GetModeData = FakeGetModeData;
  Child.Status = EFI_DEVICE_ERROR;
  EXPECT_EQ(ControllerNameUpdate(&Child.Protocol), EFI_DEVICE_ERROR);
  Child.Status = EFI_SUCCESS;
  // With allocation failing, the update must leave no table behind, not even a partly filled one.
  FailPoolAfter(1);
  EXPECT_EQ(ControllerNameUpdate(&Child.Protocol), EFI_OUT_OF_RESOURCES);
  StopFailing();
  EXPECT_EQ(ControllerNameTableGet(), nullptr);

  CHAR16 *Name = nullptr;
  // The image handle is not a controller this driver manages, so a valid language does not help.
  EXPECT_EQ(gIp4ComponentName.GetControllerName(&gIp4ComponentName, gImageHandle, nullptr, "eng", &Name),
            EFI_UNSUPPORTED);
}

}  // namespace
