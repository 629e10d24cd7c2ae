// The platform's processor table in the system configuration table: one
// entry per core with its cluster, core number and release address.
#pragma once

#include <Uefi/UefiBaseType.h>

#define CPU_INFO_TABLE_GUID                                                        \
  {                                                                                \
    0xa4ee0728, 0xe5d7, 0x4ac5, { 0xb2, 0x1e, 0x65, 0x8e, 0xd8, 0x57, 0xe8, 0x34 } \
  }
inline constexpr EFI_GUID gCpuInfoTableGuid = CPU_INFO_TABLE_GUID;

struct CPU_INFO_ENTRY {
  UINT32 ClusterId;
  UINT32 CoreId;
  // Where a core waiting in a spin table looks for its entry address.
  UINT64 ReleaseAddress;
  UINT8 Reserved[24];
};

struct CPU_INFO_TABLE {
  // Platform data the loader does not read.
  UINT8 Header[80];
  UINT64 EntryCount;
  CPU_INFO_ENTRY *Entries;
};

static_assert(sizeof(CPU_INFO_ENTRY) == 40);
static_assert(offsetof(CPU_INFO_TABLE, EntryCount) == 80 && offsetof(CPU_INFO_TABLE, Entries) == 88);
