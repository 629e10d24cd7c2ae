// The firmware's memory map read as a loader reads it: its size asked for
// first, then the map read into room for a few descriptors more, each
// descriptor copied out at the firmware's descriptor size.
#pragma once

#include <Library/UefiBootServicesTableLib.h>

#include <cstring>
#include <vector>

struct MemoryMap {
  EFI_STATUS SizeStatus = EFI_SUCCESS;  // of the call without a buffer
  EFI_STATUS Status = EFI_SUCCESS;      // of the call that read the map
  UINTN SizeNeeded = 0;                 // bytes the first call asked for
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  std::vector<EFI_MEMORY_DESCRIPTOR> Descriptors;

  UINT64 PagesOf(EFI_MEMORY_TYPE Type) const {
    UINT64 Pages = 0;
    for (const EFI_MEMORY_DESCRIPTOR &D : Descriptors) {
      if (D.Type == Type) Pages += D.NumberOfPages;
    }
    return Pages;
  }
  // The type of the page at Address, or ~0 where nothing is mapped.
  UINT32 TypeAt(UINT64 Address) const {
    for (const EFI_MEMORY_DESCRIPTOR &D : Descriptors) {
      if (Address >= D.PhysicalStart && Address < D.PhysicalStart + D.NumberOfPages * EFI_PAGE_SIZE) return D.Type;
    }
    return ~0u;
  }
};

inline MemoryMap ReadMemoryMap(EFI_BOOT_SERVICES *Services = gBS) {
  MemoryMap Map;
  UINTN Size = 0;
  Map.SizeStatus = Services->GetMemoryMap(&Size, nullptr, &Map.Key, &Map.DescriptorSize, &Map.Version);
  Map.SizeNeeded = Size;
  std::vector<UINT8> Buffer(Size + 8 * Map.DescriptorSize);
  Size = Buffer.size();
  Map.Status = Services->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer.data()), &Map.Key,
                                      &Map.DescriptorSize, &Map.Version);
  if (Map.Status != EFI_SUCCESS || Map.DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) return Map;
  for (UINTN At = 0; At + Map.DescriptorSize <= Size; At += Map.DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR D;
    std::memcpy(&D, Buffer.data() + At, sizeof(D));
    Map.Descriptors.push_back(D);
  }
  return Map;
}
