// The Managed Network driver: one service per controller with a Simple
// Network Protocol, children that share its frames through their own
// filters and receive queues, and a poll of the Simple Network on a timer.
#pragma once

#include <Library/NetLib.h>
#include <Protocol/ManagedNetwork.h>

#include "NetStackLib.h"

#define MNP_SERVICE_SIGNATURE SIGNATURE_32('M', 'N', 'P', 'S')
#define MNP_INSTANCE_SIGNATURE SIGNATURE_32('M', 'N', 'P', 'I')
#define MNP_DRIVER_VERSION 0x0A

// Limits:
// - The background poll runs every millisecond (100 ns units), so a frame
//   waits on the NIC at most that long while nobody polls.
// - A child's receive queue holds 128 frames, oldest dropped first: room
//   for the 45 fragments of a 64 KiB datagram and more.
// - A poll takes at most 128 frames off the NIC, so a flood cannot hold
//   the timer.
// - Payloads are at most 1500 bytes whatever the NIC reports, so upper
//   layers size their datagrams for Ethernet.
// - A child joins at most 32 multicast groups.
// - Frames the NIC has not taken yet wait on the service's transmit queue.
constexpr UINT64 MNP_POLL_PERIOD = 10000;
constexpr UINT32 MNP_POLL_PERIOD_US = 1000;
constexpr UINT32 MNP_RX_QUEUE_LIMIT = 128;
constexpr UINT32 MNP_POLL_FRAMES = 128;
constexpr UINT32 MNP_MAX_MTU = 1500;
constexpr UINT32 MNP_MAX_GROUPS = 32;
constexpr UINT32 MNP_ETHER_HEADER = 14;
constexpr UINT32 MNP_RECYCLE_BATCH = 64;

struct MNP_STATISTICS {
  UINT64 RxFrames;      // taken off the NIC
  UINT64 RxMalformed;   // shorter than a header or larger than a buffer
  UINT64 RxUnwanted;    // no child accepted it
  UINT64 RxDelivered;   // completed receive tokens
  UINT64 RxQueueDrops;  // pushed out of a full child queue
  UINT64 RxTimeouts;    // aged out of a child queue
  UINT64 TxFrames;      // accepted by the NIC
  UINT64 TxQueued;      // had to wait for NIC room
  UINT64 TxTimeouts;
  UINT64 TxNoMedia;
  UINT64 MediaChanges;
};

struct MNP_RX_BUFFER;

// A child's view of one frame: queued until a receive token takes it, then
// the receiver's until it signals RecycleEvent. The event is created when a
// token takes the frame, so queued frames hold none.
struct MNP_RX_WRAP {
  LIST_ENTRY Link;
  struct MNP_SERVICE *Service;
  MNP_RX_BUFFER *Buffer;
  UINT32 TimeoutLeft;  // microseconds, when the child set a queue timeout
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData;
};

// One received frame, shared by the children that accept it. The first
// child's wrap lives in the buffer's own allocation: one pool block a frame
// in the usual case of one receiver.
struct MNP_RX_BUFFER {
  UINT32 RefCount;
  UINT32 Length;
  UINT8 *Data;
  BOOLEAN WrapInUse;
  MNP_RX_WRAP Wrap;
};

// One outgoing frame in MNP's own copy; on the transmit queue it still
// holds the caller's token, in flight it waits for the NIC to recycle it.
struct MNP_TX_ITEM {
  LIST_ENTRY Link;
  struct MNP_SERVICE *Service;
  struct MNP_INSTANCE *Instance;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token;
  UINT32 TimeoutLeft;  // microseconds, 0: none
  UINT32 Length;
  UINT32 Room;  // frame bytes the record has room for
  UINT8 *Frame;
};

struct MNP_SERVICE {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE DriverBindingHandle;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp;
  BOOLEAN SnpStarted;      // this driver started the NIC
  BOOLEAN SnpInitialized;  // this driver initialized the NIC
  BOOLEAN SnpFiltersSet;   // the NIC took the last receive filter setting
  BOOLEAN MediaPresent;
  BOOLEAN Polling;
  UINT32 Mtu;
  UINT32 BufferSize;
  EFI_MAC_ADDRESS Broadcast;  // the NIC's, or all ones when it reports none
  LIST_ENTRY Children;
  UINTN ChildCount;
  LIST_ENTRY TxQueue;
  LIST_ENTRY TxInFlight;
  MNP_RX_BUFFER *Spare;
  MNP_TX_ITEM *SpareTx;  // the last sent frame's record, for the next frame
  EFI_EVENT PollTimer;
  MNP_STATISTICS Stats;
};

struct MNP_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;
  MNP_SERVICE *Service;
  EFI_HANDLE Handle;
  EFI_MANAGED_NETWORK_PROTOCOL Mnp;
  BOOLEAN Configured;
  BOOLEAN Destroyed;
  EFI_MANAGED_NETWORK_CONFIG_DATA ConfigData;
  UINT32 GroupCount;
  EFI_MAC_ADDRESS Groups[MNP_MAX_GROUPS];
  TOKEN_MAP RxTokens;
  LIST_ENTRY RxQueue;
  UINT32 RxQueueCount;
  UINT32 RxQueueLimit;
  UINT64 RxQueueDrops;
};

extern EFI_DRIVER_BINDING_PROTOCOL gMnpDriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL gMnpComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL gMnpComponentName2;

extern "C" EFI_STATUS EFIAPI MnpDriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The service behind a controller handle, or null.
MNP_SERVICE *MnpServiceOfController(EFI_HANDLE Controller);
MNP_INSTANCE *MnpInstanceFromProtocol(EFI_MANAGED_NETWORK_PROTOCOL *Mnp);
VOID MnpInstanceInit(MNP_INSTANCE *Instance, MNP_SERVICE *Service);

// Protocol members (MnpImpl).
EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                 EFI_SIMPLE_NETWORK_MODE *SnpModeData);
EFI_STATUS EFIAPI MnpConfigure(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData);
EFI_STATUS EFIAPI MnpMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag, EFI_IP_ADDRESS *IpAddress,
                                  EFI_MAC_ADDRESS *MacAddress);
EFI_STATUS EFIAPI MnpGroups(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag, EFI_MAC_ADDRESS *MacAddress);
EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL *This);

// Ends a child's configuration: its tokens complete with EFI_ABORTED, its
// queued frames and groups go.
VOID MnpInstanceReset(MNP_INSTANCE *Instance);

// The NIC side (MnpIo).
EFI_STATUS MnpServiceStartNic(MNP_SERVICE *Service);
VOID MnpServiceStopNic(MNP_SERVICE *Service);
// Sets the NIC's receive filters to what the configured children want.
VOID MnpConfigureReceiveFilters(MNP_SERVICE *Service);
// Takes frames off the NIC, recycles sent buffers and retries the queue.
VOID MnpServicePoll(MNP_SERVICE *Service);
// Ages the queues by one poll period.
VOID MnpServiceAge(MNP_SERVICE *Service);
// Hands one received frame (header included) to the children that accept
// it; Buffer is taken over (kept or made the spare).
VOID MnpFrameIntake(MNP_SERVICE *Service, MNP_RX_BUFFER *Buffer);
// Completes the child's waiting receive tokens with its queued frames.
VOID MnpInstanceDeliver(MNP_INSTANCE *Instance);
VOID MnpRxWrapFree(MNP_RX_WRAP *Wrap);
// Frames handed to receivers of every service and not yet recycled: what
// a receiver that forgets RecycleEvent keeps.
UINT64 MnpRxOutstanding();
// Hands a built frame to the NIC, or queues it when the NIC has no room.
EFI_STATUS MnpTxStart(MNP_SERVICE *Service, MNP_TX_ITEM *Item);
// A record for a frame of Length bytes, the kept one when it has room.
MNP_TX_ITEM *MnpTxItemAllocate(MNP_SERVICE *Service, UINT32 Length);
// Keeps the record for the next frame, or frees it when one is kept.
VOID MnpTxItemFree(MNP_TX_ITEM *Item);
MNP_RX_BUFFER *MnpRxBufferAllocate(UINT32 Size);
VOID MnpRxBufferRelease(MNP_RX_BUFFER *Buffer);
