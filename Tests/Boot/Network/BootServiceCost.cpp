// Times the boot services the network drivers call per frame, on whatever
// firmware starts this image: pool allocation and release with a number of
// blocks held, event creation and closing with a number of events open,
// signalling an event with a notification, a TPL raise and restore. The
// figures say what a per-frame call costs there, so the stack's own time
// can be told from the firmware's.
#include <Library/ArmLib.h>
#include <Library/PrintLib.h>
#include <Protocol/SimpleTextOut.h>
#include <Uefi.h>

extern "C" EFI_STATUS EFIAPI BootServiceCostMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

constexpr UINTN kRounds = 2000;
constexpr UINTN kMaxHeld = 512;

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *mConOut;
EFI_BOOT_SERVICES *mBs;
UINT64 mFrequency;
VOID *mHeld[kMaxHeld];
EFI_EVENT mOpen[kMaxHeld];
UINTN mNotified;
constexpr UINTN mCounts[] = {0, 64, 512};

template <typename... Args>
void Printf(const CHAR16 *Format, Args... Arguments) {
  CHAR16 Line[160];
  UnicodeFormat(Line, sizeof(Line), Format, Arguments...);
  mConOut->OutputString(mConOut, Line);
}

// Nanoseconds per round of the loop between Start and now.
UINT64 PerRound(UINT64 Start) { return (ArmReadCntVct() - Start) * 1000000000ull / mFrequency / kRounds; }

VOID EFIAPI CountNotify(EFI_EVENT, VOID *) { mNotified++; }

VOID Report(const CHAR16 *What, UINTN Held, UINT64 Nanoseconds) {
  Printf(u"BootServiceCost: %s held=%u ns=%lu\r\n", What, static_cast<UINT32>(Held), Nanoseconds);
}

VOID PoolCost(UINTN Held, UINTN Size) {
  for (UINTN Index = 0; Index < Held; Index++) {
    if (mBs->AllocatePool(EfiBootServicesData, Size, &mHeld[Index]) != EFI_SUCCESS) mHeld[Index] = nullptr;
  }
  UINT64 Start = ArmReadCntVct();
  for (UINTN Round = 0; Round < kRounds; Round++) {
    VOID *Block = nullptr;
    if (mBs->AllocatePool(EfiBootServicesData, Size, &Block) == EFI_SUCCESS) mBs->FreePool(Block);
  }
  Report(Size > 256 ? u"pool-1540" : u"pool-64", Held, PerRound(Start));
  for (UINTN Index = 0; Index < Held; Index++) {
    if (mHeld[Index] != nullptr) mBs->FreePool(mHeld[Index]);
  }
}

VOID EventCost(UINTN Open) {
  for (UINTN Index = 0; Index < Open; Index++) {
    if (mBs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountNotify, nullptr, &mOpen[Index]) != EFI_SUCCESS) {
      mOpen[Index] = nullptr;
    }
  }
  UINT64 Start = ArmReadCntVct();
  for (UINTN Round = 0; Round < kRounds; Round++) {
    EFI_EVENT Event = nullptr;
    if (mBs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountNotify, nullptr, &Event) == EFI_SUCCESS) {
      mBs->CloseEvent(Event);
    }
  }
  Report(u"create-close", Open, PerRound(Start));
  EFI_EVENT Event = nullptr;
  if (mBs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountNotify, nullptr, &Event) == EFI_SUCCESS) {
    Start = ArmReadCntVct();
    for (UINTN Round = 0; Round < kRounds; Round++) mBs->SignalEvent(Event);
    Report(u"signal", Open, PerRound(Start));
    mBs->CloseEvent(Event);
  }
  Start = ArmReadCntVct();
  for (UINTN Round = 0; Round < kRounds; Round++) mBs->RestoreTPL(mBs->RaiseTPL(TPL_CALLBACK));
  Report(u"raise-restore", Open, PerRound(Start));
  for (UINTN Index = 0; Index < Open; Index++) {
    if (mOpen[Index] != nullptr) mBs->CloseEvent(mOpen[Index]);
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI BootServiceCostMain(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  mConOut = SystemTable->ConOut;
  mBs = SystemTable->BootServices;
  mFrequency = ArmReadCntFrq();
  for (UINTN Held : mCounts) {
    PoolCost(Held, 64);
    PoolCost(Held, 1540);
  }
  for (UINTN Open : mCounts) EventCost(Open);
  Printf(u"BootServiceCost: done notified=%u\r\n", static_cast<UINT32>(mNotified));
  return EFI_SUCCESS;
}
