// The records of the protocol database, shared by the database, the driver
// model and the image services. Nothing outside those three units uses it.
#pragma once

#include <Platform/Host/HostFirmwareInternal.h>
#include <Platform/Host/HostProtocols.h>

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace HostDb {

struct OpenRecord {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};

struct Notify;
struct ProtocolRecord;

// One record per GUID ever seen; it lives until the database is reset, so
// ProtocolsPerHandle can hand out pointers to its Guid.
struct GuidEntry {
  EFI_GUID Guid;
  std::vector<Notify *> Notifies;
  // The installed interfaces of the GUID, oldest first.
  std::vector<ProtocolRecord *> Installed;
};

struct GuidHash {
  size_t operator()(const EFI_GUID &Guid) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char *>(&Guid), sizeof(Guid)));
  }
};

struct ProtocolRecord {
  GuidEntry *Entry;
  VOID *Pointer;
  EFI_HANDLE Handle;
  std::vector<OpenRecord> Opens;
};

struct HandleRecord {
  EFI_HANDLE Value;
  std::vector<std::unique_ptr<ProtocolRecord>> Protocols;
};

// A RegisterProtocolNotify registration; its address is the Registration key.
// Pending holds the interfaces installed since the registration that
// LocateHandle/LocateProtocol have not yet returned.
struct Notify {
  GuidEntry *Entry;
  EFI_EVENT Event;
  std::deque<ProtocolRecord *> Pending;
};

struct Database {
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_SYSTEM_TABLE *SystemTable = nullptr;
  // Keyed by handle value, which grows with creation, so iteration is in
  // creation order.
  std::map<uintptr_t, std::unique_ptr<HandleRecord>> Handles;
  std::unordered_map<EFI_GUID, GuidEntry, GuidHash> Guids;
  std::list<std::unique_ptr<Notify>> Notifies;
  uint64_t NextHandleId = 1;
  EFI_HANDLE FirmwareImage = nullptr;
};

Database &Db();

// The database lock: TPL_NOTIFY through the boot services, as in firmware.
class Lock {
 public:
  Lock() { Acquire(); }
  ~Lock() {
    if (Held) Release();
  }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;
  void Acquire();
  void Release();

 private:
  EFI_TPL OldTpl = TPL_APPLICATION;
  bool Held = false;
};

HandleRecord *FindHandle(EFI_HANDLE Value);
ProtocolRecord *FindInterface(HandleRecord *H, const EFI_GUID &Guid);
// The same lookup by handle value; null for an unknown handle.
ProtocolRecord *FindInterface(EFI_HANDLE Value, const EFI_GUID &Guid);
// All installed interfaces of a GUID, oldest install first.
std::vector<ProtocolRecord *> InterfacesOf(const EFI_GUID &Guid);

// Database edits with the lock held by the caller.
HandleRecord *CreateHandle();
EFI_STATUS AddInterface(HandleRecord *H, const EFI_GUID &Guid, VOID *Pointer, bool SignalNotify);
// Removes the interface and, when FreeEmpty, the handle that has none left.
void RemoveInterface(ProtocolRecord *I, bool FreeEmpty);
void FreeHandleIfEmpty(EFI_HANDLE Value);
// Removes every open record whose agent is Agent (an image going away).
void RemoveOpensBy(EFI_HANDLE Agent);

// Device paths: the size without the final end node, or false when the path
// is malformed (a node shorter than its header or longer than Limit).
bool DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN *Size, UINTN Limit = 1u << 20);

// Driver model internals, run without the lock.
EFI_STATUS EFIAPI ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                       EFI_HANDLE ChildHandle);

// Image services, installed by HostProtocolsInstall.
void InstallImageServices(EFI_BOOT_SERVICES *Bs);
void ResetImages();
EFI_STATUS CreateFirmwareImage();

}  // namespace HostDb
