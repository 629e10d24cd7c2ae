// Access to the HOB list the platform initialisation phase handed over.
#pragma once

#include <Pi/PiHob.h>

#define GET_HOB_TYPE(Hob) (((const EFI_HOB_GENERIC_HEADER *)(Hob))->HobType)
#define GET_HOB_LENGTH(Hob) (((const EFI_HOB_GENERIC_HEADER *)(Hob))->HobLength)
#define GET_NEXT_HOB(Hob) ((VOID *)((UINT8 *)(Hob) + GET_HOB_LENGTH(Hob)))
#define END_OF_HOB_LIST(Hob) (GET_HOB_TYPE(Hob) == (UINT16)EFI_HOB_TYPE_END_OF_HOB_LIST)

// The HOB list of the system configuration table (gST), or null when the
// firmware has none.
VOID *EFIAPI GetHobList(VOID);

// The first HOB of Type at or after HobStart, or null when the list ends
// first. A HOB whose length is shorter than its header ends the walk, so a
// damaged list cannot make it loop or run backwards.
VOID *EFIAPI GetNextHob(UINT16 Type, const VOID *HobStart);

// GetNextHob(Type, GetHobList()), null without a HOB list.
VOID *EFIAPI GetFirstHob(UINT16 Type);
