// Pool access shared by the network library's units: every record and block
// comes from the boot-services pool.
#pragma once

#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace NetLibInternal {

inline VOID *NetAllocatePool(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

inline VOID *NetAllocateZeroPool(UINTN Size) {
  VOID *Buffer = NetAllocatePool(Size);
  if (Buffer != nullptr) {
    ZeroMem(Buffer, Size);
  }
  return Buffer;
}

inline VOID NetFreePool(VOID *Buffer) { gBS->FreePool(Buffer); }

}  // namespace NetLibInternal
