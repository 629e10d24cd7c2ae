// Device path nodes: a device path is a packed sequence of nodes, each with
// a type, a sub-type and a 16-bit little-endian length, ended by an end node.
#pragma once

#include <Uefi/UefiBaseType.h>

#define EFI_DEVICE_PATH_PROTOCOL_GUID                                              \
  {                                                                                \
    0x09576e91, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } \
  }
#define EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID                                 \
  {                                                                                \
    0xbc62157e, 0x3e33, 0x4fec, { 0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf } \
  }

// Length counts this 4-byte header too, and the next node starts that many bytes on. It is held as
// two bytes, low byte first, so that a node can start at any address: a length of 0x0102 is stored
// as 0x02, 0x01.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
typedef EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH;

#define HARDWARE_DEVICE_PATH 0x01
// A sub-type has meaning only together with its type: 0x01 is a PCI node here, an ACPI node under
// ACPI_DEVICE_PATH and a hard drive under MEDIA_DEVICE_PATH. Test both bytes before casting a
// node.
#define HW_PCI_DP 0x01
#define HW_MEMMAP_DP 0x03
#define HW_VENDOR_DP 0x04
#define HW_CONTROLLER_DP 0x05

#define ACPI_DEVICE_PATH 0x02
#define ACPI_DP 0x01
// EISA identifiers of ACPI nodes: "PNP" compressed into the low 16 bits.
#define PNP_EISA_ID_CONST 0x41d0
// The product number goes in the high half: 0x0A03 gives 0x0A0341D0, and EISA_ID_TO_NUM turns that
// back into 0x0A03.
#define EISA_PNP_ID(PNPId) ((UINT32)(((PNPId) << 16) | PNP_EISA_ID_CONST))
#define EISA_ID_TO_NUM(Id) ((Id) >> 16)

#define MESSAGING_DEVICE_PATH 0x03
#define MSG_USB_DP 0x05
#define MSG_USB_CLASS_DP 0x0f
#define MSG_USB_WWID_DP 0x10
#define MSG_MAC_ADDR_DP 0x0b
#define MSG_IPv4_DP 0x0c
#define MSG_IPv6_DP 0x0d
#define MSG_UART_DP 0x0e
#define MSG_VENDOR_DP 0x0a
#define MSG_VLAN_DP 0x14
#define MSG_SATA_DP 0x12
#define MSG_URI_DP 0x18

#define MEDIA_DEVICE_PATH 0x04
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_CDROM_DP 0x02
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PROTOCOL_DP 0x05
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP 0x07
#define MEDIA_RELATIVE_OFFSET_RANGE_DP 0x08
#define MEDIA_RAM_DISK_DP 0x09

#define BBS_DEVICE_PATH 0x05

// Hard-drive node kinds.
#define MBR_TYPE_PCAT 0x01
#define MBR_TYPE_EFI_PARTITION_TABLE_HEADER 0x02
#define NO_DISK_SIGNATURE 0x00
#define SIGNATURE_TYPE_MBR 0x01
#define SIGNATURE_TYPE_GUID 0x02

#define END_DEVICE_PATH_TYPE 0x7f
// Both end nodes share the type 0x7f, so a walk must look at the sub-type: 0xff ends the whole
// path, while 0x01 only separates two instances and more nodes follow.
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xff
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01
#define END_DEVICE_PATH_LENGTH (sizeof(EFI_DEVICE_PATH_PROTOCOL))

#pragma pack(push, 1)
// Byte packing holds for every node structure down to the matching pop, since the layouts are
// fixed by the UEFI specification and have no padding. Fields can therefore be misaligned.
struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
};

// Vendor data may follow the GUID; its size is Length minus the 20 bytes of this structure.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};

struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The field has a fixed 32 bytes whatever the address size; IfType tells how many count, 6 for
  // Ethernet.
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType;
};

struct IPv4_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv4_ADDRESS LocalIpAddress;
  EFI_IPv4_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  // Lies at offset 19, an odd one, because the one-byte StaticIpAddress comes just before it.
  EFI_IPv4_ADDRESS GatewayIpAddress;
  EFI_IPv4_ADDRESS SubnetMask;
};

struct VLAN_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
};

struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  // Start and size are in logical blocks, not bytes. Packed, the node is 42 bytes long; natural
  // alignment would pad it to 48.
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  // SignatureType decides how to read this: an MBR signature fills only the first 4 bytes, a GUID
  // all 16.
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
};

struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 PathName[1];
};

struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};

struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
};

struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Function comes before Device, the reverse of the usual notation: device 0x1F, function 2 is
  // stored as 0x02, 0x1F.
  UINT8 Function;
  UINT8 Device;
};

struct CONTROLLER_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
};

struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A compressed EISA identifier as EISA_PNP_ID builds it; UID tells apart devices that share one.
  UINT32 HID;
  UINT32 UID;
};

struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};

// 0xFFFF in the ids and 0xFF in the class bytes match any device.
struct USB_CLASS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
};

// The serial number (UTF-16, not terminated) fills the rest of the node.
struct USB_WWID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 InterfaceNumber;
  UINT16 VendorId;
  // The serial number starts after this field at offset 10, so it has (Length - 10) / 2
  // characters: a Length of 26 gives 8.
  UINT16 ProductId;
};

struct UART_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  // Zero stands for the device's default rate.
  UINT64 BaudRate;
  UINT8 DataBits;
  UINT8 Parity;
  UINT8 StopBits;
};

struct SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  // 0xFFFF when the device is attached directly to the HBA port.
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
};

struct CDROM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Index into the El Torito boot catalog; 0 is the initial entry.
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
};

struct MEDIA_PROTOCOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Protocol;
};

struct MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 StartingOffset;
  UINT64 EndingOffset;
};
#pragma pack(pop)

// The fixed part of a file path node, 4 bytes. Add the size of the string with its terminator to
// get Length: "\A" takes 6 bytes, so Length is 10. sizeof would count one character twice.
#define SIZE_OF_FILEPATH_DEVICE_PATH offsetof(FILEPATH_DEVICE_PATH, PathName)

inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiLoadedImageDevicePathProtocolGuid = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;
