// Loading a file named by a device path: connection along the path, with
// short-form USB and hard-drive paths expanded, then the first loader of
// the table that takes the path.
//
// Limits: a short-form expansion may itself contain short-form nodes, so
// expansions nest at most BDS_MAX_EXPANSIONS deep (a device whose children
// never appear would otherwise expand the same node forever); a load-file
// device that keeps answering EFI_ALREADY_STARTED gets BDS_MAX_PXE_RESTARTS
// restarts.
#include "BdsInternal.h"

#include <Guid/ConfigurationTables.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BdsLib.h>
#include <Library/DevicePathLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Pi/PiDxeServices.h>
#include <Protocol/DiskIo.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadFile.h>
#include <Protocol/Mtftp4.h>
#include <Protocol/PxeBaseCode.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/UsbIo.h>

// BdsConnect refuses to expand once its Depth reaches this value. It starts at Depth 0 and adds
// one per expansion, so the calls at depths 0 to 7 may expand and the call at depth 8 gives
// EFI_NOT_FOUND.
#define BDS_MAX_EXPANSIONS 8
// Restarts in LoadFileLoad counts from 0, so a device that stays busy gets its size query five
// times, with a stop of the base code after each of the first four.
#define BDS_MAX_PXE_RESTARTS 4

namespace {

// Handle is the deepest handle BdsConnect found and can be null when no handle matched the path at
// all. RemainingDevicePath points into DevicePath at the first node that handle does not cover, so
// it must not be used once DevicePath is freed.
typedef BOOLEAN (*BDS_FILE_SUPPORTS)(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// On entry *Image holds the address or limit that Type refers to. The loaders defined here work on
// a local copy and store the result only on success, so a failed load leaves the caller's request
// intact.
typedef EFI_STATUS (*BDS_FILE_LOAD)(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                                    EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);

// One row of mFileLoaders. Load relies on the node types and lengths that its own Supports has
// accepted, so the two must be changed together.
struct FILE_LOADER {
  BDS_FILE_SUPPORTS Supports;
  BDS_FILE_LOAD Load;
};

BOOLEAN IsNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return DevicePathType(Node) == Type && DevicePathSubType(Node) == SubType;
}

// These kinds can open a path without the hardware nodes before them, so LocateDevicePath cannot
// resolve them there and BdsMatch has to find the device.
BOOLEAN IsShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) ||
         IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP) || IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
}

// The first USB or hard-drive node of a checked path, or null.
EFI_DEVICE_PATH_PROTOCOL *FirstShortFormNode(EFI_DEVICE_PATH_PROTOCOL *Path) {
  // The walk has no bound of its own: it relies on a path already checked with IsDevicePathValid,
  // where node lengths are sound and an end node exists.
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node))
    if (IsShortFormNode(Node)) return Node;
  return nullptr;
}

// The null test comes first because BdsConnect may succeed with a null Handle, for instance when a
// memory-mapped path matched no handle and is left for a loader to take.
BOOLEAN HasProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  return Handle != nullptr && gBS->HandleProtocol(Handle, Protocol, &Interface) == EFI_SUCCESS;
}

// The firmware's driver dispatcher. Firmware without a DXE services table
// (U-Boot) has no dispatcher, which counts as nothing left to dispatch.
EFI_STATUS BdsDispatch() {
  // Success from the dispatcher tells the callers that new drivers ran and another connection
  // attempt is worthwhile. An error is what ends the loops in BdsConnect and ConnectEverything.
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    const EFI_CONFIGURATION_TABLE &Entry = gST->ConfigurationTable[Index];
    if (!CompareGuid(&Entry.VendorGuid, &gEfiDxeServicesTableGuid)) continue;
    const auto *Services = static_cast<const DXE_SERVICES *>(Entry.VendorTable);
    if (Services == nullptr || Services->Dispatch == nullptr) return EFI_NOT_FOUND;
    return Services->Dispatch();
  }
  return EFI_NOT_FOUND;
}

// The matched handle's path with the nodes after the short-form node.
EFI_STATUS BdsExpandedPath(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL *HandlePath,
                           const EFI_DEVICE_PATH_PROTOCOL *ShortFormNode, EFI_HANDLE *Matched,
                           EFI_DEVICE_PATH_PROTOCOL **Expanded) {
  *Expanded = AppendDevicePath(HandlePath, NextDevicePathNode(ShortFormNode));
  // HandlePath is kept whole and replaces everything up to and including the short-form node. For
  // example, HD(1)/\a.efi matched by a handle at PciRoot/Pci/Sata/HD(1) becomes
  // PciRoot/Pci/Sata/HD(1)/\a.efi. The result is a new pool buffer owned by whoever receives
  // Expanded.
  if (*Expanded == nullptr) return EFI_OUT_OF_RESOURCES;
  *Matched = Handle;
  return EFI_SUCCESS;
}

// Needs Short to be at least as long as the fixed structure of its subtype, which BdsMatch checks.
// The equal-length test then extends that guarantee to Candidate, so the copies below stay inside
// both nodes.
BOOLEAN UsbNodesMatch(const EFI_DEVICE_PATH_PROTOCOL *Short, const EFI_DEVICE_PATH_PROTOCOL *Candidate) {
  // Nodes of unequal length are different devices, and comparing them
  // would read past the shorter one.
  if (Short->SubType != Candidate->SubType || DevicePathNodeLength(Short) != DevicePathNodeLength(Candidate))
    return FALSE;
  if (Short->SubType == MSG_USB_WWID_DP) {
    // Nodes in a packed path may be unaligned, so the fields are read from local copies.
    USB_WWID_DEVICE_PATH A;
    USB_WWID_DEVICE_PATH B;
    CopyMem(&A, Short, sizeof(A));
    CopyMem(&B, Candidate, sizeof(B));
    // The serial number fills the rest of the node after the fixed part. A node with nothing there
    // leaves the decision to the vendor and product ids.
    UINTN SerialBytes = DevicePathNodeLength(Short) - sizeof(USB_WWID_DEVICE_PATH);
    return A.VendorId == B.VendorId && A.ProductId == B.ProductId &&
           CompareMem(reinterpret_cast<const UINT8 *>(Short) + sizeof(USB_WWID_DEVICE_PATH),
                      reinterpret_cast<const UINT8 *>(Candidate) + sizeof(USB_WWID_DEVICE_PATH), SerialBytes) == 0;
  }
  USB_CLASS_DEVICE_PATH A;
  USB_CLASS_DEVICE_PATH B;
  CopyMem(&A, Short, sizeof(A));
  CopyMem(&B, Candidate, sizeof(B));
  // Wildcards count only on the short-form side: 0xFFFF for the ids and 0xFF for the class fields.
  // A short node with vendor 0xFFFF and product 0x1234 accepts any vendor's product 0x1234,
  // provided the three class fields agree too.
  return (A.VendorId == 0xFFFF || A.VendorId == B.VendorId) && (A.ProductId == 0xFFFF || A.ProductId == B.ProductId) &&
         (A.DeviceClass == 0xFF || A.DeviceClass == B.DeviceClass) &&
         (A.DeviceSubClass == 0xFF || A.DeviceSubClass == B.DeviceSubClass) &&
         (A.DeviceProtocol == 0xFF || A.DeviceProtocol == B.DeviceProtocol);
}

BOOLEAN HardDriveNodesMatch(const EFI_DEVICE_PATH_PROTOCOL *Short, const EFI_DEVICE_PATH_PROTOCOL *Candidate) {
  // The length of Short was checked by BdsMatch, but Candidate comes from some handle's path and
  // has to be checked here before the fixed structure is copied from it.
  if (DevicePathNodeLength(Candidate) < sizeof(HARDDRIVE_DEVICE_PATH)) return FALSE;
  HARDDRIVE_DEVICE_PATH A;
  HARDDRIVE_DEVICE_PATH B;
  CopyMem(&A, Short, sizeof(A));
  CopyMem(&B, Candidate, sizeof(B));
  // The partition's start and size take no part in the match; the signature, its type and the
  // partition number identify it. All 16 signature bytes are compared, whatever the signature
  // type.
  return A.SignatureType == B.SignatureType && CompareMem(A.Signature, B.Signature, sizeof(A.Signature)) == 0 &&
         A.PartitionNumber == B.PartitionNumber;
}

// Both matchers: the first handle with Protocol whose path has a node of
// the short-form node's kind that Match accepts.
EFI_STATUS BdsMatchShortForm(const EFI_GUID *Protocol, const EFI_DEVICE_PATH_PROTOCOL *ShortFormNode,
                             BOOLEAN (*Match)(const EFI_DEVICE_PATH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *),
                             EFI_HANDLE *Matched, EFI_DEVICE_PATH_PROTOCOL **Expanded) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles);
  // Each lookup failure becomes EFI_NOT_FOUND, the one status on which BdsConnect connects
  // everything and tries the match again.
  if (EFI_ERROR(Status)) return EFI_NOT_FOUND;
  Status = EFI_NOT_FOUND;
  // EFI_NOT_FOUND doubles as the "keep looking" state. Both a match and a failed allocation in
  // BdsExpandedPath change Status and so end the search.
  for (UINTN Index = 0; Index < Count && Status == EFI_NOT_FOUND; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *HandlePath = DevicePathFromHandle(Handles[Index]);
    if (!IsDevicePathValid(HandlePath, 0)) continue;
    for (EFI_DEVICE_PATH_PROTOCOL *Node = HandlePath; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
      if (DevicePathType(Node) != DevicePathType(ShortFormNode) || !IsShortFormNode(Node)) continue;
      if (IsNode(ShortFormNode, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) !=
          IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP))
        continue;
      if (!Match(ShortFormNode, Node)) continue;
      Status = BdsExpandedPath(Handles[Index], HandlePath, ShortFormNode, Matched, Expanded);
      break;
    }
  }
  // Frees only the array. Matched already holds the handle's value and Expanded is a separate
  // copy, so neither depends on it.
  FreePool(Handles);
  return Status;
}

// Picks the protocol and comparison for the node's kind: hard-drive nodes are sought among disk
// I/O handles, USB nodes among USB I/O handles. A node too short for its structure gives
// EFI_INVALID_PARAMETER, which BdsConnect does not retry.
EFI_STATUS BdsMatch(const EFI_DEVICE_PATH_PROTOCOL *ShortFormNode, EFI_HANDLE *Matched,
                    EFI_DEVICE_PATH_PROTOCOL **Expanded) {
  if (IsNode(ShortFormNode, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
    if (DevicePathNodeLength(ShortFormNode) < sizeof(HARDDRIVE_DEVICE_PATH)) return EFI_INVALID_PARAMETER;
    return BdsMatchShortForm(&gEfiDiskIoProtocolGuid, ShortFormNode, HardDriveNodesMatch, Matched, Expanded);
  }
  UINTN Minimum = DevicePathSubType(ShortFormNode) == MSG_USB_WWID_DP ? sizeof(USB_WWID_DEVICE_PATH)
                                                                      : sizeof(USB_CLASS_DEVICE_PATH);
  if (DevicePathNodeLength(ShortFormNode) < Minimum) return EFI_INVALID_PARAMETER;
  return BdsMatchShortForm(&gEfiUsbIoProtocolGuid, ShortFormNode, UsbNodesMatch, Matched, Expanded);
}

// ConnectForLoad on a checked path. Borrowed is the caller's path, which is
// never freed; every expansion made here replaces (and frees) the previous
// one.
EFI_STATUS BdsConnect(EFI_DEVICE_PATH_PROTOCOL **DevicePath, const EFI_DEVICE_PATH_PROTOCOL *Borrowed,
                      EFI_HANDLE *Handle, EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath, UINTN Depth) {
  // The handle reached in the round before. Finding the same one again means that connecting it
  // produced nothing deeper on the path.
  EFI_HANDLE Previous = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining;
  EFI_STATUS Status;
  for (;;) {
    Remaining = *DevicePath;
    *Handle = nullptr;
    // Moves Remaining past the nodes that the deepest matching handle covers. It has to restart
    // from the whole path each round, since the last connection may have created a deeper handle.
    Status = gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, Handle);
    if (EFI_ERROR(Status)) {
      // With no match the whole path counts as the remainder, which lets a bare memory-mapped or
      // firmware-file path reach its loader and a leading short-form node reach the expansion
      // below.
      Remaining = *DevicePath;
      *Handle = nullptr;
      break;
    }
    if (*Handle == Previous) {
      // No progress through connecting, so a driver may still be missing. If the dispatcher starts
      // one, the same handle is connected again; if it has nothing to start, the walk ends with
      // the remainder found so far.
      Status = BdsDispatch();
      if (EFI_ERROR(Status)) break;
    }
    // Not recursive: only the next step along Remaining is connected, which keeps unrelated
    // devices untouched until ConnectEverything is needed.
    Status = gBS->ConnectController(*Handle, nullptr, Remaining, FALSE);
    if (EFI_ERROR(Status)) break;
    if (IsDevicePathEnd(Remaining)) {
      // The whole path is there: connect the deepest handle once more.
      Remaining = *DevicePath;
      Status = gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, Handle);
      if (EFI_ERROR(Status)) return Status;
      Status = gBS->ConnectController(*Handle, nullptr, Remaining, FALSE);
      if (EFI_ERROR(Status) && !IsNode(Remaining, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP)) return Status;
      *RemainingDevicePath = Remaining;
      return EFI_SUCCESS;
    }
    Previous = *Handle;
  }

  // A remainder without short-form nodes may still be taken by a loader
  // (a file path below a file-system handle, a memory-mapped region).
  if (!IsDevicePathEnd(Remaining) && FirstShortFormNode(Remaining) == nullptr) {
    *RemainingDevicePath = Remaining;
    return EFI_SUCCESS;
  }
  // Searches the whole path, not just Remaining, because the expansion replaces all nodes from the
  // start through the short-form one.
  EFI_DEVICE_PATH_PROTOCOL *ShortForm = FirstShortFormNode(*DevicePath);
  if (ShortForm == nullptr || Depth >= BDS_MAX_EXPANSIONS) return EFI_NOT_FOUND;
  EFI_HANDLE Matched = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Expanded = nullptr;
  Status = BdsMatch(ShortForm, &Matched, &Expanded);
  if (Status == EFI_NOT_FOUND) {
    // The device may exist without its drivers being connected, so this costly step is taken only
    // after a first match has failed, and the match is repeated just once.
    ConnectEverything();
    Status = BdsMatch(ShortForm, &Matched, &Expanded);
  }
  if (EFI_ERROR(Status)) return Status;
  // Must wait until BdsMatch is done, since ShortForm points into this path. Expanded already
  // holds its own copy of the nodes that follow. Remaining also pointed here and is set anew by
  // the nested call.
  if (*DevicePath != Borrowed) FreePool(*DevicePath);
  *DevicePath = Expanded;
  if (Matched == nullptr || Expanded == nullptr) return EFI_INVALID_PARAMETER;
  // The expanded path is walked from its start like any other. It still contains the matched node,
  // so if its children do not appear it can be expanded again, and Depth is what ends that.
  return BdsConnect(DevicePath, Borrowed, Handle, RemainingDevicePath, Depth + 1);
}

// Pages for Size bytes at the caller's address; only EFI_OUT_OF_RESOURCES
// at a given address or limit falls back to any address.
EFI_STATUS BdsAllocateImagePages(EFI_ALLOCATE_TYPE Type, UINTN Size, EFI_PHYSICAL_ADDRESS *Image) {
  // Rounds up to whole pages: 0x1001 bytes take two. Size 0 takes none, and *Image then stays as
  // it was, so it need not name memory the loader owns.
  UINTN Pages = EFI_SIZE_TO_PAGES(Size);
  if (Pages == 0) return EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS Address = *Image;
  EFI_STATUS Status = gBS->AllocatePages(Type, EfiBootServicesCode, Pages, &Address);
  if (Status == EFI_OUT_OF_RESOURCES && Type != AllocateAnyPages) {
    Address = 0;
    Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesCode, Pages, &Address);
  }
  if (!EFI_ERROR(Status)) *Image = Address;
  return Status;
}

// Size must be the one given to BdsAllocateImagePages, so that the page count agrees. The zero
// test mirrors the case in which that method allocated nothing.
VOID BdsFreeImagePages(EFI_PHYSICAL_ADDRESS Image, UINTN Size) {
  if (EFI_SIZE_TO_PAGES(Size) != 0) gBS->FreePages(Image, EFI_SIZE_TO_PAGES(Size));
}

VOID *AddressToPointer(EFI_PHYSICAL_ADDRESS Address) { return reinterpret_cast<VOID *>(static_cast<UINTN>(Address)); }

BOOLEAN FileSystemSupports(EFI_DEVICE_PATH_PROTOCOL *, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  return IsNode(Remaining, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) &&
         HasProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid);
}

// A terminated pool copy of the file-path node's name, which need not be
// terminated inside the node.
CHAR16 *FilePathNodeName(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The name is what follows the node's 4-byte header. A node of 14 bytes holds (14 - 4) / 2 = 5
  // characters, and 6 are allocated to leave room for the zero. An odd last byte is dropped.
  UINTN Count = (DevicePathNodeLength(Node) - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
  auto *Name = static_cast<CHAR16 *>(AllocatePool((Count + 1) * sizeof(CHAR16)));
  if (Name == nullptr) return nullptr;
  CopyMem(Name, reinterpret_cast<const UINT8 *>(Node) + SIZE_OF_FILEPATH_DEVICE_PATH, Count * sizeof(CHAR16));
  Name[Count] = u'\0';
  return Name;
}

EFI_STATUS FileSystemLoad(EFI_DEVICE_PATH_PROTOCOL *, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                          EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  // Opening by driver registers this image as a user of the handle, so each exit after this point
  // goes through Done, where the matching CloseProtocol is.
  EFI_STATUS Status =
      gBS->OpenProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&FileSystem), gImageHandle,
                        Handle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;

  // Declared and initialized before the first goto, because C++ does not allow a jump past an
  // initialization. The null values also tell Done what was never obtained.
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_FILE_INFO *Info = nullptr;
  CHAR16 *Name = FilePathNodeName(Remaining);
  UINTN InfoSize = 0;
  UINT64 FileSize = 0;
  UINTN ReadSize = 0;
  EFI_PHYSICAL_ADDRESS Address = *Image;
  if (Name == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto Done;
  }
  Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (EFI_ERROR(Status)) goto Done;
  Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    // Whatever a failed Open left in File is not an open file, and Done would otherwise close it.
    File = nullptr;
    goto Done;
  }
  // Asks only for the size of the information, which depends on the file name's length.
  // EFI_BUFFER_TOO_SMALL is the expected answer; a success with no buffer yields no size and is
  // turned into an error.
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    if (!EFI_ERROR(Status)) Status = EFI_DEVICE_ERROR;
    goto Done;
  }
  // FileSize is read from this buffer later, so it must hold at least the fixed part of the
  // structure.
  if (InfoSize < SIZE_OF_EFI_FILE_INFO) {
    Status = EFI_DEVICE_ERROR;
    goto Done;
  }
  Info = static_cast<EFI_FILE_INFO *>(AllocatePool(InfoSize));
  if (Info == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto Done;
  }
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info);
  if (EFI_ERROR(Status)) goto Done;
  FileSize = Info->FileSize;
  // A size whose page count does not fit the address space cannot be loaded.
  if (FileSize > MAX_UINTN - EFI_PAGE_MASK) {
    Status = EFI_BAD_BUFFER_SIZE;
    goto Done;
  }
  Status = BdsAllocateImagePages(Type, static_cast<UINTN>(FileSize), &Address);
  if (EFI_ERROR(Status)) goto Done;
  ReadSize = static_cast<UINTN>(FileSize);
  // An empty file has no pages, so Address is still just the caller's value and must not be read
  // into.
  Status = ReadSize == 0 ? EFI_SUCCESS : File->Read(File, &ReadSize, AddressToPointer(Address));
  // Read reports the bytes it delivered in ReadSize. Fewer than FileSize would leave the end of
  // the image undefined, so a short read fails the load.
  if (!EFI_ERROR(Status) && ReadSize != FileSize) Status = EFI_LOAD_ERROR;
  if (EFI_ERROR(Status)) {
    // Freed here and not at Done, because a successful load passes through Done as well and has to
    // keep its pages.
    BdsFreeImagePages(Address, static_cast<UINTN>(FileSize));
    goto Done;
  }
  *Image = Address;
  *ImageSize = static_cast<UINTN>(FileSize);

Done:
  // Released in reverse order of opening: the file, its volume, then the protocol they came from.
  if (File != nullptr) File->Close(File);
  if (Root != nullptr) Root->Close(Root);
  if (Info != nullptr) FreePool(Info);
  if (Name != nullptr) FreePool(Name);
  gBS->CloseProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, gImageHandle, Handle);
  return Status;
}

BOOLEAN FirmwareVolumeSupports(EFI_DEVICE_PATH_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  return IsNode(Remaining, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) &&
         DevicePathNodeLength(Remaining) >= sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH);
}

// One volume: the file's PE32 section if it has one, else the whole file.
EFI_STATUS FirmwareVolumeLoadOne(const EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume, const EFI_GUID *Name,
                                 EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  VOID *Section = nullptr;
  UINTN Size = 0;
  UINT32 Authentication = 0;
  EFI_PHYSICAL_ADDRESS Address = *Image;
  // With Section null the volume allocates the buffer from pool, hence the FreePool below once the
  // bytes are in image pages. If those pages cannot be had, the error is returned without trying
  // the whole file.
  EFI_STATUS Status = Volume->ReadSection(Volume, Name, EFI_SECTION_PE32, 0, &Section, &Size, &Authentication);
  if (Status == EFI_SUCCESS) {
    Status = BdsAllocateImagePages(Type, Size, &Address);
    if (!EFI_ERROR(Status)) {
      if (Size != 0) CopyMem(AddressToPointer(Address), Section, Size);
      *Image = Address;
      *ImageSize = Size;
    }
    FreePool(Section);
    return Status;
  }

  EFI_FV_FILETYPE FileType;
  EFI_FV_FILE_ATTRIBUTES Attributes;
  // The section attempt may have changed Size. The null buffer in the next call makes ReadFile
  // report only the file's size.
  Size = 0;
  Status = Volume->ReadFile(Volume, Name, nullptr, &Size, &FileType, &Attributes, &Authentication);
  if (EFI_ERROR(Status)) return Status;
  // Kept apart from Size, which the second ReadFile overwrites: the comparison and the freeing
  // both need the number of bytes the pages were allocated for.
  UINTN Allocated = Size;
  Status = BdsAllocateImagePages(Type, Allocated, &Address);
  if (EFI_ERROR(Status)) return Status;
  if (Allocated != 0) {
    // A non-null Buffer makes ReadFile fill these pages instead of allocating its own.
    VOID *Buffer = AddressToPointer(Address);
    Status = Volume->ReadFile(Volume, Name, &Buffer, &Size, &FileType, &Attributes, &Authentication);
    // A warning (a file that grew) is a failure here: the pages hold only part of it.
    if (Status == EFI_SUCCESS && Size != Allocated) Status = EFI_LOAD_ERROR;
    if (Status != EFI_SUCCESS) {
      BdsFreeImagePages(Address, Allocated);
      // FirmwareVolumeLoad checks with EFI_ERROR, which a warning would pass, so a warning is
      // replaced by a real error now that the pages are gone.
      return EFI_ERROR(Status) ? Status : EFI_LOAD_ERROR;
    }
  }
  *Image = Address;
  *ImageSize = Allocated;
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareVolumeLoad(EFI_DEVICE_PATH_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                              EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  UINTN Count = 0;
  EFI_HANDLE *Volumes = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &Count, &Volumes);
  if (EFI_ERROR(Status)) return Status;
  EFI_GUID Name;
  // The file's GUID comes right after the node header, whose 4 bytes are also the length of an end
  // node. FirmwareVolumeSupports has checked that the node is long enough to hold it.
  CopyMem(&Name, reinterpret_cast<const UINT8 *>(Remaining) + END_DEVICE_PATH_LENGTH, sizeof(Name));
  Status = EFI_NOT_FOUND;
  // The node names a file but no volume, so the first volume that delivers it wins. A failure of
  // one kind or another moves on to the next volume, and if none succeeds the status of the last
  // one tried is returned.
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = nullptr;
    Status = gBS->HandleProtocol(Volumes[Index], &gEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<VOID **>(&Volume));
    if (EFI_ERROR(Status)) continue;
    Status = FirmwareVolumeLoadOne(Volume, &Name, Type, Image, ImageSize);
    if (!EFI_ERROR(Status)) break;
  }
  FreePool(Volumes);
  return Status;
}

// The full path is tested as well because BdsConnect may have matched a handle that covers the
// memory-mapped node, leaving Remaining beyond it.
BOOLEAN MemoryMappedSupports(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  return IsNode(DevicePath, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP) ||
         IsNode(Remaining, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP);
}

EFI_STATUS MemoryMappedLoad(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                            EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  // The same choice as in MemoryMappedSupports: if Remaining is not the region's node, DevicePath
  // itself must start with it.
  const EFI_DEVICE_PATH_PROTOCOL *Node = IsNode(Remaining, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP) ? Remaining : DevicePath;
  if (DevicePathNodeLength(Node) < sizeof(MEMMAP_DEVICE_PATH)) return EFI_INVALID_PARAMETER;
  MEMMAP_DEVICE_PATH Region;
  CopyMem(&Region, Node, sizeof(Region));
  // An ending address at or below the start describes no bytes (and would
  // wrap the size).
  if (Region.EndingAddress <= Region.StartingAddress) return EFI_INVALID_PARAMETER;
  UINT64 Size = Region.EndingAddress - Region.StartingAddress;
  if (Size > MAX_UINTN - EFI_PAGE_MASK) return EFI_BAD_BUFFER_SIZE;
  EFI_PHYSICAL_ADDRESS Address = *Image;
  EFI_STATUS Status = BdsAllocateImagePages(Type, static_cast<UINTN>(Size), &Address);
  if (EFI_ERROR(Status)) return Status;
  // The region is read directly at its physical address and copied, so the image gets pages of its
  // own and the source stays unchanged.
  CopyMem(AddressToPointer(Address), AddressToPointer(Region.StartingAddress), static_cast<UINTN>(Size));
  *Image = Address;
  *ImageSize = static_cast<UINTN>(Size);
  return EFI_SUCCESS;
}

// The counterpart of the loaders that need a further node: here the path ends at the network
// device itself, and its load-file protocol decides what to fetch.
BOOLEAN LoadFileSupports(EFI_DEVICE_PATH_PROTOCOL *, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  return IsDevicePathEnd(Remaining) && HasProtocol(Handle, &gEfiPxeBaseCodeProtocolGuid);
}

EFI_STATUS LoadFileLoad(EFI_DEVICE_PATH_PROTOCOL *, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                        EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  for (UINTN Restarts = 0;; Restarts++) {
    EFI_LOAD_FILE_PROTOCOL *LoadFile = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol(Handle, &gEfiLoadFileProtocolGuid, reinterpret_cast<VOID **>(&LoadFile));
    if (EFI_ERROR(Status)) return Status;
    UINTN Size = 0;
    // Called without a buffer to learn the size. The expected answer is EFI_BUFFER_TOO_SMALL with
    // Size filled in.
    Status = LoadFile->LoadFile(LoadFile, Remaining, TRUE, &Size, nullptr);
    if (Status == EFI_ALREADY_STARTED) {
      if (Restarts == BDS_MAX_PXE_RESTARTS) return Status;
      // The base code to stop is the one of this device (the row only takes
      // handles that have one); another device's would leave this one busy.
      EFI_PXE_BASE_CODE_PROTOCOL *Pxe = nullptr;
      if (gBS->HandleProtocol(Handle, &gEfiPxeBaseCodeProtocolGuid, reinterpret_cast<VOID **>(&Pxe)) == EFI_SUCCESS)
        Pxe->Stop(Pxe);
      continue;
    }
    if (Status == EFI_SUCCESS) {
      // Nothing needed a buffer: an empty file, which takes no pages.
      *ImageSize = 0;
      return EFI_SUCCESS;
    }
    if (Status != EFI_BUFFER_TOO_SMALL) return Status;
    if (Size > MAX_UINTN - EFI_PAGE_MASK) return EFI_BAD_BUFFER_SIZE;
    UINTN Pages = EFI_SIZE_TO_PAGES(Size);
    // A device that asks for a larger buffer but reports 0 bytes contradicts itself, and there
    // would be no pages to load into.
    if (Pages == 0) return EFI_LOAD_ERROR;
    EFI_PHYSICAL_ADDRESS Address = *Image;
    // Unlike BdsAllocateImagePages this has no fallback: if the requested address or limit cannot
    // be met, the load fails.
    Status = gBS->AllocatePages(Type, EfiBootServicesCode, Pages, &Address);
    if (EFI_ERROR(Status)) return Status;
    // A separate variable because the call updates it. Fewer bytes than announced are accepted and
    // become the image size, while more than Size means the count cannot be right for this buffer.
    // A busy answer at this stage is returned, not retried.
    UINTN Loaded = Size;
    Status = LoadFile->LoadFile(LoadFile, Remaining, TRUE, &Loaded, AddressToPointer(Address));
    if (!EFI_ERROR(Status) && Loaded > Size) Status = EFI_LOAD_ERROR;
    if (EFI_ERROR(Status)) {
      gBS->FreePages(Address, Pages);
      return Status;
    }
    *Image = Address;
    *ImageSize = Loaded;
    return EFI_SUCCESS;
  }
}

// Takes an IPv4 node directly followed by a file path. The end test on Next keeps a path that
// stops after the address from being accepted.
BOOLEAN TftpSupports(EFI_DEVICE_PATH_PROTOCOL *, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  if (IsDevicePathEnd(Remaining) || !IsNode(Remaining, MESSAGING_DEVICE_PATH, MSG_IPv4_DP)) return FALSE;
  EFI_DEVICE_PATH_PROTOCOL *Next = NextDevicePathNode(Remaining);
  return !IsDevicePathEnd(Next) && IsNode(Next, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) &&
         HasProtocol(Handle, &gEfiDevicePathProtocolGuid) && HasProtocol(Handle, &gEfiMtftp4ServiceBindingProtocolGuid);
}

// Only the offset-range node is checked here. BdsBlockImageLoad also needs a hard-drive node right
// before it, which it looks up in the full path, and answers EFI_UNSUPPORTED without one.
BOOLEAN BlockImageSupports(EFI_DEVICE_PATH_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  return !IsDevicePathEnd(Remaining) && IsNode(Remaining, MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP);
}

// Order matters: LoadFileByDevicePath uses the first row whose Supports accepts and does not go on
// to a later one if that row's Load fails.
constexpr FILE_LOADER mFileLoaders[] = {
    {FileSystemSupports, FileSystemLoad},
    {FirmwareVolumeSupports, FirmwareVolumeLoad},
    {MemoryMappedSupports, MemoryMappedLoad},
    {LoadFileSupports, LoadFileLoad},
    {TftpSupports, BdsTftpLoad},
    {BlockImageSupports, BdsBlockImageLoad},
};

}  // namespace

// Connects each handle with all its children, then repeats for as long as the dispatcher starts
// further drivers, taking a fresh handle list each round. Handles that cannot be connected are
// normal and ignored, and the result is EFI_SUCCESS in every case.
EFI_STATUS ConnectEverything(VOID) {
  do {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) break;
    for (UINTN Index = 0; Index < Count; Index++) gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
    FreePool(Handles);
  } while (!EFI_ERROR(BdsDispatch()));
  return EFI_SUCCESS;
}

// *DevicePath may be replaced by an expanded pool copy, even when the call fails later on. The
// original is never freed here, so a caller has to keep its own pointer, compare, and free the
// replacement. *RemainingDevicePath points into whichever path is current.
EFI_STATUS ConnectForLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                          EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath) {
  if (DevicePath == nullptr || Handle == nullptr || RemainingDevicePath == nullptr ||
      !IsDevicePathValid(*DevicePath, 0))
    return EFI_INVALID_PARAMETER;
  return BdsConnect(DevicePath, *DevicePath, Handle, RemainingDevicePath, 0);
}

EFI_STATUS LoadFileByDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_ALLOCATE_TYPE Type,
                                EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  if (DevicePath == nullptr || Image == nullptr || ImageSize == nullptr || !IsDevicePathValid(DevicePath, 0))
    return EFI_INVALID_PARAMETER;
  EFI_DEVICE_PATH_PROTOCOL *WorkingPath = DevicePath;
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_STATUS Status = BdsConnect(&WorkingPath, DevicePath, &Handle, &Remaining, 0);
  if (!EFI_ERROR(Status)) {
    // The answer when no row accepts the connected path; an accepting row replaces it with its own
    // result.
    Status = EFI_UNSUPPORTED;
    for (const FILE_LOADER &Loader : mFileLoaders) {
      if (!Loader.Supports(WorkingPath, Handle, Remaining)) continue;
      Status = Loader.Load(WorkingPath, Handle, Remaining, Type, Image, ImageSize);
      break;
    }
  }
  // Done after the loader has returned, since Remaining points into this path, and also after a
  // failed connection, which may already have made an expansion.
  if (WorkingPath != DevicePath) FreePool(WorkingPath);
  return Status;
}
