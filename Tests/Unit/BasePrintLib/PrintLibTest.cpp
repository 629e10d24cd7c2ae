// Formatted-print behaviour: every conversion and flag through both entry
// point families, line-end rules, argument widths, truncation, count-only
// mode, status texts and ValueToUnicode.
#include <Library/PrintLib.h>

#include "Library/BasePrintLib/PrintLibInternal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::u16string Widen(const std::string &Text) {
  std::u16string Wide;
  for (unsigned char Character : Text) {
    Wide.push_back(Character);
  }
  return Wide;
}

UINTN CountOnly(const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Count = UnicodeFormatLength(Format, Marker);
  VA_END(Marker);
  return Count;
}

UINTN Engine(VOID *Buffer, UINTN Size, UINTN Mode, const VOID *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Count = FormatEngine(Buffer, Size, Mode, Format, Marker);
  VA_END(Marker);
  return Count;
}

template <typename T>
UINT64 Ptr(const T *Pointer) {
  return reinterpret_cast<UINT64>(Pointer);
}

constexpr UINT64 Neg(INT64 Value) { return static_cast<UINT64>(Value); }

const CHAR16 kHello[] = u"hello";
const CHAR16 kAbcdefWide[] = u"abcdef";
const CHAR8 kAbcdef[] = "abcdef";
const CHAR8 kAbc[] = "abc";
const EFI_GUID kGuid = {0x5b446ed1, 0xe30b, 0x4faa, {0x87, 0x1a, 0x36, 0x54, 0xec, 0xa3, 0x60, 0x80}};
const EFI_TIME kTime = {2024, 3, 7, 9, 5, 59, 0, 0, 0, 0, 0};

// Every argument is passed as a 64-bit value, as the engine reads it.
struct PRINT_CASE {
  const char *Format;
  std::vector<UINT64> Args;
  const char *Expected;
};

std::vector<PRINT_CASE> ConversionCases() {
  return {
      // Signed decimal, widths, precision and prefixes.
      {"%d", {Neg(-5)}, "-5"},
      {"%05d", {Neg(-5)}, "-0005"},
      {"%5d", {Neg(-5)}, "   -5"},
      {"%-5d|", {Neg(-5)}, "-5   |"},
      {"%-05d|", {5}, "5    |"},
      {"%d", {0}, "0"},
      {"%.0d", {0}, ""},
      {"%5.0d|", {0}, "     |"},
      {"%.0d", {7}, "7"},
      {"%.3d", {Neg(-5)}, "-005"},
      {"%08.3d", {5}, "     005"},
      {"%+d", {5}, "+5"},
      {"% d", {5}, " 5"},
      {"%+ d", {5}, "+5"},
      {"%+d", {Neg(-5)}, "-5"},
      {"%+05d", {5}, "+0005"},
      {"%d", {0x7FFFFFFF}, "2147483647"},
      {"%d", {0x80000000}, "-2147483648"},
      {"%d", {0xFFFFFFFF}, "-1"},
      // Unsigned decimal drops the sign prefix only.
      {"%u", {0xFFFFFFFF}, "4294967295"},
      {"%+u", {5}, "5"},
      {"% u", {5}, " 5"},
      // 64-bit arguments need 'l' (or 'L').
      {"%ld", {Neg(INT64_MIN)}, "-9223372036854775808"},
      {"%Ld", {0x100000000}, "4294967296"},
      {"%lu", {UINT64_MAX}, "18446744073709551615"},
      {"%ld", {UINT64_MAX}, "-1"},
      // Hexadecimal: upper case, X zero-fills to the width.
      {"%x", {255}, "FF"},
      {"%X", {255}, "FF"},
      {"%08X", {255}, "000000FF"},
      {"%8X", {255}, "000000FF"},
      {"%8x", {255}, "      FF"},
      {"%-8X|", {255}, "FF      |"},
      {"%x", {0xFFFFFFFF}, "FFFFFFFF"},
      {"%x", {UINT64_MAX}, "FFFFFFFF"},
      {"%lx", {1ULL << 36}, "1000000000"},
      {"%lX", {UINT64_MAX}, "FFFFFFFFFFFFFFFF"},
      {"%.5x", {0xAB}, "000AB"},
      {"%.0x", {0}, ""},
      {"%+x", {255}, "+FF"},
      {"% x", {255}, " FF"},
      {"%+08X", {255}, "+00000FF"},
      // Comma grouping: decimal only, no zero fill, no precision.
      {"%,d", {1234567}, "1,234,567"},
      {"%,d", {Neg(-1234567)}, "-1,234,567"},
      {"%,d", {123}, "123"},
      {"%,d", {1000}, "1,000"},
      {"%,d", {0}, "0"},
      {"%,lu", {UINT64_MAX}, "18,446,744,073,709,551,615"},
      {"%,08d", {1234}, "   1,234"},
      {"%,.6d", {1234}, "1,234"},
      {"%,x", {0x1234567}, "1234567"},
      // '*' takes the width or the precision from the arguments.
      {"%*d", {6, 42}, "    42"},
      {"%.*d", {4, 42}, "0042"},
      {"%*.*d", {6, 4, 42}, "  0042"},
      {"%-*d|", {4, 1}, "1   |"},
      {"%0*d", {5, 42}, "00042"},
      {"%.*a|", {2, Ptr(kAbcdef)}, "ab|"},
      // Pointers: 64-bit hexadecimal, only zero-filled to a given width.
      {"%p", {0x1234}, "1234"},
      {"%16p", {0x1234}, "0000000000001234"},
      {"%+ p", {0xFFFFFFFF12345678}, "FFFFFFFF12345678"},
      {"%-6p|", {0xAB}, "AB    |"},
      // Characters.
      {"%c", {'A'}, "A"},
      {"%c", {0xABCD0041}, "A"},
      {"%3c", {'A'}, "  A"},
      {"%-3c|", {'A'}, "A  |"},
      // '%' and unknown conversion characters print themselves.
      {"%%", {}, "%"},
      {"%5%", {}, "    %"},
      {"%-3%|", {}, "%  |"},
      {"%q", {}, "q"},
      {"%3q", {}, "  q"},
      {"100%", {}, "100"},
      {"ab%-05", {}, "ab"},
      {"ab%l", {}, "ab"},
      // Strings: %s and %S are UTF-16 in both families, %a is ASCII.
      {"%s", {Ptr(kHello)}, "hello"},
      {"%S", {Ptr(kHello)}, "hello"},
      {"%a", {Ptr(kAbc)}, "abc"},
      {"%s", {0}, "<null string>"},
      {"%a", {0}, "<null string>"},
      {"%.5a", {0}, "<null"},
      {"%.3a", {Ptr(kAbcdef)}, "abc"},
      {"%.3s", {Ptr(kAbcdefWide)}, "abc"},
      {"%.10a", {Ptr(kAbc)}, "       abc"},
      {"%5a", {Ptr(kAbc)}, "  abc"},
      {"%2a", {Ptr(kAbc)}, "abc"},
      {"%-5a|", {Ptr(kAbc)}, "abc  |"},
      {"%8.3a", {Ptr(kAbcdef)}, "     abc"},
      {"%-8.5a|", {Ptr(kAbc)}, "  abc   |"},
      {"%.0a|", {Ptr(kAbc)}, "|"},
      {"%05a", {Ptr(kAbc)}, "  abc"},
      // GUIDs and times.
      {"%g", {Ptr(&kGuid)}, "5B446ED1-E30B-4FAA-871A-3654ECA36080"},
      {"%g", {0}, "<null guid>"},
      {"%.8g", {Ptr(&kGuid)}, "5B446ED1"},
      {"%t", {Ptr(&kTime)}, "03/07/2024  09:05"},
      {"%20t", {Ptr(&kTime)}, "   03/07/2024  09:05"},
      {"%t", {0}, "<null time>"},
      // Status codes.
      {"%r", {EFI_SUCCESS}, "Success"},
      {"%r", {EFI_BUFFER_TOO_SMALL}, "Buffer Too Small"},
      {"%r", {EFI_NOT_FOUND}, "Not Found"},
      {"%r", {EFI_WARN_FILE_SYSTEM}, "00000006"},
      {"%r", {ENCODE_ERROR(34)}, "00000022"},
      {"%r", {ENCODE_ERROR(0)}, "00000000"},
      {"%r", {0x123456789}, "23456789"},
      {"%10r|", {EFI_SUCCESS}, "   Success|"},
      {"%-10r|", {EFI_ABORTED}, "Aborted   |"},
      // Several conversions consume their arguments in order.
      {"%a=%d, %x%%", {Ptr(kAbc), Neg(-3), 0x1F}, "abc=-3, 1F%"},
      {"[%*a][%-*d]", {5, Ptr(kAbc), 3, 7}, "[  abc][7  ]"},
  };
}

std::vector<PRINT_CASE> LineEndCases() {
  return {
      {"a\nb", {}, "a\r\nb"},     {"a\n\rb", {}, "a\r\nb"},   {"a\r\nb", {}, "a\r\nb"},   {"a\rb", {}, "a\rb"},
      {"a\n\n", {}, "a\r\n\r\n"}, {"\n\r\n", {}, "\r\n\r\n"}, {"a\r\r\n", {}, "a\r\r\n"}, {"%\n|", {}, "\r\n|"},
      {"%\n\r|", {}, "\r\n|"},    {"%\r\n|", {}, "\r\n|"},    {"%\r|", {}, "\r|"},        {"%d\n", {3}, "3\r\n"},
  };
}

void CheckBothFamilies(const std::vector<PRINT_CASE> &Cases) {
  for (const PRINT_CASE &Case : Cases) {
    SCOPED_TRACE(Case.Format);
    UINT64 A[4] = {0, 0, 0, 0};
    for (size_t Index = 0; Index < Case.Args.size(); Index++) {
      A[Index] = Case.Args[Index];
    }
    std::string Expected = Case.Expected;

    CHAR8 Narrow[128];
    UINTN Count = AsciiFormat(Narrow, sizeof(Narrow), Case.Format, A[0], A[1], A[2], A[3]);
    EXPECT_EQ(std::string(Narrow), Expected);
    EXPECT_EQ(Count, Expected.size());

    std::u16string Format = Widen(Case.Format);
    CHAR16 Wide[128];
    Count = UnicodeFormat(Wide, sizeof(Wide), Format.c_str(), A[0], A[1], A[2], A[3]);
    EXPECT_EQ(std::u16string(Wide), Widen(Expected));
    EXPECT_EQ(Count, Expected.size());

    EXPECT_EQ(CountOnly(Format.c_str(), A[0], A[1], A[2], A[3]), Expected.size());
  }
}

TEST(PrintLibTest, ConversionsAndFlagsInBothFamilies) { CheckBothFamilies(ConversionCases()); }

TEST(PrintLibTest, LineFeedsBecomeCarriageReturnLineFeed) { CheckBothFamilies(LineEndCases()); }

// 32-bit values reach the engine the way callers pass them: as int or
// UINT32 through "...", possibly with stale upper halves in their slot.
TEST(PrintLibTest, ConversionsWithoutLongReadOnlyTheLow32Bits) {
  CHAR8 Text[96];
  AsciiFormat(Text, sizeof(Text), "%d %x %u %X %c", -5, -1, 7u, static_cast<UINT32>(0xBEEF), 'z');
  EXPECT_STREQ(Text, "-5 FFFFFFFF 7 BEEF z");

  AsciiFormat(Text, sizeof(Text), "%d|%u|%x|%ld", 0xDEADBEEFFFFFFFFBULL, 0x1234567800000009ULL, 0xFFFF0000000000ABULL,
              0xFFFFFFFFFFFFFFFBULL);
  EXPECT_STREQ(Text, "-5|9|AB|-5");

  CHAR16 Wide[64];
  UnicodeFormat(Wide, sizeof(Wide), u"%lx/%x", 0x123456789ABCDEF0ULL, 0x123456789ABCDEF0ULL);
  EXPECT_EQ(std::u16string(Wide), u"123456789ABCDEF0/9ABCDEF0");
}

// Success, the warnings 1 to 5 and the errors 1 to 33 with their texts, each
// status written out as UEFI defines it (an error has the top bit set).
TEST(PrintLibTest, StatusTextsCoverSuccessWarningsAndErrors) {
  const struct {
    UINT64 Status;
    const char *Text;
  } Texts[] = {
      {0x0000000000000000ULL, "Success"},
      {0x0000000000000001ULL, "Warning Unknown Glyph"},
      {0x0000000000000002ULL, "Warning Delete Failure"},
      {0x0000000000000003ULL, "Warning Write Failure"},
      {0x0000000000000004ULL, "Warning Buffer Too Small"},
      {0x0000000000000005ULL, "Warning Stale Data"},
      {0x8000000000000001ULL, "Load Error"},
      {0x8000000000000002ULL, "Invalid Parameter"},
      {0x8000000000000003ULL, "Unsupported"},
      {0x8000000000000004ULL, "Bad Buffer Size"},
      {0x8000000000000005ULL, "Buffer Too Small"},
      {0x8000000000000006ULL, "Not Ready"},
      {0x8000000000000007ULL, "Device Error"},
      {0x8000000000000008ULL, "Write Protected"},
      {0x8000000000000009ULL, "Out of Resources"},
      {0x800000000000000AULL, "Volume Corrupt"},
      {0x800000000000000BULL, "Volume Full"},
      {0x800000000000000CULL, "No Media"},
      {0x800000000000000DULL, "Media changed"},
      {0x800000000000000EULL, "Not Found"},
      {0x800000000000000FULL, "Access Denied"},
      {0x8000000000000010ULL, "No Response"},
      {0x8000000000000011ULL, "No mapping"},
      {0x8000000000000012ULL, "Time out"},
      {0x8000000000000013ULL, "Not started"},
      {0x8000000000000014ULL, "Already started"},
      {0x8000000000000015ULL, "Aborted"},
      {0x8000000000000016ULL, "ICMP Error"},
      {0x8000000000000017ULL, "TFTP Error"},
      {0x8000000000000018ULL, "Protocol Error"},
      {0x8000000000000019ULL, "Incompatible Version"},
      {0x800000000000001AULL, "Security Violation"},
      {0x800000000000001BULL, "CRC Error"},
      {0x800000000000001CULL, "End of Media"},
      {0x800000000000001DULL, "Reserved (29)"},
      {0x800000000000001EULL, "Reserved (30)"},
      {0x800000000000001FULL, "End of File"},
      {0x8000000000000020ULL, "Invalid Language"},
      {0x8000000000000021ULL, "Compromised Data"},
  };
  static_assert(sizeof(Texts) / sizeof(Texts[0]) == STATUS_TEXT_COUNT);
  CHAR8 Text[64];
  for (const auto &Row : Texts) {
    AsciiFormat(Text, sizeof(Text), "%r", Row.Status);
    EXPECT_STREQ(Text, Row.Text) << std::hex << Row.Status;
  }
  CHAR16 Wide[64];
  UnicodeFormat(Wide, sizeof(Wide), u"%r.", EFI_COMPROMISED_DATA);
  EXPECT_EQ(std::u16string(Wide), u"Compromised Data.");
}

TEST(PrintLibTest, GuidMayBeUnaligned) {
  alignas(8) UINT8 Storage[sizeof(EFI_GUID) + 1];
  std::memcpy(Storage + 1, &kGuid, sizeof(kGuid));
  CHAR8 Text[64];
  AsciiFormat(Text, sizeof(Text), "%g", reinterpret_cast<const EFI_GUID *>(Storage + 1));
  EXPECT_STREQ(Text, "5B446ED1-E30B-4FAA-871A-3654ECA36080");
}

// With a precision the engine must not read beyond it: ASan reports an
// over-read of this unterminated array.
TEST(PrintLibTest, PrecisionBoundsTheStringRead) {
  const CHAR8 Unterminated[3] = {'x', 'y', 'z'};
  const CHAR16 UnterminatedWide[2] = {u'p', u'q'};
  CHAR8 Text[32];
  AsciiFormat(Text, sizeof(Text), "%.3a|%.2s", Unterminated, UnterminatedWide);
  EXPECT_STREQ(Text, "xyz|pq");
}

TEST(PrintLibTest, OutputIsCutAtSizeMinusOneCharacters) {
  CHAR16 Wide[12];
  std::fill(std::begin(Wide), std::end(Wide), u'#');
  EXPECT_EQ(UnicodeFormat(Wide, 16, u"%a", "0123456789"), 7u);
  EXPECT_EQ(std::u16string(Wide), u"0123456");
  EXPECT_EQ(Wide[8], u'#');

  // An odd byte size rounds down to whole characters.
  EXPECT_EQ(UnicodeFormat(Wide, 17, u"0123456789"), 7u);
  EXPECT_EQ(std::u16string(Wide), u"0123456");

  CHAR8 Text[12];
  std::memset(Text, '#', sizeof(Text));
  EXPECT_EQ(AsciiFormat(Text, 8, "0123456789"), 7u);
  EXPECT_STREQ(Text, "0123456");
  EXPECT_EQ(Text[8], '#');

  struct CUT_CASE {
    const char *Format;
    UINT64 Arg;
    UINTN Size;
    const char *Expected;
  } Cuts[] = {
      {"%10d", 5, 4, "   "},
      {"%-6d|", 5, 4, "5  "},
      {"%05d", 42, 3, "00"},
      {"%,d", 1234567, 4, "1,2"},
      {"ab\n", 0, 4, "ab\r"},
      {"%r", EFI_NOT_FOUND, 5, "Not "},
      {"%g", Ptr(&kGuid), 9, "5B446ED1"},
      {"x", 0, 1, ""},
  };
  for (const CUT_CASE &Cut : Cuts) {
    SCOPED_TRACE(Cut.Format);
    std::memset(Text, '#', sizeof(Text));
    EXPECT_EQ(AsciiFormat(Text, Cut.Size, Cut.Format, Cut.Arg), std::strlen(Cut.Expected));
    EXPECT_STREQ(Text, Cut.Expected);
    EXPECT_EQ(Text[Cut.Size], '#');
  }

  // A size of zero writes nothing at all.
  std::memset(Text, '#', sizeof(Text));
  EXPECT_EQ(AsciiFormat(Text, 0, "abc"), 0u);
  EXPECT_EQ(Text[0], '#');
  Wide[0] = u'#';
  EXPECT_EQ(UnicodeFormat(Wide, 1, u"abc"), 0u);
  EXPECT_EQ(Wide[0], u'#');
}

// Long literal runs and texts are copied a word at a time: at every buffer
// size the output is the first size - 1 characters and nothing past the
// buffer is touched.
TEST(PrintLibTest, LongRunsAreCutAtEveryBufferSize) {
  const char Literal[] = "The configuration was saved; it takes effect when the network is next started. ";
  const char Text[] = "console=ttyAMA0,115200 earlycon=pl011,0x9000000 root=PARTUUID=6c1a4b10 rw";
  const std::string Full = std::string(Literal) + Text + "|" + Literal;
  std::string Format = std::string(Literal) + "%a|" + Literal;
  std::u16string WideFormat = Widen(Format);
  for (UINTN Size = 1; Size <= Full.size() + 2; Size++) {
    SCOPED_TRACE(Size);
    std::string Expected = Full.substr(0, Size - 1);
    alignas(8) CHAR8 Narrow[256];
    std::memset(Narrow, '#', sizeof(Narrow));
    ASSERT_EQ(AsciiFormat(Narrow, Size, Format.c_str(), Text), Expected.size());
    ASSERT_EQ(std::string(Narrow), Expected);
    ASSERT_EQ(Narrow[Size], '#');
    alignas(8) CHAR16 Wide[256];
    std::fill(std::begin(Wide), std::end(Wide), u'#');
    ASSERT_EQ(UnicodeFormat(Wide, Size * sizeof(CHAR16), WideFormat.c_str(), Text), Expected.size());
    ASSERT_EQ(std::u16string(Wide), Widen(Expected));
    ASSERT_EQ(Wide[Size], u'#');
  }
}

TEST(PrintLibTest, CountOnlyCountsEveryFillCharacter) {
  EXPECT_EQ(CountOnly(u"%*d", static_cast<UINTN>(1000), 5), 1000u);
  EXPECT_EQ(CountOnly(u"%-*d|", static_cast<UINTN>(300), 5), 301u);
  EXPECT_EQ(CountOnly(u"%.*a", static_cast<UINTN>(50), "ab"), 50u);
  EXPECT_EQ(CountOnly(u"%2d", 12345), 5u);
  EXPECT_EQ(CountOnly(u"%r\n", EFI_TIMEOUT), 10u);
  EXPECT_EQ(CountOnly(u""), 0u);

  // Count-only mode takes no buffer, and the ASCII format works the same.
  EXPECT_EQ(Engine(nullptr, 0, FORMAT_COUNT_ONLY, "%08X-%a", 1, "xyz"), 12u);
}

// Texts and literal runs are scanned and converted a word at a time: every
// start alignment and length, with the characters that look like a run's
// end placed at every position, must give the same text as one character
// at a time. High bytes are zero-extended, and a UTF-16 character keeps
// only its low byte in 8-bit output.
TEST(PrintLibTest, TextsAtEveryAlignmentAndLength) {
  // Plain letters, and characters that a word search takes for a run's end
  // until it looks closer.
  const std::string Alphabets[] = {"abcdefghijklm", "ab\x01\t\x0b\x0c\x0e$#& \x80\xe9\xff~"};
  for (size_t Offset = 0; Offset < 8; Offset++) {
    for (size_t Length = 0; Length < 40; Length++) {
      for (const std::string &Alphabet : Alphabets) {
        SCOPED_TRACE(testing::Message() << "offset " << Offset << ", length " << Length);
        std::string Plain;
        for (size_t Index = 0; Index < Length; Index++) {
          Plain.push_back(Alphabet[(Index * 7 + Offset + Length) % Alphabet.size()]);
        }

        // %a and %s arguments at the offset, into both outputs at two output
        // alignments.
        alignas(8) CHAR8 Narrow[64] = {};
        std::memcpy(Narrow + Offset, Plain.c_str(), Length + 1);
        alignas(8) CHAR16 Wide[64] = {};
        std::u16string WidePlain;
        for (size_t Index = 0; Index < Length; Index++) {
          WidePlain.push_back(static_cast<CHAR16>(0x4100 * (Index % 3) + static_cast<UINT8>(Plain[Index])));
        }
        std::memcpy(Wide + Offset, WidePlain.c_str(), (Length + 1) * sizeof(CHAR16));
        for (size_t OutOffset : {0, 3}) {
          CHAR8 Out[128];
          EXPECT_EQ(AsciiFormat(Out + OutOffset, 100, "%a", Narrow + Offset), Length);
          EXPECT_EQ(std::string(Out + OutOffset), Plain);
          EXPECT_EQ(AsciiFormat(Out + OutOffset, 100, "%s", Wide + Offset), Length);
          EXPECT_EQ(std::string(Out + OutOffset), Plain);
          CHAR16 WideOut[128];
          EXPECT_EQ(UnicodeFormat(WideOut + OutOffset, 200, u"%a", Narrow + Offset), Length);
          EXPECT_EQ(std::u16string(WideOut + OutOffset), Widen(Plain));
          EXPECT_EQ(UnicodeFormat(WideOut + OutOffset, 200, u"%s", Wide + Offset), Length);
          EXPECT_EQ(std::u16string(WideOut + OutOffset), WidePlain);
        }

        // A literal run at the offset, ended by each kind of run end.
        for (const char *End : {"", "%a.", "\n.", "\r\n.", "%%."}) {
          std::string Format = Plain + End;
          std::string Expected = Plain;
          if (End[0] == '%' && End[1] == 'a') Expected += "xyz.";
          if (End[0] == '\n') Expected += "\r\n.";
          if (End[0] == '\r') Expected += "\r\n.";
          if (End[0] == '%' && End[1] == '%') Expected += "%.";
          alignas(8) CHAR8 NarrowFormat[80] = {};
          std::memcpy(NarrowFormat + Offset, Format.c_str(), Format.size() + 1);
          CHAR8 Out[128];
          EXPECT_EQ(AsciiFormat(Out, sizeof(Out), NarrowFormat + Offset, "xyz"), Expected.size());
          EXPECT_EQ(std::string(Out), Expected);
          alignas(8) CHAR16 WideFormat[80] = {};
          std::u16string Widened = Widen(Format);
          std::memcpy(WideFormat + Offset, Widened.c_str(), (Widened.size() + 1) * sizeof(CHAR16));
          CHAR16 WideOut[128];
          EXPECT_EQ(UnicodeFormat(WideOut, sizeof(WideOut), WideFormat + Offset, "xyz"), Expected.size());
          EXPECT_EQ(std::u16string(WideOut), Widen(Expected));
        }
      }
    }
  }
  // UTF-16 format characters whose low byte alone would end a run do not.
  CHAR16 Out[32];
  EXPECT_EQ(UnicodeFormat(Out, sizeof(Out), u"a\u0125b\u010Ac\u010Dd\u0100e"), 9u);
  EXPECT_EQ(std::u16string(Out), u"a\u0125b\u010Ac\u010Dd\u0100e");
}

// The engine's other two combinations of format and output kinds: an 8-bit
// output keeps the low byte, a UTF-16 output zero-extends 8-bit text.
TEST(PrintLibTest, MixedFormatAndOutputKinds) {
  CHAR8 Text[32];
  EXPECT_EQ(Engine(Text, sizeof(Text), FORMAT_STRING_UNICODE, u"x\u0141%c%s\n", 0x263A, u"\u0142z"), 7u);
  EXPECT_STREQ(Text, "xA:Bz\r\n");

  CHAR16 Wide[32];
  EXPECT_EQ(Engine(Wide, 32, FORMAT_OUTPUT_UNICODE, "\xE9%a%5d", "\xC4", 12), 7u);
  EXPECT_EQ(std::u16string(Wide), u"\u00E9\u00C4   12");
}

TEST(PrintLibTest, ValueToUnicode) {
  struct VALUE_CASE {
    UINTN Flags;
    INT64 Value;
    UINTN Width;
    const char16_t *Expected;
  } Cases[] = {
      {VALUE_HEX | VALUE_ZERO_PAD, 10, 2, u"0A"},
      {VALUE_HEX | VALUE_ZERO_PAD, 0x41, 4, u"0041"},
      {VALUE_HEX, 0xBEEF, 0, u"BEEF"},
      {VALUE_HEX, -1, 0, u"FFFFFFFFFFFFFFFF"},
      {0, 12345, 0, u"12345"},
      {0, -12345, 0, u"-12345"},
      {0, 0, 0, u"0"},
      {0, INT64_MIN, 0, u"-9223372036854775808"},
      {VALUE_LEFT_JUSTIFY, 42, 5, u"42"},
      {VALUE_ZERO_PAD, 5, 0, u"5"},
      {VALUE_ZERO_PAD, -42, 5, u"-0042"},
      {VALUE_ZERO_PAD, 123456, 3, u"123"},
      {0, 123456, 3, u"123"},
      {0, -5, 1, u"-"},
      {VALUE_COMMA, 1234567, 0, u"1,234,567"},
      {VALUE_COMMA, -1234567, 0, u"-1,234,567"},
      {VALUE_COMMA | VALUE_ZERO_PAD, 1234, 12, u"1,234"},
  };
  for (const VALUE_CASE &Case : Cases) {
    SCOPED_TRACE(testing::Message() << "flags " << Case.Flags << " value " << Case.Value << " width " << Case.Width);
    CHAR16 Buffer[MAXIMUM_VALUE_CHARACTERS + 4];
    std::fill(std::begin(Buffer), std::end(Buffer), u'#');
    UINTN Count = ValueToUnicode(Buffer, Case.Flags, Case.Value, Case.Width);
    EXPECT_EQ(std::u16string(Buffer), Case.Expected);
    EXPECT_EQ(Count, std::u16string(Case.Expected).size());
  }
}

}  // namespace
