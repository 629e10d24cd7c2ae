// DHCP option walking and reply reading; every length is checked against
// the field it sits in.
#include "Dhcp4Option.h"

#include <NetStack/Udp4/Udp4Io.h>

namespace {

// Walks one field; *Overload receives option 52 when seen in the options.
EFI_STATUS WalkField(const UINT8 *Field, UINT32 Length, DHCP4_OPTION_VISIT Visit, VOID *Context, UINT8 *Overload,
                     BOOLEAN *Stopped) {
  // Index stands on a tag at the top of each round. A field that runs out without an end tag
  // counts as complete, so the last return is a success too.
  UINT32 Index = 0;
  while (Index < Length) {
    UINT8 Tag = Field[Index];
    // Pad and end are single bytes without a length, so they must be handled before the length
    // byte is read.
    if (Tag == DHCP4_TAG_PAD) {
      Index++;
      continue;
    }
    if (Tag == DHCP4_TAG_END) {
      return EFI_SUCCESS;
    }
    // The first test makes sure the length byte exists before the second reads it. With Length 10
    // and Index 7, a length byte of 1 ends exactly at 10 and passes; a 2 would reach 11 and is
    // refused.
    if (Index + 2 > Length || Index + 2u + Field[Index + 1] > Length) {
      return EFI_INVALID_PARAMETER;
    }
    UINT8 Len = Field[Index + 1];
    const UINT8 *Data = Field + Index + 2;
    // Overload is null while the file and server name fields are walked, so option 52 found there
    // cannot start a further walk. Testing Len first keeps Data[0] from being read in an empty
    // option.
    if (Tag == DHCP4_TAG_OVERLOAD && Overload != nullptr) {
      if (Len != 1 || Data[0] < 1 || Data[0] > 3) {
        return EFI_INVALID_PARAMETER;
      }
      *Overload = Data[0];
    }
    // A stop by the visitor is reported as success, so a visitor that stops because of an error
    // must record it in its own context.
    if (!Visit(Tag, Len, Data, Context)) {
      *Stopped = TRUE;
      return EFI_SUCCESS;
    }
    Index += 2u + Len;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS Dhcp4WalkOptions(const UINT8 *Message, UINT32 Length, DHCP4_OPTION_VISIT Visit, VOID *Context) {
  // The options start at byte 240, after the 236-byte header and the 4-byte magic. The length is
  // tested first so that the magic is read only when present.
  if (Message == nullptr || Length < DHCP4_HEADER_SIZE + 4 || NetGet32(Message + DHCP4_HEADER_SIZE) != DHCP4_MAGIC) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Overload = 0;
  BOOLEAN Stopped = FALSE;
  EFI_STATUS Status =
      WalkField(Message + DHCP4_HEADER_SIZE + 4, Length - DHCP4_HEADER_SIZE - 4, Visit, Context, &Overload, &Stopped);
  // The file field (at 108, 128 bytes) comes first, then the server name
  // (at 44, 64 bytes).
  if (!EFI_ERROR(Status) && !Stopped && (Overload & 1) != 0) {
    // Both extra fields lie inside the header, 108 + 128 = 236 and 44 + 64 = 108, so the length
    // check above already covers them. An overload value of 3 sets both bits and walks both.
    Status = WalkField(Message + 108, 128, Visit, Context, nullptr, &Stopped);
  }
  if (!EFI_ERROR(Status) && !Stopped && (Overload & 2) != 0) {
    Status = WalkField(Message + 44, 64, Visit, Context, nullptr, &Stopped);
  }
  return Status;
}

namespace {

// Bad carries a wrong option length out of the walk. SeenRouter is separate from the address, so a
// first router of 0 still counts as seen.
struct READ_CONTEXT {
  DHCP4_REPLY_INFO *Info;
  BOOLEAN Bad;
  BOOLEAN SeenRouter;
};

// When an option is repeated the last value wins, except for the router. Tags not listed are
// skipped.
BOOLEAN ReadOne(UINT8 Tag, UINT8 Len, const UINT8 *Data, VOID *Context) {
  auto *C = static_cast<READ_CONTEXT *>(Context);
  DHCP4_REPLY_INFO *I = C->Info;
  switch (Tag) {
    case DHCP4_TAG_TYPE:
      if (Len != 1) goto Bad;
      I->Type = Data[0];
      break;
    case DHCP4_TAG_SERVER_ID:
      if (Len != 4) goto Bad;
      I->ServerId = NetGet32(Data);
      break;
    case DHCP4_TAG_LEASE:
      if (Len != 4) goto Bad;
      I->Lease = NetGet32(Data);
      I->HasLease = TRUE;
      break;
    case DHCP4_TAG_T1:
      if (Len != 4) goto Bad;
      I->T1 = NetGet32(Data);
      I->HasT1 = TRUE;
      break;
    case DHCP4_TAG_T2:
      if (Len != 4) goto Bad;
      I->T2 = NetGet32(Data);
      I->HasT2 = TRUE;
      break;
    case DHCP4_TAG_NETMASK:
      if (Len != 4) goto Bad;
      I->Netmask = NetGet32(Data);
      I->HasNetmask = TRUE;
      break;
    case DHCP4_TAG_ROUTER:
      // The option is a list of 4-byte addresses: 12 bytes pass and give the first of three, 6
      // bytes are refused. Later router options are checked as well, though their addresses are
      // not used.
      if (Len == 0 || Len % 4 != 0) goto Bad;
      // The first router of the first router option.
      if (!C->SeenRouter) {
        I->Router = NetGet32(Data);
        C->SeenRouter = TRUE;
      }
      break;
    default:
      break;
  }
  return TRUE;
Bad:
  C->Bad = TRUE;
  return FALSE;
}

struct PARSE_CONTEXT {
  UINT32 Found;
  UINT32 Room;
  EFI_DHCP4_PACKET_OPTION **List;
};

BOOLEAN ParseOne(UINT8, UINT8, const UINT8 *Data, VOID *Context) {
  auto *C = static_cast<PARSE_CONTEXT *>(Context);
  if (C->List != nullptr && C->Found < C->Room) {
    // Data follows the tag and length bytes, so two bytes back is the start of the option. The
    // entries point into the packet and last only as long as it does.
    C->List[C->Found] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(const_cast<UINT8 *>(Data - 2));
  }
  // Counting goes on past Room, so the caller learns how many entries are needed.
  C->Found++;
  return TRUE;
}

}  // namespace

EFI_STATUS Dhcp4ReadReply(const UINT8 *Message, UINT32 Length, DHCP4_REPLY_INFO *Info) {
  // Missing options read as zero; the Has flags tell an absent value from a zero one. After a
  // failure Info may be partly filled.
  ZeroMem(Info, sizeof(*Info));
  READ_CONTEXT C = {Info, FALSE, FALSE};
  EFI_STATUS Status = Dhcp4WalkOptions(Message, Length, ReadOne, &C);
  if (EFI_ERROR(Status) || C.Bad) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp4ParsePacket(const EFI_DHCP4_PACKET *Packet, UINT32 *Count, EFI_DHCP4_PACKET_OPTION **List) {
  // A count of zero with a null List is allowed and serves to ask for the number of options.
  if (Packet == nullptr || Count == nullptr || (*Count != 0 && List == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Size also covers the two UINT32 fields before the message, Length only the message: 300 bytes
  // of message need a Size of at least 308.
  if (Packet->Size < Packet->Length + 2 * sizeof(UINT32) || Packet->Length < DHCP4_HEADER_SIZE + 4) {
    return EFI_INVALID_PARAMETER;
  }
  const auto *Message = reinterpret_cast<const UINT8 *>(&Packet->Dhcp4);
  PARSE_CONTEXT C = {0, *Count, List};
  if (EFI_ERROR(Dhcp4WalkOptions(Message, Packet->Length, ParseOne, &C))) {
    return EFI_INVALID_PARAMETER;
  }
  // The comparison must come before Count is overwritten. With room for 2 and 5 options found, two
  // entries are stored, Count becomes 5 and the result is EFI_BUFFER_TOO_SMALL.
  BOOLEAN Fits = C.Found <= *Count;
  *Count = C.Found;
  return Fits ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
}
