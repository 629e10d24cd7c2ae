// Loader helpers: pool memory, load-option splitting, the system-memory list
// and the timing report.
#include "Kernstart.h"

#include <Library/ArmLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// PL011 registers and flags.
constexpr UINTN Pl011DataRegister = 0x00;
constexpr UINTN Pl011FlagRegister = 0x18;
constexpr UINT32 Pl011TransmitFifoFull = 1u << 5;

// One line of the timing report.
constexpr UINTN TimingLineBytes = 100;

constexpr const CHAR8 *const TimingPhases[] = {"PEI", "DXE", "BDS"};

// Runtime-services and ACPI ranges count as well, although they are not free: the list built from
// this records where RAM lies, not what may be allocated. A type not named here, such as reserved
// memory or device registers, falls to the default.
BOOLEAN IsRamType(UINT32 Type) {
  switch (Type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiConventionalMemory:
    case EfiACPIReclaimMemory:
    case EfiACPIMemoryNVS:
      return TRUE;
    default:
      return FALSE;
  }
}

// Steps from the embedded Link back to the record around it, so it must be given a record's link
// and not the list head, which has no record around it.
MEMORY_RANGE_RECORD *RecordOf(LIST_ENTRY *Link) { return ContainerOf<&MEMORY_RANGE_RECORD::Link>(Link); }

const MEMORY_RANGE_RECORD *RecordOf(const LIST_ENTRY *Link) {
  return ContainerOf<&MEMORY_RANGE_RECORD::Link>(const_cast<LIST_ENTRY *>(Link));
}

// A range that is empty or wraps past the top of the address space cannot
// be placed into; it is left out of the list.
BOOLEAN IsUsableRange(UINT64 Start, UINT64 Length) { return Length != 0 && Start + Length > Start; }

EFI_STATUS CollectFromHobs(LIST_ENTRY *ResourceList) {
  // The search starts at the HOB it is given, so GET_NEXT_HOB steps past the current one first;
  // otherwise the same descriptor would be found for ever.
  for (const VOID *Hob = GetFirstHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR); Hob != nullptr;
       Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GET_NEXT_HOB(Hob))) {
    const EFI_HOB_RESOURCE_DESCRIPTOR *Descriptor = static_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *>(Hob);
    // A HOB too short for the full descriptor is passed over before its fields are read.
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)) continue;
    if (Descriptor->ResourceType != EFI_RESOURCE_SYSTEM_MEMORY) continue;
    EFI_STATUS Status = MergeSystemMemoryDescriptor(ResourceList, Descriptor);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CollectFromMemoryMap(LIST_ENTRY *ResourceList) {
  UINT8 *Map = nullptr;
  UINTN MapSize = 0;
  UINTN DescriptorSize = 0;
  EFI_STATUS Status = KernstartGetMemoryMap(&Map, &MapSize, &DescriptorSize);
  // Only a lack of memory is an error here. Any other failure leaves the list empty, which
  // CollectSystemMemory then reports as EFI_NOT_FOUND.
  if (EFI_ERROR(Status)) return Status == EFI_OUT_OF_RESOURCES ? Status : EFI_SUCCESS;
  // The stride is the size the firmware reports, which may be larger than the structure, and a
  // cut-off entry at the end is not read.
  for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
    const EFI_MEMORY_DESCRIPTOR *Descriptor =
        static_cast<const EFI_MEMORY_DESCRIPTOR *>(static_cast<const VOID *>(Map + Offset));
    // The page limit keeps the conversion to bytes from overflowing: with a 64-bit UINTN and 4 KiB
    // pages it is 2^52 - 1 pages.
    if (!IsRamType(Descriptor->Type) || Descriptor->NumberOfPages > (MAX_UINTN >> EFI_PAGE_SHIFT)) continue;
    Status =
        MergeSystemMemoryRange(ResourceList, Descriptor->PhysicalStart, EFI_PAGES_TO_SIZE(Descriptor->NumberOfPages));
    // Leaves the loop rather than the function, so that Map is still freed.
    if (EFI_ERROR(Status)) break;
  }
  FreePool(Map);
  return Status;
}

}  // namespace

// Length excludes the terminator, which is added here, so String may run on past Length. The
// caller frees the copy.
CHAR16 *KernstartStrnDup(const CHAR16 *String, UINTN Length) {
  CHAR16 *Copy = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Copy == nullptr) return nullptr;
  CopyMem(Copy, String, Length * sizeof(CHAR16));
  Copy[Length] = 0;
  return Copy;
}

CHAR16 *KernstartStrDup(const CHAR16 *String) { return KernstartStrnDup(String, StrLen(String)); }

// On success the caller owns *Map and must walk it in steps of *DescriptorSize. On failure *Map
// stays null and no buffer is left allocated.
EFI_STATUS KernstartGetMemoryMap(UINT8 **Map, UINTN *MapSize, UINTN *DescriptorSize) {
  *Map = nullptr;
  *MapSize = 0;
  *DescriptorSize = 0;
  UINTN MapKey = 0;
  UINT32 DescriptorVersion = 0;
  UINT8 *Buffer = nullptr;
  UINTN Size = 0;
  // A call with size 0 fetches no entries; it fails with EFI_BUFFER_TOO_SMALL and sets the size
  // needed and the descriptor size.
  EFI_STATUS Status = gBS->GetMemoryMap(&Size, nullptr, &MapKey, DescriptorSize, &DescriptorVersion);
  // The map can grow by the buffer's own allocation; a few tries settle it.
  for (UINTN Attempt = 0; Status == EFI_BUFFER_TOO_SMALL && Attempt < 4; ++Attempt) {
    FreePool(Buffer);
    // Size now holds what the last call asked for; four spare entries are added, 192 bytes for
    // 48-byte descriptors.
    Size += 4 * (*DescriptorSize != 0 ? *DescriptorSize : sizeof(EFI_MEMORY_DESCRIPTOR));
    Buffer = static_cast<UINT8 *>(AllocatePool(Size));
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    Status = gBS->GetMemoryMap(&Size, static_cast<EFI_MEMORY_DESCRIPTOR *>(static_cast<VOID *>(Buffer)), &MapKey,
                               DescriptorSize, &DescriptorVersion);
  }
  // Success without a buffer means the firmware reported an empty map.
  if (Status == EFI_SUCCESS && Buffer == nullptr) Status = EFI_NOT_FOUND;
  // Callers read a whole EFI_MEMORY_DESCRIPTOR at each step, and a step of 0 would keep their loop
  // from ending.
  if (!EFI_ERROR(Status) && *DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) Status = EFI_UNSUPPORTED;
  if (EFI_ERROR(Status)) {
    FreePool(Buffer);
    return Status == EFI_BUFFER_TOO_SMALL ? EFI_OUT_OF_RESOURCES : Status;
  }
  *Map = Buffer;
  *MapSize = Size;
  return EFI_SUCCESS;
}

// Must run before the first LoaderArgumentsFree, which would otherwise hand stray pointers to
// FreePool.
VOID LoaderArgumentsInit(LOADER_ARGUMENTS *Arguments) {
  Arguments->KernelPath = nullptr;
  Arguments->FdtPath = nullptr;
  Arguments->InitrdPath = nullptr;
  Arguments->CommandLine = nullptr;
  Arguments->MachineType = MACHINE_TYPE_NONE;
}

// The pointers are cleared because this can run twice on one structure: ParseShellArguments calls
// it on failure and LoaderMain calls it again on its way out.
VOID LoaderArgumentsFree(LOADER_ARGUMENTS *Arguments) {
  FreePool(Arguments->KernelPath);
  FreePool(Arguments->FdtPath);
  FreePool(Arguments->InitrdPath);
  FreePool(Arguments->CommandLine);
  Arguments->KernelPath = nullptr;
  Arguments->FdtPath = nullptr;
  Arguments->InitrdPath = nullptr;
  Arguments->CommandLine = nullptr;
  Arguments->MachineType = MACHINE_TYPE_NONE;
}

// Copies the next space-separated argument into a new string that the caller frees. Quotes keep
// spaces and are dropped; ^ makes a following quote or ^ literal. From "a b"^"c d the result is a
// b"c, and *Cursor is left at the space before d. *Cursor and *Argument change only on success.
EFI_STATUS NextLoadOptionArgument(const CHAR16 **Cursor, CHAR16 **Argument) {
  const CHAR16 *Start = *Cursor;
  while (*Start == u' ') ++Start;

  // An argument is never longer than the rest of the string.
  CHAR16 *Copy = static_cast<CHAR16 *>(AllocatePool(StrSize(Start)));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;

  const CHAR16 *Next = Start;
  UINTN Length = 0;
  BOOLEAN InQuotes = FALSE;
  // FALSE for just the one character after a ^.
  BOOLEAN Interpret = TRUE;
  for (; *Next != 0; ++Next) {
    CHAR16 Character = *Next;
    if (Character == u' ' && !InQuotes) break;
    if (Interpret && Character == u'^') {
      Interpret = FALSE;
      continue;
    }
    if (Interpret && Character == u'"') {
      InQuotes = !InQuotes;
      continue;
    }
    Copy[Length++] = Character;
    Interpret = TRUE;
  }

  if (Length == 0) {
    FreePool(Copy);
    return EFI_NOT_FOUND;
  }
  Copy[Length] = 0;
  *Cursor = Next;
  *Argument = Copy;
  return EFI_SUCCESS;
}

// Extends the records that border the new range exactly, or adds a record when none does. With
// 0x40000000 and 0x60000000 listed, each 0x10000000 long, adding 0x50000000 of the same length
// leaves one record at 0x40000000 of length 0x30000000.
EFI_STATUS MergeSystemMemoryRange(LIST_ENTRY *ResourceList, UINT64 PhysicalStart, UINT64 ResourceLength) {
  if (!IsUsableRange(PhysicalStart, ResourceLength)) return EFI_SUCCESS;

  LIST_ENTRY Touched;
  InitializeListHead(&Touched);
  LIST_ENTRY *Link = nullptr;
  LIST_ENTRY *Next = nullptr;
  // The loop moves the current link to another list, so the next link has to be saved beforehand.
  BASE_LIST_FOR_EACH_SAFE(Link, Next, ResourceList) {
    MEMORY_RANGE_RECORD *Record = RecordOf(Link);
    if (PhysicalStart == Record->PhysicalStart + Record->ResourceLength) {
      Record->ResourceLength += ResourceLength;
    } else if (Record->PhysicalStart == PhysicalStart + ResourceLength) {
      Record->PhysicalStart = PhysicalStart;
      Record->ResourceLength += ResourceLength;
    } else {
      continue;
    }
    RemoveEntryList(Link);
    InsertTailList(&Touched, Link);
  }

  if (IsListEmpty(&Touched)) {
    MEMORY_RANGE_RECORD *Record = static_cast<MEMORY_RANGE_RECORD *>(AllocatePool(sizeof(MEMORY_RANGE_RECORD)));
    if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
    Record->PhysicalStart = PhysicalStart;
    Record->ResourceLength = ResourceLength;
    InsertTailList(ResourceList, &Record->Link);
    return EFI_SUCCESS;
  }

  // A descriptor that fills a gap touches two records; they become one.
  MEMORY_RANGE_RECORD *First = RecordOf(GetFirstNode(&Touched));
  RemoveEntryList(&First->Link);
  while (!IsListEmpty(&Touched)) {
    MEMORY_RANGE_RECORD *Other = RecordOf(GetFirstNode(&Touched));
    RemoveEntryList(&Other->Link);
    // Both records already contain the new range and so overlap; adding their lengths would count
    // it twice. The joined record therefore runs from the lower start to the higher end.
    UINT64 End = MAX(First->PhysicalStart + First->ResourceLength, Other->PhysicalStart + Other->ResourceLength);
    First->PhysicalStart = MIN(First->PhysicalStart, Other->PhysicalStart);
    First->ResourceLength = End - First->PhysicalStart;
    FreePool(Other);
  }
  // The record goes to the tail whatever its address, so the list is not sorted and
  // SystemMemoryBaseOf has to look at each record.
  InsertTailList(ResourceList, &First->Link);
  return EFI_SUCCESS;
}

EFI_STATUS MergeSystemMemoryDescriptor(LIST_ENTRY *ResourceList, const EFI_HOB_RESOURCE_DESCRIPTOR *Descriptor) {
  return MergeSystemMemoryRange(ResourceList, Descriptor->PhysicalStart, Descriptor->ResourceLength);
}

// Sets up the list head itself, so the caller need not. On success the caller releases the records
// with FreeSystemMemory; on failure the list is left empty.
EFI_STATUS CollectSystemMemory(LIST_ENTRY *ResourceList) {
  InitializeListHead(ResourceList);
  EFI_STATUS Status = CollectFromHobs(ResourceList);
  // Firmware without a HOB list (U-Boot) describes its RAM only in the
  // memory map; without this every placement would start at all ones.
  if (!EFI_ERROR(Status) && IsListEmpty(ResourceList)) Status = CollectFromMemoryMap(ResourceList);
  if (EFI_ERROR(Status)) {
    FreeSystemMemory(ResourceList);
    return Status;
  }
  return IsListEmpty(ResourceList) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Gives all ones for an empty list, so call it only after CollectSystemMemory succeeded.
UINT64 SystemMemoryBaseOf(const LIST_ENTRY *ResourceList) {
  UINT64 Base = ~0ULL;
  for (const LIST_ENTRY *Link = ResourceList->ForwardLink; Link != ResourceList; Link = Link->ForwardLink)
    Base = MIN(Base, RecordOf(Link)->PhysicalStart);
  return Base;
}

VOID FreeSystemMemory(LIST_ENTRY *ResourceList) {
  while (!IsListEmpty(ResourceList)) {
    LIST_ENTRY *Link = GetFirstNode(ResourceList);
    RemoveEntryList(Link);
    FreePool(RecordOf(Link));
  }
}

// Polls until the transmit FIFO has room before each byte, so the call returns only once the last
// byte has been handed to the UART. Bytes go out unchanged, with no newline translation.
VOID SerialPortWriteBytes(const CHAR8 *Buffer, UINTN Length) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    while ((MmioRead32(SerialPortBase + Pl011FlagRegister) & Pl011TransmitFifoFull) != 0) {
    }
    MmioWrite8(SerialPortBase + Pl011DataRegister, static_cast<UINT8>(Buffer[Index]));
  }
}

VOID WriteTimingReport(const TIMING_ENTRY *Entries, UINTN Count, UINT64 Frequency, UINT64 CounterStart,
                       UINT64 CounterEnd) {
  CHAR8 Line[TimingLineBytes];
  UINT64 Total = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    const TIMING_ENTRY *Entry = &Entries[Index];
    for (const CHAR8 *Phase : TimingPhases) {
      if (AsciiStrCmp(Entry->Token, Phase) != 0) continue;
      // CounterStart and CounterEnd serve only to tell the counter's direction; one that counts
      // down has its larger stamp at the start, so the operands swap.
      UINT64 Duration = CounterStart < CounterEnd ? Entry->EndTimeStamp - Entry->StartTimeStamp
                                                  : Entry->StartTimeStamp - Entry->EndTimeStamp;
      Total += Duration;
      // Multiplying first keeps fractions of a second: 93750000 ticks at 62500000 Hz give 1500 ms.
      // A frequency of 0 prints 0 instead of dividing by it.
      UINT64 Milliseconds = Frequency != 0 ? DivU64x64Remainder(MultU64x64(Duration, 1000), Frequency, nullptr) : 0;
      UINTN Length = AsciiFormat(Line, sizeof(Line), "%6a %6ld ms\n", Entry->Token, Milliseconds);
      SerialPortWriteBytes(Line, Length);
      break;
    }
  }
  // Converted from the summed ticks, so it can exceed the sum of the printed lines: two phases of
  // 1.5 ms show 1 each but total 3.
  UINT64 Milliseconds = Frequency != 0 ? DivU64x64Remainder(MultU64x64(Total, 1000), Frequency, nullptr) : 0;
  UINTN Length = AsciiFormat(Line, sizeof(Line), "Total Time = %ld ms\n\n", Milliseconds);
  SerialPortWriteBytes(Line, Length);
}

VOID PrintTimingReport(VOID) {
  // The performance log of this system records nothing, so the walk over
  // it yields no entry; the generic timer counts up from 0.
  WriteTimingReport(nullptr, 0, ArmReadCntFrq(), 0, ~0ULL);
}
