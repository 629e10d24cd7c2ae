#include <Platform/Host/Network/NetInternal.h>
namespace {
EFI_STATUS EFIAPI Unsupported(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Unsupported2(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE) { return EFI_UNSUPPORTED; }
}  // namespace
void Mtftp4InstallBinding(NetController *Ctl) {
  Ctl->Mtftp4Binding.Protocol = {Unsupported, Unsupported2};
}
void Mtftp4Tick(NetController *) {}
void Mtftp4DestroyAll(NetController *) {}
