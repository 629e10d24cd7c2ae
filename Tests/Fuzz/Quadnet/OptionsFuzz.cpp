/*
 * Splits an input into a flag byte and an option area of up to 40 bytes, validates the area, then
 * sizes and copies it for both values of First.
 */
#include <Quadnet/Ip4Option.h>
#include <cstdint>
#include <cstring>
#include <memory>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  BOOLEAN Received = Data[0] & 1;
  size_t Len = Size - 1 > 40 ? 40 : Size - 1;
  std::unique_ptr<UINT8[]> Area(new UINT8[Len + 1]);
  memcpy(Area.get(), Data + 1, Len);
  BOOLEAN Valid = OptionsValidate(Area.get(), static_cast<UINT32>(Len), Received);
  for (BOOLEAN First : {TRUE, FALSE}) {
    UINT32 Need = 0;
    (void)OptionsCopy(Area.get(), static_cast<UINT32>(Len), First, nullptr, &Need);
    // An IPv4 header has at most 60 bytes, 20 of them fixed, and its options fill whole 4-byte
    // words.
    if (Need > 40 || Need % 4) __builtin_trap();
    UINT8 Out[40];
    UINT32 Have = Need;
    if (Need && OptionsCopy(Area.get(), static_cast<UINT32>(Len), First, Out, &Have) != EFI_SUCCESS) __builtin_trap();
    if (Valid && Need && !OptionsValidate(Out, Have, FALSE) && !Received) {
      // Copies of valid outgoing options stay valid.
      __builtin_trap();
    }
  }
  return 0;
}
