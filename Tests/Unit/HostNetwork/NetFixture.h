// A started firmware on the virtual clock with one controller on an
// in-memory wire, and helpers to count signals.
#pragma once

#include <Platform/Host/HostFirmware.h>
#include <Platform/Host/Network/HostNetwork.h>
#include <Protocol/Arp.h>
#include <Protocol/Dhcp4.h>
#include <Protocol/ManagedNetwork.h>
#include <Protocol/Mtftp4.h>
#include <Tests/Unit/Common/PoolCheckedTest.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "TestFrames.h"

inline const HostMac kStationMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const HostMac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// Counts the notifications of an event, and remembers the token status seen.
struct SignalCounter {
  // Must outlive the event it is attached to, since each notification writes here through a raw
  // pointer.
  int Count = 0;
  std::function<void()> OnSignal;
};

// Counts before calling OnSignal, so the callback already sees the new count.
inline VOID EFIAPI CountSignal(EFI_EVENT, VOID *Context) {
  auto *C = static_cast<SignalCounter *>(Context);
  ++C->Count;
  if (C->OnSignal) C->OnSignal();
}

class NetFixture : public PoolCheckedTest {
 protected:
  void SetUp() override {
    PoolCheckedTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so this one has to stop
    // by itself.
    if (HasFatalFailure()) return;
    Wire = std::make_shared<MemoryWire>(kStationMac);
    ASSERT_EQ(HostNetworkAddController(Wire, &Controller), EFI_SUCCESS);
  }
  void TearDown() override {
    // Closed before the controllers go: removing one aborts pending receives and signals their
    // events, while counters local to the test body no longer exist.
    for (EFI_EVENT E : Events) Bs->CloseEvent(E);
    HostNetworkRemoveAll();
    PoolCheckedTest::TearDown();
  }

  EFI_EVENT NewEvent(SignalCounter *Counter, EFI_TPL Tpl = TPL_NOTIFY) {
    EFI_EVENT E = nullptr;
    // EXPECT rather than ASSERT, as ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, CountSignal, Counter, &E), EFI_SUCCESS);
    Events.push_back(E);
    return E;
  }

  // Finds the service binding on the controller, lets it create a child and returns the child's
  // protocol. The handle is nulled first, which asks for a new handle instead of adding to an
  // existing one.
  template <class P>
  P *CreateChild(const EFI_GUID &Binding, const EFI_GUID &Protocol, EFI_HANDLE *Child) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(Controller, &Binding, reinterpret_cast<VOID **>(&Sb)), EFI_SUCCESS);
    *Child = nullptr;
    EXPECT_EQ(Sb->CreateChild(Sb, Child), EFI_SUCCESS);
    P *Interface = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(*Child, &Protocol, reinterpret_cast<VOID **>(&Interface)), EFI_SUCCESS);
    return Interface;
  }

  EFI_STATUS DestroyChild(const EFI_GUID &Binding, EFI_HANDLE Child) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(Controller, &Binding, reinterpret_cast<VOID **>(&Sb)), EFI_SUCCESS);
    return Sb->DestroyChild(Sb, Child);
  }

  // Lets the controller's 1 ms poll timer run Ms times.
  void Run(UINT64 Ms) { HostClockAdvance(Ms * 10000); }

  std::shared_ptr<MemoryWire> Wire;
  EFI_HANDLE Controller = nullptr;
  // A test that restarts the firmware must clear this list, or TearDown closes handles of the old
  // one.
  std::vector<EFI_EVENT> Events;
};
