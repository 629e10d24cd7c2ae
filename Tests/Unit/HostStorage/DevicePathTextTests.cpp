// Device paths to text (the product library) and back (the simulated
// firmware's parser), over one table of canonical forms.
#include "HostStorageFixture.h"

#include <Library/DevicePathLib.h>

namespace {

using Bytes = std::vector<UINT8>;

// Builds one raw device path node. The four header bytes are type, subtype and a little-endian
// length that counts the header itself, so a 16-byte GUID payload gives a length of 20, stored as
// 20, 0. The field has 16 bits, which limits a payload to 65531 bytes.
Bytes Nd(UINT8 Type, UINT8 SubType, Bytes Payload) {
  Bytes N(Payload.size() + 4);
  N[0] = Type;
  N[1] = SubType;
  N[2] = static_cast<UINT8>(N.size());
  N[3] = static_cast<UINT8>(N.size() >> 8);
  for (size_t I = 0; I < Payload.size(); I++) N[4 + I] = Payload[I];
  return N;
}

// Takes the low Size bytes of V, lowest first: Le(0x0A0341D0, 4) gives D0 41 03 0A. Size must not
// exceed 8, since a shift by 64 or more is undefined.
Bytes Le(UINT64 V, int Size) {
  Bytes B;
  for (int I = 0; I < Size; I++) B.push_back(static_cast<UINT8>(V >> (8 * I)));
  return B;
}

// In the calls below, Bytes(26) is a part of 26 zero bytes, while {1} is a single byte of value 1.
// Mixing up the two forms changes the node's length.
Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes R;
  for (const Bytes &P : Parts) R.insert(R.end(), P.begin(), P.end());
  return R;
}

// The first three GUID fields are stored little-endian and the last eight bytes in order, so 10 4A
// 1C 6D here is 6D1C4A10 in the text below.
const Bytes kGuid = {0x10, 0x4A, 0x1C, 0x6D, 0x7E, 0x3B, 0x42, 0x4F, 0x9A, 0x51, 0x20, 0x8C, 0x7E, 0x11, 0x4D, 0x01};
const char16_t kGuidText[] = u"6D1C4A10-3B7E-4F42-9A51-208C7E114D01";
const Bytes kEnd = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
// Stands between the instances of one path, where the text has a comma. The path goes on after it,
// until kEnd.
const Bytes kInstanceEnd = {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0};

// The name is stored as 16-bit little-endian characters with a terminating zero. "\EFI\Boot\Image"
// has 15 characters, so its payload is 32 bytes and its node length 36.
Bytes FileNode(const std::u16string &Name) {
  Bytes Payload;
  for (char16_t C : Name) Payload.insert(Payload.end(), {static_cast<UINT8>(C), static_cast<UINT8>(C >> 8)});
  Payload.insert(Payload.end(), {0, 0});
  return Nd(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Payload);
}

struct TextCase {
  std::u16string Text;
  Bytes Path;  // without the end node
};

// The order matters: the display-form test takes entry 7, the first IPv4 case, by index. New cases
// belong after it, or that index must move too.
std::vector<TextCase> Cases() {
  std::u16string G(kGuidText);
  // Text order and storage order can differ. Pci(0x1,0x2) is stored as 2, 1 with the function
  // first, and the IPv4 node stores the local address before the remote one that leads its text.
  return {
      {u"VenHw(" + G + u")", Nd(1, 4, kGuid)},
      {u"VenHw(" + G + u",0102AB)", Nd(1, 4, Cat({kGuid, {1, 2, 0xAB}}))},
      {u"PciRoot(0x0)/Pci(0x1,0x2)", Cat({Nd(2, 1, Cat({Le(0x0A0341D0, 4), Le(0, 4)})), Nd(1, 1, {2, 1})})},
      {u"Acpi(PNP0501,0x3)", Nd(2, 1, Cat({Le(0x050141D0, 4), Le(3, 4)}))},
      {u"MemoryMapped(0xB,0x40000000,0x40FFFFFF)", Nd(1, 3, Cat({Le(11, 4), Le(0x40000000, 8), Le(0x40FFFFFF, 8)}))},
      {u"Ctrl(0x2)", Nd(1, 5, Le(2, 4))},
      {u"MAC(52540012AB56,0x1)", Nd(3, 11, Cat({{0x52, 0x54, 0x00, 0x12, 0xAB, 0x56}, Bytes(26), {1}}))},
      {u"IPv4(192.168.1.10,UDP,Static,192.168.1.2,192.168.1.1,255.255.255.0)", Nd(3, 12,
                                                                                  Cat({{192, 168, 1, 2},
                                                                                       {192, 168, 1, 10},
                                                                                       Le(0, 2),
                                                                                       Le(0, 2),
                                                                                       Le(17, 2),
                                                                                       {1},
                                                                                       {192, 168, 1, 1},
                                                                                       {255, 255, 255, 0}}))},
      {u"IPv4(10.0.0.1,TCP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)",
       Nd(3, 12, Cat({Bytes(4), {10, 0, 0, 1}, Le(0, 2), Le(0, 2), Le(6, 2), {0}, Bytes(8)}))},
      {u"Vlan(100)", Nd(3, 20, Le(100, 2))},
      {u"Uart(115200,8,N,1)", Nd(3, 14, Cat({Le(0, 4), Le(115200, 8), {8, 1, 1}}))},
      {u"UsbClass(0x46F4,0x1,0x8,0x6,0x50)", Nd(3, 15, Cat({Le(0x46F4, 2), Le(1, 2), {8, 6, 0x50}}))},
      {u"UsbWwid(0x46F4,0x1,0x0,\"SN42\")",
       Nd(3, 16, Cat({Le(0, 2), Le(0x46F4, 2), Le(1, 2), {'S', 0, 'N', 0, '4', 0, '2', 0}}))},
      {u"Sata(0x0,0xFFFF,0x0)", Nd(3, 18, Cat({Le(0, 2), Le(0xFFFF, 2), Le(0, 2)}))},
      {u"HD(1,GPT," + G + u",0x800,0x1000)", Nd(4, 1, Cat({Le(1, 4), Le(0x800, 8), Le(0x1000, 8), kGuid, {2, 2}}))},
      {u"HD(2,MBR,0x12345678,0x3F,0x2000)",
       Nd(4, 1, Cat({Le(2, 4), Le(0x3F, 8), Le(0x2000, 8), Le(0x12345678, 4), Bytes(12), {1, 1}}))},
      {u"FvFile(" + G + u")", Nd(4, 6, kGuid)},
      {u"Fv(" + G + u")", Nd(4, 7, kGuid)},
      {u"Offset(0x200,0x3FF)", Nd(4, 8, Cat({Le(0, 4), Le(0x200, 8), Le(0x3FF, 8)}))},
      {u"VenHw(" + G + u")/\\EFI\\Boot\\Image", Cat({Nd(1, 4, kGuid), FileNode(u"\\EFI\\Boot\\Image")})},
      {u"Path(2,9,AABB)", Nd(2, 9, {0xAA, 0xBB})},
      {u"Vlan(1),Vlan(2)", Cat({Nd(3, 20, Le(1, 2)), kInstanceEnd, Nd(3, 20, Le(2, 2))})},
  };
}

// A refused path becomes "<null>", so callers can compare failures as plain strings. The converter
// returns pool memory, which is copied and then freed here.
std::u16string ToText(const Bytes &Path, bool DisplayOnly = false) {
  CHAR16 *Text =
      ConvertDevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), DisplayOnly, FALSE);
  if (Text == nullptr) return u"<null>";
  std::u16string Result(Text);
  gBS->FreePool(Text);
  return Result;
}

// Cuts each character to its low byte, which is right for ASCII text only. The expectations use it
// so that a mismatch prints as readable text.
std::string Narrow(const std::u16string &S) { return std::string(S.begin(), S.end()); }

using DevicePathTextTest = HostStorageTest;

TEST_F(DevicePathTextTest, EveryNodeKindHasItsStandardTextBothWays) {
  for (const TextCase &C : Cases()) {
    // The one end node is added here, also for the two-instance case, whose inner separator is
    // already part of its Path.
    Bytes Path = Cat({C.Path, kEnd});
    EXPECT_EQ(Narrow(ToText(Path)), Narrow(C.Text));
    // The parser must supply the end node itself. Comparing all bytes also pins fields that the
    // text leaves out, such as the zero ports of the IPv4 nodes.
    EXPECT_EQ(HostDevicePathFromText(C.Text), Path) << Narrow(C.Text);
  }
}

TEST_F(DevicePathTextTest, DisplayFormOfIpv4IsTheRemoteAddress) {
  Bytes Path = Cat({Cases()[7].Path, kEnd});
  EXPECT_EQ(Narrow(ToText(Path, true)), "IPv4(192.168.1.10)");
}

// The generic form gives type and subtype in decimal and then the payload in hex, without the four
// header bytes.
TEST_F(DevicePathTextTest, NodesTooShortForTheirKindUseTheGenericForm) {
  // A memory-mapped node of 12 bytes has no room for its addresses, and a
  // hard-drive node of 8 bytes none for its signature.
  EXPECT_EQ(Narrow(ToText(Cat({Nd(1, 3, {1, 2, 3, 4, 5, 6, 7, 8}), kEnd}))), "Path(1,3,0102030405060708)");
  EXPECT_EQ(Narrow(ToText(Cat({Nd(4, 1, {9, 9, 9, 9}), kEnd}))), "Path(4,1,09090909)");
  // A file-path node without a terminator ends with the node.
  EXPECT_EQ(Narrow(ToText(Cat({Nd(4, 4, {'a', 0, 'b', 0}), kEnd}))), "ab");
}

TEST_F(DevicePathTextTest, MalformedPathsGiveNoText) {
  // These nodes are written by hand because Nd would fill in a correct length.
  EXPECT_EQ(Narrow(ToText(Cat({{1, 4, 3, 0}, kEnd}))), "<null>");  // node shorter than its header
  EXPECT_EQ(Narrow(ToText(Cat({{1, 4, 0, 0}, kEnd}))), "<null>");  // zero length would loop
  Bytes Huge = Nd(1, 4, Bytes(200));
  Huge[2] = 0xFF;
  Huge[3] = 0xFF;  // claims 64 KiB
  Bytes Long = Cat({Huge, kEnd});
  // The buffer has 208 bytes but its first node claims 65535. Only a check that is told the buffer
  // size can notice this, so the path is not passed to ToText, whose converter gets no size.
  EXPECT_FALSE(IsDevicePathValid(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Long.data()), Long.size()));
  EXPECT_EQ(GetDevicePathSize(nullptr), 0u);
}

TEST_F(DevicePathTextTest, TextThatIsNotAPathIsRefused) {
  // Each text breaks one rule: nothing at all, a malformed GUID, a number that is not hex, an
  // address byte above 255, an odd count of hex digits, and a missing closing parenthesis. An
  // empty result means refusal, as a parsed path has at least its end node.
  for (const char16_t *Text :
       {u"", u"HD(1,GPT,not-a-guid,0x800,0x1000)", u"MemoryMapped(0xB,zz,0x10)", u"IPv4(300.1.1.1)",
        u"VenHw("
        u"6D1C4A10-3B7E-4F42-9A51-208C7E114D01"
        u",ABC)",
        u"Pci(0x1"})
    EXPECT_TRUE(HostDevicePathFromText(Text).empty()) << Narrow(Text);
}

TEST_F(DevicePathTextTest, AppendAndFileDevicePathKeepOneEndNode) {
  Bytes A = Cat({Nd(1, 4, kGuid), kEnd});
  Bytes B = Cat({Nd(3, 20, Le(7, 2)), kEnd});
  auto *Joined = AppendDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(A.data()),
                                  reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(B.data()));
  ASSERT_NE(Joined, nullptr);
  EXPECT_EQ(Narrow(ToText(Bytes(reinterpret_cast<UINT8 *>(Joined),
                                reinterpret_cast<UINT8 *>(Joined) + GetDevicePathSize(Joined)))),
            "VenHw(6D1C4A10-3B7E-4F42-9A51-208C7E114D01)/Vlan(7)");
  // A has 24 bytes and B has 10, so the joined path has 30: the end node of A must go, or readers
  // would stop before the Vlan node.
  EXPECT_EQ(GetDevicePathSize(Joined), A.size() + B.size() - 4);
  gBS->FreePool(Joined);

  EFI_HANDLE Fs = HostStorageAddDirectory(Scratch);
  EFI_DEVICE_PATH_PROTOCOL *File = FileDevicePath(Fs, u"\\boot\\Image");
  ASSERT_NE(File, nullptr);
  std::u16string Text =
      ToText(Bytes(reinterpret_cast<UINT8 *>(File), reinterpret_cast<UINT8 *>(File) + GetDevicePathSize(File)));
  // Only the end is compared, so the test does not depend on the path that the volume's handle was
  // given.
  EXPECT_TRUE(Text.ends_with(u"/\\boot\\Image")) << Narrow(Text);
  gBS->FreePool(File);
}

}  // namespace
