// The C library routines that the compiler emits calls to and that libfdt
// links against. They run with the MMU off too, where all memory is
// device memory and an unaligned access faults: wide accesses are used only
// when both pointers share an 8-byte alignment, and this file is compiled
// with -mstrict-align so that the byte loops stay byte loops. It is also
// built with -fno-tree-loop-distribute-patterns, or the compiler would turn
// these loops back into calls to themselves.
#include <stddef.h>
#include <stdint.h>

extern "C" {
void *memcpy(void *Destination, const void *Source, size_t Length);
void *memmove(void *Destination, const void *Source, size_t Length);
void *memset(void *Buffer, int Value, size_t Length);
int memcmp(const void *Left, const void *Right, size_t Length);
void *memchr(const void *Buffer, int Value, size_t Length);
size_t strlen(const char *String);
size_t strnlen(const char *String, size_t Limit);
char *strchr(const char *String, int Character);
char *strrchr(const char *String, int Character);
}

namespace {

constexpr uintptr_t kWord = sizeof(uint64_t);

bool BothWordAligned(uintptr_t A, uintptr_t B) { return ((A | B) & (kWord - 1)) == 0; }

uint64_t *WordAt(uintptr_t Address) { return reinterpret_cast<uint64_t *>(Address); }

void CopyForward(uintptr_t D, uintptr_t S, size_t Length) {
  if (((D ^ S) & (kWord - 1)) == 0) {
    while ((D & (kWord - 1)) && Length) {
      *reinterpret_cast<uint8_t *>(D++) = *reinterpret_cast<const uint8_t *>(S++);
      --Length;
    }
    for (; Length >= kWord; Length -= kWord, D += kWord, S += kWord) *WordAt(D) = *WordAt(S);
  }
  while (Length--) *reinterpret_cast<uint8_t *>(D++) = *reinterpret_cast<const uint8_t *>(S++);
}

void CopyBackward(uintptr_t D, uintptr_t S, size_t Length) {
  D += Length;
  S += Length;
  if (((D ^ S) & (kWord - 1)) == 0) {
    while ((D & (kWord - 1)) && Length) {
      *reinterpret_cast<uint8_t *>(--D) = *reinterpret_cast<const uint8_t *>(--S);
      --Length;
    }
    for (; Length >= kWord; Length -= kWord) {
      D -= kWord;
      S -= kWord;
      *WordAt(D) = *WordAt(S);
    }
  }
  while (Length--) *reinterpret_cast<uint8_t *>(--D) = *reinterpret_cast<const uint8_t *>(--S);
}

}  // namespace

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length) {
  CopyForward(uintptr_t(Destination), uintptr_t(Source), Length);
  return Destination;
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  const uintptr_t D = uintptr_t(Destination), S = uintptr_t(Source);
  if (D - S >= Length)  // also true when D < S: a forward copy is safe
    CopyForward(D, S, Length);
  else
    CopyBackward(D, S, Length);
  return Destination;
}

void *memset(void *Buffer, int Value, size_t Length) {
  uintptr_t D = uintptr_t(Buffer);
  const uint8_t Byte = uint8_t(Value);
  while ((D & (kWord - 1)) && Length) {
    *reinterpret_cast<uint8_t *>(D++) = Byte;
    --Length;
  }
  const uint64_t Pattern = uint64_t(Byte) * 0x0101010101010101ull;
  for (; Length >= kWord; Length -= kWord, D += kWord) *WordAt(D) = Pattern;
  while (Length--) *reinterpret_cast<uint8_t *>(D++) = Byte;
  return Buffer;
}

int memcmp(const void *Left, const void *Right, size_t Length) {
  uintptr_t L = uintptr_t(Left), R = uintptr_t(Right);
  if (BothWordAligned(L, R))
    while (Length >= kWord && *WordAt(L) == *WordAt(R)) {
      L += kWord;
      R += kWord;
      Length -= kWord;
    }
  for (; Length; --Length, ++L, ++R) {
    const uint8_t A = *reinterpret_cast<const uint8_t *>(L), B = *reinterpret_cast<const uint8_t *>(R);
    if (A != B) return int(A) - int(B);
  }
  return 0;
}

void *memchr(const void *Buffer, int Value, size_t Length) {
  const uint8_t *P = static_cast<const uint8_t *>(Buffer);
  for (; Length; --Length, ++P)
    if (*P == uint8_t(Value)) return const_cast<uint8_t *>(P);
  return nullptr;
}

size_t strlen(const char *String) {
  const char *P = String;
  while (*P) ++P;
  return size_t(P - String);
}

size_t strnlen(const char *String, size_t Limit) {
  size_t N = 0;
  while (N < Limit && String[N]) ++N;
  return N;
}

char *strchr(const char *String, int Character) {
  for (;; ++String) {
    if (*String == char(Character)) return const_cast<char *>(String);
    if (!*String) return nullptr;
  }
}

char *strrchr(const char *String, int Character) {
  const char *Last = nullptr;
  for (;; ++String) {
    if (*String == char(Character)) Last = String;
    if (!*String) return const_cast<char *>(Last);
  }
}

}  // extern "C"
