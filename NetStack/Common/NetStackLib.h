// What the drivers of the network stack share: the flush of notifications
// that signalling made pending, English component names, and the driver's
// installation at its entry.
#pragma once

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DpcLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/ComponentName.h>
#include <Protocol/DriverBinding.h>
#include <Uefi.h>

// Dispatches the deferred procedures that the notifications of tokens
// signalled here queued. Those notifications have run already: a signal runs
// at once every notification above the caller's level, and the members
// signal only after their own raised level is given back.
VOID NetStackCompletePending();

// The names of a driver in English: the driver's name, and one name for
// its controllers and children. Language is checked against the protocol's
// supported list ("eng" for ComponentName, "en" for ComponentName2).
EFI_STATUS NetStackLookupName(const EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language, CHAR16 *Name,
                              CHAR16 **Result);

// Installs the driver binding with both component-name protocols on the
// image handle and makes DefaultUnload the image's unload routine.
EFI_STATUS NetStackInstallDriver(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                 EFI_DRIVER_BINDING_PROTOCOL *Binding, EFI_COMPONENT_NAME_PROTOCOL *Name,
                                 EFI_COMPONENT_NAME2_PROTOCOL *Name2);

inline UINT16 NetStackGet16(const UINT8 *P) { return static_cast<UINT16>(P[0] << 8 | P[1]); }
inline VOID NetStackPut16(UINT8 *P, UINT16 V) {
  P[0] = static_cast<UINT8>(V >> 8);
  P[1] = static_cast<UINT8>(V);
}
inline BOOLEAN NetStackMacIsMulticast(const UINT8 *Mac) { return (Mac[0] & 1) != 0; }
// Whether two Ethernet addresses are the same. Either may sit at any
// address: the words are put together with the compiler's byte copies,
// which become single loads where the machine allows unaligned ones.
inline BOOLEAN NetStackMacEqual(const UINT8 *A, const UINT8 *B) {
  UINT32 HighA, HighB;
  UINT16 LowA, LowB;
  __builtin_memcpy(&HighA, A, sizeof(HighA));
  __builtin_memcpy(&HighB, B, sizeof(HighB));
  __builtin_memcpy(&LowA, A + 4, sizeof(LowA));
  __builtin_memcpy(&LowB, B + 4, sizeof(LowB));
  return ((HighA ^ HighB) | static_cast<UINT32>(LowA ^ LowB)) == 0;
}
