// The boot probe: a small image whose console output shows that the image
// was loaded, relocated and entered correctly and that the print engine
// works on the target. The host links the same routine into a program.
#pragma once

#include <Uefi.h>

extern "C" EFI_STATUS EFIAPI BootProbeMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
