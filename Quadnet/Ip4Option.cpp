// Validation and per-fragment copy of IPv4 options.
#include "Ip4Option.h"

BOOLEAN OptionsValidate(const UINT8 *Options, UINT32 Length, BOOLEAN Received) {
  UINT32 Cur = 0;
  while (Cur < Length) {
    UINT8 Type = Options[Cur];
    if (Type == IP4_OPTION_EOP) {
      return TRUE;
    }
    if (Type == IP4_OPTION_NOP) {
      Cur++;
      continue;
    }
    UINT32 Left = Length - Cur;
    // A multi-byte option needs at least its length byte inside the area.
    if (Left < 2) {
      return FALSE;
    }
    UINT32 Len = Options[Cur + 1];
    if (Type == IP4_OPTION_RR || Type == IP4_OPTION_LSRR || Type == IP4_OPTION_SSRR) {
      if (Len > Left || Len <= 2 || (Len - 3) % 4 != 0) {
        return FALSE;
      }
      UINT32 Point = Options[Cur + 2];
      if (Point > Len + 1 || Point % 4 != 0) {
        return FALSE;
      }
      if (Type != IP4_OPTION_RR) {
        // This host is no router: a received source route must be complete,
        // and one to be sent must not have used a slot yet.
        if (Received ? Point != Len + 1 : Point != 4) {
          return FALSE;
        }
      }
    } else if (Len > Left || Len <= 1) {
      return FALSE;
    }
    Cur += Len;
  }
  return TRUE;
}

EFI_STATUS OptionsCopy(const UINT8 *Options, UINT32 Length, BOOLEAN FirstFragment, UINT8 *Buffer,
                       UINT32 *BufferLength) {
  UINT8 Work[IP4_MAX_OPTIONLEN];
  UINT32 Copied = 0;
  UINT32 Cur = 0;
  if (Length > IP4_MAX_OPTIONLEN) {
    Length = IP4_MAX_OPTIONLEN;
  }
  while (Cur < Length) {
    UINT8 Type = Options[Cur];
    if (Type == IP4_OPTION_EOP) {
      break;
    }
    if (Type == IP4_OPTION_NOP) {
      Work[Copied++] = Type;
      Cur++;
      continue;
    }
    // A length below 2 or past the area would loop or overrun: stop there.
    if (Length - Cur < 2) {
      break;
    }
    UINT32 Len = Options[Cur + 1];
    if (Len < 2 || Len > Length - Cur) {
      break;
    }
    if (FirstFragment || (Type & IP4_OPTION_COPY_MASK) != 0) {
      CopyMem(Work + Copied, Options + Cur, Len);
      Copied += Len;
    }
    Cur += Len;
  }

  if (Copied == 0) {
    *BufferLength = 0;
    return EFI_SUCCESS;
  }
  UINT32 Size = ALIGN_VALUE(Copied, 4u);
  if (Buffer == nullptr || *BufferLength < Size) {
    *BufferLength = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  ZeroMem(Buffer, Size);
  CopyMem(Buffer, Work, Copied);
  *BufferLength = Size;
  return EFI_SUCCESS;
}
