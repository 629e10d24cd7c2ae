// lwIP, the reference stack of Ip4Bench, behind a small interface so that
// its headers and the firmware's never meet in one unit. One netif on
// 192.168.1.20/24 with a 1500-byte MTU, whose link output only counts.
#pragma once

#include <cstddef>
#include <cstdint>

// Starts the stack once and holds its core lock from then on.
bool LwipStart();
// Count frames from the slots of a receive ring (an Ethernet header to the
// netif's address, then an IPv4 datagram holding a UDP datagram to port 7),
// as a NIC's DMA leaves them: each is handed to the netif's input,
// ethernet_input, in a pbuf over its slot, which the stack gives back when
// it frees the pbuf. The UDP receive callback takes the payload, checks it
// is Expected bytes long and frees it. Returns the datagrams it took.
uint64_t LwipReceiveFrames(uint8_t *const *Slots, size_t Length, unsigned Count, size_t Expected);
// Count first fragments of a datagram each: copies of Fragment (an IPv4
// header with More Fragments set and offset 0, then data) with the
// identifications FirstId, FirstId + 1, ..., given to ip4_input, where
// reassembly holds them up to lwIP's own limit.
void LwipReceiveFirstFragments(const uint8_t *Fragment, size_t Length, unsigned Count, uint16_t FirstId);
// One datagram of Length bytes of protocol 17 payload (referenced, not
// copied) to 192.168.1.1 through ip4_output_if, fragmented onto the netif;
// returns the frames its link output counted.
uint64_t LwipTransmit(const uint8_t *Payload, size_t Length);
