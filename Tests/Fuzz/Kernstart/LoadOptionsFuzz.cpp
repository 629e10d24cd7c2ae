// Boot-manager load options: any bytes of any length, as a boot option or
// U-Boot's bootargs may hold them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzFirmware.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzFirmwareStart();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // An exact copy, so that a read past the stated size is caught.
  std::vector<uint8_t> Options(Data, Data + Size);
  LOADER_ARGUMENTS Arguments;
  HostPoolStats Before = HostPoolOutstanding();
  EFI_STATUS Status = ParseLoadOptionString(Options.data(), Options.size(), &Arguments);
  if (!EFI_ERROR(Status) && Arguments.KernelPath == nullptr) __builtin_trap();
  LoaderArgumentsFree(&Arguments);
  if (HostPoolOutstanding().Count != Before.Count) __builtin_trap();
  HostConsoleTextClear();
  return 0;
}
