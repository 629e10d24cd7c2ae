// The system table and its headers, the configuration table, time and the
// monotonic counter, reset.
#include "HostFirmwareFixture.h"

#include <Guid/ConfigurationTables.h>

#include <cstring>

namespace {

using SystemTableTest = HostFirmwareTest;

// The header's CRC as a caller would check it.
bool HeaderCrcValid(EFI_TABLE_HEADER *Header) {
  // HeaderSize spans the whole table, so the checksum covers all the service pointers and not just
  // the header fields.
  std::vector<UINT8> copy(Header->HeaderSize);
  memcpy(copy.data(), Header, copy.size());
  UINT32 stored = Header->CRC32;
  // The checksum is defined with its own field set to zero. Clearing it in a copy leaves the live
  // table untouched.
  memset(copy.data() + offsetof(EFI_TABLE_HEADER, CRC32), 0, sizeof(UINT32));
  UINT32 crc = 0;
  gBS->CalculateCrc32(copy.data(), copy.size(), &crc);
  return crc == stored;
}

TEST_F(SystemTableTest, TablesHaveTheirSignaturesSizesAndValidCrcs) {
  // The global pointers used by library code must be the same tables that the fixture hands to the
  // tests.
  EXPECT_EQ(gST, St);
  EXPECT_EQ(gBS, Bs);
  EXPECT_EQ(gRT, Rt);
  EXPECT_EQ(St->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(St->Hdr.HeaderSize, sizeof(EFI_SYSTEM_TABLE));
  EXPECT_EQ(Bs->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(Bs->Hdr.HeaderSize, sizeof(EFI_BOOT_SERVICES));
  EXPECT_EQ(Rt->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_EQ(Rt->Hdr.HeaderSize, sizeof(EFI_RUNTIME_SERVICES));
  EXPECT_TRUE(HeaderCrcValid(&St->Hdr));
  EXPECT_TRUE(HeaderCrcValid(&Bs->Hdr));
  EXPECT_TRUE(HeaderCrcValid(&Rt->Hdr));
  EXPECT_NE(St->FirmwareVendor, nullptr);
  EXPECT_NE(St->ConIn, nullptr);
  EXPECT_NE(St->ConOut, nullptr);
  EXPECT_NE(St->StdErr, nullptr);
  EXPECT_NE(St->ConsoleInHandle, nullptr);
  EXPECT_NE(St->StandardErrorHandle, nullptr);
  // The console protocols are on the handles the table names.
  VOID *out = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(St->ConsoleOutHandle, &gEfiSimpleTextOutProtocolGuid, &out), EFI_SUCCESS);
  // Both routes must lead to the same interface, not to two equivalent ones.
  EXPECT_EQ(out, St->ConOut);
  // No boot service is left empty.
  auto *slots = reinterpret_cast<VOID **>(&Bs->RaiseTPL);
  auto *end = reinterpret_cast<VOID **>(reinterpret_cast<UINT8 *>(Bs) + sizeof(EFI_BOOT_SERVICES));
  for (VOID **slot = slots; slot < end; ++slot) {
    // The reserved slot may be null, so it is exempt. For the others, the failure message gives
    // the index counted from RaiseTPL as 0.
    if (slot != &Bs->Reserved) {
      EXPECT_NE(*slot, nullptr) << (slot - slots);
    }
  }
}

struct TableNotice {
  int Runs = 0;
};

VOID EFIAPI OnTableChange(EFI_EVENT, VOID *Context) { ++static_cast<TableNotice *>(Context)->Runs; }

TEST_F(SystemTableTest, ConfigurationTableAddReplaceDelete) {
  int hob = 1, fdt = 2, fdt2 = 3;
  TableNotice notice;
  EFI_EVENT e;
  // Joins the event group named by the table's GUID, so only changes to that one table are
  // expected to signal it.
  ASSERT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTableChange, &notice, &gFdtTableGuid, &e),
            EFI_SUCCESS);
  // Counts are relative, because the table may already have entries when the test starts.
  UINTN base = St->NumberOfTableEntries;
  // Reads the table pointer and the count from St on each call, so it also works if an install
  // moves the array.
  auto find = [&](const EFI_GUID &Guid) -> VOID * {
    for (UINTN i = 0; i < St->NumberOfTableEntries; ++i)
      if (St->ConfigurationTable[i].VendorGuid == Guid) return St->ConfigurationTable[i].VendorTable;
    return nullptr;
  };
  ASSERT_EQ(HostInstallConfigurationTable(&gEfiHobListGuid, &hob), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallConfigurationTable(&gFdtTableGuid, &fdt), EFI_SUCCESS);
  EXPECT_EQ(St->NumberOfTableEntries, base + 2);
  EXPECT_EQ(find(gEfiHobListGuid), &hob);
  EXPECT_EQ(find(gFdtTableGuid), &fdt);
  EXPECT_TRUE(HeaderCrcValid(&St->Hdr));
  // Two tables were installed but only one has the event's GUID, so the HOB list did not count.
  EXPECT_EQ(notice.Runs, 1);

  ASSERT_EQ(Bs->InstallConfigurationTable(&gFdtTableGuid, &fdt2), EFI_SUCCESS);
  // Installing under a GUID already present swaps the pointer in place, so the count stays the
  // same while the event is signalled again.
  EXPECT_EQ(St->NumberOfTableEntries, base + 2);
  EXPECT_EQ(find(gFdtTableGuid), &fdt2);
  EXPECT_EQ(notice.Runs, 2);

  // A null table pointer means delete. The other entry must survive, and the header checksum must
  // follow the changed count.
  ASSERT_EQ(Bs->InstallConfigurationTable(&gFdtTableGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(St->NumberOfTableEntries, base + 1);
  EXPECT_EQ(find(gFdtTableGuid), nullptr);
  EXPECT_EQ(find(gEfiHobListGuid), &hob);
  EXPECT_TRUE(HeaderCrcValid(&St->Hdr));
  EXPECT_EQ(Bs->InstallConfigurationTable(&gFdtTableGuid, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->InstallConfigurationTable(nullptr, &hob), EFI_INVALID_PARAMETER);
  Bs->CloseEvent(e);
}

TEST_F(SystemTableTest, TimeFollowsTheVirtualClockAndSetTime) {
  EFI_TIME t{};
  EFI_TIME_CAPABILITIES caps{};
  ASSERT_EQ(Rt->GetTime(&t, &caps), EFI_SUCCESS);
  EXPECT_EQ(t.Year, 2025);
  EXPECT_EQ(t.Month, 1);
  EXPECT_EQ(t.Day, 1);
  EXPECT_EQ(t.Hour, 0);
  EXPECT_EQ(t.Second, 0);
  EXPECT_GT(caps.Resolution, 0u);
  // 61.5 seconds after midnight is 00:01:01 and 500,000,000 ns, so the minute carry and the
  // fraction are both visible.
  HostClockAdvance(61 * 1000 * Ms + 500 * Ms);
  ASSERT_EQ(Rt->GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.Minute, 1);
  EXPECT_EQ(t.Second, 1);
  EXPECT_EQ(t.Nanosecond, 500000000u);

  // Two seconds before the end of a leap day. Three seconds later it is 1 March, 00:00:01, which
  // carries through every field from second to month; the time zone of 60 minutes must come back
  // unchanged.
  EFI_TIME set = {2024, 2, 29, 23, 59, 58, 0, 0, 60, 0, 0};
  ASSERT_EQ(Rt->SetTime(&set), EFI_SUCCESS);
  HostClockAdvance(3000 * Ms);
  ASSERT_EQ(Rt->GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.Year, 2024);
  EXPECT_EQ(t.Month, 3);
  EXPECT_EQ(t.Day, 1);
  EXPECT_EQ(t.Hour, 0);
  EXPECT_EQ(t.Second, 1);
  EXPECT_EQ(t.TimeZone, 60);

  // Each entry has one field out of range: 29 February in a common year, month 13, hour 24, a full
  // second of nanoseconds, a zone beyond 1440 minutes, and a year before 1900.
  EFI_TIME bad[] = {{2023, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0},   {2024, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0},
                    {2024, 1, 1, 24, 0, 0, 0, 0, 0, 0, 0},   {2024, 1, 1, 0, 0, 0, 0, 1000000000, 0, 0, 0},
                    {2024, 1, 1, 0, 0, 0, 0, 0, 1441, 0, 0}, {1899, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}};
  for (EFI_TIME &b : bad) EXPECT_EQ(Rt->SetTime(&b), EFI_INVALID_PARAMETER) << b.Year << "-" << (int)b.Month;
  EXPECT_EQ(Rt->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SystemTableTest, MonotonicCountsOnlyGrow) {
  UINT64 a = 0, b = 0;
  UINT32 high = 0;
  ASSERT_EQ(Bs->GetNextMonotonicCount(&a), EFI_SUCCESS);
  ASSERT_EQ(Bs->GetNextMonotonicCount(&b), EFI_SUCCESS);
  EXPECT_GT(b, a);
  ASSERT_EQ(Rt->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
  ASSERT_EQ(Bs->GetNextMonotonicCount(&a), EFI_SUCCESS);
  // Ties the two services to one counter: the high half just returned is the upper 32 bits of the
  // next full count.
  EXPECT_EQ(a >> 32, high);
  EXPECT_GT(a, b);
  EXPECT_EQ(Bs->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SystemTableTest, ResetSystemEndsTheProgramWithAMessage) {
  // The call does not return, so it runs in a child whose exit code and output are matched.
  // Success gives code 0, the error status below gives 1.
  EXPECT_EXIT(Rt->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr), ::testing::ExitedWithCode(0),
              "ResetSystem \\(shutdown\\)");
  // The reset data is a UTF-16 string, and sizeof includes its terminator. Its text must appear at
  // the end of the message.
  CHAR16 why[] = u"bad";
  EXPECT_EXIT(Rt->ResetSystem(EfiResetCold, EFI_DEVICE_ERROR, sizeof(why), why), ::testing::ExitedWithCode(1),
              "ResetSystem \\(cold\\).*: bad");
}

}  // namespace
