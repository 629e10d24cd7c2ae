// The device-path text protocols: to text through the device-path library
// of the product code (the same conversion U-Boot offers), from text by
// the parser here, which the firmware of this system lacks.
#include "Platform/Host/Storage/HostStorageInternal.h"

#include <Library/DevicePathLib.h>
#include <Protocol/DevicePathFromText.h>
#include <Protocol/DevicePathToText.h>

#include <cstdlib>
#include <optional>

namespace {

using Args = std::vector<std::u16string>;

std::u16string Trim(const std::u16string &S) {
  size_t B = 0;
  size_t E = S.size();
  while (B < E && (S[B] == u' ' || S[B] == u'\t')) B++;
  while (E > B && (S[E - 1] == u' ' || S[E - 1] == u'\t')) E--;
  return S.substr(B, E - B);
}

std::optional<UINT64> Number(const std::u16string &Text) {
  std::u16string S = Trim(Text);
  if (S.empty()) return std::nullopt;
  UINT64 Value = 0;
  size_t I = 0;
  unsigned Base = 10;
  if (S.size() > 2 && S[0] == u'0' && (S[1] == u'x' || S[1] == u'X')) {
    Base = 16;
    I = 2;
  }
  for (; I < S.size(); I++) {
    char16_t C = S[I];
    unsigned Digit;
    if (C >= u'0' && C <= u'9')
      Digit = C - u'0';
    else if (Base == 16 && C >= u'a' && C <= u'f')
      Digit = C - u'a' + 10;
    else if (Base == 16 && C >= u'A' && C <= u'F')
      Digit = C - u'A' + 10;
    else
      return std::nullopt;
    if (Value > (~0ull - Digit) / Base) return std::nullopt;
    Value = Value * Base + Digit;
  }
  return Value;
}

std::optional<std::vector<UINT8>> HexBytes(const std::u16string &Text) {
  std::u16string S = Trim(Text);
  if (S.size() % 2 != 0) return std::nullopt;
  std::vector<UINT8> Bytes;
  for (size_t I = 0; I < S.size(); I += 2) {
    auto V = Number(u"0x" + S.substr(I, 2));
    if (!V) return std::nullopt;
    Bytes.push_back(static_cast<UINT8>(*V));
  }
  return Bytes;
}

std::optional<EFI_GUID> Guid(const std::u16string &Text) {
  std::u16string S = Trim(Text);
  if (S.size() != 36 || S[8] != u'-' || S[13] != u'-' || S[18] != u'-' || S[23] != u'-') return std::nullopt;
  auto D1 = Number(u"0x" + S.substr(0, 8));
  auto D2 = Number(u"0x" + S.substr(9, 4));
  auto D3 = Number(u"0x" + S.substr(14, 4));
  auto D4 = HexBytes(S.substr(19, 4) + S.substr(24, 12));
  if (!D1 || !D2 || !D3 || !D4) return std::nullopt;
  EFI_GUID G;
  G.Data1 = static_cast<UINT32>(*D1);
  G.Data2 = static_cast<UINT16>(*D2);
  G.Data3 = static_cast<UINT16>(*D3);
  std::memcpy(G.Data4, D4->data(), 8);
  return G;
}

std::optional<EFI_IPv4_ADDRESS> Ipv4(const std::u16string &Text, UINT16 *Port) {
  std::u16string S = Trim(Text);
  size_t Colon = S.find(u':');
  if (Port != nullptr) *Port = 0;
  if (Colon != std::u16string::npos) {
    auto P = Number(S.substr(Colon + 1));
    if (!P || *P > 0xFFFF || Port == nullptr) return std::nullopt;
    *Port = static_cast<UINT16>(*P);
    S = S.substr(0, Colon);
  }
  EFI_IPv4_ADDRESS A;
  size_t Start = 0;
  for (int I = 0; I < 4; I++) {
    size_t Dot = S.find(u'.', Start);
    if ((Dot == std::u16string::npos) != (I == 3)) return std::nullopt;
    auto V = Number(S.substr(Start, (I == 3 ? S.size() : Dot) - Start));
    if (!V || *V > 255) return std::nullopt;
    A.Addr[I] = static_cast<UINT8>(*V);
    Start = Dot + 1;
  }
  return A;
}

std::vector<UINT8> Node(UINT8 Type, UINT8 SubType, size_t Length) {
  std::vector<UINT8> N(Length);
  N[0] = Type;
  N[1] = SubType;
  N[2] = static_cast<UINT8>(Length);
  N[3] = static_cast<UINT8>(Length >> 8);
  return N;
}

template <typename T>
void Put(std::vector<UINT8> &N, size_t Offset, T Value) {
  std::memcpy(&N[Offset], &Value, sizeof(T));
}

Args Split(const std::u16string &Text) {
  Args Result;
  std::u16string Current;
  bool Quoted = false;
  for (char16_t C : Text) {
    if (C == u'"') Quoted = !Quoted;
    if (C == u',' && !Quoted) {
      Result.push_back(Current);
      Current.clear();
    } else {
      Current.push_back(C);
    }
  }
  Result.push_back(Current);
  return Result;
}

// "Name(arguments)" forms; nullopt when the arguments do not fit the name.
std::optional<std::vector<UINT8>> Known(const std::u16string &Name, const Args &A) {
  auto Arg = [&](size_t I) { return I < A.size() ? Trim(A[I]) : std::u16string(); };
  auto Num = [&](size_t I, UINT64 Default) -> std::optional<UINT64> {
    return Arg(I).empty() ? std::optional<UINT64>(Default) : Number(Arg(I));
  };
  if (Name == u"Pci") {
    auto D = Number(Arg(0));
    auto F = Number(Arg(1));
    if (!D || !F) return std::nullopt;
    auto N = Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH));
    N[4] = static_cast<UINT8>(*F);
    N[5] = static_cast<UINT8>(*D);
    return N;
  }
  if (Name == u"PciRoot" || Name == u"PcieRoot" || Name == u"Acpi") {
    UINT32 Hid;
    size_t UidAt = 0;
    if (Name == u"Acpi") {
      std::u16string H = Arg(0);
      if (H.size() == 7 && H.starts_with(u"PNP")) {
        auto V = Number(u"0x" + H.substr(3));
        if (!V) return std::nullopt;
        Hid = EISA_PNP_ID(static_cast<UINT32>(*V));
      } else {
        auto V = Number(H);
        if (!V) return std::nullopt;
        Hid = static_cast<UINT32>(*V);
      }
      UidAt = 1;
    } else {
      Hid = EISA_PNP_ID(Name == u"PciRoot" ? 0x0A03u : 0x0A08u);
    }
    auto Uid = Num(UidAt, 0);
    if (!Uid) return std::nullopt;
    auto N = Node(ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH));
    Put<UINT32>(N, 4, Hid);
    Put<UINT32>(N, 8, static_cast<UINT32>(*Uid));
    return N;
  }
  if (Name == u"Ctrl") {
    auto C = Number(Arg(0));
    if (!C) return std::nullopt;
    auto N = Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, sizeof(CONTROLLER_DEVICE_PATH));
    Put<UINT32>(N, 4, static_cast<UINT32>(*C));
    return N;
  }
  if (Name == u"MemoryMapped") {
    auto T = Number(Arg(0));
    auto S = Number(Arg(1));
    auto E = Number(Arg(2));
    if (!T || !S || !E) return std::nullopt;
    auto N = Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH));
    Put<UINT32>(N, 4, static_cast<UINT32>(*T));
    Put<UINT64>(N, 8, *S);
    Put<UINT64>(N, 16, *E);
    return N;
  }
  if (Name == u"VenHw" || Name == u"VenMsg" || Name == u"VenMedia") {
    auto G = Guid(Arg(0));
    auto Data = HexBytes(Arg(1));
    if (!G || !Data) return std::nullopt;
    UINT8 Type = Name == u"VenHw" ? HARDWARE_DEVICE_PATH : Name == u"VenMsg" ? MESSAGING_DEVICE_PATH : MEDIA_DEVICE_PATH;
    UINT8 Sub = Name == u"VenHw" ? HW_VENDOR_DP : Name == u"VenMsg" ? MSG_VENDOR_DP : MEDIA_VENDOR_DP;
    auto N = Node(Type, Sub, sizeof(VENDOR_DEVICE_PATH) + Data->size());
    Put<EFI_GUID>(N, 4, *G);
    std::copy(Data->begin(), Data->end(), N.begin() + sizeof(VENDOR_DEVICE_PATH));
    return N;
  }
  if (Name == u"USB" || Name == u"Usb") {
    auto P = Number(Arg(0));
    auto I = Number(Arg(1));
    if (!P || !I) return std::nullopt;
    auto N = Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH));
    N[4] = static_cast<UINT8>(*P);
    N[5] = static_cast<UINT8>(*I);
    return N;
  }
  if (Name == u"UsbClass") {
    auto V = Num(0, 0xFFFF);
    auto P = Num(1, 0xFFFF);
    auto C = Num(2, 0xFF);
    auto S = Num(3, 0xFF);
    auto R = Num(4, 0xFF);
    if (!V || !P || !C || !S || !R) return std::nullopt;
    auto N = Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH));
    Put<UINT16>(N, 4, static_cast<UINT16>(*V));
    Put<UINT16>(N, 6, static_cast<UINT16>(*P));
    N[8] = static_cast<UINT8>(*C);
    N[9] = static_cast<UINT8>(*S);
    N[10] = static_cast<UINT8>(*R);
    return N;
  }
  if (Name == u"UsbWwid") {
    auto V = Number(Arg(0));
    auto P = Number(Arg(1));
    auto I = Number(Arg(2));
    std::u16string Serial = Arg(3);
    if (!V || !P || !I) return std::nullopt;
    if (Serial.size() >= 2 && Serial.front() == u'"' && Serial.back() == u'"') Serial = Serial.substr(1, Serial.size() - 2);
    auto N = Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof(USB_WWID_DEVICE_PATH) + Serial.size() * 2);
    Put<UINT16>(N, 4, static_cast<UINT16>(*I));
    Put<UINT16>(N, 6, static_cast<UINT16>(*V));
    Put<UINT16>(N, 8, static_cast<UINT16>(*P));
    if (!Serial.empty()) std::memcpy(&N[sizeof(USB_WWID_DEVICE_PATH)], Serial.data(), Serial.size() * 2);
    return N;
  }
  if (Name == u"MAC") {
    auto Bytes = HexBytes(Arg(0));
    auto If = Num(1, 0);
    if (!Bytes || !If || Bytes->size() > 32) return std::nullopt;
    auto N = Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH));
    std::copy(Bytes->begin(), Bytes->end(), N.begin() + 4);
    N[36] = static_cast<UINT8>(*If);
    return N;
  }
  if (Name == u"IPv4") {
    UINT16 RemotePort;
    UINT16 LocalPort = 0;
    auto Remote = Ipv4(Arg(0), &RemotePort);
    if (!Remote) return std::nullopt;
    UINT16 Protocol = 0;
    std::u16string P = Arg(1);
    if (P == u"UDP")
      Protocol = 17;
    else if (P == u"TCP")
      Protocol = 6;
    else if (!P.empty()) {
      auto V = Number(P);
      if (!V) return std::nullopt;
      Protocol = static_cast<UINT16>(*V);
    }
    std::u16string Type = Arg(2);
    if (!Type.empty() && Type != u"Static" && Type != u"DHCP") return std::nullopt;
    EFI_IPv4_ADDRESS Zero = {};
    auto Local = Arg(3).empty() ? std::optional<EFI_IPv4_ADDRESS>(Zero) : Ipv4(Arg(3), &LocalPort);
    auto Gateway = Arg(4).empty() ? std::optional<EFI_IPv4_ADDRESS>(Zero) : Ipv4(Arg(4), nullptr);
    auto Mask = Arg(5).empty() ? std::optional<EFI_IPv4_ADDRESS>(Zero) : Ipv4(Arg(5), nullptr);
    if (!Local || !Gateway || !Mask) return std::nullopt;
    auto N = Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, sizeof(IPv4_DEVICE_PATH));
    Put(N, offsetof(IPv4_DEVICE_PATH, LocalIpAddress), *Local);
    Put(N, offsetof(IPv4_DEVICE_PATH, RemoteIpAddress), *Remote);
    Put<UINT16>(N, offsetof(IPv4_DEVICE_PATH, LocalPort), LocalPort);
    Put<UINT16>(N, offsetof(IPv4_DEVICE_PATH, RemotePort), RemotePort);
    Put<UINT16>(N, offsetof(IPv4_DEVICE_PATH, Protocol), Protocol);
    N[offsetof(IPv4_DEVICE_PATH, StaticIpAddress)] = Type == u"Static";
    Put(N, offsetof(IPv4_DEVICE_PATH, GatewayIpAddress), *Gateway);
    Put(N, offsetof(IPv4_DEVICE_PATH, SubnetMask), *Mask);
    return N;
  }
  if (Name == u"Uart") {
    auto Baud = Arg(0) == u"DEFAULT" ? std::optional<UINT64>(0) : Number(Arg(0));
    auto Data = Arg(1) == u"DEFAULT" ? std::optional<UINT64>(0) : Number(Arg(1));
    size_t Parity = std::u16string_view(u"DNEOMS").find(Arg(2));
    static const char16_t *const Stops[] = {u"D", u"1", u"1.5", u"2"};
    size_t Stop = 4;
    for (size_t I = 0; I < 4; I++)
      if (Arg(3) == Stops[I]) Stop = I;
    if (!Baud || !Data || *Data > 255 || Arg(2).size() != 1 || Parity == std::u16string_view::npos || Stop == 4)
      return std::nullopt;
    auto N = Node(MESSAGING_DEVICE_PATH, MSG_UART_DP, sizeof(UART_DEVICE_PATH));
    Put<UINT64>(N, 8, *Baud);
    N[16] = static_cast<UINT8>(*Data);
    N[17] = static_cast<UINT8>(Parity);
    N[18] = static_cast<UINT8>(Stop);
    return N;
  }
  if (Name == u"Vlan") {
    auto V = Number(Arg(0));
    if (!V || *V > 4095) return std::nullopt;
    auto N = Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, sizeof(VLAN_DEVICE_PATH));
    Put<UINT16>(N, 4, static_cast<UINT16>(*V));
    return N;
  }
  if (Name == u"Sata") {
    auto H = Number(Arg(0));
    auto P = Num(1, 0xFFFF);
    auto L = Num(2, 0);
    if (!H || !P || !L) return std::nullopt;
    auto N = Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH));
    Put<UINT16>(N, 4, static_cast<UINT16>(*H));
    Put<UINT16>(N, 6, static_cast<UINT16>(*P));
    Put<UINT16>(N, 8, static_cast<UINT16>(*L));
    return N;
  }
  if (Name == u"HD") {
    auto Number0 = Number(Arg(0));
    std::u16string Kind = Arg(1);
    auto Start = Number(Arg(3));
    auto Size = Number(Arg(4));
    if (!Number0 || !Start || !Size) return std::nullopt;
    auto N = Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH));
    Put<UINT32>(N, 4, static_cast<UINT32>(*Number0));
    Put<UINT64>(N, 8, *Start);
    Put<UINT64>(N, 16, *Size);
    if (Kind == u"MBR") {
      auto S = Number(Arg(2));
      if (!S || *S > 0xFFFFFFFF) return std::nullopt;
      Put<UINT32>(N, 24, static_cast<UINT32>(*S));
      N[40] = MBR_TYPE_PCAT;
      N[41] = SIGNATURE_TYPE_MBR;
    } else if (Kind == u"GPT") {
      auto G = Guid(Arg(2));
      if (!G) return std::nullopt;
      Put<EFI_GUID>(N, 24, *G);
      N[40] = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
      N[41] = SIGNATURE_TYPE_GUID;
    } else {
      auto T = Number(Kind);
      auto S = HexBytes(Arg(2));
      if (!T || !S || S->size() > 16) return std::nullopt;
      std::copy(S->begin(), S->end(), N.begin() + 24);
      N[41] = static_cast<UINT8>(*T);
    }
    return N;
  }
  if (Name == u"CDROM") {
    auto E = Number(Arg(0));
    auto S = Number(Arg(1));
    auto Z = Number(Arg(2));
    if (!E || !S || !Z) return std::nullopt;
    auto N = Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, sizeof(CDROM_DEVICE_PATH));
    Put<UINT32>(N, 4, static_cast<UINT32>(*E));
    Put<UINT64>(N, 8, *S);
    Put<UINT64>(N, 16, *Z);
    return N;
  }
  if (Name == u"FvFile" || Name == u"Fv" || Name == u"Media") {
    auto G = Guid(Arg(0));
    if (!G) return std::nullopt;
    UINT8 Sub = Name == u"FvFile" ? MEDIA_PIWG_FW_FILE_DP : Name == u"Fv" ? MEDIA_PIWG_FW_VOL_DP : MEDIA_PROTOCOL_DP;
    auto N = Node(MEDIA_DEVICE_PATH, Sub, 20);
    Put<EFI_GUID>(N, 4, *G);
    return N;
  }
  if (Name == u"Offset") {
    auto S = Number(Arg(0));
    auto E = Number(Arg(1));
    if (!S || !E) return std::nullopt;
    auto N = Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH));
    Put<UINT64>(N, 8, *S);
    Put<UINT64>(N, 16, *E);
    return N;
  }
  if (Name == u"Uri") {
    std::u16string Text = A.empty() ? u"" : A[0];
    for (size_t I = 1; I < A.size(); I++) Text += u"," + A[I];
    auto N = Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, 4 + Text.size());
    for (size_t I = 0; I < Text.size(); I++) N[4 + I] = static_cast<UINT8>(Text[I]);
    return N;
  }
  if (Name == u"Path") {
    auto T = Number(Arg(0));
    auto S = Number(Arg(1));
    auto Data = HexBytes(Arg(2));
    if (!T || !S || !Data || *T > 255 || *S > 255) return std::nullopt;
    auto N = Node(static_cast<UINT8>(*T), static_cast<UINT8>(*S), 4 + Data->size());
    std::copy(Data->begin(), Data->end(), N.begin() + 4);
    return N;
  }
  return std::nullopt;
}

bool IsKnownName(const std::u16string &Name) {
  static const char16_t *const Names[] = {u"Pci",     u"PciRoot",  u"PcieRoot", u"Acpi",   u"Ctrl",   u"MemoryMapped",
                                          u"VenHw",   u"VenMsg",   u"VenMedia", u"USB",    u"Usb",    u"UsbClass",
                                          u"UsbWwid", u"MAC",      u"IPv4",     u"Vlan",   u"Uart",   u"Sata",   u"HD",
                                          u"CDROM",   u"FvFile",   u"Fv",       u"Media",  u"Offset", u"Uri",
                                          u"Path"};
  for (const char16_t *N : Names)
    if (Name == N) return true;
  return false;
}

// One node's text; a text that is not a known "Name(...)" is a file path.
std::optional<std::vector<UINT8>> NodeFromText(const std::u16string &Text) {
  size_t Open = Text.find(u'(');
  if (Open != std::u16string::npos && Text.back() == u')' && IsKnownName(Text.substr(0, Open)))
    return Known(Text.substr(0, Open), Split(Text.substr(Open + 1, Text.size() - Open - 2)));
  if (Text.size() > 0x7FF0) return std::nullopt;
  auto N = Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 4 + (Text.size() + 1) * 2);
  std::memcpy(&N[4], Text.data(), Text.size() * 2);
  return N;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToNode(const CHAR16 *Text) {
  if (Text == nullptr) return nullptr;
  auto N = NodeFromText(Text);
  if (!N) return nullptr;
  return HostPoolDevicePath(*N);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToPath(const CHAR16 *Text) {
  if (Text == nullptr) return nullptr;
  std::vector<UINT8> Path = HostDevicePathFromText(Text);
  return Path.empty() ? nullptr : HostPoolDevicePath(Path);
}

CHAR16 *EFIAPI NodeToText(const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  return ConvertDeviceNodeToText(Node, DisplayOnly, AllowShortcuts);
}

CHAR16 *EFIAPI PathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  return ConvertDevicePathToText(Path, DisplayOnly, AllowShortcuts);
}

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL gFromText = {TextToNode, TextToPath};
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL gToText = {NodeToText, PathToText};

}  // namespace

std::vector<UINT8> HostDevicePathFromText(const std::u16string &Text) {
  std::vector<UINT8> Path;
  std::u16string Current;
  int Depth = 0;
  bool Quoted = false;
  auto Flush = [&](bool Instance) -> bool {
    std::u16string Node = Trim(Current);
    Current.clear();
    if (!Node.empty()) {
      auto N = NodeFromText(Node);
      if (!N) return false;
      Path.insert(Path.end(), N->begin(), N->end());
    }
    if (Instance) {
      auto End = Node.empty() && Path.empty() ? std::vector<UINT8>{} : std::vector<UINT8>{END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0};
      Path.insert(Path.end(), End.begin(), End.end());
    }
    return true;
  };
  for (char16_t C : Text) {
    if (C == u'"') Quoted = !Quoted;
    if (!Quoted && C == u'(') Depth++;
    if (!Quoted && C == u')' && Depth > 0) Depth--;
    if (!Quoted && Depth == 0 && (C == u'/' || C == u',')) {
      if (!Flush(C == u',')) return {};
      continue;
    }
    Current.push_back(C);
  }
  if (Depth != 0 || Quoted || !Flush(false)) return {};
  if (Path.empty()) return {};
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  if (Path.size() > DEVICE_PATH_MAX_SIZE) return {};
  return Path;
}

void HostDevicePathTextInstall() {
  EFI_HANDLE Handle = nullptr;
  gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathFromTextProtocolGuid, &gFromText,
                                         &gEfiDevicePathToTextProtocolGuid, &gToText, nullptr);
}
