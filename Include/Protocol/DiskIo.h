// Byte access to a medium or partition at any offset.
#pragma once

#include <Uefi/UefiBaseType.h>

#define EFI_DISK_IO_PROTOCOL_GUID                                                  \
  {                                                                                \
    0xce345171, 0xba0b, 0x11d2, { 0x8e, 0x4f, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b } \
  }
inline constexpr EFI_GUID gEfiDiskIoProtocolGuid = EFI_DISK_IO_PROTOCOL_GUID;

#define EFI_DISK_IO_PROTOCOL_REVISION 0x00010000

struct EFI_DISK_IO_PROTOCOL;

// Offset is in bytes from the start of the medium or partition, and MediaId is the one in the
// block protocol's media record.
typedef EFI_STATUS(EFIAPI *EFI_DISK_READ)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                                          VOID *Buffer);
// Partial blocks are allowed: with 512-byte blocks, 100 bytes at offset 1000 touch blocks 1 and 2,
// whose other bytes are kept.
typedef EFI_STATUS(EFIAPI *EFI_DISK_WRITE)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                                           VOID *Buffer);

struct EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_DISK_READ ReadDisk;
  EFI_DISK_WRITE WriteDisk;
};
