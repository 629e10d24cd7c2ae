// Boot#### variable data through the EFI_LOAD_OPTION parser: any bytes of
// any length, as a variable store may hold them. Every part the parser
// reports must lie inside the data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Library/BdsLib/BdsInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // An exact copy, so that a read past the stated size is caught.
  std::vector<uint8_t> Option(Data, Data + Size);
  uint8_t *First = Option.data();
  uint8_t *End = First + Option.size();
  LOAD_OPTION_RECORD Record;
  EFI_STATUS Status = BdsParseLoadOption(1, First, Option.size(), &Record);
  if (EFI_ERROR(Status)) {
    if (Status != EFI_BAD_BUFFER_SIZE) __builtin_trap();
    return 0;
  }
  auto *Description = reinterpret_cast<uint8_t *>(Record.Description);
  auto *Paths = reinterpret_cast<uint8_t *>(Record.FilePathList);
  if (Description != First + 6 || Paths < Description + 2 || Paths[-1] != 0 || Paths[-2] != 0) __builtin_trap();
  if (Paths + Record.FilePathListLength > End) __builtin_trap();
  auto *Optional = static_cast<uint8_t *>(Record.OptionalData);
  if (Optional == nullptr ? Record.OptionalDataSize != 0 || Paths + Record.FilePathListLength != End
                          : Optional + Record.OptionalDataSize != End || Record.OptionalDataSize == 0)
    __builtin_trap();
  return 0;
}
