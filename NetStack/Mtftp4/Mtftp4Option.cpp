// TFTP option lists: split with every string checked against the packet's
// end, values read as bounded decimal numbers.
#include "Mtftp4Option.h"

#include <NetStack/Udp4/Udp4Io.h>

namespace {

// Folds only Name to lower case, so Want must be given in lower case. A shorter Name fails at its
// own NUL and is not read further; a longer one such as "blksize2" fails the last test.
BOOLEAN NameIs(const UINT8 *Name, const char *Want) {
  for (; *Want != '\0'; Name++, Want++) {
    UINT8 C = *Name;
    if (C >= 'A' && C <= 'Z') {
      C = static_cast<UINT8>(C - 'A' + 'a');
    }
    if (C != static_cast<UINT8>(*Want)) {
      return FALSE;
    }
  }
  return *Name == '\0';
}

// A decimal value of at most 20 digits that fits 64 bits.
BOOLEAN Decimal(const UINT8 *Text, UINT64 *Value) {
  UINT64 V = 0;
  if (*Text == '\0') {
    return FALSE;
  }
  for (; *Text != '\0'; Text++) {
    // The limit is 1844674407370955160, so V * 10 + 9 cannot wrap. The largest value that passes
    // is 18446744073709551609. Leading zeros leave V at 0 and pass.
    if (*Text < '0' || *Text > '9' || V > (~0ull - 9) / 10) {
      return FALSE;
    }
    V = V * 10 + (*Text - '0');
  }
  *Value = V;
  return TRUE;
}

}  // namespace

EFI_STATUS Mtftp4SplitOptions(const UINT8 *Packet, UINT32 Length, EFI_MTFTP4_OPTION *List, UINT32 Room, UINT32 *Count) {
  *Count = 0;
  if (Packet == nullptr || Length < 2) {
    return EFI_INVALID_PARAMETER;
  }
  // Skips the two opcode bytes; a packet of exactly 2 bytes is valid and has no pairs.
  UINT32 Index = 2;
  while (Index < Length) {
    const UINT8 *Name = Packet + Index;
    const VOID *NameEnd = ScanMem8(Name, Length - Index, 0);
    if (NameEnd == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Index = static_cast<UINT32>(static_cast<const UINT8 *>(NameEnd) - Packet) + 1;
    if (Index >= Length) {
      return EFI_INVALID_PARAMETER;
    }
    const UINT8 *Value = Packet + Index;
    const VOID *ValueEnd = ScanMem8(Value, Length - Index, 0);
    // An empty name is refused, while an empty value passes here and fails later in Decimal if the
    // option is a known one.
    if (ValueEnd == nullptr || *Name == '\0') {
      return EFI_INVALID_PARAMETER;
    }
    // With "blksize" and "1468" after the opcode, Length is 15: the name's NUL is at 9, the value
    // starts at 10, its NUL is at 14, and Index becomes 15, which ends the loop.
    Index = static_cast<UINT32>(static_cast<const UINT8 *>(ValueEnd) - Packet) + 1;
    // Count goes on rising past Room, so a caller must limit it to Room before walking List. A
    // null List just counts.
    if (List != nullptr && *Count < Room) {
      List[*Count].OptionStr = const_cast<UINT8 *>(Name);
      List[*Count].ValueStr = const_cast<UINT8 *>(Value);
    }
    (*Count)++;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Mtftp4ReadOptions(const EFI_MTFTP4_OPTION *List, UINT32 Count, MTFTP4_OPTION_VALUES *Values) {
  ZeroMem(Values, sizeof(*Values));
  for (UINT32 Index = 0; Index < Count; Index++) {
    const UINT8 *Name = List[Index].OptionStr;
    UINT64 V = 0;
    if (Name == nullptr || List[Index].ValueStr == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // A failed parse matters only for the names below; an unknown option may hold text. If a name
    // repeats, the last value wins.
    BOOLEAN IsNumber = Decimal(List[Index].ValueStr, &V);
    if (NameIs(Name, "blksize")) {
      if (!IsNumber || V < MTFTP4_MIN_BLKSIZE || V > MTFTP4_MAX_BLKSIZE) return EFI_INVALID_PARAMETER;
      Values->BlkSize = static_cast<UINT32>(V);
    } else if (NameIs(Name, "timeout")) {
      if (!IsNumber || V < 1 || V > 255) return EFI_INVALID_PARAMETER;
      Values->Timeout = static_cast<UINT32>(V);
    } else if (NameIs(Name, "tsize")) {
      if (!IsNumber) return EFI_INVALID_PARAMETER;
      Values->TSize = V;
      Values->HasTSize = TRUE;
    } else if (NameIs(Name, "windowsize")) {
      if (!IsNumber || V < 1 || V > 65535) return EFI_INVALID_PARAMETER;
      Values->WindowSize = static_cast<UINT32>(V);
    } else {
      Values->Unknown = TRUE;
    }
  }
  return EFI_SUCCESS;
}
