// The loader's main operation up to the boot flow: mode choice, path
// conversion, the ASCII command line, system memory and the final message.
#include "BootFlowRecorder.h"
#include "DebugLog.h"
#include "KernstartFixture.h"

#include <Guid/ConfigurationTables.h>
#include <Protocol/DevicePathFromText.h>
#include <Protocol/EfiShellEnvironment2.h>
#include <Protocol/EfiShellInterface.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/Shell.h>
#include <Protocol/ShellParameters.h>
#include <Protocol/UnicodeCollation.h>

namespace {

// Runs KernstartEntry against the simulated firmware and checks its status, its console text and
// the boot flow call recorded in gBootFlow. Tests choose a start mode and arguments with Start,
// then call the entry point, sometimes several times. The fake path converters prefix their
// results with "text:" or "shell:", so a recorded path shows which service produced it.
// TextConversions, PageBreakEnabled, CollationCalls and gBootFlow are globals that outlive a run,
// as Console does within a test, so a test that runs the loader again resets those it checks.
std::vector<std::u16string> TextConversions;
bool PageBreakEnabled = false;

// Text containing "bad" does not convert.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI FakeTextToDevicePath(const CHAR16 *Text) {
  TextConversions.push_back(Text);
  std::u16string String = Text;
  if (String.find(u"bad") != std::u16string::npos) return nullptr;
  return FilePathOf(u"text:" + String);
}

// The shell maps names on fs0: only.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI FakeShellFilePath(const CHAR16 *Path) {
  std::u16string String = Path;
  if (String.rfind(u"fs0:", 0) != 0) return nullptr;
  return FilePathOf(u"shell:" + String);
}

// Leaves a trace of the call, since page breaking has no effect on the recorded console.
VOID EFIAPI FakeEnablePageBreak(VOID) { PageBreakEnabled = true; }

// A collation under which '/' and '-' are the same character, so that its
// use shows in the result.
UINTN CollationCalls = 0;
INTN EFIAPI FakeStriColl(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *First, CHAR16 *Second) {
  ++CollationCalls;
  // Upper-case letters fold to lower case as well, so "/D" and "-d" compare equal.
  auto Fold = [](CHAR16 C) -> CHAR16 { return C == u'/' ? u'-' : (C >= u'A' && C <= u'Z') ? C + 32 : C; };
  for (;; ++First, ++Second) {
    if (Fold(*First) != Fold(*Second)) return Fold(*First) < Fold(*Second) ? -1 : 1;
    // Reached only when both characters fold alike, so a zero here means both strings end
    // together; a shorter string has already differed at its terminator.
    if (*First == 0) return 0;
  }
}

enum class Mode { Shell, BootManager };

// One run and its expected outcome. The fields after Console describe the boot flow call and are
// compared only when BootFlow is true, so cases that stop earlier leave them at their defaults.
struct LoaderCase {
  const char *Name;
  Mode StartMode;
  std::vector<std::u16string> Arguments;  // shell: Argv after the command name; boot manager: one string
  EFI_STATUS Status;
  std::string Console;
  bool BootFlow = false;
  bool Atag = false;
  std::u16string Kernel = u"<none>", Initrd = u"<none>", Fdt = u"<none>";
  std::string CommandLine = "<none>";
};

class KernstartLoader : public KernstartFixture {
 protected:
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL FromText{nullptr, FakeTextToDevicePath};
  EFI_SHELL_PROTOCOL Shell{};
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage{};
  // Argv points into these strings and LoadedImage into LoadOptions. They are members so that the
  // pointers stay valid after Start returns, through repeated runs with the same arguments.
  std::vector<std::u16string> ArgvStrings;
  std::vector<CHAR16 *> Argv;
  std::u16string LoadOptions;
  // Made of 64-bit words so that the HOBs built in it are aligned for their 64-bit fields.
  std::vector<uint64_t> HobList;

  void SetUp() override {
    KernstartFixture::SetUp();
    // The base class has registered the strings, but here the loader registers its own package;
    // removing the first lets the tests expect exactly one package list during a run and none
    // after it.
    KernstartUnregisterStrings();
    gBootFlow = BootFlowCall{};
    TextConversions.clear();
    PageBreakEnabled = false;
    Shell.GetDevicePathFromFilePath = FakeShellFilePath;
    Shell.EnablePageBreak = FakeEnablePageBreak;
    Located[GuidKey(gEfiDevicePathFromTextProtocolGuid)] = &FromText;
    Located[GuidKey(gEfiShellProtocolGuid)] = &Shell;
    Install(gEfiLoadedImageProtocolGuid, &LoadedImage);
    SetSystemMemory(0x40000000, 0x20000000);
  }

  // One resource-descriptor HOB of system memory behind the hand-off table.
  void SetSystemMemory(UINT64 Start, UINT64 Length) {
    // The 256 zeroed bytes leave room for the three HOBs, which take 56 + 48 + 8 = 112 bytes.
    HobList.assign(32, 0);
    UINT8 *Bytes = reinterpret_cast<UINT8 *>(HobList.data());
    // Only the header of the hand-off table is filled in. Its length is what leads a walk of the
    // list on to the resource descriptor, so it must match the offset used for the copy below.
    EFI_HOB_GENERIC_HEADER Handoff = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
    std::memcpy(Bytes, &Handoff, sizeof(Handoff));
    EFI_HOB_RESOURCE_DESCRIPTOR Resource{};
    Resource.Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(Resource), 0};
    Resource.ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
    Resource.PhysicalStart = Start;
    Resource.ResourceLength = Length;
    std::memcpy(Bytes + sizeof(EFI_HOB_HANDOFF_INFO_TABLE), &Resource, sizeof(Resource));
    EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(End), 0};
    std::memcpy(Bytes + sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(Resource), &End, sizeof(End));
    // Emptied first so that a second call replaces the HOB list entry instead of adding another
    // one for the same GUID.
    Tables.clear();
    SetConfigurationTable(gEfiHobListGuid, HobList.data());
  }

  void Start(Mode StartMode, const std::vector<std::u16string> &Arguments) {
    // A shell run earlier in the same test would otherwise leave its parameters on the image
    // handle, and the next boot manager case would still look like a shell start.
    Protocols.erase({ImageHandle, GuidKey(gEfiShellParametersProtocolGuid)});
    if (StartMode == Mode::Shell) {
      ArgvStrings = {u"Kernstart"};
      ArgvStrings.insert(ArgvStrings.end(), Arguments.begin(), Arguments.end());
      Argv.clear();
      // The pointers are taken only once ArgvStrings is complete, because adding a string could
      // move the earlier ones and leave Argv dangling.
      for (std::u16string &String : ArgvStrings) Argv.push_back(String.data());
      Parameters.Argv = Argv.data();
      Parameters.Argc = Argv.size();
      Install(gEfiShellParametersProtocolGuid, &Parameters);
    } else {
      LoadOptions = Arguments.empty() ? u"" : Arguments[0];
      LoadedImage.LoadOptions = LoadOptions.data();
      // The size is in bytes and leaves out the terminator: "Image -x y" has 10 characters and
      // gives 20.
      LoadedImage.LoadOptionsSize = static_cast<UINT32>(LoadOptions.size() * 2);
    }
  }
};

// The closing line expected after a failed run; messages printed earlier go in front of it.
const std::string Error(const std::string &Text) { return "Linux boot loader error - " + Text + ".\r\n"; }

TEST_F(KernstartLoader, RunsUpToTheBootFlow) {
  const LoaderCase Cases[] = {
      {"shell paths tried first, text second",
       Mode::Shell,
       {u"fs0:\\Image", u"-d", u"fdt.dtb", u"-f", u"fs0:\\initrd", u"-c", u"\"console=ttyAMA0 quiet\""},
       EFI_LOAD_ERROR,
       Error("Load Error"),
       true,
       false,
       u"shell:fs0:\\Image",
       u"shell:fs0:\\initrd",
       u"text:fdt.dtb",
       "console=ttyAMA0 quiet"},
      {"boot manager uses text only",
       Mode::BootManager,
       {u"fs0:\\Image -f VenHw(1)/initrd -c \"root=/dev/vda rw\""},
       EFI_LOAD_ERROR,
       Error("Load Error"),
       true,
       false,
       u"text:fs0:\\Image",
       u"text:VenHw(1)/initrd",
       u"<none>",
       "root=/dev/vda rw"},
      {"command line keeps the low byte of each character",
       Mode::Shell,
       {u"Image", u"-c", u"a\u0142b"},
       EFI_LOAD_ERROR,
       Error("Load Error"),
       true,
       false,
       u"text:Image",
       u"<none>",
       u"<none>",
       "aBb"},
      {"ATAG is refused",
       Mode::Shell,
       {u"Image", u"-a", u"2272"},
       EFI_UNSUPPORTED,
       Error("Unsupported"),
       true,
       true,
       u"text:Image"},
      {"machine type of all ones boots with a device tree",
       Mode::BootManager,
       {u"Image -a 4294967295"},
       EFI_LOAD_ERROR,
       Error("Load Error"),
       true,
       false,
       u"text:Image"},
      {"kernel path that converts nowhere",
       Mode::Shell,
       {u"bad-kernel"},
       EFI_INVALID_PARAMETER,
       Error("Invalid Parameter")},
      {"parser message comes first",
       Mode::Shell,
       {u"Image", u"-q"},
       EFI_VOLUME_CORRUPTED,
       "Invalid parameter : '-q'\r\n" + Error("Volume Corrupt")},
      {"boot manager flag first",
       Mode::BootManager,
       {u"-d fdt.dtb Image"},
       EFI_NOT_FOUND,
       "Path to the Linux kernel not defined.\r\n" + Error("Not Found")},
      {"ATAG with FDT in the shell",
       Mode::Shell,
       {u"Image", u"-a", u"2272", u"-d", u"x"},
       EFI_OUT_OF_RESOURCES,
       "The Linux Kernel can not have both ATAG and FDT support.\r\n" + Error("Out of Resources")},
  };
  for (const LoaderCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Console.clear();
    // Reset for each case, or a run that stops early would appear to have made the previous case's
    // call.
    gBootFlow = BootFlowCall{};
    Start(Case.StartMode, Case.Arguments);
    EXPECT_EQ(KernstartEntry(ImageHandle, &SystemTable), Case.Status);
    EXPECT_EQ(Narrow(Console), Case.Console);
    EXPECT_EQ(gBootFlow.Called, Case.BootFlow);
    // The remaining fields hold nothing to compare when the boot flow was not reached.
    if (!Case.BootFlow) continue;
    EXPECT_EQ(gBootFlow.Atag, Case.Atag);
    EXPECT_EQ(gBootFlow.SystemMemoryBase, 0x40000000u);
    EXPECT_EQ(Narrow(gBootFlow.Kernel), Narrow(Case.Kernel));
    EXPECT_EQ(Narrow(gBootFlow.Initrd), Narrow(Case.Initrd));
    EXPECT_EQ(Narrow(gBootFlow.Fdt), Narrow(Case.Fdt));
    EXPECT_EQ(gBootFlow.CommandLine, Case.CommandLine);
    EXPECT_TRUE(Live.empty()) << "LoaderMain left pool blocks behind";
  }
}

TEST_F(KernstartLoader, UsageWhenTheKernelIsMissing) {
  Start(Mode::Shell, {});
  EXPECT_EQ(KernstartEntry(ImageHandle, &SystemTable), EFI_INVALID_PARAMETER);
  // The package is removed before the loader returns.
  EXPECT_TRUE(HostHiiHandles().empty());
  // The package is gone by now, so PackageString registers it again just for this fetch.
  EXPECT_EQ(Narrow(Console), Narrow(PackageString(STR_USAGE)) + Error("Invalid Parameter"));
}

// The messages are in an HII package of this image while the loader runs;
// the set-up locates the HII services it finds and goes on without the rest
// (this firmware has no font, image or routing service).
TEST_F(KernstartLoader, MessagesLiveInTheHiiDatabaseWhileTheLoaderRuns) {
  Start(Mode::Shell, {u"Image"});
  EXPECT_EQ(KernstartEntry(ImageHandle, &SystemTable), EFI_LOAD_ERROR);
  // Taken during the boot flow call, while the package is still registered; the next check sees
  // the database after the loader has returned.
  EXPECT_EQ(gBootFlow.HiiPackageLists, 1u);
  EXPECT_TRUE(HostHiiHandles().empty());
  EXPECT_EQ(Narrow(Console), Error("Load Error"));
  const KERNSTART_HII_SERVICES *Hii = KernstartHiiServices();
  // The services table still holds the pointers it located after the loader has returned, so it
  // can be compared here.
  EXPECT_EQ(static_cast<void *>(Hii->String), Located[GuidKey(gEfiHiiStringProtocolGuid)]);
  EXPECT_EQ(static_cast<void *>(Hii->Database), Located[GuidKey(gEfiHiiDatabaseProtocolGuid)]);
  EXPECT_EQ(Hii->ConfigRouting, nullptr);
  EXPECT_EQ(Hii->Font, nullptr);
  EXPECT_EQ(Hii->Image, nullptr);

  // Without an HII database the package cannot be registered: nothing runs
  // and nothing is printed.
  Located.erase(GuidKey(gEfiHiiDatabaseProtocolGuid));
  Console.clear();
  gBootFlow = BootFlowCall{};
  // The unknown flag -x would draw a parser message if the arguments were looked at, so an empty
  // console shows that the loader stopped before parsing.
  Start(Mode::BootManager, {u"Image -x y"});
  EXPECT_EQ(KernstartEntry(ImageHandle, &SystemTable), EFI_NOT_FOUND);
  EXPECT_TRUE(Console.empty());
  EXPECT_FALSE(gBootFlow.Called);
}

// Under an EFI 1.1 shell: the command line of its interface on the image,
// its environment's name mapping and page break; the interface is closed
// again at the end.
TEST_F(KernstartLoader, EfiShellFallback) {
  // Without this the newer shell protocol from SetUp would still be found and the fallback would
  // not be exercised.
  Located.erase(GuidKey(gEfiShellProtocolGuid));
  EFI_SHELL_ENVIRONMENT2 Environment{};
  Environment.NameToPath = [](CHAR16 *Path) -> EFI_DEVICE_PATH_PROTOCOL * {
    std::u16string String = Path;
    return String.rfind(u"fs0:", 0) == 0 ? FilePathOf(u"efi11:" + String) : nullptr;
  };
  // Static, because the lambda below becomes a plain function pointer and cannot capture locals.
  static INT32 PageBreakRow;
  static BOOLEAN PageBreakWrap;
  PageBreakRow = -1;
  // Starts as the opposite of the expected value, so that only a real call can make the check
  // pass.
  PageBreakWrap = TRUE;
  Environment.EnablePageBreak = [](INT32 StartRow, BOOLEAN AutoWrap) {
    PageBreakRow = StartRow;
    PageBreakWrap = AutoWrap;
  };
  Located[GuidKey(gEfiShellEnvironment2Guid)] = &Environment;
  std::vector<std::u16string> Strings = {u"Kernstart", u"fs0:\\Image", u"-f", u"initrd", u"-b"};
  std::vector<CHAR16 *> Pointers;
  for (std::u16string &String : Strings) Pointers.push_back(String.data());
  EFI_SHELL_INTERFACE Interface{};
  Interface.Argv = Pointers.data();
  Interface.Argc = Pointers.size();
  Install(gEfiShellInterfaceGuid, &Interface);
  // Starting this way removes the shell parameters and supplies load options that must lose to the
  // interface's Argv: using them would give the kernel "ignored" and trip over -x.
  Start(Mode::BootManager, {u"ignored -x"});
  EXPECT_EQ(KernstartEntry(ImageHandle, &SystemTable), EFI_LOAD_ERROR);
  ASSERT_TRUE(gBootFlow.Called);
  EXPECT_EQ(Narrow(gBootFlow.Kernel), "efi11:fs0:\\Image");
  // The environment maps only names on fs0:, so the plain "initrd" falls through to the text
  // conversion.
  EXPECT_EQ(Narrow(gBootFlow.Initrd), "text:initrd");
  EXPECT_EQ(PageBreakRow, SHELL_DEFAULT_INIT_ROW);
  EXPECT_FALSE(PageBreakWrap);
  EXPECT_EQ(Closed, (std::vector<std::string>{GuidKey(gEfiShellInterfaceGuid)}));
  EXPECT_TRUE(Live.empty());
}

// Paths are converted kernel, device tree, initrd; the first failure stops.
TEST_F(KernstartLoader, ConversionStopsAtTheFirstFailure) {
  Start(Mode::BootManager, {u"Image -d bad.dtb -f initrd"});
  EXPECT_EQ(KernstartEntry(ImageHandle, &SystemTable), EFI_INVALID_PARAMETER);
  // The missing third entry shows that the initrd was not attempted after "bad.dtb" failed.
  EXPECT_EQ(TextConversions, (std::vector<std::u16string>{u"Image", u"bad.dtb"}));
  EXPECT_FALSE(gBootFlow.Called);
}

TEST_F(KernstartLoader, WithoutPathTextConversionNothingRuns) {
  // The kernel path could not be converted without this service; the loader stops before its final
  // message, hence the empty console.
  Located.erase(GuidKey(gEfiDevicePathFromTextProtocolGuid));
  Start(Mode::Shell, {u"Image"});
  EXPECT_EQ(KernstartEntry(ImageHandle, &SystemTable), EFI_NOT_FOUND);
  EXPECT_TRUE(Console.empty());
  EXPECT_FALSE(gBootFlow.Called);
}

// Firmware without a HOB list: the memory map gives the base; with no RAM
// anywhere the loader stops rather than placing at all ones, and only the
// debug log names the cause.
TEST_F(KernstartLoader, SystemMemoryFromTheMemoryMapOrNone) {
  Tables.clear();
  // Clearing the vector does not touch the system table, so the count is zeroed too and the old
  // entry is no longer read.
  SystemTable.NumberOfTableEntries = 0;
  // The lower range comes second: 0x100 pages of 4 KiB from 0x7FF00000 end exactly at 0x80000000.
  // The expected base is therefore the lowest address and not the first entry, and boot services
  // code counts as memory.
  MemoryMap = {{EfiConventionalMemory, 0x80000000, 0, 0x1000, 0}, {EfiBootServicesCode, 0x7FF00000, 0, 0x100, 0}};
  Start(Mode::Shell, {u"Image"});
  EXPECT_EQ(KernstartEntry(ImageHandle, &SystemTable), EFI_LOAD_ERROR);
  EXPECT_EQ(gBootFlow.SystemMemoryBase, 0x7FF00000u);

  // GetMemoryMap now succeeds with zero descriptors, so the loader meets an empty map and not a
  // failed call. The arguments from Start are still in place for this second run.
  MemoryMap.clear();
  gBootFlow = BootFlowCall{};
  Console.clear();
  DebugLogCapture Debug;
  EXPECT_EQ(KernstartEntry(ImageHandle, &SystemTable), EFI_NOT_FOUND);
  EXPECT_FALSE(gBootFlow.Called);
  EXPECT_EQ(Narrow(Console), Error("Not Found"));
  EXPECT_EQ(Debug.Text(), "ERROR: Did not find any system memory.\r\n");
}

TEST_F(KernstartLoader, EntrySetsUpAndReleasesTheShellSupport) {
  // OpenProtocol looks only at interfaces installed on a handle, so the shell has to be on the
  // image as well as in Located.
  Install(gEfiShellProtocolGuid, &Shell);
  Start(Mode::Shell, {u"Image", u"-b"});
  // Cleared so that the check after the run proves the entry point sets it itself.
  gBS = nullptr;
  EXPECT_EQ(KernstartEntry(ImageHandle, &SystemTable), EFI_LOAD_ERROR);
  EXPECT_EQ(gBS, &BootServices);
  EXPECT_TRUE(PageBreakEnabled);
  // The order matters in this comparison: the shell protocol is closed before its parameters.
  EXPECT_EQ(Closed,
            (std::vector<std::string>{GuidKey(gEfiShellProtocolGuid), GuidKey(gEfiShellParametersProtocolGuid)}));

  // Flag names are compared through the firmware's collation.
  EFI_UNICODE_COLLATION_PROTOCOL Collation{};
  Collation.StriColl = FakeStriColl;
  Located[GuidKey(gEfiUnicodeCollation2ProtocolGuid)] = &Collation;
  CollationCalls = 0;
  gBootFlow = BootFlowCall{};
  // "/D" is the device tree flag only under the fake collation, so the path arriving in Fdt proves
  // the result of the comparison was used.
  Start(Mode::Shell, {u"Image", u"/D", u"fdt.dtb"});
  EXPECT_EQ(KernstartEntry(ImageHandle, &SystemTable), EFI_LOAD_ERROR);
  EXPECT_GT(CollationCalls, 0u);
  EXPECT_EQ(Narrow(gBootFlow.Fdt), "text:fdt.dtb");
  // Withdrawn so that the run below compares flags without the fake.
  Located.erase(GuidKey(gEfiUnicodeCollation2ProtocolGuid));

  // -b takes effect even when the arguments are then refused.
  PageBreakEnabled = false;
  // The second path is what gets the arguments refused, and it stands before -b, so the flag has
  // to be noticed regardless of that error.
  Start(Mode::Shell, {u"Image", u"second", u"-b"});
  EXPECT_EQ(KernstartEntry(ImageHandle, &SystemTable), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(PageBreakEnabled);
}

// Every allocation of a run may fail; the loader then reports the failure
// and leaves nothing allocated.
TEST_F(KernstartLoader, AllocationFailuresLeaveNothingBehind) {
  Start(Mode::Shell, {u"fs0:\\Image", u"-d", u"fdt.dtb", u"-f", u"initrd", u"-c", u"quiet"});
  // Refuses the first allocation, then the second and so on, one per run. It ends with the first
  // run that reaches the boot flow, so the number of allocations need not be known here.
  for (long Fail = 0;; ++Fail) {
    FailAt = Fail;
    // Restarted so that Fail means the same allocation in each run.
    Allocations = 0;
    gBootFlow = BootFlowCall{};
    EFI_STATUS Status = KernstartEntry(ImageHandle, &SystemTable);
    // Checked before the loop can end, so the run that reaches the boot flow must come out empty
    // too.
    EXPECT_TRUE(Live.empty()) << "failing allocation " << Fail;
    EXPECT_TRUE(HostHiiHandles().empty()) << "failing allocation " << Fail;
    if (gBootFlow.Called) break;
    // A package that cannot be registered stops the loader silently.
    if (Status == EFI_NOT_FOUND)
      EXPECT_TRUE(Console.empty()) << "failing allocation " << Fail;
    else
      EXPECT_TRUE(Status == EFI_OUT_OF_RESOURCES || Status == EFI_INVALID_PARAMETER) << "failing allocation " << Fail;
    // Text from this run would break the empty-console check of a later one.
    Console.clear();
  }
  // Lifts the refusal so that allocations made during tear-down are not affected.
  FailAt = -1;
}

}  // namespace
