/*
 * Converts between text and UEFI device paths for the loader tests. One function joins the text of
 * the file-path nodes, the other builds a path of one such node plus the end node, which the
 * caller frees with FreePool.
 */
#include "TestDevicePath.h"

#include <cstring>

#include <Library/UefiBootServicesTableLib.h>

std::u16string DevicePathFileText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) return u"<none>";
  std::u16string Text;
  const UINT8 *Node = reinterpret_cast<const UINT8 *>(DevicePath);
  for (;;) {
    UINT16 Length = static_cast<UINT16>(Node[2] | (Node[3] << 8));
    // A length below the 4-byte node header could not move the walk forward, so it ends there.
    if (Node[0] == END_DEVICE_PATH_TYPE || Length < 4) break;
    if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_FILEPATH_DP) {
      for (UINT16 Offset = 4; Offset + 2 <= Length; Offset += 2) {
        char16_t Character;
        std::memcpy(&Character, Node + Offset, 2);
        if (Character == 0) break;
        Text += Character;
      }
    }
    Node += Length;
  }
  return Text;
}

EFI_DEVICE_PATH_PROTOCOL *FilePathOf(const std::u16string &Text) {
  // Header, text and terminator: "ab" gives 4 + 3 * 2 = 10 bytes, and the end node adds 4 more.
  UINTN NodeLength = 4 + (Text.size() + 1) * 2;
  VOID *Buffer = nullptr;
  if (gBS->AllocatePool(EfiBootServicesData, NodeLength + 4, &Buffer) != EFI_SUCCESS) return nullptr;
  UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
  Bytes[0] = MEDIA_DEVICE_PATH;
  Bytes[1] = MEDIA_FILEPATH_DP;
  Bytes[2] = static_cast<UINT8>(NodeLength);
  Bytes[3] = static_cast<UINT8>(NodeLength >> 8);
  std::memcpy(Bytes + 4, Text.c_str(), (Text.size() + 1) * 2);
  UINT8 End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  std::memcpy(Bytes + NodeLength, End, 4);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
}
