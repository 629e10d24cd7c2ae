// The IPv4 configuration context of a service: the five data items of
// EFI_IP4_CONFIG2_PROTOCOL with their notifications, DHCP-driven
// configuration and the persisted variable of the controller.
#pragma once

#include <Library/NetLib.h>
#include <Protocol/Dhcp4.h>
#include <Protocol/Ip4Config2.h>

#include "Ip4Common.h"
#include "Ip4Config2Nv.h"

#define IP4_CONFIG2_INSTANCE_SIGNATURE SIGNATURE_32('I', 'P', 'C', '2')

#define DATA_ATTRIB_SIZE_FIXED 0x01
#define DATA_ATTRIB_VOLATILE 0x02

// The interface information without its route table.
#define IP4_CONFIG2_INTERFACE_INFO_SIZE 128
static_assert(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) == IP4_CONFIG2_INTERFACE_INFO_SIZE);

// Variable attributes of the persisted configuration.
#define IP4_CONFIG2_VARIABLE_ATTRIBUTES (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)

struct IP4_CONFIG2_CONTEXT;
struct IP4_SERVICE_CONTEXT;

typedef EFI_STATUS (*IP4_CONFIG2_SET_DATA_HANDLER)(IP4_CONFIG2_CONTEXT *Instance, UINTN DataSize, VOID *Data);
typedef EFI_STATUS (*IP4_CONFIG2_GET_DATA_HANDLER)(IP4_CONFIG2_CONTEXT *Instance, UINTN *DataSize, VOID *Data);

struct CONFIG2_DATA_ITEM {
  IP4_CONFIG2_SET_DATA_HANDLER SetHandler;
  IP4_CONFIG2_GET_DATA_HANDLER GetHandler;
  EFI_STATUS Status;
  UINT8 Attribute;
  TOKEN_MAP EventMap;
  VOID *Data;
  UINTN DataSize;
};

struct IP4_CONFIG2_CONTEXT {
  UINT32 Signature;
  BOOLEAN Initialized;
  LIST_ENTRY Link;
  UINT16 ConfigIndex;
  EFI_IP4_CONFIG2_PROTOCOL Ip4Config2;
  EFI_IP4_CONFIG2_INTERFACE_INFO InterfaceInfo;
  EFI_IP4_CONFIG2_POLICY Policy;
  CONFIG2_DATA_ITEM DataItem[Ip4Config2DataTypeMaximum];
  EFI_EVENT Dhcp4NotifyEvent;
  VOID *Dhcp4NotifyRegistration;
  EFI_HANDLE Dhcp4Handle;
  EFI_DHCP4_PROTOCOL *Dhcp4;
  EFI_EVENT Dhcp4Event;
  IP4_CONFIG2_FORM_CONTEXT FormCallback;
  IP4_CONFIG2_FORM_VALUES FormValues;
};

#pragma pack(push, 1)
struct IP4_CONFIG2_SAVED_ITEM {
  UINT16 Offset;
  UINT16 Padding;
  UINT32 DataSize;
  UINT32 DataType;
};

struct IP4_CONFIG2_SAVED_DATA {
  UINT16 Checksum;
  UINT16 DataRecordCount;
};
#pragma pack(pop)
static_assert(sizeof(IP4_CONFIG2_SAVED_ITEM) == 12);

inline IP4_CONFIG2_CONTEXT *Config2FromProtocol(EFI_IP4_CONFIG2_PROTOCOL *Protocol) {
  return ContainerOf<&IP4_CONFIG2_CONTEXT::Ip4Config2>(Protocol);
}

inline IP4_CONFIG2_CONTEXT *Config2FromForm(IP4_CONFIG2_FORM_CONTEXT *Form) {
  return ContainerOf<&IP4_CONFIG2_CONTEXT::FormCallback>(Form);
}

// Reads the persisted configuration and publishes the form; the service is
// the record around the context.
[[nodiscard]] EFI_STATUS Config2Init(IP4_CONFIG2_CONTEXT *Instance);
VOID Config2Clean(IP4_CONFIG2_CONTEXT *Instance);

// The item table of a zero-filled context (handlers, attributes, fixed
// data, event maps), as the initialisation sets it up before anything is
// read.
VOID Config2InitItems(IP4_CONFIG2_CONTEXT *Instance);
VOID Config2CleanItems(IP4_CONFIG2_CONTEXT *Instance);

[[nodiscard]] EFI_STATUS Config2StoreDnsServers(IP4_CONFIG2_CONTEXT *Instance, UINTN DataSize, VOID *Data);
// Address and mask in host order.
[[nodiscard]] EFI_STATUS DefaultInterfaceSetAddress(IP4_SERVICE_CONTEXT *Service, UINT32 StationAddress,
                                                    UINT32 SubnetMask);
// Replaces the default interface and route table with fresh ones, armed
// to receive; FALSE when they could not be made, which leaves the service
// without either.
BOOLEAN DefaultInterfaceRenew(IP4_SERVICE_CONTEXT *Service);
// The default interface and route table, made again if a failed renewal
// left the service without them.
BOOLEAN DefaultInterfaceEnsure(IP4_SERVICE_CONTEXT *Service);
// A station address the configuration accepts: class A, B or C unicast
// under its own contiguous mask (host order).
BOOLEAN Config2StationValid(UINT32 Address, UINT32 Mask);

// The persisted variable. The encoder writes the stored items of the
// context into a new buffer (freed by the caller); the decoder checks a
// whole variable and loads it into the items, or reports it damaged with
// EFI_VOLUME_CORRUPTED and changes nothing.
[[nodiscard]] EFI_STATUS Config2EncodeVariable(IP4_CONFIG2_CONTEXT *Instance, UINT8 **Buffer, UINTN *Size);
[[nodiscard]] EFI_STATUS Config2DecodeVariable(IP4_CONFIG2_CONTEXT *Instance, const UINT8 *Buffer, UINTN Size);
[[nodiscard]] EFI_STATUS Config2ReadVariable(const CHAR16 *VarName, IP4_CONFIG2_CONTEXT *Instance);
[[nodiscard]] EFI_STATUS Config2WriteVariable(const CHAR16 *VarName, IP4_CONFIG2_CONTEXT *Instance);

// DHCP-driven configuration.
[[nodiscard]] EFI_STATUS DhcpDestroyChild(IP4_CONFIG2_CONTEXT *Instance);
[[nodiscard]] EFI_STATUS DhcpApplyLease(IP4_CONFIG2_CONTEXT *Instance, UINT32 Address, UINT32 Mask, UINT32 Router);
VOID DhcpRelease(IP4_CONFIG2_CONTEXT *Instance);
VOID EFIAPI DhcpComplete(EFI_EVENT Event, VOID *Context);
