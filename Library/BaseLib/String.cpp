// String length, compare, bounded copy, kind conversion and number parsing
// for UTF-16 and ASCII strings; each pair shares one template.
#include <Library/BaseLib.h>

#include <type_traits>

namespace {

// Implements the UTF-16 and ASCII string functions as thin wrappers over templates on the
// character type. Copies and conversions run through BoundedCopy and appends through Concatenate;
// both check arguments, room and overlap before the first write, so a refused call leaves the
// destination unchanged. Their bounds count characters, while Overlap works in bytes. The number
// parsers skip leading blanks, stop at the first character that is not a digit and return
// MAX_UINTN on overflow.
template <typename CHAR>
UINTN Length(const CHAR *String) {
  UINTN Count = 0;
  while (String[Count] != 0) {
    Count++;
  }
  return Count;
}

template <typename CHAR>
UINTN BoundedLength(const CHAR *String, UINTN MaxSize) {
  if (String == nullptr) {
    return 0;
  }
  UINTN Count = 0;
  // The bound is tested before the read, so String[MaxSize] is not touched. A result equal to
  // MaxSize means no terminator was found within it.
  while (Count < MaxSize && String[Count] != 0) {
    Count++;
  }
  return Count;
}

// Compares as unsigned character codes so that ASCII bytes above 0x7F
// order after the others.
template <typename CHAR>
INTN Compare(const CHAR *First, const CHAR *Second, UINTN Length) {
  using CODE = std::make_unsigned_t<CHAR>;
  for (UINTN Index = 0; Index < Length; Index++) {
    CODE A = static_cast<CODE>(First[Index]);
    CODE B = static_cast<CODE>(Second[Index]);
    // A zero here means both strings ended together, which is what stops a compare called with
    // MAX_UINTN.
    if (A != B || A == 0) {
      return static_cast<INTN>(A) - static_cast<INTN>(B);
    }
  }
  return 0;
}

// Whether [A, A + ASize) and [B, B + BSize) share a byte.
bool Overlap(const VOID *A, UINTN ASize, const VOID *B, UINTN BSize) {
  UINTN AStart = reinterpret_cast<UINTN>(A);
  UINTN BStart = reinterpret_cast<UINTN>(B);
  // The ranges are half-open, so neighbours do not overlap: 0x100 to 0x110 and 0x110 to 0x120 fail
  // the second test.
  return AStart < BStart + BSize && BStart < AStart + ASize;
}

// The common path of the copies and conversions: Copy characters of Source
// and a terminator at Destination, after the bounded-copy checks.
template <typename DCHAR, typename SCHAR>
EFI_STATUS BoundedCopy(DCHAR *Destination, UINTN DestMax, const SCHAR *Source, UINTN Length) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Looks no further than could fit, so a long source is not scanned to its end.
  UINTN SourceLength = BoundedLength(Source, MIN(DestMax, Length));
  // With DestMax 4 and no length limit, "abc" fits with its terminator but "abcd" measures 4 and
  // is refused. With Length 3, "abcd" is cut to "abc" and succeeds.
  if (Length >= DestMax && SourceLength >= DestMax) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // The destination's whole capacity counts, not just the part to be written, so a source lying in
  // its unused tail is refused too.
  if (Overlap(Destination, DestMax * sizeof(DCHAR), Source, (SourceLength + 1) * sizeof(SCHAR))) {
    return EFI_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index < SourceLength; Index++) {
    // Going through the unsigned type prevents sign extension: the ASCII byte 0xE9 widens to
    // 0x00E9, not 0xFFE9.
    Destination[Index] = static_cast<DCHAR>(static_cast<std::make_unsigned_t<SCHAR>>(Source[Index]));
  }
  Destination[SourceLength] = 0;
  return EFI_SUCCESS;
}

template <typename CHAR>
EFI_STATUS Concatenate(CHAR *Destination, UINTN DestMax, const CHAR *Source) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN DestLength = BoundedLength(Destination, DestMax);
  // Room includes the terminator: "abc" in a buffer of 8 leaves 5, enough for four more
  // characters. It is 0 only when the destination has no terminator within DestMax.
  UINTN Room = DestMax - DestLength;
  if (Room == 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINTN SourceLength = BoundedLength(Source, Room);
  if (SourceLength >= Room) {
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Overlap(Destination, DestMax * sizeof(CHAR), Source, (SourceLength + 1) * sizeof(CHAR))) {
    return EFI_ACCESS_DENIED;
  }
  // Runs through SourceLength itself so that the terminator is copied as well.
  for (UINTN Index = 0; Index <= SourceLength; Index++) {
    Destination[DestLength + Index] = Source[Index];
  }
  return EFI_SUCCESS;
}

template <typename CHAR>
const CHAR *SkipBlanks(const CHAR *String) {
  while (*String == ' ' || *String == '\t') {
    String++;
  }
  return String;
}

// Text without a leading digit gives 0, the same as "0".
template <typename CHAR>
UINTN ParseDecimal(const CHAR *String) {
  String = SkipBlanks(String);
  UINTN Value = 0;
  while (*String >= '0' && *String <= '9') {
    UINTN Digit = static_cast<UINTN>(*String - '0');
    // Tested before multiplying, since the wrapped result could not be recognised afterwards. With
    // a 64-bit UINTN, 18446744073709551615 still passes, while a last digit of 6 lowers the limit
    // by one and saturates.
    if (Value > (MAX_UINTN - Digit) / 10) {
      return MAX_UINTN;
    }
    Value = Value * 10 + Digit;
    String++;
  }
  return Value;
}

template <typename CHAR>
UINTN ParseHex(const CHAR *String) {
  String = SkipBlanks(String);
  // The second character is read only after a '0', so an empty string is not read past its end. A
  // bare "0x" gives 0.
  if (String[0] == '0' && (String[1] == 'x' || String[1] == 'X')) {
    String += 2;
  }
  UINTN Value = 0;
  for (;; String++) {
    UINTN Digit;
    if (*String >= '0' && *String <= '9') {
      Digit = static_cast<UINTN>(*String - '0');
    } else if (*String >= 'a' && *String <= 'f') {
      Digit = static_cast<UINTN>(*String - 'a') + 10;
    } else if (*String >= 'A' && *String <= 'F') {
      Digit = static_cast<UINTN>(*String - 'A') + 10;
    } else {
      break;
    }
    // A value above this limit has bits in its top four, which the shift would lose. Leading zeros
    // do not count towards it.
    if (Value > (MAX_UINTN >> 4)) {
      return MAX_UINTN;
    }
    Value = (Value << 4) | Digit;
  }
  return Value;
}

}  // namespace

UINTN EFIAPI StrLen(const CHAR16 *String) { return Length(String); }
// Counts bytes including the terminator: u"abc" gives 8, where StrLen gives 3.
UINTN EFIAPI StrSize(const CHAR16 *String) { return (Length(String) + 1) * sizeof(CHAR16); }
UINTN EFIAPI StrnLenS(const CHAR16 *String, UINTN MaxSize) { return BoundedLength(String, MaxSize); }
INTN EFIAPI StrCmp(const CHAR16 *FirstString, const CHAR16 *SecondString) {
  return Compare(FirstString, SecondString, MAX_UINTN);
}
INTN EFIAPI StrnCmp(const CHAR16 *FirstString, const CHAR16 *SecondString, UINTN Length) {
  return Compare(FirstString, SecondString, Length);
}

UINTN EFIAPI AsciiStrLen(const CHAR8 *String) { return Length(String); }
UINTN EFIAPI AsciiStrSize(const CHAR8 *String) { return Length(String) + 1; }
UINTN EFIAPI AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize) { return BoundedLength(String, MaxSize); }
INTN EFIAPI AsciiStrCmp(const CHAR8 *FirstString, const CHAR8 *SecondString) {
  return Compare(FirstString, SecondString, MAX_UINTN);
}
INTN EFIAPI AsciiStrnCmp(const CHAR8 *FirstString, const CHAR8 *SecondString, UINTN Length) {
  return Compare(FirstString, SecondString, Length);
}

EFI_STATUS EFIAPI StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) {
  return BoundedCopy(Destination, DestMax, Source, MAX_UINTN);
}
// Cuts the source to Length characters and still terminates it, so Length must be below DestMax
// for a long source to be cut and not refused.
EFI_STATUS EFIAPI StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length) {
  return BoundedCopy(Destination, DestMax, Source, Length);
}
EFI_STATUS EFIAPI StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) {
  return Concatenate(Destination, DestMax, Source);
}
EFI_STATUS EFIAPI AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source) {
  return BoundedCopy(Destination, DestMax, Source, MAX_UINTN);
}
EFI_STATUS EFIAPI AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length) {
  return BoundedCopy(Destination, DestMax, Source, Length);
}
EFI_STATUS EFIAPI AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source) {
  return Concatenate(Destination, DestMax, Source);
}

// Only the low byte of each character is kept, so 0x20AC becomes 0xAC without an error.
EFI_STATUS EFIAPI UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax) {
  return BoundedCopy(Destination, DestMax, Source, MAX_UINTN);
}
EFI_STATUS EFIAPI AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax) {
  return BoundedCopy(Destination, DestMax, Source, MAX_UINTN);
}

// MAX_UINTN may be the parsed number or an overflow; the result does not tell them apart.
UINTN EFIAPI StrDecimalToUintn(const CHAR16 *String) { return ParseDecimal(String); }
UINTN EFIAPI StrHexToUintn(const CHAR16 *String) { return ParseHex(String); }
UINTN EFIAPI AsciiStrDecimalToUintn(const CHAR8 *String) { return ParseDecimal(String); }
UINTN EFIAPI AsciiStrHexToUintn(const CHAR8 *String) { return ParseHex(String); }
