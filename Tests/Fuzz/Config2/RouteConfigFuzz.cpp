// Arbitrary configuration strings into the form's RouteConfig of a running
// service. The first byte chooses whether the form's own header comes first
// (so that the record and the checks behind it are reached); the rest is
// UTF-16 text. Message boxes are answered with a key.
#include <Library/HiiLib.h>
#include <NetStack/Host/NetStackHost.h>
#include <Platform/Host/HostFirmware.h>
#include <Platform/Host/HostProtocols.h>
#include <Platform/Host/Hii/HostHii.h>
#include <Platform/Host/Network/HostNetwork.h>
#include <Quadnet/Ip4Impl.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Stays valid for the whole process: the access protocol and the header both come from the form's
// child handle.
struct Running {
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
  std::u16string Header;
};

// Each step needs the one before it, from firmware to connected stack. A failure traps, so a
// broken setup cannot pass for a harmless input.
Running Start() {
  Running R;
  HostFirmwareOptions Options;
  Options.MemorySize = 64ull << 20;
  if (HostFirmwareStart(Options) == nullptr || HostHiiInstall() != EFI_SUCCESS) {
    __builtin_trap();
  }
  EFI_HANDLE Controller = nullptr;
  std::vector<EFI_HANDLE> Images;
  auto Wire = std::make_shared<MemoryWire>(HostMac{0x02, 0, 0, 0, 0, 0x01});
  if (HostNetworkAddController(Wire, &Controller) != EFI_SUCCESS ||
      NetStackHostLoad(NetStackHostLink | NetStackHostIp4, &Images) != EFI_SUCCESS ||
      NetStackHostConnect(Controller) != EFI_SUCCESS) {
    __builtin_trap();
  }
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  if (gBS->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Config)) != EFI_SUCCESS) {
    __builtin_trap();
  }
  // The form's access protocol sits on a child handle, reached through the service's context.
  IP4_CONFIG2_CONTEXT *Context = Config2FromProtocol(Config);
  EFI_HANDLE Child = Context->FormCallback.ChildHandle;
  if (gBS->HandleProtocol(Child, &gEfiHiiConfigAccessProtocolGuid, reinterpret_cast<VOID **>(&R.Access)) !=
      EFI_SUCCESS) {
    __builtin_trap();
  }
  EFI_STRING Header = HiiConstructConfigHdr(&gIp4Config2FormSetGuid, IP4_CONFIG2_VARSTORE_NAME, Child);
  R.Header = Header;
  gBS->FreePool(Header);
  // Without a key press, a message box raised inside RouteConfig would wait forever.
  HostIdleAdd(-1, [] { HostConsoleInjectKey({0, u'\r'}); });
  return R;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // Built on the first call only; later inputs reuse the same service.
  static Running R = Start();
  if (Size == 0) {
    return 0;
  }
  std::u16string Text = (Data[0] & 1) != 0 ? R.Header : u"";
  // Low byte first: 0x41 0x00 gives u'A'. With Size 4, Data[3] has no partner and is dropped.
  for (size_t At = 1; At + 1 < Size; At += 2) {
    char16_t C = char16_t(Data[At] | (Data[At + 1] << 8));
    // Ending here keeps Text.size() equal to the terminated length, which the Progress bound
    // relies on.
    if (C == 0) {
      break;
    }
    Text += C;
  }
  EFI_STRING Progress = nullptr;
  (VOID) R.Access->RouteConfig(R.Access, Text.data(), &Progress);
  // The status is ignored, as refusal is a valid outcome. Progress may point at the terminator,
  // but no further.
  if (Progress != nullptr && (Progress < Text.data() || Progress > Text.data() + Text.size())) {
    __builtin_trap();
  }
  // Keeps console output from piling up across inputs.
  HostConsoleTextClear();
  return 0;
}
