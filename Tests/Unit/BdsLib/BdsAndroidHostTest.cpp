// kernstart-host booting an Android boot image from a GPT partition named by
// a Boot#### option: the kernel runs where the header puts it and, with no
// device-tree path, gets the tree appended to it.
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

class BdsAndroidHost : public HostStorageTest {};

TEST_F(BdsAndroidHost, TheAppendedTreeReachesTheKernelWithoutADeviceTreePath) {
  for (UINT32 PageSize : {2048u, 4096u}) {
    SCOPED_TRACE(PageSize);
    const UINT32 KernelAddress = 0x48080000;
    std::vector<UINT8> Tree = AppendedTree();
    std::vector<UINT8> Kernel(4 * PageSize + 1);
    for (size_t I = 0; I < Kernel.size(); ++I) Kernel[I] = static_cast<UINT8>(I * 3 + 1);
    const UINT32 TreeAt = 2 * PageSize;
    Put32(Kernel, 0x12C, TreeAt - 16);
    Put32(Kernel, 0x130, 16);
    std::copy(Tree.begin(), Tree.end(), Kernel.begin() + TreeAt);
    std::vector<UINT8> Ramdisk(3000, 0xAB);
    size_t RamdiskAt = PageSize + 5 * PageSize;
    std::vector<UINT8> Image(RamdiskAt + Ramdisk.size());
    std::memcpy(Image.data(), "ANDROID!", 8);
    Put32(Image, 8, static_cast<UINT32>(Kernel.size()));
    Put32(Image, 12, KernelAddress);
    Put32(Image, 16, static_cast<UINT32>(Ramdisk.size()));
    Put32(Image, 20, 0x49000000);
    Put32(Image, 36, PageSize);
    std::copy(Kernel.begin(), Kernel.end(), Image.begin() + PageSize);
    std::copy(Ramdisk.begin(), Ramdisk.end(), Image.begin() + static_cast<long>(RamdiskAt));
    Image.resize((Image.size() + 511) / 512 * 512);
    WriteFile(PathIn("boot.img"), Image);
    const EFI_GUID Unique = {0x0A1D0B00, 0x7000, 0x4000, {1, 2, 3, 4, 5, 6, 7, 8}};
    std::string Disk = MakeGptDisk("disk.img", PathIn("boot.img"), Unique);

    char Text[256];
    std::snprintf(Text, sizeof(Text),
                  "VenHw(6D1C4A10-3B7E-4F42-9A51-208C7E114D02,00000000)/"
                  "HD(1,GPT,0A1D0B00-7000-4000-0102-030405060708,0x800,0x%zX)/Offset(0x0,0x0)",
                  Image.size() / 512);
    std::string Path(Text);
    std::vector<UINT8> Bytes = HostDevicePathFromText(std::u16string(Path.begin(), Path.end()));
    ASSERT_FALSE(Bytes.empty());
    std::vector<UINT8> Option = {1, 0, 0, 0, static_cast<UINT8>(Bytes.size()), 0, 'A', 0, 0, 0};
    Option.insert(Option.end(), Bytes.begin(), Bytes.end());
    WriteFile(PathIn("Boot0000"), Option);

    std::string Command = std::string(KERNSTART_HOST) + " --disk " + Disk + " --var Boot0000=" + PathIn("Boot0000") +
                          " --dump-fdt " + PathIn("handed.dtb") + " --dump-kernel " + std::to_string(Kernel.size()) +
                          ":" + PathIn("kernel.out") + " -- '" + Path + "' -c 'console=ttyAMA0' 2>&1";
    FILE *Pipe = popen(Command.c_str(), "r");
    ASSERT_NE(Pipe, nullptr);
    std::string Out;
    char Buffer[4096];
    for (size_t Got; (Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) != 0;) Out.append(Buffer, Got);
    int Status = pclose(Pipe);
    ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Out;
    EXPECT_NE(Out.find("entry = 0x0000000048080000\n"), std::string::npos) << Out;
    EXPECT_EQ(ReadAll(PathIn("kernel.out")), Kernel);
    std::vector<UINT8> Handed = ReadAll(PathIn("handed.dtb"));
    ASSERT_EQ(fdt_check_header(Handed.data()), 0);
    int Length = 0;
    const void *Model = fdt_getprop(Handed.data(), 0, "model", &Length);
    ASSERT_NE(Model, nullptr);
    EXPECT_STREQ(static_cast<const char *>(Model), "appended-to-the-kernel");
  }
}

}  // namespace
