// Stands in for the image-loading library: LoadFileByDevicePath over files
// the test provides, named by the text of the path's file-path nodes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <Uefi.h>
#include <Guid/ConfigurationTables.h>

#include "TestDevicePath.h"

struct FakeFiles {
  std::map<std::u16string, std::vector<UINT8>> Files;
  // Files whose loading installs the device tree found at this offset in
  // them as the firmware's tree, as an Android boot image's kernel does.
  std::map<std::u16string, UINTN> AppendedTreeAt;
  // Every call: the file name, the allocation type and the address asked for.
  struct Call {
    std::u16string Name;
    EFI_ALLOCATE_TYPE Type;
    EFI_PHYSICAL_ADDRESS Address;
    // Where the file went; 0 when it was not loaded.
    EFI_PHYSICAL_ADDRESS Loaded = 0;
  };
  std::vector<Call> Calls;
};

extern FakeFiles gFakeFiles;
