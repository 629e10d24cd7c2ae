// A fresh simulated firmware (virtual clock, in-memory variables) per test,
// its pool checked at the end.
#pragma once

#include <gtest/gtest.h>

#include "Platform/Host/HostFirmware.h"
#include "Tests/Unit/Common/PoolCheckedTest.h"

#include <Library/UefiBootServicesTableLib.h>

#include <string>
#include <vector>

class HostFirmwareTest : public PoolCheckedTest {
 protected:
  // The level code runs at, read without changing it.
  EFI_TPL CurrentTpl() {
    EFI_TPL tpl = Bs->RaiseTPL(TPL_HIGH_LEVEL);
    Bs->RestoreTPL(tpl);
    return tpl;
  }

  EFI_EVENT MakeEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(Bs->CreateEvent(Type, Tpl, Notify, Context, &event), EFI_SUCCESS);
    return event;
  }
};

constexpr UINT64 Ms = 10000;  // one millisecond in 100 ns units

// Records which notifications ran, in order, with the level they ran at.
struct NotifyLog {
  std::vector<std::string> Entries;
  std::string Text() const {
    std::string s;
    for (const std::string &e : Entries) s += (s.empty() ? "" : " ") + e;
    return s;
  }
};

struct LoggedNotify {
  NotifyLog *Log;
  std::string Name;
};

inline EFI_TPL TplNow() {
  EFI_TPL tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(tpl);
  return tpl;
}

// Notification that logs "Name@Tpl".
inline VOID EFIAPI LogNotify(EFI_EVENT, VOID *Context) {
  auto *n = static_cast<LoggedNotify *>(Context);
  n->Log->Entries.push_back(n->Name + "@" + std::to_string(TplNow()));
}
