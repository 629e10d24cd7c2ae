// Partition contents through ParseAndroidBootImage, placing kernels and RAM
// disks into the simulated memory. The first input byte chooses whether the
// header's kernel address is moved into that memory, so that placement (and
// not only the refusal of foreign addresses) is reached. Whatever happens,
// nothing is written outside pages the parser owns, and a failure leaves no
// pages and no device tree behind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <Guid/ConfigurationTables.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Library/BdsLib/BdsInternal.h"
#include "Platform/Host/HostFirmware.h"
#include "Tests/Unit/Common/MemoryMap.h"

namespace {

constexpr UINT64 MemoryBase = 0x40000000;
constexpr UINT64 MemorySize = 64ull << 20;

UINT64 CodePages() {
  MemoryMap Map = ReadMemoryMap();
  if (Map.Status != EFI_SUCCESS) __builtin_trap();
  return Map.PagesOf(EfiBootServicesCode);
}

bool TreeInstalled() {
  for (UINTN I = 0; I < gST->NumberOfTableEntries; ++I)
    if (gST->ConfigurationTable[I].VendorGuid == gFdtTableGuid) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  HostFirmwareOptions Options;
  Options.MemoryBase = MemoryBase;
  Options.MemorySize = MemorySize;
  if (HostFirmwareStart(Options) == nullptr) __builtin_trap();
  std::vector<uint8_t> Image(Data + 1, Data + Size);
  if ((Data[0] & 1) != 0 && Image.size() >= 16) {
    UINT32 Address;
    std::memcpy(&Address, &Image[12], 4);
    Address = static_cast<UINT32>(MemoryBase + (Address % MemorySize));
    if ((Data[0] & 2) == 0) Address &= ~0xFFFu;
    std::memcpy(&Image[12], &Address, 4);
  }
  UINT64 Before = CodePages();
  EFI_PHYSICAL_ADDRESS Kernel = 0;
  UINTN KernelSize = 0;
  EFI_STATUS Status = ParseAndroidBootImage(Image.data(), Image.size(), nullptr, 0, &Kernel, &KernelSize);
  if (EFI_ERROR(Status)) {
    if (CodePages() != Before || TreeInstalled()) __builtin_trap();
  } else {
    UINT32 Ramdisk;
    std::memcpy(&Ramdisk, &Image[ANDROID_RAMDISK_SIZE_OFFSET], 4);
    UINT64 Expected = EFI_SIZE_TO_PAGES(KernelSize) + EFI_SIZE_TO_PAGES(static_cast<UINTN>(Ramdisk));
    if (CodePages() != Before + Expected || !TreeInstalled()) __builtin_trap();
    // The kernel is the image's bytes after the first page.
    UINT32 PageSize;
    std::memcpy(&PageSize, &Image[ANDROID_PAGE_SIZE_OFFSET], 4);
    if (std::memcmp(reinterpret_cast<const void *>(static_cast<UINTN>(Kernel)), &Image[PageSize], KernelSize) != 0)
      __builtin_trap();
  }
  HostFirmwareStop();
  return 0;
}
