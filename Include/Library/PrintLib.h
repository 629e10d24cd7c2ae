// Formatted text for both deliverables: one engine behind UTF-16 and ASCII
// entry points.
//
// The format language is printf-like with these differences: hexadecimal
// digits are upper case; integer conversions without 'l' take a 32-bit value
// (so UINT64, INT64, UINTN and addresses printed as numbers need "%lx",
// "%ld", "%lu"); %s and %S take a UTF-16 string and %a an ASCII one, in both
// entry point families; %g prints an EFI_GUID *, %t an EFI_TIME *, %r an
// EFI_STATUS, %c the low 16 bits of its argument, %p a pointer as 64-bit
// zero-filled hexadecimal; '\n' in the format becomes "\r\n". Flags: '-'
// left-justify, '+' sign, ' ' blank, ',' thousands grouping (decimal only),
// '0' zero fill, 'l'/'L' 64-bit argument, '*' takes the width or (after '.')
// the precision from the next argument, which must be a UINTN.
//
// Every argument occupies one 64-bit slot: a 32-bit integer passed through
// "..." is read as 64 bits and truncated or sign-extended, which is correct
// on AArch64 and x86-64.
#pragma once

#include <Uefi/UefiBaseType.h>

// ValueToUnicode flags. VALUE_LEFT_JUSTIFY is accepted and has no effect;
// VALUE_COMMA and VALUE_HEX are never combined.
#define VALUE_LEFT_JUSTIFY 0x01
#define VALUE_COMMA 0x08
#define VALUE_ZERO_PAD 0x20
#define VALUE_HEX 0x80

// ValueToUnicode writes at most this many characters plus the terminator;
// callers pass a Width below it.
#define MAXIMUM_VALUE_CHARACTERS 38

// BufferSize is in bytes for every entry point; the result is the number of
// characters written, not counting the terminating zero, which always fits.
UINTN EFIAPI UnicodeFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...);
UINTN EFIAPI UnicodeFormatV(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, VA_LIST Marker);
UINTN EFIAPI AsciiFormat(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...);
UINTN EFIAPI AsciiFormatV(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, VA_LIST Marker);

// Characters UnicodeFormatV would write for an unlimited buffer.
UINTN EFIAPI UnicodeFormatLength(const CHAR16 *FormatString, VA_LIST Marker);

// Writes Value in decimal (or hexadecimal with VALUE_HEX) into Buffer, at
// most Width characters (37 when Width is 0) and a terminating zero; returns
// the characters written before the terminator.
UINTN EFIAPI ValueToUnicode(CHAR16 *Buffer, UINTN Flags, INT64 Value, UINTN Width);
