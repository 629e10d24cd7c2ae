// The test IPsec provider: a real implementation of the calling contract
// (fragment lists owned by the provider until their recycle event), with
// transformations simple enough for a test to predict.
#include "HostIpSec.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Ip4.h>

#include <cstring>
#include <vector>

namespace {

// Publishes a protocol whose ProcessExt either leaves a datagram alone or swaps the caller's
// fragment table for a list built here. Gather joins the caller's fragments, HandOut cuts the
// result into new ones and ties them to an event, and ListRecycled frees them once the caller
// signals it. The single global provider holds the options and counters that these steps share.
// Handed-out lists do not belong to it, so they can outlive an uninstall.
struct Provider {
  EFI_IPSEC2_PROTOCOL Protocol{};
  EFI_HANDLE Handle = nullptr;
  HostIpSecOptions Options;
  HostIpSecStats Stats;
};

Provider *gProvider = nullptr;

// One list handed out: its bytes, its table and the event that returns it.
struct HandedList {
  std::vector<UINT8> Bytes;
  std::vector<EFI_IPSEC_FRAGMENT_DATA> Table;
  EFI_EVENT Event = nullptr;
};

// Closes the event and frees the list together, so neither may be used after the signal. The null
// check allows for lists that come back after an uninstall.
VOID EFIAPI ListRecycled(EFI_EVENT Event, VOID *Context) {
  auto *List = static_cast<HandedList *>(Context);
  gBS->CloseEvent(Event);
  if (gProvider != nullptr) {
    gProvider->Stats.Recycled++;
    gProvider->Stats.Outstanding--;
  }
  delete List;
}

std::vector<UINT8> Gather(const EFI_IPSEC_FRAGMENT_DATA *Table, UINT32 Count) {
  std::vector<UINT8> Bytes;
  for (UINT32 I = 0; I < Count; I++) {
    auto *B = static_cast<const UINT8 *>(Table[I].FragmentBuffer);
    Bytes.insert(Bytes.end(), B, B + Table[I].FragmentLength);
  }
  return Bytes;
}

// Hands Bytes out as a fragment list with a recycle event.
EFI_STATUS HandOut(std::vector<UINT8> Bytes, EFI_IPSEC_FRAGMENT_DATA **FragmentTable, UINT32 *FragmentCount,
                   EFI_EVENT *RecycleSignal) {
  if (Bytes.empty()) return EFI_INVALID_PARAMETER;
  auto *List = new HandedList;
  List->Bytes = std::move(Bytes);
  UINT32 Total = static_cast<UINT32>(List->Bytes.size());
  // Kept between 1 and the total, so the first fragment is neither empty nor too long. 20 bytes
  // with FirstFragment 7 and RestPiece 5 become 7, 5, 5 and 3; with RestPiece 0 they become 7 and
  // 13.
  UINT32 First = std::min(Total, std::max<UINT32>(gProvider->Options.FirstFragment, 1));
  List->Table.push_back({First, List->Bytes.data()});
  for (UINT32 Offset = First; Offset < Total;) {
    UINT32 Piece = Total - Offset;
    if (gProvider->Options.RestPiece != 0) Piece = std::min(Piece, gProvider->Options.RestPiece);
    // The table points into Bytes, which must not be resized from here on.
    List->Table.push_back({Piece, List->Bytes.data() + Offset});
    Offset += Piece;
  }
  UINT32 Count = static_cast<UINT32>(List->Table.size());
  // The caller's pointers are set only after the event exists, so a failure leaves its original
  // table in place.
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ListRecycled, List, &List->Event);
  if (EFI_ERROR(Status)) {
    delete List;
    return Status;
  }
  *FragmentTable = List->Table.data();
  *FragmentCount = Count;
  *RecycleSignal = List->Event;
  gProvider->Stats.Replaced++;
  gProvider->Stats.Outstanding++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProcessExt(EFI_IPSEC2_PROTOCOL *, EFI_HANDLE, UINT8 IpVer, VOID *IpHead, UINT8 *LastHead,
                             VOID **OptionsBuffer, UINT32 *OptionsLength, EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                             UINT32 *FragmentCount, EFI_IPSEC_TRAFFIC_DIR Direction, EFI_EVENT *RecycleSignal) {
  // The bound on Direction also protects the index into Stats.Calls, which has two elements.
  if (gProvider == nullptr || IpVer != 4 || IpHead == nullptr || FragmentTable == nullptr || FragmentCount == nullptr ||
      RecycleSignal == nullptr || Direction > EfiIPsecOutBound) {
    return EFI_INVALID_PARAMETER;
  }
  HostIpSecStats &Stats = gProvider->Stats;
  const HostIpSecOptions &O = gProvider->Options;
  // Counted before the forced failure, so failing calls show up in the statistics too.
  Stats.Calls[Direction]++;
  Stats.LastFragmentCount = *FragmentCount;
  if (O.Fail != EFI_SUCCESS) return O.Fail;

  switch (O.Mode) {
    case HostIpSecMode::Pass:
      return EFI_SUCCESS;
    case HostIpSecMode::Copy: {
      if (Direction == EfiIPsecInBound ? !O.Inbound : !O.Outbound) return EFI_SUCCESS;
      std::vector<UINT8> Bytes = Gather(*FragmentTable, *FragmentCount);
      // HandOut refuses empty data, so an empty payload passes unchanged instead of failing.
      if (Bytes.empty()) return EFI_SUCCESS;
      // Applying the same XOR again restores the data: 0x41 with 0x5A gives 0x1B, and 0x1B with
      // 0x5A gives 0x41.
      for (UINT8 &B : Bytes) B ^= O.Xor;
      return HandOut(std::move(Bytes), FragmentTable, FragmentCount, RecycleSignal);
    }
    case HostIpSecMode::Decapsulate: {
      // IP in IP: the payload is a whole inner datagram.
      if (Direction != EfiIPsecInBound || LastHead == nullptr || *LastHead != 4) return EFI_SUCCESS;
      std::vector<UINT8> Inner = Gather(*FragmentTable, *FragmentCount);
      if (Inner.size() < sizeof(EFI_IP4_HEADER)) return EFI_SUCCESS;
      // The outer header is cleared only after this succeeds; on an error the caller still has its
      // datagram intact.
      EFI_STATUS Status = HandOut(std::move(Inner), FragmentTable, FragmentCount, RecycleSignal);
      if (EFI_ERROR(Status)) return Status;
      std::memset(IpHead, 0, sizeof(EFI_IP4_HEADER));
      if (OptionsBuffer != nullptr) *OptionsBuffer = nullptr;
      if (OptionsLength != nullptr) *OptionsLength = 0;
      return EFI_SUCCESS;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS HostIpSecInstall(const HostIpSecOptions &Options) {
  if (gProvider != nullptr) {
    // Only the options change; handle, counters and the disabled flag carry over.
    gProvider->Options = Options;
    return EFI_SUCCESS;
  }
  auto *P = new Provider;
  P->Options = Options;
  P->Protocol.ProcessExt = ProcessExt;
  P->Protocol.DisabledFlag = FALSE;
  // Set before the protocol is published, because installing it can run notifications that call
  // ProcessExt at once.
  gProvider = P;
  EFI_STATUS Status =
      gBS->InstallMultipleProtocolInterfaces(&P->Handle, &gEfiIpSec2ProtocolGuid, &P->Protocol, nullptr);
  if (EFI_ERROR(Status)) {
    gProvider = nullptr;
    delete P;
  }
  return Status;
}

EFI_STATUS HostIpSecUninstall() {
  if (gProvider == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(gProvider->Handle, &gEfiIpSec2ProtocolGuid,
                                                               &gProvider->Protocol, nullptr);
  // If the protocol cannot be removed, others may still use it, so the provider is kept.
  if (EFI_ERROR(Status)) return Status;
  delete gProvider;
  gProvider = nullptr;
  return EFI_SUCCESS;
}

// Only sets the flag in the protocol. ProcessExt does not look at it, so it is up to the caller to
// honour it.
void HostIpSecSetDisabled(bool Disabled) {
  if (gProvider != nullptr) gProvider->Protocol.DisabledFlag = Disabled ? TRUE : FALSE;
}

HostIpSecStats HostIpSecGetStats() { return gProvider != nullptr ? gProvider->Stats : HostIpSecStats{}; }

// Resets all options first, even when the text is then rejected.
bool HostIpSecParseMode(const std::string &Text, HostIpSecOptions *Options) {
  *Options = HostIpSecOptions{};
  if (Text == "pass") {
    Options->Mode = HostIpSecMode::Pass;
  } else if (Text == "copy") {
    Options->Mode = HostIpSecMode::Copy;
  } else if (Text == "xor") {
    Options->Mode = HostIpSecMode::Copy;
    Options->Xor = 0x5A;
  } else if (Text == "decap") {
    Options->Mode = HostIpSecMode::Decapsulate;
  } else {
    return false;
  }
  return true;
}
