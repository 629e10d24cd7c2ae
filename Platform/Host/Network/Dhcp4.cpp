#include <Platform/Host/Network/NetInternal.h>
namespace {
EFI_STATUS EFIAPI Unsupported(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Unsupported2(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE) { return EFI_UNSUPPORTED; }
}  // namespace
void Dhcp4InstallBinding(NetController *Ctl) {
  Ctl->Dhcp4Binding.Protocol = {Unsupported, Unsupported2};
}
void Dhcp4Tick(NetController *) {}
void Dhcp4DestroyAll(NetController *) {}
bool Dhcp4BoundLease(NetController *, UINT32 *, UINT32 *, UINT32 *) { return false; }
