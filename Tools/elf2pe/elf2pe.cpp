// elf2pe: writes the PE32+ UEFI image of a static PIE AArch64 ELF.
// Usage: elf2pe --subsystem 10|11 [--image-base ADDR] INPUT.elf OUTPUT.efi
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "Elf2Pe.h"

namespace {

int Usage() {
  std::cerr << "usage: elf2pe --subsystem 10|11 [--image-base ADDR] INPUT.elf OUTPUT.efi\n";
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  elf2pe::Options Opts;
  std::vector<std::string> Files;
  bool HaveSubsystem = false;
  for (int i = 1; i < argc; ++i) {
    std::string Arg = argv[i];
    if (Arg == "--subsystem" && i + 1 < argc) {
      unsigned long V = std::strtoul(argv[++i], nullptr, 0);
      if (V != elf2pe::kSubsystemEfiApplication && V != elf2pe::kSubsystemEfiBootServiceDriver) return Usage();
      Opts.Subsystem = uint16_t(V);
      HaveSubsystem = true;
    } else if (Arg == "--image-base" && i + 1 < argc) {
      Opts.ImageBase = std::strtoull(argv[++i], nullptr, 0);
      if (Opts.ImageBase & 0xFFFF) return Usage();
    } else if (!Arg.empty() && Arg[0] == '-') {
      return Usage();
    } else {
      Files.push_back(Arg);
    }
  }
  if (!HaveSubsystem || Files.size() != 2) return Usage();

  std::ifstream In(Files[0], std::ios::binary);
  if (!In) {
    std::cerr << "elf2pe: cannot open " << Files[0] << "\n";
    return 1;
  }
  std::vector<uint8_t> Elf((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  elf2pe::Result R = elf2pe::Convert(Elf, Opts);
  if (!R.Error.empty()) {
    std::cerr << "elf2pe: " << Files[0] << ": " << R.Error << "\n";
    return 1;
  }
  // Write beside the target and rename, so a failed run never leaves a
  // half-written image that a later build step would take as current.
  const std::string Temp = Files[1] + ".tmp";
  {
    std::ofstream Out(Temp, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char *>(R.Image.data()), std::streamsize(R.Image.size()));
    if (!Out) {
      std::cerr << "elf2pe: cannot write " << Temp << "\n";
      return 1;
    }
  }
  if (std::rename(Temp.c_str(), Files[1].c_str()) != 0) {
    std::cerr << "elf2pe: cannot rename " << Temp << " to " << Files[1] << "\n";
    return 1;
  }
  return 0;
}
