// Device-tree preparation for the kernel.
#pragma once

#include "Kernstart.h"

// Checks the tree at *BlobBase (*BlobSize bytes were loaded), copies it into
// a 2 MiB aligned buffer, preferably below SystemMemoryBase + 512 MiB, and
// edits the copy: "bootargs" from CommandLine (none or empty: unchanged),
// "linux,initrd-start"/"-end" when InitrdSize is not 0, a memory node when
// the tree has none, one reservation per firmware-reserved region of the
// memory map, and the processor nodes from the platform's processor table.
// On success *BlobBase and *BlobSize describe the packed copy and the
// InputPages pages at the input are released (0 for a tree the firmware
// owns). EFI_INVALID_PARAMETER for a tree that is shorter than its header,
// malformed or longer than what was loaded. When the copy cannot be made or
// edited the result is EFI_SUCCESS with the input tree, *BlobSize its size.
EFI_STATUS PrepareDeviceTree(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const CHAR8 *CommandLine,
                             EFI_PHYSICAL_ADDRESS InitrdBase, UINT64 InitrdSize, EFI_PHYSICAL_ADDRESS *BlobBase,
                             UINT64 *BlobSize, UINTN InputPages);
