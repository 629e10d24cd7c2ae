// The MTFTP4 driver: one service per controller with a UDP4 service
// binding, one TFTP client per child on a UDP4 child of its own.
#pragma once

#include <NetStack/Udp4/UdpServiceDriver.h>

#include "Mtftp4Option.h"

#define MTFTP4_INSTANCE_SIGNATURE SIGNATURE_32('T', 'F', 'T', 'I')

#define MTFTP4_SERVER_PORT 69
#define MTFTP4_DEFAULT_TRIES 3
#define MTFTP4_DEFAULT_TIMEOUT 3
// What a read asks for unless the caller does: a block that fills an
// Ethernet frame, and a window of blocks between acknowledgements.
#define MTFTP4_WANTED_BLKSIZE 1468
#define MTFTP4_WANTED_WINDOW 16
// The client's clock: one tick is 100 ms.
#define MTFTP4_TICK 1000000u
#define MTFTP4_TICKS_PER_SECOND 10u
// A request (name, mode and options) must fit one of these.
#define MTFTP4_MAX_REQUEST 512

struct MTFTP4_INSTANCE {
  UDP_CHILD Child;
  UINT32 Signature;
  EFI_MTFTP4_PROTOCOL Mtftp4;
  BOOLEAN Configured;
  EFI_MTFTP4_CONFIG_DATA Config;
  UDP_IO *Io;
  EFI_EVENT Timer;

  // The transfer in progress.
  EFI_MTFTP4_TOKEN *Token;
  BOOLEAN GetInfo;
  BOOLEAN Done;
  EFI_STATUS Result;
  UINT32 Server;
  UINT16 ServerPort;
  UINT16 TransferPort;
  UINT32 Gateway;
  UINT16 TryCount;
  UINT32 TimeoutTicks;
  UINT32 Idle;
  UINT32 Tries;
  UINT32 AskedBlkSize;
  UINT32 AskedWindow;
  BOOLEAN AskedTSize;
  UINT32 BlkSize;
  UINT32 Window;
  BOOLEAN Started;  // a first answer came (OACK or data)
  UINT64 LastBlock;
  UINT64 WindowStart;
  BOOLEAN AckedOutOfOrder;
  UINT64 Received;
  UINT64 TSize;
  UINT8 LastSent[MTFTP4_MAX_REQUEST];
  UINT32 LastSentLength;
  // GetInfo's answer, handed to the caller.
  EFI_MTFTP4_PACKET *InfoPacket;
  UINT32 InfoLength;
};

inline MTFTP4_INSTANCE *Mtftp4InstanceFromProtocol(EFI_MTFTP4_PROTOCOL *Mtftp4) {
  return ContainerOf<&MTFTP4_INSTANCE::Mtftp4>(Mtftp4);
}

extern "C" EFI_STATUS EFIAPI Mtftp4DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

extern const EFI_MTFTP4_PROTOCOL mMtftp4ProtocolTemplate;
VOID Mtftp4InstanceClean(MTFTP4_INSTANCE *Instance);
