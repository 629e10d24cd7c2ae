// The AArch64 side of the boot flow on the simulated firmware and processor.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <Guid/CpuInfoTable.h>
#include <Library/ArmLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Kernstart/AArch64/LinuxStarter.h"
#include "Platform/Host/HostFirmware.h"
#include "Platform/Host/Processor/HostProcessor.h"
#include "Tests/Unit/Common/PoolCheckedTest.h"

namespace {

// Collects what the command writes to standard output. A pipe that cannot be opened gives an empty
// string, which then fails the caller's comparison.
std::string Run(const std::string &Command) {
  std::string Out;
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) return Out;
  // A line longer than the buffer arrives in pieces, which the appending joins again.
  char Buffer[512];
  while (fgets(Buffer, sizeof(Buffer), Pipe) != nullptr) Out += Buffer;
  pclose(Pipe);
  return Out;
}

// The disassembly, one "mnemonic operands" string per instruction word.
std::vector<std::string> Disassemble(const UINT8 *Code, size_t Size) {
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char Path[] = "/tmp/kernstart-trampoline-XXXXXX";
  int Fd = mkstemp(Path);
  EXPECT_GE(Fd, 0);
  // A short write fails here as well. EXPECT lets the function go on, so the file is still closed
  // and removed.
  EXPECT_EQ(write(Fd, Code, Size), static_cast<ssize_t>(Size));
  close(Fd);
  // Raw bytes carry no format or architecture, so both are given, and -D disassembles data that is
  // not marked as code. Addresses start at 0, which makes the printed branch targets byte offsets
  // into the block.
  std::string Text = Run(std::string("aarch64-linux-gnu-objdump -D -b binary -m aarch64 ") + Path);
  unlink(Path);
  std::vector<std::string> Lines;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    // A last line without a newline still counts; Start then passes the end of the text and the
    // loop stops.
    if (End == std::string::npos) End = Text.size();
    std::string Line = Text.substr(Start, End - Start);
    Start = End + 1;
    // "  20:\t58000147 \tldr\tx7, 0x48" -> "ldr x7, 0x48"
    size_t Tab = Line.find('\t');
    if (Line.find(':') == std::string::npos || Tab == std::string::npos) continue;
    // The second tab separates the instruction word from the mnemonic; headings and blank lines
    // have none and are skipped.
    size_t Second = Line.find('\t', Tab + 1);
    if (Second == std::string::npos) continue;
    std::string Instruction = Line.substr(Second + 1);
    for (char &C : Instruction)
      if (C == '\t') C = ' ';
    // objdump may append a remark after the operands. It is cut off together with the spaces
    // before it, so that only the instruction is compared.
    size_t Comment = Instruction.find("//");
    if (Comment != std::string::npos) Instruction = Instruction.substr(0, Comment);
    while (!Instruction.empty() && Instruction.back() == ' ') Instruction.pop_back();
    Lines.push_back(Instruction);
  }
  return Lines;
}

TEST(LinuxStarterTrampoline, IsPositionIndependentReleaseCode) {
  // The size stops short of the literal, which would otherwise be decoded as instructions: 72
  // bytes give 18 of them.
  std::vector<std::string> Code = Disassemble(SecondaryTrampoline, SecondaryTrampolineLiteral);
  // The slot number is affinity level 0 plus four times level 1: core 2 of cluster 1 takes slot 1
  // * 4 + 2 = 6, 48 bytes into the slots. The core sleeps in wfe and goes back to 0x28 to read its
  // slot again, because it can wake for other reasons. Only a non-zero slot leads to 0x38 and the
  // jump, with x0 to x3 zero.
  const std::vector<std::string> Want = {
      "mov x0, #0x0",
      "mov x1, #0x0",
      "mov x2, #0x0",
      "mov x3, #0x0",
      "mrs x4, mpidr_el1",
      "and x5, x4, #0xff",
      "ubfx x6, x4, #8, #8",
      "add x5, x5, x6, lsl #2",
      // PC-relative: the literal at byte 72 wherever the block is copied.
      "ldr x7, 0x48",
      "add x7, x7, x5, lsl #3",
      "ldar x8, [x7]",
      "cbnz x8, 0x38",
      "wfe",
      "b 0x28",
      "isb",
      "br x8",
      "b 0x40",
      "nop",
  };
  EXPECT_EQ(Code, Want);
  // The template holds zero here; the real slot address is known only once the block has been
  // copied to its page.
  UINT64 Literal;
  std::memcpy(&Literal, SecondaryTrampoline + SecondaryTrampolineLiteral, 8);
  EXPECT_EQ(Literal, 0u);
}

class LinuxStarter : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    HostProcessorReset();
  }
};

TEST_F(LinuxStarter, InstallsTheTrampolineAndHandsOutSlots) {
  std::vector<CPU_INFO_ENTRY> Entries(3);
  for (UINTN Index = 0; Index < Entries.size(); ++Index) {
    Entries[Index].ClusterId = 0;
    Entries[Index].CoreId = static_cast<UINT32>(Index);
    Entries[Index].ReleaseAddress = 0x8000 + 8 * Index;
  }
  CPU_INFO_TABLE Table{};
  Table.EntryCount = Entries.size();
  Table.Entries = Entries.data();
  ASSERT_EQ(HostInstallConfigurationTable(&gCpuInfoTableGuid, &Table), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS Page = 0;
  ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 1, &Page), EFI_SUCCESS);
  // The page is filled with ones so that the zero slots checked below prove they were written, and
  // not merely left from a fresh page.
  std::memset(reinterpret_cast<void *>(static_cast<UINTN>(Page)), 0xFF, 4096);

  InstallSecondaryTrampoline(Page);

  const UINT8 *Code = reinterpret_cast<const UINT8 *>(static_cast<UINTN>(Page));
  EXPECT_EQ(std::memcmp(Code, SecondaryTrampoline, SecondaryTrampolineLiteral), 0);
  UINT64 Literal;
  std::memcpy(&Literal, Code + SecondaryTrampolineLiteral, 8);
  // The literal takes bytes 72 to 79 and the slots follow it directly, hence 80.
  EXPECT_EQ(Literal, Page + 80);
  std::vector<std::string> Want;
  char Text[96];
  for (UINTN Index = 0; Index < Entries.size(); ++Index) {
    // The table entry now names the core's new slot, so core 2 is released through Page + 96. Its
    // old release address, 0x8010, shows up only in the write that sends the core to the
    // trampoline.
    EXPECT_EQ(Entries[Index].ReleaseAddress, Page + 80 + 8 * Index);
    UINT64 Slot;
    std::memcpy(&Slot, Code + 80 + 8 * Index, 8);
    EXPECT_EQ(Slot, 0u);
    std::snprintf(Text, sizeof(Text), "MmioWrite32 0x%llx 0x%llx", 0x8000ull + 8 * Index,
                  static_cast<unsigned long long>(Page & 0xFFFFFFFF));
    Want.push_back(Text);
  }
  // The clean has to follow the writes: a core running with its caches off fetches the trampoline
  // and reads its slot from memory.
  Want.push_back("ArmCleanDataCache");
  EXPECT_EQ(HostProcessor().Steps, Want);
}

TEST_F(LinuxStarter, WakeAndAtag) {
  WakeSecondaryCores();
  char Sgir[64];
  std::snprintf(Sgir, sizeof(Sgir), "MmioWrite32 0x%llx 0x10e0000",
                static_cast<unsigned long long>(GicDistributorBase + 0xF00));
  // The whole step list is compared, so this single distributor write must be all that the wake-up
  // does.
  EXPECT_EQ(HostProcessor().Steps, (std::vector<std::string>{Sgir}));

  HostConsoleTextClear();
  // Starting by ATAGs is refused quietly. The console text is cleared first so that the check
  // below sees this call alone.
  EXPECT_EQ(StartKernelAtag(0x40000000, nullptr, nullptr, "quiet"), EFI_UNSUPPORTED);
  EXPECT_EQ(HostConsoleText(), "");
}

// Caches and the MMU go off in the translation regime the loader runs
// under: EL1's at EL1, the level's own at EL2 and EL3.
TEST_F(LinuxStarter, ProcessorStateAtEachExceptionLevel) {
  // Level 0 has no translation control of its own and shares the regime of EL1.
  EXPECT_EQ(ArmTranslationLevel(0), 1u);
  EXPECT_EQ(ArmTranslationLevel(1), 1u);
  EXPECT_EQ(ArmTranslationLevel(2), 2u);
  EXPECT_EQ(ArmTranslationLevel(3), 3u);
  for (UINTN Level : {1, 2, 3}) {
    SCOPED_TRACE(Level);
    // Steps pile up across calls, so each level starts from a fresh processor. The level is set
    // after the reset and before the control register is read for the expected values.
    HostProcessorReset();
    HostProcessor().CurrentEL = Level;
    const UINT64 Sctlr = HostProcessor().Sctlr;
    PrepareProcessorForKernel();
    auto Write = [Level](UINT64 Value) {
      char Text[64];
      std::snprintf(Text, sizeof(Text), "ArmWriteSctlr SCTLR_EL%u 0x%llx", static_cast<unsigned>(Level),
                    static_cast<unsigned long long>(Value));
      return std::string(Text);
    };
    const std::string Tlb = "ArmInvalidateTlb EL" + std::to_string(Level);
    // The three writes clear one more bit each and leave the others alone: 4 is the data cache,
    // 0x1000 the instruction cache and 1 the MMU. The data cache is cleaned before it goes off, so
    // that modified lines reach memory. The TLB is invalidated once translation is off, and the
    // closing barriers make the change complete before execution goes on.
    EXPECT_EQ(HostProcessor().Steps,
              (std::vector<std::string>{"ArmMaskAllExceptions", "ArmCleanDataCache", Write(Sctlr & ~4ull),
                                        "ArmInvalidateDataCache", Write(Sctlr & ~(4ull | 0x1000)),
                                        "ArmInvalidateInstructionCache", "ArmDataSynchronizationBarrier",
                                        "ArmInstructionSynchronizationBarrier", Write(Sctlr & ~(5ull | 0x1000)), Tlb,
                                        "ArmDataSynchronizationBarrier", "ArmInstructionSynchronizationBarrier"}));
    EXPECT_FALSE(HostProcessor().InterruptsEnabled);
    EXPECT_TRUE(HostProcessor().DebugAndSErrorMasked);
  }
}

// The firmware's map changes between GetMemoryMap and ExitBootServices a few
// times, growing once; the loader retries with one map buffer at a time.
struct ExitRecord {
  // The firmware's own functions, kept so that the hooks can pass calls on. The hooks are plain
  // function pointers and cannot capture anything, which is why this state is global.
  EFI_EXIT_BOOT_SERVICES Exit;
  EFI_ALLOCATE_PAGES Allocate;
  EFI_FREE_PAGES Free;
  int Failures;
  long Outstanding;
  long MostOutstanding;
  std::vector<std::string> Calls;
} Record;

TEST_F(LinuxStarter, LeavesBootServicesAfterMapChanges) {
  Record = ExitRecord{gBS->ExitBootServices, gBS->AllocatePages, gBS->FreePages, 3, 0, 0, {}};
  gBS->AllocatePages = [](EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                          EFI_PHYSICAL_ADDRESS *Memory) -> EFI_STATUS {
    EFI_STATUS Status = Record.Allocate(Type, MemoryType, Pages, Memory);
    // Boot-services data is the type by which the test recognises the map buffer. Only successful
    // allocations count as outstanding.
    if (Status == EFI_SUCCESS && MemoryType == EfiBootServicesData) {
      Record.Calls.push_back("allocate " + std::to_string(Pages));
      Record.MostOutstanding = std::max(Record.MostOutstanding, ++Record.Outstanding);
    }
    return Status;
  };
  gBS->FreePages = [](EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) -> EFI_STATUS {
    Record.Calls.push_back("free " + std::to_string(Pages));
    --Record.Outstanding;
    return Record.Free(Memory, Pages);
  };
  gBS->ExitBootServices = [](EFI_HANDLE Image, UINTN Key) -> EFI_STATUS {
    Record.Calls.push_back("exit");
    // The count drops before the body runs, so it reads 2 in the first failing call, 1 in the
    // second and 0 in the third. The large growth therefore falls on the second exit.
    if (Record.Failures-- > 0) {
      // Something allocates meanwhile; the second time the map grows by
      // many descriptors, beyond the buffer's spare page.
      int Grow = Record.Failures == 1 ? 200 : 1;
      for (int Index = 0; Index < Grow; ++Index) {
        EFI_PHYSICAL_ADDRESS Address = 0;
        // Alternating types keep neighbouring pages from merging into one descriptor. Going
        // through the saved function keeps these allocations out of the recorded calls.
        Record.Allocate(AllocateAnyPages, Index % 2 ? EfiLoaderData : EfiRuntimeServicesData, 1, &Address);
      }
      HostMemoryMapTouch();
    }
    // After a change the key passed in belongs to an older map, so the firmware itself refuses the
    // exit.
    return Record.Exit(Image, Key);
  };
  ASSERT_EQ(LeaveBootServices(), EFI_SUCCESS);
  EXPECT_TRUE(HostBootServicesExited());
  EXPECT_EQ(Record.MostOutstanding, 1);
  // One buffer, reused until the map outgrew it, then replaced: freed first.
  ASSERT_GE(Record.Calls.size(), 7u);
  // The expected run is allocate, exit, exit, free, allocate, exit, exit. The prefix match with
  // rfind leaves the page counts open, as they depend on the size of the map.
  EXPECT_EQ(Record.Calls[0].rfind("allocate", 0), 0u);
  EXPECT_EQ(Record.Calls[1], "exit");
  EXPECT_EQ(Record.Calls[2], "exit");
  EXPECT_EQ(Record.Calls[3].rfind("free", 0), 0u);
  EXPECT_EQ(Record.Calls[4].rfind("allocate", 0), 0u);
  EXPECT_EQ(Record.Calls.back(), "exit");
}

// Once the cores are awake there is no caller to return to: whatever fails
// on the way (the map buffer, the map, the exit, or a buffer after a failed
// exit) the loader tries again until the boot services are gone.
struct FailingFirmware {
  EFI_ALLOCATE_PAGES Allocate;
  EFI_GET_MEMORY_MAP GetMap;
  EFI_EXIT_BOOT_SERVICES Exit;
  // Failures still to be delivered. Each hook counts its own down to zero and then passes calls
  // through.
  int AllocateFailures, MapFailures, ExitFailures;
  bool GrowOnFailedExit;
  int Exits;
} Failing;

TEST_F(LinuxStarter, LeavesBootServicesWhateverFailsOnTheWay) {
  struct Case {
    const char *Name;
    int AllocateFailures, MapFailures, ExitFailures;
    bool GrowOnFailedExit;
  } Cases[] = {
      {"map buffer not available", 3, 0, 0, false},
      {"map not readable", 0, 3, 0, false},
      {"exit refused", 0, 0, 3, false},
      {"buffer not available after a failed exit", 3, 0, 1, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case needs firmware whose boot services are still there. This also has to come before
    // the functions are saved below: saving a hook left by the previous case would make it call
    // itself.
    TearDown();
    SetUp();
    Failing = FailingFirmware{gBS->AllocatePages, gBS->GetMemoryMap, gBS->ExitBootServices, C.AllocateFailures,
                              C.MapFailures,      C.ExitFailures,    C.GrowOnFailedExit,    0};
    // Allocations fail only once a failed exit grew the map, when one is to.
    gBS->AllocatePages = [](EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                            EFI_PHYSICAL_ADDRESS *Memory) -> EFI_STATUS {
      // In the growing case the first buffer is granted while Exits is 0. After the refused exit
      // the next three requests for a larger one fail.
      if (MemoryType == EfiBootServicesData && (!Failing.GrowOnFailedExit || Failing.Exits > 0) &&
          Failing.AllocateFailures > 0) {
        --Failing.AllocateFailures;
        return EFI_OUT_OF_RESOURCES;
      }
      return Failing.Allocate(Type, MemoryType, Pages, Memory);
    };
    gBS->GetMemoryMap = [](UINTN *Size, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key, UINTN *DescriptorSize,
                           UINT32 *Version) -> EFI_STATUS {
      // A call without a buffer only asks for the size and passes, so the failures hit the actual
      // reading of the map.
      if (Map != nullptr && Failing.MapFailures > 0) {
        --Failing.MapFailures;
        return EFI_INVALID_PARAMETER;
      }
      return Failing.GetMap(Size, Map, Key, DescriptorSize, Version);
    };
    gBS->ExitBootServices = [](EFI_HANDLE Image, UINTN Key) -> EFI_STATUS {
      ++Failing.Exits;
      if (Failing.ExitFailures > 0) {
        --Failing.ExitFailures;
        // Without growth the loop body does not run, and the exit is refused although the map is
        // unchanged.
        for (int Index = 0; Failing.GrowOnFailedExit && Index < 400; ++Index) {
          EFI_PHYSICAL_ADDRESS Address = 0;
          Failing.Allocate(AllocateAnyPages, Index % 2 ? EfiLoaderData : EfiRuntimeServicesData, 1, &Address);
        }
        return EFI_INVALID_PARAMETER;
      }
      return Failing.Exit(Image, Key);
    };
    EXPECT_EQ(LeaveBootServices(), EFI_SUCCESS);
    EXPECT_TRUE(HostBootServicesExited());
    // No counter goes below zero, so a zero sum means that every planned failure was met on the
    // way.
    EXPECT_EQ(Failing.AllocateFailures + Failing.MapFailures + Failing.ExitFailures, 0);
  }
}

}  // namespace
