// Arbitrary variable contents into the reader. With the first byte odd the
// rest gets a correct checksum, so that the record checks behind it are
// reached. What the reader accepts must encode again into a variable that
// reads back to the same items.
#include <Platform/Host/HostFirmware.h>
#include <Quadnet/Ip4Config2Impl.h>

#include <cstring>
#include <vector>

namespace {

bool SameItems(const IP4_CONFIG2_CONTEXT &A, const IP4_CONFIG2_CONTEXT &B) {
  if (A.Policy != B.Policy) {
    return false;
  }
  for (UINT32 Type = Ip4Config2DataTypeManualAddress; Type < Ip4Config2DataTypeMaximum; Type++) {
    const CONFIG2_DATA_ITEM &X = A.DataItem[Type];
    const CONFIG2_DATA_ITEM &Y = B.DataItem[Type];
    if (X.Status != Y.Status || X.DataSize != Y.DataSize ||
        (X.DataSize != 0 && std::memcmp(X.Data, Y.Data, X.DataSize) != 0)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static bool Started = [] {
    HostFirmwareOptions Options;
    Options.MemorySize = 16ull << 20;
    return HostFirmwareStart(Options) != nullptr;
  }();
  if (!Started) {
    __builtin_trap();
  }
  static IP4_CONFIG2_CONTEXT First;
  static IP4_CONFIG2_CONTEXT Second;
  std::memset(&First, 0, sizeof(First));
  std::memset(&Second, 0, sizeof(Second));
  Config2InitItems(&First);
  Config2InitItems(&Second);
  if (Size == 0) {
    return 0;
  }
  std::vector<UINT8> Variable(Data + 1, Data + Size);
  if ((Data[0] & 1) != 0 && Variable.size() >= 2) {
    Variable[0] = Variable[1] = 0;
    UINT16 Sum = UINT16(~InetBlockChecksum(Variable.data(), UINT32(Variable.size())));
    Variable[0] = UINT8(Sum);
    Variable[1] = UINT8(Sum >> 8);
  }
  if (Config2DecodeVariable(&First, Variable.data(), Variable.size()) == EFI_SUCCESS) {
    UINT8 *Encoded = nullptr;
    UINTN EncodedSize = 0;
    if (Config2EncodeVariable(&First, &Encoded, &EncodedSize) != EFI_SUCCESS) {
      __builtin_trap();
    }
    if (Config2DecodeVariable(&Second, Encoded, EncodedSize) != EFI_SUCCESS || !SameItems(First, Second)) {
      __builtin_trap();
    }
    gBS->FreePool(Encoded);
  }
  Config2CleanItems(&First);
  Config2CleanItems(&Second);
  return 0;
}
