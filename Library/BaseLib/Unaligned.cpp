// Little-endian reads and writes at any address, byte by byte, so that they
// also work where the MMU is off and unaligned accesses fault; and byte
// swapping.
#include <Library/BaseLib.h>

namespace {

template <typename T>
T ReadBytes(const VOID *Buffer) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Buffer);
  T Value = 0;
  for (UINTN Index = sizeof(T); Index > 0; Index--) {
    Value = static_cast<T>((Value << 8) | Bytes[Index - 1]);
  }
  return Value;
}

template <typename T>
T WriteBytes(VOID *Buffer, T Value) {
  UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < sizeof(T); Index++) {
    Bytes[Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
  return Value;
}

}  // namespace

UINT16 EFIAPI ReadUnaligned16(const UINT16 *Buffer) { return ReadBytes<UINT16>(Buffer); }
UINT32 EFIAPI ReadUnaligned32(const UINT32 *Buffer) { return ReadBytes<UINT32>(Buffer); }
UINT64 EFIAPI ReadUnaligned64(const UINT64 *Buffer) { return ReadBytes<UINT64>(Buffer); }
UINT16 EFIAPI WriteUnaligned16(UINT16 *Buffer, UINT16 Value) { return WriteBytes(Buffer, Value); }
UINT32 EFIAPI WriteUnaligned32(UINT32 *Buffer, UINT32 Value) { return WriteBytes(Buffer, Value); }
UINT64 EFIAPI WriteUnaligned64(UINT64 *Buffer, UINT64 Value) { return WriteBytes(Buffer, Value); }

UINT16 EFIAPI SwapBytes16(UINT16 Value) { return __builtin_bswap16(Value); }
UINT32 EFIAPI SwapBytes32(UINT32 Value) { return __builtin_bswap32(Value); }
UINT64 EFIAPI SwapBytes64(UINT64 Value) { return __builtin_bswap64(Value); }
