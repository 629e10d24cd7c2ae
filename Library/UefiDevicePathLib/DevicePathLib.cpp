// Device-path node access and the routines that size, copy and join paths.
#include <Library/MemoryAllocationLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/UefiBootServicesTableLib.h>

// Reads and writes the 4-byte headers of UEFI device path nodes and builds new paths from existing
// ones. A path is a packed run of variable-length nodes closed by an end node, so a walk adds each
// node's own length to reach the next. The routines that size, copy and join paths first run the
// validity check and answer a malformed path with 0 or null. Paths and nodes built here are pool
// allocations that the caller frees, while a path looked up from a handle is returned as the
// handle's own pointer.
UINT8 EFIAPI DevicePathType(const VOID *Node) { return static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node)->Type; }

UINT8 EFIAPI DevicePathSubType(const VOID *Node) {
  return static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node)->SubType;
}

UINTN EFIAPI DevicePathNodeLength(const VOID *Node) {
  // The length is stored low byte first and read bytewise, so Node needs no alignment: 0x2C, 0x01
  // gives 0x012C, or 300.
  const UINT8 *Length = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node)->Length;
  return static_cast<UINTN>(Length[0]) | (static_cast<UINTN>(Length[1]) << 8);
}

// A stored length of 0 would give back the same node, so loops over this must run on a path that
// IsDevicePathValid accepted.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI NextDevicePathNode(const VOID *Node) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(static_cast<const UINT8 *>(Node)) +
                                                      DevicePathNodeLength(Node));
}

BOOLEAN EFIAPI IsDevicePathEndType(const VOID *Node) { return DevicePathType(Node) == END_DEVICE_PATH_TYPE; }

BOOLEAN EFIAPI IsDevicePathEnd(const VOID *Node) {
  return IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

BOOLEAN EFIAPI IsDevicePathEndInstance(const VOID *Node) {
  return IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_INSTANCE_DEVICE_PATH_SUBTYPE;
}

// Only the low 16 bits are kept: 0x10004 is stored and returned as 4, so callers bound Length
// beforehand.
UINT16 EFIAPI SetDevicePathNodeLength(VOID *Node, UINTN Length) {
  UINT8 *Field = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node)->Length;
  Field[0] = static_cast<UINT8>(Length);
  Field[1] = static_cast<UINT8>(Length >> 8);
  return static_cast<UINT16>(Length);
}

VOID EFIAPI SetDevicePathEndNode(VOID *Node) {
  auto *End = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(End, END_DEVICE_PATH_LENGTH);
}

BOOLEAN EFIAPI IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize) {
  if (DevicePath == nullptr) return FALSE;
  // A MaxSize of 0 means the caller knows no bound; the library limit then applies, as it does to
  // larger values.
  if (MaxSize == 0 || MaxSize > DEVICE_PATH_MAX_SIZE) MaxSize = DEVICE_PATH_MAX_SIZE;
  UINTN Offset = 0;
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(DevicePath);
  // The header must fit before its fields are read, then the whole node.
  while (MaxSize - Offset >= END_DEVICE_PATH_LENGTH) {
    const VOID *Node = Bytes + Offset;
    UINTN Length = DevicePathNodeLength(Node);
    // The minimum makes the walk advance, and the second test keeps Offset within MaxSize so the
    // subtraction cannot wrap. With 8 bytes left, a node claiming 12 is refused.
    if (Length < END_DEVICE_PATH_LENGTH || Length > MaxSize - Offset) return FALSE;
    // GetDevicePathSize adds a fixed END_DEVICE_PATH_LENGTH for this node, so an end node of
    // another length must not pass.
    if (IsDevicePathEnd(Node)) return Length == END_DEVICE_PATH_LENGTH;
    Offset += Length;
  }
  return FALSE;
}

UINTN EFIAPI GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (!IsDevicePathValid(DevicePath, 0)) return 0;
  const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;
  while (!IsDevicePathEnd(Node)) Node = NextDevicePathNode(Node);
  // Nodes of 12 and 6 bytes give a distance of 18, plus 4 for the end node: 22.
  return static_cast<UINTN>(reinterpret_cast<const UINT8 *>(Node) - reinterpret_cast<const UINT8 *>(DevicePath)) +
         END_DEVICE_PATH_LENGTH;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size = GetDevicePathSize(DevicePath);
  if (Size == 0) return nullptr;
  VOID *Copy = AllocatePool(Size);
  if (Copy != nullptr) CopyMem(Copy, DevicePath, Size);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
}

// A null path counts as a bare end node, but an invalid one fails the call. Sizes 22 and 10 give
// 28: 18 bytes of first nodes, then the whole second path, whose end node closes the result.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *FirstDevicePath,
                                                  const EFI_DEVICE_PATH_PROTOCOL *SecondDevicePath) {
  UINTN FirstSize = END_DEVICE_PATH_LENGTH;
  UINTN SecondSize = END_DEVICE_PATH_LENGTH;
  if (FirstDevicePath != nullptr && (FirstSize = GetDevicePathSize(FirstDevicePath)) == 0) return nullptr;
  if (SecondDevicePath != nullptr && (SecondSize = GetDevicePathSize(SecondDevicePath)) == 0) return nullptr;
  // Both sizes are below DEVICE_PATH_MAX_SIZE, so the sum cannot wrap.
  UINTN Size = FirstSize + SecondSize - END_DEVICE_PATH_LENGTH;
  auto *Result = static_cast<UINT8 *>(AllocatePool(Size));
  if (Result == nullptr) return nullptr;
  UINTN FirstNodes = FirstSize - END_DEVICE_PATH_LENGTH;
  if (FirstNodes != 0) CopyMem(Result, FirstDevicePath, FirstNodes);
  if (SecondDevicePath != nullptr)
    CopyMem(Result + FirstNodes, SecondDevicePath, SecondSize);
  else
    SetDevicePathEndNode(Result + FirstNodes);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                      const EFI_DEVICE_PATH_PROTOCOL *DevicePathNode) {
  // Without a node the result is still a fresh allocation: a copy of the path, or a lone end node.
  if (DevicePathNode == nullptr)
    return DevicePath == nullptr ? AppendDevicePath(nullptr, nullptr) : DuplicateDevicePath(DevicePath);
  UINTN NodeLength = DevicePathNodeLength(DevicePathNode);
  if (NodeLength < END_DEVICE_PATH_LENGTH) return nullptr;
  // The node is wrapped as a temporary one-node path so that AppendDevicePath can do the checking
  // and joining.
  auto *Single = static_cast<UINT8 *>(AllocatePool(NodeLength + END_DEVICE_PATH_LENGTH));
  if (Single == nullptr) return nullptr;
  CopyMem(Single, DevicePathNode, NodeLength);
  SetDevicePathEndNode(Single + NodeLength);
  EFI_DEVICE_PATH_PROTOCOL *Result = AppendDevicePath(DevicePath, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Single));
  FreePool(Single);
  return Result;
}

// NodeLength includes the header. The payload starts zeroed for the caller to fill, and no end
// node follows it.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength) {
  if (NodeLength < END_DEVICE_PATH_LENGTH) return nullptr;
  auto *Node = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocatePool(NodeLength));
  if (Node == nullptr) return nullptr;
  ZeroMem(Node, NodeLength);
  Node->Type = NodeType;
  Node->SubType = NodeSubType;
  SetDevicePathNodeLength(Node, NodeLength);
  return Node;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevicePathFromHandle(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (Handle == nullptr || gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface) != EFI_SUCCESS)
    return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI FileDevicePath(EFI_HANDLE Device, const CHAR16 *FileName) {
  if (FileName == nullptr) return nullptr;
  UINTN NameSize = StrnLenS(FileName, 0x7FFF) * sizeof(CHAR16) + sizeof(CHAR16);
  UINTN NodeLength = SIZE_OF_FILEPATH_DEVICE_PATH + NameSize;
  // The header's length field has 16 bits, so a larger node would be truncated by the cast below.
  if (NodeLength > 0xFFFF) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Node =
      CreateDeviceNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<UINT16>(NodeLength));
  if (Node == nullptr) return nullptr;
  // The terminator is not copied because CreateDeviceNode already zeroed that last character.
  CopyMem(reinterpret_cast<UINT8 *>(Node) + SIZE_OF_FILEPATH_DEVICE_PATH, FileName, NameSize - sizeof(CHAR16));
  EFI_DEVICE_PATH_PROTOCOL *Result =
      AppendDevicePathNode(Device != nullptr ? DevicePathFromHandle(Device) : nullptr, Node);
  FreePool(Node);
  return Result;
}
