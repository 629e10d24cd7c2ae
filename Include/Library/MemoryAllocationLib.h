// Pool memory for every component: boot-services data from the firmware's
// pool, nullptr when it has none. Inline, since the packet paths allocate
// per datagram.
#pragma once

#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

inline VOID *AllocatePool(UINTN Size) {
  VOID *Buffer = nullptr;
  if (gBS->AllocatePool(EfiBootServicesData, Size, &Buffer) != EFI_SUCCESS) {
    return nullptr;
  }
  return Buffer;
}

inline VOID *AllocateZeroPool(UINTN Size) {
  VOID *Buffer = AllocatePool(Size);
  if (Buffer != nullptr) {
    ZeroMem(Buffer, Size);
  }
  return Buffer;
}

inline VOID *AllocateCopyPool(UINTN Size, const VOID *Source) {
  VOID *Buffer = AllocatePool(Size);
  if (Buffer != nullptr) {
    CopyMem(Buffer, Source, Size);
  }
  return Buffer;
}

// Freeing nothing is allowed, so that clean-up paths need no test.
inline VOID FreePool(VOID *Buffer) {
  if (Buffer != nullptr) {
    gBS->FreePool(Buffer);
  }
}
