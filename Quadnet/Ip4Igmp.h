// IGMP (version 2, with version 1 routers heard): the groups the children of
// a service have joined, the link layer's multicast filter for them, and the
// reports, suppression and leave messages that keep routers forwarding them.
#pragma once

#include "Ip4Common.h"

struct IP4_SERVICE_CONTEXT;

// Timers count service ticks (one a second). A join reports at once and
// again after the unsolicited delay; a version 1 query makes reports version
// 1 (and stops leave messages) for the router-present time, and stands for a
// maximum response time of ten seconds.
#define IGMP_UNSOLICITED_REPORT 10
#define IGMP_V1ROUTER_PRESENT 400
#define IGMP_V1_MAX_RESPONSE 100

#define IGMP_MEMBERSHIP_QUERY 0x11
#define IGMP_V1_MEMBERSHIP_REPORT 0x12
#define IGMP_V2_MEMBERSHIP_REPORT 0x16
#define IGMP_LEAVE_GROUP 0x17

#define IGMP_MESSAGE_LEN 8
#define IP4_ALLROUTERS_ADDRESS 0xE0000002u

struct IGMP_GROUP_RECORD {
  LIST_ENTRY Link;
  INTN RefCnt;
  UINT32 Address;  // host order
  INTN DelayTime;  // ticks until this host reports; 0: no report pending
  BOOLEAN ReportedLast;
  EFI_MAC_ADDRESS Mac;
};

struct IGMP_STATE {
  INTN V1RouterTimer;
  LIST_ENTRY Groups;
};

// Joins the all-systems group at the link layer; sends nothing.
[[nodiscard]] EFI_STATUS IgmpInit(IP4_SERVICE_CONTEXT *Service);
VOID IgmpTick(IP4_SERVICE_CONTEXT *Service);
// Head is not used; the packet holds the IGMP message and is always released.
EFI_STATUS IgmpInput(IP4_SERVICE_CONTEXT *Service, EFI_IP4_HEADER *Head, PACKET_BUF *Packet);
IGMP_GROUP_RECORD *IgmpFindGroup(IGMP_STATE *IgmpState, UINT32 Address);
UINTN IgmpCountMac(IGMP_STATE *IgmpState, const EFI_MAC_ADDRESS *Mac);
EFI_STATUS IgmpSendMessage(IP4_SERVICE_CONTEXT *Service, UINT32 Dst, UINT8 Type, UINT32 Group);
EFI_STATUS IgmpSendReport(IP4_SERVICE_CONTEXT *Service, UINT32 Group);
// One child's join or leave of a group (host order); the link layer joins
// on the first and leaves on the last.
[[nodiscard]] EFI_STATUS IgmpJoinGroup(IP4_SERVICE_CONTEXT *Service, UINT32 Address);
[[nodiscard]] EFI_STATUS IgmpLeaveGroup(IP4_SERVICE_CONTEXT *Service, UINT32 Address);
// Leaves every group at the link layer and frees the records, without
// messages: the service is going away.
VOID IgmpClean(IP4_SERVICE_CONTEXT *Service);
