// Loading a file from a device that is not a file system (network boot).
#pragma once

#include <Protocol/DevicePath.h>

#define EFI_LOAD_FILE_PROTOCOL_GUID                                                \
  {                                                                                \
    0x56ec3091, 0x954c, 0x11d2, { 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } \
  }
inline constexpr EFI_GUID gEfiLoadFileProtocolGuid = EFI_LOAD_FILE_PROTOCOL_GUID;

struct EFI_LOAD_FILE_PROTOCOL;

// With Buffer null or *BufferSize too small: EFI_BUFFER_TOO_SMALL and the
// size needed in *BufferSize.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE)(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                          BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};
