#include "TestDevicePath.h"

#include <cstring>

std::u16string DevicePathFileText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) return u"<none>";
  std::u16string Text;
  const UINT8 *Node = reinterpret_cast<const UINT8 *>(DevicePath);
  for (;;) {
    UINT16 Length = static_cast<UINT16>(Node[2] | (Node[3] << 8));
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
