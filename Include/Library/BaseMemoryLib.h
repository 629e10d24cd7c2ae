// Memory copy, fill, compare and scan, and GUID helpers. Lengths are in
// bytes; the SetMem16/32/64 buffers and lengths are multiples of the element
// size and the buffers are aligned to it.
#pragma once

#include <Uefi/UefiBaseType.h>

// Copies correctly when the ranges overlap. Returns Destination.
VOID *EFIAPI CopyMem(VOID *Destination, const VOID *Source, UINTN Length);
VOID *EFIAPI SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
VOID *EFIAPI SetMem16(VOID *Buffer, UINTN Length, UINT16 Value);
VOID *EFIAPI SetMem32(VOID *Buffer, UINTN Length, UINT32 Value);
VOID *EFIAPI SetMem64(VOID *Buffer, UINTN Length, UINT64 Value);
VOID *EFIAPI ZeroMem(VOID *Buffer, UINTN Length);
// 0 when equal, else the difference of the first differing bytes (as
// unsigned values) of DestinationBuffer minus SourceBuffer.
INTN EFIAPI CompareMem(const VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length);
// The first byte equal to Value, or null.
VOID *EFIAPI ScanMem8(const VOID *Buffer, UINTN Length, UINT8 Value);

BOOLEAN EFIAPI CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2);
EFI_GUID *EFIAPI CopyGuid(EFI_GUID *DestinationGuid, const EFI_GUID *SourceGuid);
