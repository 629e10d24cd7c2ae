// One InetBlockChecksum or one run of the peer over a block of the given
// length, for checksum-instructions.sh to count under an AArch64 emulator.
// Usage: ChecksumCount LENGTH ours|peer
#include <Library/NetLib.h>

#include <cstdlib>
#include <cstring>

#include "ReadAddPeer.h"

namespace {
alignas(64) UINT8 gMemory[65536];
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  UINT32 Len = static_cast<UINT32>(std::strtoul(argv[1], nullptr, 0));
  if (Len > sizeof(gMemory)) return 2;
  for (size_t Index = 0; Index < sizeof(gMemory); Index++)
    gMemory[Index] = static_cast<UINT8>(Index * 131 + (Index >> 8));
  volatile UINT64 Result = std::strcmp(argv[2], "ours") == 0
                               ? InetBlockChecksum(gMemory, Len)
                               : ReadAdd64x4(reinterpret_cast<const UINT64 *>(gMemory), Len / 8);
  return static_cast<int>(Result & 1);
}
