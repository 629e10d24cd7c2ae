// TFTP packets: the options of an OACK read with every length checked, and
// the option values this client negotiates.
#pragma once

#include <Protocol/Mtftp4.h>

#define MTFTP4_DEFAULT_BLKSIZE 512
#define MTFTP4_MIN_BLKSIZE 8
#define MTFTP4_MAX_BLKSIZE 65464
#define MTFTP4_MAX_WINDOW 64
#define MTFTP4_MAX_OPTIONS 16

// Values found in an option list, 0 when absent.
struct MTFTP4_OPTION_VALUES {
  UINT32 BlkSize;
  UINT32 Timeout;
  UINT64 TSize;
  BOOLEAN HasTSize;
  UINT32 WindowSize;
  // An option name this client does not know.
  BOOLEAN Unknown;
};

// Splits the NUL-terminated name/value pairs of an OACK (Packet of Length
// bytes, opcode included) into at most Room entries pointing into it.
// EFI_INVALID_PARAMETER when a string is unterminated or a value is
// missing; *Count is the number of pairs.
EFI_STATUS Mtftp4SplitOptions(const UINT8 *Packet, UINT32 Length, EFI_MTFTP4_OPTION *List, UINT32 Room, UINT32 *Count);
// Reads the known options and checks their values' ranges (case-blind names
// as TFTP has them).
EFI_STATUS Mtftp4ReadOptions(const EFI_MTFTP4_OPTION *List, UINT32 Count, MTFTP4_OPTION_VALUES *Values);
