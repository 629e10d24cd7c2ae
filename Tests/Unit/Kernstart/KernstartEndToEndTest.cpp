// The whole loader on the simulated firmware, from the image entry to the
// jump: both start modes over the firmware's protocol database, with the
// files coming from a stand-in for the image-loading library.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <Guid/ConfigurationTables.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DevicePathFromText.h>
#include <Protocol/ShellParameters.h>

#include "FakeFileLoader.h"
#include "TestTrees.h"
#include "Kernstart/AArch64/LinuxStarter.h"
#include "Platform/Host/HostFirmware.h"
#include "Platform/Host/Processor/HostProcessor.h"
#include "Platform/Host/HostProtocols.h"
#include "Platform/Host/Hii/HostHii.h"
#include "Tests/Unit/Common/PoolCheckedTest.h"

#include <libfdt.h>

namespace {

EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToFilePath(const CHAR16 *Text) { return FilePathOf(Text); }
// Only text-to-path conversion is provided. The text-to-node member is null, so code that calls it
// through this table would jump to address zero.
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL FromText = {nullptr, TextToFilePath};

// Filled by RunEntry and consumed by the handover hook. It is valid only while RunEntry's frame is
// still on the stack.
std::jmp_buf ReturnFromKernel;
std::function<EFI_STATUS()> EntryCall;
// Written only when the entry point returns. After a handover it still holds the value of an
// earlier run, so read it only when RunEntry gave false.
EFI_STATUS EntryStatus;

// Returns true if the loader reached the kernel jump and false if its entry point returned. setjmp
// gives 0 on the direct call. The handover hook jumps back here with 1, which skips the rest of
// the loader.
bool RunEntry() {
  if (setjmp(ReturnFromKernel) == 0) {
    EntryStatus = EntryCall();
    return false;
  }
  return true;
}

std::vector<UINT8> Tree() { return MinimalTree(); }

std::string ChosenString(const char *Name) {
  const void *Fdt = reinterpret_cast<const void *>(static_cast<UINTN>(HostProcessor().X[0]));
  int Chosen = fdt_path_offset(Fdt, "/chosen");
  const char *Value = static_cast<const char *>(fdt_getprop(Fdt, Chosen, Name, nullptr));
  return Value != nullptr ? Value : "<none>";
}

// Each test fills gFakeFiles, loads the image with Shell or BootManager, and then calls Run. The
// members back the pointers handed to the firmware, so they have to live as long as the test.
class KernstartEndToEnd : public PoolCheckedTest {
 protected:
  EFI_HANDLE Image = nullptr;
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  std::vector<std::u16string> Strings;
  std::vector<CHAR16 *> Argv;
  std::vector<UINT8> FirmwareTree = Tree();
  std::vector<uint64_t> Hobs;

  void SetUp() override {
    PoolCheckedTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // for here.
    if (HasFatalFailure()) return;
    ASSERT_EQ(HostHiiInstall(), EFI_SUCCESS);
    HostProcessorReset();
    HostProcessor().UartBase = SerialPortBase;
    gFakeFiles = FakeFiles{};
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(
        gBS->InstallProtocolInterface(&Handle, &gEfiDevicePathFromTextProtocolGuid, EFI_NATIVE_INTERFACE, &FromText),
        EFI_SUCCESS);
    Hobs.assign(16, 0);
    // ResourceType stays zero, which is EFI_RESOURCE_SYSTEM_MEMORY. The range runs from 0x40000000
    // to 0x60000000.
    EFI_HOB_RESOURCE_DESCRIPTOR Resource{};
    Resource.Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(Resource), 0};
    Resource.PhysicalStart = 0x40000000;
    Resource.ResourceLength = 512ull << 20;
    std::memcpy(Hobs.data(), &Resource, sizeof(Resource));
    EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(End), 0};
    // A HOB list is walked by each header's length, so the end marker must follow the descriptor
    // directly.
    std::memcpy(reinterpret_cast<UINT8 *>(Hobs.data()) + sizeof(Resource), &End, sizeof(End));
    HostInstallConfigurationTable(&gEfiHobListGuid, Hobs.data());
    HostInstallConfigurationTable(&gFdtTableGuid, FirmwareTree.data());
    // The jump never returns to the loader, just as a real kernel would not.
    HostProcessor().OnHandover = [] { std::longjmp(ReturnFromKernel, 1); };
  }

  void Shell(std::vector<std::u16string> Arguments) {
    ASSERT_EQ(HostLoadImage(KernstartEntry, nullptr, &Image, nullptr, nullptr, HostImageKind::Application),
              EFI_SUCCESS);
    Strings = {u"Kernstart"};
    Strings.insert(Strings.end(), Arguments.begin(), Arguments.end());
    Argv.clear();
    // Iterates by reference because Argv must point into Strings itself. Changing Strings after
    // this loop could leave those pointers dangling.
    for (std::u16string &S : Strings) Argv.push_back(S.data());
    Parameters.Argv = Argv.data();
    Parameters.Argc = Argv.size();
    ASSERT_EQ(
        gBS->InstallProtocolInterface(&Image, &gEfiShellParametersProtocolGuid, EFI_NATIVE_INTERFACE, &Parameters),
        EFI_SUCCESS);
  }

  // The options travel as one load-options string, and no shell parameters are installed on the
  // handle.
  void BootManager(const char16_t *Options) {
    ASSERT_EQ(HostLoadImage(KernstartEntry, Options, &Image, nullptr, nullptr, HostImageKind::Application),
              EFI_SUCCESS);
  }

  bool Run() {
    EFI_HANDLE Handle = Image;
    EntryCall = [Handle] { return KernstartEntry(Handle, gST); };
    return RunEntry();
  }
};

TEST_F(KernstartEndToEnd, ShellModeBoots) {
  gFakeFiles.Files = {{u"Image", std::vector<UINT8>(0x4000, 0xA5)},
                      {u"initrd", std::vector<UINT8>(0x2000, 0x5A)},
                      {u"fdt.dtb", Tree()}};
  // The quotes keep the command line together as one value and are gone from the bootargs checked
  // below.
  Shell({u"Image", u"-f", u"initrd", u"-D", u"fdt.dtb", u"-c", u"\"console=ttyAMA0 root=/dev/vda\""});
  ASSERT_TRUE(Run()) << HostConsoleText();
  EXPECT_EQ(HostProcessor().KernelEntry, 0x40080000u);
  EXPECT_EQ(ChosenString("bootargs"), "console=ttyAMA0 root=/dev/vda");
  EXPECT_EQ(HostProcessor().SerialBytes, "Total Time = 0 ms\r\n\r\n");
  EXPECT_EQ(HostConsoleText(), "");
  // A boot leaves the message package registered for this image.
  ASSERT_EQ(HostHiiHandles().size(), 1u);
  EXPECT_EQ(HostHiiDriverHandle(HostHiiHandles()[0]), Image);
  // The set-up turned the GIC's system-register interface on, first of all.
  EXPECT_TRUE(HostProcessor().GicSystemRegistersEnabled);
  EXPECT_EQ(HostProcessor().Steps.front(), "ArmEnableGicSystemRegisters");
}

TEST_F(KernstartEndToEnd, BootManagerModeBootsWithTheFirmwareTree) {
  gFakeFiles.Files = {{u"Image", std::vector<UINT8>(0x4000, 0xA5)}};
  BootManager(u"Image -c \"quiet splash\"");
  ASSERT_TRUE(Run()) << HostConsoleText();
  EXPECT_EQ(ChosenString("bootargs"), "quiet splash");
  // The kernel must get an edited copy, not the firmware's own table.
  EXPECT_NE(HostProcessor().X[0], reinterpret_cast<UINTN>(FirmwareTree.data()));
}

TEST_F(KernstartEndToEnd, FailuresAreReportedAndLeaveNothingBehind) {
  struct Case {
    const char *Name;
    bool ShellMode;
    // In boot manager mode only the first element is used, as the whole option string.
    std::vector<std::u16string> Arguments;
    EFI_STATUS Status;
    std::string Console;
  } Cases[] = {
      {"kernel missing",
       true,
       {u"Image"},
       EFI_NOT_FOUND,
       "ERROR: Did not find Linux kernel (Not Found).\r\nLinux boot loader error - Not Found.\r\n"},
      {"ATAG", true, {u"Image", u"-a", u"2272"}, EFI_UNSUPPORTED, "Linux boot loader error - Unsupported.\r\n"},
      {"bad flag",
       false,
       {u"Image -x y"},
       EFI_INVALID_PARAMETER,
       "Invalid flag or flag value '-x'.\r\nLinux boot loader error - Invalid Parameter.\r\n"},
  };
  // No fake files exist in this test, yet only the first case reports a missing kernel. The other
  // two must therefore fail before the kernel is looked for.
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    HostConsoleTextClear();
    if (C.ShellMode)
      Shell(C.Arguments);
    else
      BootManager(C.Arguments[0].c_str());
    // Taken after the image is loaded, so the image's own allocations do not count as a leak.
    UINTN Loaded = PoolInUse();
    ASSERT_FALSE(Run());
    EXPECT_EQ(EntryStatus, C.Status);
    EXPECT_EQ(HostConsoleText(), C.Console);
    EXPECT_EQ(PoolInUse(), Loaded);
    // Unlike a successful boot, a failed start must remove its message package.
    EXPECT_TRUE(HostHiiHandles().empty());
  }
}

}  // namespace
