// The MTFTPv4 client protocol: TFTP (and multicast TFTP) transfers over one
// network interface, one child of the MTFTP4 service binding per client.
#pragma once

#include <Protocol/ServiceBinding.h>

// Describes a TFTP client. A caller creates a child through the service binding, calls Configure
// with addresses and retry settings, and then passes a token to ReadFile, WriteFile or
// ReadDirectory. The token names the file, its options and its buffer, and may carry callbacks
// that see packets as they pass. The packed packet structures give those callbacks and the option
// parser a view of the raw wire data.
#define EFI_MTFTP4_SERVICE_BINDING_PROTOCOL_GUID                                   \
  {                                                                                \
    0x2fe800be, 0x8f01, 0x4aa6, { 0x94, 0x6b, 0xd7, 0x13, 0x88, 0xe1, 0x83, 0x3f } \
  }
#define EFI_MTFTP4_PROTOCOL_GUID                                                   \
  {                                                                                \
    0x78247c57, 0x63db, 0x4708, { 0x99, 0xc2, 0xa8, 0xb4, 0xa9, 0xa6, 0x1f, 0x6b } \
  }
inline constexpr EFI_GUID gEfiMtftp4ServiceBindingProtocolGuid = EFI_MTFTP4_SERVICE_BINDING_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiMtftp4ProtocolGuid = EFI_MTFTP4_PROTOCOL_GUID;

struct EFI_MTFTP4_PROTOCOL;
// Declared early because the callback types take a token pointer while the token itself holds
// those callbacks.
struct EFI_MTFTP4_TOKEN;

// Host-order values, while packets hold them in network order: DATA arrives as bytes 00 03, which
// a little-endian load reads as 0x0300, so swap before comparing.
#define EFI_MTFTP4_OPCODE_RRQ 1
#define EFI_MTFTP4_OPCODE_WRQ 2
#define EFI_MTFTP4_OPCODE_DATA 3
#define EFI_MTFTP4_OPCODE_ACK 4
#define EFI_MTFTP4_OPCODE_ERROR 5
#define EFI_MTFTP4_OPCODE_OACK 6
#define EFI_MTFTP4_OPCODE_DIR 7
#define EFI_MTFTP4_OPCODE_DATA8 8
#define EFI_MTFTP4_OPCODE_ACK8 9

#define EFI_MTFTP4_ERRORCODE_NOT_DEFINED 0
#define EFI_MTFTP4_ERRORCODE_FILE_NOT_FOUND 1
#define EFI_MTFTP4_ERRORCODE_ACCESS_VIOLATION 2
#define EFI_MTFTP4_ERRORCODE_DISK_FULL 3
#define EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION 4
#define EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID 5
#define EFI_MTFTP4_ERRORCODE_FILE_ALREADY_EXISTS 6
#define EFI_MTFTP4_ERRORCODE_NO_SUCH_USER 7
#define EFI_MTFTP4_ERRORCODE_REQUEST_DENIED 8

struct EFI_MTFTP4_CONFIG_DATA {
  // When set, the station address and mask come from the default configuration, not from the two
  // fields below.
  BOOLEAN UseDefaultSetting;
  EFI_IPv4_ADDRESS StationIp;
  EFI_IPv4_ADDRESS SubnetMask;
  // Zero lets the driver choose a port.
  UINT16 LocalPort;
  EFI_IPv4_ADDRESS GatewayIp;
  EFI_IPv4_ADDRESS ServerIp;
  UINT16 InitialServerPort;
  UINT16 TryCount;
  // Seconds to wait for a reply before a retry, with TryCount bounding the number of attempts.
  UINT16 TimeoutValue;
};

struct EFI_MTFTP4_MODE_DATA {
  EFI_MTFTP4_CONFIG_DATA ConfigData;
  UINT8 SupportedOptionCount;
  // An array of string pointers with as many entries as the count before it.
  UINT8 **SupportedOptoins;
  UINT8 UnsupportedOptionCount;
  UINT8 **UnsupportedOptoins;
};

// Substitutes for the configured values in one request only; the instance's configuration stays as
// it was.
struct EFI_MTFTP4_OVERRIDE_DATA {
  EFI_IPv4_ADDRESS GatewayIp;
  EFI_IPv4_ADDRESS ServerIp;
  UINT16 ServerPort;
  UINT16 TryCount;
  UINT16 TimeoutValue;
};

struct EFI_MTFTP4_OPTION {
  UINT8 *OptionStr;
  UINT8 *ValueStr;
};

#pragma pack(push, 1)
// Filename marks where variable text begins. The mode string follows the file name's terminator,
// so a request for "a.bin" in "octet" mode takes 2 + 6 + 6 = 14 bytes.
struct EFI_MTFTP4_REQ_HEADER {
  UINT16 OpCode;
  UINT8 Filename[1];
};
struct EFI_MTFTP4_OACK_HEADER {
  UINT16 OpCode;
  UINT8 Data[1];
};
// The one-byte Data array counts in sizeof, giving 5, but the header proper is 4 bytes. A payload
// length is therefore the packet length minus 4: 516 - 4 = 512.
struct EFI_MTFTP4_DATA_HEADER {
  UINT16 OpCode;
  // A 16-bit number, so with 512-byte blocks the count reaches 65535 after 33,553,920 bytes.
  UINT16 Block;
  UINT8 Data[1];
};
struct EFI_MTFTP4_ACK_HEADER {
  UINT16 OpCode;
  UINT16 Block[1];
};
struct EFI_MTFTP4_DATA8_HEADER {
  UINT16 OpCode;
  // Packing puts this 64-bit number at offset 2, right behind the opcode; natural alignment would
  // move it to 8 and misread the packet. Payload starts at offset 10.
  UINT64 Block;
  UINT8 Data[1];
};
struct EFI_MTFTP4_ACK8_HEADER {
  UINT16 OpCode;
  UINT64 Block[1];
};
struct EFI_MTFTP4_ERROR_HEADER {
  UINT16 OpCode;
  UINT16 ErrorCode;
  UINT8 ErrorMessage[1];
};

// Every field is in network byte order as it travels on the wire.
union EFI_MTFTP4_PACKET {
  // Shared by all variants at offset 0, so it can be read first to decide which member applies.
  UINT16 OpCode;
  EFI_MTFTP4_REQ_HEADER Rrq;
  EFI_MTFTP4_REQ_HEADER Wrq;
  EFI_MTFTP4_OACK_HEADER Oack;
  EFI_MTFTP4_DATA_HEADER Data;
  EFI_MTFTP4_ACK_HEADER Ack;
  EFI_MTFTP4_DATA8_HEADER Data8;
  EFI_MTFTP4_ACK8_HEADER Ack8;
  EFI_MTFTP4_ERROR_HEADER Error;
};
#pragma pack(pop)

// Called for packets of a running transfer; a status other than EFI_SUCCESS makes the driver abort
// it.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_CHECK_PACKET)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token,
                                                    UINT16 PacketLen, EFI_MTFTP4_PACKET *Paket);
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_TIMEOUT_CALLBACK)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token);
// Supplies outgoing data piece by piece for WriteFile when the token has no Buffer; Length and
// Buffer are both outputs.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_PACKET_NEEDED)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token, UINT16 *Length,
                                                     VOID **Buffer);

struct EFI_MTFTP4_TOKEN {
  EFI_STATUS Status;
  // Null makes the transfer call block until it finishes. Otherwise the call returns early, and
  // the token, its strings and its buffer must stay valid until the event is signaled.
  EFI_EVENT Event;
  EFI_MTFTP4_OVERRIDE_DATA *OverrideData;
  UINT8 *Filename;
  UINT8 *ModeStr;
  UINT32 OptionCount;
  EFI_MTFTP4_OPTION *OptionList;
  // Capacity on entry and transferred size on completion for a read, so it must be set again
  // before the token is reused.
  UINT64 BufferSize;
  VOID *Buffer;
  VOID *Context;
  EFI_MTFTP4_CHECK_PACKET CheckPacket;
  EFI_MTFTP4_TIMEOUT_CALLBACK TimeoutCallback;
  EFI_MTFTP4_PACKET_NEEDED PacketNeeded;
};

typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_GET_MODE_DATA)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_MODE_DATA *ModeData);
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_CONFIGURE)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_CONFIG_DATA *MtftpConfigData);
// OptionCount is a UINT8 here but a UINT32 in the token, so a count of 256 would arrive as 0. The
// reply comes back in a Packet buffer that the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_GET_INFO)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_OVERRIDE_DATA *OverrideData,
                                                UINT8 *Filename, UINT8 *ModeStr, UINT8 OptionCount,
                                                EFI_MTFTP4_OPTION *OptionList, UINT32 *PacketLength,
                                                EFI_MTFTP4_PACKET **Packet);
// PacketLen bounds the parsing, as option strings have no other overall limit. The resulting
// OptionList is allocated for the caller to free.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_PARSE)(EFI_MTFTP4_PROTOCOL *This, UINT32 PacketLen, EFI_MTFTP4_PACKET *Packet,
                                             UINT32 *OptionCount, EFI_MTFTP4_OPTION **OptionList);
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_READ_FILE)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_WRITE_FILE)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_READ_DIRECTORY)(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_POLL)(EFI_MTFTP4_PROTOCOL *This);

// Slot order is the binary interface; new functions cannot be put between existing ones without
// breaking callers.
struct EFI_MTFTP4_PROTOCOL {
  EFI_MTFTP4_GET_MODE_DATA GetModeData;
  EFI_MTFTP4_CONFIGURE Configure;
  EFI_MTFTP4_GET_INFO GetInfo;
  EFI_MTFTP4_PARSE ParseOptions;
  EFI_MTFTP4_READ_FILE ReadFile;
  EFI_MTFTP4_WRITE_FILE WriteFile;
  EFI_MTFTP4_READ_DIRECTORY ReadDirectory;
  EFI_MTFTP4_POLL Poll;
};
