// Downloading a file from a TFTP server: DHCP (unless the IPv4 node gives a
// static address), the transfer-size query, then reads into pages that grow
// once when the size reported was too small, with a progress line drawn on
// the console.
#include "BdsInternal.h"

#include <IndustryStandard/Dhcp.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/NetLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Dhcp4.h>

namespace {

// A bar of 42 characters and a count of 11 is the line the 53 backspaces
// remove; the buffer also holds the terminator.
constexpr UINTN TftpLineCharacters = 64;
constexpr UINTN TftpBarCharacters = TFTP_PROGRESS_CELLS + 2;

const CHAR16 mEmptyBar[] = u"[                                        ]";
const CHAR16 mBarBackspaces[] =
    u"\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b";
const CHAR16 mCounterBackspaces[] = u"\b\b\b\b\b\b\b\b\b\b";
static_assert(sizeof(mEmptyBar) / sizeof(CHAR16) == TftpBarCharacters + 1);
static_assert(sizeof(mBarBackspaces) / sizeof(CHAR16) == 53 + 1);

VOID TftpPrint(const CHAR16 *Format, ...) {
  CHAR16 Buffer[160];
  VA_LIST Marker;
  VA_START(Marker, Format);
  UnicodeFormatV(Buffer, sizeof(Buffer), Format, Marker);
  VA_END(Marker);
  if (gST != nullptr && gST->ConOut != nullptr) gST->ConOut->OutputString(gST->ConOut, Buffer);
}

// A tsize value: decimal digits up to the first other character. A value
// beyond 64 bits saturates instead of wrapping; no memory holds it anyway.
UINT64 TftpDecimal(const UINT8 *Text) {
  UINT64 Value = 0;
  for (; *Text >= '0' && *Text <= '9'; ++Text) {
    UINT64 Digit = static_cast<UINT64>(*Text - '0');
    if (Value > (~0ull - Digit) / 10) return ~0ull;
    Value = Value * 10 + Digit;
  }
  return Value;
}

// The size the server reports through the tsize option, 0 when it reports
// none (or 0, which tells nothing about the file either).
UINT64 TftpReportedSize(EFI_MTFTP4_PROTOCOL *Mtftp4, UINT8 *FileName) {
  UINT8 Name[] = "tsize";
  UINT8 Zero[] = "0";
  EFI_MTFTP4_OPTION Query = {Name, Zero};
  UINT32 PacketLength = 0;
  EFI_MTFTP4_PACKET *Packet = nullptr;
  UINT64 Size = 0;
  EFI_STATUS Status = Mtftp4->GetInfo(Mtftp4, nullptr, FileName, nullptr, 1, &Query, &PacketLength, &Packet);
  if (Status == EFI_SUCCESS && Packet != nullptr) {
    UINT32 Count = 0;
    EFI_MTFTP4_OPTION *List = nullptr;
    if (Mtftp4->ParseOptions(Mtftp4, PacketLength, Packet, &Count, &List) == EFI_SUCCESS && List != nullptr) {
      for (UINT32 Index = 0; Index < Count; Index++) {
        if (List[Index].OptionStr == nullptr || List[Index].ValueStr == nullptr) continue;
        if (AsciiStrnCmp(reinterpret_cast<const CHAR8 *>(List[Index].OptionStr), "tsize", 5) != 0) continue;
        Size = TftpDecimal(List[Index].ValueStr);
        break;
      }
      FreePool(List);
    }
  }
  if (Packet != nullptr) FreePool(Packet);
  return Size;
}

// The name of the file: the text form of the nodes after the IPv4 node,
// each UTF-16 unit cut to its low 8 bits.
UINT8 *TftpFileName(const EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  CHAR16 *Text = ConvertDevicePathToText(FilePath, FALSE, FALSE);
  if (Text == nullptr) return nullptr;
  UINTN Length = StrLen(Text);
  auto *Name = static_cast<UINT8 *>(AllocatePool(Length + 1));
  if (Name != nullptr) {
    for (UINTN Index = 0; Index < Length; Index++) Name[Index] = static_cast<UINT8>(Text[Index]);
    Name[Length] = 0;
  }
  FreePool(Text);
  return Name;
}

struct TFTP_CHILD {
  const EFI_GUID *Binding;
  const EFI_GUID *Protocol;
  EFI_HANDLE Handle;
  VOID *Interface;
};

EFI_STATUS TftpOpenChild(EFI_HANDLE Controller, TFTP_CHILD *Child) {
  EFI_STATUS Status = CreateServiceChild(Controller, gImageHandle, Child->Binding, &Child->Handle);
  if (EFI_ERROR(Status)) {
    Child->Handle = nullptr;
    return Status;
  }
  Status = gBS->OpenProtocol(Child->Handle, Child->Protocol, &Child->Interface, gImageHandle, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) Child->Interface = nullptr;
  return Status;
}

VOID TftpCloseChild(EFI_HANDLE Controller, TFTP_CHILD *Child) {
  if (Child->Handle == nullptr) return;
  if (Child->Interface != nullptr) gBS->CloseProtocol(Child->Handle, Child->Protocol, gImageHandle, Controller);
  DestroyServiceChild(Controller, gImageHandle, Child->Binding, Child->Handle);
}

}  // namespace

EFI_STATUS EFIAPI TftpProgress(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *Token, UINT16 PacketLen,
                               EFI_MTFTP4_PACKET *Packet) {
  // Shorter than a data header, a packet carries no count to add.
  if (Token == nullptr || Token->Context == nullptr || Packet == nullptr || PacketLen < 4) return EFI_SUCCESS;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Packet);
  if ((static_cast<UINT16>(Bytes[0] << 8) | Bytes[1]) != EFI_MTFTP4_OPCODE_DATA) return EFI_SUCCESS;
  auto *Progress = static_cast<TFTP_PROGRESS *>(Token->Context);

  if (Progress->DownloadedBytes == 0) {
    if (Progress->ReportedSize != 0)
      TftpPrint(u"%s       0 Kb", mEmptyBar);
    else
      TftpPrint(u"    0 Kb");
  }
  Progress->DownloadedBytes += PacketLen - 4u;

  CHAR16 Line[TftpLineCharacters];
  if (Progress->ReportedSize != 0) {
    // More bytes than reported still draw at most a full bar.
    UINT64 Position = Progress->DownloadedBytes * TFTP_PROGRESS_CELLS / Progress->ReportedSize;
    UINT64 Previous = Progress->LastReportedBytes * TFTP_PROGRESS_CELLS / Progress->ReportedSize;
    if (Position > TFTP_PROGRESS_CELLS) Position = TFTP_PROGRESS_CELLS;
    if (Previous > TFTP_PROGRESS_CELLS) Previous = TFTP_PROGRESS_CELLS;
    if (Previous < Position) {
      TftpPrint(u"%s", mBarBackspaces);
      CopyMem(Line, mEmptyBar, sizeof(mEmptyBar));
      for (UINT64 Cell = 1; Cell < Position; Cell++) Line[Cell] = u'=';
      Line[Position] = u'>';
      UnicodeFormat(Line + TftpBarCharacters, sizeof(Line) - TftpBarCharacters * sizeof(CHAR16), u" %7d Kb",
                    static_cast<UINT32>(Progress->DownloadedBytes / 1024));
      TftpPrint(u"%s", Line);
      Progress->LastReportedBytes = Progress->DownloadedBytes;
    }
  } else if (Progress->LastReportedBytes / TFTP_COUNTER_STEP < Progress->DownloadedBytes / TFTP_COUNTER_STEP) {
    TftpPrint(u"%s", mCounterBackspaces);
    UnicodeFormat(Line, sizeof(Line), u"%7d Kb", static_cast<UINT32>(Progress->DownloadedBytes / 1024));
    TftpPrint(u"%s", Line);
    Progress->LastReportedBytes = Progress->DownloadedBytes;
  }
  return EFI_SUCCESS;
}

// A lease from the controller's DHCP4 child, asking for the subnet mask and
// router; DhcpStarted tells whether this call started the client.
static EFI_STATUS TftpLease(EFI_DHCP4_PROTOCOL *Dhcp4, EFI_DHCP4_MODE_DATA *Mode, BOOLEAN *DhcpStarted) {
  UINT8 RequestList[] = {DHCP4_TAG_PARA_LIST, 2, DHCP4_TAG_NETMASK, DHCP4_TAG_ROUTER};
  EFI_DHCP4_PACKET_OPTION *Options[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(RequestList)};
  EFI_DHCP4_CONFIG_DATA DhcpConfig = {};
  DhcpConfig.OptionCount = 1;
  DhcpConfig.OptionList = Options;
  EFI_STATUS Status = Dhcp4->Configure(Dhcp4, &DhcpConfig);
  if (EFI_ERROR(Status) && Status != EFI_ACCESS_DENIED) {
    TftpPrint(u"Error while configuring the DHCP4 protocol\n");
    return Status;
  }
  Status = Dhcp4->Start(Dhcp4, nullptr);
  if (Status == EFI_SUCCESS) {
    *DhcpStarted = TRUE;
  } else if (Status != EFI_ALREADY_STARTED) {
    TftpPrint(u"DHCP configuration failed\n");
    return Status;
  }
  Status = Dhcp4->GetModeData(Dhcp4, Mode);
  if (EFI_ERROR(Status)) return Status;
  if (Mode->State != Dhcp4Bound) {
    TftpPrint(u"DHCP configuration failed\n");
    return EFI_TIMEOUT;
  }
  return EFI_SUCCESS;
}

// The MTFTP4 child on the node's static addresses or on the lease.
static EFI_STATUS TftpConfigure(EFI_MTFTP4_PROTOCOL *Mtftp4, const IPv4_DEVICE_PATH &Node,
                                const EFI_DHCP4_MODE_DATA &Mode) {
  EFI_MTFTP4_CONFIG_DATA Config = {};
  Config.UseDefaultSetting = FALSE;
  if (Node.StaticIpAddress) {
    Config.StationIp = Node.LocalIpAddress;
    Config.SubnetMask = Node.SubnetMask;
    Config.GatewayIp = Node.GatewayIpAddress;
  } else {
    Config.StationIp = Mode.ClientAddress;
    Config.SubnetMask = Mode.SubnetMask;
    Config.GatewayIp = Mode.RouterAddress;
  }
  Config.LocalPort = 0;
  Config.ServerIp = Node.RemoteIpAddress;
  Config.InitialServerPort = 0;
  Config.TryCount = TFTP_TRY_COUNT;
  Config.TimeoutValue = TFTP_TIMEOUT;
  EFI_STATUS Status = Mtftp4->Configure(Mtftp4, &Config);
  if (EFI_ERROR(Status)) TftpPrint(u"Error while configuring the MTFTP4 protocol\n");
  return Status;
}

// Reads the file into pages: of the size the server reports, fetched whole
// however large when the pages can be had, or of a guessed size that grows
// up to the maximum while the file does not fit.
static EFI_STATUS TftpFetch(EFI_MTFTP4_PROTOCOL *Mtftp4, UINT8 *FileName, TFTP_PROGRESS *Progress,
                            EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  UINT64 BufferSize = Progress->ReportedSize != 0 ? Progress->ReportedSize : TFTP_MAX_BUFFER;
  UINT64 Limit = BufferSize > TFTP_MAX_BUFFER ? BufferSize : TFTP_MAX_BUFFER;
  for (;;) {
    UINTN Pages = EFI_SIZE_TO_PAGES(static_cast<UINTN>(BufferSize));
    EFI_PHYSICAL_ADDRESS Address = *Image;
    EFI_STATUS Status = gBS->AllocatePages(Type, EfiBootServicesCode, Pages, &Address);
    if (EFI_ERROR(Status)) {
      TftpPrint(u"Failed to allocate space for image\n");
      return Status;
    }
    Progress->DownloadedBytes = 0;
    Progress->LastReportedBytes = 0;
    EFI_MTFTP4_TOKEN Token = {};
    Token.Filename = FileName;
    Token.BufferSize = BufferSize;
    Token.Buffer = reinterpret_cast<VOID *>(static_cast<UINTN>(Address));
    Token.Context = Progress;
    Token.CheckPacket = TftpProgress;

    TftpPrint(u"Downloading the file <%a> from the TFTP server\n", FileName);
    Status = Mtftp4->ReadFile(Mtftp4, &Token);
    TftpPrint(u"\n");
    // A read that claims more bytes than the buffer holds did not fit.
    if (!EFI_ERROR(Status) && Token.BufferSize > BufferSize) Status = EFI_BUFFER_TOO_SMALL;
    if (!EFI_ERROR(Status)) {
      // The pages beyond the bytes received go back now: the caller owns
      // (and frees) only the pages of the image size.
      UINTN Used = EFI_SIZE_TO_PAGES(static_cast<UINTN>(Token.BufferSize));
      if (Used < Pages) gBS->FreePages(Address + EFI_PAGES_TO_SIZE(Used), Pages - Used);
      if (Used != 0) *Image = Address;
      *ImageSize = static_cast<UINTN>(Token.BufferSize);
      return EFI_SUCCESS;
    }
    gBS->FreePages(Address, Pages);
    if (Status != EFI_BUFFER_TOO_SMALL) return Status;
    TftpPrint(u"Downloading failed, file larger than expected.\n");
    if (BufferSize >= Limit) return Status;
    BufferSize = (BufferSize + TFTP_MAX_BUFFER) & ~static_cast<UINT64>(TFTP_MAX_BUFFER - 1);
  }
}

EFI_STATUS BdsTftpLoad(EFI_DEVICE_PATH_PROTOCOL *, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                       EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  TFTP_CHILD Dhcp = {&gEfiDhcp4ServiceBindingProtocolGuid, &gEfiDhcp4ProtocolGuid, nullptr, nullptr};
  TFTP_CHILD Tftp = {&gEfiMtftp4ServiceBindingProtocolGuid, &gEfiMtftp4ProtocolGuid, nullptr, nullptr};
  EFI_DHCP4_PROTOCOL *Dhcp4 = nullptr;
  EFI_MTFTP4_PROTOCOL *Mtftp4 = nullptr;
  BOOLEAN DhcpStarted = FALSE;
  UINT8 *FileName = nullptr;
  TFTP_PROGRESS *Progress = nullptr;
  EFI_DHCP4_MODE_DATA Mode = {};
  EFI_STATUS Status = EFI_SUCCESS;

  // Nodes of the first IPv4 layout end after StaticIpAddress and have no
  // gateway or mask (which then stay zero); shorter ones hold no addresses.
  IPv4_DEVICE_PATH Node = {};
  UINTN NodeLength = DevicePathNodeLength(Remaining);
  if (NodeLength < offsetof(IPv4_DEVICE_PATH, StaticIpAddress) + sizeof(BOOLEAN)) {
    Status = EFI_INVALID_PARAMETER;
    goto Cleanup;
  }
  CopyMem(&Node, Remaining, NodeLength < sizeof(Node) ? NodeLength : sizeof(Node));

  if (!Node.StaticIpAddress) {
    Status = TftpOpenChild(Handle, &Dhcp);
    if (EFI_ERROR(Status)) {
      TftpPrint(u"Unable to open DHCP4 protocol\n");
      goto Cleanup;
    }
    Dhcp4 = static_cast<EFI_DHCP4_PROTOCOL *>(Dhcp.Interface);
  }
  Status = TftpOpenChild(Handle, &Tftp);
  if (EFI_ERROR(Status)) {
    TftpPrint(u"Unable to open MTFTP4 protocol\n");
    goto Cleanup;
  }
  Mtftp4 = static_cast<EFI_MTFTP4_PROTOCOL *>(Tftp.Interface);

  if (!Node.StaticIpAddress) {
    Status = TftpLease(Dhcp4, &Mode, &DhcpStarted);
    if (EFI_ERROR(Status)) goto Cleanup;
  }
  Status = TftpConfigure(Mtftp4, Node, Mode);
  if (EFI_ERROR(Status)) goto Cleanup;

  FileName = TftpFileName(NextDevicePathNode(Remaining));
  if (FileName == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto Cleanup;
  }
  Progress = static_cast<TFTP_PROGRESS *>(AllocateZeroPool(sizeof(TFTP_PROGRESS)));
  if (Progress == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto Cleanup;
  }
  Progress->ReportedSize = TftpReportedSize(Mtftp4, FileName);
  Status = TftpFetch(Mtftp4, FileName, Progress, Type, Image, ImageSize);

Cleanup:
  if (Dhcp.Handle != nullptr) {
    if (Dhcp.Interface != nullptr && DhcpStarted) Dhcp4->Stop(Dhcp4);
    TftpCloseChild(Handle, &Dhcp);
  }
  if (Tftp.Handle != nullptr) TftpCloseChild(Handle, &Tftp);
  if (FileName != nullptr) FreePool(FileName);
  if (Progress != nullptr) FreePool(Progress);
  if (EFI_ERROR(Status)) {
    *Image = 0;
    TftpPrint(u"Failed to download the file - Error=%r\n", Status);
  }
  return Status;
}
