// A running simulated firmware per test, test protocols, and a small bus
// driver whose calls are logged, for the protocol database tests.
#pragma once

#include <Platform/Host/HostFirmware.h>
#include <Platform/Host/HostProtocols.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/LoadedImage.h>
#include <Tests/Unit/Common/PoolCheckedTest.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// Protocols that only these tests use.
inline constexpr EFI_GUID gTestBusGuid = {0x6c1a4b10, 0x2f3e, 0x4d5a, {0x9b, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x01}};
// Differs from the bus GUID in the last byte alone, so a comparison that does not cover all 16
// bytes would mix up the test protocols.
inline constexpr EFI_GUID gTestChildGuid = {
    0x6c1a4b10, 0x2f3e, 0x4d5a, {0x9b, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02}};
inline constexpr EFI_GUID gTestOtherGuid = {
    0x6c1a4b10, 0x2f3e, 0x4d5a, {0x9b, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x03}};

// Every buffer the firmware hands out must come back, and the firmware must
// free what nobody took (exit data): the base checks the pool at the end.
class FirmwareTest : public PoolCheckedTest {
 protected:
  // A new handle carrying one protocol.
  EFI_HANDLE NewHandle(const EFI_GUID &Guid, VOID *Interface) {
    // Null asks the firmware to create a handle. If the install fails, the failure is recorded but
    // the test goes on with whatever this holds.
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    return Handle;
  }

  bool Has(EFI_HANDLE Handle, const EFI_GUID &Guid) {
    // The test attribute needs no interface pointer and no agent. The result is false for a dead
    // handle as well as for a missing protocol.
    return Bs->OpenProtocol(Handle, &Guid, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL) == EFI_SUCCESS;
  }

  bool IsHandle(EFI_HANDLE Handle) {
    EFI_GUID **Guids;
    UINTN Count;
    // Used as a probe: the call succeeds on live handles and rejects others. The array it
    // allocates must be freed, or the pool check would fail the test.
    if (Bs->ProtocolsPerHandle(Handle, &Guids, &Count) != EFI_SUCCESS) return false;
    Bs->FreePool(Guids);
    return true;
  }

  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Opens(EFI_HANDLE Handle, const EFI_GUID &Guid) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN Count = 0;
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Result;
    // An empty result means either no opens or no such protocol on the handle; use Has to tell
    // them apart.
    if (Bs->OpenProtocolInformation(Handle, &Guid, &Entries, &Count) != EFI_SUCCESS) return Result;
    // Copied into the vector first, because the firmware's buffer is freed before returning.
    Result.assign(Entries, Entries + Count);
    Bs->FreePool(Entries);
    return Result;
  }
};

// A bus driver: it manages controllers that carry BusGuid, opens it
// BY_DRIVER, and creates ChildCount children carrying ChildGuid, each of
// which opens BusGuid BY_CHILD_CONTROLLER. Every call goes to Log.
struct TestDriver {
  struct Binding {
    // Must stay the first member: From casts the protocol pointer it is given back to the
    // enclosing Binding.
    EFI_DRIVER_BINDING_PROTOCOL Protocol;
    TestDriver *Owner;
  };

  TestDriver(EFI_BOOT_SERVICES *BootServices, std::vector<std::string> *CallLog, std::string DriverName,
             UINT32 Version = 0x10, const EFI_GUID *Bus = &gTestBusGuid, const EFI_GUID *Child = &gTestChildGuid)
      : Bs(BootServices), Log(CallLog), Name(std::move(DriverName)), BusGuid(Bus), ChildGuid(Child) {
    Self.Protocol = {SupportedEntry, StartEntry, StopEntry, Version, nullptr, nullptr};
    // The object must stay at one address while the binding is installed, because the firmware
    // holds a pointer into Self and the callbacks come back through Owner.
    Self.Owner = this;
    EFI_HANDLE H = nullptr;
    EXPECT_EQ(Bs->InstallProtocolInterface(&H, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Self.Protocol),
              EFI_SUCCESS);
    // The handle is known only after the install, so the two handle fields start null and are
    // filled in here.
    Self.Protocol.ImageHandle = H;
    Self.Protocol.DriverBindingHandle = H;
  }

  EFI_HANDLE Handle() const { return Self.Protocol.DriverBindingHandle; }

  static TestDriver *From(EFI_DRIVER_BINDING_PROTOCOL *This) { return reinterpret_cast<Binding *>(This)->Owner; }

  static EFI_STATUS EFIAPI SupportedEntry(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                          EFI_DEVICE_PATH_PROTOCOL *) {
    TestDriver *D = From(This);
    D->Log->push_back(D->Name + ".Supported");
    // Logged first, so a refused call still appears in the log.
    if (EFI_ERROR(D->SupportedResult)) return D->SupportedResult;
    VOID *Bus;
    // A trial open is the test for support: a missing protocol or another driver's claim comes
    // back as the error to return.
    EFI_STATUS Status =
        D->Bs->OpenProtocol(Controller, D->BusGuid, &Bus, D->Handle(), Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) return Status;
    // The trial open must be undone, or the same open in StartEntry would get EFI_ALREADY_STARTED.
    D->Bs->CloseProtocol(Controller, D->BusGuid, D->Handle(), Controller);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI StartEntry(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                      EFI_DEVICE_PATH_PROTOCOL *Remaining) {
    TestDriver *D = From(This);
    D->Log->push_back(D->Name + ".Start");
    // Keeps the pointer and not a copy, so it is good for reading only while the caller's path
    // exists.
    D->LastRemaining = Remaining;
    VOID *Bus;
    EFI_STATUS Status =
        D->Bs->OpenProtocol(Controller, D->BusGuid, &Bus, D->Handle(), Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) return Status;
    for (unsigned Index = 0; Index < D->ChildCount; ++Index) {
      // Reset to null in each round so that every install creates a new handle. All children share
      // the address of ChildInterface.
      EFI_HANDLE Child = nullptr;
      D->Bs->InstallProtocolInterface(&Child, D->ChildGuid, EFI_NATIVE_INTERFACE, &D->ChildInterface);
      // Records the child under the parent controller, which blocks removal of the bus protocol
      // until StopEntry closes it.
      D->Bs->OpenProtocol(Controller, D->BusGuid, &Bus, D->Handle(), Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      D->Children.push_back(Child);
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI StopEntry(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count,
                                     EFI_HANDLE *ChildBuffer) {
    TestDriver *D = From(This);
    D->Log->push_back(D->Name + ".Stop(" + std::to_string(Count) + ")");
    // Fails before anything is changed, so the driver still manages the controller and its
    // children.
    if (D->FailStop) return EFI_DEVICE_ERROR;
    // A count of zero means the controller itself is to be released. With children listed, only
    // those are torn down and the BY_DRIVER open stays for a later call.
    if (Count == 0) return D->Bs->CloseProtocol(Controller, D->BusGuid, D->Handle(), Controller);
    for (UINTN Index = 0; Index < Count; ++Index) {
      EFI_HANDLE Child = ChildBuffer[Index];
      D->Bs->CloseProtocol(Controller, D->BusGuid, D->Handle(), Child);
      D->Bs->UninstallProtocolInterface(Child, D->ChildGuid, &D->ChildInterface);
      std::erase(D->Children, Child);
    }
    return EFI_SUCCESS;
  }

  EFI_BOOT_SERVICES *Bs;
  std::vector<std::string> *Log;
  std::string Name;
  const EFI_GUID *BusGuid;
  const EFI_GUID *ChildGuid;
  Binding Self{};
  unsigned ChildCount = 0;
  EFI_STATUS SupportedResult = EFI_SUCCESS;
  bool FailStop = false;
  int ChildInterface = 0;
  std::vector<EFI_HANDLE> Children;
  EFI_DEVICE_PATH_PROTOCOL *LastRemaining = nullptr;
};

// Builds device paths from nodes for the tests.
class PathBuilder {
 public:
  PathBuilder &Node(UINT8 Type, UINT8 SubType, std::vector<UINT8> Data = {}) {
    // The length covers the 4-byte header and is stored low byte first: 33 data bytes give 37,
    // stored as 37, 0.
    UINTN Length = 4 + Data.size();
    Bytes.insert(Bytes.end(), {Type, SubType, static_cast<UINT8>(Length), static_cast<UINT8>(Length >> 8)});
    Bytes.insert(Bytes.end(), Data.begin(), Data.end());
    return *this;
  }
  PathBuilder &Pci(UINT8 Device) { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, Device}); }
  PathBuilder &Mac(UINT8 Last) {
    // A 32-byte address field, of which the first six bytes are used here, followed by one byte
    // for the interface type.
    std::vector<UINT8> Data(33, 0);
    Data[5] = Last;
    Data[32] = 1;
    return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Data);
  }
  PathBuilder &File(const std::u16string &Name) {
    std::vector<UINT8> Data;
    // Writes UTF-16 low byte first, then a null terminator. The name \EFI becomes 8 + 2 data bytes
    // and a node of 14.
    for (char16_t C : Name) Data.insert(Data.end(), {static_cast<UINT8>(C), static_cast<UINT8>(C >> 8)});
    Data.insert(Data.end(), {0, 0});
    return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Data);
  }
  // The finished path, with its end node.
  EFI_DEVICE_PATH_PROTOCOL *Path() {
    // Rebuilt from the bare nodes on each call, so repeated calls do not pile up end nodes and
    // more nodes can be added afterwards. The returned pointer refers to this buffer, so the
    // builder must outlive its use, and calling again after adding nodes may move it.
    Finished = Bytes;
    Finished.insert(Finished.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Finished.data());
  }
  // Counts the nodes without the 4-byte end node, which makes it the offset of whatever follows
  // this path in a longer one.
  size_t Size() const { return Bytes.size(); }

 private:
  std::vector<UINT8> Bytes;
  std::vector<UINT8> Finished;
};
