// Text device paths and nodes: any UTF-16 text, as a load option or a shell
// argument may hold it. A result must be a well-formed path (or node) that
// the library's own walkers accept, and nothing may stay allocated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Platform/Host/HostFirmware.h"

#include <Library/DevicePathLib.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  HostFirmwareOptions Options;
  Options.MemorySize = 16ull << 20;
  if (HostFirmwareStart(Options) == nullptr) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // A terminated copy of exactly the input's characters.
  std::vector<CHAR16> Text(Size / 2 + 1, 0);
  if (Size >= 2) std::memcpy(Text.data(), Data, Size / 2 * 2);
  HostPoolStats Before = HostPoolOutstanding();

  EFI_DEVICE_PATH_PROTOCOL *Path = ConvertTextToDevicePath(Text.data());
  if (Path != nullptr) {
    if (!IsDevicePathValid(Path, 0)) __builtin_trap();
    // Its text converts again, to a path just as well formed.
    CHAR16 *Again = ConvertDevicePathToText(Path, FALSE, FALSE);
    if (Again != nullptr) {
      EFI_DEVICE_PATH_PROTOCOL *Second = ConvertTextToDevicePath(Again);
      if (Second != nullptr && !IsDevicePathValid(Second, 0)) __builtin_trap();
      if (Second != nullptr) gBS->FreePool(Second);
      gBS->FreePool(Again);
    }
    gBS->FreePool(Path);
  }
  EFI_DEVICE_PATH_PROTOCOL *Node = ConvertTextToDeviceNode(Text.data());
  if (Node != nullptr) {
    if (DevicePathNodeLength(Node) < END_DEVICE_PATH_LENGTH) __builtin_trap();
    gBS->FreePool(Node);
  }
  if (HostPoolOutstanding().Count != Before.Count) __builtin_trap();
  return 0;
}
