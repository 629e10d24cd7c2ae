// Mutual exclusion by task priority, the only kind a UEFI driver has: a lock
// names the level that keeps out everything it guards against, and a guard
// holds a level for its own lifetime.
#pragma once

#include <Library/UefiBootServicesTableLib.h>

struct EFI_LOCK {
  EFI_TPL Tpl;
};

inline VOID EfiInitializeLock(EFI_LOCK *Lock, EFI_TPL Tpl) { Lock->Tpl = Tpl; }

// Raises to a level (or a lock's level) on construction and gives back the
// level in force before it on destruction. A guard taken at the level it
// asks for leaves nothing to restore: no notification can wait above the
// level in force, and some firmware (U-Boot) walks all its events on every
// restore.
class TplGuard {
 public:
  explicit TplGuard(EFI_TPL Tpl) : Old(gBS->RaiseTPL(Tpl)), Raised(Old != Tpl) {}
  explicit TplGuard(const EFI_LOCK &Lock) : TplGuard(Lock.Tpl) {}
  ~TplGuard() {
    if (Raised) {
      gBS->RestoreTPL(Old);
    }
  }
  TplGuard(const TplGuard &) = delete;
  TplGuard &operator=(const TplGuard &) = delete;

 private:
  EFI_TPL Old;
  BOOLEAN Raised;
};
