// The simulated firmware the loader's fuzz targets run on: started once per
// process, with the loader's strings registered and the console drained
// after every input.
#pragma once

#include "Platform/Host/HostFirmware.h"

#include "Kernstart/Kernstart.h"

inline void FuzzFirmwareStart(UINT64 MemorySize = 64ull << 20) {
  HostFirmwareOptions Options;
  Options.MemorySize = MemorySize;
  if (HostFirmwareStart(Options) == nullptr) __builtin_trap();
  KernstartRegisterStrings(nullptr);
}
