// kernstart-host booting an Android boot image from a GPT partition named by
// a Boot#### option: the kernel runs where the header puts it and, without
// paths of their own, gets the tree appended to it, the image's RAM disk and
// the header's command line.
#include "Tests/Unit/HostStorage/HostStorageFixture.h"

#include "Platform/Host/Storage/HostStorageInternal.h"

#include <sys/wait.h>

#include <libfdt.h>

namespace {

std::vector<UINT8> AppendedTree() {
  std::vector<UINT8> Blob(4096);
  fdt_create(Blob.data(), static_cast<int>(Blob.size()));
  fdt_finish_reservemap(Blob.data());
  fdt_begin_node(Blob.data(), "");
  fdt_property_u32(Blob.data(), "#address-cells", 2);
  fdt_property_u32(Blob.data(), "#size-cells", 2);
  fdt_property_string(Blob.data(), "model", "appended-to-the-kernel");
  fdt_begin_node(Blob.data(), "chosen");
  fdt_end_node(Blob.data());
  fdt_end_node(Blob.data());
  fdt_finish(Blob.data());
  Blob.resize(fdt_totalsize(Blob.data()));
  return Blob;
}

void Put32(std::vector<UINT8> &B, size_t At, UINT32 V) { std::memcpy(&B[At], &V, 4); }

constexpr const char *HeaderCommandLine = "console=ttyAMA0 androidboot.mode=test";

struct RunResult {
  int Exit;
  std::string Out;
};

RunResult Execute(const std::string &Arguments) {
  std::string Command = std::string(KERNSTART_HOST) + " " + Arguments + " 2>&1";
  RunResult R{-1, {}};
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) return R;
  char Buffer[4096];
  for (size_t Got; (Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) != 0;) R.Out.append(Buffer, Got);
  int Status = pclose(Pipe);
  R.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return R;
}

std::string Chosen(const std::vector<UINT8> &Tree, const char *Name) {
  int Node = fdt_path_offset(Tree.data(), "/chosen");
  int Length = 0;
  const void *Value = Node < 0 ? nullptr : fdt_getprop(Tree.data(), Node, Name, &Length);
  return Value == nullptr ? "<none>" : std::string(static_cast<const char *>(Value), Length - 1);
}

class BdsAndroidHost : public HostStorageTest {
 protected:
  std::vector<UINT8> Kernel, Ramdisk;

  // A GPT disk whose first partition holds an Android boot image with
  // pages of PageSize bytes, and its path as kernstart-host prints it.
  std::string MakeDisk(UINT32 PageSize, std::string *Partition) {
    const UINT32 KernelAddress = 0x48080000;
    std::vector<UINT8> Tree = AppendedTree();
    Kernel.assign(4 * PageSize + 1, 0);
    for (size_t I = 0; I < Kernel.size(); ++I) Kernel[I] = static_cast<UINT8>(I * 3 + 1);
    const UINT32 TreeAt = 2 * PageSize;
    Put32(Kernel, 0x12C, TreeAt - 16);
    Put32(Kernel, 0x130, 16);
    std::copy(Tree.begin(), Tree.end(), Kernel.begin() + TreeAt);
    Ramdisk.assign(3000, 0xAB);
    size_t RamdiskAt = PageSize + 5 * PageSize;
    std::vector<UINT8> Image(RamdiskAt + Ramdisk.size());
    std::memcpy(Image.data(), "ANDROID!", 8);
    Put32(Image, 8, static_cast<UINT32>(Kernel.size()));
    Put32(Image, 12, KernelAddress);
    Put32(Image, 16, static_cast<UINT32>(Ramdisk.size()));
    Put32(Image, 20, 0x49000000);
    Put32(Image, 36, PageSize);
    std::memcpy(&Image[64], HeaderCommandLine, std::strlen(HeaderCommandLine));
    std::copy(Kernel.begin(), Kernel.end(), Image.begin() + PageSize);
    std::copy(Ramdisk.begin(), Ramdisk.end(), Image.begin() + static_cast<long>(RamdiskAt));
    Image.resize((Image.size() + 511) / 512 * 512);
    WriteFile(PathIn("boot.img"), Image);
    const EFI_GUID Unique = {0x0A1D0B00, 0x7000, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
    char Text[256];
    std::snprintf(Text, sizeof(Text),
                  "VenHw(6D1C4A10-3B7E-4F42-9A51-208C7E114D02,00000000)/"
                  "HD(1,GPT,0A1D0B00-7000-4000-0102-030405060708,0x800,0x%zX)",
                  Image.size() / 512);
    *Partition = Text;
    return MakeGptDisk("disk.img", PathIn("boot.img"), Unique);
  }

  // The boot option that names Path, as the block-device row requires.
  std::string BootOption(const std::string &Path) {
    std::vector<UINT8> Bytes = HostDevicePathFromText(std::u16string(Path.begin(), Path.end()));
    EXPECT_FALSE(Bytes.empty());
    std::vector<UINT8> Option = {1, 0, 0, 0, static_cast<UINT8>(Bytes.size()), 0, 'A', 0, 0, 0};
    Option.insert(Option.end(), Bytes.begin(), Bytes.end());
    WriteFile(PathIn("Boot0000"), Option);
    return " --var Boot0000=" + PathIn("Boot0000");
  }
};

// A user finds the partition's path on stderr, and --help says how paths
// below a disk are written.
TEST_F(BdsAndroidHost, DisksAndPartitionsPrintTheirPaths) {
  std::string Partition;
  std::string Disk = MakeDisk(2048, &Partition);
  RunResult R = Execute("--disk " + Disk + " -- Image");
  EXPECT_NE(R.Out.find("disk: VenHw(6D1C4A10-3B7E-4F42-9A51-208C7E114D02,00000000)\n"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("partition: " + Partition + "\n"), std::string::npos) << R.Out;
  RunResult Help = Execute("--help");
  EXPECT_NE(Help.Out.find("HD(N,GPT|MBR,SIGNATURE,START,SIZE)"), std::string::npos);
  EXPECT_NE(Help.Out.find("/Offset(0x0,0x0)"), std::string::npos);
}

// With no -d, -f or -c the kernel gets the tree appended to it, the image's
// RAM disk and the header's command line; -c still wins over the header.
TEST_F(BdsAndroidHost, TheImageBringsItsTreeRamDiskAndCommandLine) {
  for (UINT32 PageSize : {2048u, 4096u}) {
    SCOPED_TRACE(PageSize);
    std::string Partition;
    std::string Disk = MakeDisk(PageSize, &Partition);
    std::string Path = Partition + "/Offset(0x0,0x0)";
    struct Case {
      std::string Arguments, Bootargs;
    } Cases[] = {{"", HeaderCommandLine}, {" -c 'root=/dev/vda'", "root=/dev/vda"}};
    for (const Case &C : Cases) {
      SCOPED_TRACE(C.Arguments);
      RunResult R =
          Execute("--disk " + Disk + BootOption(Path) + " --dump-fdt " + PathIn("handed.dtb") + " --dump-initrd " +
                  PathIn("initrd.out") + " --dump-kernel " + std::to_string(Kernel.size()) + ":" +
                  PathIn("kernel.out") + " -- '" + Path + "'" + C.Arguments);
      ASSERT_EQ(R.Exit, 0) << R.Out;
      EXPECT_NE(R.Out.find("entry = 0x0000000048080000\n"), std::string::npos) << R.Out;
      EXPECT_EQ(ReadAll(PathIn("kernel.out")), Kernel);
      EXPECT_EQ(ReadAll(PathIn("initrd.out")), Ramdisk);
      std::vector<UINT8> Handed = ReadAll(PathIn("handed.dtb"));
      ASSERT_EQ(fdt_check_header(Handed.data()), 0);
      const void *Model = fdt_getprop(Handed.data(), 0, "model", nullptr);
      ASSERT_NE(Model, nullptr);
      EXPECT_STREQ(static_cast<const char *>(Model), "appended-to-the-kernel");
      EXPECT_EQ(Chosen(Handed, "bootargs"), C.Bootargs);
    }
  }
}

}  // namespace
