// Memory copy, fill, compare and scan in plain loops. The library may back
// the C library's memcpy/memset of the images, so the compiler is told not
// to turn these loops into calls to those (see CMakeLists.txt).
#include <Library/BaseMemoryLib.h>

VOID *EFIAPI CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  if (To == From || Length == 0) {
    return Destination;
  }
  // Copying downwards is safe unless the destination starts inside the
  // source; then copy from the end.
  if (reinterpret_cast<UINTN>(To) - reinterpret_cast<UINTN>(From) >= Length) {
    UINTN Index = 0;
    if (((reinterpret_cast<UINTN>(To) | reinterpret_cast<UINTN>(From)) & 7) == 0) {
      for (; Index + 8 <= Length; Index += 8) {
        *reinterpret_cast<UINT64 *>(static_cast<VOID *>(To + Index)) =
            *reinterpret_cast<const UINT64 *>(static_cast<const VOID *>(From + Index));
      }
    }
    for (; Index < Length; Index++) {
      To[Index] = From[Index];
    }
  } else {
    for (UINTN Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
  }
  return Destination;
}

VOID *EFIAPI SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    Bytes[Index] = Value;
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
  const UINT8 *A = static_cast<const UINT8 *>(DestinationBuffer);
  const UINT8 *B = static_cast<const UINT8 *>(SourceBuffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return static_cast<INTN>(A[Index]) - static_cast<INTN>(B[Index]);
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
