// A read-only FAT12/16/32 volume for the simulated Simple File System. The
// boot sector, the FAT and the directories are outside input: every
// geometry value is checked against the volume size, every cluster number
// against the cluster count, and a chain is cut at the cluster count so a
// looping FAT cannot make a read run forever.
#include "Platform/Host/Storage/HostStorageInternal.h"

#include <map>

namespace {

// Reads a FAT volume through a byte-reading callback. Mount must succeed first: it takes the
// geometry from the boot sector and sets the offsets the other methods rely on. List turns a
// directory's 32-byte records into entries, and Read copies file data; both follow cluster chains
// through ChainOf, which reads the FAT by way of Next and remembers finished chains. Entries carry
// their first cluster, so callers pass back what Root or List gave them.
UINT16 Le16(const UINT8 *P) { return static_cast<UINT16>(P[0] | (P[1] << 8)); }
UINT32 Le32(const UINT8 *P) { return P[0] | (P[1] << 8) | (P[2] << 16) | (static_cast<UINT32>(P[3]) << 24); }

bool PowerOfTwo(UINT32 V) { return V != 0 && (V & (V - 1)) == 0; }

class FatBackend : public HostVolumeBackend {
 public:
  FatBackend(std::function<bool(UINT64, UINTN, VOID *)> Reader) : ReadBytes(std::move(Reader)) {}

  // Returns false at the first value that does not fit. Fields may already be set by then, so a
  // backend that failed to mount must be thrown away, as HostFatBackend does.
  bool Mount(UINT64 VolumeSize) {
    UINT8 Boot[512];
    if (VolumeSize < sizeof(Boot) || !ReadBytes(0, sizeof(Boot), Boot)) return false;
    if (Boot[510] != 0x55 || Boot[511] != 0xAA) return false;
    BytesPerSector = Le16(Boot + 11);
    UINT32 SectorsPerCluster = Boot[13];
    UINT32 Reserved = Le16(Boot + 14);
    UINT32 Fats = Boot[16];
    UINT32 RootEntries = Le16(Boot + 17);
    // A zero 16-bit count means the real one is in the 32-bit field; the FAT size below works the
    // same way.
    UINT64 TotalSectors = Le16(Boot + 19) != 0 ? Le16(Boot + 19) : Le32(Boot + 32);
    UINT64 FatSectors = Le16(Boot + 22) != 0 ? Le16(Boot + 22) : Le32(Boot + 36);
    if (BytesPerSector < 512 || BytesPerSector > 4096 || !PowerOfTwo(BytesPerSector)) return false;
    if (!PowerOfTwo(SectorsPerCluster) || SectorsPerCluster > 128 || Reserved == 0 || Fats == 0 || FatSectors == 0)
      return false;
    if (TotalSectors * BytesPerSector > VolumeSize) return false;
    // Rounds the fixed root directory up to whole sectors: 512 entries of 32 bytes fill 32 sectors
    // of 512 bytes. With no root entries the result is 0.
    UINT64 RootSectors = (RootEntries * 32ull + BytesPerSector - 1) / BytesPerSector;
    UINT64 Meta = Reserved + Fats * FatSectors + RootSectors;
    // Ensures that the subtraction for the cluster count cannot wrap.
    if (Meta >= TotalSectors) return false;
    ClusterBytes = SectorsPerCluster * BytesPerSector;
    // For a floppy of 2880 sectors with 1 reserved, two FATs of 9 and 224 root entries, Meta is 1
    // + 18 + 14 = 33, which leaves 2847 one-sector clusters.
    Clusters = static_cast<UINT32>((TotalSectors - Meta) / SectorsPerCluster);
    FatOffset = static_cast<UINT64>(Reserved) * BytesPerSector;
    FatBytes = FatSectors * BytesPerSector;
    RootOffset = FatOffset + Fats * FatBytes;
    RootBytes = RootSectors * BytesPerSector;
    DataOffset = Meta * BytesPerSector;
    // The cluster count alone decides the FAT type, whatever the boot sector's label says; 2847
    // clusters mean FAT12.
    Bits = Clusters < 4085 ? 12 : Clusters < 65525 ? 16 : 32;
    // The FAT must hold an entry for every cluster.
    if (FatBytes * 8 / Bits < Clusters + 2ull) return false;
    if (Bits == 32) {
      RootCluster = Le32(Boot + 44);
      if (RootCluster < 2 || RootCluster >= Clusters + 2) return false;
    }
    return true;
  }

  HostVolumeEntry Root() override {
    HostVolumeEntry Entry;
    Entry.Directory = true;
    // Cluster 0 stands for the fixed root area of FAT12 and FAT16, which has no chain; List tests
    // for it.
    Entry.FirstCluster = Bits == 32 ? RootCluster : 0;
    return Entry;
  }

  bool List(const HostVolumeEntry &Directory, std::vector<HostVolumeEntry> *Entries) override {
    std::vector<UINT8> Bytes;
    if (Directory.FirstCluster == 0) {
      if (Bits == 32) return false;
      Bytes.resize(RootBytes);
      if (!ReadBytes(RootOffset, Bytes.size(), Bytes.data())) return false;
    } else {
      std::vector<UINT32> Chain;
      if (!ChainOf(Directory.FirstCluster, &Chain)) return false;
      Bytes.resize(Chain.size() * ClusterBytes);
      for (size_t I = 0; I < Chain.size(); I++)
        if (!ReadBytes(ClusterOffset(Chain[I]), ClusterBytes, &Bytes[I * ClusterBytes])) return false;
    }
    Entries->clear();
    std::u16string LongName;
    bool HaveLong = false;
    for (size_t At = 0; At + 32 <= Bytes.size(); At += 32) {
      const UINT8 *E = &Bytes[At];
      // A zero first byte ends the directory; nothing after it is in use.
      if (E[0] == 0x00) break;
      // A deleted record breaks any long name being collected, so the name cannot stick to a later
      // file.
      if (E[0] == 0xE5) {
        HaveLong = false;
        continue;
      }
      UINT8 Attribute = E[11];
      if (Attribute == 0x0F) {
        UINT32 Order = E[0] & 0x3F;
        if (Order == 0 || Order > 20) {
          HaveLong = false;
          continue;
        }
        // Long-name records come last piece first, and the 0x40 flag marks the first one met. Its
        // order number gives the buffer size: order 2 makes room for 26 characters.
        if ((E[0] & 0x40) != 0) {
          LongName.assign(13 * size_t(Order), u'\0');
          HaveLong = true;
        }
        if (!HaveLong || 13 * size_t(Order) > LongName.size()) {
          HaveLong = false;
          continue;
        }
        static const int Offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        // Each record holds 13 characters in three separate runs. Order 2 fills positions 13 to
        // 25.
        for (int I = 0; I < 13; I++) LongName[(Order - 1) * 13 + I] = static_cast<char16_t>(Le16(E + Offsets[I]));
        continue;
      }
      if ((Attribute & 0x08) != 0) {
        HaveLong = false;
        continue;
      }
      HostVolumeEntry Entry;
      if (HaveLong) {
        // A name that does not fill its last record ends in a zero followed by 0xFFFF padding. A
        // name of exactly 13 characters has neither, so the whole buffer is used.
        size_t End = LongName.find_first_of(std::u16string(u"\0\xFFFF", 2));
        Entry.Name = LongName.substr(0, End);
      }
      HaveLong = false;
      if (Entry.Name.empty()) Entry.Name = ShortName(E);
      // The dot entries are left out, as FileOpen resolves them from the path text.
      if (Entry.Name == u"." || Entry.Name == u"..") continue;
      Entry.Directory = (Attribute & 0x10) != 0;
      Entry.Size = Entry.Directory ? 0 : Le32(E + 28);
      Entry.FirstCluster = (Bits == 32 ? static_cast<UINT32>(Le16(E + 20)) << 16 : 0) | Le16(E + 26);
      // Keeps read-only, hidden, system and archive; the directory bit travels in Entry.Directory.
      Entry.Attribute = Attribute & 0x27;
      Entries->push_back(std::move(Entry));
    }
    return true;
  }

  // Copies the range cluster by cluster. Any failure returns false, even after part of the buffer
  // was filled.
  bool Read(const HostVolumeEntry &File, UINT64 Offset, UINTN Size, VOID *Buffer, UINTN *Done) override {
    *Done = 0;
    if (Size == 0) return true;
    std::vector<UINT32> Chain;
    // An empty file has first cluster 0, but its zero-length reads have already returned above.
    if (File.FirstCluster == 0 || !ChainOf(File.FirstCluster, &Chain)) return false;
    // A size field larger than the chain is a damaged directory entry.
    if (Offset + Size > static_cast<UINT64>(Chain.size()) * ClusterBytes) return false;
    auto *Out = static_cast<UINT8 *>(Buffer);
    while (*Done < Size) {
      UINT64 At = Offset + *Done;
      UINT32 Cluster = Chain[At / ClusterBytes];
      UINT64 Within = At % ClusterBytes;
      // Each piece stops at the cluster's end because the next cluster may lie anywhere. With
      // 4096-byte clusters, 200 bytes at offset 4000 become 96 and then 104.
      UINTN Piece = static_cast<UINTN>(std::min<UINT64>(ClusterBytes - Within, Size - *Done));
      if (!ReadBytes(ClusterOffset(Cluster) + Within, Piece, Out + *Done)) return false;
      *Done += Piece;
    }
    return true;
  }

 private:
  // Builds the 8.3 name without padding, and applies the lower-case flags in byte 12, so KERNEL
  // and IMG can become kernel.img. A first byte of 0x05 stands for 0xE5, which would otherwise
  // mean deleted.
  static std::u16string ShortName(const UINT8 *E) {
    std::u16string Base;
    std::u16string Extension;
    bool LowerBase = (E[12] & 0x08) != 0;
    bool LowerExtension = (E[12] & 0x10) != 0;
    for (int I = 0; I < 8; I++) Base.push_back(static_cast<char16_t>(I == 0 && E[0] == 0x05 ? 0xE5 : E[I]));
    for (int I = 8; I < 11; I++) Extension.push_back(E[I]);
    while (!Base.empty() && Base.back() == u' ') Base.pop_back();
    while (!Extension.empty() && Extension.back() == u' ') Extension.pop_back();
    auto Lower = [](std::u16string &S) {
      for (char16_t &C : S)
        if (C >= u'A' && C <= u'Z') C = static_cast<char16_t>(C + 32);
    };
    if (LowerBase) Lower(Base);
    if (LowerExtension) Lower(Extension);
    return Extension.empty() ? Base : Base + u"." + Extension;
  }

  // Data clusters are numbered from 2, so smaller numbers must be rejected before this call.
  UINT64 ClusterOffset(UINT32 Cluster) const { return DataOffset + static_cast<UINT64>(Cluster - 2) * ClusterBytes; }

  bool Next(UINT32 Cluster, UINT32 *Value) {
    UINT8 Raw[4] = {};
    // A FAT12 entry takes one and a half bytes. Clusters 2 and 3 are read at bytes 3 and 4; the
    // even one uses the low 12 bits, the odd one the high 12.
    UINT64 At = Bits == 12 ? Cluster + Cluster / 2 : Cluster * (Bits / 8ull);
    UINTN Width = Bits == 32 ? 4 : 2;
    if (At + Width > FatBytes || !ReadBytes(FatOffset + At, Width, Raw)) return false;
    if (Bits == 12)
      *Value = (Cluster & 1) != 0 ? Le16(Raw) >> 4 : Le16(Raw) & 0xFFF;
    else if (Bits == 16)
      *Value = Le16(Raw);
    else
      *Value = Le32(Raw) & 0x0FFFFFFF;
    return true;
  }

  // Collects the clusters from First to the end mark. A free, reserved or out-of-range link fails
  // the whole chain, and failed chains are not cached.
  bool ChainOf(UINT32 First, std::vector<UINT32> *Chain) {
    auto Cached = Chains.find(First);
    if (Cached != Chains.end()) {
      *Chain = Cached->second;
      return true;
    }
    UINT32 EndMark = Bits == 12 ? 0xFF8 : Bits == 16 ? 0xFFF8 : 0x0FFFFFF8;
    UINT32 Cluster = First;
    Chain->clear();
    for (;;) {
      if (Cluster < 2 || Cluster >= Clusters + 2u || Chain->size() >= Clusters) return false;
      Chain->push_back(Cluster);
      UINT32 Value;
      if (!Next(Cluster, &Value)) return false;
      if (Value >= EndMark) break;
      Cluster = Value;
    }
    // Keeping the chain saves walking the FAT on every read, and stays correct as long as the
    // image does not change.
    Chains[First] = *Chain;
    return true;
  }

  std::function<bool(UINT64, UINTN, VOID *)> ReadBytes;
  UINT32 BytesPerSector = 0;
  UINT32 ClusterBytes = 0;
  UINT32 Clusters = 0;
  UINT32 Bits = 0;
  UINT32 RootCluster = 0;
  UINT64 FatOffset = 0;
  UINT64 FatBytes = 0;
  UINT64 RootOffset = 0;
  UINT64 RootBytes = 0;
  UINT64 DataOffset = 0;
  std::map<UINT32, std::vector<UINT32>> Chains;
};

}  // namespace

std::unique_ptr<HostVolumeBackend> HostFatBackend(std::function<bool(UINT64, UINTN, VOID *)> ReadBytes,
                                                  UINT64 VolumeSize) {
  auto Backend = std::make_unique<FatBackend>(std::move(ReadBytes));
  if (!Backend->Mount(VolumeSize)) return nullptr;
  return Backend;
}
