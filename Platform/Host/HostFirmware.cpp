// Start and stop of the simulated firmware, the system table, the
// configuration table and the small boot services (CRC, copy, fill).
#include <Library/DebugLib.h>
#include "Platform/Host/HostFirmwareInternal.h"

#include <Library/UefiBootServicesTableLib.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "Platform/Host/HostProtocols.h"

namespace {

// Builds the one simulated firmware a process may have and takes it down again. HostFirmwareStart
// allocates the state behind F, lets the other units fill their slots in the boot and runtime
// tables, then computes the CRCs and hands out the system table. Services and helpers reach that
// state through F, which is null while no firmware runs; HostRequireBootServices turns a call at
// the wrong time into an abort. HostFirmwareStop runs Teardown, after which a new start is
// possible.
CHAR16 FirmwareVendor[] = u"Quadnet Host Firmware";
constexpr UINT32 FirmwareRevision = 0x00010000;

// The three tables are held by value, so the pointers handed out as gST, gBS and gRT point into
// this object and die with it in Teardown.
struct FirmwareState {
  HostFirmwareOptions Options;
  EFI_SYSTEM_TABLE SystemTable;
  EFI_BOOT_SERVICES BootServices;
  EFI_RUNTIME_SERVICES RuntimeServices;
  // Backing store of the array the system table points to. Its data may move when it grows, so the
  // system table must be refreshed after each change.
  std::vector<EFI_CONFIGURATION_TABLE> ConfigurationTable;
  bool BootServicesGone;
};

FirmwareState *F = nullptr;

// Built at compile time: entry i is byte i after eight shift steps of the bit-reflected CRC-32.
// Entry 0x80, for example, shifts right seven times to 1, and the eighth step makes it 0xEDB88320.
constexpr auto Crc32Table = [] {
  struct {
    UINT32 Entry[256];
  } table{};
  for (UINT32 i = 0; i < 256; ++i) {
    UINT32 c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table.Entry[i] = c;
  }
  return table;
}();

// Boot services the protocol database does not fill answer EFI_UNSUPPORTED.
template <typename T>
struct Unsupported;
template <typename... A>
struct Unsupported<EFI_STATUS (*)(A...)> {
  static EFI_STATUS EFIAPI Call(A...) { return EFI_UNSUPPORTED; }
};
// Variadic services such as InstallMultipleProtocolInterfaces have a different function type,
// which the specialization above does not match.
template <typename... A>
struct Unsupported<EFI_STATUS (*)(A..., ...)> {
  static EFI_STATUS EFIAPI Call(A..., ...) { return EFI_UNSUPPORTED; }
};
// T is deduced from the slot, so the stub gets exactly the signature that callers of this slot
// use.
template <typename T>
void SetUnsupported(T &Slot) {
  Slot = Unsupported<T>::Call;
}

// Has to run before HostProtocolsInstall; in the other order the stubs would overwrite the real
// services.
void InstallProtocolStubs(EFI_BOOT_SERVICES *Bs) {
  SetUnsupported(Bs->InstallProtocolInterface);
  SetUnsupported(Bs->ReinstallProtocolInterface);
  SetUnsupported(Bs->UninstallProtocolInterface);
  SetUnsupported(Bs->HandleProtocol);
  SetUnsupported(Bs->RegisterProtocolNotify);
  SetUnsupported(Bs->LocateHandle);
  SetUnsupported(Bs->LocateDevicePath);
  SetUnsupported(Bs->LoadImage);
  SetUnsupported(Bs->StartImage);
  SetUnsupported(Bs->Exit);
  SetUnsupported(Bs->UnloadImage);
  SetUnsupported(Bs->ConnectController);
  SetUnsupported(Bs->DisconnectController);
  SetUnsupported(Bs->OpenProtocol);
  SetUnsupported(Bs->CloseProtocol);
  SetUnsupported(Bs->OpenProtocolInformation);
  SetUnsupported(Bs->ProtocolsPerHandle);
  SetUnsupported(Bs->LocateHandleBuffer);
  SetUnsupported(Bs->LocateProtocol);
  SetUnsupported(Bs->InstallMultipleProtocolInterfaces);
  SetUnsupported(Bs->UninstallMultipleProtocolInterfaces);
}

void SystemTableCrcUpdate() { HostTableCrcUpdate(&F->SystemTable.Hdr); }

// Guid is the key, and Table picks the action: null removes the entry, otherwise a known GUID gets
// the new pointer and an unknown one is appended. Removing an unknown GUID returns EFI_NOT_FOUND
// with nothing changed and no event signalled.
EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  HostRequireBootServices("InstallConfigurationTable");
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  auto &tables = F->ConfigurationTable;
  auto it = tables.begin();
  while (it != tables.end() && !(it->VendorGuid == *Guid)) ++it;
  if (Table == nullptr) {
    if (it == tables.end()) return EFI_NOT_FOUND;
    tables.erase(it);
  } else if (it != tables.end()) {
    it->VendorTable = Table;
  } else {
    tables.push_back({*Guid, Table});
  }
  // Count and pointer both lie in the range the CRC covers, so they are set before it is
  // recomputed. The signal comes last, so notified code sees the finished table.
  F->SystemTable.NumberOfTableEntries = tables.size();
  F->SystemTable.ConfigurationTable = tables.empty() ? nullptr : tables.data();
  SystemTableCrcUpdate();
  // Events in the group named by the table's GUID learn of the change.
  HostEventGroupSignal(*Guid);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CalculateCrc32(const VOID *Data, UINTN DataSize, UINT32 *Crc32) {
  if (Data == nullptr || DataSize == 0 || Crc32 == nullptr) return EFI_INVALID_PARAMETER;
  *Crc32 = HostCrc32(Data, DataSize);
  return EFI_SUCCESS;
}

// memmove allows the two ranges to overlap. With Length 0 the pointers are not used at all.
VOID EFIAPI CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  if (Length != 0) memmove(Destination, Source, Length);
}

// Size comes before Value here, the reverse of memset.
VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  if (Size != 0) memset(Buffer, Value, Size);
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData) {
  HostRequireBootServices("SetWatchdogTimer");
  // There is no watchdog to reset the simulated machine.
  (void)Timeout;
  (void)WatchdogCode;
  (void)DataSize;
  (void)WatchdogData;
  return EFI_SUCCESS;
}

// The protocol database goes first because it still frees pool memory, so memory has to outlast
// it. F is deleted last, since the shutdown calls may still need the state behind it.
void Teardown() {
  HostProtocolsReset();
  HostConsoleShutdown();
  HostDpcShutdown();
  HostVariablesShutdown();
  HostEventsShutdown();
  HostMemoryShutdown();
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  delete F;
  F = nullptr;
}

}  // namespace

void HostFatal(const char *Format, ...) {
  // Flushing first keeps earlier normal output ahead of the message. The terminal is restored by
  // hand below because abort runs no exit handlers or destructors.
  fflush(stdout);
  fprintf(stderr, "HostFirmware: ");
  va_list args;
  va_start(args, Format);
  vfprintf(stderr, Format, args);
  va_end(args);
  fprintf(stderr, "\n");
  HostConsoleRestoreTerminal();
  abort();
}

// A broken invariant of product code stops the program, as a firmware's
// debug build halts at a failed assertion.
VOID EFIAPI DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description) {
  HostFatal("ASSERT %s(%lu): %s", FileName, static_cast<unsigned long>(LineNumber), Description);
}

void HostRequireBootServices(const char *Service) {
  if (F == nullptr) HostFatal("%s called without a running firmware", Service);
  if (F->BootServicesGone) HostFatal("%s called after ExitBootServices", Service);
}

void HostBootServicesGone() { F->BootServicesGone = true; }

bool HostBootServicesExited() { return F != nullptr && F->BootServicesGone; }

// Starts from all ones and inverts at the end, so Size 0 gives 0.
UINT32 HostCrc32(const VOID *Data, UINTN Size) {
  auto *p = static_cast<const UINT8 *>(Data);
  UINT32 c = 0xFFFFFFFFu;
  for (UINTN i = 0; i < Size; ++i) c = Crc32Table.Entry[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void HostTableCrcUpdate(EFI_TABLE_HEADER *Header) {
  // The CRC field lies inside the summed range. It must count as zero, or the result would depend
  // on the old value.
  Header->CRC32 = 0;
  Header->CRC32 = HostCrc32(Header, Header->HeaderSize);
}

// Works without a firmware too, by answering with the defaults. A reference into F->Options is
// good only until the firmware stops.
const HostFirmwareOptions &HostOptions() {
  static const HostFirmwareOptions defaults;
  return F != nullptr ? F->Options : defaults;
}

EFI_SYSTEM_TABLE *HostSystemTable() { return F != nullptr ? &F->SystemTable : nullptr; }

bool HostFirmwareRunning() { return F != nullptr; }

EFI_SYSTEM_TABLE *HostFirmwareStart(const HostFirmwareOptions &Options) {
  if (F != nullptr) HostFatal("HostFirmwareStart: a firmware is already running (one per process)");
  F = new FirmwareState{};
  // Stored before any unit starts, because HostOptions reads from here.
  F->Options = Options;
  HostEventsInit();
  // Only events have been set up by now, so a failure undoes just those and leaves the global
  // table pointers untouched.
  if (!HostMemoryInit()) {
    HostEventsShutdown();
    delete F;
    F = nullptr;
    return nullptr;
  }

  EFI_BOOT_SERVICES *bs = &F->BootServices;
  bs->Hdr = {EFI_BOOT_SERVICES_SIGNATURE, EFI_BOOT_SERVICES_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
  HostEventsInstall(bs);
  HostMemoryInstall(bs);
  bs->InstallConfigurationTable = InstallConfigurationTable;
  bs->SetWatchdogTimer = SetWatchdogTimer;
  bs->CalculateCrc32 = CalculateCrc32;
  bs->CopyMem = CopyMem;
  bs->SetMem = SetMem;
  InstallProtocolStubs(bs);
  HostProtocolsInstall(bs);

  EFI_RUNTIME_SERVICES *rt = &F->RuntimeServices;
  rt->Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_RUNTIME_SERVICES_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  HostRuntimeInit();
  HostRuntimeInstall(rt, bs);
  HostVariablesInit();
  HostVariablesInstall(rt);

  EFI_SYSTEM_TABLE *st = &F->SystemTable;
  st->Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, EFI_SYSTEM_TABLE_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  st->FirmwareVendor = FirmwareVendor;
  st->FirmwareRevision = FirmwareRevision;
  st->BootServices = bs;
  st->RuntimeServices = rt;
  // Taken once the slots are filled; a service pointer changed later needs a new CRC.
  HostTableCrcUpdate(&bs->Hdr);
  HostTableCrcUpdate(&rt->Hdr);
  // Host code calling library routines acts as the firmware's own image.
  UefiBootServicesTableLibConstructor(HostFirmwareImageHandle(), st);
  HostProtocolsSetSystemTable(st);

  HostDpcInit();
  HostConsoleInit(st);
  // Last, because HostConsoleInit receives the table and may still write to it.
  SystemTableCrcUpdate();
  return st;
}

void HostFirmwareStop() {
  if (F == nullptr) return;
  // Teardown may call boot services (the protocol database frees its pool).
  F->BootServicesGone = false;
  Teardown();
}

EFI_STATUS HostInstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  return InstallConfigurationTable(Guid, Table);
}
