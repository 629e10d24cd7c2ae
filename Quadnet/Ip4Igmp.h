// IGMP state of a service. The membership protocol itself comes with its own
// unit; the service creates and cleans this state and the input path asks it
// for groups.
#pragma once

#include "Ip4Common.h"

struct IP4_SERVICE_CONTEXT;

struct IGMP_GROUP {
  LIST_ENTRY Link;
  INTN RefCnt;
  UINT32 Address;  // host order
  INTN DelayTime;
  BOOLEAN ReportByUs;
  EFI_MAC_ADDRESS Mac;
};

struct IGMP_STATE {
  UINT32 Igmpv1QuerySeen;
  LIST_ENTRY Groups;
};

// Joins the all-systems group at the link layer.
[[nodiscard]] EFI_STATUS IgmpInit(IP4_SERVICE_CONTEXT *Service);
VOID IgmpTick(IP4_SERVICE_CONTEXT *Service);
// Consumes the packet.
EFI_STATUS IgmpInput(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER *Head, PACKET_BUF *Packet);
IGMP_GROUP *IgmpFindGroup(IGMP_STATE *IgmpState, UINT32 Address);
// One child's join or leave of a group (host order); the link layer joins
// on the first and leaves on the last.
[[nodiscard]] EFI_STATUS IgmpJoinGroup(IP4_SERVICE_CONTEXT *Service, UINT32 Address);
[[nodiscard]] EFI_STATUS IgmpLeaveGroup(IP4_SERVICE_CONTEXT *Service, UINT32 Address);
// Leaves every group at the link layer and frees the records.
VOID IgmpClean(IP4_SERVICE_CONTEXT *Service);
