// FormatEngine: the one formatting walk behind every PrintLib entry point,
// and the status texts of %r.
#include "PrintLibInternal.h"

#include <Library/BaseLib.h>

const CHAR8 StatusTextTable[STATUS_TEXT_COUNT][STATUS_TEXT_SIZE] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};

namespace {

// Per-conversion flags.
constexpr UINTN kLeftJustify = 0x001;
constexpr UINTN kSignPrefix = 0x002;
constexpr UINTN kBlankPrefix = 0x004;
constexpr UINTN kComma = 0x008;
constexpr UINTN kLong = 0x010;
constexpr UINTN kZeroFill = 0x020;
constexpr UINTN kUnsigned = 0x040;
constexpr UINTN kHex = 0x080;
constexpr UINTN kWidthGiven = 0x100;
constexpr UINTN kPrecisionGiven = 0x200;

constexpr CHAR8 kHexDigits[] = "0123456789ABCDEF";
constexpr CHAR8 kNullString[] = "<null string>";
constexpr CHAR8 kNullGuid[] = "<null guid>";
constexpr CHAR8 kNullTime[] = "<null time>";
constexpr CHAR8 kCrLf[] = "\r\n";
constexpr CHAR8 kCr[] = "\r";

// Reads a format or text character as an unsigned code: for 8-bit text only
// the byte counts.
inline CHAR16 CodeOf(CHAR8 Character) { return static_cast<UINT8>(Character); }
inline CHAR16 CodeOf(CHAR16 Character) { return Character; }

// Text is scanned and converted a 64-bit word at a time: eight 8-bit or
// four 16-bit characters a step. Words are only ever loaded from aligned
// addresses (the images run with the MMU off, where an unaligned access
// faults), so a scan may read past a text's terminator up to the end of the
// word that holds it, never into another word; the sanitizer, which checks
// whole objects, is told not to watch those loads (only in builds that it
// watches, since the attribute also keeps a routine out of line).
#if defined(__SANITIZE_ADDRESS__)
#define PRINT_WORD_SCAN __attribute__((no_sanitize("address")))
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PRINT_WORD_SCAN __attribute__((no_sanitize("address")))
#endif
#endif
#ifndef PRINT_WORD_SCAN
#define PRINT_WORD_SCAN
#endif
constexpr UINTN kWordBytes = sizeof(UINT64);
// Texts of known length shorter than this are copied a character at a time.
constexpr UINTN kWordCopy = 16;
// Literal runs up to this long are searched a character at a time.
constexpr UINTN kShortRun = 16;

template <typename CHAR>
constexpr UINT64 LaneOnes = sizeof(CHAR) == 1 ? 0x0101010101010101ull : 0x0001000100010001ull;
template <typename CHAR>
constexpr UINT64 LaneHighs = LaneOnes<CHAR> << (8 * sizeof(CHAR) - 1);

// The top bit of every lane of Word whose character is below Limit (at
// most half the lane's range): exact for the lowest such lane, which is the
// first in memory on this little-endian machine; the borrow of that lane
// may flag lanes above it.
template <typename CHAR>
inline UINT64 LanesBelow(UINT64 Word, UINT64 Limit) {
  return (Word - LaneOnes<CHAR> * Limit) & ~Word & LaneHighs<CHAR>;
}

template <typename CHAR>
inline UINTN FirstLane(UINT64 Lanes) {
  return static_cast<UINTN>(__builtin_ctzll(Lanes)) / (8 * sizeof(CHAR));
}

template <typename CHAR>
inline bool WordAligned(const CHAR *Text) {
  return (reinterpret_cast<UINTN>(Text) & (kWordBytes - 1)) == 0;
}

PRINT_WORD_SCAN inline UINT64 AlignedWord(UINTN Address) { return *reinterpret_cast<const UINT64 *>(Address); }

inline void StoreAlignedWord(VOID *Dest, UINT64 Word) { *static_cast<UINT64 *>(Dest) = Word; }

// Four 8-bit characters (the low half of Word) zero-extended to 16 bits.
inline UINT64 WidenFour(UINT64 Word) {
  Word &= 0xFFFFFFFFull;
  Word = (Word | (Word << 16)) & 0x0000FFFF0000FFFFull;
  return (Word | (Word << 8)) & 0x00FF00FF00FF00FFull;
}

// The low bytes of four 16-bit characters, in the low half of the result.
inline UINT64 NarrowFour(UINT64 Word) {
  Word &= 0x00FF00FF00FF00FFull;
  Word = (Word | (Word >> 8)) & 0x0000FFFF0000FFFFull;
  return (Word | (Word >> 16)) & 0xFFFFFFFFull;
}

// Where the characters go. Buffer is null in count-only mode, where Count
// grows without limit.
template <typename OUT_CHAR>
struct FORMAT_OUTPUT {
  OUT_CHAR *Buffer;
  UINTN Limit;
  UINTN Count;
};

template <typename OUT_CHAR>
inline bool OutputFull(const FORMAT_OUTPUT<OUT_CHAR> &Out) {
  return Out.Buffer != nullptr && Out.Count >= Out.Limit;
}

// An 8-bit output keeps the low byte of a UTF-16 character; a UTF-16 output
// zero-extends an 8-bit one.
template <typename OUT_CHAR>
inline void OutputChar(FORMAT_OUTPUT<OUT_CHAR> &Out, CHAR16 Character) {
  if (Out.Buffer == nullptr) {
    Out.Count++;
  } else if (Out.Count < Out.Limit) {
    Out.Buffer[Out.Count++] = static_cast<OUT_CHAR>(Character);
  }
}

template <typename OUT_CHAR>
inline void OutputFill(FORMAT_OUTPUT<OUT_CHAR> &Out, CHAR16 Character, UINTN Repeat) {
  if (Out.Buffer == nullptr) {
    Out.Count += Repeat;
    return;
  }
  UINTN Room = Out.Limit - Out.Count;
  if (Repeat > Room) {
    Repeat = Room;
  }
  OUT_CHAR *Dest = Out.Buffer + Out.Count;
  for (UINTN Index = 0; Index < Repeat; Index++) {
    Dest[Index] = static_cast<OUT_CHAR>(Character);
  }
  Out.Count += Repeat;
}

// A format character that ends a run of plain ones: '%', a line break or
// the format's end.
inline bool EndsLiteralRun(CHAR16 Character) {
  return Character <= '%' && (Character == '%' || Character == '\r' || Character == '\n' || Character == 0);
}

// What ends a run of characters: nothing (a text of known length), the
// terminator of a text argument, or what ends a literal run of the format
// (characters below 0x0E, which take in the terminator and the line
// breaks, or '%'). Lanes flags every lane of a word that may hold an end;
// Ends is the exact test of one character.
struct NO_END {
  template <typename CHAR>
  static UINT64 Lanes(UINT64) {
    return 0;
  }
  static bool Ends(CHAR16) { return false; }
};

struct TEXT_END {
  template <typename CHAR>
  static UINT64 Lanes(UINT64 Word) {
    return LanesBelow<CHAR>(Word, 1);
  }
  static bool Ends(CHAR16 Character) { return Character == 0; }
};

struct RUN_END {
  template <typename CHAR>
  static UINT64 Lanes(UINT64 Word) {
    return LanesBelow<CHAR>(Word, 0x0E) | LanesBelow<CHAR>(Word ^ (LaneOnes<CHAR> * '%'), 1);
  }
  static bool Ends(CHAR16 Character) { return EndsLiteralRun(Character); }
};

// Reads a text eight bytes at a time, each put together from the aligned
// words it overlaps (two unless the text is aligned, SHIFTED false). A word
// is loaded only once the word before it was found free of ends, so no word
// that holds nothing of the text is read; Next fails at the first word that
// may hold an end. Lanes before the text's start may be flagged as well,
// which only ends the reading early.
template <typename END, typename CHAR, bool SHIFTED>
struct WORD_READER {
  UINTN Aligned;
  UINTN Shift;
  UINT64 Low;

  // FALSE when the first word may already hold an end.
  PRINT_WORD_SCAN bool Start(const CHAR *Text) {
    Aligned = reinterpret_cast<UINTN>(Text) & ~(kWordBytes - 1);
    Shift = (reinterpret_cast<UINTN>(Text) & (kWordBytes - 1)) * 8;
    if constexpr (SHIFTED) {
      Low = AlignedWord(Aligned);
      return END::template Lanes<CHAR>(Low) >> Shift == 0;
    }
    return true;
  }

  PRINT_WORD_SCAN bool Next(UINT64 &Word) {
    Aligned += kWordBytes;
    if constexpr (SHIFTED) {
      UINT64 High = AlignedWord(Aligned);
      Word = (Low >> Shift) | (High << (64 - Shift));
      Low = High;
      return END::template Lanes<CHAR>(High) == 0;
    }
    Word = AlignedWord(Aligned - kWordBytes);
    return END::template Lanes<CHAR>(Word) == 0;
  }
};

// Stores the first Characters (less than a word's worth) of Word at an
// aligned Dest, largest pieces first so that each store stays aligned.
template <typename CHAR>
inline UINTN StoreWordPrefix(CHAR *Dest, UINT64 Word, UINTN Characters) {
  UINTN Bytes = Characters * sizeof(CHAR);
  UINTN Address = reinterpret_cast<UINTN>(Dest);
  if ((Bytes & 4) != 0) {
    *reinterpret_cast<UINT32 *>(Address) = static_cast<UINT32>(Word);
    Word >>= 32;
    Address += 4;
  }
  if ((Bytes & 2) != 0) {
    *reinterpret_cast<UINT16 *>(Address) = static_cast<UINT16>(Word);
    Word >>= 16;
    Address += 2;
  }
  if ((Bytes & 1) != 0) {
    *reinterpret_cast<UINT8 *>(Address) = static_cast<UINT8>(Word);
  }
  return Characters;
}

// The word steps of CopyRun from an aligned Dest: eight 8-bit or four
// 16-bit output characters a step. Returns the characters copied.
template <typename END, bool SHIFTED, typename OUT_CHAR, typename TEXT_CHAR>
PRINT_WORD_SCAN UINTN CopyWords(OUT_CHAR *Dest, const TEXT_CHAR *Text, UINTN Room) {
  constexpr UINTN Step = kWordBytes / (sizeof(OUT_CHAR) < sizeof(TEXT_CHAR) ? sizeof(OUT_CHAR) : sizeof(TEXT_CHAR));
  WORD_READER<END, TEXT_CHAR, SHIFTED> Reader;
  UINTN Count = 0;
  if (!Reader.Start(Text)) {
    return 0;
  }
  for (UINT64 Word; Room - Count >= Step; Count += Step) {
    if (!Reader.Next(Word)) {
      // Word holds only loaded characters; the first it flags is the
      // first that may end the run, and those before it go out at once.
      if constexpr (sizeof(OUT_CHAR) == sizeof(TEXT_CHAR)) {
        UINT64 Ends = END::template Lanes<TEXT_CHAR>(Word);
        if (Ends != 0) {
          Count += StoreWordPrefix(Dest + Count, Word, FirstLane<TEXT_CHAR>(Ends));
        } else {
          StoreAlignedWord(Dest + Count, Word);
          Count += Step;
        }
      }
      break;
    }
    if constexpr (sizeof(OUT_CHAR) == sizeof(TEXT_CHAR)) {
      StoreAlignedWord(Dest + Count, Word);
    } else if constexpr (sizeof(OUT_CHAR) > sizeof(TEXT_CHAR)) {
      StoreAlignedWord(Dest + Count, WidenFour(Word));
      StoreAlignedWord(Dest + Count + 4, WidenFour(Word >> 32));
    } else {
      UINT64 Second;
      if (!Reader.Next(Second)) {
        break;
      }
      StoreAlignedWord(Dest + Count, NarrowFour(Word) | (NarrowFour(Second) << 32));
    }
  }
  return Count;
}

// Copies characters of Text to Dest, converting them to the output's width,
// up to the first that END ends the run with or Room of them, in one pass;
// returns how many. Once Dest is aligned the copy goes a word at a time.
template <typename END, typename OUT_CHAR, typename TEXT_CHAR>
PRINT_WORD_SCAN UINTN CopyRun(OUT_CHAR *Dest, const TEXT_CHAR *Text, UINTN Room) {
  UINTN Count = 0;
  for (; !WordAligned(Dest + Count); Count++) {
    if (Count == Room || END::Ends(CodeOf(Text[Count]))) {
      return Count;
    }
    Dest[Count] = static_cast<OUT_CHAR>(CodeOf(Text[Count]));
  }
  if (Room - Count >= kWordBytes / sizeof(OUT_CHAR)) {
    if (WordAligned(Text + Count)) {
      Count += CopyWords<END, false>(Dest + Count, Text + Count, Room - Count);
    } else if ((reinterpret_cast<UINTN>(Text) & (sizeof(TEXT_CHAR) - 1)) == 0) {
      Count += CopyWords<END, true>(Dest + Count, Text + Count, Room - Count);
    }
  }
  for (; Count < Room && !END::Ends(CodeOf(Text[Count])); Count++) {
    Dest[Count] = static_cast<OUT_CHAR>(CodeOf(Text[Count]));
  }
  return Count;
}

template <typename OUT_CHAR, typename TEXT_CHAR>
inline void OutputText(FORMAT_OUTPUT<OUT_CHAR> &Out, const TEXT_CHAR *Text, UINTN Length) {
  if (Out.Buffer == nullptr) {
    Out.Count += Length;
    return;
  }
  UINTN Room = Out.Limit - Out.Count;
  if (Length > Room) {
    Length = Room;
  }
  // Below a few words the word steps cost more than they save.
  if (Length >= kWordCopy) {
    Out.Count += CopyRun<NO_END>(Out.Buffer + Out.Count, Text, Length);
    return;
  }
  OUT_CHAR *Dest = Out.Buffer + Out.Count;
  for (UINTN Index = 0; Index < Length; Index++) {
    Dest[Index] = static_cast<OUT_CHAR>(CodeOf(Text[Index]));
  }
  Out.Count += Length;
}

// Characters of a zero-terminated text, at most Maximum of them (the text
// may end without a terminator after Maximum characters, so a bounded
// count goes one character at a time).
template <typename TEXT_CHAR>
PRINT_WORD_SCAN UINTN TextLength(const TEXT_CHAR *Text, UINTN Maximum) {
  const TEXT_CHAR *End = Text;
  if (Maximum != MAX_UINTN) {
    while (static_cast<UINTN>(End - Text) < Maximum && *End != 0) {
      End++;
    }
    return static_cast<UINTN>(End - Text);
  }
  // A misaligned UTF-16 text (outside the invariant) is counted plainly.
  for (; !WordAligned(End); End++) {
    if (*End == 0 || (reinterpret_cast<UINTN>(End) & (sizeof(TEXT_CHAR) - 1)) != 0) {
      while (*End != 0) {
        End++;
      }
      return static_cast<UINTN>(End - Text);
    }
  }
  for (;; End += kWordBytes / sizeof(TEXT_CHAR)) {
    UINT64 Zeros = LanesBelow<TEXT_CHAR>(AlignedWord(reinterpret_cast<UINTN>(End)), 1);
    if (Zeros != 0) {
      return static_cast<UINTN>(End - Text) + FirstLane<TEXT_CHAR>(Zeros);
    }
  }
}

// The end of a run of plain format characters. Only a word that may hold
// one is looked at character by character.
template <typename FORMAT_CHAR>
PRINT_WORD_SCAN const FORMAT_CHAR *LongLiteralRunEnd(const FORMAT_CHAR *Format) {
  for (; !WordAligned(Format); Format++) {
    if (EndsLiteralRun(CodeOf(*Format))) {
      return Format;
    }
    if ((reinterpret_cast<UINTN>(Format) & (sizeof(FORMAT_CHAR) - 1)) != 0) {
      while (!EndsLiteralRun(CodeOf(*Format))) {
        Format++;
      }
      return Format;
    }
  }
  constexpr UINTN PerWord = kWordBytes / sizeof(FORMAT_CHAR);
  for (;; Format += PerWord) {
    UINT64 Word = AlignedWord(reinterpret_cast<UINTN>(Format));
    UINT64 Candidates = RUN_END::Lanes<FORMAT_CHAR>(Word);
    if (Candidates == 0) {
      continue;
    }
    for (UINTN Index = FirstLane<FORMAT_CHAR>(Candidates); Index < PerWord; Index++) {
      if (EndsLiteralRun(CodeOf(Format[Index]))) {
        return Format + Index;
      }
    }
  }
}

// Most runs between conversions are short: their first characters are
// looked at one by one, here, before a longer run is searched word by word.
template <typename FORMAT_CHAR>
inline const FORMAT_CHAR *LiteralRunEnd(const FORMAT_CHAR *Format) {
  for (UINTN Index = 0; Index < kShortRun; Index++, Format++) {
    if (EndsLiteralRun(CodeOf(*Format))) {
      return Format;
    }
  }
  return LongLiteralRunEnd(Format);
}

// Copies a run of plain format characters while finding its end: the
// first few one by one, since most runs are short, the rest a word at a
// time. Returns where the run ends (or where the output filled up).
template <typename OUT_CHAR, typename FORMAT_CHAR>
inline const FORMAT_CHAR *OutputLiteralRun(FORMAT_OUTPUT<OUT_CHAR> &Out, const FORMAT_CHAR *Format) {
  OUT_CHAR *Dest = Out.Buffer + Out.Count;
  UINTN Room = Out.Limit - Out.Count;
  UINTN Short = Room < kShortRun ? Room : kShortRun;
  UINTN Count = 0;
  for (; Count < Short; Count++) {
    CHAR16 Character = CodeOf(Format[Count]);
    if (EndsLiteralRun(Character)) {
      Out.Count += Count;
      return Format + Count;
    }
    Dest[Count] = static_cast<OUT_CHAR>(Character);
  }
  if (Count < Room) {
    Count += CopyRun<RUN_END>(Dest + Count, Format + Count, Room - Count);
  }
  Out.Count += Count;
  return Format + Count;
}

// Lays out one item: width padding, prefix, precision fill, the text, and
// trailing width padding for left-justified items. ItemLength counts the
// prefix and the text; Span is the larger of precision and ItemLength.
template <typename OUT_CHAR, typename TEXT_CHAR>
void OutputItem(FORMAT_OUTPUT<OUT_CHAR> &Out, UINTN Flags, UINTN Width, CHAR16 Prefix, CHAR16 PrecisionFill, UINTN Span,
                const TEXT_CHAR *Text, UINTN TextLength) {
  UINTN ItemLength = TextLength + (Prefix != 0 ? 1 : 0);
  bool Pad = (Flags & kWidthGiven) != 0 && Width > Span;
  if (Pad && (Flags & kLeftJustify) == 0) {
    OutputFill(Out, ' ', Width - Span);
  }
  if (Prefix != 0) {
    OutputChar(Out, Prefix);
  }
  OutputFill(Out, PrecisionFill, Span - ItemLength);
  OutputText(Out, Text, TextLength);
  if (Pad && (Flags & kLeftJustify) != 0) {
    OutputFill(Out, ' ', Width - Span);
  }
}

// Appends Value as exactly Digits hexadecimal digits (Digits <= 16).
inline void AppendHex(CHAR8 *Text, UINTN &Position, UINT64 Value, UINTN Digits) {
  for (UINTN Index = Digits; Index > 0; Index--) {
    Text[Position + Index - 1] = kHexDigits[Value & 0xF];
    Value >>= 4;
  }
  Position += Digits;
}

// Appends Value in decimal with at least MinimumDigits digits.
inline void AppendDecimal(CHAR8 *Text, UINTN &Position, UINT64 Value, UINTN MinimumDigits) {
  CHAR8 Digits[FORMAT_TEXT_BUFFER_SIZE];
  CHAR8 *End = Digits + sizeof(Digits);
  CHAR8 *First = PrintLibValueDigits(End, Value, FALSE, FALSE);
  for (UINTN Length = static_cast<UINTN>(End - First); Length < MinimumDigits; Length++) {
    Text[Position++] = '0';
  }
  while (First < End) {
    Text[Position++] = *First++;
  }
}

// "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x"; the GUID may sit at
// any address.
UINTN FormatGuidText(CHAR8 *Text, const EFI_GUID *Guid) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Guid);
  UINTN Position = 0;
  // Fields are reached through byte offsets: member access would already
  // assume an aligned record.
  AppendHex(Text, Position, ReadUnaligned32(static_cast<const UINT32 *>(static_cast<const VOID *>(Bytes))), 8);
  Text[Position++] = '-';
  AppendHex(Text, Position, ReadUnaligned16(static_cast<const UINT16 *>(static_cast<const VOID *>(Bytes + 4))), 4);
  Text[Position++] = '-';
  AppendHex(Text, Position, ReadUnaligned16(static_cast<const UINT16 *>(static_cast<const VOID *>(Bytes + 6))), 4);
  Text[Position++] = '-';
  for (UINTN Index = 0; Index < 8; Index++) {
    if (Index == 2) {
      Text[Position++] = '-';
    }
    AppendHex(Text, Position, Bytes[8 + Index], 2);
  }
  Text[Position] = 0;
  return Position;
}

// "%02d/%02d/%04d  %02d:%02d" of Month, Day, Year, Hour, Minute.
UINTN FormatTimeText(CHAR8 *Text, const EFI_TIME *Time) {
  UINTN Position = 0;
  AppendDecimal(Text, Position, Time->Month, 2);
  Text[Position++] = '/';
  AppendDecimal(Text, Position, Time->Day, 2);
  Text[Position++] = '/';
  AppendDecimal(Text, Position, Time->Year, 4);
  Text[Position++] = ' ';
  Text[Position++] = ' ';
  AppendDecimal(Text, Position, Time->Hour, 2);
  Text[Position++] = ':';
  AppendDecimal(Text, Position, Time->Minute, 2);
  Text[Position] = 0;
  return Position;
}

// The table text of a status, or "%08X" of it (its low 32 bits) when the
// table has none.
const CHAR8 *StatusText(CHAR8 *Text, EFI_STATUS Status) {
  if ((Status & MAX_BIT) != 0) {
    UINTN Number = Status & ~MAX_BIT;
    if (Number >= 1 && Number <= 33) {
      return StatusTextTable[Number + 5];
    }
  } else if (Status <= 5) {
    return StatusTextTable[Status];
  }
  UINTN Position = 0;
  AppendHex(Text, Position, Status & 0xFFFFFFFFu, 8);
  Text[Position] = 0;
  return Text;
}

// One conversion as written: its flags, width, precision and the character
// that ends it.
struct FORMAT_SPEC {
  UINTN Flags;
  UINTN Width;
  UINTN Precision;
  CHAR16 Conversion;
};

// Reads flags, width and precision after a '%' (a '*' takes its value from
// the arguments) up to the conversion character. FALSE when the format
// ends first: a conversion cut off that way prints nothing.
template <typename FORMAT_CHAR>
bool FormatParseSpec(const FORMAT_CHAR *&Format, VA_LIST *Marker, FORMAT_SPEC &Spec) {
  Spec.Flags = 0;
  Spec.Width = 0;
  Spec.Precision = 1;
  for (;;) {
    CHAR16 Character = CodeOf(*Format);
    if (Character == 0) {
      return false;
    }
    Format++;
    UINTN Value;
    switch (Character) {
      case '-':
        Spec.Flags |= kLeftJustify;
        continue;
      case '+':
        Spec.Flags |= kSignPrefix;
        continue;
      case ' ':
        Spec.Flags |= kBlankPrefix;
        continue;
      case ',':
        Spec.Flags |= kComma;
        continue;
      case 'l':
      case 'L':
        Spec.Flags |= kLong;
        continue;
      case '.':
        Spec.Flags |= kPrecisionGiven;
        continue;
      case '*':
        Value = VA_ARG(*Marker, UINTN);
        break;
      default:
        if (Character < '0' || Character > '9') {
          Spec.Conversion = Character;
          return true;
        }
        if (Character == '0' && (Spec.Flags & kPrecisionGiven) == 0) {
          Spec.Flags |= kZeroFill;
        }
        Value = Character - '0';
        while (CodeOf(*Format) >= '0' && CodeOf(*Format) <= '9') {
          Value = Value * 10 + (CodeOf(*Format) - '0');
          Format++;
        }
        break;
    }
    if ((Spec.Flags & kPrecisionGiven) != 0) {
      Spec.Precision = Value;
    } else {
      Spec.Width = Value;
      Spec.Flags |= kWidthGiven;
    }
  }
}

// The text an item prints: 8-bit in Narrow or UTF-16 in Wide; neither for
// a number.
struct FORMAT_TEXT {
  const CHAR8 *Narrow;
  const CHAR16 *Wide;
};

// Converts every item but a number into its text, taking its argument;
// numbers only have their flags adjusted. Scratch holds texts built here,
// Single a one-character text.
template <typename FORMAT_CHAR>
FORMAT_TEXT FormatConvert(FORMAT_SPEC &Spec, const FORMAT_CHAR *&Format, VA_LIST *Marker, CHAR8 *Scratch,
                          CHAR16 *Single) {
  FORMAT_TEXT Text = {nullptr, nullptr};
  switch (Spec.Conversion) {
    case 'p':
      Spec.Flags &= ~(kBlankPrefix | kSignPrefix | kZeroFill | kLong);
      Spec.Flags |= kLong | kZeroFill | kHex;
      break;
    case 'X':
      Spec.Flags |= kZeroFill | kHex;
      break;
    case 'x':
      Spec.Flags |= kHex;
      break;
    case 'u':
      Spec.Flags &= ~kSignPrefix;
      Spec.Flags |= kUnsigned;
      break;
    case 'd':
      break;
    case 's':
    case 'S':
      Text.Wide = VA_ARG(*Marker, const CHAR16 *);
      if (Text.Wide == nullptr) {
        Text.Narrow = kNullString;
      }
      break;
    case 'a':
      Text.Narrow = VA_ARG(*Marker, const CHAR8 *);
      if (Text.Narrow == nullptr) {
        Text.Narrow = kNullString;
      }
      break;
    case 'c':
      Single[0] = static_cast<CHAR16>(VA_ARG(*Marker, UINT64) & 0xFFFF);
      Text.Wide = Single;
      break;
    case 'g': {
      const EFI_GUID *Guid = VA_ARG(*Marker, const EFI_GUID *);
      if (Guid == nullptr) {
        Text.Narrow = kNullGuid;
      } else {
        FormatGuidText(Scratch, Guid);
        Text.Narrow = Scratch;
      }
      break;
    }
    case 't': {
      const EFI_TIME *Time = VA_ARG(*Marker, const EFI_TIME *);
      if (Time == nullptr) {
        Text.Narrow = kNullTime;
      } else {
        FormatTimeText(Scratch, Time);
        Text.Narrow = Scratch;
      }
      break;
    }
    case 'r':
      Text.Narrow = StatusText(Scratch, VA_ARG(*Marker, EFI_STATUS));
      break;
    case '\r':
      if (CodeOf(*Format) == '\n') {
        Format++;
        Text.Narrow = kCrLf;
      } else {
        Text.Narrow = kCr;
      }
      break;
    case '\n':
      Text.Narrow = kCrLf;
      if (CodeOf(*Format) == '\r') {
        Format++;
      }
      break;
    default:
      Single[0] = Spec.Conversion;
      Text.Wide = Single;
      break;
  }
  return Text;
}

// A text item, cut at the precision when one is given.
template <typename OUT_CHAR, typename TEXT_CHAR>
void FormatEmitText(FORMAT_OUTPUT<OUT_CHAR> &Out, const FORMAT_SPEC &Spec, const TEXT_CHAR *Text) {
  bool Cut = (Spec.Flags & kPrecisionGiven) != 0;
  // Nothing to lay out: the text goes out as it is found.
  if ((Spec.Flags & (kPrecisionGiven | kWidthGiven)) == 0 && Out.Buffer != nullptr) {
    Out.Count += CopyRun<TEXT_END>(Out.Buffer + Out.Count, Text, Out.Limit - Out.Count);
    return;
  }
  UINTN Length = TextLength(Text, Cut ? Spec.Precision : MAX_UINTN);
  UINTN Span = Cut && Spec.Precision > Length ? Spec.Precision : Length;
  OutputItem(Out, Spec.Flags, Spec.Width, 0, ' ', Span, Text, Length);
}

// The commonest conversions, a text without flags, width or precision
// ("%a", "%s"), go out without the general parse. FALSE for any other.
template <typename OUT_CHAR, typename FORMAT_CHAR>
inline bool FormatPlainText(FORMAT_OUTPUT<OUT_CHAR> &Out, const FORMAT_CHAR *&Format, VA_LIST *Marker) {
  CHAR16 Conversion = CodeOf(*Format);
  if (Out.Buffer == nullptr || (Conversion != 'a' && Conversion != 's' && Conversion != 'S')) {
    return false;
  }
  Format++;
  OUT_CHAR *Dest = Out.Buffer + Out.Count;
  UINTN Room = Out.Limit - Out.Count;
  if (Conversion == 'a') {
    const CHAR8 *Text = VA_ARG(*Marker, const CHAR8 *);
    Out.Count += CopyRun<TEXT_END>(Dest, Text != nullptr ? Text : kNullString, Room);
    return true;
  }
  const CHAR16 *Text = VA_ARG(*Marker, const CHAR16 *);
  Out.Count += Text != nullptr ? CopyRun<TEXT_END>(Dest, Text, Room) : CopyRun<TEXT_END>(Dest, kNullString, Room);
  return true;
}

// A number: 32-bit unless 'l', signed only for 'd'; the sign or blank
// prefix, zero fill and thousands commas as the flags ask.
template <typename OUT_CHAR>
void FormatEmitNumber(FORMAT_OUTPUT<OUT_CHAR> &Out, FORMAT_SPEC Spec, UINT64 Raw, CHAR8 *Scratch) {
  UINTN Flags = Spec.Flags;
  UINTN Precision = Spec.Precision;
  bool Signed = (Flags & (kHex | kUnsigned)) == 0;
  if ((Flags & kLong) == 0) {
    Raw = static_cast<UINT32>(Raw);
    if (Signed) {
      Raw = static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(Raw)));
    }
  }
  bool Negative = Signed && static_cast<INT64>(Raw) < 0;
  UINT64 Magnitude = Negative ? 0 - Raw : Raw;

  bool Comma = (Flags & (kComma | kHex)) == kComma;
  if (Comma) {
    Flags &= ~kZeroFill;
    Precision = 1;
  }
  CHAR8 *End = Scratch + FORMAT_TEXT_BUFFER_SIZE;
  CHAR8 *Digits = End;
  if (Magnitude != 0 || Precision != 0) {
    Digits = PrintLibValueDigits(End, Magnitude, (Flags & kHex) != 0, Comma);
  }
  UINTN Length = static_cast<UINTN>(End - Digits);

  CHAR16 Prefix = 0;
  if (Negative) {
    Prefix = '-';
  } else if ((Flags & kSignPrefix) != 0) {
    Prefix = '+';
  } else if ((Flags & kBlankPrefix) != 0) {
    Prefix = ' ';
  }
  if (Prefix != 0 && Precision != MAX_UINTN) {
    Precision++;
  }
  if ((Flags & (kZeroFill | kWidthGiven | kLeftJustify | kPrecisionGiven)) == (kZeroFill | kWidthGiven)) {
    Precision = Spec.Width;
  }
  UINTN ItemLength = Length + (Prefix != 0 ? 1 : 0);
  UINTN Span = Precision > ItemLength ? Precision : ItemLength;
  OutputItem(Out, Flags, Spec.Width, Prefix, '0', Span, Digits, Length);
}

// A line break of the format: '\n' and the pairs "\r\n" and "\n\r" become
// "\r\n"; a lone '\r' stays itself.
template <typename OUT_CHAR, typename FORMAT_CHAR>
void FormatEmitLineBreak(FORMAT_OUTPUT<OUT_CHAR> &Out, CHAR16 Character, const FORMAT_CHAR *&Format) {
  if (Character == '\r') {
    OutputChar(Out, '\r');
    if (CodeOf(*Format) == '\n') {
      OutputChar(Out, '\n');
      Format++;
    }
  } else {
    OutputChar(Out, '\r');
    OutputChar(Out, '\n');
    if (CodeOf(*Format) == '\r') {
      Format++;
    }
  }
}

// The walk: literal characters and conversions, until the format ends or
// the buffer is full; the result is zero-terminated.
template <typename FORMAT_CHAR, typename OUT_CHAR>
UINTN FormatWalk(OUT_CHAR *Buffer, UINTN Limit, const FORMAT_CHAR *Format, VA_LIST Marker) {
  FORMAT_OUTPUT<OUT_CHAR> Out = {Buffer, Limit, 0};
  CHAR8 Scratch[FORMAT_TEXT_BUFFER_SIZE];
  VA_LIST Args;
  VA_COPY(Args, Marker);
  while (!OutputFull(Out)) {
    CHAR16 Character = CodeOf(*Format);
    if (Character == 0) {
      break;
    }
    if (Character != '%' && Character != '\r' && Character != '\n') {
      if (Out.Buffer != nullptr) {
        Format = OutputLiteralRun(Out, Format);
        continue;
      }
      // Counting only: the run is measured.
      const FORMAT_CHAR *Run = Format;
      Format = LiteralRunEnd(Format + 1);
      OutputText(Out, Run, static_cast<UINTN>(Format - Run));
      continue;
    }
    Format++;
    if (Character != '%') {
      FormatEmitLineBreak(Out, Character, Format);
      continue;
    }
    if (FormatPlainText(Out, Format, &Args)) {
      continue;
    }
    FORMAT_SPEC Spec;
    if (!FormatParseSpec(Format, &Args, Spec)) {
      break;
    }
    CHAR16 Single[2] = {0, 0};
    FORMAT_TEXT Text = FormatConvert(Spec, Format, &Args, Scratch, Single);
    if (Text.Narrow != nullptr) {
      FormatEmitText(Out, Spec, Text.Narrow);
    } else if (Text.Wide != nullptr) {
      FormatEmitText(Out, Spec, Text.Wide);
    } else {
      FormatEmitNumber(Out, Spec, VA_ARG(Args, UINT64), Scratch);
    }
  }
  VA_END(Args);
  if (Out.Buffer != nullptr) {
    Out.Buffer[Out.Count] = 0;
  }
  return Out.Count;
}

template <typename OUT_CHAR>
UINTN FormatWithOutput(OUT_CHAR *Buffer, UINTN Limit, UINTN Mode, const VOID *Format, VA_LIST Marker) {
  if ((Mode & FORMAT_STRING_UNICODE) != 0) {
    return FormatWalk(Buffer, Limit, static_cast<const CHAR16 *>(Format), Marker);
  }
  return FormatWalk(Buffer, Limit, static_cast<const CHAR8 *>(Format), Marker);
}

}  // namespace

CHAR8 *PrintLibValueDigits(CHAR8 *End, UINT64 Value, BOOLEAN Hex, BOOLEAN Comma) {
  CHAR8 *First = End;
  if (Hex) {
    do {
      *--First = kHexDigits[Value & 0xF];
      Value >>= 4;
    } while (Value != 0);
    return First;
  }
  UINTN Group = 0;
  do {
    if (Comma && Group == 3) {
      *--First = ',';
      Group = 0;
    }
    *--First = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
    Group++;
  } while (Value != 0);
  return First;
}

UINTN FormatEngine(VOID *Buffer, UINTN BufferSize, UINTN Mode, const VOID *Format, VA_LIST Marker) {
  if ((Mode & FORMAT_COUNT_ONLY) != 0) {
    return FormatWithOutput(static_cast<CHAR16 *>(nullptr), 0, Mode, Format, Marker);
  }
  if (BufferSize == 0 || Buffer == nullptr) {
    return 0;
  }
  if ((Mode & FORMAT_OUTPUT_UNICODE) != 0) {
    return FormatWithOutput(static_cast<CHAR16 *>(Buffer), BufferSize - 1, Mode, Format, Marker);
  }
  return FormatWithOutput(static_cast<CHAR8 *>(Buffer), BufferSize - 1, Mode, Format, Marker);
}
