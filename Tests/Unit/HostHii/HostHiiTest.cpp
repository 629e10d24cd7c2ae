// The simulated HII services: package lists and strings by language, and
// configuration strings to blocks and back, including malformed strings.
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Platform/Host/HostFirmware.h>
#include <Platform/Host/Hii/HostHii.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiString.h>
#include <Quadnet/Ip4Config2Form.h>
#include <Tests/Unit/Common/PoolCheckedTest.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The HII services hold their own pool for as long as the firmware runs.
class HostHiiTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so the failure has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    ASSERT_EQ(HostHiiInstall(), EFI_SUCCESS);
    Routing = HiiConfigRouting();
    ASSERT_NE(Routing, nullptr);
    // Counting comes last, so that the pool taken by the installation belongs to the starting
    // point and is not held against the test.
    CountPool();
  }
  EFI_HII_HANDLE AddForm() {
    const UINT8 *Packages[] = {kIp4Config2StringPackage.Data, kIp4Config2FormPackage.Data};
    return HiiAddPackages(&gIp4Config2FormSetGuid, nullptr, Packages, 2);
  }
  std::u16string Take(EFI_STRING S) {
    std::u16string Result = S == nullptr ? u"<none>" : std::u16string(S);
    if (S != nullptr) {
      gBS->FreePool(S);
    }
    return Result;
  }

  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
};

TEST_F(HostHiiTest, PackageListsAndStrings) {
  EFI_HII_HANDLE Handle = AddForm();
  ASSERT_NE(Handle, nullptr);
  EFI_HII_STRING_PROTOCOL *Strings = HiiStringService();
  ASSERT_NE(Strings, nullptr);

  UINTN Size = 0;
  CHAR8 Probe = 0;
  ASSERT_EQ(Strings->GetLanguages(Strings, Handle, &Probe, &Size), EFI_BUFFER_TOO_SMALL);
  // Five characters of "en-US" and the terminator.
  EXPECT_EQ(Size, 6u);
  CHAR8 Languages[16];
  Size = sizeof(Languages);
  ASSERT_EQ(Strings->GetLanguages(Strings, Handle, Languages, &Size), EFI_SUCCESS);
  EXPECT_STREQ(Languages, "en-US");

  EXPECT_EQ(Take(HiiGetString(Handle, 2)), u"IPv4 Network Configuration");
  // String 17 exists and is empty, while 18 lies past the last string and yields null.
  EXPECT_EQ(Take(HiiGetString(Handle, 17)), u"");
  EXPECT_EQ(Take(HiiGetString(Handle, 18)), u"<none>");
  CHAR16 Buffer[8];
  Size = sizeof(Buffer);
  EXPECT_EQ(Strings->GetString(Strings, "fr-FR", Handle, 2, Buffer, &Size, nullptr), EFI_INVALID_LANGUAGE);
  // Sizes are in bytes: "Configured" needs (10 + 1) * 2 = 22, so 4 is too small and the needed
  // size comes back.
  Size = 4;
  EXPECT_EQ(Strings->GetString(Strings, "en-US", Handle, 6, Buffer, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(u"Configured"));

  // The change must show through the HII library and through the simulation's own HostHiiString
  // alike.
  ASSERT_EQ(HiiSetString(Handle, 5, u"MAC:020000000001"), EFI_SUCCESS);
  EXPECT_EQ(Take(HiiGetString(Handle, 5)), u"MAC:020000000001");
  EXPECT_EQ(HostHiiString(Handle, 5), u"MAC:020000000001");
  EXPECT_EQ(HiiSetString(Handle, 99, u"x"), EFI_NOT_FOUND);
  ASSERT_EQ(HostHiiForms(Handle).size(), 1u);
  // The form data is returned without the four-byte package header.
  EXPECT_EQ(HostHiiForms(Handle)[0].size(), kIp4Config2FormPackage.Size - 4);

  HiiRemovePackages(Handle);
  EXPECT_TRUE(HostHiiHandles().empty());
  EXPECT_EQ(Take(HiiGetString(Handle, 2)), u"<none>");
}

TEST_F(HostHiiTest, MalformedPackageListsAreRefused) {
  EFI_HII_DATABASE_PROTOCOL *Database = HiiDatabase();
  // The list is built by hand: a 20-byte list header, the string package and a four-byte end
  // package.
  std::vector<UINT8> List(sizeof(EFI_HII_PACKAGE_LIST_HEADER) + kIp4Config2StringPackage.Size + 4);
  auto Seal = [&](size_t Total) {
    UINT32 Length = UINT32(Total);
    // The total length sits at offset 16, right after the GUID of the list header.
    std::memcpy(List.data() + 16, &Length, 4);
  };
  std::memcpy(List.data() + 20, kIp4Config2StringPackage.Data, kIp4Config2StringPackage.Size);
  // A package header holds the length in its low 24 bits and the type in the top byte. The end
  // package is nothing but this header, hence length 4.
  UINT32 End = 4u | (UINT32(EFI_HII_PACKAGE_END) << 24);
  std::memcpy(List.data() + 20 + kIp4Config2StringPackage.Size, &End, 4);
  Seal(List.size());
  EFI_HII_HANDLE Handle = nullptr;
  auto *Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data());
  ASSERT_EQ(Database->NewPackageList(Database, Header, nullptr, &Handle), EFI_SUCCESS);
  ASSERT_EQ(Database->RemovePackageList(Database, Handle), EFI_SUCCESS);
  EXPECT_EQ(Database->RemovePackageList(Database, Handle), EFI_NOT_FOUND);

  // Without its end package; a package longer than the list; a string block cut short.
  Seal(List.size() - 4);
  // The bytes of the end package are still in the buffer, but the shortened total leaves them
  // outside the list.
  EXPECT_EQ(Database->NewPackageList(Database, Header, nullptr, &Handle), EFI_INVALID_PARAMETER);
  Seal(List.size());
  std::vector<UINT8> Saved = List;
  // This is the highest of the three length bytes, so the package now claims at least 0x7F0000
  // bytes.
  List[20 + 2] = 0x7F;
  EXPECT_EQ(Database->NewPackageList(Database, Header, nullptr, &Handle), EFI_INVALID_PARAMETER);
  List = Saved;
  // The pointer is taken again because assigning to a vector may move its storage.
  Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data());
  // The package shrinks to 55 bytes, the end package moves up to offset 75 and the total becomes
  // 79. All lengths agree, so the refusal has to come from looking inside the string package.
  UINT32 Short = UINT32(52 + 3) | (UINT32(EFI_HII_PACKAGE_STRINGS) << 24);
  std::memcpy(List.data() + 20, &Short, 4);
  std::memcpy(List.data() + 20 + 52 + 3, &End, 4);
  Seal(20 + 52 + 3 + 4);
  EXPECT_EQ(Database->NewPackageList(Database, Header, nullptr, &Handle), EFI_INVALID_PARAMETER);
}

const std::u16string kHeader = u"GUID=4727949b4e15294da436bf7100c8b53b&NAME=0041&PATH=7fff0400";

TEST_F(HostHiiTest, BlockToConfigAndBack) {
  UINT8 Block[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  // The zero-padded width is accepted and comes back in short form as WIDTH=2.
  std::u16string Request = kHeader + u"&OFFSET=0&WIDTH=0000000000000002&OFFSET=4&WIDTH=4";
  EFI_STRING Config = nullptr;
  EFI_STRING Progress = nullptr;
  ASSERT_EQ(Routing->BlockToConfig(Routing, Request.data(), Block, sizeof(Block), &Config, &Progress), EFI_SUCCESS);
  EXPECT_EQ(Progress, Request.data() + Request.size());
  std::u16string Text = Take(Config);
  // A value is written as a number with its highest byte first, so the bytes 01 02 become 0201.
  EXPECT_EQ(Text, kHeader + u"&OFFSET=0&WIDTH=2&VALUE=0201&OFFSET=4&WIDTH=4&VALUE=08070605");

  UINT8 Back[8] = {};
  UINTN Size = 0;
  ASSERT_EQ(Routing->ConfigToBlock(Routing, Text.data(), Back, &Size, &Progress), EFI_BUFFER_TOO_SMALL);
  // The block must reach the end of the furthest element: offset 4 plus width 4. The next call
  // reuses this size.
  EXPECT_EQ(Size, 8u);
  ASSERT_EQ(Routing->ConfigToBlock(Routing, Text.data(), Back, &Size, &Progress), EFI_SUCCESS);
  EXPECT_EQ(Back[0], 1);
  EXPECT_EQ(Back[1], 2);
  EXPECT_EQ(Back[2], 0) << "not in the configuration";
  EXPECT_EQ(Back[7], 8);

  // 6 + 4 = 10 runs past the eight-byte block. Progress then points at the '&' in front of the
  // element that failed.
  std::u16string Beyond = kHeader + u"&OFFSET=6&WIDTH=4";
  EXPECT_EQ(Routing->BlockToConfig(Routing, Beyond.data(), Block, sizeof(Block), &Config, &Progress), EFI_DEVICE_ERROR);
  EXPECT_EQ(Progress, Beyond.data() + kHeader.size());
}

TEST_F(HostHiiTest, MalformedConfigurationsAreRefusedWhereTheyGoWrong) {
  struct Case {
    std::u16string Text;
    size_t ErrorAt;  // from the start of the text
  };
  const size_t H = kHeader.size();
  // The offsets are counted from the end of the header. "&OFFSET=" takes 8 characters, so H + 8 is
  // where its digits begin; with a one-digit offset the width digits begin at H + 16 and the value
  // digits at H + 24. For OFFSET=100000000, H + 16 is the ninth digit, the one that no longer fits
  // in 32 bits.
  const Case Cases[] = {
      {u"NAME=0041&PATH=00", 0},
      {u"GUID=00&PATH=00&NAME=0041", 5},
      {kHeader + u"&OFFSET=&WIDTH=1&VALUE=00", H + 8},
      {kHeader + u"&OFFSET=0&WIDTH=0&VALUE=00", H + 16},
      {kHeader + u"&OFFSET=100000000&WIDTH=1&VALUE=00", H + 16},
      {kHeader + u"&OFFSET=0&WIDTH=1&VALUE=000", H + 24},
      {kHeader + u"&OFFSET=0&WIDTH=1", H + 17},
      {kHeader + u"&OFFSET=0&WIDTH=1&VALUE=", H + 24},
      {kHeader + u"&OFFSET=0&WIDTH=1&VALUE=00&junk", H + 26},
      {kHeader + u"&OFFSET=0&WIDTH=20000&VALUE=00", H + 16},
  };
  for (const Case &C : Cases) {
    UINT8 Block[4] = {};
    UINTN Size = sizeof(Block);
    EFI_STRING Progress = nullptr;
    // The call needs a writable string, and Progress points into this copy, so the distance below
    // must be measured from the same copy.
    std::u16string Text = C.Text;
    EXPECT_EQ(Routing->ConfigToBlock(Routing, Text.data(), Block, &Size, &Progress), EFI_INVALID_PARAMETER)
        << std::string(Text.begin(), Text.end());
    EXPECT_EQ(size_t(Progress - Text.data()), C.ErrorAt) << std::string(Text.begin(), Text.end());
  }
}

}  // namespace
