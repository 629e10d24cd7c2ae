// A minimal firmware for the loader's parser tests: pool memory with
// failure injection and a count of live blocks, a text console that records
// what it is given, HandleProtocol over one image handle, and the simulated
// HII database and string services (PlatformLang "en-US") that hold the
// loader's messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>
#include <Uefi.h>

#include "Platform/Host/Hii/HostHii.h"

#include "Kernstart/Kernstart.h"

// Builds an EFI system table whose services are captureless lambdas, so the loader can run inside
// an ordinary host process. SetUp fills the tables, publishes the HII services in Located, points
// the boot services library at the system table and registers the loader's strings; TearDown
// undoes the registration and fails the test if a pool block is still live. The lambdas reach the
// fixture's state through Current, so they work only between SetUp and TearDown and for one
// fixture at a time. Tests steer the firmware by editing the public members, which the services
// read at call time.
class KernstartFixture : public ::testing::Test {
 public:
  // A lambda used as a C function pointer cannot capture this, so the services find the fixture
  // here.
  static inline KernstartFixture *Current = nullptr;

  std::u16string Console;
  std::set<void *> Live;
  // The allocation number (from 0) that fails; -1 for none.
  long FailAt = -1;
  // Counts refused calls as well as granted ones; set it to 0 before another run if FailAt is to
  // count from that run's first allocation.
  long Allocations = 0;
  std::map<std::pair<EFI_HANDLE, std::string>, void *> Protocols;
  // Interfaces LocateProtocol finds, and the CloseProtocol calls seen.
  std::map<std::string, void *> Located;
  std::vector<std::string> Closed;
  // The PlatformLang variable; empty for none.
  std::string PlatformLang = "en-US";
  int ImageHandleStorage = 0;
  EFI_HANDLE ImageHandle = &ImageHandleStorage;

  std::vector<EFI_CONFIGURATION_TABLE> Tables;
  // The memory map GetMemoryMap reports, with descriptors padded to
  // DescriptorSize bytes as firmware may do.
  std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap;
  // The 8 extra bytes put the second entry out of place for a caller that steps by
  // sizeof(EFI_MEMORY_DESCRIPTOR).
  UINTN DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;

  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};
  EFI_RUNTIME_SERVICES RuntimeServices{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut{};
  SIMPLE_TEXT_OUTPUT_MODE ConOutMode{};

  void SetUp() override {
    Current = this;
    BootServices.AllocatePool = [](EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) -> EFI_STATUS {
      // The count is compared before it is raised: with FailAt 2 the first two calls succeed, the
      // third is refused with Buffer untouched, and later calls succeed again.
      if (Current->Allocations++ == Current->FailAt) return EFI_OUT_OF_RESOURCES;
      *Buffer = std::malloc(Size == 0 ? 1 : Size);
      Current->Live.insert(*Buffer);
      return EFI_SUCCESS;
    };
    BootServices.FreePool = [](VOID *Buffer) -> EFI_STATUS {
      // A block leaves Live on its first free, so a second free or a foreign pointer erases 0
      // entries and is reported.
      EXPECT_EQ(Current->Live.erase(Buffer), 1u) << "free of a block that is not live";
      std::free(Buffer);
      return EFI_SUCCESS;
    };
    BootServices.HandleProtocol = [](EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) -> EFI_STATUS {
      auto Found = Current->Protocols.find({Handle, GuidKey(*Protocol)});
      if (Found == Current->Protocols.end()) return EFI_UNSUPPORTED;
      *Interface = Found->second;
      return EFI_SUCCESS;
    };
    BootServices.LocateProtocol = [](const EFI_GUID *Protocol, VOID *, VOID **Interface) -> EFI_STATUS {
      auto Found = Current->Located.find(GuidKey(*Protocol));
      if (Found == Current->Located.end()) return EFI_NOT_FOUND;
      *Interface = Found->second;
      return EFI_SUCCESS;
    };
    BootServices.OpenProtocol = [](EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE,
                                   EFI_HANDLE, UINT32) -> EFI_STATUS {
      // Finds what Install put on the handle; an interface that is only in Located is not seen
      // here.
      return Current->BootServices.HandleProtocol(Handle, Protocol, Interface);
    };
    BootServices.CloseProtocol = [](EFI_HANDLE, const EFI_GUID *Protocol, EFI_HANDLE, EFI_HANDLE) -> EFI_STATUS {
      Current->Closed.push_back(GuidKey(*Protocol));
      return EFI_SUCCESS;
    };
    BootServices.GetMemoryMap = [](UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *MapKey, UINTN *Size,
                                   UINT32 *Version) -> EFI_STATUS {
      // Two 40-byte descriptors with 8 bytes of padding each need 96 bytes; an empty map needs 0
      // and succeeds even with a zero-sized buffer.
      UINTN Needed = Current->MemoryMap.size() * Current->DescriptorSize;
      *Size = Current->DescriptorSize;
      *Version = EFI_MEMORY_DESCRIPTOR_VERSION;
      *MapKey = 1;
      if (*MapSize < Needed) {
        *MapSize = Needed;
        return EFI_BUFFER_TOO_SMALL;
      }
      *MapSize = Needed;
      // Only the descriptor is copied, so the padding after it keeps whatever the caller's buffer
      // held.
      for (UINTN Index = 0; Index < Current->MemoryMap.size(); ++Index)
        std::memcpy(reinterpret_cast<UINT8 *>(Map) + Index * Current->DescriptorSize, &Current->MemoryMap[Index],
                    sizeof(EFI_MEMORY_DESCRIPTOR));
      return EFI_SUCCESS;
    };
    ConOut.OutputString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *String) -> EFI_STATUS {
      Current->Console += String;
      return EFI_SUCCESS;
    };
    ConOut.Mode = &ConOutMode;
    EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
    EFI_HII_STRING_PROTOCOL *Strings = nullptr;
    HostHiiServices(&Database, &Strings);
    Located[GuidKey(gEfiHiiDatabaseProtocolGuid)] = Database;
    Located[GuidKey(gEfiHiiStringProtocolGuid)] = Strings;
    RuntimeServices.GetVariable = [](const CHAR16 *Name, const EFI_GUID *, UINT32 *, UINTN *Size,
                                     VOID *Data) -> EFI_STATUS {
      if (std::u16string(Name) != u"PlatformLang" || Current->PlatformLang.empty()) return EFI_NOT_FOUND;
      // The terminator counts: "en-US" needs 6 bytes.
      UINTN Needed = Current->PlatformLang.size() + 1;
      if (*Size < Needed) {
        *Size = Needed;
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy(Data, Current->PlatformLang.c_str(), Needed);
      *Size = Needed;
      return EFI_SUCCESS;
    };
    SystemTable.BootServices = &BootServices;
    SystemTable.RuntimeServices = &RuntimeServices;
    SystemTable.ConOut = &ConOut;
    // Sets gBS from this table, before the registration, so that code using gBS there reaches
    // these services.
    UefiBootServicesTableLibConstructor(ImageHandle, &SystemTable);
    KernstartRegisterStrings(ImageHandle);
  }

  void TearDown() override {
    // Comes before the check so that pool the registration may hold is not counted as left behind.
    KernstartUnregisterStrings();
    EXPECT_TRUE(Live.empty()) << Live.size() << " pool blocks left allocated";
    Current = nullptr;
  }

  static std::string GuidKey(const EFI_GUID &Guid) {
    // The length is passed because a GUID may contain zero bytes; the raw bytes give the maps an
    // ordered key.
    return std::string(reinterpret_cast<const char *>(&Guid), sizeof(Guid));
  }

  void SetConfigurationTable(const EFI_GUID &Guid, void *Table) {
    // Growing the vector may move its storage, so the table pointer and the count are set again
    // after it.
    Tables.push_back({Guid, Table});
    SystemTable.ConfigurationTable = Tables.data();
    SystemTable.NumberOfTableEntries = Tables.size();
  }

  void Install(const EFI_GUID &Guid, void *Interface) { Protocols[{ImageHandle, GuidKey(Guid)}] = Interface; }

  // A message as the registered package holds it (registered for the
  // fetch when the test has not).
  std::u16string PackageString(UINTN Id) {
    // Remembers whether a package was there, so that the fetch leaves the HII database as it found
    // it.
    bool Registered = !HostHiiHandles().empty();
    if (!Registered) KernstartRegisterStrings(ImageHandle);
    CHAR16 *String = KernstartGetString(nullptr, Id);
    std::u16string Result = String == nullptr ? u"<none>" : String;
    if (String != nullptr) gBS->FreePool(String);
    if (!Registered) KernstartUnregisterStrings();
    return Result;
  }
};

inline std::u16string Text(const CHAR16 *String) { return String == nullptr ? u"<none>" : std::u16string(String); }

// Readable failure output for UTF-16 text.
inline std::string Narrow(const std::u16string &Text) {
  std::string Out;
  for (char16_t Character : Text) Out += Character < 0x80 ? static_cast<char>(Character) : '?';
  return Out;
}
