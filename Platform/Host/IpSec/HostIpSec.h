// A test EFI_IPSEC2_PROTOCOL provider, installed on a handle of its own at
// any time (also after the IPv4 driver has loaded). It can leave datagrams
// alone, give back its own copy of the data as a fragment list (optionally
// transformed) that it frees when the caller signals its recycle event, or,
// inbound, remove an outer IPv4 header (IP in IP) so that the inner
// datagram comes back with an all-zero outer header.
#pragma once

#include <Protocol/IpSec.h>

#include <string>

enum class HostIpSecMode { Pass, Copy, Decapsulate };

struct HostIpSecOptions {
  HostIpSecMode Mode = HostIpSecMode::Pass;
  // Copy: which directions get a new list (the others pass).
  bool Inbound = true;
  bool Outbound = true;
  // Copy: every byte of the copy is XORed with this (0 keeps the data).
  UINT8 Xor = 0;
  // Copy and Decapsulate: the first fragment of a new list holds at most
  // this many bytes; the rest follow in one more, or in pieces of at most
  // RestPiece bytes when that is not 0.
  UINT32 FirstFragment = 7;
  UINT32 RestPiece = 0;
  // Returned by every call instead of processing, when not EFI_SUCCESS.
  EFI_STATUS Fail = EFI_SUCCESS;
};

struct HostIpSecStats {
  UINT64 Calls[2] = {0, 0};      // by EFI_IPSEC_TRAFFIC_DIR
  UINT64 Replaced = 0;           // lists handed out
  UINT64 Recycled = 0;           // lists given back through the recycle event
  UINT64 Outstanding = 0;        // handed out and not yet given back
  UINT32 LastFragmentCount = 0;  // of the table the caller passed last
};

// One provider per process; installing again replaces the options.
EFI_STATUS HostIpSecInstall(const HostIpSecOptions &Options);
// Lists still handed out are freed when their events are signalled.
EFI_STATUS HostIpSecUninstall();
void HostIpSecSetDisabled(bool Disabled);
HostIpSecStats HostIpSecGetStats();
// "pass", "copy", "xor" (copy with the data transformed; for a peer that
// undoes it), "decap"; false for anything else.
bool HostIpSecParseMode(const std::string &Text, HostIpSecOptions *Options);
