// The lwIP side of Ip4Bench, written against lwIP's installed public API.
#include "LwipReference.h"

// The installed options header declares the port's lock functions without C
// linkage of its own.
extern "C" {
#include <lwip/etharp.h>
#include <lwip/inet_chksum.h>
#include <lwip/ip4.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
#include <netif/ethernet.h>
}

#include <cstring>

namespace {

netif gNetif;
udp_pcb *gPcb = nullptr;
uint64_t gReceived = 0;
uint64_t gReceivedWrong = 0;
size_t gExpected = 0;
uint64_t gFramesOut = 0;
// The peer's MAC: a resolved neighbour, as the ARP cache would give it.
const eth_addr kPeerMac = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x99}};

err_t LinkOutput(netif *, pbuf *) {
  gFramesOut++;
  return ERR_OK;
}

err_t Output(netif *Netif, pbuf *P, const ip4_addr_t *) {
  return ethernet_output(Netif, P, reinterpret_cast<const eth_addr *>(Netif->hwaddr), &kPeerMac, ETHTYPE_IP);
}

err_t NetifInit(netif *Netif) {
  Netif->name[0] = 'b';
  Netif->name[1] = 'n';
  Netif->mtu = 1500;
  Netif->hwaddr_len = 6;
  const uint8_t Mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  std::memcpy(Netif->hwaddr, Mac, 6);
  Netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_LINK_UP;
  Netif->output = Output;
  Netif->linkoutput = LinkOutput;
  return ERR_OK;
}

void OnUdp(void *, udp_pcb *, pbuf *P, const ip_addr_t *, u16_t) {
  if (gExpected == 0 || P->tot_len == gExpected) {
    gReceived++;
  } else {
    gReceivedWrong++;
  }
  pbuf_free(P);
}

// A pbuf over a ring slot; freeing it gives the slot back to the ring.
struct RingPbuf {
  pbuf_custom Custom;
  bool Busy;
};
RingPbuf gRing[64];

void ReturnSlot(pbuf *P) { reinterpret_cast<RingPbuf *>(P)->Busy = false; }

}  // namespace

bool LwipStart() {
  static bool Started = false;
  if (Started) return true;
  tcpip_init(nullptr, nullptr);
  // The stack's own thread waits on this lock for as long as the program
  // runs, so every call below is made as the core's owner.
  sys_lock_tcpip_core();
  ip4_addr_t Address, Mask, Gateway;
  IP4_ADDR(&Address, 192, 168, 1, 20);
  IP4_ADDR(&Mask, 255, 255, 255, 0);
  IP4_ADDR(&Gateway, 192, 168, 1, 1);
  if (netif_add(&gNetif, &Address, &Mask, &Gateway, nullptr, NetifInit, ethernet_input) == nullptr) return false;
  netif_set_up(&gNetif);
  netif_set_link_up(&gNetif);
  gPcb = udp_new();
  if (gPcb == nullptr || udp_bind(gPcb, IP_ANY_TYPE, 7) != ERR_OK) return false;
  udp_recv(gPcb, OnUdp, nullptr);
  Started = true;
  return true;
}

uint64_t LwipReceiveFrames(uint8_t *const *Slots, size_t Length, unsigned Count, size_t Expected) {
  uint64_t Before = gReceived;
  gExpected = Expected;
  for (unsigned I = 0; I < Count; I++) {
    RingPbuf &Slot = gRing[I % (sizeof(gRing) / sizeof(gRing[0]))];
    if (Slot.Busy) break;
    Slot.Busy = true;
    Slot.Custom.custom_free_function = ReturnSlot;
    pbuf *P = pbuf_alloced_custom(PBUF_RAW, static_cast<u16_t>(Length), PBUF_REF, &Slot.Custom, Slots[I],
                                  static_cast<u16_t>(Length));
    if (P == nullptr || gNetif.input(P, &gNetif) != ERR_OK) break;
  }
  gExpected = 0;
  return gReceivedWrong == 0 ? gReceived - Before : 0;
}

void LwipReceiveFirstFragments(const uint8_t *Fragment, size_t Length, unsigned Count, uint16_t FirstId) {
  uint8_t Copy[1500];
  if (Length > sizeof(Copy) || Length < IP_HLEN) return;
  std::memcpy(Copy, Fragment, Length);
  for (unsigned I = 0; I < Count; I++) {
    // The same work as the driver's wire: a new identification and its checksum.
    auto *Head = reinterpret_cast<ip_hdr *>(Copy);
    IPH_ID_SET(Head, lwip_htons(static_cast<u16_t>(FirstId + I)));
    IPH_CHKSUM_SET(Head, 0);
    IPH_CHKSUM_SET(Head, inet_chksum(Head, IP_HLEN));
    pbuf *P = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(Length), PBUF_RAM);
    if (P == nullptr) break;
    pbuf_take(P, Copy, static_cast<u16_t>(Length));
    ip4_input(P, &gNetif);
  }
}

uint64_t LwipTransmit(const uint8_t *Payload, size_t Length) {
  uint64_t Before = gFramesOut;
  // Head room for the link and IP headers, then the payload by reference.
  pbuf *Head = pbuf_alloc(PBUF_IP, 0, PBUF_RAM);
  pbuf *Data = pbuf_alloc_reference(const_cast<uint8_t *>(Payload), static_cast<u16_t>(Length), PBUF_REF);
  if (Head == nullptr || Data == nullptr) return 0;
  pbuf_cat(Head, Data);
  ip4_addr_t Dst;
  IP4_ADDR(&Dst, 192, 168, 1, 1);
  ip4_output_if(Head, netif_ip4_addr(&gNetif), &Dst, 64, 0, IP_PROTO_UDP, &gNetif);
  pbuf_free(Head);
  return gFramesOut - Before;
}
