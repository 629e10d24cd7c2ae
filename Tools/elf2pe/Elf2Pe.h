// Conversion of a static position-independent AArch64 ELF into a PE32+
// UEFI image whose base relocations let a loader place it anywhere.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace elf2pe {

inline constexpr uint16_t kSubsystemEfiApplication = 10;
inline constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;

struct Options {
  uint16_t Subsystem = kSubsystemEfiApplication;
  // The preferred load address written to the optional header; every
  // relocated word holds ImageBase + addend.
  uint64_t ImageBase = 0;
};

struct Result {
  std::vector<uint8_t> Image;  // the PE32+ file, empty when Error is set
  std::string Error;           // why the ELF cannot become an image
  size_t RelocationCount = 0;  // DIR64 entries written
};

// Converts ELF bytes to a PE32+ image; never throws for malformed input,
// it reports what is wrong in Result::Error instead.
Result Convert(std::span<const uint8_t> Elf, const Options &Opts);

}  // namespace elf2pe
