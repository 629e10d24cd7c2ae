// Device-tree blobs through PrepareDeviceTree, as a tree file or the
// firmware would hand them over. Each input gets a fresh firmware, since a
// prepared tree keeps its pages for the kernel.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzFirmware.h"
#include "Kernstart/KernstartFdt.h"

#include <libfdt.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzFirmwareStart();
  std::vector<uint8_t> Blob(Data, Data + Size);
  EFI_PHYSICAL_ADDRESS Base = reinterpret_cast<UINTN>(Blob.data());
  UINT64 BlobSize = Blob.size();
  EFI_STATUS Status = PrepareDeviceTree(0x40000000, "console=ttyAMA0", 0x48000000, 0x1000, &Base, &BlobSize, 0);
  if (Status == EFI_SUCCESS) {
    // Whatever came back is a whole tree of the size reported.
    const void *Fdt = reinterpret_cast<const void *>(static_cast<UINTN>(Base));
    if (fdt_check_full(Fdt, BlobSize) != 0) __builtin_trap();
  }
  KernstartUnregisterStrings();
  HostFirmwareStop();
  return 0;
}
