/*
 * Starts a chosen set of network drivers as images on the host, connects them to a controller and
 * unloads them again. The caller picks drivers by bit mask and keeps the image handles that
 * loading appends, to hand them back for unloading. Connecting comes after loading, since only
 * started drivers can bind. Unloading and connecting go through gBS, which must be set up first.
 */
#include <NetStack/Host/NetStackHost.h>
#include <Platform/Host/HostProtocols.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" {
EFI_STATUS EFIAPI MnpDriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ArpDriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI Ip4DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI Udp4DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI Dhcp4DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI Mtftp4DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

namespace {

struct StackDriver {
  UINT32 Bit;
  EFI_IMAGE_ENTRY_POINT Entry;
};

// Lower layers come first; loading follows this order whatever the mask.
constexpr StackDriver kStackOrder[] = {
    {NetStackHostMnp, MnpDriverEntryPoint},     {NetStackHostArp, ArpDriverEntryPoint},
    {NetStackHostIp4, Ip4DriverEntryPoint},     {NetStackHostUdp4, Udp4DriverEntryPoint},
    {NetStackHostDhcp4, Dhcp4DriverEntryPoint}, {NetStackHostMtftp4, Mtftp4DriverEntryPoint},
};

// The service allocates the array, so it is freed here. A failed query counts as 0.
UINTN ProtocolCount(EFI_HANDLE Controller) {
  EFI_GUID **Guids = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->ProtocolsPerHandle(Controller, &Guids, &Count))) return 0;
  gBS->FreePool(Guids);
  return Count;
}

}  // namespace

// All or nothing: Images grows only when every chosen driver has started, and on an error those
// already started are unloaded again.
EFI_STATUS NetStackHostLoad(UINT32 Drivers, std::vector<EFI_HANDLE> *Images) {
  std::vector<EFI_HANDLE> Started;
  for (const StackDriver &D : kStackOrder) {
    if ((Drivers & D.Bit) == 0) continue;
    EFI_HANDLE Image = nullptr;
    EFI_STATUS Status = HostLoadImage(D.Entry, nullptr, &Image);
    if (!EFI_ERROR(Status)) {
      Status = HostStartImage(Image);
      // This image is not in Started yet, so the rollback below would not reach it.
      if (EFI_ERROR(Status)) (void)gBS->UnloadImage(Image);
    }
    if (EFI_ERROR(Status)) {
      (void)NetStackHostUnload(&Started);
      return Status;
    }
    Started.push_back(Image);
  }
  Images->insert(Images->end(), Started.begin(), Started.end());
  return EFI_SUCCESS;
}

// Goes from last to first, so upper layers leave before those they use. A failure does not end the
// loop; the first error is returned, and the list is emptied even then.
EFI_STATUS NetStackHostUnload(std::vector<EFI_HANDLE> *Images) {
  EFI_STATUS First = EFI_SUCCESS;
  for (auto It = Images->rbegin(); It != Images->rend(); ++It) {
    EFI_STATUS Status = gBS->UnloadImage(*It);
    if (EFI_ERROR(Status) && !EFI_ERROR(First)) First = Status;
  }
  Images->clear();
  return First;
}

EFI_STATUS NetStackHostConnect(EFI_HANDLE Controller) {
  EFI_STATUS Status = gBS->ConnectController(Controller, nullptr, nullptr, TRUE);
  // Each pass that adds protocols may have made another driver's Supported
  // true; the stack has six layers, so six passes suffice.
  for (int Pass = 0; Pass < 6; ++Pass) {
    UINTN Before = ProtocolCount(Controller);
    EFI_STATUS Again = gBS->ConnectController(Controller, nullptr, nullptr, TRUE);
    // One successful pass is enough: it replaces an earlier error, and a later failure does not
    // undo it.
    if (!EFI_ERROR(Again)) Status = EFI_SUCCESS;
    // An unchanged count ends the loop early; protocols on child handles are not counted.
    if (ProtocolCount(Controller) == Before) break;
  }
  return Status;
}
