// Stands in for the boot flow in the loader's front-end tests: records what
// StartKernelFdt or StartKernelAtag received and fails with a chosen status.
#pragma once

#include <string>

#include <Uefi.h>

#include "TestDevicePath.h"

struct BootFlowCall {
  bool Called = false;
  bool Atag = false;
  UINT64 SystemMemoryBase = 0;
  // The file-path text of each device path, "<none>" for none.
  std::u16string Kernel, Initrd, Fdt;
  std::string CommandLine = "<none>";
  EFI_STATUS Result = EFI_LOAD_ERROR;
  // The HII package lists registered while the boot flow ran.
  size_t HiiPackageLists = 0;
};

extern BootFlowCall gBootFlow;
