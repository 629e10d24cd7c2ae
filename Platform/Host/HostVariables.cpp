// UEFI variables. Non-volatile ones live in a file that is rewritten whole
// on every change (temporary file, then rename), so a crash leaves either
// the old or the new store and a restarted firmware finds what was set.
//
// Store file: a 24-byte header ("HVS1", version 1, record count, CRC32 of
// the records, records length as u64), then per variable: attributes u32,
// GUID (16 bytes), name size u32 (bytes, with the terminating NUL), data
// size u32, the UTF-16LE name, the data. All little-endian.
#include "Platform/Host/HostFirmwareInternal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace {

// Implements the four UEFI variable services on one in-memory map that holds volatile and
// non-volatile variables together. Reads and enumeration work on the map alone, while a change to
// a non-volatile variable also rewrites the store file before success is reported.
// HostVariablesInit creates the map and loads the file through HostVariableStoreParse, the strict
// inverse of HostVariableStoreFormat. The services use the map without checking that it exists, so
// they may run only between HostVariablesInit and HostVariablesShutdown.
constexpr UINTN MaxVariableSize = 0x10000;  // name and data of one variable
constexpr UINTN MaxStorageSize = 0x100000;  // each of the non-volatile and volatile stores
// Fixed part of a record: attributes 4, GUID 16, name size 4 and data size 4 make 28 bytes. The
// quota and the parser both depend on it, so it has to change together with the record format.
constexpr UINTN RecordOverhead = 28;
constexpr UINTN HeaderSize = 24;
constexpr UINT32 StoreVersion = 1;
// The attributes that are kept with a variable; the other known bits only qualify a request or get
// it refused.
constexpr UINT32 AccessBits = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 AuthenticatedWriteAccess = 0x00000010;
constexpr UINT32 KnownBits = AccessBits | EFI_VARIABLE_HARDWARE_ERROR_RECORD | AuthenticatedWriteAccess |
                             EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;

struct VariableKey {
  std::u16string Name;
  EFI_GUID Guid;
  // This order is also the enumeration order of GetNextVariableName. Comparing GUIDs as raw bytes
  // has no meaning of its own; it only needs to be consistent.
  bool operator<(const VariableKey &o) const {
    if (Name != o.Name) return Name < o.Name;
    return memcmp(&Guid, &o.Guid, sizeof(EFI_GUID)) < 0;
  }
};

struct VariableValue {
  UINT32 Attributes;
  std::vector<UINT8> Data;
};

using VariableMap = std::map<VariableKey, VariableValue>;
VariableMap *V = nullptr;

// Size with the terminating NUL: a four-character name takes (4 + 1) * 2 = 10 bytes.
UINTN NameBytes(const std::u16string &Name) { return (Name.size() + 1) * sizeof(CHAR16); }

// Once boot services have ended, variables without runtime access are treated as absent, though
// they stay in the map, in the quota and in the store file.
bool Visible(const VariableValue &v) {
  return !HostBootServicesExited() || (v.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

// Charges each variable what its record would take in the file, and uses the same measure for
// volatile ones. The file header is not counted.
UINTN StorageUsed(bool NonVolatile) {
  UINTN used = 0;
  for (auto &[key, value] : *V)
    if (((value.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) == NonVolatile)
      used += RecordOverhead + NameBytes(key.Name) + value.Data.size();
  return used;
}

void PutU32(std::vector<UINT8> &Out, UINT32 Value) {
  for (int i = 0; i < 4; ++i) Out.push_back((UINT8)(Value >> (8 * i)));
}

// The top byte is widened to UINT32 first, because a value of 0x80 or more shifted by 24 would not
// fit a signed int.
UINT32 GetU32(const UINT8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((UINT32)p[3] << 24); }

// Writes the non-volatile variables; false (with a message) when the file
// cannot be written.
bool StoreWrite() {
  const std::string &path = HostOptions().VariableStorePath;
  // Without a path the variables live in memory only, and that counts as success so that
  // SetVariable does not roll back.
  if (path.empty()) return true;
  std::vector<HostStoredVariable> all;
  for (auto &[key, value] : *V)
    if (value.Attributes & EFI_VARIABLE_NON_VOLATILE) all.push_back({key.Name, key.Guid, value.Attributes, value.Data});
  std::vector<UINT8> bytes = HostVariableStoreFormat(all);
  // The temporary file sits beside the store, so the rename stays within one directory and can
  // replace the old file in one step.
  std::string temp = path + ".tmp";
  FILE *f = fopen(temp.c_str(), "wb");
  bool ok = f != nullptr;
  if (ok) ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The data has to reach the disk before the rename; otherwise a crash could leave the store's
  // name on a file with incomplete contents.
  if (ok) ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
  // Closes the file even after an earlier failure, and counts a failed close as a failed write.
  if (f != nullptr && fclose(f) != 0) ok = false;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    fprintf(stderr, "HostFirmware: cannot write the variable store %s: %s\n", path.c_str(), strerror(errno));
    unlink(temp.c_str());
  }
  return ok;
}

void StoreLoad() {
  const std::string &path = HostOptions().VariableStorePath;
  if (path.empty()) return;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    // A missing file is the normal first start and gets no message.
    if (errno != ENOENT)
      fprintf(stderr, "HostFirmware: cannot read the variable store %s: %s\n", path.c_str(), strerror(errno));
    return;
  }
  std::vector<UINT8> bytes;
  UINT8 chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  std::vector<HostStoredVariable> all;
  std::string error;
  // Parsing is all or nothing, so no part of a damaged file is used. The file itself stays until
  // the next successful non-volatile change replaces it.
  if (!HostVariableStoreParse(bytes.data(), bytes.size(), &all, &error)) {
    fprintf(stderr, "HostFirmware: the variable store %s is damaged (%s); starting without its variables\n",
            path.c_str(), error.c_str());
    return;
  }
  for (auto &v : all) (*V)[{v.Name, v.Guid}] = {v.Attributes, std::move(v.Data)};
}

EFI_STATUS EFIAPI GetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                              UINTN *DataSize, VOID *Data) {
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  auto it = V->find({VariableName, *VendorGuid});
  if (it == V->end() || !Visible(it->second)) return EFI_NOT_FOUND;
  const VariableValue &v = it->second;
  if (Attributes != nullptr) *Attributes = v.Attributes;
  // The size is tested before Data, so a caller may ask with a null buffer and size 0: for 10
  // bytes of data it gets EFI_BUFFER_TOO_SMALL, the size 10 and the attributes.
  if (*DataSize < v.Data.size()) {
    *DataSize = v.Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  memcpy(Data, v.Data.data(), v.Data.size());
  *DataSize = v.Data.size();
  return EFI_SUCCESS;
}

// Keeps no cursor between calls: the name and GUID passed in are looked up again and the next
// visible entry is returned. If that variable has been deleted in the meantime, the call fails and
// the caller has to start over with an empty name.
EFI_STATUS EFIAPI GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  UINTN maxChars = *VariableNameSize / sizeof(CHAR16);
  UINTN length = 0;
  while (length < maxChars && VariableName[length] != 0) ++length;
  if (length == maxChars) return EFI_INVALID_PARAMETER;  // no terminator inside the buffer
  VariableMap::iterator it;
  if (length == 0) {
    it = V->begin();
  } else {
    it = V->find({std::u16string(VariableName, length), *VendorGuid});
    if (it == V->end() || !Visible(it->second)) return EFI_INVALID_PARAMETER;
    ++it;
  }
  while (it != V->end() && !Visible(it->second)) ++it;
  if (it == V->end()) return EFI_NOT_FOUND;
  UINTN needed = NameBytes(it->first.Name);
  // Name and GUID are left untouched here, so the caller can enlarge the buffer and repeat the
  // call from the same position.
  if (*VariableNameSize < needed) {
    *VariableNameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(VariableName, it->first.Name.c_str(), needed);
  *VendorGuid = it->first.Guid;
  *VariableNameSize = needed;
  return EFI_SUCCESS;
}

// Creates, replaces, appends to or deletes a variable. The request is fully checked before the map
// changes; for non-volatile variables the store file is then rewritten from the changed map.
EFI_STATUS EFIAPI SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                              const VOID *Data) {
  if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes & ~KnownBits) return EFI_INVALID_PARAMETER;
  if (Attributes & (AuthenticatedWriteAccess | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS))
    return EFI_UNSUPPORTED;
  if (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) return EFI_INVALID_PARAMETER;
  bool append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // Drops the append flag, which describes this call and must neither be stored nor take part in
  // the attribute comparison below.
  UINT32 attributes = Attributes & AccessBits;
  // Zero is let through because it means deletion; any other combination needs boot service
  // access.
  if (attributes != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  if (HostBootServicesExited() && attributes != 0 && (attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0)
    return EFI_INVALID_PARAMETER;

  VariableKey key{VariableName, *VendorGuid};
  auto it = V->find(key);
  if (it != V->end() && !Visible(it->second)) it = V->end();

  // Deletion is asked for by no access attributes or by no data. An empty append is neither and is
  // handled further down.
  if (attributes == 0 || (DataSize == 0 && !append)) {
    if (it == V->end()) return EFI_NOT_FOUND;
    if (attributes != 0 && attributes != it->second.Attributes) return EFI_INVALID_PARAMETER;
    // The copy outlives the erase, so a failed store write can put the variable back and memory
    // still agrees with the old file.
    VariableValue old = it->second;
    V->erase(it);
    if ((old.Attributes & EFI_VARIABLE_NON_VOLATILE) && !StoreWrite()) {
      (*V)[key] = std::move(old);
      return EFI_DEVICE_ERROR;
    }
    return EFI_SUCCESS;
  }
  // Attributes cannot be changed in place; the variable has to be deleted first.
  if (it != V->end() && it->second.Attributes != attributes) return EFI_INVALID_PARAMETER;
  if (append && DataSize == 0) return EFI_SUCCESS;

  UINTN nameBytes = NameBytes(key.Name);
  if (nameBytes + DataSize > MaxVariableSize) return EFI_INVALID_PARAMETER;
  std::vector<UINT8> data;
  if (append && it != V->end()) data = it->second.Data;
  auto *bytes = static_cast<const UINT8 *>(Data);
  data.insert(data.end(), bytes, bytes + DataSize);
  // Checks the size again because an append grows the old data: with a 10-byte name, adding 30000
  // bytes to 40000 passes the check above but totals 70010, over the limit of 65536.
  if (nameBytes + data.size() > MaxVariableSize) return EFI_OUT_OF_RESOURCES;
  bool nonVolatile = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  // The old record is credited back since it will be replaced. Its attributes equal the new ones,
  // so it was counted in the same store and the subtraction below cannot go negative.
  UINTN oldSize = it == V->end() ? 0 : RecordOverhead + nameBytes + it->second.Data.size();
  if (StorageUsed(nonVolatile) - oldSize + RecordOverhead + nameBytes + data.size() > MaxStorageSize)
    return EFI_OUT_OF_RESOURCES;

  bool existed = it != V->end();
  VariableValue old = existed ? it->second : VariableValue{};
  (*V)[key] = {attributes, std::move(data)};
  if (nonVolatile && !StoreWrite()) {
    if (existed)
      (*V)[key] = std::move(old);
    else
      V->erase(key);
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                    UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  if (MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr)
    return EFI_INVALID_PARAMETER;
  // At least one access attribute is required, since the attributes select which store is being
  // asked about.
  if ((Attributes & AccessBits) == 0 || (Attributes & ~KnownBits)) return EFI_INVALID_PARAMETER;
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  if (Attributes & (AuthenticatedWriteAccess | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                    EFI_VARIABLE_HARDWARE_ERROR_RECORD))
    return EFI_UNSUPPORTED;
  bool nonVolatile = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  *MaximumVariableStorageSize = MaxStorageSize;
  *RemainingVariableStorageSize = MaxStorageSize - StorageUsed(nonVolatile);
  *MaximumVariableSize = MaxVariableSize;
  return EFI_SUCCESS;
}

}  // namespace

// Writes each field separately, so structure padding never reaches the file. The checksum covers
// the records but not the header.
std::vector<UINT8> HostVariableStoreFormat(const std::vector<HostStoredVariable> &Variables) {
  std::vector<UINT8> records;
  for (const HostStoredVariable &v : Variables) {
    PutU32(records, v.Attributes);
    const auto *guid = reinterpret_cast<const UINT8 *>(&v.Guid);
    records.insert(records.end(), guid, guid + sizeof(EFI_GUID));
    PutU32(records, (UINT32)NameBytes(v.Name));
    PutU32(records, (UINT32)v.Data.size());
    for (CHAR16 c : v.Name) {
      records.push_back((UINT8)c);
      records.push_back((UINT8)(c >> 8));
    }
    records.push_back(0);
    records.push_back(0);
    records.insert(records.end(), v.Data.begin(), v.Data.end());
  }
  std::vector<UINT8> out = {'H', 'V', 'S', '1'};
  PutU32(out, StoreVersion);
  PutU32(out, (UINT32)Variables.size());
  PutU32(out, HostCrc32(records.data(), records.size()));
  PutU32(out, (UINT32)records.size());
  // Widened before the shift, because shifting a 32-bit size by 32 would be undefined.
  PutU32(out, (UINT32)((UINT64)records.size() >> 32));
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

// Accepts a file only if every byte is accounted for. A failure sets Error and empties Out, so a
// caller never sees the records read before the bad one.
bool HostVariableStoreParse(const UINT8 *Bytes, UINTN Size, std::vector<HostStoredVariable> *Out, std::string *Error) {
  auto fail = [&](const char *Why) {
    *Error = Why;
    Out->clear();
    return false;
  };
  Out->clear();
  if (Size < HeaderSize) return fail("shorter than its header");
  if (memcmp(Bytes, "HVS1", 4) != 0) return fail("bad magic");
  if (GetU32(Bytes + 4) != StoreVersion) return fail("unknown version");
  UINT32 count = GetU32(Bytes + 8);
  UINT32 crc = GetU32(Bytes + 12);
  UINT64 length = GetU32(Bytes + 16) | ((UINT64)GetU32(Bytes + 20) << 32);
  // Size is at least HeaderSize here, so the subtraction cannot wrap.
  if (length != Size - HeaderSize) return fail("length does not match the file size");
  const UINT8 *p = Bytes + HeaderSize;
  if (HostCrc32(p, (UINTN)length) != crc) return fail("checksum mismatch");
  // Holds the number of bytes from p to the end; p and left have to move together for the bounds
  // checks to hold.
  UINTN left = (UINTN)length;
  std::map<VariableKey, bool> seen;
  for (UINT32 i = 0; i < count; ++i) {
    if (left < RecordOverhead) return fail("truncated record header");
    HostStoredVariable v;
    v.Attributes = GetU32(p);
    memcpy(&v.Guid, p + 4, sizeof(EFI_GUID));
    UINT32 nameSize = GetU32(p + 20);
    UINT32 dataSize = GetU32(p + 24);
    p += RecordOverhead;
    left -= RecordOverhead;
    // The smallest name is one character plus the NUL, 4 bytes. Both sizes are capped before they
    // are added, so the sum cannot overflow.
    if (nameSize < 4 || (nameSize & 1) || nameSize > MaxVariableSize || dataSize == 0 || dataSize > MaxVariableSize ||
        (UINTN)nameSize + dataSize > left)
      return fail("bad record sizes");
    if ((v.Attributes & ~AccessBits) || !(v.Attributes & EFI_VARIABLE_NON_VOLATILE) ||
        !(v.Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
      return fail("bad attributes");
    UINTN chars = nameSize / 2 - 1;
    // Also visits the terminator: a size of 10 gives chars = 4, and units 0 to 3 must be non-zero
    // while unit 4 must be zero.
    for (UINTN c = 0; c <= chars; ++c) {
      CHAR16 ch = (CHAR16)(p[2 * c] | (p[2 * c + 1] << 8));
      if ((ch == 0) != (c == chars)) return fail("bad name");
      if (c < chars) v.Name.push_back(ch);
    }
    v.Data.assign(p + nameSize, p + nameSize + dataSize);
    p += nameSize + dataSize;
    left -= nameSize + dataSize;
    // StoreLoad assigns by key, so without this check a later duplicate would silently replace the
    // earlier one.
    if (!seen.emplace(VariableKey{v.Name, v.Guid}, true).second) return fail("duplicate variable");
    Out->push_back(std::move(v));
  }
  // Together with the truncation checks this proves the record count, which the checksum does not
  // cover.
  if (left != 0) return fail("trailing bytes");
  return true;
}

void HostVariablesInit() {
  V = new VariableMap{};
  StoreLoad();
}

// Nothing needs saving here, because each non-volatile change was written when it was made.
void HostVariablesShutdown() {
  delete V;
  V = nullptr;
}

void HostVariablesInstall(EFI_RUNTIME_SERVICES *Rt) {
  Rt->GetVariable = GetVariable;
  Rt->GetNextVariableName = GetNextVariableName;
  Rt->SetVariable = SetVariable;
  Rt->QueryVariableInfo = QueryVariableInfo;
}
