// The EFI_MANAGED_NETWORK_PROTOCOL members of a child.
#include "MnpImpl.h"

// Carries out the calls a child offers to upper layers: configuring, joining groups, sending,
// receiving, cancelling and polling. Calls that change state raise to TPL_CALLBACK to keep the
// poll timer out, and those that may complete tokens then drop the level and call
// NetStackCompletePending, so that notifications can run. A transmit is copied into a record and
// passed to MnpTxStart, while a receive token is parked until MnpInstanceDeliver matches it with a
// queued frame. The transmit queue and the NIC filters belong to the service, so one child's calls
// work on state that its siblings share.
static const EFI_MAC_ADDRESS *MnpStationAddress(const MNP_SERVICE *Service) {
  return &Service->Snp->Mode->CurrentAddress;
}

// Either output may be null. Both are filled even for an unconfigured child, so a caller can read
// the NIC's mode from a call that returns EFI_NOT_STARTED.
EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                 EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  MNP_INSTANCE *Instance = MnpInstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  if (MnpConfigData != nullptr) {
    *MnpConfigData = Instance->ConfigData;
  }
  if (SnpModeData != nullptr) {
    MNP_SERVICE *Service = Instance->Service;
    *SnpModeData = *Service->Snp->Mode;
    // Upper layers size their datagrams from this; the NIC may count a VLAN
    // tag or more in its own figure.
    SnpModeData->MaxPacketSize = Service->Mtu;
    // These two come from the service's own record: its current view of the link, and a broadcast
    // address that is all ones when the NIC reports none.
    SnpModeData->MediaPresent = Service->MediaPresent;
    SnpModeData->BroadcastAddress = Service->Broadcast;
  }
  return Instance->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS EFIAPI MnpConfigure(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData) {
  MNP_INSTANCE *Instance = MnpInstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Refused before anything changes, so the child keeps its earlier configuration.
  if (MnpConfigData != nullptr && MnpConfigData->EnableReceiveTimestamps) {
    return EFI_UNSUPPORTED;
  }
  {
    TplGuard Guard(TPL_CALLBACK);
    if (MnpConfigData == nullptr) {
      // Null settings end the configuration. The reset leaves ConfigData alone, hence the separate
      // clearing.
      MnpInstanceReset(Instance);
      ZeroMem(&Instance->ConfigData, sizeof(Instance->ConfigData));
    } else {
      // Configuring again replaces the settings in place; waiting tokens, queued frames and joined
      // groups stay, as only the null case resets.
      Instance->ConfigData = *MnpConfigData;
      Instance->Configured = TRUE;
    }
    MnpConfigureReceiveFilters(Instance->Service);
  }
  NetStackCompletePending();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag, EFI_IP_ADDRESS *IpAddress,
                                  EFI_MAC_ADDRESS *MacAddress) {
  MNP_INSTANCE *Instance = MnpInstanceFromProtocol(This);
  if (Instance == nullptr || IpAddress == nullptr || MacAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  // The address field is larger than the six bytes an Ethernet address uses, so the rest is
  // cleared.
  ZeroMem(MacAddress, sizeof(*MacAddress));
  if (Ipv6Flag) {
    if (IpAddress->v6.Addr[0] != 0xFF) {
      return EFI_INVALID_PARAMETER;
    }
    MacAddress->Addr[0] = 0x33;
    MacAddress->Addr[1] = 0x33;
    // An IPv6 group keeps its last four bytes behind 33:33. For example, ff02::1:ff12:3456 becomes
    // 33:33:FF:12:34:56.
    CopyMem(&MacAddress->Addr[2], &IpAddress->v6.Addr[12], 4);
    return EFI_SUCCESS;
  }
  // Accepts first bytes 224 to 239: 239 is 0xEF and masks to 0xE0, while 240 is 0xF0 and fails.
  if ((IpAddress->v4.Addr[0] & 0xF0) != 0xE0) {
    return EFI_INVALID_PARAMETER;
  }
  MacAddress->Addr[0] = 0x01;
  MacAddress->Addr[1] = 0x00;
  MacAddress->Addr[2] = 0x5E;
  MacAddress->Addr[3] = IpAddress->v4.Addr[1] & 0x7F;
  MacAddress->Addr[4] = IpAddress->v4.Addr[2];
  MacAddress->Addr[5] = IpAddress->v4.Addr[3];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpGroups(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag, EFI_MAC_ADDRESS *MacAddress) {
  MNP_INSTANCE *Instance = MnpInstanceFromProtocol(This);
  if (Instance == nullptr || (JoinFlag && MacAddress == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (MacAddress != nullptr && !NetStackMacIsMulticast(MacAddress->Addr)) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  if (!Instance->Configured) {
    return EFI_NOT_STARTED;
  }
  // A null address gets this far only when leaving, and then it means every group at once.
  if (MacAddress == nullptr) {
    Instance->GroupCount = 0;
    MnpConfigureReceiveFilters(Instance->Service);
    return EFI_SUCCESS;
  }
  // GroupCount doubles as the "not found" value, since valid indexes lie below it.
  UINT32 Found = Instance->GroupCount;
  for (UINT32 Index = 0; Index < Instance->GroupCount; Index++) {
    if (CompareMem(Instance->Groups[Index].Addr, MacAddress->Addr, 6) == 0) {
      Found = Index;
    }
  }
  if (JoinFlag) {
    if (Found != Instance->GroupCount) {
      return EFI_ALREADY_STARTED;
    }
    if (Instance->GroupCount == MNP_MAX_GROUPS) {
      return EFI_OUT_OF_RESOURCES;
    }
    Instance->Groups[Instance->GroupCount] = {};
    CopyMem(Instance->Groups[Instance->GroupCount].Addr, MacAddress->Addr, 6);
    Instance->GroupCount++;
  } else {
    if (Found == Instance->GroupCount) {
      return EFI_NOT_FOUND;
    }
    // The last entry fills the gap, so the order of groups is not kept. Leaving the first of A, B,
    // C gives C, B with a count of 2; leaving the last one copies it onto itself.
    Instance->Groups[Found] = Instance->Groups[Instance->GroupCount - 1];
    Instance->GroupCount--;
  }
  MnpConfigureReceiveFilters(Instance->Service);
  return EFI_SUCCESS;
}

// Searches the queue of the whole service, so a token that waits under a sibling child is found
// too. Frames already with the NIC are not on this list.
static BOOLEAN MnpTxTokenQueued(MNP_SERVICE *Service, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  LIST_ENTRY *Node;
  BASE_LIST_FOR_EACH(Node, &Service->TxQueue) {
    if (ContainerOf<&MNP_TX_ITEM::Link>(Node)->Token == Token) {
      return TRUE;
    }
  }
  return FALSE;
}

// Checks a transmit request against the rules of the protocol and the
// link's limits; the fragments are read only after these checks.
static EFI_STATUS MnpTxCheck(MNP_INSTANCE *Instance, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  const EFI_MANAGED_NETWORK_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  if (Token->Event == nullptr || Tx == nullptr || Tx->FragmentCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // With header length 0, MNP builds the header and needs a destination. Otherwise the fragments
  // must begin with the complete 14-byte header.
  if (Tx->HeaderLength == 0 ? Tx->DestinationAddress == nullptr : Tx->HeaderLength != MNP_ETHER_HEADER) {
    return EFI_INVALID_PARAMETER;
  }
  if (Tx->DataLength > Instance->Service->Mtu) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Total = 0;
  for (UINT16 Index = 0; Index < Tx->FragmentCount; Index++) {
    const EFI_MANAGED_NETWORK_FRAGMENT_DATA &Fragment = Tx->FragmentTable[Index];
    // Total never passes 1514 (14 + 1500), so the subtraction cannot wrap. After fragments of 14
    // and 1500 bytes the room is 0, and a further fragment of even one byte is refused.
    if (Fragment.FragmentLength == 0 || Fragment.FragmentBuffer == nullptr ||
        Fragment.FragmentLength > MNP_ETHER_HEADER + MNP_MAX_MTU - Total) {
      return EFI_INVALID_PARAMETER;
    }
    Total += Fragment.FragmentLength;
  }
  // The exact match is what lets MnpTransmit copy the fragments without further bounds checks.
  // With header length 0 and DataLength 128, fragments of 20, 8 and 100 bytes pass.
  return Total == static_cast<UINT32>(Tx->HeaderLength) + Tx->DataLength ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MNP_INSTANCE *Instance = MnpInstanceFromProtocol(This);
  if (Instance == nullptr || Token == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status;
  {
    TplGuard Guard(TPL_CALLBACK);
    if (!Instance->Configured) {
      return EFI_NOT_STARTED;
    }
    Status = MnpTxCheck(Instance, Token);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    MNP_SERVICE *Service = Instance->Service;
    // A token has one event and one status, so it may wait in only one place at a time, whether
    // for sending or receiving.
    if (MnpTxTokenQueued(Service, Token) || TokenMapFindKey(&Instance->RxTokens, Token) != nullptr) {
      return EFI_ACCESS_DENIED;
    }
    const EFI_MANAGED_NETWORK_TRANSMIT_DATA *Tx = Token->Packet.TxData;
    // The frame has the same size in both header modes: either MNP writes the 14 bytes or the
    // fragments bring them.
    UINT32 Length = Tx->DataLength + MNP_ETHER_HEADER;
    MNP_TX_ITEM *Item = MnpTxItemAllocate(Service, Length);
    if (Item == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Item->Instance = Instance;
    Item->Token = Token;
    Item->TimeoutLeft = Instance->ConfigData.TransmitQueueTimeoutValue;
    // The fragments are copied: the caller's memory is free once the token
    // completes, while the NIC holds MNP's copy until it recycles it.
    UINT8 *At = Item->Frame;
    if (Tx->HeaderLength == 0) {
      CopyMem(At, Tx->DestinationAddress->Addr, 6);
      // The source address is optional and falls back to the NIC's current one.
      CopyMem(At + 6, (Tx->SourceAddress != nullptr ? Tx->SourceAddress : MnpStationAddress(Service))->Addr, 6);
      NetStackPut16(At + 12, Tx->ProtocolType);
      At += MNP_ETHER_HEADER;
    }
    for (UINT16 Index = 0; Index < Tx->FragmentCount; Index++) {
      CopyMem(At, Tx->FragmentTable[Index].FragmentBuffer, Tx->FragmentTable[Index].FragmentLength);
      At += Tx->FragmentTable[Index].FragmentLength;
    }
    // The record now belongs to the transmit path, which may queue, keep or free it, so it is not
    // touched again here.
    Status = MnpTxStart(Service, Item);
  }
  NetStackCompletePending();
  return Status;
}

EFI_STATUS EFIAPI MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MNP_INSTANCE *Instance = MnpInstanceFromProtocol(This);
  if (Instance == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  {
    TplGuard Guard(TPL_CALLBACK);
    if (!Instance->Configured) {
      return EFI_NOT_STARTED;
    }
    if (TokenMapFindKey(&Instance->RxTokens, Token) != nullptr || MnpTxTokenQueued(Instance->Service, Token)) {
      return EFI_ACCESS_DENIED;
    }
    EFI_STATUS Status = TokenMapInsertTail(&Instance->RxTokens, Token, nullptr);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // A frame that arrived before the token may already be queued, in which case the token
    // completes during this call.
    MnpInstanceDeliver(Instance);
  }
  NetStackCompletePending();
  return EFI_SUCCESS;
}

// The status is written before the signal because the notification reads it. Callers take the
// token off its list first, since its owner may submit it again from that notification.
static VOID MnpTokenAbort(EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  Token->Status = EFI_ABORTED;
  gBS->SignalEvent(Token->Event);
}

// Completes the child's tokens that match (all when Token is null) with
// EFI_ABORTED; returns whether any did.
static BOOLEAN MnpInstanceCancel(MNP_INSTANCE *Instance, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  BOOLEAN Found = FALSE;
  if (Token == nullptr) {
    while (!TokenMapIsEmpty(&Instance->RxTokens)) {
      MnpTokenAbort(
          static_cast<EFI_MANAGED_NETWORK_COMPLETION_TOKEN *>(TokenMapRemoveHead(&Instance->RxTokens, nullptr)));
      Found = TRUE;
    }
  } else if (TOKEN_MAP_ITEM *Item = TokenMapFindKey(&Instance->RxTokens, Token)) {
    TokenMapRemoveItem(&Instance->RxTokens, Item, nullptr);
    MnpTokenAbort(Token);
    Found = TRUE;
  }
  LIST_ENTRY *Node;
  LIST_ENTRY *Next;
  BASE_LIST_FOR_EACH_SAFE(Node, Next, &Instance->Service->TxQueue) {
    MNP_TX_ITEM *Item = ContainerOf<&MNP_TX_ITEM::Link>(Node);
    // The queue is shared, so the instance check keeps a cancel-all from aborting the tokens of
    // other children.
    if (Item->Instance == Instance && (Token == nullptr || Item->Token == Token)) {
      RemoveEntryList(&Item->Link);
      // The token is saved first because MnpTxItemFree may recycle the record that holds it.
      EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Done = Item->Token;
      MnpTxItemFree(Item);
      MnpTokenAbort(Done);
      Found = TRUE;
    }
  }
  return Found;
}

EFI_STATUS EFIAPI MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MNP_INSTANCE *Instance = MnpInstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status;
  {
    TplGuard Guard(TPL_CALLBACK);
    if (!Instance->Configured) {
      return EFI_NOT_STARTED;
    }
    BOOLEAN Found = MnpInstanceCancel(Instance, Token);
    // Cancelling everything succeeds even with nothing pending; only a named token can be missing.
    Status = (Found || Token == nullptr) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  // The caller relies on the cancelled token's notification (and what it
  // deferred) having run when this returns.
  NetStackCompletePending();
  return Status;
}

EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  MNP_INSTANCE *Instance = MnpInstanceFromProtocol(This);
  if (Instance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  {
    TplGuard Guard(TPL_CALLBACK);
    if (!Instance->Configured) {
      return EFI_NOT_STARTED;
    }
    // Polls for the whole service, whatever this child's background setting, so siblings can
    // receive frames through this call too.
    MnpServicePoll(Instance->Service);
  }
  NetStackCompletePending();
  return EFI_SUCCESS;
}

// Run at TPL_CALLBACK by callers that refresh the receive filters afterwards, since dropping the
// groups here does not reach the NIC by itself.
VOID MnpInstanceReset(MNP_INSTANCE *Instance) {
  // A child that is not configured has no tokens to abort, as MnpTransmit and MnpReceive turn it
  // away.
  if (Instance->Configured) {
    (VOID) MnpInstanceCancel(Instance, nullptr);
  }
  while (!IsListEmpty(&Instance->RxQueue)) {
    MNP_RX_WRAP *Wrap = ContainerOf<&MNP_RX_WRAP::Link>(GetFirstNode(&Instance->RxQueue));
    RemoveEntryList(&Wrap->Link);
    MnpRxWrapFree(Wrap);
  }
  Instance->RxQueueCount = 0;
  Instance->GroupCount = 0;
  Instance->Configured = FALSE;
}
