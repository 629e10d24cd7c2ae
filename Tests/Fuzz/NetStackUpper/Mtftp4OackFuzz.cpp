// A TFTP OACK from the wire: split into name/value pairs and read; every
// string must be terminated inside the packet.
#include <NetStack/Mtftp4/Mtftp4Option.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > 65536) return 0;
  // An exact-size copy, so that a read past the end is caught.
  std::vector<uint8_t> Packet(Data, Data + Size);
  EFI_MTFTP4_OPTION List[MTFTP4_MAX_OPTIONS];
  UINT32 Count = 0;
  if (Mtftp4SplitOptions(Packet.data(), static_cast<UINT32>(Size), List, MTFTP4_MAX_OPTIONS, &Count) != EFI_SUCCESS) {
    return 0;
  }
  UINT32 Kept = Count < MTFTP4_MAX_OPTIONS ? Count : MTFTP4_MAX_OPTIONS;
  for (UINT32 I = 0; I < Kept; I++) {
    const uint8_t *End = Packet.data() + Size;
    if (std::memchr(List[I].OptionStr, 0, size_t(End - List[I].OptionStr)) == nullptr ||
        std::memchr(List[I].ValueStr, 0, size_t(End - List[I].ValueStr)) == nullptr) {
      abort();
    }
  }
  MTFTP4_OPTION_VALUES Values;
  (void)Mtftp4ReadOptions(List, Kept, &Values);
  return 0;
}
