// ELF64 (static PIE, AArch64) to PE32+ conversion. ELF virtual addresses are
// used unchanged as image RVAs, so the ELF must be linked at 0 with its first
// section at or above 0x1000 (Platform/AArch64/Image.lds does this); the
// first page of the file holds the PE headers.
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "Elf2Pe.h"

namespace elf2pe {
namespace {

// Serves as section alignment, file alignment and size of the header area at once.
// WriteRelocSection also relies on it being the 4 KiB span that one base-relocation block covers,
// so it cannot be changed on its own.
constexpr uint32_t kPage = 0x1000;
constexpr uint16_t kMachineArm64 = 0xAA64;
constexpr uint32_t kPeHeaderOffset = 0x40;
constexpr uint32_t kCoffHeaderSize = 20;
// The 112 bytes of fixed PE32+ fields plus 16 directories of 8 bytes each give 240.
constexpr uint32_t kOptionalHeaderSize = 240;  // PE32+ with 16 data directories
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kBaseRelocDirectory = 5;
constexpr uint16_t kRelBasedAbsolute = 0;
constexpr uint16_t kRelBasedDir64 = 10;

constexpr uint32_t kScnCode = 0x00000020;
constexpr uint32_t kScnInitializedData = 0x00000040;
constexpr uint32_t kScnUninitializedData = 0x00000080;
constexpr uint32_t kScnDiscardable = 0x02000000;
constexpr uint32_t kScnExecute = 0x20000000;
constexpr uint32_t kScnRead = 0x40000000;
constexpr uint32_t kScnWrite = 0x80000000;

constexpr uint32_t kShtRelr = 19;

std::string Hex(uint64_t V) {
  char Buf[24];
  std::snprintf(Buf, sizeof Buf, "%#llx", static_cast<unsigned long long>(V));
  return Buf;
}

// Works only for a power-of-two Alignment, because it clears the low bits with a mask. For
// example, 0x1234 aligned to 0x1000 becomes 0x2000, while 0x2000 stays as it is.
uint64_t AlignUp(uint64_t Value, uint64_t Alignment) { return (Value + Alignment - 1) & ~(Alignment - 1); }

// The Put helpers store the low byte first whatever the host byte order is. They overwrite
// existing bytes and do not grow B, so the caller must have sized the buffer to cover Off plus the
// width.
void Put16(std::vector<uint8_t> &B, size_t Off, uint16_t V) {
  for (int i = 0; i < 2; ++i) B[Off + i] = uint8_t(V >> (8 * i));
}
void Put32(std::vector<uint8_t> &B, size_t Off, uint32_t V) {
  for (int i = 0; i < 4; ++i) B[Off + i] = uint8_t(V >> (8 * i));
}
void Put64(std::vector<uint8_t> &B, size_t Off, uint64_t V) {
  for (int i = 0; i < 8; ++i) B[Off + i] = uint8_t(V >> (8 * i));
}

// The names only make error messages readable. A nullptr result tells ApplyRelocations to print
// the number instead.
const char *RelocationName(uint32_t Type) {
  switch (Type) {
    case R_AARCH64_ABS64:
      return "R_AARCH64_ABS64";
    case R_AARCH64_ABS32:
      return "R_AARCH64_ABS32";
    case R_AARCH64_COPY:
      return "R_AARCH64_COPY";
    case R_AARCH64_GLOB_DAT:
      return "R_AARCH64_GLOB_DAT";
    case R_AARCH64_JUMP_SLOT:
      return "R_AARCH64_JUMP_SLOT";
    case R_AARCH64_RELATIVE:
      return "R_AARCH64_RELATIVE";
    case R_AARCH64_TLS_DTPMOD:
      return "R_AARCH64_TLS_DTPMOD";
    case R_AARCH64_TLS_DTPREL:
      return "R_AARCH64_TLS_DTPREL";
    case R_AARCH64_TLS_TPREL:
      return "R_AARCH64_TLS_TPREL";
    case R_AARCH64_TLSDESC:
      return "R_AARCH64_TLSDESC";
    case R_AARCH64_IRELATIVE:
      return "R_AARCH64_IRELATIVE";
    default:
      return nullptr;
  }
}

// One PE section: a page-aligned run of ELF sections with compatible access.
struct PeSection {
  std::string Name;
  // Equal to the ELF address of the first member section, and a multiple of kPage because
  // CollectSections refuses to start a run anywhere else.
  uint64_t Rva = 0;
  // Rva <= InitializedEnd <= End. With .data at 0x5000 of size 0x234 followed by .bss at 0x6000 of
  // size 0x100, InitializedEnd is 0x5234 and End is 0x6100; the bytes between them take no space
  // of their own in the file.
  uint64_t InitializedEnd = 0;  // end of the bytes that come from the file
  uint64_t End = 0;             // end including zero-filled (NOBITS) tail
  bool Execute = false;
  bool Write = false;
  uint32_t FileOffset = 0;
  // Initialized bytes rounded up to whole pages. It is 0 for a run made only of NOBITS sections,
  // which then has no file data.
  uint32_t RawSize = 0;
};

// Holds the state of one conversion. The ELF is parsed into section headers, these are grouped
// into page-aligned PE sections, their bytes are copied into the image and patched, and the
// relocation table and headers are added last. Each step reads what earlier steps stored in the
// members, so the order in Run is part of the design.
class Converter {
 public:
  // The ELF bytes are only viewed, not copied, so they must outlive the converter.
  Converter(std::span<const uint8_t> Elf, const Options &Opts) : Elf_(Elf), Opts_(Opts) {}

  // Stops at the first step that fails and returns its message with an empty Image. On success the
  // image buffer is moved out, so an object serves a single run.
  Result Run() {
    Result R;
    if (!ParseHeader() || !CollectSections() || !Layout() || !ApplyRelocations() || !CheckDynamicSymbols() ||
        !CheckEntry()) {
      R.Error = Error_;
      return R;
    }
    // The relocation section must come before the headers, which record its address and size and
    // checksum the finished file.
    WriteRelocSection();
    WriteHeaders();
    R.Image = std::move(Image_);
    R.RelocationCount = Fixups_.size();
    return R;
  }

 private:
  // Returns false so that a check can record its message and leave in one statement.
  bool Fail(std::string Message) {
    Error_ = std::move(Message);
    return false;
  }

  template <typename T>
  std::optional<T> Read(uint64_t Off) const {
    // Comparing with the remaining size, rather than adding sizeof(T) to Off, keeps a huge offset
    // from wrapping round. The memcpy below also allows for an unaligned Off.
    if (Off > Elf_.size() || Elf_.size() - Off < sizeof(T)) return std::nullopt;
    T V;
    std::memcpy(&V, Elf_.data() + Off, sizeof(T));
    return V;
  }

  bool InElf(uint64_t Off, uint64_t Size) const { return Off <= Elf_.size() && Size <= Elf_.size() - Off; }

  // Bad tables or indexes yield "?" instead of an error, since names do not affect the layout. The
  // strnlen limit stops an unterminated last string at the end of the table.
  std::string StringAt(const Elf64_Shdr &Table, uint64_t Index) const {
    if (Table.sh_type != SHT_STRTAB || Index >= Table.sh_size || !InElf(Table.sh_offset, Table.sh_size)) return "?";
    const char *Base = reinterpret_cast<const char *>(Elf_.data() + Table.sh_offset);
    size_t Len = strnlen(Base + Index, Table.sh_size - Index);
    return std::string(Base + Index, Len);
  }

  std::string SectionName(const Elf64_Shdr &S) const {
    if (Header_.e_shstrndx >= Sections_.size()) return "?";
    return StringAt(Sections_[Header_.e_shstrndx], S.sh_name);
  }

  // Fills Header_ and Sections_, on which the later steps depend. The machine and type checks come
  // after the class and byte-order check, because the fields are read as native Elf64 structures.
  bool ParseHeader() {
    auto H = Read<Elf64_Ehdr>(0);
    if (!H || std::memcmp(H->e_ident, ELFMAG, SELFMAG) != 0) return Fail("not an ELF file");
    Header_ = *H;
    if (H->e_ident[EI_CLASS] != ELFCLASS64 || H->e_ident[EI_DATA] != ELFDATA2LSB)
      return Fail("not a little-endian 64-bit ELF file");
    if (H->e_machine != EM_AARCH64)
      return Fail(std::string("ELF machine ") + std::to_string(H->e_machine) + " is not AArch64");
    if (H->e_type != ET_DYN) return Fail("ELF is not position-independent (type is not ET_DYN); link with -static-pie");
    if (H->e_shentsize != sizeof(Elf64_Shdr) || H->e_shnum == 0 ||
        !InElf(H->e_shoff, uint64_t(H->e_shnum) * sizeof(Elf64_Shdr)))
      return Fail("ELF section header table is missing or truncated");
    // Dereferencing the optional is valid here because the whole table was range-checked just
    // above.
    for (unsigned i = 0; i < H->e_shnum; ++i)
      Sections_.push_back(*Read<Elf64_Shdr>(H->e_shoff + i * sizeof(Elf64_Shdr)));
    if (H->e_phentsize == sizeof(Elf64_Phdr) && InElf(H->e_phoff, uint64_t(H->e_phnum) * sizeof(Elf64_Phdr))) {
      for (unsigned i = 0; i < H->e_phnum; ++i)
        if (Read<Elf64_Phdr>(H->e_phoff + i * sizeof(Elf64_Phdr))->p_type == PT_INTERP)
          return Fail("ELF asks for a program interpreter; link with --no-dynamic-linker");
    }
    return true;
  }

  // Sections that only serve a dynamic linker are read here but not loaded.
  static bool IsDynamicRecord(const Elf64_Shdr &S) {
    switch (S.sh_type) {
      case SHT_DYNAMIC:
      case SHT_DYNSYM:
      case SHT_RELA:
      case SHT_REL:
      case kShtRelr:
      case SHT_HASH:
      case SHT_GNU_HASH:
      case SHT_NOTE:
      case SHT_STRTAB:
      case SHT_GNU_versym:
      case SHT_GNU_verdef:
      case SHT_GNU_verneed:
        return true;
      default:
        return false;
    }
  }

  // Groups loadable sections into Pe_ and records in Members_ which run each belongs to. Empty
  // sections and dynamic-linker records are left out. Sorting by address first lets each section
  // be compared with only the last run for overlap and merging, and leaves Pe_ in ascending RVA
  // order.
  bool CollectSections() {
    std::vector<const Elf64_Shdr *> Loaded;
    for (const auto &S : Sections_)
      if ((S.sh_flags & SHF_ALLOC) && S.sh_size != 0 && !IsDynamicRecord(S)) Loaded.push_back(&S);
    std::sort(Loaded.begin(), Loaded.end(), [](auto *A, auto *B) { return A->sh_addr < B->sh_addr; });
    if (Loaded.empty()) return Fail("ELF has no loadable sections");

    for (const Elf64_Shdr *S : Loaded) {
      const std::string Name = SectionName(*S);
      const bool NoBits = S->sh_type == SHT_NOBITS;
      const bool Exec = S->sh_flags & SHF_EXECINSTR;
      const bool Write = S->sh_flags & SHF_WRITE;
      if (S->sh_flags & SHF_TLS)
        return Fail(std::string("section ") + Name + " holds thread-local data, which an image cannot have");
      if (S->sh_addr < kPage)
        return Fail(std::string("section ") + Name + " at " + Hex(S->sh_addr) +
                    " overlaps the PE headers page; link with Platform/AArch64/Image.lds");
      // PE headers and base relocations hold RVAs in 32 bits.
      if (S->sh_size > 0xFFFF0000ull || S->sh_addr + S->sh_size > 0xFFFF0000ull)
        return Fail(std::string("section ") + Name + " lies beyond 4 GiB");
      if (!NoBits && !InElf(S->sh_offset, S->sh_size)) return Fail(std::string("section ") + Name + " is truncated");
      if (!Pe_.empty() && S->sh_addr < Pe_.back().End)
        return Fail(std::string("section ") + Name + " at " + Hex(S->sh_addr) + " overlaps the one before it");

      const bool StartsPage = S->sh_addr % kPage == 0;
      // A page-aligned section opens a new run, except that NOBITS after a writable run extends
      // it, so .bss becomes the tail of .data. A section that starts inside a page must join the
      // previous run, since PE access rights apply to whole pages; the very first section has no
      // run to join and is rejected.
      if (Pe_.empty() || (StartsPage && !(NoBits && Pe_.back().Write))) {
        if (!StartsPage)
          return Fail(std::string("section ") + Name + " at " + Hex(S->sh_addr) + " does not start a page");
        PeSection P;
        // A PE section header has room for eight name bytes.
        P.Name = Name.substr(0, 8);
        P.Rva = S->sh_addr;
        P.InitializedEnd = NoBits ? S->sh_addr : S->sh_addr + S->sh_size;
        P.End = S->sh_addr + S->sh_size;
        P.Execute = Exec;
        P.Write = Write;
        Pe_.push_back(P);
      } else {
        PeSection &P = Pe_.back();
        // Only a joining section that needs more access than the run has is refused. Read-only
        // data that joins a code run is accepted and takes on the run's execute right.
        if (Exec && !P.Execute)
          return Fail(std::string("code section ") + Name + " shares a page with data section " + P.Name +
                      "; align it to a page");
        if (Write && !P.Write)
          return Fail(std::string("writable section ") + Name + " shares a page with read-only section " + P.Name +
                      "; align it to a page");
        if (!NoBits) {
          // A PE section has one block of file bytes at its start and zero fill after it, so
          // file-backed bytes cannot follow a zero-filled part of the same run.
          if (P.End > P.InitializedEnd)
            return Fail(std::string("section ") + Name + " follows zero-filled data in " + P.Name);
          P.InitializedEnd = S->sh_addr + S->sh_size;
        }
        P.End = S->sh_addr + S->sh_size;
      }
      // An index is stored rather than a pointer to the run, because Pe_ may reallocate as it
      // grows. The section pointer stays valid as Sections_ no longer changes.
      Members_.push_back({S, Pe_.size() - 1});
    }
    return true;
  }

  // Gives each run its file position and copies in the ELF bytes. File offsets fall behind RVAs
  // wherever a run has a zero-filled tail or addresses skip pages.
  bool Layout() {
    const size_t HeaderBytes =
        kPeHeaderOffset + 4 + kCoffHeaderSize + kOptionalHeaderSize + (Pe_.size() + 1) * kSectionHeaderSize;
    // The extra section counted above is .reloc. The fixed headers take 328 bytes and each section
    // header 40, so 93 runs plus .reloc fill 4088 bytes and still fit.
    if (HeaderBytes > kPage) return Fail("too many sections for one header page");
    uint32_t FileOffset = kPage;
    for (auto &P : Pe_) {
      P.FileOffset = FileOffset;
      P.RawSize = uint32_t(AlignUp(P.InitializedEnd - P.Rva, kPage));
      FileOffset += P.RawSize;
    }
    // Zeroing the whole buffer supplies the gaps between member sections, the page padding and the
    // header fields that WriteHeaders does not set.
    Image_.assign(FileOffset, 0);
    for (auto &[S, Index] : Members_) {
      if (S->sh_type == SHT_NOBITS) continue;
      const PeSection &P = Pe_[Index];
      std::memcpy(Image_.data() + P.FileOffset + (S->sh_addr - P.Rva), Elf_.data() + S->sh_offset, S->sh_size);
    }
    return true;
  }

  // Finds the file bytes holding the 8-byte word at Rva, or nullptr.
  const PeSection *SectionOf(uint64_t Rva) const {
    // The range includes the zero-filled tail, so a caller that needs bytes in the file must also
    // compare with InitializedEnd. Addresses in gaps between runs match nothing.
    for (const auto &P : Pe_)
      if (Rva >= P.Rva && Rva < P.End) return &P;
    return nullptr;
  }

  // Turns each R_AARCH64_RELATIVE record into a patched word in the image and an entry in Fixups_.
  // It needs the file offsets and buffer from Layout.
  bool ApplyRelocations() {
    for (const auto &S : Sections_) {
      if (!(S.sh_flags & SHF_ALLOC)) continue;  // link-time records, already resolved
      const std::string Name = SectionName(S);
      if (S.sh_type == SHT_REL) return Fail(Name + ": REL-format dynamic relocations are not supported");
      if (S.sh_type == kShtRelr)
        return Fail(Name + ": packed relative relocations are not supported; link without -z pack-relative-relocs");
      if (S.sh_type != SHT_RELA) continue;
      if (S.sh_entsize != sizeof(Elf64_Rela) || !InElf(S.sh_offset, S.sh_size))
        return Fail(Name + ": malformed relocation section");
      const Elf64_Shdr *SymTab = S.sh_link < Sections_.size() ? &Sections_[S.sh_link] : nullptr;
      for (uint64_t Off = 0; Off + sizeof(Elf64_Rela) <= S.sh_size; Off += sizeof(Elf64_Rela)) {
        const Elf64_Rela Rel = *Read<Elf64_Rela>(S.sh_offset + Off);
        const uint32_t Type = ELF64_R_TYPE(Rel.r_info);
        const uint32_t Sym = ELF64_R_SYM(Rel.r_info);
        if (Type == R_AARCH64_NONE) continue;
        // A relative relocation needs only the load address. Other types need a symbol lookup or
        // runtime support that a PE base relocation cannot express.
        if (Type != R_AARCH64_RELATIVE || Sym != 0) {
          const char *TypeName = RelocationName(Type);
          std::string What = TypeName ? TypeName : "relocation type " + std::to_string(Type);
          std::string Against = Sym != 0 ? (std::string(" against symbol '") + SymbolName(SymTab, Sym) + "'") : "";
          return Fail(std::string("dynamic relocation ") + What + " at " + Hex(Rel.r_offset) + Against +
                      " has no PE base-relocation form; only R_AARCH64_RELATIVE can be converted (give the symbol "
                      "hidden visibility and define it in the image)");
        }
        const PeSection *P = SectionOf(Rel.r_offset);
        // All eight bytes must exist in the file. With InitializedEnd at 0x5234, a word at 0x522C
        // is accepted and one at 0x5230 is not.
        if (!P || Rel.r_offset + 8 > P->InitializedEnd)
          return Fail(std::string("R_AARCH64_RELATIVE at ") + Hex(Rel.r_offset) +
                      " lies outside the image's initialized data");
        if (P->Execute || !P->Write)
          return Fail(std::string("R_AARCH64_RELATIVE at ") + Hex(Rel.r_offset) + " patches read-only section " +
                      P->Name + "; build with -fpie");
        // BFD ld keeps RELA addends only in the record, so the word itself is
        // written here with the value it has at the preferred base.
        Put64(Image_, P->FileOffset + (Rel.r_offset - P->Rva), Opts_.ImageBase + uint64_t(Rel.r_addend));
        // The RVA is kept for the .reloc table. For example, with ImageBase 0x10000000 and addend
        // 0x2340 the word holds 0x10002340, and a loader adds the difference between the actual
        // and preferred bases.
        Fixups_.push_back(uint32_t(Rel.r_offset));
      }
    }
    // WriteRelocSection needs ascending order to gather each page into one block, and the
    // duplicate check needs equal offsets side by side. A word listed twice would have the load
    // difference added twice.
    std::sort(Fixups_.begin(), Fixups_.end());
    if (std::adjacent_find(Fixups_.begin(), Fixups_.end()) != Fixups_.end())
      return Fail("two relocations patch the same word");
    return true;
  }

  // Used for error text only, so an unusable symbol table gives a number such as "#5" rather than
  // a second failure.
  std::string SymbolName(const Elf64_Shdr *SymTab, uint32_t Index) const {
    if (!SymTab || SymTab->sh_entsize != sizeof(Elf64_Sym)) return "#" + std::to_string(Index);
    auto Sym = Read<Elf64_Sym>(SymTab->sh_offset + uint64_t(Index) * sizeof(Elf64_Sym));
    if (!Sym || uint64_t(Index) * sizeof(Elf64_Sym) >= SymTab->sh_size || SymTab->sh_link >= Sections_.size())
      return "#" + std::to_string(Index);
    return StringAt(Sections_[SymTab->sh_link], Sym->st_name);
  }

  // Catches undefined symbols that no relocation mentions. Binding is not examined, so a weak
  // undefined symbol is rejected too.
  bool CheckDynamicSymbols() {
    for (const auto &S : Sections_) {
      if (S.sh_type != SHT_DYNSYM || S.sh_entsize != sizeof(Elf64_Sym) || !InElf(S.sh_offset, S.sh_size)) continue;
      // Entry 0 of an ELF symbol table is the reserved null symbol, which is always undefined.
      for (uint64_t i = 1; i < S.sh_size / sizeof(Elf64_Sym); ++i) {
        const Elf64_Sym Sym = *Read<Elf64_Sym>(S.sh_offset + i * sizeof(Elf64_Sym));
        if (Sym.st_shndx == SHN_UNDEF && Sym.st_name != 0)
          return Fail(std::string("symbol '") + SymbolName(&S, uint32_t(i)) +
                      "' is undefined in the image and would need a dynamic linker");
      }
    }
    return true;
  }

  // The ELF entry address is written to the PE header unchanged as an RVA, so it must fall in an
  // executable run.
  bool CheckEntry() {
    const PeSection *P = SectionOf(Header_.e_entry);
    if (!P || !P->Execute)
      return Fail(std::string("entry point ") + Hex(Header_.e_entry) + " is not in a code section");
    return true;
  }

  // Base-relocation blocks, one per page, each padded to 4 bytes with an
  // ABSOLUTE entry. An image without fixups still gets one no-op block so
  // that the directory exists and loaders treat the image as relocatable.
  void WriteRelocSection() {
    std::vector<uint8_t> Table;
    auto Emit16 = [&](uint16_t V) {
      Table.push_back(uint8_t(V));
      Table.push_back(uint8_t(V >> 8));
    };
    auto Emit32 = [&](uint32_t V) {
      Emit16(uint16_t(V));
      Emit16(uint16_t(V >> 16));
    };
    size_t i = 0;
    if (Fixups_.empty()) {
      Emit32(0);
      // The block size counts its own 8-byte header plus two 2-byte entries.
      Emit32(12);
      Emit16(kRelBasedAbsolute);
      Emit16(kRelBasedAbsolute);
    }
    while (i < Fixups_.size()) {
      const uint32_t Page = Fixups_[i] & ~(kPage - 1);
      size_t j = i;
      while (j < Fixups_.size() && (Fixups_[j] & ~(kPage - 1)) == Page) ++j;
      const size_t Count = j - i;
      const size_t Padded = AlignUp(Count, 2);
      Emit32(Page);
      // Fixups 0x5008, 0x5010 and 0x6000 give two blocks. Page 0x5000 holds entries 0xA008 and
      // 0xA010; page 0x6000 holds 0xA000 and a zero pad. Both have size 12, as the pad is counted.
      Emit32(uint32_t(8 + 2 * Padded));
      // The relocation type sits in the top four bits and the offset within the page in the low
      // twelve.
      for (; i < j; ++i) Emit16(uint16_t(kRelBasedDir64 << 12 | (Fixups_[i] & (kPage - 1))));
      if (Padded != Count) Emit16(kRelBasedAbsolute);
    }
    PeSection R;
    R.Name = ".reloc";
    // Pe_ is in address order and not empty, so the page after its last run is free.
    R.Rva = AlignUp(Pe_.back().End, kPage);
    // End is the exact table size, not the padded one. The directory entry takes its size from it,
    // so the zero padding is not read as further blocks.
    R.InitializedEnd = R.End = R.Rva + Table.size();
    // The image length is already a multiple of kPage because Layout rounds each run, so the new
    // section starts aligned in the file.
    R.FileOffset = uint32_t(Image_.size());
    R.RawSize = uint32_t(AlignUp(Table.size(), kPage));
    Image_.resize(Image_.size() + R.RawSize, 0);
    std::memcpy(Image_.data() + R.FileOffset, Table.data(), Table.size());
    RelocSection_ = R;
  }

  // Fills the page that Layout reserved at the front. Fields not written here, such as the COFF
  // timestamp, stay zero.
  void WriteHeaders() {
    std::vector<PeSection> All = Pe_;
    All.push_back(RelocSection_);
    Image_[0] = 'M';
    Image_[1] = 'Z';
    // Offset 0x3C of the DOS header tells a loader where the PE signature begins.
    Put32(Image_, 0x3C, kPeHeaderOffset);
    const size_t Coff = kPeHeaderOffset + 4;
    const size_t Opt = Coff + kCoffHeaderSize;
    const size_t Table = Opt + kOptionalHeaderSize;
    std::memcpy(Image_.data() + kPeHeaderOffset, "PE\0\0", 4);

    Put16(Image_, Coff + 0, kMachineArm64);
    Put16(Image_, Coff + 2, uint16_t(All.size()));
    Put16(Image_, Coff + 16, kOptionalHeaderSize);
    // Executable, no line numbers or local symbols, large-address aware; the
    // "relocations stripped" bit stays clear because .reloc is complete.
    Put16(Image_, Coff + 18, 0x0002 | 0x0004 | 0x0008 | 0x0020);

    uint32_t SizeOfCode = 0, SizeOfData = 0, SizeOfBss = 0, BaseOfCode = 0;
    for (const auto &P : All) {
      if (P.Execute) {
        SizeOfCode += P.RawSize;
        if (!BaseOfCode) BaseOfCode = uint32_t(P.Rva);
      } else {
        SizeOfData += P.RawSize;
        SizeOfBss += uint32_t(AlignUp(P.End - P.InitializedEnd, kPage));
      }
    }
    // .reloc was appended last and has the highest RVA, so its end bounds the whole image in
    // memory.
    const uint32_t SizeOfImage = uint32_t(AlignUp(All.back().End, kPage));
    Put16(Image_, Opt + 0, 0x20B);
    Put32(Image_, Opt + 4, SizeOfCode);
    Put32(Image_, Opt + 8, SizeOfData);
    Put32(Image_, Opt + 12, SizeOfBss);
    Put32(Image_, Opt + 16, uint32_t(Header_.e_entry));
    Put32(Image_, Opt + 20, BaseOfCode);
    Put64(Image_, Opt + 24, Opts_.ImageBase);
    Put32(Image_, Opt + 32, kPage);
    Put32(Image_, Opt + 36, kPage);
    Put32(Image_, Opt + 56, SizeOfImage);
    Put32(Image_, Opt + 60, kPage);
    Put16(Image_, Opt + 68, Opts_.Subsystem);
    Put16(Image_, Opt + 70, 0x0040 | 0x0100);  // dynamic base, NX compatible: code and data never share a page
    Put32(Image_, Opt + 108, 16);
    // Directories start 112 bytes into the optional header, so entry 5 lies at 112 + 40 = 152.
    const size_t RelocEntry = Opt + 112 + 8 * size_t(kBaseRelocDirectory);
    Put32(Image_, RelocEntry, uint32_t(RelocSection_.Rva));
    Put32(Image_, RelocEntry + 4, uint32_t(RelocSection_.End - RelocSection_.Rva));

    for (size_t i = 0; i < All.size(); ++i) {
      const PeSection &P = All[i];
      const size_t H = Table + i * kSectionHeaderSize;
      // Shorter names are padded by the zeros already in the buffer; an eight-byte name has no
      // terminator.
      std::memcpy(Image_.data() + H, P.Name.data(), std::min<size_t>(P.Name.size(), 8));
      // This is the size in memory, including the zero-filled tail. Where it exceeds the raw size
      // below, the loader supplies zeros.
      Put32(Image_, H + 8, uint32_t(P.End - P.Rva));
      Put32(Image_, H + 12, uint32_t(P.Rva));
      Put32(Image_, H + 16, P.RawSize);
      Put32(Image_, H + 20, P.RawSize ? P.FileOffset : 0);
      uint32_t Flags = kScnRead;
      if (P.Execute)
        Flags |= kScnCode | kScnExecute;
      else if (P.InitializedEnd > P.Rva)
        Flags |= kScnInitializedData;
      else
        Flags |= kScnUninitializedData;
      if (P.Write) Flags |= kScnWrite;
      // Comparing addresses works because P refers to an element of All. The relocation table is
      // not needed once the image has been loaded.
      if (&P == &All.back()) Flags |= kScnDiscardable;
      Put32(Image_, H + 36, Flags);
    }

    // The image checksum: a folded 16-bit sum of the file with the checksum
    // field read as zero, plus the file length.
    uint64_t Sum = 0;
    const size_t CheckSumOffset = Opt + 64;
    // The image length is a whole number of pages and so even, which means the pairs cover every
    // byte. Nothing may change Image_ after this sum.
    for (size_t i = 0; i + 1 < Image_.size(); i += 2) {
      if (i == CheckSumOffset || i == CheckSumOffset + 2) continue;
      Sum += uint16_t(Image_[i] | Image_[i + 1] << 8);
      // Adds the carry back into the low 16 bits: 0xFFFF plus 2 is 0x10001, which folds to 2.
      Sum = (Sum & 0xFFFF) + (Sum >> 16);
    }
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
    Put32(Image_, CheckSumOffset, uint32_t(Sum + Image_.size()));
  }

  std::span<const uint8_t> Elf_;
  Options Opts_;
  std::string Error_;
  Elf64_Ehdr Header_{};
  // Must not change once CollectSections has run, because Members_ points into it.
  std::vector<Elf64_Shdr> Sections_;
  std::vector<PeSection> Pe_;
  std::vector<std::pair<const Elf64_Shdr *, size_t>> Members_;
  // RVAs of the patched 8-byte words, sorted and without duplicates once ApplyRelocations
  // succeeds.
  std::vector<uint32_t> Fixups_;
  std::vector<uint8_t> Image_;
  PeSection RelocSection_;
};

}  // namespace

// Each call uses a fresh Converter, so no state passes from one conversion to the next.
Result Convert(std::span<const uint8_t> Elf, const Options &Opts) { return Converter(Elf, Opts).Run(); }

}  // namespace elf2pe
