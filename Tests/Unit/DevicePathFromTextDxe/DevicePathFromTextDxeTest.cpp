// The support driver on a firmware without the device-path-from-text
// protocol, as U-Boot is: what it installs, and that the text of U-Boot's
// own partition converts to U-Boot's bytes, so LocateDevicePath finds it.
#include <gtest/gtest.h>

#include "Platform/Host/HostFirmware.h"
#include "Platform/Host/HostProtocols.h"
#include "Tests/Unit/Common/PoolCheckedTest.h"

#include <Library/DevicePathLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DevicePathFromText.h>

#include <cstring>
#include <string>
#include <vector>

// Runs the driver's entry point as an image on the simulated firmware and compares what its
// protocol makes of text, byte for byte, with device paths put together by hand here. Node and
// Append lay out single nodes, UBootPartition and FileNode build the expected paths from them, and
// Convert turns a protocol result into a byte vector. Each test starts the driver itself, since
// the fixture's set-up only brings up the firmware. Paths a test converts come from the pool and
// have to be freed before the fixture compares the pool count.
extern "C" EFI_STATUS EFIAPI DevicePathFromTextDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using Bytes = std::vector<UINT8>;

// The length field counts the four header bytes too and is stored low byte first: a 16-byte
// payload gives 20, written as 0x14, 0x00.
Bytes Node(UINT8 Type, UINT8 SubType, const Bytes &Payload) {
  Bytes N = {Type, SubType, static_cast<UINT8>(Payload.size() + 4), static_cast<UINT8>((Payload.size() + 4) >> 8)};
  N.insert(N.end(), Payload.begin(), Payload.end());
  return N;
}

// Fields are appended one by one because the hard-drive node is packed: its first 64-bit field
// follows a 32-bit one directly, where a plain struct could have padding.
template <typename T>
void Append(Bytes &B, T Value) {
  const auto *P = reinterpret_cast<const UINT8 *>(&Value);
  B.insert(B.end(), P, P + sizeof(T));
}

// Kept out of the path builders so that a file node can still be put between a partition and the
// end.
const Bytes kEnd = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

// U-Boot's nodes for partition 1 of the first virtio disk: its root's vendor
// node, the virtio device's vendor node with the device number as one byte,
// and the MBR hard-drive node with the 32-bit disk signature.
Bytes UBootPartition(UINT32 DiskSignature, UINT64 Start, UINT64 Sectors) {
  // The first three GUID fields are stored low byte first and the last eight bytes in text order,
  // so e61d73b9 in kPartition is B9 73 1D E6 here.
  Bytes Root = {0xB9, 0x73, 0x1D, 0xE6, 0x84, 0xA3, 0xCC, 0x4A, 0xAE, 0xAB, 0x82, 0xE8, 0x28, 0xF3, 0x62, 0x8B};
  // Sixteen GUID bytes and one byte of vendor data, which the text form writes as ",00" after the
  // GUID.
  Bytes Virtio = {0x92, 0x37, 0x29, 0x63, 0xF5, 0xAD, 0x25, 0x93, 0xB9, 0x9F, 0x4E, 0x0E, 0x45, 0x5C, 0x1B, 0x1E, 0x00};
  Bytes Hd;
  Append<UINT32>(Hd, 1);
  Append<UINT64>(Hd, Start);
  Append<UINT64>(Hd, Sectors);
  Append<UINT32>(Hd, DiskSignature);
  // The signature field is 16 bytes wide; a 32-bit disk signature fills the first four and resize
  // adds the other twelve as zeros.
  Hd.resize(Hd.size() + 12);
  Hd.push_back(MBR_TYPE_PCAT);
  Hd.push_back(SIGNATURE_TYPE_MBR);
  Bytes Path = Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Root);
  for (const Bytes &N :
       {Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Virtio), Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Hd)})
    Path.insert(Path.end(), N.begin(), N.end());
  return Path;
}

Bytes FileNode(const std::u16string &Name) {
  Bytes Payload;
  // The terminating NUL is part of the node: "\Image" is seven 16-bit characters with it, so 14
  // bytes of payload and a node length of 18.
  for (char16_t C : Name + u'\0') Append<char16_t>(Payload, C);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Payload);
}

Bytes Cat(const Bytes &A, const Bytes &B) {
  Bytes R = A;
  R.insert(R.end(), B.begin(), B.end());
  return R;
}

Bytes BytesOf(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const auto *P = reinterpret_cast<const UINT8 *>(Path);
  // A null path becomes an empty vector, so a failed conversion shows as a mismatch instead of a
  // crash. The size includes the end node.
  return Path == nullptr ? Bytes{} : Bytes(P, P + GetDevicePathSize(Path));
}

class DevicePathFromTextDxeTest : public PoolCheckedTest {
 protected:
  static EFI_STATUS StartDriver() {
    EFI_HANDLE Image = nullptr;
    EFI_STATUS Status = HostLoadImage(DevicePathFromTextDxeEntry, nullptr, &Image);
    return Status == EFI_SUCCESS ? HostStartImage(Image) : Status;
  }

  static UINTN ProtocolHandles() {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    // With no handle carrying the protocol the lookup fails and hands out no buffer, which counts
    // as zero handles.
    if (gBS->LocateHandleBuffer(ByProtocol, &gEfiDevicePathFromTextProtocolGuid, nullptr, &Count, &Handles) !=
        EFI_SUCCESS)
      return 0;
    gBS->FreePool(Handles);
    return Count;
  }

  static EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText() {
    VOID *Interface = nullptr;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do
    // not compile in a function that returns one.
    EXPECT_EQ(gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
    return static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *>(Interface);
  }

  // Converts with the installed protocol and frees the result.
  static Bytes Convert(const std::u16string &Text) {
    EFI_DEVICE_PATH_PROTOCOL *Path = FromText()->ConvertTextToDevicePath(Text.c_str());
    // The bytes are copied out before the path goes back to the pool.
    Bytes Result = BytesOf(Path);
    if (Path != nullptr) gBS->FreePool(Path);
    return Result;
  }
};

// There is no slash at either end, so a test can put one in front or append a file name.
const std::u16string kPartition =
    u"VenHw(e61d73b9-a384-4acc-aeab-82e828f3628b)/VenHw(63293792-adf5-9325-b99f-4e0e455c1b1e,00)/"
    u"HD(1,MBR,0x4b53544b,0x800,0x1f800)";

TEST_F(DevicePathFromTextDxeTest, InstallsTheProtocolOnceAndStaysResident) {
  EXPECT_EQ(ProtocolHandles(), 0u);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(ProtocolHandles(), 1u);
  // A second copy finds the protocol and leaves the first one alone.
  EXPECT_EQ(StartDriver(), EFI_ALREADY_STARTED);
  EXPECT_EQ(ProtocolHandles(), 1u);
}

TEST_F(DevicePathFromTextDxeTest, UBootsPartitionTextGivesUBootsBytesInEitherForm) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  // The end node comes once, after the file node; UBootPartition itself adds none.
  const Bytes Want = Cat(Cat(UBootPartition(0x4B53544B, 0x800, 0x1F800), FileNode(u"\\Image")), kEnd);
  const std::u16string Upper =
      u"VenHw(E61D73B9-A384-4ACC-AEAB-82E828F3628B)/VenHw(63293792-ADF5-9325-B99F-4E0E455C1B1E,00)/"
      u"HD(1,MBR,0x4B53544B,0x800,0x1F800)";
  // U-Boot prints the path with a leading slash and lower-case hex; the
  // UEFI form has neither.
  for (const std::u16string &Text : {u"/" + kPartition, kPartition, Upper}) {
    SCOPED_TRACE(std::string(Text.begin(), Text.end()));
    // The slash separates nodes and the backslash belongs to the file name, so the last node holds
    // "\Image".
    EXPECT_EQ(Convert(Text + u"/\\Image"), Want);
  }
  EXPECT_EQ(Convert(u"/" + kPartition), Cat(UBootPartition(0x4B53544B, 0x800, 0x1F800), kEnd));
}

TEST_F(DevicePathFromTextDxeTest, ConvertedFilePathLocatesThePartitionHandle) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  Bytes Disk = Cat(UBootPartition(0x4B53544B, 0x800, 0x1F800), kEnd);
  // One sector shorter than Disk and otherwise equal, so only a comparison that reaches the size
  // field tells the two handles apart.
  Bytes OtherPartition = Cat(UBootPartition(0x4B53544B, 0x800, 0x1F7FF), kEnd);
  EFI_HANDLE Partition = nullptr;
  EFI_HANDLE Other = nullptr;
  // The vector's own memory is installed as the interface, so Disk and OtherPartition have to stay
  // alive and unresized while the lookup runs.
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Partition, &gEfiDevicePathProtocolGuid, Disk.data(), nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Other, &gEfiDevicePathProtocolGuid, OtherPartition.data(), nullptr),
            EFI_SUCCESS);

  EFI_DEVICE_PATH_PROTOCOL *Path = FromText()->ConvertTextToDevicePath((u"/" + kPartition + u"/\\Image").c_str());
  ASSERT_NE(Path, nullptr);
  // LocateDevicePath moves the pointer it is given past the matched part; Path keeps the start,
  // which is what FreePool needs.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE Found = nullptr;
  EXPECT_EQ(gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, Partition);
  EXPECT_EQ(BytesOf(Remaining), Cat(FileNode(u"\\Image"), kEnd));
  gBS->FreePool(Path);
}

TEST_F(DevicePathFromTextDxeTest, NodeConversionAndRefusedText) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL *HdNode = FromText()->ConvertTextToDeviceNode(u"HD(1,MBR,0x4b53544b,0x800,0x1f800)");
  ASSERT_NE(HdNode, nullptr);
  Bytes Partition = UBootPartition(0x4B53544B, 0x800, 0x1F800);
  // A converted node has no end node to rely on, so its own length field bounds the copy. The
  // hard-drive node is the last 42 bytes of the partition path: 4 of header and 4 + 8 + 8 + 4 + 12
  // + 1 + 1 of payload.
  EXPECT_EQ(Bytes(reinterpret_cast<UINT8 *>(HdNode), reinterpret_cast<UINT8 *>(HdNode) + DevicePathNodeLength(HdNode)),
            Bytes(Partition.end() - 42, Partition.end()));
  gBS->FreePool(HdNode);
  // A signature wider than 32 bits, a GUID one digit short, an unclosed node,
  // nothing but slashes: no path, and nothing left allocated.
  UINTN Before = PoolInUse();
  for (const char16_t *Text : {u"HD(1,MBR,0x14b53544b,0x800,0x1f800)", u"VenHw(e61d73b9-a384-4acc-aeab-82e828f3628)",
                               u"VenHw(e61d73b9-a384-4acc-aeab-82e828f3628b/HD(1,MBR,0,0,0)", u"//"})
    EXPECT_EQ(FromText()->ConvertTextToDevicePath(Text), nullptr)
        << std::string(Text, Text + std::char_traits<char16_t>::length(Text));
  EXPECT_EQ(PoolInUse(), Before);
}

}  // namespace
