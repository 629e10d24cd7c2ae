// The simulated firmware the loader's fuzz targets run on: started once per
// process, with the loader's strings registered and the console drained
// after every input.
#pragma once

#include "Platform/Host/HostFirmware.h"
#include "Platform/Host/Hii/HostHii.h"

#include <Library/UefiBootServicesTableLib.h>

#include "Kernstart/Kernstart.h"

inline void FuzzFirmwareStart(UINT64 MemorySize = 64ull << 20) {
  HostFirmwareOptions Options;
  Options.MemorySize = MemorySize;
  if (HostFirmwareStart(Options) == nullptr || HostHiiInstall() != EFI_SUCCESS) __builtin_trap();
  // The messages come from the HII database as on firmware.
  if (KernstartRegisterStrings(gImageHandle) != EFI_SUCCESS) __builtin_trap();
}
