/*
 * Takes the address of the hand-off block list from the system's configuration tables and walks
 * the blocks by their stored lengths.
 */
#include <Library/HobLib.h>

#include <Guid/ConfigurationTables.h>
#include <Library/UefiBootServicesTableLib.h>

VOID *EFIAPI GetHobList(VOID) {
  if (gST == nullptr || gST->ConfigurationTable == nullptr) return nullptr;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; ++Index) {
    if (gST->ConfigurationTable[Index].VendorGuid == gEfiHobListGuid) return gST->ConfigurationTable[Index].VendorTable;
  }
  return nullptr;
}

// HobStart itself is tested too, so a caller looking for further matches passes the block after
// the last one found.
VOID *EFIAPI GetNextHob(UINT16 Type, const VOID *HobStart) {
  const VOID *Hob = HobStart;
  if (Hob == nullptr) return nullptr;
  while (!END_OF_HOB_LIST(Hob)) {
    // A length of 0 would keep the walk on this block for good.
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    if (GET_HOB_TYPE(Hob) == Type) return const_cast<VOID *>(Hob);
    Hob = static_cast<const UINT8 *>(Hob) + GET_HOB_LENGTH(Hob);
  }
  return nullptr;
}

VOID *EFIAPI GetFirstHob(UINT16 Type) { return GetNextHob(Type, GetHobList()); }
