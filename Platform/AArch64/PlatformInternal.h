// Shared by the start-up and the language runtime of an aarch64 image.
#pragma once

#include <Uefi.h>

// Reports Message on the console while boot services last, then ends the
// image; after ExitBootServices it stops the processor instead.
[[noreturn]] VOID PlatformFatal(const CHAR16 *Message);
