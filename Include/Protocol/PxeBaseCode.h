// The PXE base code: DHCP, discovery and TFTP for network boot. Image
// loading only stops it (Stop) and reads Mode->Started; the members that
// take the discovery, TFTP and filter records are kept with untyped record
// pointers, which leaves the table's layout as firmware has it.
#pragma once

#include <Uefi/UefiBaseType.h>

// Declares the function table through which a network-boot client drives the firmware's PXE stack,
// plus the start of the state record behind it. A client finds the table by its GUID, calls Start,
// usually gets an address through Dhcp before it discovers servers or transfers files, and ends
// with Stop. Every call hands the table back as This, and the resulting state is read through the
// Mode pointer. Nothing is implemented here: the declarations have to agree with firmware in
// order, width and calling convention.
#define EFI_PXE_BASE_CODE_PROTOCOL_GUID                                            \
  {                                                                                \
    0x03c4e603, 0xac28, 0x11d3, { 0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } \
  }
inline constexpr EFI_GUID gEfiPxeBaseCodeProtocolGuid = EFI_PXE_BASE_CODE_PROTOCOL_GUID;

#define EFI_PXE_BASE_CODE_PROTOCOL_REVISION 0x00010000

// The leading members of the mode record; the rest (addresses, packets,
// filters, tables) follows them in firmware.
struct EFI_PXE_BASE_CODE_MODE {
  // Started sits at offset 0 and each BOOLEAN takes one byte, so these fields fill offsets 0 to 7.
  // Reach the record through the protocol's Mode pointer: copying or allocating it by sizeof would
  // cover just these 8 bytes of a longer record.
  BOOLEAN Started;
  BOOLEAN Ipv6Available;
  BOOLEAN Ipv6Supported;
  BOOLEAN UsingIpv6;
  BOOLEAN BisSupported;
  BOOLEAN BisDetected;
  BOOLEAN AutoArp;
  BOOLEAN SendGUID;
};

// The function types below need a pointer to the table before its members can be listed, so the
// name has to be declared first.
struct EFI_PXE_BASE_CODE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_START)(EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN UseIpv6);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_STOP)(EFI_PXE_BASE_CODE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_DHCP)(EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN SortOffers);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_DISCOVER)(EFI_PXE_BASE_CODE_PROTOCOL *This, UINT16 Type, UINT16 *Layer,
                                                       BOOLEAN UseBis, VOID *Info);
// Operation is an enumeration in UEFI and is passed as a 32-bit value. BufferSize is a pointer
// because it carries the buffer's capacity in and the transfer's size out, so it must be set again
// before a buffer is reused.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_MTFTP)(EFI_PXE_BASE_CODE_PROTOCOL *This, UINT32 Operation, VOID *BufferPtr,
                                                    BOOLEAN Overwrite, UINT64 *BufferSize, UINTN *BlockSize,
                                                    EFI_IP_ADDRESS *ServerIp, UINT8 *Filename, VOID *Info,
                                                    BOOLEAN DontUseBuffer);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_UDP_WRITE)(EFI_PXE_BASE_CODE_PROTOCOL *This, UINT16 OpFlags,
                                                        EFI_IP_ADDRESS *DestIp, UINT16 *DestPort,
                                                        EFI_IP_ADDRESS *GatewayIp, EFI_IP_ADDRESS *SrcIp,
                                                        UINT16 *SrcPort, UINTN *HeaderSize, VOID *HeaderPtr,
                                                        UINTN *BufferSize, VOID *BufferPtr);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_UDP_READ)(EFI_PXE_BASE_CODE_PROTOCOL *This, UINT16 OpFlags,
                                                       EFI_IP_ADDRESS *DestIp, UINT16 *DestPort, EFI_IP_ADDRESS *SrcIp,
                                                       UINT16 *SrcPort, UINTN *HeaderSize, VOID *HeaderPtr,
                                                       UINTN *BufferSize, VOID *BufferPtr);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_SET_IP_FILTER)(EFI_PXE_BASE_CODE_PROTOCOL *This, VOID *NewFilter);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_ARP)(EFI_PXE_BASE_CODE_PROTOCOL *This, EFI_IP_ADDRESS *IpAddr,
                                                  EFI_MAC_ADDRESS *MacAddr);
// The settings come by pointer so that null can mean "leave this one unchanged"; the station
// address and packet setters below follow the same scheme.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_SET_PARAMETERS)(EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN *NewAutoArp,
                                                             BOOLEAN *NewSendGUID, UINT8 *NewTTL, UINT8 *NewToS,
                                                             BOOLEAN *NewMakeCallback);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_SET_STATION_IP)(EFI_PXE_BASE_CODE_PROTOCOL *This,
                                                             EFI_IP_ADDRESS *NewStationIp,
                                                             EFI_IP_ADDRESS *NewSubnetMask);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_SET_PACKETS)(EFI_PXE_BASE_CODE_PROTOCOL *This,
                                                          BOOLEAN *NewDhcpDiscoverValid, BOOLEAN *NewDhcpAckReceived,
                                                          BOOLEAN *NewProxyOfferReceived, BOOLEAN *NewPxeDiscoverValid,
                                                          BOOLEAN *NewPxeReplyReceived, BOOLEAN *NewPxeBisReplyReceived,
                                                          VOID *NewDhcpDiscover, VOID *NewDhcpAck, VOID *NewProxyOffer,
                                                          VOID *NewPxeDiscover, VOID *NewPxeReply,
                                                          VOID *NewPxeBisReply);

// Firmware fills this table, so a member's position decides which function is called. With 8-byte
// pointers, Revision is at 0, Start at 8, Stop at 16 and Mode at 104. Removing or reordering even
// a member that is not called would shift the later ones and send calls to the wrong function.
struct EFI_PXE_BASE_CODE_PROTOCOL {
  UINT64 Revision;
  EFI_PXE_BASE_CODE_START Start;
  EFI_PXE_BASE_CODE_STOP Stop;
  EFI_PXE_BASE_CODE_DHCP Dhcp;
  EFI_PXE_BASE_CODE_DISCOVER Discover;
  EFI_PXE_BASE_CODE_MTFTP Mtftp;
  EFI_PXE_BASE_CODE_UDP_WRITE UdpWrite;
  EFI_PXE_BASE_CODE_UDP_READ UdpRead;
  EFI_PXE_BASE_CODE_SET_IP_FILTER SetIpFilter;
  EFI_PXE_BASE_CODE_ARP Arp;
  EFI_PXE_BASE_CODE_SET_PARAMETERS SetParameters;
  EFI_PXE_BASE_CODE_SET_STATION_IP SetStationIp;
  EFI_PXE_BASE_CODE_SET_PACKETS SetPackets;
  EFI_PXE_BASE_CODE_MODE *Mode;
};
