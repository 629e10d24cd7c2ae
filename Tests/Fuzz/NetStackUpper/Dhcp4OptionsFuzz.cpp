// A DHCP message from the wire: read as a reply, then parsed into the
// option list the protocol hands its callers; every option must lie within
// the message.
#include <NetStack/Dhcp4/Dhcp4Option.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > 4096) return 0;
  DHCP4_REPLY_INFO Info;
  (void)Dhcp4ReadReply(Data, static_cast<UINT32>(Size), &Info);

  std::vector<uint8_t> Storage(8 + Size + 1);
  auto *Packet = reinterpret_cast<EFI_DHCP4_PACKET *>(Storage.data());
  Packet->Size = static_cast<UINT32>(Storage.size());
  Packet->Length = static_cast<UINT32>(Size);
  std::memcpy(Storage.data() + 8, Data, Size);
  UINT32 Count = 0;
  if (Dhcp4ParsePacket(Packet, &Count, nullptr) != EFI_BUFFER_TOO_SMALL) return 0;
  std::vector<EFI_DHCP4_PACKET_OPTION *> List(Count);
  if (Dhcp4ParsePacket(Packet, &Count, List.data()) != EFI_SUCCESS) abort();
  const uint8_t *Begin = Storage.data() + 8;
  for (EFI_DHCP4_PACKET_OPTION *O : List) {
    auto *P = reinterpret_cast<const uint8_t *>(O);
    if (P < Begin || P + 2 + O->Length > Begin + Size) abort();
  }
  return 0;
}
