// PrintLib entry points: each picks the string kinds and the buffer size in
// characters and runs FormatEngine.
#include "PrintLibInternal.h"

UINTN EFIAPI UnicodeFormatV(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, VA_LIST Marker) {
  // BufferSize counts bytes, so an odd last byte is dropped: 9 bytes give 4 characters, of which
  // FormatEngine keeps one for the terminator.
  return FormatEngine(StartOfBuffer, BufferSize / sizeof(CHAR16), FORMAT_OUTPUT_UNICODE | FORMAT_STRING_UNICODE,
                      FormatString, Marker);
}

UINTN EFIAPI UnicodeFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = UnicodeFormatV(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

UINTN EFIAPI AsciiFormatV(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, VA_LIST Marker) {
  return FormatEngine(StartOfBuffer, BufferSize, 0, FormatString, Marker);
}

UINTN EFIAPI AsciiFormat(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = AsciiFormatV(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

UINTN EFIAPI UnicodeFormatLength(const CHAR16 *FormatString, VA_LIST Marker) {
  // The count leaves out the terminator, so a buffer for the text needs one character more.
  return FormatEngine(nullptr, 0, FORMAT_COUNT_ONLY | FORMAT_STRING_UNICODE, FormatString, Marker);
}

UINTN EFIAPI ValueToUnicode(CHAR16 *Buffer, UINTN Flags, INT64 Value, UINTN Width) {
  // This has to run before a zero Width is replaced below, or an unspecified width would pad to
  // the maximum.
  if (Width == 0 || (Flags & VALUE_COMMA) != 0) {
    Flags &= ~static_cast<UINTN>(VALUE_ZERO_PAD);
  }
  if (Width == 0) {
    Width = MAXIMUM_VALUE_CHARACTERS - 1;
  }

  UINTN Index = 0;
  UINT64 Magnitude = static_cast<UINT64>(Value);
  if ((Flags & VALUE_HEX) == 0 && Value < 0) {
    Buffer[Index++] = '-';
    // The sign uses up one place of Width: -5 with Width 4 and zero padding gives "-005".
    Width--;
    // Negating as unsigned also gives the right magnitude for the lowest INT64, which has no
    // positive counterpart.
    Magnitude = 0 - Magnitude;
  }
  UINTN Limit = Index + Width;

  CHAR8 Text[MAXIMUM_VALUE_CHARACTERS];
  CHAR8 *End = Text + sizeof(Text);
  CHAR8 *Digits = PrintLibValueDigits(End, Magnitude, (Flags & VALUE_HEX) != 0, (Flags & VALUE_COMMA) != 0);

  if ((Flags & VALUE_ZERO_PAD) != 0) {
    for (UINTN Count = static_cast<UINTN>(End - Digits); Count < Width; Count++) {
      Buffer[Index++] = '0';
    }
  }
  // Digits run from the most significant, so a narrow Width drops the low ones: 1234 with Width 2
  // gives "12".
  while (Digits < End && Index < Limit) {
    Buffer[Index++] = static_cast<CHAR16>(*Digits++);
  }
  // The terminator comes on top of Width, so Buffer must hold Width + 1 characters.
  Buffer[Index] = 0;
  return Index;
}
