/*
 * Answers file loads from the gFakeFiles maps: a call is logged, the file looked up, pages
 * allocated and filled, and on success the log entry gains the load address. Tests set Files first
 * and read Calls afterwards.
 */
#include "FakeFileLoader.h"

#include <cstring>

#include <Library/BdsLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "TestDevicePath.h"
#include "Kernstart/Kernstart.h"

FakeFiles gFakeFiles;

EFI_STATUS LoadFileByDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_ALLOCATE_TYPE Type,
                                EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  if (DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string Name = DevicePathFileText(DevicePath);
  // Logged before the lookup, so a failed load leaves an entry whose Loaded stays 0.
  gFakeFiles.Calls.push_back({Name, Type, *Image});
  auto Found = gFakeFiles.Files.find(Name);
  if (Found == gFakeFiles.Files.end()) return EFI_NOT_FOUND;
  const std::vector<UINT8> &Content = Found->second;
  EFI_PHYSICAL_ADDRESS Address = *Image;
  UINTN Pages = EFI_SIZE_TO_PAGES(Content.size());
  // An empty file allocates nothing, yet the call succeeds with size 0 and the requested address.
  if (Pages != 0) {
    EFI_STATUS Status = gBS->AllocatePages(Type, EfiBootServicesCode, Pages, &Address);
    if (EFI_ERROR(Status)) return Status;
    std::memcpy(reinterpret_cast<void *>(static_cast<UINTN>(Address)), Content.data(), Content.size());
  }
  auto Appended = gFakeFiles.AppendedTreeAt.find(Name);
  if (Appended != gFakeFiles.AppendedTreeAt.end()) {
    EFI_STATUS Status = gBS->InstallConfigurationTable(
        &gFdtTableGuid, reinterpret_cast<VOID *>(static_cast<UINTN>(Address + Appended->second)));
    if (EFI_ERROR(Status)) return Status;
  }
  *Image = Address;
  *ImageSize = Content.size();
  gFakeFiles.Calls.back().Loaded = Address;
  return EFI_SUCCESS;
}
