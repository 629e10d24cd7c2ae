// The controller's own minimal IPv4 and UDP path, beneath DHCP4 and MTFTP4:
// unfragmented datagrams only, every length checked before it is used.
#include <Platform/Host/Network/NetInternal.h>

#include <algorithm>

namespace {

constexpr size_t IP_HEADER = 20;
constexpr size_t UDP_HEADER = 8;
constexpr UINT8 IP_PROTOCOL_UDP = 17;

// One counter serves all controllers and wraps from 65535 to 0.
UINT16 Identification = 1;

}  // namespace

// Adds the data as big-endian 16-bit words, with an odd last byte as the high half of a
// zero-padded word, folds the carries back in and returns the complement. The words 0x4500 and
// 0xbb00 add up to 0x10000, fold to 1 and give 0xfffe. Data that already holds its correct
// checksum gives 0, which is the test NetIpInput makes.
UINT16 NetInetChecksum(const UINT8 *Data, size_t Length, UINT32 Seed) {
  UINT64 Sum = Seed;
  for (size_t I = 0; I + 1 < Length; I += 2) Sum += NetGet16(Data + I);
  if (Length & 1) Sum += static_cast<UINT32>(Data[Length - 1]) << 8;
  while (Sum >> 16) Sum = (Sum & 0xffff) + (Sum >> 16);
  return static_cast<UINT16>(~Sum);
}

namespace {

// The result is left unfolded. It fits easily in 32 bits, and NetInetChecksum folds it together
// with the data.
UINT32 PseudoHeaderSum(UINT32 Src, UINT32 Dst, size_t UdpLength) {
  return (Src >> 16) + (Src & 0xffff) + (Dst >> 16) + (Dst & 0xffff) + IP_PROTOCOL_UDP + static_cast<UINT32>(UdpLength);
}

}  // namespace

bool NetUdpSend(NetController *Ctl, const HostMac &DstMac, UINT32 Src, UINT16 SrcPort, UINT32 Dst, UINT16 DstPort,
                const UINT8 *Payload, size_t Length) {
  // The limit is 1500 - 20 - 8 = 1472 bytes. It must be tested before anything is written to P,
  // and it also keeps Size within the 16-bit length field.
  if (Length > NET_MTU - IP_HEADER - UDP_HEADER) return false;
  // One datagram of at most the MTU, built on the stack.
  UINT8 P[NET_MTU];
  const size_t Size = IP_HEADER + UDP_HEADER + Length;
  UINT8 *Ip = P;
  // Both checksums are computed over their own fields, which must be zero at that time.
  std::memset(Ip, 0, IP_HEADER + UDP_HEADER);
  Ip[0] = 0x45;
  NetPut16(Ip + 2, static_cast<UINT16>(Size));
  NetPut16(Ip + 4, Identification++);
  NetPut16(Ip + 6, 0x4000);  // don't fragment
  Ip[8] = 64;
  Ip[9] = IP_PROTOCOL_UDP;
  NetPut32(Ip + 12, Src);
  NetPut32(Ip + 16, Dst);
  // Every other header field must be set by now, since a later change would invalidate the sum.
  NetPut16(Ip + 10, NetInetChecksum(Ip, IP_HEADER));
  UINT8 *Udp = Ip + IP_HEADER;
  NetPut16(Udp, SrcPort);
  NetPut16(Udp + 2, DstPort);
  NetPut16(Udp + 4, static_cast<UINT16>(UDP_HEADER + Length));
  if (Length) std::memcpy(Udp + UDP_HEADER, Payload, Length);
  UINT16 Sum = NetInetChecksum(Udp, UDP_HEADER + Length, PseudoHeaderSum(Src, Dst, UDP_HEADER + Length));
  // A UDP checksum of zero means that none was sent, so a computed zero goes out as its one's
  // complement equal, 0xffff.
  NetPut16(Udp + 6, Sum == 0 ? 0xffff : Sum);
  return NetSendFrame(Ctl, DstMac, NET_ETHERTYPE_IP4, P, Size);
}

void NetIpInput(NetController *Ctl, const UINT8 *Ip, size_t Length) {
  if (Length < IP_HEADER || (Ip[0] >> 4) != 4) goto Malformed;
  {
    size_t HeaderLength = static_cast<size_t>(Ip[0] & 0x0f) * 4;
    size_t Total = NetGet16(Ip + 2);
    // Total may be below Length, because Ethernet pads short frames. The later bounds come from
    // Total, so the padding is never taken for UDP data.
    if (HeaderLength < IP_HEADER || HeaderLength > Length || Total < HeaderLength || Total > Length) goto Malformed;
    if (NetInetChecksum(Ip, HeaderLength) != 0) goto Malformed;
    // Fragments are the IPv4 driver's business, not this path's.
    if (NetGet16(Ip + 6) & 0x3fff) return;
    if (Ip[9] != IP_PROTOCOL_UDP) return;
    const UINT8 *Udp = Ip + HeaderLength;
    size_t UdpRoom = Total - HeaderLength;
    if (UdpRoom < UDP_HEADER) goto Malformed;
    size_t UdpLength = NetGet16(Udp + 4);
    if (UdpLength < UDP_HEADER || UdpLength > UdpRoom) goto Malformed;
    UINT32 Src = NetGet32(Ip + 12);
    UINT32 Dst = NetGet32(Ip + 16);
    // A stored zero means the sender left the checksum out, and then nothing is verified.
    if (NetGet16(Udp + 6) != 0 && NetInetChecksum(Udp, UdpLength, PseudoHeaderSum(Src, Dst, UdpLength)) != 0)
      goto Malformed;
    UINT16 DstPort = NetGet16(Udp + 2);
    // The endpoint may go away under its own input; copy the list first.
    std::vector<NetUdpEndpoint *> Endpoints(Ctl->UdpEndpoints.begin(), Ctl->UdpEndpoints.end());
    for (NetUdpEndpoint *E : Endpoints) {
      if (E->LocalPort != DstPort) continue;
      if (std::find(Ctl->UdpEndpoints.begin(), Ctl->UdpEndpoints.end(), E) == Ctl->UdpEndpoints.end()) continue;
      E->Input(Src, NetGet16(Udp), Dst, Udp + UDP_HEADER, UdpLength - UDP_HEADER);
    }
    return;
  }
Malformed:
  ++Ctl->Stats.RxMalformed;
}
