// Group membership at the link layer. Membership reports and queries are
// not sent or answered by this unit yet: joins and leaves only program the
// link's multicast filter and keep the group records the input path reads.
#include "Ip4Igmp.h"

#include "Ip4Impl.h"

IGMP_GROUP *IgmpFindGroup(IGMP_STATE *IgmpState, UINT32 Address) {
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &IgmpState->Groups) {
    auto *Group = ContainerOf<&IGMP_GROUP::Link>(Node);
    if (Group->Address == Address) {
      return Group;
    }
  }
  return nullptr;
}

static EFI_STATUS IgmpLinkGroup(IP4_SERVICE_CONTEXT *Service, UINT32 Address, BOOLEAN Join, EFI_MAC_ADDRESS *Mac) {
  EFI_IP_ADDRESS Ip;
  ZeroMem(&Ip, sizeof(Ip));
  Ip.v4 = Ip4AddressFromHost(Address);
  if (Join) {
    EFI_STATUS Status = Service->Mnp->McastIpToMac(Service->Mnp, FALSE, &Ip, Mac);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  EFI_STATUS Status = Service->Mnp->Groups(Service->Mnp, Join, Mac);
  // A leave of a filter the link no longer has is not a failure.
  return !Join && Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}

EFI_STATUS IgmpJoinGroup(IP4_SERVICE_CONTEXT *Service, UINT32 Address) {
  IGMP_GROUP *Group = IgmpFindGroup(&Service->IgmpData, Address);
  if (Group != nullptr) {
    Group->RefCnt++;
    return EFI_SUCCESS;
  }
  Group = static_cast<IGMP_GROUP *>(Ip4AllocateZeroPool(sizeof(IGMP_GROUP)));
  if (Group == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = IgmpLinkGroup(Service, Address, TRUE, &Group->Mac);
  if (EFI_ERROR(Status)) {
    Ip4FreePool(Group);
    return Status;
  }
  Group->RefCnt = 1;
  Group->Address = Address;
  InsertHeadList(&Service->IgmpData.Groups, &Group->Link);
  return EFI_SUCCESS;
}

EFI_STATUS IgmpLeaveGroup(IP4_SERVICE_CONTEXT *Service, UINT32 Address) {
  IGMP_GROUP *Group = IgmpFindGroup(&Service->IgmpData, Address);
  if (Group == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (--Group->RefCnt > 0) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = IgmpLinkGroup(Service, Address, FALSE, &Group->Mac);
  if (EFI_ERROR(Status)) {
    Group->RefCnt++;
    return Status;
  }
  RemoveEntryList(&Group->Link);
  Ip4FreePool(Group);
  return EFI_SUCCESS;
}

EFI_STATUS IgmpInit(IP4_SERVICE_CONTEXT *Service) {
  Service->IgmpData.Igmpv1QuerySeen = 0;
  InitializeListHead(&Service->IgmpData.Groups);
  return IgmpJoinGroup(Service, IP4_ALLSYSTEMS_ADDRESS);
}

VOID IgmpClean(IP4_SERVICE_CONTEXT *Service) {
  while (!IsListEmpty(&Service->IgmpData.Groups)) {
    auto *Group = ContainerOf<&IGMP_GROUP::Link>(GetFirstNode(&Service->IgmpData.Groups));
    if (Service->Mnp != nullptr) {
      (VOID) IgmpLinkGroup(Service, Group->Address, FALSE, &Group->Mac);
    }
    RemoveEntryList(&Group->Link);
    Ip4FreePool(Group);
  }
}

VOID IgmpTick(IP4_SERVICE_CONTEXT *) {}
