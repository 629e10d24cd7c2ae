// The C++ language support a freestanding image needs. Images allocate from
// firmware pools, never with new, so the deallocation functions that virtual
// destructors refer to must never be reached with an object.
#include <stddef.h>

#include "PlatformInternal.h"

extern "C" void __cxa_pure_virtual(void);

extern "C" void __cxa_pure_virtual(void) { PlatformFatal(u"pure virtual function called"); }

void operator delete(void *Object) noexcept {
  if (Object != nullptr) PlatformFatal(u"operator delete called");
}

void operator delete(void *Object, size_t) noexcept {
  if (Object != nullptr) PlatformFatal(u"operator delete called");
}
