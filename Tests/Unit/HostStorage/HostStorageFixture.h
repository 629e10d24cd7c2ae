// A fresh simulated firmware with the storage services per test, a scratch
// directory, and builders for FAT images and partitioned disk images.
#pragma once

#include <gtest/gtest.h>

#include "Platform/Host/HostFirmware.h"
#include "Platform/Host/Storage/HostStorage.h"
#include "Tests/Unit/Common/MemoryMap.h"
#include "Tests/Unit/Common/PoolCheckedTest.h"

#include <Library/UefiBootServicesTableLib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

class HostStorageTest : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    if (HasFatalFailure()) return;
    HostStorageInstall();
    char Template[] = "/tmp/hoststorage-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Scratch = Template;
  }
  void TearDown() override {
    HostStorageShutdown();
    PoolCheckedTest::TearDown();
    if (!Scratch.empty()) std::filesystem::remove_all(Scratch);
  }

  std::string PathIn(const std::string &Name) const { return Scratch + "/" + Name; }

  void WriteFile(const std::string &Path, const std::vector<UINT8> &Bytes) {
    std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
    std::ofstream Out(Path, std::ios::binary);
    Out.write(reinterpret_cast<const char *>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  }

  static std::vector<UINT8> Pattern(size_t Size, UINT8 Seed) {
    std::vector<UINT8> Bytes(Size);
    for (size_t I = 0; I < Size; I++) Bytes[I] = static_cast<UINT8>(Seed + I * 7 + (I >> 8));
    return Bytes;
  }

  // Pages of a memory type in the simulated memory map.
  static UINT64 PagesOf(EFI_MEMORY_TYPE Type) {
    MemoryMap Map = ReadMemoryMap();
    EXPECT_EQ(Map.Status, EFI_SUCCESS);
    return Map.PagesOf(Type);
  }
  static UINT64 CodePages() { return PagesOf(EfiBootServicesCode); }

  static std::vector<UINT8> Memory(EFI_PHYSICAL_ADDRESS Address, UINTN Size) {
    const auto *P = reinterpret_cast<const UINT8 *>(static_cast<uintptr_t>(Address));
    return std::vector<UINT8>(P, P + Size);
  }

  // A FAT file system image of SizeKiB holding Files (name on the volume,
  // content), made with mkfs.vfat and mcopy.
  // FormatOptions go to mkfs.vfat (e.g. "-F 32 -s 1" for a FAT32 volume).
  std::string MakeFatImage(const std::string &Name, UINTN SizeKiB,
                           const std::map<std::string, std::vector<UINT8>> &Files,
                           const std::string &FormatOptions = "") {
    std::string Image = PathIn(Name);
    std::string Command =
        "mkfs.vfat " + FormatOptions + " -C " + Image + " " + std::to_string(SizeKiB) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(Command.c_str()), 0) << Command;
    for (const auto &[FileName, Content] : Files) {
      std::string Local = PathIn("content.bin");
      WriteFile(Local, Content);
      // Each directory on the way, quietly when an earlier file made it.
      std::string Dir;
      for (const auto &Part : std::filesystem::path(FileName).parent_path()) {
        Dir += "/" + Part.string();
        Command = "mmd -i " + Image + " ::" + Dir + " >/dev/null 2>&1";
        (void)std::system(Command.c_str());
      }
      Command = "mcopy -i " + Image + " '" + Local + "' '::/" + FileName + "'";
      EXPECT_EQ(std::system(Command.c_str()), 0) << Command;
    }
    return Image;
  }

  // Makes the directory entry of ShortName (8.3, space padded, as stored)
  // in a FAT image claim Size bytes, whatever its cluster chain holds.
  void ClaimFatFileSize(const std::string &Image, const char (&ShortName)[12], UINT32 Size) {
    std::vector<UINT8> Bytes = ReadAll(Image);
    auto At = std::search(Bytes.begin(), Bytes.end(), ShortName, ShortName + 11);
    ASSERT_NE(At, Bytes.end()) << ShortName;
    std::memcpy(&*(At + 28), &Size, 4);
    WriteFile(Image, Bytes);
  }

  static UINT32 Crc32(const UINT8 *Data, size_t Size) {
    UINT32 Crc = 0xFFFFFFFF;
    for (size_t I = 0; I < Size; I++) {
      Crc ^= Data[I];
      for (int B = 0; B < 8; B++) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1)));
    }
    return ~Crc;
  }

  static std::vector<UINT8> ReadAll(const std::string &Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::vector<UINT8>(std::istreambuf_iterator<char>(In), {});
  }

  static constexpr UINT64 FirstPartitionLba = 2048;

  // A GPT disk with one partition (entry Slot, 0-based) holding the bytes
  // of PartitionImage at LBA 2048; the entry array is at LBA 2.
  std::string MakeGptDisk(const std::string &Name, const std::string &PartitionImage, const EFI_GUID &UniqueGuid,
                          UINT32 Slot = 0) {
    std::vector<UINT8> Part = ReadAll(PartitionImage);
    UINT64 PartBlocks = (Part.size() + 511) / 512;
    UINT64 Blocks = FirstPartitionLba + PartBlocks + 64;
    std::vector<UINT8> Disk(Blocks * 512);
    UINT8 *Mbr = Disk.data();
    Mbr[446 + 4] = 0xEE;
    UINT32 Protective[2] = {1, static_cast<UINT32>(Blocks - 1)};
    std::memcpy(Mbr + 446 + 8, Protective, 8);
    Mbr[510] = 0x55;
    Mbr[511] = 0xAA;
    UINT8 *Entries = &Disk[2 * 512];
    UINT8 *E = Entries + Slot * 128;
    static const EFI_GUID BasicData = {0xebd0a0a2, 0xb9e5, 0x4433, {0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7}};
    std::memcpy(E, &BasicData, 16);
    std::memcpy(E + 16, &UniqueGuid, 16);
    UINT64 Range[2] = {FirstPartitionLba, FirstPartitionLba + PartBlocks - 1};
    std::memcpy(E + 32, Range, 16);
    UINT8 *H = &Disk[512];
    std::memcpy(H, "EFI PART", 8);
    UINT32 Words[] = {0x00010000, 92};
    std::memcpy(H + 8, Words, 8);
    UINT64 Lbas[] = {1, Blocks - 1, 34, Blocks - 34, 0, 0, 2};
    std::memcpy(H + 24, Lbas, sizeof(Lbas));
    UINT32 Tail[] = {128, 128, Crc32(Entries, 128 * 128)};
    std::memcpy(H + 80, Tail, sizeof(Tail));
    UINT32 HeaderCrc = Crc32(H, 92);
    std::memcpy(H + 16, &HeaderCrc, 4);
    std::copy(Part.begin(), Part.end(), Disk.begin() + FirstPartitionLba * 512);
    std::string Path = PathIn(Name);
    WriteFile(Path, Disk);
    return Path;
  }

  // An MBR disk with the partition as primary entry Slot (0-based).
  std::string MakeMbrDisk(const std::string &Name, const std::string &PartitionImage, UINT32 Signature,
                          UINT32 Slot = 0) {
    std::vector<UINT8> Part = ReadAll(PartitionImage);
    UINT32 PartBlocks = static_cast<UINT32>((Part.size() + 511) / 512);
    std::vector<UINT8> Disk((FirstPartitionLba + PartBlocks) * 512);
    std::memcpy(&Disk[440], &Signature, 4);
    UINT8 *E = &Disk[446 + 16 * Slot];
    E[4] = 0x0C;
    UINT32 Range[2] = {static_cast<UINT32>(FirstPartitionLba), PartBlocks};
    std::memcpy(E + 8, Range, 8);
    Disk[510] = 0x55;
    Disk[511] = 0xAA;
    std::copy(Part.begin(), Part.end(), Disk.begin() + FirstPartitionLba * 512);
    std::string Path = PathIn(Name);
    WriteFile(Path, Disk);
    return Path;
  }

  std::string Scratch;
};
