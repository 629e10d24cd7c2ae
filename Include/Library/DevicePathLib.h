// Device-path node access, size, copy, append and creation, and conversion
// to the UEFI text form. Every routine that walks a whole path first checks
// it: a node shorter than its 4-byte header, or a path longer than
// DEVICE_PATH_MAX_SIZE without an end node, makes it invalid, and the
// routines then return 0 or null instead of reading past it. Results are
// pool allocations (EfiBootServicesData) the caller frees.
#pragma once

#include <Protocol/DevicePath.h>
#include <Uefi.h>

// The largest path, end node included, that the walking routines accept.
#define DEVICE_PATH_MAX_SIZE 0x100000

UINT8 EFIAPI DevicePathType(const VOID *Node);
UINT8 EFIAPI DevicePathSubType(const VOID *Node);
UINTN EFIAPI DevicePathNodeLength(const VOID *Node);
// The node after Node (by its length field; the caller checked the path).
EFI_DEVICE_PATH_PROTOCOL *EFIAPI NextDevicePathNode(const VOID *Node);
BOOLEAN EFIAPI IsDevicePathEndType(const VOID *Node);
// The end of the whole path (type 0x7F, sub-type 0xFF).
BOOLEAN EFIAPI IsDevicePathEnd(const VOID *Node);
BOOLEAN EFIAPI IsDevicePathEndInstance(const VOID *Node);
UINT16 EFIAPI SetDevicePathNodeLength(VOID *Node, UINTN Length);
VOID EFIAPI SetDevicePathEndNode(VOID *Node);

// True when the path reaches its end node within MaxSize bytes (0: within
// DEVICE_PATH_MAX_SIZE) with every node at least 4 bytes long.
BOOLEAN EFIAPI IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize);
// Bytes of the path with its end node; 0 for null or an invalid path.
UINTN EFIAPI GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// First's nodes then Second's, one end node; a null argument counts as an
// empty path (both null: an end node alone).
EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *FirstDevicePath,
                                                  const EFI_DEVICE_PATH_PROTOCOL *SecondDevicePath);
// DevicePath with the single node DevicePathNode (its length field says how
// long it is) added before the end.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                      const EFI_DEVICE_PATH_PROTOCOL *DevicePathNode);
// A zeroed node of NodeLength bytes (at least 4) with its header set.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength);
// The installed device path of Handle, or null.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevicePathFromHandle(EFI_HANDLE Handle);
// Device's path (none when Device is null) with a file-path node for
// FileName; null when the name does not fit a node.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI FileDevicePath(EFI_HANDLE Device, const CHAR16 *FileName);

// The UEFI text forms, nodes joined by '/', instances by ','; a node kind
// without a text form of its own (or too short for its kind) is written as
// "Path(Type,SubType,HexData)". DisplayOnly shortens the IPv4 form to the
// remote address; AllowShortcuts is accepted and has no effect. Null for an
// invalid path or when memory runs out.
CHAR16 *EFIAPI ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                       BOOLEAN AllowShortcuts);
CHAR16 *EFIAPI ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                       BOOLEAN AllowShortcuts);

// The UEFI text forms back to bytes, as EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL
// converts them: nodes of the kinds written above (names compared exactly,
// numbers decimal or 0x hexadecimal, GUIDs in either case); any other node
// text is a file path. In a path, '/' separates nodes and ',' instances
// outside parentheses and double quotes; blank node texts (a leading '/')
// add nothing. Null when a known node's arguments do not fit it, for a path
// without nodes, with unbalanced parentheses or quotes, or when memory runs
// out.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertTextToDeviceNode(const CHAR16 *TextDeviceNode);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertTextToDevicePath(const CHAR16 *TextDevicePath);
