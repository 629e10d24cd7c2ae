// USB device access. Image loading only finds USB devices by this protocol
// and reads their device paths, so the interface's members are not listed.
#pragma once

#include <Uefi/UefiBaseType.h>

#define EFI_USB_IO_PROTOCOL_GUID                                                   \
  {                                                                                \
    0x2b2f68d6, 0x0cd2, 0x44cf, { 0x8e, 0x8b, 0xbb, 0xa2, 0x0b, 0x1b, 0x5b, 0x75 } \
  }
inline constexpr EFI_GUID gEfiUsbIoProtocolGuid = EFI_USB_IO_PROTOCOL_GUID;

struct EFI_USB_IO_PROTOCOL;
