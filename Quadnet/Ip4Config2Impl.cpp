// The configuration context's record and protocol. The data items, DHCP
// and the persisted variable build on it; until then the protocol answers
// that it does not support a request, and automatic configuration has
// nothing to start.
#include "Ip4Config2Impl.h"

#include "Ip4Impl.h"

static EFI_STATUS EFIAPI Config2SetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE, UINTN, VOID *) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI Config2GetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE, UINTN *DataSize,
                                        VOID *) {
  return This == nullptr || DataSize == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

static EFI_STATUS EFIAPI Config2RegisterNotify(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE,
                                               EFI_EVENT Event) {
  return This == nullptr || Event == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI Config2UnregisterNotify(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE,
                                                 EFI_EVENT Event) {
  return This == nullptr || Event == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

EFI_STATUS Config2Init(IP4_CONFIG2_CONTEXT *Instance) {
  Instance->Signature = IP4_CONFIG2_INSTANCE_SIGNATURE;
  Instance->Ip4Config2.SetData = Config2SetData;
  Instance->Ip4Config2.GetData = Config2GetData;
  Instance->Ip4Config2.RegisterDataNotify = Config2RegisterNotify;
  Instance->Ip4Config2.UnregisterDataNotify = Config2UnregisterNotify;
  return EFI_SUCCESS;
}

VOID Config2Clean(IP4_CONFIG2_CONTEXT *Instance) {
  if (Instance->Dhcp4Event != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4Event);
    Instance->Dhcp4Event = nullptr;
  }
}

EFI_STATUS DhcpDestroyChild(IP4_CONFIG2_CONTEXT *) { return EFI_SUCCESS; }

EFI_STATUS StartAutoConfig(IP4_SERVICE_CONTEXT *) { return EFI_SUCCESS; }
