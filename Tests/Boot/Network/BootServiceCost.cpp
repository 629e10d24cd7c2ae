// Times the boot services the network drivers call per frame, on whatever
// firmware starts this image: pool allocation and release with a number of
// blocks held, event creation and closing with a number of events open,
// signalling an event with a notification, a TPL raise and restore. The
// figures say what a per-frame call costs there, so the stack's own time
// can be told from the firmware's.
#include <Library/ArmLib.h>
#include <Library/PrintLib.h>
#include <Protocol/SimpleTextOut.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleNetwork.h>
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

// U-Boot keeps its events on one list whose link is the event's first
// member: counting from a fresh event gives the length every walk takes.
UINTN UbootEventCount() {
  EFI_EVENT Event = nullptr;
  if (mBs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Event) != EFI_SUCCESS) return 0;
  UINTN Count = 0;
  auto *Start = static_cast<LIST_ENTRY *>(Event);
  for (LIST_ENTRY *Node = Start->ForwardLink; Node != Start && Count < 100000; Node = Node->ForwardLink) Count++;
  mBs->CloseEvent(Event);
  return Count;
}

// The firmware's memory map in descriptors: an allocator that walks the
// map on every call costs more the longer it is.
UINTN MapDescriptors() {
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  if (mBs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version) != EFI_BUFFER_TOO_SMALL ||
      DescriptorSize == 0) {
    return 0;
  }
  return Size / DescriptorSize;
}

BOOLEAN Connect() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (mBs->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Count; Index++) (VOID) mBs->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  mBs->FreePool(Handles);
  return Count != 0;
}

BOOLEAN ConnectAsked(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (mBs->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image)) !=
          EFI_SUCCESS ||
      Image->LoadOptions == nullptr) {
    return FALSE;
  }
  auto *Text = static_cast<const CHAR16 *>(Image->LoadOptions);
  for (UINTN Index = 0; Index + 1 < Image->LoadOptionsSize / sizeof(CHAR16) && Text[Index] != 0; Index++) {
    if (Text[Index] == u'-' && Text[Index + 1] == u'c') return TRUE;
  }
  return FALSE;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI BootServiceCostMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mConOut = SystemTable->ConOut;
  mBs = SystemTable->BootServices;
  mFrequency = ArmReadCntFrq();
  if (ConnectAsked(ImageHandle)) {
    Printf(u"BootServiceCost: connected=%u\r\n", static_cast<UINT32>(Connect()));
  }
  Printf(u"BootServiceCost: events=%u map=%u\r\n", static_cast<UINT32>(UbootEventCount()),
         static_cast<UINT32>(MapDescriptors()));
  for (UINTN Held : mCounts) {
    PoolCost(Held, 64);
    PoolCost(Held, 1540);
  }
  for (UINTN Open : mCounts) EventCost(Open);
  Printf(u"BootServiceCost: done notified=%u\r\n", static_cast<UINT32>(mNotified));
  return EFI_SUCCESS;
}
