// The kernstart-host program: a boot from a host directory with the tree
// it hands the kernel dumped and read back with libfdt and dtc.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <libfdt.h>

#include "TestTrees.h"

using UINT8 = unsigned char;
using UINT64 = unsigned long long;

namespace {

struct RunResult {
  int Exit;
  std::string Out;
};

// The program's stdout; Stderr says where its stderr goes.
RunResult Execute(const std::string &Arguments, const char *Stderr = "2>/dev/null") {
  std::string Command = std::string(KERNSTART_HOST) + " " + Arguments + " " + Stderr;
  RunResult R{-1, {}};
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) return R;
  char Buffer[4096];
  size_t Got;
  while ((Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) != 0) R.Out.append(Buffer, Got);
  int Status = pclose(Pipe);
  R.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return R;
}

void Write(const std::filesystem::path &Path, const std::vector<char> &Bytes) {
  std::ofstream(Path, std::ios::binary).write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

std::vector<char> Tree() {
  std::vector<UINT8> Blob = MinimalTree();
  return {Blob.begin(), Blob.end()};
}

class KernstartHost : public ::testing::Test {
 protected:
  std::filesystem::path Dir;

  void SetUp() override {
    Dir = std::filesystem::temp_directory_path() / ("kernstart-host-" + std::to_string(getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(Dir / "boot");
    Write(Dir / "boot" / "Image", std::vector<char>(0x20000, 'K'));
    Write(Dir / "boot" / "initrd", std::vector<char>(0x3000, 'R'));
    Write(Dir / "boot" / "fdt.dtb", Tree());
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }
};

TEST_F(KernstartHost, ShellModeHandsOverAndDumpsTheTree) {
  std::string Dump = (Dir / "handed.dtb").string();
  RunResult R =
      Execute("--fs " + (Dir / "boot").string() + " --cpus 2 --dump-fdt " + Dump +
              " -- 'fs0:\\Image' -d 'fs0:\\fdt.dtb' -f 'fs0:\\initrd' -c '\"console=ttyAMA0 root=/dev/vda\"'");
  ASSERT_EQ(R.Exit, 0) << R.Out;
  EXPECT_NE(R.Out.find("entry = 0x0000000040080000\n"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("x1 = 0x0000000000000000\nx2 = 0x0000000000000000\nx3 = 0x0000000000000000\n"),
            std::string::npos);
  EXPECT_NE(R.Out.find("Total Time = 0 ms\r\n\r\n"), std::string::npos);

  std::ifstream In(Dump, std::ios::binary);
  std::vector<char> Handed((std::istreambuf_iterator<char>(In)), {});
  ASSERT_GE(Handed.size(), 40u);
  ASSERT_EQ(fdt_check_full(Handed.data(), Handed.size()), 0);
  int Chosen = fdt_path_offset(Handed.data(), "/chosen");
  EXPECT_STREQ(static_cast<const char *>(fdt_getprop(Handed.data(), Chosen, "bootargs", nullptr)),
               "console=ttyAMA0 root=/dev/vda");
  int Length = 0;
  fdt_getprop(Handed.data(), Chosen, "linux,initrd-start", &Length);
  EXPECT_EQ(Length, 8);
  // The same read by dtc, independently of libfdt's accessors.
  RunResult Dts{0, {}};
  FILE *Pipe = popen(("dtc -q -I dtb -O dts " + Dump).c_str(), "r");
  ASSERT_NE(Pipe, nullptr);
  char Buffer[4096];
  size_t Got;
  while ((Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) != 0) Dts.Out.append(Buffer, Got);
  pclose(Pipe);
  EXPECT_NE(Dts.Out.find("bootargs = \"console=ttyAMA0 root=/dev/vda\";"), std::string::npos) << Dts.Out;
  EXPECT_NE(Dts.Out.find("memory {"), std::string::npos) << Dts.Out;
  EXPECT_NE(Dts.Out.find("cpu@1 {"), std::string::npos) << Dts.Out;
}

TEST_F(KernstartHost, FailuresPrintTheLoadersText) {
  RunResult R = Execute("--fs " + (Dir / "boot").string() + " -- 'fs0:\\missing'");
  EXPECT_EQ(R.Exit, 1);
  EXPECT_NE(R.Out.find("Linux boot loader error - "), std::string::npos) << R.Out;

  R = Execute("--load-options '-d fdt.dtb Image'");
  EXPECT_EQ(R.Exit, 1);
  EXPECT_EQ(R.Out, "Path to the Linux kernel not defined.\r\nLinux boot loader error - Not Found.\r\n");

  R = Execute("--bogus");
  EXPECT_EQ(R.Exit, 2);
  // The one-character argument shows just itself in the message.
  R = Execute("--load-options 'Image x'");
  EXPECT_EQ(R.Out, "Invalid flag or flag value 'x'.\r\nLinux boot loader error - Invalid Parameter.\r\n");
}

// A firmware table that is no device tree reaches the loader, which says so.
TEST_F(KernstartHost, FirmwareTableThatIsNoTree) {
  // Bad magic; and a file shorter than a header, whose size word reads 0
  // so that not even a header counts as there.
  const std::pair<std::vector<char>, std::string> Cases[] = {{std::vector<char>(4096, 'x'), "-9"},
                                                             {std::vector<char>(3, 0), "-8"}};
  for (const auto &[Bytes, Error] : Cases) {
    Write(Dir / "junk.dtb", Bytes);
    RunResult R = Execute("--fs " + (Dir / "boot").string() + " --fdt " + (Dir / "junk.dtb").string() + " -- Image");
    EXPECT_EQ(R.Exit, 1);
    EXPECT_EQ(R.Out, "ERROR: Device Tree header not valid (err:" + Error +
                         ")\r\n"
                         "ERROR: Can not load Linux kernel with Device Tree. Status=0x2\r\n"
                         "Linux boot loader error - Invalid Parameter.\r\n");
  }
}

// Trees older than version 17 are refused at the header, from a file and
// from the firmware's table alike.
TEST_F(KernstartHost, OldTreesAreRefusedEitherWay) {
  for (unsigned Version : {2u, 3u, 16u}) {
    SCOPED_TRACE(Version);
    std::vector<char> Old = Tree();
    fdt_set_version(Old.data(), Version);
    fdt_set_last_comp_version(Old.data(), Version);
    Write(Dir / "boot" / "old.dtb", Old);
    for (const std::string &Where :
         {"--fdt " + (Dir / "boot" / "old.dtb").string() + " -- Image", std::string("-- Image -d 'fs0:\\old.dtb'")}) {
      RunResult R = Execute("--fs " + (Dir / "boot").string() + " " + Where);
      EXPECT_EQ(R.Exit, 1);
      EXPECT_EQ(R.Out,
                "ERROR: Device Tree header not valid (err:-10)\r\n"
                "ERROR: Can not load Linux kernel with Device Tree. Status=0x2\r\n"
                "Linux boot loader error - Invalid Parameter.\r\n");
    }
  }
}

// The console carries the loader's own text only; --debug adds the
// diagnostics on stderr.
TEST_F(KernstartHost, DebugLogOnlyWhenAsked) {
  std::vector<char> Broken = Tree();
  // The root's first property names a string far beyond the strings block.
  unsigned Offset = fdt_off_dt_struct(Broken.data());
  Broken[Offset + 16] = 0x7F;
  Write(Dir / "boot" / "broken.dtb", Broken);
  const std::string Arguments = "--fs " + (Dir / "boot").string() + " -- Image -d 'fs0:\\broken.dtb'";
  const std::string Console =
      "ERROR: Can not load Linux kernel with Device Tree. Status=0x2\r\n"
      "Linux boot loader error - Invalid Parameter.\r\n";
  EXPECT_EQ(Execute(Arguments).Out, Console);
  RunResult Quiet = Execute(Arguments, "2>&1");
  EXPECT_EQ(Quiet.Out.find("debug: "), std::string::npos) << Quiet.Out;
  RunResult Debug = Execute("--debug " + Arguments, "2>&1");
  EXPECT_NE(Debug.Out.find("debug: ERROR: Device Tree structure not valid (err:"), std::string::npos) << Debug.Out;
  RunResult Stdout = Execute("--debug " + Arguments);
  EXPECT_EQ(Stdout.Out, Console);
}

TEST_F(KernstartHost, HelpNamesEveryOption) {
  RunResult R = Execute("--help");
  EXPECT_EQ(R.Exit, 0);
  for (const char *Option :
       {"--fs DIR", "--disk IMAGE", "--fdt FILE", "--memory BASE:SIZE", "--cpus N", "--load-options OPTIONS",
        "--dump-fdt FILE", "--dump-initrd FILE", "--dump-kernel SIZE:FILE", "-- ARGUMENTS", "--tap NAME",
        "--var NAME=FILE", "--debug", "--fail-alloc N", "--fail-alloc-random SEED,RATE", "--help"})
    EXPECT_NE(R.Out.find(Option), std::string::npos) << Option;
}

// The text device path --help gives for fs0: names that volume in
// boot-manager mode.
TEST_F(KernstartHost, BootManagerModeReachesTheDocumentedVolumePath) {
  const std::string Volume = "VenHw(6D1C4A10-3B7E-4F42-9A51-208C7E114D01,00000000)";
  RunResult Help = Execute("--help");
  std::string Flat;
  for (char C : Help.Out)
    if (C != ' ' && C != '\n') Flat += C;
  EXPECT_NE(Flat.find(Volume), std::string::npos) << Help.Out;
  RunResult R =
      Execute("--fs " + (Dir / "boot").string() + " --load-options '" + Volume + "/Image -d " + Volume + "/fdt.dtb'");
  EXPECT_EQ(R.Exit, 0) << R.Out;
  EXPECT_NE(R.Out.find("entry = 0x0000000040080000\n"), std::string::npos) << R.Out;
}

// Memory given outside the default range is memory the loader can use: the
// kernel goes 0x80000 above its start, and a tree without a memory node
// gets the first range.
TEST_F(KernstartHost, MemoryRangesAreWhereTheLoaderPlaces) {
  std::string Dump = (Dir / "handed.dtb").string();
  RunResult R = Execute("--fs " + (Dir / "boot").string() + " --memory 0x20000000:0x8000000 --memory 0x30000000:256M" +
                        " --dump-fdt " + Dump + " -- Image -d fdt.dtb -f initrd");
  ASSERT_EQ(R.Exit, 0) << R.Out;
  EXPECT_NE(R.Out.find("entry = 0x0000000020080000\n"), std::string::npos) << R.Out;
  std::ifstream In(Dump, std::ios::binary);
  std::vector<char> Handed((std::istreambuf_iterator<char>(In)), {});
  ASSERT_GE(Handed.size(), 40u);
  int Length = 0;
  const void *Reg = fdt_getprop(Handed.data(), fdt_path_offset(Handed.data(), "/memory"), "reg", &Length);
  ASSERT_EQ(Length, 16);
  const UINT8 Want[16] = {0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0};
  EXPECT_EQ(std::memcmp(Reg, Want, 16), 0);
  int Chosen = fdt_path_offset(Handed.data(), "/chosen");
  const void *Start = fdt_getprop(Handed.data(), Chosen, "linux,initrd-start", &Length);
  ASSERT_EQ(Length, 8);
  UINT64 Initrd = 0;
  for (int Index = 0; Index < 8; ++Index) Initrd = (Initrd << 8) | static_cast<const UINT8 *>(Start)[Index];
  EXPECT_LT(Initrd, 0x28000000u);
  EXPECT_GE(Initrd, 0x20000000u);
}

}  // namespace

// Each allocation of the boot flow in turn is refused: the loader either
// copes (and hands over) or fails with an error status, leaving no pool and
// no pages behind, and the boot run again at once reaches the hand-over.
TEST_F(KernstartHost, EveryRefusedAllocationFailsCleanly) {
  const std::string Volume = "VenHw(6D1C4A10-3B7E-4F42-9A51-208C7E114D01,00000000)";
  const std::string Boot = "--fs " + (Dir / "boot").string() + " ";
  const std::string Modes[] = {
      Boot + "-- 'fs0:\\Image' -d 'fs0:\\fdt.dtb' -f 'fs0:\\initrd' -c 'console=ttyAMA0'",
      Boot + "--load-options '" + Volume + "/Image -d " + Volume + "/fdt.dtb -f " + Volume + "/initrd'",
  };
  for (const std::string &Mode : Modes) {
    unsigned Failed = 0;
    unsigned N = 1;
    for (; N <= 400; ++N) {
      RunResult R = Execute("--fail-alloc " + std::to_string(N) + " " + Mode, "2>&1");
      ASSERT_EQ(R.Exit, 0) << "allocation " << N << " of " << Mode << "\n" << R.Out;
      // A refused placement may move the kernel elsewhere.
      ASSERT_NE(R.Out.find("\nentry = 0x"), std::string::npos) << N << "\n" << R.Out;
      if (R.Out.find(", 0 refused, and the loader handed over") != std::string::npos) break;
      if (R.Out.find("allocation " + std::to_string(N) + " refused: ") != std::string::npos) {
        ++Failed;
        EXPECT_NE(R.Out.find("leaving 0 bytes in 0 pool blocks and 0 pages"), std::string::npos) << R.Out;
      }
    }
    EXPECT_LT(N, 400u) << "the boot flow never ran out of allocations to refuse";
    EXPECT_GT(Failed, 10u) << Mode;
  }
  // At random, many at once.
  for (const char *Plan : {"1,0.05", "2,0.2", "3,0.5"}) {
    RunResult R = Execute(std::string("--fail-alloc-random ") + Plan + " " + Modes[0], "2>&1");
    EXPECT_EQ(R.Exit, 0) << Plan << "\n" << R.Out;
    EXPECT_NE(R.Out.find("\nentry = 0x"), std::string::npos) << Plan << "\n" << R.Out;
  }
}
