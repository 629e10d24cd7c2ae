// The input path. Until header checks and delivery are in place every frame
// is dropped and the receive re-armed.
#include "Ip4Input.h"

#include "Ip4Impl.h"

VOID ReassemblyTableInit(REASSEMBLY_TABLE *Table) {
  for (LIST_ENTRY &Bucket : Table->Bucket) {
    InitializeListHead(&Bucket);
  }
}

VOID ReassemblyTableClean(REASSEMBLY_TABLE *) {}

VOID FrameAccept(IP4_CHILD_INSTANCE *, PACKET_BUF *Packet, EFI_STATUS IoStatus, UINT32, VOID *Context) {
  auto *Service = static_cast<IP4_SERVICE_CONTEXT *>(Context);
  if (Packet != nullptr) {
    PacketBufRelease(Packet);
  }
  if (EFI_ERROR(IoStatus) || Service->State == IP4_SERVICE_DESTROY) {
    return;
  }
  (VOID) LinkInterfaceReceive(Service->DefaultInterface, nullptr, FrameAccept, Service);
}

VOID PacketTimerTick(IP4_SERVICE_CONTEXT *) {}
