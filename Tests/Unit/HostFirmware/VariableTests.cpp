// Variables: semantics of the runtime services and the file-backed store.
#include "HostFirmwareFixture.h"

#include "Platform/Host/HostFirmwareInternal.h"
#include "Tests/Unit/Common/MemoryMap.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// The two GUIDs differ only in their first field, so a lookup that compared just the later fields
// would confuse the two vendors' variables.
constexpr EFI_GUID VendorA = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}};
constexpr EFI_GUID VendorB = {0x99999999, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}};
constexpr UINT32 NvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 NvBsRt = NvBs | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 Bs_ = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Gives the running test a store file of its own: the process ID keeps parallel runs apart, and
// the test name keeps the tests of one run apart. StorePath stays the same throughout a test, so
// the cleanup still finds the file after a test has emptied FirmwareOptions.VariableStorePath.
class VariableTest : public HostFirmwareTest {
 protected:
  void SetUp() override {
    StorePath = ::testing::TempDir() + "hostfw-vars-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A file left by an earlier process with the same ID would otherwise bring old variables into
    // the test.
    unlink(StorePath.c_str());
    FirmwareOptions.VariableStorePath = StorePath;
    HostFirmwareTest::SetUp();
  }
  void TearDown() override {
    HostFirmwareTest::TearDown();
    // Deleting the file after the base teardown also catches whatever may be written to it during
    // that step.
    unlink(StorePath.c_str());
  }

  // Passes the bytes without a terminating zero. An empty string becomes size 0, which deletes the
  // variable unless the append bit is set.
  EFI_STATUS Set(const CHAR16 *Name, const EFI_GUID &Guid, UINT32 Attributes, const std::string &Data) {
    return Rt->SetVariable(Name, &Guid, Attributes, Data.size(), Data.data());
  }

  // The value, or "<status>" when it cannot be read.
  std::string Get(const CHAR16 *Name, const EFI_GUID &Guid, UINT32 *Attributes = nullptr) {
    char buffer[256];
    UINTN size = sizeof(buffer);
    EFI_STATUS status = Rt->GetVariable(Name, &Guid, Attributes, &size, buffer);
    // Clearing the top bit, which marks errors, leaves the plain code: EFI_NOT_FOUND becomes
    // "<14>". A value longer than the 256-byte buffer would come back as "<5>",
    // EFI_BUFFER_TOO_SMALL, and not cut short.
    if (status != EFI_SUCCESS) return "<" + std::to_string(status & ~MAX_BIT) + ">";
    return std::string(buffer, size);
  }

  std::string StorePath;
};

const std::string NotFound = "<14>";

TEST_F(VariableTest, GetVariableReportsTheSizeAndAttributesWhenTheBufferIsTooSmall) {
  ASSERT_EQ(Set(u"Config", VendorA, NvBsRt, "0123456789"), EFI_SUCCESS);
  // Size 0 with a null buffer asks for the length. The attributes are filled in even though the
  // call fails.
  UINTN size = 0;
  UINT32 attributes = 0;
  EXPECT_EQ(Rt->GetVariable(u"Config", &VendorA, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(attributes, NvBsRt);
  // The fill pattern would show a failing call that copies part of the value.
  char small[4] = {'x', 'x', 'x', 'x'};
  size = sizeof(small);
  EXPECT_EQ(Rt->GetVariable(u"Config", &VendorA, nullptr, &size, small), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::string(small, 4), "xxxx");
  // The failed call left 10 in size, so this buffer fits exactly.
  std::string value(size, '\0');
  EXPECT_EQ(Rt->GetVariable(u"Config", &VendorA, nullptr, &size, value.data()), EFI_SUCCESS);
  EXPECT_EQ(value, "0123456789");
  // A null buffer passes as a size query above, but once size claims room for the ten bytes it is
  // an invalid parameter.
  size = 10;
  EXPECT_EQ(Rt->GetVariable(u"Config", &VendorA, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->GetVariable(u"Config", &VendorA, nullptr, nullptr, value.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(u"Config", VendorB), NotFound);  // same name, other vendor
}

TEST_F(VariableTest, SetVariableRulesForCreateReplaceAppendAndDelete) {
  ASSERT_EQ(Set(u"V", VendorA, NvBs, "one"), EFI_SUCCESS);
  EXPECT_EQ(Set(u"V", VendorA, NvBs, "two"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"V", VendorA), "two");
  EXPECT_EQ(Set(u"V", VendorA, NvBs | EFI_VARIABLE_APPEND_WRITE, "+three"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"V", VendorA), "two+three");
  // With the append bit set, size 0 is not a delete.
  EXPECT_EQ(Set(u"V", VendorA, NvBs | EFI_VARIABLE_APPEND_WRITE, ""), EFI_SUCCESS);  // no change
  EXPECT_EQ(Get(u"V", VendorA), "two+three");
  // Other attributes than the variable's: refused, the variable unchanged.
  EXPECT_EQ(Set(u"V", VendorA, Bs_, "volatile now"), EFI_INVALID_PARAMETER);
  // The attributes are checked before size 0 is taken as a delete, so a delete with the wrong
  // attributes fails and the value stays.
  EXPECT_EQ(Set(u"V", VendorA, NvBsRt, ""), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(u"V", VendorA), "two+three");
  // Delete by size 0, or by attributes 0.
  EXPECT_EQ(Set(u"V", VendorA, NvBs, ""), EFI_SUCCESS);
  EXPECT_EQ(Get(u"V", VendorA), NotFound);
  EXPECT_EQ(Set(u"V", VendorA, NvBs, ""), EFI_NOT_FOUND);
  ASSERT_EQ(Set(u"W", VendorA, Bs_, "w"), EFI_SUCCESS);
  // Attributes of 0 delete the variable even though data is passed along.
  EXPECT_EQ(Set(u"W", VendorA, 0, "ignored"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"W", VendorA), NotFound);

  // The rows pass one byte of data and nonzero attributes, so none can be taken for a delete. No
  // variable X exists here, so the refusals come from the arguments themselves and not from a
  // mismatch with a stored variable.
  struct Case {
    const CHAR16 *Name;
    UINT32 Attributes;
    EFI_STATUS Expected;
  } cases[] = {
      {u"", NvBs, EFI_INVALID_PARAMETER},
      {u"X", EFI_VARIABLE_NON_VOLATILE, EFI_INVALID_PARAMETER},    // no access
      {u"X", EFI_VARIABLE_RUNTIME_ACCESS, EFI_INVALID_PARAMETER},  // runtime without boot services
      {u"X", NvBs | 0x1000, EFI_INVALID_PARAMETER},                // unknown bit
      {u"X", NvBs | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, EFI_UNSUPPORTED},
      {u"X", NvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) EXPECT_EQ(Set(c.Name, VendorA, c.Attributes, "d"), c.Expected) << c.Attributes;
  // Set takes the GUID by reference and the data from a string, so null pointers need direct
  // calls.
  EXPECT_EQ(Rt->SetVariable(nullptr, &VendorA, NvBs, 1, "d"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->SetVariable(u"X", nullptr, NvBs, 1, "d"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->SetVariable(u"X", &VendorA, NvBs, 1, nullptr), EFI_INVALID_PARAMETER);
  // 65536 bytes are over the size limit; the test does not pin down where the limit lies.
  std::string big(0x10000, 'b');
  EXPECT_EQ(Set(u"Big", VendorA, NvBs, big), EFI_INVALID_PARAMETER);
}

TEST_F(VariableTest, NonVolatileVariablesSurviveARestartAndVolatileOnesDoNot) {
  ASSERT_EQ(Set(u"Kept", VendorA, NvBsRt, "persisted"), EFI_SUCCESS);
  // Name and vendor together form the key, so the two Kept variables must be stored and restored
  // separately.
  ASSERT_EQ(Set(u"Kept", VendorB, NvBs, "other vendor"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Gone", VendorA, Bs_, "volatile"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Deleted", VendorA, NvBs, "soon gone"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Deleted", VendorA, NvBs, ""), EFI_SUCCESS);
  RestartFirmware();
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"Kept", VendorA, &attributes), "persisted");
  EXPECT_EQ(attributes, NvBsRt);
  EXPECT_EQ(Get(u"Kept", VendorB), "other vendor");
  EXPECT_EQ(Get(u"Gone", VendorA), NotFound);
  EXPECT_EQ(Get(u"Deleted", VendorA), NotFound);

  // Changes after the restart are kept too, and the rest is left alone.
  ASSERT_EQ(Set(u"Kept", VendorA, NvBsRt, "changed"), EFI_SUCCESS);
  // The session that ends here had loaded the store and changed one entry. The entry it left alone
  // must still be in the file afterwards.
  RestartFirmware();
  EXPECT_EQ(Get(u"Kept", VendorA), "changed");
  EXPECT_EQ(Get(u"Kept", VendorB), "other vendor");

  // Without a store nothing is kept.
  HostFirmwareStop();
  // With the path emptied, non-volatile variables are accepted but last just until the next
  // restart. The old file still exists at StorePath and must not be read.
  FirmwareOptions.VariableStorePath.clear();
  StartFirmware();
  EXPECT_EQ(Get(u"Kept", VendorA), NotFound);
  ASSERT_EQ(Set(u"Memory", VendorA, NvBs, "only"), EFI_SUCCESS);
  RestartFirmware();
  EXPECT_EQ(Get(u"Memory", VendorA), NotFound);
}

TEST_F(VariableTest, ADamagedStoreIsReportedAndIgnored) {
  ASSERT_EQ(Set(u"A", VendorA, NvBs, "alpha"), EFI_SUCCESS);
  HostFirmwareStop();
  std::ifstream in(StorePath, std::ios::binary);
  std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // Guarantees content to damage; on an empty file size() - 1 would wrap around.
  ASSERT_GT(good.size(), 24u);
  std::string damaged = good;
  damaged[damaged.size() - 1] ^= 0x40;
  // The temporary stream is closed at the end of this statement, so the damaged bytes are in the
  // file before the firmware starts.
  std::ofstream(StorePath, std::ios::binary) << damaged;
  ::testing::internal::CaptureStderr();
  // The message is printed during the start, so the capture has to be running already.
  StartFirmware();
  std::string message = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("is damaged"), std::string::npos) << message;
  EXPECT_EQ(Get(u"A", VendorA), NotFound);
  // The firmware goes on working and rewrites the store.
  ASSERT_EQ(Set(u"B", VendorA, NvBs, "beta"), EFI_SUCCESS);
  RestartFirmware();
  EXPECT_EQ(Get(u"B", VendorA), "beta");
}

TEST_F(VariableTest, StoreParserRejectsEveryTruncationAndCorruption) {
  std::vector<HostStoredVariable> vars = {{u"Name", VendorA, NvBs, {1, 2, 3}},
                                          {u"Other", VendorB, NvBsRt, std::vector<UINT8>(40, 7)}};
  std::vector<UINT8> image = HostVariableStoreFormat(vars);
  std::vector<HostStoredVariable> out;
  std::string error;
  ASSERT_TRUE(HostVariableStoreParse(image.data(), image.size(), &out, &error)) << error;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].Name, u"Other");
  EXPECT_EQ(out[1].Data, vars[1].Data);
  // The parser must notice missing bytes even where a cut falls between two entries. At the first
  // cut out still holds the two entries of the good parse, so the emptiness check shows that a
  // failure clears earlier results.
  for (UINTN cut = 0; cut < image.size(); ++cut) {
    std::vector<UINT8> part(image.begin(), image.begin() + cut);
    EXPECT_FALSE(HostVariableStoreParse(part.data(), part.size(), &out, &error)) << cut;
    EXPECT_TRUE(out.empty());
  }
  for (UINTN at = 0; at < image.size(); ++at) {
    std::vector<UINT8> bad = image;
    // One bit is flipped in each byte in turn, so no byte of the image may go unchecked, whether
    // it belongs to a length, a name or the data.
    bad[at] ^= 0x01;
    EXPECT_FALSE(HostVariableStoreParse(bad.data(), bad.size(), &out, &error)) << at;
  }
}

TEST_F(VariableTest, GetNextVariableNameWalksEveryVariableOnce) {
  ASSERT_EQ(Set(u"First", VendorA, NvBs, "1"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Second", VendorA, Bs_, "2"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"First", VendorB, Bs_, "3"), EFI_SUCCESS);
  std::vector<std::pair<std::u16string, EFI_GUID>> seen;
  CHAR16 name[64] = {0};
  EFI_GUID guid{};
  // The empty name starts the walk. From then on the name and GUID of the last call tell the
  // service where to continue, so they are carried over unchanged, while size is overwritten by
  // the call and must be reset each round.
  for (;;) {
    UINTN size = sizeof(name);
    EFI_STATUS status = Rt->GetNextVariableName(&size, name, &guid);
    if (status == EFI_NOT_FOUND) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    // The size is in bytes and includes the terminator: "First" gives (5 + 1) * 2 = 12.
    EXPECT_EQ(size, (std::char_traits<char16_t>::length(name) + 1) * 2);
    seen.emplace_back(name, guid);
    // Ends the test if the walk goes round in circles.
    ASSERT_LT(seen.size(), 10u);
  }
  ASSERT_EQ(seen.size(), 3u);
  // The test does not rely on the order of the walk, so it looks for each pair anywhere in the
  // list.
  auto has = [&](const std::u16string &n, const EFI_GUID &g) {
    for (auto &[sn, sg] : seen)
      if (sn == n && sg == g) return true;
    return false;
  };
  EXPECT_TRUE(has(u"First", VendorA));
  EXPECT_TRUE(has(u"First", VendorB));
  EXPECT_TRUE(has(u"Second", VendorA));

  // A buffer too small for the next name gets its size.
  CHAR16 tiny[2] = {0};
  // tiny holds the empty name, so this asks for the first variable again.
  UINTN size = sizeof(tiny);
  EXPECT_EQ(Rt->GetNextVariableName(&size, tiny, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, (seen[0].first.size() + 1) * 2);
  // A name that is not a variable, or not terminated within the size.
  CHAR16 unknown[] = u"Nope";
  size = sizeof(unknown);
  EXPECT_EQ(Rt->GetNextVariableName(&size, unknown, &guid), EFI_INVALID_PARAMETER);
  // Both characters are letters, so no terminator lies within the four bytes given.
  CHAR16 unterminated[2] = {u'F', u'i'};
  size = sizeof(unterminated);
  EXPECT_EQ(Rt->GetNextVariableName(&size, unterminated, &guid), EFI_INVALID_PARAMETER);
}

TEST_F(VariableTest, QueryVariableInfoAndRuntimeVisibility) {
  UINT64 max = 0, remaining = 0, maxVar = 0;
  ASSERT_EQ(Rt->QueryVariableInfo(NvBs, &max, &remaining, &maxVar), EFI_SUCCESS);
  EXPECT_EQ(remaining, max);
  ASSERT_EQ(Set(u"Space", VendorA, NvBs, std::string(1000, 's')), EFI_SUCCESS);
  UINT64 after = 0;
  ASSERT_EQ(Rt->QueryVariableInfo(NvBs, &max, &after, &maxVar), EFI_SUCCESS);
  // The space may shrink by more than 1000, since the name and other overhead can be charged as
  // well.
  EXPECT_LE(after, remaining - 1000);
  UINT64 volatileLeft = 0;
  ASSERT_EQ(Rt->QueryVariableInfo(Bs_, &max, &volatileLeft, &maxVar), EFI_SUCCESS);
  // Volatile variables have a budget of their own, which the 1000 bytes stored above do not touch.
  EXPECT_EQ(volatileLeft, max);
  EXPECT_EQ(Rt->QueryVariableInfo(0, &max, &after, &maxVar), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->QueryVariableInfo(EFI_VARIABLE_RUNTIME_ACCESS, &max, &after, &maxVar), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt->QueryVariableInfo(NvBs, nullptr, &after, &maxVar), EFI_INVALID_PARAMETER);

  // After ExitBootServices only runtime variables remain.
  ASSERT_EQ(Set(u"Runtime", VendorA, NvBsRt, "rt"), EFI_SUCCESS);
  // ExitBootServices accepts only the key of the current memory map, so nothing that could change
  // the map may come between reading it and the call.
  MemoryMap map = ReadMemoryMap(Bs);
  ASSERT_EQ(map.Status, EFI_SUCCESS);
  ASSERT_EQ(Bs->ExitBootServices(nullptr, map.Key), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Runtime", VendorA), "rt");
  // Space lacks runtime access and is reported as missing, not as denied. New variables need
  // runtime access too, as the two writes below show.
  EXPECT_EQ(Get(u"Space", VendorA), NotFound);
  EXPECT_EQ(Set(u"New", VendorA, NvBs, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"New", VendorA, NvBsRt, "x"), EFI_SUCCESS);
}

}  // namespace
