// The formatting engine shared by the PrintLib entry points.
#pragma once

#include <Library/PrintLib.h>

// FormatEngine mode bits.
#define FORMAT_OUTPUT_UNICODE 0x01  // output characters are UTF-16, else 8-bit
#define FORMAT_STRING_UNICODE 0x02  // format characters are UTF-16, else 8-bit
#define FORMAT_COUNT_ONLY 0x04      // write nothing, return the would-be length

// Size of the stack buffers in which numbers, GUIDs, times and status texts
// are built.
#define FORMAT_TEXT_BUFFER_SIZE 38

#define STATUS_TEXT_COUNT 39
#define STATUS_TEXT_SIZE 25

// Texts of success, the warnings 1 to 5 (entries 1 to 5) and the errors 1 to
// 33 (entries 6 to 38). Stored as characters rather than pointers so that the
// table needs no relocation.
extern const CHAR8 StatusTextTable[STATUS_TEXT_COUNT][STATUS_TEXT_SIZE];

// Formats into Buffer, which holds BufferSize characters of the output kind
// that Mode selects; at most BufferSize - 1 characters and a terminating zero
// are written. With FORMAT_COUNT_ONLY Buffer and BufferSize are ignored.
// Returns the characters written (or that would be written).
UINTN FormatEngine(VOID *Buffer, UINTN BufferSize, UINTN Mode, const VOID *Format, VA_LIST Marker);

// Writes the digits of Value (base 16 when Hex, else 10, with a ',' between
// groups of three when Comma) so that they end just before End, and returns
// the first of them. Value 0 gives "0". End needs at most 26 characters
// before it.
CHAR8 *PrintLibValueDigits(CHAR8 *End, UINT64 Value, BOOLEAN Hex, BOOLEAN Comma);
