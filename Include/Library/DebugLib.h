// Invariants of correct callers, stated once. The host builds, which run the
// tests, check them and stop at the first one broken; the images are built
// without the checks.
#pragma once

#include <Uefi/UefiBaseType.h>

// Reports the broken invariant and does not return; the platform of a
// checking build provides it.
[[noreturn]] VOID EFIAPI DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);

#if defined(FW_DEBUG_ASSERTS)
#define ASSERT(Expression)                          \
  do {                                              \
    if (!(Expression)) {                            \
      DebugAssert(__FILE__, __LINE__, #Expression); \
    }                                               \
  } while (FALSE)
#else
#define ASSERT(Expression) \
  do {                     \
  } while (FALSE)
#endif
