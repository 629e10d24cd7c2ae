// The form's text conversions and the configuration-header match, from
// the cases a user or a browser can type.
#include <Library/HiiLib.h>
#include <Quadnet/Ip4Config2Impl.h>

#include <string>

#include "QuadnetFixture.h"

namespace {

using Config2TextTest = QuadnetTest;

std::string Dotted(const EFI_IPv4_ADDRESS &A) {
  return std::to_string(A.Addr[0]) + "." + std::to_string(A.Addr[1]) + "." + std::to_string(A.Addr[2]) + "." +
         std::to_string(A.Addr[3]);
}

TEST_F(Config2TextTest, TextToIp4) {
  struct Case {
    const CHAR16 *Text;
    const char *Expected;  // none: refused
  };
  // An empty part counts as zero and one trailing dot is accepted. 4294967297 is 2^32 + 1 and
  // would wrap to 1 in 32-bit arithmetic, so its refusal, in the first part and the last, shows
  // the range check comes before any wrap. The long run of leading zeros shows that the value is
  // limited, not the number of digits.
  const Case Cases[] = {
      {u"192.168.10.12", "192.168.10.12"},
      {u"1..2.3", "1.0.2.3"},
      {u"1.2.3.4.", "1.2.3.4"},
      {u"0.0.0.0", "0.0.0.0"},
      {u"192.168.1.256", nullptr},
      {u"4294967297.0.0.1", nullptr},
      {u"1.2.3.4294967297", nullptr},
      {u"00000000000000000001.2.3.4", "1.2.3.4"},
      {u"1.2.3", nullptr},
      {u"1.2.3.4.5", nullptr},
      {u"1.2.3.4x", nullptr},
      {u"1,2.3.4", nullptr},
      {u" 1.2.3.4", nullptr},
      {u"", nullptr},
  };
  for (const Case &C : Cases) {
    EFI_IPv4_ADDRESS Address = {{9, 9, 9, 9}};
    EFI_STATUS Status = TextToIp4(C.Text, &Address);
    // The copy is only for messages: narrowing each UTF-16 unit to a char is enough for these
    // ASCII texts.
    std::u16string Text(C.Text);
    if (C.Expected == nullptr) {
      EXPECT_EQ(Status, EFI_INVALID_PARAMETER) << std::string(Text.begin(), Text.end());
      EXPECT_EQ(Dotted(Address), "9.9.9.9") << "a refused text leaves the address alone";
    } else {
      ASSERT_EQ(Status, EFI_SUCCESS) << std::string(Text.begin(), Text.end());
      EXPECT_EQ(Dotted(Address), C.Expected);
    }
  }
}

TEST_F(Config2TextTest, TextToIp4List) {
  struct Case {
    const CHAR16 *Text;
    EFI_STATUS Status;
    std::vector<std::string> Expected;
  };
  // Spaces separate addresses, and extra ones at either end or in between are ignored; a comma is
  // no separator. One bad entry refuses the whole list, even after a good address. A text without
  // addresses, or none at all, is a success with an empty list.
  const Case Cases[] = {
      {u" 192.168.10.8", EFI_SUCCESS, {"192.168.10.8"}},
      {u"192.168.10.8  192.168.10.9 ", EFI_SUCCESS, {"192.168.10.8", "192.168.10.9"}},
      {u"192.168.10.8,192.168.10.9", EFI_INVALID_PARAMETER, {}},
      {u"192.168.10.8 x", EFI_INVALID_PARAMETER, {}},
      {u"1111111111111111.1.1.1", EFI_INVALID_PARAMETER, {}},
      {u"   ", EFI_SUCCESS, {}},
      {u"", EFI_SUCCESS, {}},
      {nullptr, EFI_SUCCESS, {}},
  };
  for (const Case &C : Cases) {
    // Neither start value is a possible result, so the checks below prove that both outputs are
    // written on failure as well. The pointer must not be read or freed until the call has
    // replaced it.
    EFI_IPv4_ADDRESS *List = reinterpret_cast<EFI_IPv4_ADDRESS *>(1);
    UINTN Count = 99;
    EXPECT_EQ(TextToIp4List(C.Text, &List, &Count), C.Status);
    // This has to stop the case: a wrong count would send the loop past Expected or through a
    // pointer that is not a list.
    ASSERT_EQ(Count, C.Expected.size());
    for (UINTN Index = 0; Index < Count; Index++) {
      EXPECT_EQ(Dotted(List[Index]), C.Expected[Index]);
    }
    if (Count == 0) {
      EXPECT_EQ(List, nullptr);
    } else {
      // The list comes from pool and belongs to the caller. With a count of zero the pointer is
      // null and there is nothing to free.
      gBS->FreePool(List);
    }
  }
}

TEST_F(Config2TextTest, AddressListTextStaysInItsField) {
  EFI_IPv4_ADDRESS Two[2] = {{{192, 168, 10, 8}}, {{10, 0, 0, 1}}};
  CHAR16 Text[IP4_DNS_STR_MAX_SIZE];
  Ip4ListToText(Two, 2, Text, IP4_DNS_STR_MAX_SIZE);
  EXPECT_EQ(std::u16string(Text), u"192.168.10.8 10.0.0.1");
  // Text still holds the two addresses from the call before, so the empty result proves that the
  // terminator is written for a count of zero.
  Ip4ListToText(Two, 0, Text, IP4_DNS_STR_MAX_SIZE);
  EXPECT_EQ(std::u16string(Text), u"");

  // Sixteen addresses of fifteen characters need 255 characters and the
  // terminator: the last one is left out whole.
  EFI_IPv4_ADDRESS Long[16];
  for (auto &A : Long) {
    A = {{192, 168, 100, 200}};
  }
  // The eight extra units are a guard area. The '#' fill makes a write beyond the stated size
  // visible.
  CHAR16 Field[IP4_DNS_STR_MAX_SIZE + 8];
  std::fill(std::begin(Field), std::end(Field), u'#');
  Ip4ListToText(Long, 16, Field, IP4_DNS_STR_MAX_SIZE);
  std::u16string Written(Field);
  // Fifteen addresses of 15 characters and the 14 spaces between them make 225 + 14 = 239, the
  // same as 15 * 16 - 1.
  EXPECT_EQ(Written.size(), 15u * 16 - 1);
  EXPECT_EQ(Written.substr(Written.size() - 15), u"192.168.100.200");
  EXPECT_EQ(Field[IP4_DNS_STR_MAX_SIZE], u'#') << "written past the field";
}

TEST_F(Config2TextTest, MaskPrefixLength) {
  EXPECT_EQ(MaskPrefixLength(Ip(255, 255, 255, 0)), 24u);
  EXPECT_EQ(MaskPrefixLength(Ip(255, 255, 255, 255)), 32u);
  EXPECT_EQ(MaskPrefixLength(Ip(255, 255, 255, 254)), 31u);
  EXPECT_EQ(MaskPrefixLength(Ip(128, 0, 0, 0)), 1u);
  EXPECT_EQ(MaskPrefixLength(0), 0u);
  EXPECT_EQ(MaskPrefixLength(Ip(255, 0, 255, 0)), 0u);
  EXPECT_EQ(MaskPrefixLength(Ip(0, 0, 0, 255)), 0u);
}

TEST_F(Config2TextTest, ConfigHeaderMatch) {
  // GUID 9b942747-154e-4d29-a436-bf7100c8b53b in memory order, and
  // IP4_CONFIG2_IFR_NVDATA four digits a character.
  const std::u16string Guid = u"GUID=4727949b4e15294da436bf7100c8b53b";
  std::u16string FixedName;
  // The name's digits as the header builder writes them, one UTF-16 unit at a time.
  for (char16_t C : std::u16string(u"IP4_CONFIG2_IFR_NVDATA")) {
    static const char16_t Hex[] = u"0123456789abcdef";
    // The highest four bits go first: 'I' is 0x0049 and becomes "0049".
    FixedName += Hex[(C >> 12) & 15];
    FixedName += Hex[(C >> 8) & 15];
    FixedName += Hex[(C >> 4) & 15];
    FixedName += Hex[C & 15];
  }
  const std::u16string Good = Guid + u"&NAME=" + FixedName + u"&PATH=0104140000";
  // Only the letters a to f are raised. The keywords are in capitals already, so this copy tests
  // the case of the hex digits alone; a keyword in small letters is refused further down.
  std::u16string Upper = Good;
  for (auto &C : Upper) {
    if (C >= u'a' && C <= u'f') {
      C = static_cast<char16_t>(C - u'a' + u'A');
    }
  }
  struct Case {
    std::u16string Text;
    bool Match;
  };
  // Text after the path does not disturb a match. The refused rows mostly break one part each: the
  // first eight digits of the name spell just "IP", so a mere prefix is not enough, one GUID
  // differs in its last digit, and the cut at 20 ends the text after 15 GUID digits.
  const Case Cases[] = {
      {Good, true},
      {Good + u"&OFFSET=0&WIDTH=0260", true},
      {Upper, true},
      {Good.substr(5), false},  // no GUID=
      {u"guid=" + Good.substr(5), false},
      {u"XXXX=" + Good.substr(5), false},
      {Guid + u"&XXXX=" + FixedName + u"&PATH=01", false},  // no &NAME=
      {Guid + u"&NAME=" + FixedName, false},                // no &PATH=
      {Guid + u"&NAME=" + FixedName + u"&OFFSET=0", false},
      {Guid + u"&NAME=" + FixedName.substr(0, 8) + u"&PATH=01", false},  // another name
      {u"GUID=4727949b4e15294da436bf7100c8b53c&NAME=" + FixedName + u"&PATH=01", false},
      {Guid.substr(0, 20), false},
      {u"", false},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(HiiIsConfigHdrMatch(C.Text.c_str(), &gIp4Config2FormSetGuid, IP4_CONFIG2_VARSTORE_NAME), C.Match)
        << std::string(C.Text.begin(), C.Text.end());
  }
  EXPECT_FALSE(HiiIsConfigHdrMatch(nullptr, &gIp4Config2FormSetGuid, IP4_CONFIG2_VARSTORE_NAME));
}

}  // namespace
