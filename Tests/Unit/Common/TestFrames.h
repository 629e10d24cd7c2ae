// Ethernet and IPv4/UDP frames for test peers on an in-memory wire, built
// and parsed here independently of the code under test.
#pragma once

#include <Platform/Host/Network/HostNetwork.h>

#include <string>
#include <vector>

inline HostFrame EtherFrame(const HostMac &Dst, const HostMac &Src, UINT16 Type, const std::vector<UINT8> &Payload) {
  HostFrame F(Dst.begin(), Dst.end());
  F.insert(F.end(), Src.begin(), Src.end());
  F.push_back(static_cast<UINT8>(Type >> 8));
  F.push_back(static_cast<UINT8>(Type));
  F.insert(F.end(), Payload.begin(), Payload.end());
  return F;
}

// IPv4/UDP frames for test peers, with checksums computed here
// independently of the code under test.
inline UINT16 TestChecksum(const std::vector<UINT8> &B, size_t Off, size_t Len, UINT32 Sum = 0) {
  for (size_t I = 0; I + 1 < Len; I += 2) Sum += static_cast<UINT32>(B[Off + I] << 8 | B[Off + I + 1]);
  if (Len & 1) Sum += static_cast<UINT32>(B[Off + Len - 1] << 8);
  while (Sum >> 16) Sum = (Sum & 0xffff) + (Sum >> 16);
  return static_cast<UINT16>(~Sum);
}

inline HostFrame UdpFrame(const HostMac &Dst, const HostMac &Src, UINT32 SrcIp, UINT16 SrcPort, UINT32 DstIp,
                          UINT16 DstPort, const std::vector<UINT8> &Payload) {
  std::vector<UINT8> P(28 + Payload.size());
  auto Put16 = [&P](size_t O, UINT32 V) {
    P[O] = static_cast<UINT8>(V >> 8);
    P[O + 1] = static_cast<UINT8>(V);
  };
  P[0] = 0x45;
  Put16(2, static_cast<UINT32>(P.size()));
  P[8] = 64;
  P[9] = 17;
  Put16(12, SrcIp >> 16);
  Put16(14, SrcIp);
  Put16(16, DstIp >> 16);
  Put16(18, DstIp);
  Put16(10, TestChecksum(P, 0, 20));
  Put16(20, SrcPort);
  Put16(22, DstPort);
  Put16(24, static_cast<UINT32>(8 + Payload.size()));
  std::copy(Payload.begin(), Payload.end(), P.begin() + 28);
  UINT32 Pseudo = (SrcIp >> 16) + (SrcIp & 0xffff) + (DstIp >> 16) + (DstIp & 0xffff) + 17 +
                  static_cast<UINT32>(8 + Payload.size());
  UINT16 Sum = TestChecksum(P, 20, 8 + Payload.size(), Pseudo);
  Put16(26, Sum == 0 ? 0xffff : Sum);
  return EtherFrame(Dst, Src, 0x0800, P);
}

// A sent frame seen as IPv4/UDP: ports and payload, or nothing.
struct TestUdp {
  bool Valid = false;
  UINT32 SrcIp = 0, DstIp = 0;
  UINT16 SrcPort = 0, DstPort = 0;
  std::vector<UINT8> Payload;
};

inline TestUdp ParseUdp(const HostFrame &F) {
  TestUdp U;
  if (F.size() < 42 || F[12] != 0x08 || F[13] != 0x00 || F[23] != 17) return U;
  auto Get16 = [&F](size_t O) { return static_cast<UINT16>(F[O] << 8 | F[O + 1]); };
  size_t Ihl = (F[14] & 0x0f) * 4u;
  size_t Udp = 14 + Ihl;
  size_t Len = Get16(Udp + 4);
  if (Udp + Len > F.size() || Len < 8) return U;
  U.Valid = true;
  U.SrcIp = static_cast<UINT32>(Get16(26)) << 16 | Get16(28);
  U.DstIp = static_cast<UINT32>(Get16(30)) << 16 | Get16(32);
  U.SrcPort = Get16(Udp);
  U.DstPort = Get16(Udp + 2);
  U.Payload.assign(F.begin() + static_cast<long>(Udp + 8), F.begin() + static_cast<long>(Udp + Len));
  return U;
}

// The NUL-terminated strings of a TFTP request after its opcode: the file
// name, the mode, then option names and values in turn.
inline std::vector<std::string> TftpRequestFields(const std::vector<UINT8> &P) {
  std::vector<std::string> Fields;
  std::string Cur;
  for (size_t I = 2; I < P.size(); ++I) {
    if (P[I] == 0) {
      Fields.push_back(Cur);
      Cur.clear();
    } else {
      Cur += static_cast<char>(P[I]);
    }
  }
  return Fields;
}
