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
  for (UINTN Index = 0; Index < Repeat; Index++) {
    Out.Buffer[Out.Count++] = static_cast<OUT_CHAR>(Character);
  }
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
  for (UINTN Index = 0; Index < Length; Index++) {
    Out.Buffer[Out.Count++] = static_cast<OUT_CHAR>(CodeOf(Text[Index]));
  }
}

// Characters of a zero-terminated text, at most Maximum of them (the text
// may end without a terminator after Maximum characters).
template <typename TEXT_CHAR>
inline UINTN TextLength(const TEXT_CHAR *Text, UINTN Maximum) {
  UINTN Length = 0;
  while (Length < Maximum && Text[Length] != 0) {
    Length++;
  }
  return Length;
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

template <typename FORMAT_CHAR, typename OUT_CHAR>
UINTN FormatWalk(OUT_CHAR *Buffer, UINTN Limit, const FORMAT_CHAR *Format, VA_LIST Marker) {
  FORMAT_OUTPUT<OUT_CHAR> Out = {Buffer, Limit, 0};
  CHAR8 Scratch[FORMAT_TEXT_BUFFER_SIZE];

  while (!OutputFull(Out)) {
    CHAR16 Character = CodeOf(*Format);
    if (Character == 0) {
      break;
    }
    Format++;

    if (Character == '\r') {
      OutputChar(Out, '\r');
      if (CodeOf(*Format) == '\n') {
        OutputChar(Out, '\n');
        Format++;
      }
      continue;
    }
    if (Character == '\n') {
      OutputChar(Out, '\r');
      OutputChar(Out, '\n');
      if (CodeOf(*Format) == '\r') {
        Format++;
      }
      continue;
    }
    if (Character != '%') {
      OutputChar(Out, Character);
      continue;
    }

    UINTN Flags = 0;
    UINTN Width = 0;
    UINTN Precision = 1;
    for (;;) {
      Character = CodeOf(*Format);
      if (Character == 0) {
        // A conversion cut off by the end of the format prints nothing.
        goto Done;
      }
      Format++;
      if (Character == '-') {
        Flags |= kLeftJustify;
      } else if (Character == '+') {
        Flags |= kSignPrefix;
      } else if (Character == ' ') {
        Flags |= kBlankPrefix;
      } else if (Character == ',') {
        Flags |= kComma;
      } else if (Character == 'l' || Character == 'L') {
        Flags |= kLong;
      } else if (Character == '.') {
        Flags |= kPrecisionGiven;
      } else if (Character == '*') {
        UINTN Value = VA_ARG(Marker, UINTN);
        if ((Flags & kPrecisionGiven) != 0) {
          Precision = Value;
        } else {
          Width = Value;
          Flags |= kWidthGiven;
        }
      } else if (Character >= '0' && Character <= '9') {
        if (Character == '0' && (Flags & kPrecisionGiven) == 0) {
          Flags |= kZeroFill;
        }
        UINTN Value = Character - '0';
        while (CodeOf(*Format) >= '0' && CodeOf(*Format) <= '9') {
          Value = Value * 10 + (CodeOf(*Format) - '0');
          Format++;
        }
        if ((Flags & kPrecisionGiven) != 0) {
          Precision = Value;
        } else {
          Width = Value;
          Flags |= kWidthGiven;
        }
      } else {
        break;
      }
    }

    // Every item but a number is a text laid out as a string: 8-bit text in
    // Narrow, or UTF-16 text in Wide.
    const CHAR8 *Narrow = nullptr;
    const CHAR16 *Wide = nullptr;
    CHAR16 Single[2] = {0, 0};
    switch (Character) {
      case 'p':
        Flags &= ~(kBlankPrefix | kSignPrefix | kZeroFill | kLong);
        Flags |= kLong | kZeroFill | kHex;
        break;
      case 'X':
        Flags |= kZeroFill | kHex;
        break;
      case 'x':
        Flags |= kHex;
        break;
      case 'u':
        Flags &= ~kSignPrefix;
        Flags |= kUnsigned;
        break;
      case 'd':
        break;
      case 's':
      case 'S':
        Wide = VA_ARG(Marker, const CHAR16 *);
        if (Wide == nullptr) {
          Narrow = kNullString;
        }
        break;
      case 'a':
        Narrow = VA_ARG(Marker, const CHAR8 *);
        if (Narrow == nullptr) {
          Narrow = kNullString;
        }
        break;
      case 'c':
        Single[0] = static_cast<CHAR16>(VA_ARG(Marker, UINT64) & 0xFFFF);
        Wide = Single;
        break;
      case 'g': {
        const EFI_GUID *Guid = VA_ARG(Marker, const EFI_GUID *);
        if (Guid == nullptr) {
          Narrow = kNullGuid;
        } else {
          FormatGuidText(Scratch, Guid);
          Narrow = Scratch;
        }
        break;
      }
      case 't': {
        const EFI_TIME *Time = VA_ARG(Marker, const EFI_TIME *);
        if (Time == nullptr) {
          Narrow = kNullTime;
        } else {
          FormatTimeText(Scratch, Time);
          Narrow = Scratch;
        }
        break;
      }
      case 'r':
        Narrow = StatusText(Scratch, VA_ARG(Marker, EFI_STATUS));
        break;
      case '\r':
        if (CodeOf(*Format) == '\n') {
          Format++;
          Narrow = kCrLf;
        } else {
          Narrow = kCr;
        }
        break;
      case '\n':
        Narrow = kCrLf;
        if (CodeOf(*Format) == '\r') {
          Format++;
        }
        break;
      default:
        Single[0] = Character;
        Wide = Single;
        break;
    }

    if (Narrow != nullptr || Wide != nullptr) {
      UINTN Maximum = (Flags & kPrecisionGiven) != 0 ? Precision : MAX_UINTN;
      if (Narrow != nullptr) {
        UINTN Length = TextLength(Narrow, Maximum);
        UINTN Span = (Flags & kPrecisionGiven) != 0 && Precision > Length ? Precision : Length;
        OutputItem(Out, Flags, Width, 0, ' ', Span, Narrow, Length);
      } else {
        UINTN Length = TextLength(Wide, Maximum);
        UINTN Span = (Flags & kPrecisionGiven) != 0 && Precision > Length ? Precision : Length;
        OutputItem(Out, Flags, Width, 0, ' ', Span, Wide, Length);
      }
      continue;
    }

    // A number: 32-bit unless 'l', signed only for 'd'.
    UINT64 Raw = VA_ARG(Marker, UINT64);
    bool Signed = (Flags & (kHex | kUnsigned)) == 0;
    bool Negative = false;
    UINT64 Magnitude;
    if ((Flags & kLong) == 0) {
      Raw = static_cast<UINT32>(Raw);
      if (Signed) {
        Raw = static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(Raw)));
      }
    }
    if (Signed && static_cast<INT64>(Raw) < 0) {
      Negative = true;
      Magnitude = 0 - Raw;
    } else {
      Magnitude = Raw;
    }

    bool Comma = (Flags & (kComma | kHex)) == kComma;
    if (Comma) {
      Flags &= ~kZeroFill;
      Precision = 1;
    }
    CHAR8 *End = Scratch + sizeof(Scratch);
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
      Precision = Width;
    }
    UINTN ItemLength = Length + (Prefix != 0 ? 1 : 0);
    UINTN Span = Precision > ItemLength ? Precision : ItemLength;
    OutputItem(Out, Flags, Width, Prefix, '0', Span, Digits, Length);
  }

Done:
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

} // namespace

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
