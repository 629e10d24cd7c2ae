// elf2pe against small ELF files built here: the image is read back the way
// a firmware loader reads it (headers, sections, base relocations applied at
// another address), so a missing, misplaced or wrongly valued relocation
// shows as a wrong word after loading.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Tools/elf2pe/Elf2Pe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads a value at any byte offset, aligned or not, by copying. A read that would pass the end
// gives zero, so a short image shows up as wrong values in the checks.
template <typename T>
T Get(const Bytes &B, size_t Off) {
  T V{};
  if (Off + sizeof(T) <= B.size()) std::memcpy(&V, B.data() + Off, sizeof(T));
  return V;
}

// A small ELF writer: sections with contents, plus .rela.dyn, .dynsym and
// .dynstr made from the relocations and symbols a test adds.
struct ElfFixture {
  // Size counts only for SHT_NOBITS; for other types Build takes the size from Data.
  struct Section {
    std::string Name;
    uint32_t Type;
    uint64_t Flags;
    uint64_t Addr;
    Bytes Data;
    uint64_t Size;  // for NOBITS
  };
  struct Reloc {
    uint64_t Offset;
    uint32_t Type;
    std::string Symbol;  // empty: no symbol
    // Build stores this in the relocation record only and leaves the target word in the section as
    // it was, so the converter has to carry the value over.
    int64_t Addend;
  };

  std::vector<Section> Sections;
  std::vector<Reloc> Relocs;
  // Names that go into .dynsym without any relocation referring to them.
  std::vector<std::string> UndefinedSymbols;
  uint16_t ElfType = ET_DYN;
  uint16_t Machine = EM_AARCH64;
  // Lies inside the .text of Typical, which covers 0x1000 up to 0x1040. A test that moves .text
  // has to move this too.
  uint64_t Entry = 0x1010;

  // The usual shape: code, data spanning two pages, zero-filled data.
  static ElfFixture Typical() {
    ElfFixture F;
    Bytes Code(0x40);
    // Each byte differs from its neighbours, so shifted code is noticed: 0x1000 holds 0xA0 and
    // 0x103F holds 0xDF.
    for (size_t i = 0; i < Code.size(); ++i) Code[i] = uint8_t(0xA0 + i);
    F.Sections.push_back({".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x1000, Code, 0});
    // 0x1100 bytes from 0x2000 end at 0x3100, exactly where .bss begins, and reach into a second
    // page.
    Bytes Data(0x1100, 0);
    Data[0x80] = 0x5A;  // a plain byte that must survive conversion
    F.Sections.push_back({".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 0x2000, Data, 0});
    F.Sections.push_back({".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0x3100, {}, 0x200});
    // Kept in ascending order of offset, because a test compares this order with the order in
    // which the loader applies the fixups.
    F.Relocs = {{0x2000, R_AARCH64_RELATIVE, "", 0x1010},
                {0x2008, R_AARCH64_RELATIVE, "", 0x2080},
                {0x2010, R_AARCH64_RELATIVE, "", 0x3100},
                {0x2FF8, R_AARCH64_RELATIVE, "", 0x1030},  // last word of its page
                {0x3008, R_AARCH64_RELATIVE, "", 0x1020}};
    return F;
  }

  // Works in dependency order: symbols first, since relocations need their indexes, then section
  // headers, names, contents and file offsets. The ELF header is filled in once the position of
  // the section table is known. Nothing in the fixture changes, so it can be built repeatedly.
  Bytes Build() const {
    std::vector<std::string> SymNames;
    for (const auto &R : Relocs)
      if (!R.Symbol.empty()) SymNames.push_back(R.Symbol);
    for (const auto &S : UndefinedSymbols) SymNames.push_back(S);
    // Offset 0 of an ELF string table is the empty name, so real names start at 1.
    std::string DynStr(1, '\0');
    // Entry 0 is the reserved null symbol. The first real symbol gets index 1, and index 0 is left
    // for relocations without a symbol.
    Bytes DynSym(sizeof(Elf64_Sym), 0);
    std::map<std::string, uint32_t> SymIndex;
    for (const auto &N : SymNames) {
      // A name used by several relocations gets one symbol entry that they share.
      if (SymIndex.count(N)) continue;
      Elf64_Sym Sym{};
      Sym.st_name = uint32_t(DynStr.size());
      Sym.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT);
      // Symbols named by relocations are undefined too, just like those in UndefinedSymbols.
      Sym.st_shndx = SHN_UNDEF;
      DynStr += N + '\0';
      SymIndex[N] = uint32_t(DynSym.size() / sizeof(Elf64_Sym));
      DynSym.resize(DynSym.size() + sizeof(Sym));
      std::memcpy(DynSym.data() + DynSym.size() - sizeof(Sym), &Sym, sizeof(Sym));
    }
    Bytes Rela;
    for (const auto &R : Relocs) {
      // Every non-empty name was entered in SymIndex above, so the lookup does not add a new zero
      // index here.
      Elf64_Rela E{R.Offset, ELF64_R_INFO(R.Symbol.empty() ? 0 : SymIndex[R.Symbol], R.Type), R.Addend};
      Rela.resize(Rela.size() + sizeof(E));
      std::memcpy(Rela.data() + Rela.size() - sizeof(E), &E, sizeof(E));
    }

    // Section list: null, the test's sections, the dynamic records, names.
    struct Out {
      Elf64_Shdr H;
      Bytes Data;
      std::string Name;
    };
    // Starts with one zeroed element, the null section header that ELF requires at index 0.
    std::vector<Out> All(1);
    for (const auto &S : Sections) {
      Out O{};
      O.H.sh_type = S.Type;
      O.H.sh_flags = S.Flags;
      O.H.sh_addr = S.Addr;
      // A NOBITS section has a size in memory but no bytes in the file, so its size cannot come
      // from Data.
      O.H.sh_size = S.Type == SHT_NOBITS ? S.Size : S.Data.size();
      O.H.sh_addralign = 8;
      O.Data = S.Data;
      O.Name = S.Name;
      All.push_back(O);
    }
    // Computed before the pushes, so it must match their order: .rela.dyn takes the next index,
    // then .dynsym, then .dynstr. With the three sections of Typical these are 4, 5 and 6.
    const uint32_t DynSymIndex = uint32_t(All.size() + 1), DynStrIndex = uint32_t(All.size() + 2);
    Out RelaOut{};
    // The link field names the symbol table the records refer to. The file offset stays 0 until
    // the contents are laid out. The address is well above the sections of Typical, which end at
    // 0x3300.
    RelaOut.H = {0, SHT_RELA, SHF_ALLOC, 0x8000, 0, Rela.size(), DynSymIndex, 0, 8, sizeof(Elf64_Rela)};
    RelaOut.Data = Rela;
    RelaOut.Name = ".rela.dyn";
    Out SymOut{};
    // Links to the string table; the 1 after it is the index of the first non-local symbol, as
    // only the null entry is local.
    SymOut.H = {0, SHT_DYNSYM, SHF_ALLOC, 0x9000, 0, DynSym.size(), DynStrIndex, 1, 8, sizeof(Elf64_Sym)};
    SymOut.Data = DynSym;
    SymOut.Name = ".dynsym";
    Out StrOut{};
    StrOut.H = {0, SHT_STRTAB, SHF_ALLOC, 0xA000, 0, DynStr.size(), 0, 0, 1, 0};
    StrOut.Data.assign(DynStr.begin(), DynStr.end());
    StrOut.Name = ".dynstr";
    All.push_back(RelaOut);
    All.push_back(SymOut);
    All.push_back(StrOut);
    Out Names{};
    Names.Name = ".shstrtab";
    // Added before the names are collected so that the table also holds its own name. It has to
    // stay last, because back() and e_shstrndx rely on that.
    All.push_back(Names);
    std::string ShStr(1, '\0');
    for (auto &O : All) {
      if (O.Name.empty()) continue;
      O.H.sh_name = uint32_t(ShStr.size());
      ShStr += O.Name + '\0';
    }
    // The contents can be set only now, when the loop has added every name.
    All.back().H.sh_type = SHT_STRTAB;
    All.back().H.sh_size = ShStr.size();
    All.back().Data.assign(ShStr.begin(), ShStr.end());

    Bytes File(sizeof(Elf64_Ehdr), 0);
    for (auto &O : All) {
      // Sections without contents, such as the null one and .bss, keep offset 0 and take no room
      // in the file.
      if (O.Data.empty()) continue;
      // Rounds up to a multiple of 16, for example 0x69 to 0x70, and leaves an exact multiple
      // alone.
      File.resize((File.size() + 15) & ~size_t(15));
      O.H.sh_offset = File.size();
      File.insert(File.end(), O.Data.begin(), O.Data.end());
    }
    File.resize((File.size() + 7) & ~size_t(7));
    Elf64_Ehdr E{};
    std::memcpy(E.e_ident, ELFMAG, SELFMAG);
    E.e_ident[EI_CLASS] = ELFCLASS64;
    E.e_ident[EI_DATA] = ELFDATA2LSB;
    E.e_ident[EI_VERSION] = EV_CURRENT;
    E.e_type = ElfType;
    E.e_machine = Machine;
    E.e_version = EV_CURRENT;
    E.e_entry = Entry;
    // Must be read after the rounding and before the section headers are appended, since it is
    // where they start.
    E.e_shoff = File.size();
    E.e_ehsize = sizeof(Elf64_Ehdr);
    E.e_shentsize = sizeof(Elf64_Shdr);
    // Only sections are counted; no program headers are written, so the converter has to work from
    // the section table.
    E.e_shnum = uint16_t(All.size());
    E.e_shstrndx = uint16_t(All.size() - 1);
    // Overwrites the zero bytes reserved at the start of the file.
    std::memcpy(File.data(), &E, sizeof(E));
    for (const auto &O : All) {
      File.resize(File.size() + sizeof(Elf64_Shdr));
      std::memcpy(File.data() + File.size() - sizeof(Elf64_Shdr), &O.H, sizeof(Elf64_Shdr));
    }
    return File;
  }
};

// The parts of a PE32+ image a UEFI loader uses.
struct PeView {
  struct Section {
    std::string Name;
    uint32_t VirtualSize, Rva, RawSize, RawOffset, Flags;
  };
  // The zero defaults are what a test sees when the constructor gives up early.
  uint16_t Machine = 0, Characteristics = 0, Magic = 0, Subsystem = 0;
  uint32_t Entry = 0, SectionAlignment = 0, FileAlignment = 0, SizeOfImage = 0, SizeOfHeaders = 0;
  uint32_t RelocRva = 0, RelocSize = 0;
  uint64_t ImageBase = 0;
  std::vector<Section> Sections;

  // Returns without an error on a bad signature, leaving zeros and no sections, so the caller's
  // own checks fail.
  explicit PeView(const Bytes &Image) {
    if (Image.size() < 0x40 || Image[0] != 'M' || Image[1] != 'Z') return;
    // The DOS header keeps the file offset of the PE signature at 0x3C.
    const uint32_t Pe = Get<uint32_t>(Image, 0x3C);
    if (Get<uint32_t>(Image, Pe) != 0x00004550) return;
    Machine = Get<uint16_t>(Image, Pe + 4);
    const uint16_t Count = Get<uint16_t>(Image, Pe + 6);
    const uint16_t OptSize = Get<uint16_t>(Image, Pe + 20);
    Characteristics = Get<uint16_t>(Image, Pe + 22);
    // Skips the 4-byte signature and the 20-byte file header.
    const size_t Opt = Pe + 24;
    Magic = Get<uint16_t>(Image, Opt);
    Entry = Get<uint32_t>(Image, Opt + 16);
    // In PE32+ this is a 64-bit field at offset 24, unlike in PE32.
    ImageBase = Get<uint64_t>(Image, Opt + 24);
    SectionAlignment = Get<uint32_t>(Image, Opt + 32);
    FileAlignment = Get<uint32_t>(Image, Opt + 36);
    SizeOfImage = Get<uint32_t>(Image, Opt + 56);
    SizeOfHeaders = Get<uint32_t>(Image, Opt + 60);
    Subsystem = Get<uint16_t>(Image, Opt + 68);
    // PE32+ data directories start at offset 112 with 8 bytes each, and number 5 is the base
    // relocation table. Its address is at 152 and its size at 156.
    RelocRva = Get<uint32_t>(Image, Opt + 112 + 5 * 8);
    RelocSize = Get<uint32_t>(Image, Opt + 112 + 5 * 8 + 4);
    for (uint16_t i = 0; i < Count; ++i) {
      // Section headers are 40 bytes each and follow the optional header, whose length is taken
      // from the file header, not assumed.
      const size_t H = Opt + OptSize + i * 40u;
      Section S;
      // A name of exactly 8 characters has no terminating zero, so the length is capped at 8.
      S.Name.assign(reinterpret_cast<const char *>(Image.data() + H),
                    strnlen(reinterpret_cast<const char *>(Image.data() + H), 8));
      S.VirtualSize = Get<uint32_t>(Image, H + 8);
      S.Rva = Get<uint32_t>(Image, H + 12);
      S.RawSize = Get<uint32_t>(Image, H + 16);
      S.RawOffset = Get<uint32_t>(Image, H + 20);
      S.Flags = Get<uint32_t>(Image, H + 36);
      Sections.push_back(S);
    }
  }

  // The pointer refers into Sections and is valid only while this PeView lives and the vector is
  // unchanged. An unknown name gives null.
  const Section *Find(const std::string &Name) const {
    for (const auto &S : Sections)
      if (S.Name == Name) return &S;
    return nullptr;
  }
};

// Loads the image at LoadAddress the way firmware does: sections copied to
// their RVAs, zero fill, DIR64 fixups by the load delta. Records the fixed-up
// RVAs and fails the test on an entry type other than ABSOLUTE or DIR64.
Bytes LoadImage(const Bytes &Image, uint64_t LoadAddress, std::vector<uint32_t> *FixedRvas) {
  PeView Pe(Image);
  Bytes Memory(Pe.SizeOfImage, 0);
  std::memcpy(Memory.data(), Image.data(), std::min<size_t>(Pe.SizeOfHeaders, Image.size()));
  for (const auto &S : Pe.Sections) {
    EXPECT_LE(uint64_t(S.Rva) + S.VirtualSize, Memory.size()) << S.Name;
    EXPECT_LE(uint64_t(S.RawOffset) + S.RawSize, Image.size()) << S.Name;
    // Takes the smaller size because either can be larger: file data may be padded past the
    // section, and the section may have a zero tail missing from the file. For .data in Typical,
    // 0x1300 of the 0x2000 file bytes are copied.
    std::memcpy(Memory.data() + S.Rva, Image.data() + S.RawOffset, std::min(S.VirtualSize, S.RawSize));
  }
  // Unsigned arithmetic wraps, so a load address below the image base gives the right result too.
  const uint64_t Delta = LoadAddress - Pe.ImageBase;
  for (uint32_t Off = 0; Off + 8 <= Pe.RelocSize;) {
    // Read from Memory, not from the file, so .reloc itself must have arrived at its RVA.
    const uint32_t Page = Get<uint32_t>(Memory, Pe.RelocRva + Off);
    const uint32_t Size = Get<uint32_t>(Memory, Pe.RelocRva + Off + 4);
    EXPECT_EQ(Page % 0x1000, 0u);
    EXPECT_EQ(Size % 4, 0u);
    // A block is at least its 8-byte header. A size of 0 would keep Off in place and loop forever.
    if (Size < 8) {
      ADD_FAILURE() << "relocation block of size " << Size;
      break;
    }
    for (uint32_t E = 8; E < Size; E += 2) {
      // The top 4 bits are the type and the low 12 the offset in the page: 0xA008 in page 0x3000
      // is type 10 at RVA 0x3008.
      const uint16_t Entry = Get<uint16_t>(Memory, Pe.RelocRva + Off + E);
      const uint16_t Type = Entry >> 12;
      // ABSOLUTE entries only pad a block and must not change memory.
      if (Type == 0) continue;
      EXPECT_EQ(Type, 10) << "entry type";
      const uint32_t Rva = Page + (Entry & 0xFFF);
      Bytes::value_type *Word = Memory.data() + Rva;
      uint64_t V;
      std::memcpy(&V, Word, 8);
      V += Delta;
      std::memcpy(Word, &V, 8);
      if (FixedRvas) FixedRvas->push_back(Rva);
    }
    Off += Size;
  }
  return Memory;
}

TEST(Elf2PeTest, HeadersDescribeALoadablePe32PlusImage) {
  for (uint16_t Subsystem : {elf2pe::kSubsystemEfiApplication, elf2pe::kSubsystemEfiBootServiceDriver}) {
    SCOPED_TRACE(Subsystem);
    elf2pe::Result R = elf2pe::Convert(ElfFixture::Typical().Build(), {Subsystem, 0});
    ASSERT_EQ(R.Error, "");
    PeView Pe(R.Image);
    EXPECT_EQ(Pe.Machine, 0xAA64);
    EXPECT_EQ(Pe.Magic, 0x20B);
    EXPECT_EQ(Pe.Subsystem, Subsystem);
    EXPECT_EQ(Pe.Characteristics & 0x0001, 0) << "relocations-stripped must stay clear";
    EXPECT_NE(Pe.Characteristics & 0x0002, 0) << "executable image";
    EXPECT_EQ(Pe.SectionAlignment, 0x1000u);
    EXPECT_EQ(Pe.FileAlignment, 0x1000u);
    EXPECT_EQ(Pe.SizeOfHeaders, 0x1000u);
    EXPECT_EQ(Pe.Entry, 0x1010u);

    // .bss gets no section of its own; it becomes the tail of .data.
    ASSERT_EQ(Pe.Sections.size(), 3u);
    const auto *Text = Pe.Find(".text");
    const auto *Data = Pe.Find(".data");
    const auto *Reloc = Pe.Find(".reloc");
    ASSERT_TRUE(Text && Data && Reloc);
    EXPECT_EQ(Text->Rva, 0x1000u);
    EXPECT_EQ(Text->Flags, 0x60000020u) << "code, execute, read";
    EXPECT_EQ(Data->Rva, 0x2000u);
    // .bss ends at 0x3300, and 0x3300 - 0x2000 = 0x1300.
    EXPECT_EQ(Data->VirtualSize, 0x1300u) << "data and the zero-filled tail";
    EXPECT_EQ(Data->RawSize, 0x2000u) << "initialized bytes rounded to the file alignment";
    EXPECT_EQ(Data->Flags & 0xE0000000u, 0xC0000000u) << "read, write, not execute";
    // The end of .data at 0x3300, rounded up to the next page.
    EXPECT_EQ(Reloc->Rva, 0x4000u);
    EXPECT_EQ(Pe.RelocRva, Reloc->Rva);
    EXPECT_EQ(Pe.RelocSize, Reloc->VirtualSize);
    // The relocation data fits in the single page at 0x4000, so the image ends at 0x5000.
    EXPECT_EQ(Pe.SizeOfImage, 0x5000u);
    for (const auto &S : Pe.Sections) {
      EXPECT_EQ(S.Rva % 0x1000, 0u) << S.Name;
      EXPECT_EQ(S.RawOffset % 0x1000, 0u) << S.Name;
    }
    // Section bytes arrive unchanged at their RVAs.
    Bytes Memory = LoadImage(R.Image, 0, nullptr);
    // Image base and load address are both 0 here, so the fixups add nothing.
    EXPECT_EQ(Memory[0x1000], 0xA0);
    EXPECT_EQ(Memory[0x103F], 0xDF);
    EXPECT_EQ(Memory[0x2080], 0x5A);
  }
}

// Every R_AARCH64_RELATIVE must become exactly one DIR64 entry, and after a
// loader applies the entries at any address each word must hold that
// address plus the addend, which the ELF keeps only in the record.
TEST(Elf2PeTest, RelativeRelocationsLoadCorrectlyAtAnyAddress) {
  const ElfFixture F = ElfFixture::Typical();
  for (uint64_t ImageBase : {uint64_t(0), uint64_t(0x10000000)}) {
    // Covers an address above 4 GB, which shows up truncated words, and a load at the image base.
    // There the delta is 0, so the words in the file must already hold base plus addend.
    for (uint64_t Load : {uint64_t(0x40000000), uint64_t(0x7ff654321000), ImageBase}) {
      SCOPED_TRACE(testing::Message() << "base " << std::hex << ImageBase << " load " << Load);
      elf2pe::Result R = elf2pe::Convert(F.Build(), {elf2pe::kSubsystemEfiApplication, ImageBase});
      ASSERT_EQ(R.Error, "");
      EXPECT_EQ(R.RelocationCount, F.Relocs.size());
      std::vector<uint32_t> Fixed;
      Bytes Memory = LoadImage(R.Image, Load, &Fixed);
      std::vector<uint32_t> Want;
      for (const auto &Rel : F.Relocs) {
        Want.push_back(uint32_t(Rel.Offset));
        // The first record has addend 0x1010, so loading at 0x40000000 must give 0x40001010.
        EXPECT_EQ(Get<uint64_t>(Memory, Rel.Offset), Load + uint64_t(Rel.Addend)) << "word at " << Rel.Offset;
      }
      // Comparing whole lists also catches a fixup applied twice or one nobody asked for, which
      // the word checks alone could miss when the delta is 0.
      EXPECT_EQ(Fixed, Want);
    }
  }
}

TEST(Elf2PeTest, RelocationBlocksArePaddedPerPage) {
  ElfFixture F = ElfFixture::Typical();
  // Four fixups in the first data page, one in the second.
  elf2pe::Result R = elf2pe::Convert(F.Build(), {});
  ASSERT_EQ(R.Error, "");
  PeView Pe(R.Image);
  const auto *Reloc = Pe.Find(".reloc");
  ASSERT_NE(Reloc, nullptr);
  // Looks at the bytes in the file, because LoadImage skips padding and would not show how the
  // blocks are laid out.
  const size_t At = Reloc->RawOffset;
  EXPECT_EQ(Get<uint32_t>(R.Image, At), 0x2000u);
  EXPECT_EQ(Get<uint32_t>(R.Image, At + 4), 16u) << "8 + 4 entries";
  EXPECT_EQ(Get<uint16_t>(R.Image, At + 8), 0xA000);
  // The fourth entry, at 8 + 3 * 2 = 14, is for 0x2FF8, the last word that still belongs to this
  // page.
  EXPECT_EQ(Get<uint16_t>(R.Image, At + 14), 0xAFF8);
  EXPECT_EQ(Get<uint32_t>(R.Image, At + 16), 0x3000u);
  // One entry ends at 10 bytes, and the padding brings the block to a multiple of 4.
  EXPECT_EQ(Get<uint32_t>(R.Image, At + 20), 12u) << "8 + 1 entry + 1 padding entry";
  EXPECT_EQ(Get<uint16_t>(R.Image, At + 24), 0xA008);
  EXPECT_EQ(Get<uint16_t>(R.Image, At + 26), 0x0000) << "ABSOLUTE padding";
  // 16 + 12, so the directory size counts the blocks only and not the fill up to the file
  // alignment.
  EXPECT_EQ(Pe.RelocSize, 28u);
}

TEST(Elf2PeTest, ImageWithoutFixupsStillHasAValidRelocationDirectory) {
  ElfFixture F = ElfFixture::Typical();
  F.Relocs.clear();
  elf2pe::Result R = elf2pe::Convert(F.Build(), {});
  ASSERT_EQ(R.Error, "");
  PeView Pe(R.Image);
  EXPECT_NE(Pe.RelocSize, 0u);
  std::vector<uint32_t> Fixed;
  // LoadImage checks the block format as it walks, so the directory has to be well formed and not
  // just non-empty.
  LoadImage(R.Image, 0x40000000, &Fixed);
  EXPECT_TRUE(Fixed.empty());
}

struct RejectCase {
  const char *What;
  // A plain function pointer, so the lambdas in the table cannot capture; they alter only the
  // fixture passed in.
  void (*Change)(ElfFixture &);
  // Each part must occur somewhere in the error text; the rest of the wording is free.
  std::vector<std::string> MessageParts;
};

TEST(Elf2PeTest, RejectsWhatABaseRelocationCannotExpress) {
  const RejectCase Cases[] = {
      {"symbol relocation",
       [](ElfFixture &F) {
         F.Relocs.push_back({0x2020, R_AARCH64_GLOB_DAT, "fdt_external", 0});
       },
       {"R_AARCH64_GLOB_DAT", "fdt_external", "0x2020"}},
      {"absolute relocation against a symbol",
       [](ElfFixture &F) {
         F.Relocs.push_back({0x2018, R_AARCH64_ABS64, "gTable", 8});
       },
       {"R_AARCH64_ABS64", "gTable"}},
      {"unknown relocation type",
       [](ElfFixture &F) {
         F.Relocs.push_back({0x2018, 4242, "", 0});
       },
       {"relocation type 4242"}},
      {"undefined symbol",
       [](ElfFixture &F) { F.UndefinedSymbols.push_back("missing_routine"); },
       {"missing_routine", "undefined"}},
      {"relocation in code",
       [](ElfFixture &F) {
         // Inside .text, which has no write flag.
         F.Relocs.push_back({0x1008, R_AARCH64_RELATIVE, "", 0});
       },
       {"read-only", ".text"}},
      {"relocation in zero-filled data",
       [](ElfFixture &F) {
         // Inside .bss, which runs from 0x3100 to 0x3300. It shares a page with .data but has no
         // bytes in the file to hold the value.
         F.Relocs.push_back({0x3180, R_AARCH64_RELATIVE, "", 0});
       },
       {"initialized data"}},
      {"relocation outside the image",
       [](ElfFixture &F) {
         // In the gap between the end of .bss at 0x3300 and .rela.dyn at 0x8000, so no section
         // contains it.
         F.Relocs.push_back({0x7000, R_AARCH64_RELATIVE, "", 0});
       },
       {"outside"}},
      {"fixed-address executable", [](ElfFixture &F) { F.ElfType = ET_EXEC; }, {"position-independent"}},
      {"other machine", [](ElfFixture &F) { F.Machine = EM_X86_64; }, {"not AArch64"}},
      {"section over the headers",
       [](ElfFixture &F) {
         F.Sections[0].Addr = 0;
         // Moved along with .text so that the entry point stays in code and the overlap with the
         // headers is the only fault.
         F.Entry = 0x10;
       },
       {"headers"}},
      {"code and data in one page",
       [](ElfFixture &F) {
         F.Sections[0].Flags = SHF_ALLOC | SHF_WRITE;
         F.Sections[1].Flags |= SHF_EXECINSTR;
         // Starts right where .text ends, 0x1000 + 0x40, so both lie in the page at 0x1000 with
         // different access rights. .bss moves to 0x2140 to stay directly behind.
         F.Sections[1].Addr = 0x1040;
         F.Sections[2].Addr = 0x2140;
         // The offsets belong to the usual layout and would give further reasons for rejection
         // here.
         F.Relocs.clear();
       },
       {"shares a page"}},
      {"entry outside code", [](ElfFixture &F) { F.Entry = 0x2000; }, {"entry point", "0x2000"}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    // A new fixture for each case keeps one change from leaking into the next.
    ElfFixture F = ElfFixture::Typical();
    C.Change(F);
    elf2pe::Result R = elf2pe::Convert(F.Build(), {});
    EXPECT_TRUE(R.Image.empty());
    ASSERT_NE(R.Error, "");
    for (const auto &Part : C.MessageParts) EXPECT_NE(R.Error.find(Part), std::string::npos) << R.Error;
  }
}

TEST(Elf2PeTest, TruncatedInputIsReportedNotRead) {
  const Bytes Full = ElfFixture::Typical().Build();
  // The cuts leave nothing, only the identification bytes, only the ELF header, half the file, and
  // all but one byte. The section table ends the file, so the last cut damages just its final
  // header.
  for (size_t Keep : {size_t(0), size_t(16), sizeof(Elf64_Ehdr), Full.size() / 2, Full.size() - 1}) {
    SCOPED_TRACE(Keep);
    // A separate copy of exactly Keep bytes, so the data after the cut is not there to be picked
    // up by accident.
    Bytes Cut(Full.begin(), Full.begin() + Keep);
    elf2pe::Result R = elf2pe::Convert(Cut, {});
    EXPECT_TRUE(R.Image.empty());
    EXPECT_NE(R.Error, "");
  }
}

}  // namespace
