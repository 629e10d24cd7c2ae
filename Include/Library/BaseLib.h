// Base routines shared by all modules: string length, compare, copy and
// conversion (with the bounded "S" variants), doubly linked lists, 64-bit
// arithmetic, unaligned access and byte swapping.
#pragma once

#include <Uefi/UefiBaseType.h>

#ifndef MIN
#define MIN(a, b) (((a) < (b)) ? (a) : (b))
#endif
#ifndef MAX
#define MAX(a, b) (((a) > (b)) ? (a) : (b))
#endif
#ifndef ARRAY_SIZE
#define ARRAY_SIZE(Array) (sizeof(Array) / sizeof((Array)[0]))
#endif
#ifndef ALIGN_VALUE
#define ALIGN_VALUE(Value, Alignment) ((Value) + (((Alignment) - (Value)) & ((Alignment)-1)))
#endif
#ifndef SIGNATURE_16
#define SIGNATURE_16(A, B) ((A) | ((B) << 8))
#endif
#ifndef SIGNATURE_32
#define SIGNATURE_32(A, B, C, D) (SIGNATURE_16(A, B) | (SIGNATURE_16(C, D) << 16))
#endif

// The record of type TYPE whose member Field is at Record.
#ifndef BASE_CR
// (The detour through VOID * keeps strict-alignment targets from warning.)
#define BASE_CR(Record, TYPE, Field) ((TYPE *)(VOID *)((CHAR8 *)(Record)-offsetof(TYPE, Field)))
#endif
// As BASE_CR; the signature match is an invariant of correct callers, so it
// is not checked at run time.
#ifndef CR
#define CR(Record, TYPE, Field, TestSignature) BASE_CR(Record, TYPE, Field)
#endif

namespace BaseLibDetail {
template <typename T>
struct MemberPointer;
template <typename C, typename M>
struct MemberPointer<M C::*> {
  using Class = C;
  using Member = M;
};
}  // namespace BaseLibDetail

// Typed BASE_CR: ContainerOf<&IP4_SERVICE_CONTEXT::Link>(Node) gives the
// IP4_SERVICE_CONTEXT * whose Link member Node points to. The offset is
// taken from an aligned, never dereferenced probe address.
template <auto Field>
inline typename BaseLibDetail::MemberPointer<decltype(Field)>::Class *ContainerOf(
    typename BaseLibDetail::MemberPointer<decltype(Field)>::Member *Pointer) {
  using Class = typename BaseLibDetail::MemberPointer<decltype(Field)>::Class;
  constexpr UINTN Probe = 0x10000;
  UINTN Offset = reinterpret_cast<UINTN>(&(reinterpret_cast<Class *>(Probe)->*Field)) - Probe;
  return static_cast<Class *>(static_cast<VOID *>(reinterpret_cast<UINT8 *>(Pointer) - Offset));
}

// UTF-16 strings. Lengths are in characters, sizes in bytes with the
// terminator.
UINTN EFIAPI StrLen(const CHAR16 *String);
UINTN EFIAPI StrSize(const CHAR16 *String);
UINTN EFIAPI StrnLenS(const CHAR16 *String, UINTN MaxSize);
INTN EFIAPI StrCmp(const CHAR16 *FirstString, const CHAR16 *SecondString);
INTN EFIAPI StrnCmp(const CHAR16 *FirstString, const CHAR16 *SecondString, UINTN Length);

// ASCII strings.
UINTN EFIAPI AsciiStrLen(const CHAR8 *String);
UINTN EFIAPI AsciiStrSize(const CHAR8 *String);
UINTN EFIAPI AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize);
INTN EFIAPI AsciiStrCmp(const CHAR8 *FirstString, const CHAR8 *SecondString);
INTN EFIAPI AsciiStrnCmp(const CHAR8 *FirstString, const CHAR8 *SecondString, UINTN Length);

// Bounded copies. DestMax is the destination's size in characters. Results:
// EFI_INVALID_PARAMETER for a null pointer or DestMax 0, EFI_BAD_BUFFER_SIZE
// when StrCatS finds no terminator within DestMax, EFI_BUFFER_TOO_SMALL when
// the result and its terminator do not fit, EFI_ACCESS_DENIED when source and
// destination overlap. On failure the destination is unchanged.
EFI_STATUS EFIAPI StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);
EFI_STATUS EFIAPI StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length);
EFI_STATUS EFIAPI StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);
EFI_STATUS EFIAPI AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);
EFI_STATUS EFIAPI AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length);
EFI_STATUS EFIAPI AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);

// Conversions between the kinds; UTF-16 characters above 0xFF keep their low
// byte. Same results as StrCpyS.
EFI_STATUS EFIAPI UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax);
EFI_STATUS EFIAPI AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax);

// Number parsing: leading blanks and tabs are skipped, the digits run to the
// first other character; hexadecimal accepts an optional "0x"/"0X" and either
// letter case. A value that does not fit gives MAX_UINTN.
UINTN EFIAPI StrDecimalToUintn(const CHAR16 *String);
UINTN EFIAPI StrHexToUintn(const CHAR16 *String);
UINTN EFIAPI AsciiStrDecimalToUintn(const CHAR8 *String);
UINTN EFIAPI AsciiStrHexToUintn(const CHAR8 *String);

// Doubly linked circular lists with a head node (LIST_ENTRY is a base type).

#define INITIALIZE_LIST_HEAD_VARIABLE(ListHead) \
  { &(ListHead), &(ListHead) }

// Inline: the packet paths link and unlink several entries per frame.
inline LIST_ENTRY *EFIAPI InitializeListHead(LIST_ENTRY *ListHead) {
  ListHead->ForwardLink = ListHead;
  ListHead->BackLink = ListHead;
  return ListHead;
}

inline LIST_ENTRY *EFIAPI InsertHeadList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  Entry->ForwardLink = ListHead->ForwardLink;
  Entry->BackLink = ListHead;
  Entry->ForwardLink->BackLink = Entry;
  ListHead->ForwardLink = Entry;
  return ListHead;
}

inline LIST_ENTRY *EFIAPI InsertTailList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  Entry->ForwardLink = ListHead;
  Entry->BackLink = ListHead->BackLink;
  Entry->BackLink->ForwardLink = Entry;
  ListHead->BackLink = Entry;
  return ListHead;
}

// Unlinks Entry and returns the node that followed it.
inline LIST_ENTRY *EFIAPI RemoveEntryList(const LIST_ENTRY *Entry) {
  LIST_ENTRY *Next = Entry->ForwardLink;
  Next->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Next;
  return Next;
}

inline BOOLEAN EFIAPI IsListEmpty(const LIST_ENTRY *ListHead) { return ListHead->ForwardLink == ListHead; }
inline LIST_ENTRY *EFIAPI GetFirstNode(const LIST_ENTRY *List) { return List->ForwardLink; }
inline LIST_ENTRY *EFIAPI GetNextNode(const LIST_ENTRY *, const LIST_ENTRY *Node) { return Node->ForwardLink; }
inline LIST_ENTRY *EFIAPI GetPreviousNode(const LIST_ENTRY *, const LIST_ENTRY *Node) { return Node->BackLink; }
// True when Node is the head itself, i.e. a walk has come round.
inline BOOLEAN EFIAPI IsNull(const LIST_ENTRY *List, const LIST_ENTRY *Node) { return Node == List; }
// True when Node is the last entry of the list.
inline BOOLEAN EFIAPI IsNodeAtEnd(const LIST_ENTRY *List, const LIST_ENTRY *Node) {
  return Node != List && List->BackLink == Node;
}

#define BASE_LIST_FOR_EACH(Entry, ListHead) \
  for ((Entry) = (ListHead)->ForwardLink; (Entry) != (ListHead); (Entry) = (Entry)->ForwardLink)
// Allows removing Entry inside the loop.
#define BASE_LIST_FOR_EACH_SAFE(Entry, NextEntry, ListHead)                                          \
  for ((Entry) = (ListHead)->ForwardLink, (NextEntry) = (Entry)->ForwardLink; (Entry) != (ListHead); \
       (Entry) = (NextEntry), (NextEntry) = (Entry)->ForwardLink)

// 64-bit arithmetic; shifts by 64 or more give 0. Divisors are never 0.
UINT64 EFIAPI LShiftU64(UINT64 Operand, UINTN Count);
UINT64 EFIAPI RShiftU64(UINT64 Operand, UINTN Count);
UINT64 EFIAPI MultU64x32(UINT64 Multiplicand, UINT32 Multiplier);
UINT64 EFIAPI MultU64x64(UINT64 Multiplicand, UINT64 Multiplier);
UINT64 EFIAPI DivU64x32(UINT64 Dividend, UINT32 Divisor);
UINT32 EFIAPI ModU64x32(UINT64 Dividend, UINT32 Divisor);
UINT64 EFIAPI DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder);
UINT64 EFIAPI DivU64x64Remainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder);

// Little-endian access at any address; the write routines return Value.
UINT16 EFIAPI ReadUnaligned16(const UINT16 *Buffer);
UINT32 EFIAPI ReadUnaligned32(const UINT32 *Buffer);
UINT64 EFIAPI ReadUnaligned64(const UINT64 *Buffer);
UINT16 EFIAPI WriteUnaligned16(UINT16 *Buffer, UINT16 Value);
UINT32 EFIAPI WriteUnaligned32(UINT32 *Buffer, UINT32 Value);
UINT64 EFIAPI WriteUnaligned64(UINT64 *Buffer, UINT64 Value);

UINT16 EFIAPI SwapBytes16(UINT16 Value);
UINT32 EFIAPI SwapBytes32(UINT32 Value);
UINT64 EFIAPI SwapBytes64(UINT64 Value);
