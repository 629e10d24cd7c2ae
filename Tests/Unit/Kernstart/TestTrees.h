// Small device trees for the loader's tests, written with libfdt's
// sequential writer: a root with two address and two size cells, and a
// memory node when asked for.
#pragma once

#include <cstdint>

#include <libfdt.h>

#include <vector>

inline std::vector<uint8_t> MinimalTree(bool WithMemoryNode = false) {
  std::vector<uint8_t> Blob(4096);
  fdt_create(Blob.data(), static_cast<int>(Blob.size()));
  fdt_finish_reservemap(Blob.data());
  fdt_begin_node(Blob.data(), "");
  fdt_property_u32(Blob.data(), "#address-cells", 2);
  fdt_property_u32(Blob.data(), "#size-cells", 2);
  if (WithMemoryNode) {
    fdt_begin_node(Blob.data(), "memory@40000000");
    fdt_property_string(Blob.data(), "device_type", "memory");
    fdt_end_node(Blob.data());
  }
  fdt_end_node(Blob.data());
  fdt_finish(Blob.data());
  Blob.resize(fdt_totalsize(Blob.data()));
  return Blob;
}
