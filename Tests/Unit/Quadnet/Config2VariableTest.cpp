// The persisted configuration record: its exact bytes, and variables that
// are damaged in every way the reader must not follow.
#include <Quadnet/Ip4Config2Impl.h>

#include <cstring>
#include <vector>

#include "QuadnetFixture.h"

namespace {

// Taking int lets the tests list plain numbers without casts. Each is cut to its low byte, so
// values belong in 0 to 255.
std::vector<UINT8> Bytes(std::initializer_list<int> List) { return std::vector<UINT8>(List.begin(), List.end()); }

class Config2VariableTest : public QuadnetTest {
 protected:
  void SetUp() override {
    QuadnetTest::SetUp();
    // The context is cleared before its items are set up; the tests that load into a second
    // context follow the same order.
    std::memset(&Context, 0, sizeof(Context));
    Config2InitItems(&Context);
  }
  void TearDown() override {
    // The items' data is released while the base fixture is still up, the reverse of SetUp.
    Config2CleanItems(&Context);
    QuadnetTest::TearDown();
  }

  // The encoder allocates the buffer and the caller frees it. Tests get a copy they can resize and
  // damage at will.
  std::vector<UINT8> Encode() {
    UINT8 *Buffer = nullptr;
    UINTN Size = 0;
    EXPECT_EQ(Config2EncodeVariable(&Context, &Buffer, &Size), EFI_SUCCESS);
    std::vector<UINT8> Result(Buffer, Buffer + Size);
    gBS->FreePool(Buffer);
    return Result;
  }

  // Gives an allocated item its data as SetData would have left it.
  void Store(EFI_IP4_CONFIG2_DATA_TYPE Type, const std::vector<UINT8> &Data) {
    // The item must hold no data yet, as its old pointer is overwritten without being freed. The
    // new buffer belongs to the item from here on and is left to Config2CleanItems in TearDown.
    CONFIG2_DATA_ITEM &Item = Context.DataItem[Type];
    ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, Data.size(), &Item.Data), EFI_SUCCESS);
    std::memcpy(Item.Data, Data.data(), Data.size());
    Item.DataSize = Data.size();
    Item.Status = EFI_SUCCESS;
  }

  void StaticExample() {
    Context.Policy = Ip4Config2PolicyStatic;
    Store(Ip4Config2DataTypeManualAddress, Bytes({192, 168, 10, 12, 255, 255, 255, 0}));
    Store(Ip4Config2DataTypeGateway, Bytes({192, 168, 10, 1}));
    Store(Ip4Config2DataTypeDnsServer, Bytes({192, 168, 10, 8, 192, 168, 10, 9}));
  }

  IP4_CONFIG2_CONTEXT Context;
};

// Reads the low byte first, independent of the host: 0x48 0x00 gives 72. The caller keeps At + 1
// inside the vector.
UINT16 Word(const std::vector<UINT8> &V, size_t At) { return UINT16(V[At] | (V[At + 1] << 8)); }
UINT32 Long(const std::vector<UINT8> &V, size_t At) { return Word(V, At) | (UINT32(Word(V, At + 2)) << 16); }

// Rewrites the checksum so that only the damage under test is left.
void Reseal(std::vector<UINT8> &V) {
  // The checksum field lies inside the summed bytes, so it has to be zero while the sum is taken.
  // Storing the complement low byte first makes the sum over the whole variable 0xFFFF.
  V[0] = V[1] = 0;
  UINT16 Sum = UINT16(~InetBlockChecksum(V.data(), UINT32(V.size())));
  V[0] = UINT8(Sum);
  V[1] = UINT8(Sum >> 8);
}

TEST_F(Config2VariableTest, DefaultsAreTwentyExactBytes) {
  // Checksum 0xFFE8 and a count of 1 form the 4-byte header; then comes one record with offset 16,
  // size 4 and type 1, and last the policy value 1, DHCP. The other 16-bit words add up to 0x17,
  // whose complement is 0xFFE8. Items without data get no record.
  EXPECT_EQ(Encode(), Bytes({0xE8, 0xFF, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x00,
                             0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
}

TEST_F(Config2VariableTest, StaticConfigurationLayoutAndRoundTrip) {
  StaticExample();
  std::vector<UINT8> V = Encode();
  // 4 bytes of header, four records of 12 and 4 + 8 + 4 + 8 bytes of data: 4 + 48 + 24 = 76.
  ASSERT_EQ(V.size(), 76u);
  EXPECT_EQ(InetBlockChecksum(V.data(), UINT32(V.size())), 0xFFFF);
  EXPECT_EQ(Word(V, 2), 4);
  // Each row is offset, size and type. Records run by rising type while their data is packed from
  // the end downwards: the policy ends at 76, the address at 72, the gateway at 64 and the servers
  // at 60, leaving 52 as the first data byte, right behind the records.
  const UINT32 Expected[4][3] = {{72, 4, 1}, {64, 8, 2}, {60, 4, 3}, {52, 8, 4}};
  for (size_t Index = 0; Index < 4; Index++) {
    size_t At = 4 + 12 * Index;
    EXPECT_EQ(Word(V, At), Expected[Index][0]) << Index;
    EXPECT_EQ(Word(V, At + 2), 0) << "padding written as zero";
    EXPECT_EQ(Long(V, At + 4), Expected[Index][1]) << Index;
    EXPECT_EQ(Long(V, At + 8), Expected[Index][2]) << Index;
  }
  EXPECT_EQ(std::vector<UINT8>(V.begin() + 52, V.end()),
            Bytes({192, 168, 10, 8, 192, 168, 10, 9, 192, 168, 10, 1, 192, 168, 10, 12, 255, 255, 255, 0, 0, 0, 0, 0}));

  IP4_CONFIG2_CONTEXT Loaded;
  std::memset(&Loaded, 0, sizeof(Loaded));
  Config2InitItems(&Loaded);
  ASSERT_EQ(Config2DecodeVariable(&Loaded, V.data(), V.size()), EFI_SUCCESS);
  EXPECT_EQ(Loaded.Policy, Ip4Config2PolicyStatic);
  // The policy has its own field in the context and was compared above, so the loop starts after
  // it.
  for (UINT32 Type = Ip4Config2DataTypeManualAddress; Type <= Ip4Config2DataTypeDnsServer; Type++) {
    const CONFIG2_DATA_ITEM &A = Context.DataItem[Type];
    const CONFIG2_DATA_ITEM &B = Loaded.DataItem[Type];
    EXPECT_EQ(B.Status, EFI_SUCCESS);
    // Equal sizes must be certain before memcmp, which reads A.DataSize bytes from both buffers.
    ASSERT_EQ(B.DataSize, A.DataSize);
    EXPECT_EQ(std::memcmp(A.Data, B.Data, A.DataSize), 0) << Type;
  }
  Config2CleanItems(&Loaded);
}

TEST_F(Config2VariableTest, DamagedVariablesLoadNothing) {
  StaticExample();
  const std::vector<UINT8> Good = Encode();
  struct Case {
    const char *What;
    void (*Damage)(std::vector<UINT8> &);
    // Set for damage behind the checksum: without a new one the decoder could refuse the variable
    // for its sum, and the check under test would not be proved. The first three cases leave the
    // sum as it is.
    bool Reseal;
  };
  // In the 76 good bytes the records start at 4 (policy), 16 (address), 28 (gateway) and 40
  // (servers); inside a record the offset is at 0, the size at 4 and the type at 8. So V[4 + 36 +
  // 8] is the type of the servers' record. Seven records would end at 4 + 84 = 88, an offset of 74
  // puts four bytes up to 78, and an address at 68 runs to 76, over the policy at 72.
  const Case Cases[] = {
      {"one bit of the checksum", [](std::vector<UINT8> &V) { V[0] ^= 1; }, false},
      {"one bit of the data", [](std::vector<UINT8> &V) { V[60] ^= 0x10; }, false},
      {"shorter than its header", [](std::vector<UINT8> &V) { V.resize(3); }, false},
      {"more records than fit", [](std::vector<UINT8> &V) { V[2] = 7; }, true},
      {"records beyond the variable",
       [](std::vector<UINT8> &V) {
         // A count of 65535 asks for 786420 bytes of records.
         V[2] = 0xFF;
         V[3] = 0xFF;
       },
       true},
      {"data past the end", [](std::vector<UINT8> &V) { V[4] = 74; }, true},
      {"offset past the end", [](std::vector<UINT8> &V) { V[4] = 0xF0; }, true},
      {"offset wraps past the end",
       [](std::vector<UINT8> &V) {
         V[4 + 12 + 4] = 0xFF;
         V[4 + 12 + 7] = 0xFF;
       },
       true},
      {"data inside the records", [](std::vector<UINT8> &V) { V[4 + 12] = 8; }, true},
      {"overlapping data", [](std::vector<UINT8> &V) { V[4 + 12] = 68; }, true},
      {"a repeated item", [](std::vector<UINT8> &V) { V[4 + 36 + 8] = 3; }, true},
      {"an unknown item", [](std::vector<UINT8> &V) { V[4 + 36 + 8] = 5; }, true},
      {"the volatile item", [](std::vector<UINT8> &V) { V[4 + 36 + 8] = 0; }, true},
      {"an empty item", [](std::vector<UINT8> &V) { V[4 + 36 + 4] = 0; }, true},
      {"a policy above 1", [](std::vector<UINT8> &V) { V[72] = 2; }, true},
  };
  for (const Case &C : Cases) {
    // A fresh copy for each case keeps the damage from adding up.
    std::vector<UINT8> V = Good;
    C.Damage(V);
    if (C.Reseal) {
      Reseal(V);
    }
    IP4_CONFIG2_CONTEXT Loaded;
    std::memset(&Loaded, 0, sizeof(Loaded));
    Config2InitItems(&Loaded);
    EXPECT_EQ(Config2DecodeVariable(&Loaded, V.data(), V.size()), EFI_VOLUME_CORRUPTED) << C.What;
    // Good holds the static policy, so DHCP here means nothing was applied, not even from intact
    // records ahead of the damaged one. Loading is all or nothing.
    EXPECT_EQ(Loaded.Policy, Ip4Config2PolicyDhcp) << C.What;
    for (UINT32 Type = Ip4Config2DataTypeManualAddress; Type <= Ip4Config2DataTypeDnsServer; Type++) {
      EXPECT_EQ(Loaded.DataItem[Type].Status, EFI_NOT_FOUND) << C.What;
      EXPECT_EQ(Loaded.DataItem[Type].Data, nullptr) << C.What;
    }
    Config2CleanItems(&Loaded);
  }
}

TEST_F(Config2VariableTest, FixedItemOfAnotherSizeIsSkipped) {
  // One record: a two-byte policy value 0 at offset 16.
  std::vector<UINT8> V = Bytes({0, 0, 1, 0, 16, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0});
  Reseal(V);
  ASSERT_EQ(Config2DecodeVariable(&Context, V.data(), V.size()), EFI_SUCCESS);
  // The value 0 would have meant static. DHCP is still set, so the record was passed over although
  // the variable as a whole was accepted.
  EXPECT_EQ(Context.Policy, Ip4Config2PolicyDhcp);
}

TEST_F(Config2VariableTest, ItemsTooLargeForSixteenBitOffsetsAreNotWritten) {
  Context.Policy = Ip4Config2PolicyStatic;
  // With two records the data starts at 28, and the policy behind 65536 bytes of servers would
  // need offset 65564, more than a 16-bit field holds.
  Store(Ip4Config2DataTypeDnsServer, std::vector<UINT8>(0x10000, 1));
  UINT8 *Buffer = nullptr;
  UINTN Size = 0;
  EXPECT_EQ(Config2EncodeVariable(&Context, &Buffer, &Size), EFI_BAD_BUFFER_SIZE);
  // A failed encode hands out no buffer, so there is nothing to free.
  EXPECT_EQ(Buffer, nullptr);
}

TEST_F(Config2VariableTest, ReadDeletesADamagedVariable) {
  const CHAR16 *Name = u"020000000001";
  StaticExample();
  std::vector<UINT8> V = Encode();
  // The flipped bit is in the first record's size, and the checksum is left stale.
  V[10] ^= 0x80;
  // Stored through the runtime service directly, since Config2WriteVariable would encode a good
  // record from the context.
  ASSERT_EQ(gRT->SetVariable(Name, &gEfiIp4Config2ProtocolGuid, IP4_CONFIG2_VARIABLE_ATTRIBUTES, V.size(), V.data()),
            EFI_SUCCESS);
  IP4_CONFIG2_CONTEXT Loaded;
  std::memset(&Loaded, 0, sizeof(Loaded));
  Config2InitItems(&Loaded);
  // The caller sees a missing variable, not a corrupted one.
  EXPECT_EQ(Config2ReadVariable(Name, &Loaded), EFI_NOT_FOUND);
  UINTN Size = 0;
  // A size of zero makes this a test of existence: a variable that was still there would answer
  // EFI_BUFFER_TOO_SMALL, as it does after the rewrite below.
  EXPECT_EQ(gRT->GetVariable(Name, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, nullptr), EFI_NOT_FOUND);

  // Written back and read again, the same configuration returns.
  ASSERT_EQ(Config2WriteVariable(Name, &Context), EFI_SUCCESS);
  UINT32 Attributes = 0;
  Size = 0;
  EXPECT_EQ(gRT->GetVariable(Name, &gEfiIp4Config2ProtocolGuid, &Attributes, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 76u);
  // Loads into the same context as the failed read, which must have left it fit for use.
  ASSERT_EQ(Config2ReadVariable(Name, &Loaded), EFI_SUCCESS);
  EXPECT_EQ(Loaded.Policy, Ip4Config2PolicyStatic);
  EXPECT_EQ(Loaded.DataItem[Ip4Config2DataTypeGateway].DataSize, 4u);
  Config2CleanItems(&Loaded);
}

}  // namespace
