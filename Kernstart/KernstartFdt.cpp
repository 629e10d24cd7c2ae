// Device-tree preparation: validate the tree, copy it into an aligned buffer
// with room for the edits, and write the command line, the RAM disk, a
// memory node, the firmware's reserved regions and the processor nodes.
#include "KernstartFdt.h"

#include <Guid/CpuInfoTable.h>
#include <Library/ArmLib.h>
#include <Library/BaseLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <libfdt.h>

namespace {

// Alignment of the edited copy, and the distance above the start of system
// memory that the first placement attempt stays below.
constexpr UINT64 FdtAlignment = 0x200000;
constexpr UINT64 FdtMaxOffset = 0x20000000;
// Room for the chosen and memory nodes; the command line, the reservations
// and the processor nodes add their own share below.
constexpr UINT64 FDT_EXTRA_SPACE = 0x300;
constexpr UINT64 FdtReservationSpace = 16;
constexpr UINT64 FdtCpuNodeSpace = 64;
// A processor table claiming more cores than this is not believed.
constexpr UINT64 FdtMaxCpuEntries = 0x10000;
// The tree version libfdt's editing calls work on. fdt_open_into would
// convert a version 16 tree, but trusts its string-block size, which the
// read-only checks of that version never verify.
constexpr UINT32 FdtEditableVersion = 17;
// Cores with the "spin-table" enable method get their release address.
constexpr bool SpinTableRelease = false;

VOID *ToPointer(EFI_PHYSICAL_ADDRESS Address) { return reinterpret_cast<VOID *>(static_cast<UINTN>(Address)); }

// The firmware regions the kernel must keep away from.
BOOLEAN IsReservedType(UINT32 Type) {
  switch (Type) {
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiUnusableMemory:
    case EfiACPIReclaimMemory:
    case EfiACPIMemoryNVS:
      return TRUE;
    default:
      return FALSE;
  }
}

const EFI_MEMORY_DESCRIPTOR *DescriptorAt(const UINT8 *Map, UINTN Offset) {
  return static_cast<const EFI_MEMORY_DESCRIPTOR *>(static_cast<const VOID *>(Map + Offset));
}

const CPU_INFO_TABLE *FindCpuInfoTable() {
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; ++Index) {
    if (gST->ConfigurationTable[Index].VendorGuid == gCpuInfoTableGuid)
      return static_cast<const CPU_INFO_TABLE *>(gST->ConfigurationTable[Index].VendorTable);
  }
  return nullptr;
}

// Sets a property; an edit that cannot be made is skipped.
VOID SetProperty(VOID *Fdt, int Node, const char *Name, const VOID *Value, int Length) {
  int Error = fdt_setprop(Fdt, Node, Name, Value, Length);
  if (Error != 0)
    KernstartDebugPrint(u"WARNING: Could not set '%a' in the device tree (%a).\n", Name, fdt_strerror(Error));
}

VOID SetProperty64(VOID *Fdt, int Node, const char *Name, UINT64 Value) {
  fdt64_t Big = cpu_to_fdt64(Value);
  SetProperty(Fdt, Node, Name, &Big, sizeof(Big));
}

VOID SetProperty32(VOID *Fdt, int Node, const char *Name, UINT32 Value) {
  fdt32_t Big = cpu_to_fdt32(Value);
  SetProperty(Fdt, Node, Name, &Big, sizeof(Big));
}

// Writes Value as Cells big-endian 32-bit cells; FALSE when it does not fit.
BOOLEAN EncodeCells(UINT8 *Out, int Cells, UINT64 Value) {
  if (Cells == 1 && Value > 0xFFFFFFFFull) return FALSE;
  for (int Index = 0; Index < 4 * Cells; ++Index)
    Out[Index] = static_cast<UINT8>(Value >> (8 * (4 * Cells - 1 - Index)));
  return TRUE;
}

// A memory node describing the first system-memory range, written with the
// root's cell sizes.
VOID AddMemoryNode(VOID *Fdt) {
  if (fdt_subnode_offset(Fdt, 0, "memory") >= 0) return;
  LIST_ENTRY ResourceList;
  if (EFI_ERROR(CollectSystemMemory(&ResourceList))) {
    KernstartDebugPrint(u"WARNING: No system memory known; the device tree gets no memory node.\n");
    return;
  }
  const MEMORY_RANGE_RECORD *First = ContainerOf<&MEMORY_RANGE_RECORD::Link>(GetFirstNode(&ResourceList));
  UINT64 Start = First->PhysicalStart;
  UINT64 Length = First->ResourceLength;
  FreeSystemMemory(&ResourceList);

  int AddressCells = fdt_address_cells(Fdt, 0);
  int SizeCells = fdt_size_cells(Fdt, 0);
  UINT8 Reg[16];
  if (AddressCells < 1 || AddressCells > 2 || SizeCells < 1 || SizeCells > 2 ||
      !EncodeCells(Reg, AddressCells, Start) ||
      !EncodeCells(Reg + 4 * static_cast<UINTN>(AddressCells), SizeCells, Length)) {
    KernstartDebugPrint(u"WARNING: System memory at 0x%lX does not fit the device tree's cells; no memory node.\n",
                        Start);
    return;
  }
  int Node = fdt_add_subnode(Fdt, 0, "memory");
  if (Node < 0) {
    KernstartDebugPrint(u"WARNING: Could not add a memory node to the device tree (%a).\n", fdt_strerror(Node));
    return;
  }
  SetProperty(Fdt, Node, "name", "memory", sizeof("memory"));
  SetProperty(Fdt, Node, "device_type", "memory", sizeof("memory"));
  SetProperty(Fdt, Node, "reg", Reg, 4 * (AddressCells + SizeCells));
}

VOID AddReservations(VOID *Fdt, const UINT8 *Map, UINTN MapSize, UINTN DescriptorSize) {
  for (UINTN Offset = 0; Map != nullptr && Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
    const EFI_MEMORY_DESCRIPTOR *Descriptor = DescriptorAt(Map, Offset);
    if (!IsReservedType(Descriptor->Type)) continue;
    int Error = fdt_add_mem_rsv(Fdt, Descriptor->PhysicalStart, EFI_PAGES_TO_SIZE(Descriptor->NumberOfPages));
    if (Error != 0) KernstartConsolePrint(u"Warning: Fail to add 'memreserve' (err:%d)\n", (INTN)Error);
  }
}

// Creates or completes the processor nodes; FALSE when a new node could not
// be made.
BOOLEAN AddProcessors(VOID *Fdt, const CPU_INFO_TABLE *Table) {
  UINT64 Mpidr = ArmReadMpidr();
  UINT32 BootCluster = static_cast<UINT32>((Mpidr >> 8) & 0xFF);
  UINT32 BootCore = static_cast<UINT32>(Mpidr & 0xFF);

  BOOLEAN NewCpus = FALSE;
  int Cpus = fdt_subnode_offset(Fdt, 0, "cpus");
  if (Cpus < 0) {
    Cpus = fdt_add_subnode(Fdt, 0, "cpus");
    if (Cpus < 0) return FALSE;
    SetProperty(Fdt, Cpus, "name", "cpus", sizeof("cpus"));
    SetProperty32(Fdt, Cpus, "#address-cells", 2);
    SetProperty32(Fdt, Cpus, "#size-cells", 0);
    NewCpus = TRUE;
  }

  for (UINT64 Index = 0; Index < Table->EntryCount; ++Index) {
    const CPU_INFO_ENTRY *Entry = &Table->Entries[Index];
    UINT32 CoreId = Entry->CoreId | (Entry->ClusterId << 8);
    CHAR8 Name[10];
    AsciiFormat(Name, sizeof(Name), "cpu@%x", CoreId);
    int Node;
    if (!NewCpus) {
      Node = fdt_subnode_offset(Fdt, Cpus, Name);
      if (Node < 0) continue;
    } else {
      Node = fdt_add_subnode(Fdt, Cpus, Name);
      if (Node < 0) return FALSE;
      SetProperty(Fdt, Node, "device_type", "cpu", sizeof("cpu"));
      SetProperty64(Fdt, Node, "reg", CoreId);
    }
    int Length = 0;
    const VOID *Method = fdt_getprop(Fdt, Node, "enable-method", &Length);
    if (SpinTableRelease && Method != nullptr && Length == sizeof("spin-table") &&
        AsciiStrCmp(static_cast<const CHAR8 *>(Method), "spin-table") == 0) {
      SetProperty64(Fdt, Node, "cpu-release-addr", Entry->ReleaseAddress);
      if (Entry->ClusterId != BootCluster || Entry->CoreId != BootCore)
        SetProperty(Fdt, Node, "status", "disabled", sizeof("disabled"));
    }
  }
  return TRUE;
}

}  // namespace

EFI_STATUS PrepareDeviceTree(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const CHAR8 *CommandLine,
                             EFI_PHYSICAL_ADDRESS InitrdBase, UINT64 InitrdSize, EFI_PHYSICAL_ADDRESS *BlobBase,
                             UINT64 *BlobSize, UINTN InputPages) {
  const VOID *Input = ToPointer(*BlobBase);
  // Nothing of the header may be read before it is known to be there.
  if (*BlobSize < sizeof(struct fdt_header)) {
    KernstartConsolePrint(u"ERROR: Device Tree header not valid (err:%d)\n", (INTN)-FDT_ERR_TRUNCATED);
    return EFI_INVALID_PARAMETER;
  }
  int Error = fdt_check_header(Input);
  // libfdt reads trees from version 2 on, but older ones than its editing
  // calls take are not walked: their structure checks read past the tree.
  if (Error == 0 && fdt_version(Input) < FdtEditableVersion) Error = -FDT_ERR_BADVERSION;
  if (Error != 0) {
    KernstartConsolePrint(u"ERROR: Device Tree header not valid (err:%d)\n", (INTN)Error);
    return EFI_INVALID_PARAMETER;
  }
  UINT64 TotalSize = fdt_totalsize(Input);
  if (TotalSize > *BlobSize) {
    KernstartConsolePrint(u"ERROR: Incomplete FDT. Only %d/%d bytes have been loaded.\n", (UINTN)*BlobSize,
                          (UINTN)TotalSize);
    return EFI_INVALID_PARAMETER;
  }
  Error = fdt_check_full(Input, TotalSize);
  if (Error != 0) {
    KernstartDebugPrint(u"ERROR: Device Tree structure not valid (err:%d)\n", (INTN)Error);
    return EFI_INVALID_PARAMETER;
  }

  // The room the edits need, known before the copy is made.
  UINT8 *Map = nullptr;
  UINTN MapSize = 0;
  UINTN DescriptorSize = 0;
  EFI_STATUS Status = KernstartGetMemoryMap(&Map, &MapSize, &DescriptorSize);
  if (Status == EFI_OUT_OF_RESOURCES) {
    KernstartDebugPrint(u"WARNING: No memory to read the memory map; the kernel gets the device tree unedited.\n");
    *BlobSize = TotalSize;
    return EFI_SUCCESS;
  }
  const CPU_INFO_TABLE *CpuTable = FindCpuInfoTable();
  if (CpuTable != nullptr && CpuTable->EntryCount > FdtMaxCpuEntries) {
    KernstartDebugPrint(u"WARNING: The processor table lists %ld cores; it is ignored.\n", CpuTable->EntryCount);
    CpuTable = nullptr;
  }
  UINT64 Extra = FDT_EXTRA_SPACE;
  if (CommandLine != nullptr) Extra += AsciiStrLen(CommandLine) + 1 + 16;
  for (UINTN Offset = 0; Map != nullptr && Offset + DescriptorSize <= MapSize; Offset += DescriptorSize)
    if (IsReservedType(DescriptorAt(Map, Offset)->Type)) Extra += FdtReservationSpace;
  if (CpuTable != nullptr) Extra += FdtCpuNodeSpace * (CpuTable->EntryCount + 1);

  UINT64 NewSize = TotalSize + Extra + FdtAlignment;
  UINTN Pages = EFI_SIZE_TO_PAGES(NewSize);
  EFI_PHYSICAL_ADDRESS Copy = SystemMemoryBase + FdtMaxOffset;
  Status = EFI_NOT_FOUND;
  if (FdtMaxOffset != 0) Status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, Pages, &Copy);
  if (EFI_ERROR(Status)) Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Copy);
  if (EFI_ERROR(Status)) {
    FreePool(Map);
    KernstartDebugPrint(u"WARNING: No memory for the edited device tree; the kernel gets it unedited.\n");
    *BlobSize = TotalSize;
    return EFI_SUCCESS;
  }

  // The copy starts at the aligned address and may use what remains of the
  // allocation after it, no more.
  EFI_PHYSICAL_ADDRESS Aligned = FdtAlignment != 0 ? ALIGN_VALUE(Copy, FdtAlignment) : Copy;
  UINT64 Room = Copy + EFI_PAGES_TO_SIZE(Pages) - Aligned;
  VOID *Fdt = ToPointer(Aligned);
  const char *Failure = nullptr;
  int Chosen = 0;
  Error = fdt_open_into(Input, Fdt, static_cast<int>(Room > 0x7FFFFFFF ? 0x7FFFFFFF : Room));
  if (Error != 0) {
    Failure = fdt_strerror(Error);
    goto FailureExit;
  }

  Chosen = fdt_subnode_offset(Fdt, 0, "chosen");
  if (Chosen < 0) Chosen = fdt_add_subnode(Fdt, 0, "chosen");
  if (Chosen < 0) {
    Failure = "no 'chosen' node";
    goto FailureExit;
  }
  if (CommandLine != nullptr && CommandLine[0] != 0)
    SetProperty(Fdt, Chosen, "bootargs", CommandLine, static_cast<int>(AsciiStrLen(CommandLine) + 1));
  if (InitrdSize != 0) {
    SetProperty64(Fdt, Chosen, "linux,initrd-start", InitrdBase);
    SetProperty64(Fdt, Chosen, "linux,initrd-end", InitrdBase + InitrdSize);
  }

  AddMemoryNode(Fdt);
  AddReservations(Fdt, Map, MapSize, DescriptorSize);
  if (CpuTable != nullptr && !AddProcessors(Fdt, CpuTable)) {
    Failure = "a processor node could not be added";
    goto FailureExit;
  }

  FreePool(Map);
  if (InputPages != 0) gBS->FreePages(*BlobBase, InputPages);
  fdt_pack(Fdt);
  *BlobBase = Aligned;
  *BlobSize = fdt_totalsize(Fdt);
  return EFI_SUCCESS;

FailureExit:
  KernstartDebugPrint(u"WARNING: Could not edit the device tree (%a); the kernel gets it unedited.\n", Failure);
  FreePool(Map);
  gBS->FreePages(Copy, Pages);
  *BlobSize = TotalSize;
  return EFI_SUCCESS;
}
