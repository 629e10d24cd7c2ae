// The network and block-device loaders of the device-path loader table, and
// the parsers they use for what servers, partitions and boot options hold.
#pragma once

#include <Protocol/DevicePath.h>
#include <Protocol/Mtftp4.h>
#include <Uefi.h>

// Limits: without a size from the server a download buffer is
// TFTP_MAX_BUFFER bytes, as is the last one tried after a reported size
// below it proved too small; a reported size above it is tried as it is,
// once. The progress bar has TFTP_PROGRESS_CELLS cells; without a size the
// counter is redrawn every TFTP_COUNTER_STEP bytes.
#define TFTP_MAX_BUFFER 0x1000000
#define TFTP_PROGRESS_CELLS 40
#define TFTP_COUNTER_STEP 51200
#define TFTP_TRY_COUNT 6
#define TFTP_TIMEOUT 4

struct TFTP_PROGRESS {
  UINT64 ReportedSize;
  UINT64 DownloadedBytes;
  UINT64 LastReportedBytes;
};

// A Boot#### variable and the parts of its EFI_LOAD_OPTION; the pointers
// point into LoadOption.
struct LOAD_OPTION_RECORD {
  UINT16 LoadOptionIndex;
  VOID *LoadOption;
  UINTN LoadOptionSize;
  UINT32 Attributes;
  UINT16 FilePathListLength;
  CHAR16 *Description;
  EFI_DEVICE_PATH_PROTOCOL *FilePathList;
  VOID *OptionalData;
  UINTN OptionalDataSize;
};

// Android boot header fields (little-endian 32-bit words at these offsets).
#define ANDROID_BOOT_MAGIC_SIZE 8
#define ANDROID_KERNEL_SIZE_OFFSET 8
#define ANDROID_KERNEL_ADDRESS_OFFSET 12
#define ANDROID_RAMDISK_SIZE_OFFSET 16
#define ANDROID_RAMDISK_ADDRESS_OFFSET 20
#define ANDROID_PAGE_SIZE_OFFSET 36
#define ANDROID_COMMAND_LINE_OFFSET 64
#define ANDROID_COMMAND_LINE_SIZE 512
#define ANDROID_BOOT_HEADER_SIZE (ANDROID_COMMAND_LINE_OFFSET + ANDROID_COMMAND_LINE_SIZE)
// The appended device tree's offset inside the kernel is the sum of these
// two words of the kernel.
#define ANDROID_KERNEL_DTB_WORD0 0x12C
#define ANDROID_KERNEL_DTB_WORD1 0x130

// The loaders of the TFTP row and of the block-device row, with the shape
// of every loader in the table.
EFI_STATUS BdsTftpLoad(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                       EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                       EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);
EFI_STATUS BdsBlockImageLoad(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                             EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                             EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);

// The download's packet callback: draws the progress line; Token->Context
// is the TFTP_PROGRESS. Always EFI_SUCCESS.
EFI_STATUS EFIAPI TftpProgress(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token, UINT16 PacketLen,
                               EFI_MTFTP4_PACKET *Packet);

// Fills Record from Size bytes of EFI_LOAD_OPTION at Data (which the record
// then names as its LoadOption, without copying). EFI_BAD_BUFFER_SIZE when
// the fixed part, the terminated description or the device paths do not
// fit the data.
EFI_STATUS BdsParseLoadOption(UINT16 Index, VOID *Data, UINTN Size, LOAD_OPTION_RECORD *Record);

// The first Boot#### (from Boot0000 on, up to the first that cannot be read
// or parsed) whose device paths are DevicePath's bytes. The caller frees
// the record with BdsFreeLoadOption.
EFI_STATUS FindLoadOptionForPath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, LOAD_OPTION_RECORD *Record);
VOID BdsFreeLoadOption(LOAD_OPTION_RECORD *Record);

// Places the kernel of the Android boot image in Image (Size bytes) at the
// header's kernel address and the RAM disk in new pages, installs the
// device tree appended to the kernel as the device-tree configuration
// table, and keeps the RAM disk and the header's command line for
// BdsTakeBootImageExtras. EFI_INVALID_PARAMETER when it is not a boot
// image, EFI_NOT_FOUND without a kernel, EFI_LOAD_ERROR for a page size
// that is not a power of two or a kernel, RAM disk or tree that does not fit,
// EFI_OUT_OF_RESOURCES when the pages cannot be had (nothing stays
// allocated then). The header's RAM disk address is rewritten in Image.
EFI_STATUS ParseAndroidBootImage(VOID *Image, UINTN Size, const VOID *OptionalData, UINTN OptionalDataSize,
                                 EFI_PHYSICAL_ADDRESS *KernelAddress, UINTN *KernelSize);
