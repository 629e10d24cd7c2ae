// An application for firmware that has a Simple Network Protocol but no
// network stack of its own and no connect command (U-Boot): it connects the
// drivers loaded before it to every network controller, over and over until
// no driver binds any more, so that a stack whose drivers bind one above the
// other comes up whole. With -d it sets the DHCP policy on each IPv4
// configuration; with -t it then waits, running the firmware's timers and
// events (U-Boot runs them only while an image runs), until a key or the
// time-out, printing the station address whenever it changes.
//
//   NetConnect.efi [-d] [-t SECONDS]
//
// Limits: at most NETCONNECT_MAX_ROUNDS rounds of connection (each binds at
// least one driver somewhere, so a stack deeper than that is not expected);
// the address is looked at every NETCONNECT_TICK of 100 ns units.
#include <Library/BaseLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Ip4Config2.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleNetwork.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextOut.h>

extern "C" EFI_STATUS EFIAPI NetConnectMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

constexpr UINTN NETCONNECT_MAX_ROUNDS = 16;
constexpr UINT64 NETCONNECT_TICK = 1000000;  // 100 ms
constexpr UINTN NETCONNECT_MAX_STATIONS = 8;

struct NETCONNECT_ARGS {
  BOOLEAN Dhcp;
  UINTN WaitSeconds;
  BOOLEAN Valid;
};

// The last address printed for each configuration, so that only changes show.
struct NETCONNECT_STATION {
  EFI_IP4_CONFIG2_PROTOCOL *Config2;
  UINT32 Address;
  UINT32 Mask;
};

VOID NetPrint(const CHAR16 *Format, ...) {
  CHAR16 Buffer[256];
  VA_LIST Marker;
  VA_START(Marker, Format);
  UnicodeFormatV(Buffer, sizeof(Buffer), Format, Marker);
  VA_END(Marker);
  gST->ConOut->OutputString(gST->ConOut, Buffer);
}

// The words of the load options: -d, and -t with a decimal value.
NETCONNECT_ARGS NetParseArgs(EFI_HANDLE ImageHandle) {
  NETCONNECT_ARGS Args = {FALSE, 0, TRUE};
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded))) ||
      Loaded->LoadOptions == nullptr)
    return Args;
  const auto *Text = static_cast<const CHAR16 *>(Loaded->LoadOptions);
  UINTN Length = Loaded->LoadOptionsSize / sizeof(CHAR16);
  BOOLEAN WantSeconds = FALSE;
  for (UINTN At = 0; At < Length && Text[At] != 0;) {
    if (Text[At] == u' ') {
      At++;
      continue;
    }
    UINTN End = At;
    while (End < Length && Text[End] != 0 && Text[End] != u' ') End++;
    UINTN Size = End - At;
    if (WantSeconds) {
      UINTN Seconds = 0;
      for (UINTN Index = At; Index < End; Index++) {
        if (Text[Index] < u'0' || Text[Index] > u'9' || Seconds > 100000) {
          Args.Valid = FALSE;
          break;
        }
        Seconds = Seconds * 10 + (Text[Index] - u'0');
      }
      Args.WaitSeconds = Seconds;
      WantSeconds = FALSE;
    } else if (Size == 2 && Text[At] == u'-' && Text[At + 1] == u'd') {
      Args.Dhcp = TRUE;
    } else if (Size == 2 && Text[At] == u'-' && Text[At + 1] == u't') {
      WantSeconds = TRUE;
    } else {
      Args.Valid = FALSE;
    }
    At = End;
  }
  if (WantSeconds) Args.Valid = FALSE;
  return Args;
}

// One round over every network controller; TRUE when some driver bound.
BOOLEAN NetConnectRound(UINTN *Controllers) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count, &Handles)))
    return FALSE;
  BOOLEAN Bound = FALSE;
  for (UINTN Index = 0; Index < Count; Index++) {
    // The firmware answers EFI_NOT_FOUND when no driver started.
    if (gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE) == EFI_SUCCESS) Bound = TRUE;
  }
  *Controllers = Count;
  FreePool(Handles);
  return Bound;
}

VOID NetShowControllers() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count, &Handles))) return;
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *Config2 = nullptr;
    BOOLEAN HasIp4 = gBS->HandleProtocol(Handles[Index], &gEfiIp4Config2ProtocolGuid, &Config2) == EFI_SUCCESS;
    CHAR16 *Text = ConvertDevicePathToText(DevicePathFromHandle(Handles[Index]), FALSE, FALSE);
    NetPrint(u"NetConnect: network device %s%s\r\n", Text != nullptr ? Text : u"(no device path)",
             HasIp4 ? u" (IPv4 up)" : u"");
    if (Text != nullptr) FreePool(Text);
  }
  FreePool(Handles);
}

EFI_STATUS NetSetPolicy(EFI_IP4_CONFIG2_PROTOCOL *Config2, EFI_IP4_CONFIG2_POLICY Policy) {
  return Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
}

// The DHCP policy; a DHCP policy already in force (from the persisted
// configuration) goes through the static one so that a lease is asked now.
VOID NetStartDhcp(EFI_IP4_CONFIG2_PROTOCOL *Config2) {
  EFI_IP4_CONFIG2_POLICY Current = Ip4Config2PolicyStatic;
  UINTN Size = sizeof(Current);
  if (Config2->GetData(Config2, Ip4Config2DataTypePolicy, &Size, &Current) == EFI_SUCCESS &&
      Current == Ip4Config2PolicyDhcp)
    (VOID) NetSetPolicy(Config2, Ip4Config2PolicyStatic);
  EFI_STATUS Status = NetSetPolicy(Config2, Ip4Config2PolicyDhcp);
  if (EFI_ERROR(Status)) NetPrint(u"NetConnect: the DHCP policy was refused (%r)\r\n", Status);
}

UINTN NetFindStations(NETCONNECT_STATION *Stations) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiIp4Config2ProtocolGuid, nullptr, &Count, &Handles))) return 0;
  UINTN Found = 0;
  for (UINTN Index = 0; Index < Count && Found < NETCONNECT_MAX_STATIONS; Index++) {
    VOID *Config2 = nullptr;
    if (gBS->HandleProtocol(Handles[Index], &gEfiIp4Config2ProtocolGuid, &Config2) != EFI_SUCCESS) continue;
    Stations[Found++] = {static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Config2), 0, 0};
  }
  FreePool(Handles);
  return Found;
}

UINT32 NetHostOrder(const EFI_IPv4_ADDRESS &Address) {
  return (static_cast<UINT32>(Address.Addr[0]) << 24) | (static_cast<UINT32>(Address.Addr[1]) << 16) |
         (static_cast<UINT32>(Address.Addr[2]) << 8) | Address.Addr[3];
}

// Prints the station's address and mask when they changed since last time.
VOID NetShowStation(NETCONNECT_STATION *Station) {
  UINTN Size = 0;
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = Station->Config2;
  if (Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr) != EFI_BUFFER_TOO_SMALL ||
      Size < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO))
    return;
  auto *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(AllocatePool(Size));
  if (Info == nullptr) return;
  if (Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Info) == EFI_SUCCESS) {
    UINT32 Address = NetHostOrder(Info->StationAddress);
    UINT32 Mask = NetHostOrder(Info->SubnetMask);
    if (Address != Station->Address || Mask != Station->Mask) {
      Station->Address = Address;
      Station->Mask = Mask;
      UINTN Prefix = 0;
      while (Prefix < 32 && (Mask & (0x80000000u >> Prefix)) != 0) Prefix++;
      const UINT8 *Mac = Info->HwAddress.Addr;
      NetPrint(u"NetConnect: station %s %d.%d.%d.%d/%ld MAC %02x:%02x:%02x:%02x:%02x:%02x\r\n", Info->Name,
               Address >> 24, (Address >> 16) & 0xFF, (Address >> 8) & 0xFF, Address & 0xFF, Prefix, Mac[0], Mac[1],
               Mac[2], Mac[3], Mac[4], Mac[5]);
    }
  }
  FreePool(Info);
}

// Waits for a key or the time-out, looking at the stations on each tick.
VOID NetWait(UINTN Seconds, NETCONNECT_STATION *Stations, UINTN StationCount) {
  EFI_EVENT Tick = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER, TPL_APPLICATION, nullptr, nullptr, &Tick))) return;
  if (EFI_ERROR(gBS->SetTimer(Tick, TimerPeriodic, NETCONNECT_TICK))) {
    gBS->CloseEvent(Tick);
    return;
  }
  NetPrint(u"NetConnect: running the network for %ld s; a key ends it\r\n", Seconds);
  UINT64 Ticks = static_cast<UINT64>(Seconds) * (10000000 / NETCONNECT_TICK);
  EFI_EVENT Events[2] = {gST->ConIn->WaitForKey, Tick};
  for (UINT64 Count = 0; Count < Ticks;) {
    UINTN Which = 0;
    if (EFI_ERROR(gBS->WaitForEvent(2, Events, &Which))) break;
    if (Which == 0) {
      EFI_INPUT_KEY Key;
      if (gST->ConIn->ReadKeyStroke(gST->ConIn, &Key) == EFI_SUCCESS) {
        NetPrint(u"NetConnect: key pressed\r\n");
        break;
      }
      continue;
    }
    Count++;
    for (UINTN Index = 0; Index < StationCount; Index++) NetShowStation(&Stations[Index]);
  }
  gBS->SetTimer(Tick, TimerCancel, 0);
  gBS->CloseEvent(Tick);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI NetConnectMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  NETCONNECT_ARGS Args = NetParseArgs(ImageHandle);
  if (!Args.Valid) {
    NetPrint(u"usage: NetConnect.efi [-d] [-t SECONDS]\r\n");
    return EFI_INVALID_PARAMETER;
  }
  UINTN Controllers = 0;
  UINTN Rounds = 0;
  while (Rounds < NETCONNECT_MAX_ROUNDS && NetConnectRound(&Controllers)) Rounds++;
  if (Controllers == 0) {
    NetPrint(u"NetConnect: no network device\r\n");
    return EFI_NOT_FOUND;
  }
  NetPrint(u"NetConnect: %ld rounds of connection\r\n", Rounds);
  NetShowControllers();

  NETCONNECT_STATION Stations[NETCONNECT_MAX_STATIONS];
  UINTN StationCount = NetFindStations(Stations);
  if (Args.Dhcp) {
    for (UINTN Index = 0; Index < StationCount; Index++) NetStartDhcp(Stations[Index].Config2);
  }
  for (UINTN Index = 0; Index < StationCount; Index++) NetShowStation(&Stations[Index]);
  if (Args.WaitSeconds != 0) NetWait(Args.WaitSeconds, Stations, StationCount);
  return EFI_SUCCESS;
}
