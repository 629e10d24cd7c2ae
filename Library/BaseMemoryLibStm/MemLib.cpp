// Memory copy, fill, compare and scan. The library may back the C library's
// memcpy/memset of the images, so the compiler is told not to turn these
// loops into calls to those (see CMakeLists.txt).
//
// The images run with -mstrict-align, and with the MMU off every access
// must be aligned: the bulk of a copy or fill moves aligned 64-bit words
// only. When source and destination are not aligned alike, each destination
// word is put together from the two aligned source words it overlaps. Those
// loads may take bytes just before the source range from the source's own
// word, and stop a whole word short of its end, so they never leave the
// words the range touches.
#include <Library/BaseMemoryLib.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "word merging assumes a little-endian machine");

namespace {

constexpr UINTN kWord = sizeof(UINT64);
constexpr UINTN kWordMask = kWord - 1;

UINT64 *WordAt(UINTN Address) { return static_cast<UINT64 *>(reinterpret_cast<VOID *>(Address)); }
UINT32 *Word32At(UINTN Address) { return static_cast<UINT32 *>(reinterpret_cast<VOID *>(Address)); }
UINT16 *Word16At(UINTN Address) { return static_cast<UINT16 *>(reinterpret_cast<VOID *>(Address)); }
UINT8 *ByteAt(UINTN Address) { return reinterpret_cast<UINT8 *>(Address); }

// Large copies and fills go a block of eight words a step, so the loop's
// own counting is paid once per 64 bytes.
constexpr UINTN kBlock = 8 * kWord;

inline VOID StoreBlock(UINTN D, UINT64 W0, UINT64 W1, UINT64 W2, UINT64 W3, UINT64 W4, UINT64 W5, UINT64 W6,
                       UINT64 W7) {
  UINT64 *To = WordAt(D);
  To[0] = W0;
  To[1] = W1;
  To[2] = W2;
  To[3] = W3;
  To[4] = W4;
  To[5] = W5;
  To[6] = W6;
  To[7] = W7;
}

// Every word of the block is loaded before any is stored, which keeps a
// move between ranges less than a block apart correct in either direction.
inline VOID MoveBlock(UINTN D, UINTN S) {
  const UINT64 *From = WordAt(S);
  StoreBlock(D, From[0], From[1], From[2], From[3], From[4], From[5], From[6], From[7]);
}

// The eight bytes that start Shift bits (8 to 56) into Low and run on into
// High, the aligned word after it.
inline UINT64 Merge(UINT64 Low, UINT64 High, UINTN Shift) { return (Low >> Shift) | (High << (64 - Shift)); }

// Fewer than 8 bytes (or any count, byte by byte, when the two are not
// aligned alike), with the widest accesses the alignment allows.
VOID CopyForwardTail(UINTN D, UINTN S, UINTN Length) {
  if (((D | S) & 3) == 0 && Length >= 4) {
    *Word32At(D) = *Word32At(S);
    D += 4;
    S += 4;
    Length -= 4;
  }
  if (((D | S) & 1) == 0 && Length >= 2) {
    *Word16At(D) = *Word16At(S);
    D += 2;
    S += 2;
    Length -= 2;
  }
  for (; Length > 0; Length--) {
    *ByteAt(D++) = *ByteAt(S++);
  }
}

VOID CopyForward(UINTN D, UINTN S, UINTN Length) {
  if (Length >= kWord) {
    if (((D ^ S) & kWordMask) == 0) {
      for (; (D & kWordMask) != 0; Length--) {
        *ByteAt(D++) = *ByteAt(S++);
      }
      for (; Length >= kBlock; Length -= kBlock, D += kBlock, S += kBlock) {
        MoveBlock(D, S);
      }
      for (; Length >= 2 * kWord; Length -= 2 * kWord, D += 2 * kWord, S += 2 * kWord) {
        UINT64 First = WordAt(S)[0];
        UINT64 Second = WordAt(S)[1];
        WordAt(D)[0] = First;
        WordAt(D)[1] = Second;
      }
      if (Length >= kWord) {
        *WordAt(D) = *WordAt(S);
        D += kWord;
        S += kWord;
        Length -= kWord;
      }
    } else if (Length >= 3 * kWord) {
      for (; (D & kWordMask) != 0; Length--) {
        *ByteAt(D++) = *ByteAt(S++);
      }
      // S is not aligned here. A destination word is the top of one source
      // word and the bottom of the next; a forward overlap (D < S) only
      // writes below the word loaded last.
      UINTN Shift = (S & kWordMask) * 8;
      UINTN Aligned = S & ~kWordMask;
      UINT64 Low = *WordAt(Aligned);
      // A block of eight words a step: the eight source words after Low
      // make the eight destination words, and the last of them is Low for
      // the next step.
      for (; Length >= kBlock + kWord; Length -= kBlock, D += kBlock, S += kBlock, Aligned += kBlock) {
        const UINT64 *From = WordAt(Aligned + kWord);
        UINT64 W0 = From[0], W1 = From[1], W2 = From[2], W3 = From[3];
        UINT64 W4 = From[4], W5 = From[5], W6 = From[6], W7 = From[7];
        StoreBlock(D, Merge(Low, W0, Shift), Merge(W0, W1, Shift), Merge(W1, W2, Shift), Merge(W2, W3, Shift),
                   Merge(W3, W4, Shift), Merge(W4, W5, Shift), Merge(W5, W6, Shift), Merge(W6, W7, Shift));
        Low = W7;
      }
      for (; Length >= 2 * kWord; Length -= kWord, D += kWord, S += kWord) {
        Aligned += kWord;
        UINT64 High = *WordAt(Aligned);
        *WordAt(D) = Merge(Low, High, Shift);
        Low = High;
      }
    }
  }
  CopyForwardTail(D, S, Length);
}

// D and S are the ends of the ranges here.
VOID CopyBackwardTail(UINTN D, UINTN S, UINTN Length) {
  if (((D | S) & 3) == 0 && Length >= 4) {
    D -= 4;
    S -= 4;
    *Word32At(D) = *Word32At(S);
    Length -= 4;
  }
  if (((D | S) & 1) == 0 && Length >= 2) {
    D -= 2;
    S -= 2;
    *Word16At(D) = *Word16At(S);
    Length -= 2;
  }
  for (; Length > 0; Length--) {
    *ByteAt(--D) = *ByteAt(--S);
  }
}

// From the ends down, for a destination that starts inside the source.
VOID CopyBackward(UINTN D, UINTN S, UINTN Length) {
  D += Length;
  S += Length;
  if (Length >= kWord) {
    if (((D ^ S) & kWordMask) == 0) {
      for (; (D & kWordMask) != 0; Length--) {
        *ByteAt(--D) = *ByteAt(--S);
      }
      for (; Length >= kBlock; Length -= kBlock) {
        D -= kBlock;
        S -= kBlock;
        MoveBlock(D, S);
      }
      for (; Length >= 2 * kWord; Length -= 2 * kWord) {
        D -= 2 * kWord;
        S -= 2 * kWord;
        UINT64 Second = WordAt(S)[1];
        UINT64 First = WordAt(S)[0];
        WordAt(D)[1] = Second;
        WordAt(D)[0] = First;
      }
      if (Length >= kWord) {
        D -= kWord;
        S -= kWord;
        *WordAt(D) = *WordAt(S);
        Length -= kWord;
      }
    } else if (Length >= 3 * kWord) {
      for (; (D & kWordMask) != 0; Length--) {
        *ByteAt(--D) = *ByteAt(--S);
      }
      // The source end is not aligned. Its word lies below the aligned
      // destination end (D > S), inside the two ranges; every write lands
      // at or above the word loaded last.
      UINTN Shift = (S & kWordMask) * 8;
      UINTN Aligned = S & ~kWordMask;
      UINT64 High = *WordAt(Aligned);
      for (; Length >= 2 * kWord; Length -= kWord) {
        Aligned -= kWord;
        UINT64 Low = *WordAt(Aligned);
        D -= kWord;
        S -= kWord;
        *WordAt(D) = Merge(Low, High, Shift);
        High = Low;
      }
    }
  }
  CopyBackwardTail(D, S, Length);
}

}  // namespace

VOID *EFIAPI CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  UINTN D = reinterpret_cast<UINTN>(Destination);
  UINTN S = reinterpret_cast<UINTN>(Source);
  if (D == S || Length == 0) {
    return Destination;
  }
  // Copying upwards is safe unless the destination starts inside the
  // source; then copy from the end.
  if (D - S >= Length) {
    CopyForward(D, S, Length);
  } else {
    CopyBackward(D, S, Length);
  }
  return Destination;
}

VOID *EFIAPI SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINTN D = reinterpret_cast<UINTN>(Buffer);
  if (Length >= kWord) {
    for (; (D & kWordMask) != 0; Length--) {
      *ByteAt(D++) = Value;
    }
    UINT64 Pattern = UINT64(Value) * 0x0101010101010101ull;
    for (; Length >= kBlock; Length -= kBlock, D += kBlock) {
      StoreBlock(D, Pattern, Pattern, Pattern, Pattern, Pattern, Pattern, Pattern, Pattern);
    }
    for (; Length >= 2 * kWord; Length -= 2 * kWord, D += 2 * kWord) {
      WordAt(D)[0] = Pattern;
      WordAt(D)[1] = Pattern;
    }
    if (Length >= kWord) {
      *WordAt(D) = Pattern;
      D += kWord;
      Length -= kWord;
    }
  }
  for (; Length > 0; Length--) {
    *ByteAt(D++) = Value;
  }
  return Buffer;
}

VOID *EFIAPI SetMem16(VOID *Buffer, UINTN Length, UINT16 Value) {
  UINT16 *Words = static_cast<UINT16 *>(Buffer);
  for (UINTN Index = 0; Index < Length / sizeof(UINT16); Index++) {
    Words[Index] = Value;
  }
  return Buffer;
}

VOID *EFIAPI SetMem32(VOID *Buffer, UINTN Length, UINT32 Value) {
  UINT32 *Words = static_cast<UINT32 *>(Buffer);
  for (UINTN Index = 0; Index < Length / sizeof(UINT32); Index++) {
    Words[Index] = Value;
  }
  return Buffer;
}

VOID *EFIAPI SetMem64(VOID *Buffer, UINTN Length, UINT64 Value) {
  UINT64 *Words = static_cast<UINT64 *>(Buffer);
  for (UINTN Index = 0; Index < Length / sizeof(UINT64); Index++) {
    Words[Index] = Value;
  }
  return Buffer;
}

VOID *EFIAPI ZeroMem(VOID *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

INTN EFIAPI CompareMem(const VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length) {
  UINTN A = reinterpret_cast<UINTN>(DestinationBuffer);
  UINTN B = reinterpret_cast<UINTN>(SourceBuffer);
  // Equal aligned words are stepped over; the bytes from the first that
  // differs on are compared one by one.
  if (Length >= kWord && ((A ^ B) & kWordMask) == 0) {
    for (; (A & kWordMask) != 0; A++, B++, Length--) {
      if (*ByteAt(A) != *ByteAt(B)) {
        return static_cast<INTN>(*ByteAt(A)) - static_cast<INTN>(*ByteAt(B));
      }
    }
    for (; Length >= kWord && *WordAt(A) == *WordAt(B); A += kWord, B += kWord) {
      Length -= kWord;
    }
  }
  for (; Length > 0; A++, B++, Length--) {
    if (*ByteAt(A) != *ByteAt(B)) {
      return static_cast<INTN>(*ByteAt(A)) - static_cast<INTN>(*ByteAt(B));
    }
  }
  return 0;
}

VOID *EFIAPI ScanMem8(const VOID *Buffer, UINTN Length, UINT8 Value) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Bytes[Index] == Value) {
      return const_cast<UINT8 *>(Bytes + Index);
    }
  }
  return nullptr;
}

BOOLEAN EFIAPI CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2) {
  return CompareMem(Guid1, Guid2, sizeof(EFI_GUID)) == 0;
}

EFI_GUID *EFIAPI CopyGuid(EFI_GUID *DestinationGuid, const EFI_GUID *SourceGuid) {
  CopyMem(DestinationGuid, SourceGuid, sizeof(EFI_GUID));
  return DestinationGuid;
}
