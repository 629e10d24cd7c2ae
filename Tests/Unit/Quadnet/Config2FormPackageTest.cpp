// The generated form and string packages, read back byte by byte with a
// decoder of their own.
#include <Quadnet/Ip4Config2Form.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Numbers as UEFI defines them, so that the package is read against them
// rather than against the header the form was built from.
enum : UINT8 {
  kFormsPackage = 0x02,
  kStringsPackage = 0x04,
  kStringUcs2Block = 0x14,
  kEndBlock = 0x00,
  kFormOp = 0x01,
  kSubtitleOp = 0x02,
  kCheckboxOp = 0x06,
  kSuppressIfOp = 0x0A,
  kActionOp = 0x0C,
  kFormSetOp = 0x0E,
  kEqIdValOp = 0x12,
  kOrOp = 0x16,
  kStringOp = 0x1C,
  kVarstoreOp = 0x24,
  kEndOp = 0x29,
  kDefaultStoreOp = 0x5C,
  kGuidOp = 0x5F,
  // A bit in the flags byte of a question, telling the browser to call the driver back for it.
  kCallbackFlag = 0x04,
};

// One decoded opcode. Offsets passed to the readers count from the opcode's first byte, so the
// fields after the two-byte header begin at 2.
struct Op {
  UINT8 Code;
  bool Scope;
  std::vector<UINT8> Bytes;  // the whole opcode, header included
  // Low byte first. The checked access throws on an opcode that is too short, which fails the test
  // instead of reading past it.
  UINT16 U16(size_t At) const { return UINT16(Bytes.at(At) | (Bytes.at(At + 1) << 8)); }
  // Copied out because a GUID inside an opcode need not be aligned.
  EFI_GUID Guid(size_t At) const {
    EFI_GUID G;
    std::memcpy(&G, &Bytes.at(At), sizeof(G));
    return G;
  }
};

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(A)) == 0; }

// The first four bytes, low byte first: the low 24 bits are the package length and the top 8 its
// type.
template <typename P>
UINT32 PackageWord(const P &Package) {
  return UINT32(Package.Data[0]) | (UINT32(Package.Data[1]) << 8) | (UINT32(Package.Data[2]) << 16) |
         (UINT32(Package.Data[3]) << 24);
}

// Splits the form package into opcodes by following their lengths. A bad length is reported and
// ends the walk, so callers check the number of opcodes before they index into the result.
std::vector<Op> DecodeForm() {
  const auto &P = kIp4Config2FormPackage;
  std::vector<Op> Ops;
  // Skips the package header.
  size_t At = 4;
  while (At < P.Size) {
    // The second byte holds the length in its low 7 bits and the scope flag in bit 7. The length
    // includes the two header bytes, so anything below 2 is wrong, and 0 would keep the loop in
    // place.
    UINT8 Length = P.Data[At + 1] & 0x7F;
    EXPECT_GE(Length, 2) << "at " << At;
    if (Length < 2 || At + Length > P.Size) {
      ADD_FAILURE() << "opcode runs past the package at " << At;
      break;
    }
    Ops.push_back({P.Data[At], (P.Data[At + 1] & 0x80) != 0, std::vector<UINT8>(P.Data + At, P.Data + At + Length)});
    At += Length;
  }
  // Equal only when the last opcode ends exactly where the package does.
  EXPECT_EQ(At, P.Size);
  return Ops;
}

TEST(Config2FormPackageTest, OpcodesInOrderWithBalancedScopes) {
  const auto &P = kIp4Config2FormPackage;
  EXPECT_EQ(PackageWord(P) & 0xFFFFFF, P.Size);
  EXPECT_EQ(PackageWord(P) >> 24, kFormsPackage);
  std::vector<Op> Ops = DecodeForm();
  const UINT8 Expected[] = {kFormSetOp,  kGuidOp,     kGuidOp,       kDefaultStoreOp, kDefaultStoreOp,
                            kVarstoreOp, kFormOp,     kCheckboxOp,   kSuppressIfOp,   kEqIdValOp,
                            kCheckboxOp, kEndOp,      kSuppressIfOp, kEqIdValOp,      kEqIdValOp,
                            kOrOp,       kStringOp,   kStringOp,     kStringOp,       kStringOp,
                            kEndOp,      kSubtitleOp, kActionOp,     kEndOp,          kEndOp};
  ASSERT_EQ(Ops.size(), std::size(Expected));
  // Four opcodes open a scope, the form set, the form and the two suppress-ifs, and four end
  // opcodes close them. Depth peaks at 3 inside a suppress-if and must return to 0.
  int Depth = 0;
  for (size_t Index = 0; Index < Ops.size(); Index++) {
    EXPECT_EQ(Ops[Index].Code, Expected[Index]) << Index;
    if (Ops[Index].Code == kEndOp) {
      Depth--;
      EXPECT_GE(Depth, 0) << Index;
    }
    if (Ops[Index].Scope) {
      Depth++;
    }
    bool Scoped = Ops[Index].Code == kFormSetOp || Ops[Index].Code == kFormOp || Ops[Index].Code == kSuppressIfOp;
    EXPECT_EQ(Ops[Index].Scope, Scoped) << Index;
  }
  EXPECT_EQ(Depth, 0);
}

TEST(Config2FormPackageTest, FormSetClassesAndVarstore) {
  std::vector<Op> Ops = DecodeForm();
  ASSERT_GE(Ops.size(), 7u);
  const Op &FormSet = Ops[0];
  // 2 bytes of header, 16 of GUID, 2 each of title and help, 1 of flags and 16 of class GUID.
  ASSERT_EQ(FormSet.Bytes.size(), 39u);
  EXPECT_TRUE(SameGuid(FormSet.Guid(2), gIp4Config2FormSetGuid));
  EXPECT_EQ(FormSet.U16(18), 2);  // title
  EXPECT_EQ(FormSet.U16(20), 3);  // help
  EXPECT_EQ(FormSet.Bytes[22], 1) << "one class GUID";
  const EFI_GUID PlatformSetup = {0x93039971, 0x8545, 0x4b04, {0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e}};
  EXPECT_TRUE(SameGuid(FormSet.Guid(23), PlatformSetup));

  const EFI_GUID Extension = {0x0f0b1735, 0x87a0, 0x4193, {0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce}};
  const UINT8 ExtendOps[2] = {0x03, 0x04};
  const UINT16 Values[2] = {0x0004, 0x0003};
  for (int Index = 0; Index < 2; Index++) {
    const Op &G = Ops[1 + Index];
    // 2 bytes of header, 16 of GUID, 1 for the extended opcode and 2 for its value.
    ASSERT_EQ(G.Bytes.size(), 21u);
    EXPECT_TRUE(SameGuid(G.Guid(2), Extension));
    EXPECT_EQ(G.Bytes[18], ExtendOps[Index]);
    EXPECT_EQ(G.U16(19), Values[Index]);
  }
  for (int Index = 0; Index < 2; Index++) {
    const Op &D = Ops[3 + Index];
    EXPECT_EQ(D.U16(2), 0) << "name";
    EXPECT_EQ(D.U16(4), Index) << "id";
  }
  const Op &Store = Ops[5];
  EXPECT_TRUE(SameGuid(Store.Guid(2), gIp4Config2FormSetGuid));
  EXPECT_EQ(Store.U16(18), 1);
  // The last field starts at 98 and holds 255 two-byte characters, so the store ends at 98 + 510 =
  // 608.
  EXPECT_EQ(Store.U16(20), 608);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&Store.Bytes[22])), "IP4_CONFIG2_IFR_NVDATA");
  // 22 bytes stand before the name, which has 22 characters and a terminator.
  EXPECT_EQ(Store.Bytes.size(), 22u + 23u);
  const Op &Form = Ops[6];
  EXPECT_EQ(Form.U16(2), 1);
  EXPECT_EQ(Form.U16(4), 4);
}

TEST(Config2FormPackageTest, QuestionsAndConditions) {
  std::vector<Op> Ops = DecodeForm();
  // Index is the opcode's place in the list that OpcodesInOrderWithBalancedScopes checks, so a new
  // opcode in the form moves these numbers.
  struct Question {
    size_t Index;
    UINT16 Id, Prompt, Help, Store, Offset;
    int Min, Max;  // strings only
  };
  // The offsets follow from the field sizes: two one-byte checkboxes at 0 and 1, then strings of
  // 16 two-byte characters at 2, 34 and 66. The action has store 0 and offset 0xFFFF, as it keeps
  // no value.
  const Question Questions[] = {
      {7, 0x100, 6, 6, 1, 0, -1, -1},         {10, 0x101, 7, 7, 1, 1, -1, -1},   {16, 0x102, 8, 9, 1, 2, 7, 15},
      {17, 0x103, 10, 11, 1, 34, 7, 15},      {18, 0x104, 12, 13, 1, 66, 7, 15}, {19, 0x105, 14, 15, 1, 98, 7, 255},
      {22, 0x106, 16, 16, 0, 0xFFFF, -1, -1},
  };
  for (const Question &Q : Questions) {
    const Op &O = Ops.at(Q.Index);
    EXPECT_EQ(O.U16(2), Q.Prompt) << Q.Id;
    EXPECT_EQ(O.U16(4), Q.Help) << Q.Id;
    EXPECT_EQ(O.U16(6), Q.Id);
    EXPECT_EQ(O.U16(8), Q.Store) << Q.Id;
    EXPECT_EQ(O.U16(10), Q.Offset) << Q.Id;
    EXPECT_EQ(O.Bytes[12], kCallbackFlag) << Q.Id;
    if (Q.Min >= 0) {
      EXPECT_EQ(O.Bytes[13], Q.Min) << Q.Id;
      EXPECT_EQ(O.Bytes[14], Q.Max) << Q.Id;
      EXPECT_EQ(O.Bytes[15], 0) << "string flags of " << Q.Id;
    }
  }
  // 2 bytes of header and 11 of prompt, help, identifier, store, offset and flags leave no room
  // for more.
  EXPECT_EQ(Ops[22].Bytes.size(), 13u) << "the action has no configuration string";
  // suppress-if KEY_ENABLE == 0; suppress-if KEY_DHCP_ENABLE == 1 OR KEY_ENABLE == 0
  EXPECT_EQ(Ops[9].U16(2), 0x100);
  EXPECT_EQ(Ops[9].U16(4), 0);
  // Operands come before their operator, so both comparisons stand ahead of the OR at index 15.
  EXPECT_EQ(Ops[13].U16(2), 0x101);
  EXPECT_EQ(Ops[13].U16(4), 1);
  EXPECT_EQ(Ops[14].U16(2), 0x100);
  EXPECT_EQ(Ops[14].U16(4), 0);
  EXPECT_EQ(Ops[21].U16(2), 17) << "subtitle string";
}

TEST(Config2FormPackageTest, StringsByIdentifier) {
  const auto &P = kIp4Config2StringPackage;
  EXPECT_EQ(PackageWord(P) & 0xFFFFFF, P.Size);
  EXPECT_EQ(PackageWord(P) >> 24, kStringsPackage);
  auto U32 = [&](size_t At) {
    return UINT32(P.Data[At] | (P.Data[At + 1] << 8) | (P.Data[At + 2] << 16) | (P.Data[At + 3] << 24));
  };
  // The header size and the offset of the first string agree: 46 bytes of fixed header and the 6
  // bytes of "en-US" with its terminator.
  EXPECT_EQ(U32(4), 52u);
  EXPECT_EQ(U32(8), 52u);
  EXPECT_EQ(P.Data[44] | (P.Data[45] << 8), 1) << "language name string";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(P.Data + 46)), "en-US");

  // In identifier order starting at 1, so the entry at index 1 is string 2, the form set's title.
  // Inserting a string shifts the identifiers the other tests expect.
  const std::u16string Expected[] = {
      u"English",
      u"IPv4 Network Configuration",
      u"Configure network parameters.",
      u"",
      u"",
      u"Configured",
      u"Enable DHCP",
      u"Local IP Address",
      u"Enter IP address in dotted-decimal notation. Example: 192.168.10.12\r\n",
      u"Local NetMask",
      u"Enter NetMask in dotted-decimal notation. Example: 255.255.255.0\r\n",
      u"Local Gateway",
      u"Enter Gateway in dotted-decimal notation. Example: 192.168.10.1\r\n",
      u"Local DNS Servers",
      u"Enter DNS Servers in dotted-decimal notation. Example: 192.168.10.8 192.168.10.9\r\n",
      u"Save Changes and Exit",
      u""};
  // Each block is a type byte followed by two-byte characters up to a zero one, so an empty string
  // still takes 3 bytes.
  size_t At = 52;
  for (const std::u16string &Text : Expected) {
    ASSERT_LT(At, P.Size);
    ASSERT_EQ(P.Data[At], kStringUcs2Block);
    At++;
    std::u16string Read;
    while (true) {
      ASSERT_LT(At + 1, P.Size);
      char16_t C = char16_t(P.Data[At] | (P.Data[At + 1] << 8));
      At += 2;
      if (C == 0) {
        break;
      }
      Read += C;
    }
    EXPECT_TRUE(Read == Text) << "string " << (&Text - Expected + 1);
  }
  // Exactly one byte is left after the last string, so an extra string in the package fails here.
  ASSERT_EQ(At + 1, P.Size);
  EXPECT_EQ(P.Data[At], kEndBlock);
}

}  // namespace
