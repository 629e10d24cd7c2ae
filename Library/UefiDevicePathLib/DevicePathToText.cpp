// Device paths to their UEFI text form. Each known node kind has a minimum
// length; a node shorter than that is printed in the generic
// "Path(Type,SubType,Data)" form, so no field is read past the node.
#include <Library/MemoryAllocationLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// A growing pool string; after a failed allocation it stays failed and the
// result is null.
struct TEXT_BUFFER {
  // Null until the first reservation; TextResult hands it to the caller, who then frees it.
  CHAR16 *Text;
  // Characters written so far, without the terminator.
  UINTN Length;
  // Allocated characters, with room for the terminator included.
  UINTN Capacity;
  // Once set, TextReserve refuses further work, so the printing functions need not report errors
  // themselves.
  BOOLEAN Failed;
};

// Makes room for Extra characters plus a terminator, doubling from 64. With 60 characters held and
// 10 more wanted, 71 exceeds 64 and the capacity becomes 128. Text may move, so no pointer into it
// may be kept across a call.
BOOLEAN TextReserve(TEXT_BUFFER *Buffer, UINTN Extra) {
  if (Buffer->Failed) return FALSE;
  // An empty buffer has capacity 0 and needs at least 1, so even an Extra of 0 allocates on first
  // use.
  if (Buffer->Length + Extra + 1 <= Buffer->Capacity) return TRUE;
  UINTN Capacity = Buffer->Capacity == 0 ? 64 : Buffer->Capacity;
  while (Capacity < Buffer->Length + Extra + 1) Capacity *= 2;
  VOID *Grown = AllocatePool(Capacity * sizeof(CHAR16));
  if (Grown == nullptr) {
    // The old text stays in place here; TextResult frees it.
    Buffer->Failed = TRUE;
    return FALSE;
  }
  if (Buffer->Text != nullptr) {
    // The extra character carries the terminator, keeping the string complete even if nothing is
    // appended afterwards.
    CopyMem(Grown, Buffer->Text, (Buffer->Length + 1) * sizeof(CHAR16));
    FreePool(Buffer->Text);
  } else {
    // A new buffer must already be a valid empty string, since TextResult may return it with
    // nothing printed.
    static_cast<CHAR16 *>(Grown)[0] = u'\0';
  }
  Buffer->Text = static_cast<CHAR16 *>(Grown);
  Buffer->Capacity = Capacity;
  return TRUE;
}

// Runs the format twice, first to measure and then to write, so the buffer is grown before any
// character lands in it.
VOID TextPrint(TEXT_BUFFER *Buffer, const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_LIST Counting;
  VA_START(Marker, Format);
  // Measuring consumes an argument list, so it works on a copy and leaves Marker at the first
  // argument for the real pass.
  VA_COPY(Counting, Marker);
  UINTN Length = UnicodeFormatLength(Format, Counting);
  VA_END(Counting);
  if (TextReserve(Buffer, Length)) {
    // The size passed is in bytes and covers what remains from the current end, which TextReserve
    // made large enough for the text and its terminator.
    UnicodeFormatV(Buffer->Text + Buffer->Length, (Buffer->Capacity - Buffer->Length) * sizeof(CHAR16), Format, Marker);
    Buffer->Length += Length;
  }
  VA_END(Marker);
}

// Appends characters as they are. Text taken from a node goes through here and not in as a format
// string, so a percent sign in a file name or URI stays literal.
VOID TextChars(TEXT_BUFFER *Buffer, const CHAR16 *Chars, UINTN Count) {
  if (!TextReserve(Buffer, Count)) return;
  for (UINTN Index = 0; Index < Count; Index++) Buffer->Text[Buffer->Length++] = Chars[Index];
  Buffer->Text[Buffer->Length] = u'\0';
}

// Two lower-case digits per byte in memory order, without separators: 0x0A, 0xFF becomes "0aff".
VOID TextHexBytes(TEXT_BUFFER *Buffer, const UINT8 *Bytes, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) TextPrint(Buffer, u"%02x", static_cast<UINTN>(Bytes[Index]));
}

EFI_GUID GuidAt(const VOID *Address) {
  EFI_GUID Guid;
  // Node fields can sit at any address, so the GUID is copied out instead of being read through a
  // cast pointer.
  CopyMem(&Guid, Address, sizeof(Guid));
  return Guid;
}

const UINT8 *NodeBytes(const EFI_DEVICE_PATH_PROTOCOL *Node) { return reinterpret_cast<const UINT8 *>(Node); }

// Fallback for unknown or too short nodes; it relies on nothing beyond the header and the node's
// length. Type 1, subtype 6 with data 0x12, 0x34 prints "Path(1,6,1234)", and a bare header prints
// "Path(1,6)".
VOID TextGeneric(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  UINTN Length = DevicePathNodeLength(Node);
  TextPrint(Buffer, u"Path(%d,%d", static_cast<UINTN>(Node->Type), static_cast<UINTN>(Node->SubType));
  if (Length > END_DEVICE_PATH_LENGTH) {
    TextPrint(Buffer, u",");
    TextHexBytes(Buffer, NodeBytes(Node) + END_DEVICE_PATH_LENGTH, Length - END_DEVICE_PATH_LENGTH);
  }
  TextPrint(Buffer, u")");
}

// "Name(GUID)" or "Name(GUID,Data)" for the vendor nodes.
VOID TextVendor(TEXT_BUFFER *Buffer, const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The GUID directly follows the 4-byte header. The minimum length in mTextForms for the vendor
  // kinds guarantees that it lies within the node.
  EFI_GUID Guid = GuidAt(NodeBytes(Node) + END_DEVICE_PATH_LENGTH);
  TextPrint(Buffer, u"%s(%g", Name, &Guid);
  UINTN Length = DevicePathNodeLength(Node);
  // The fixed part is 20 bytes, so a 22-byte node prints its last two bytes as data, while a
  // 20-byte node gets no comma.
  if (Length > sizeof(VENDOR_DEVICE_PATH)) {
    TextPrint(Buffer, u",");
    TextHexBytes(Buffer, NodeBytes(Node) + sizeof(VENDOR_DEVICE_PATH), Length - sizeof(VENDOR_DEVICE_PATH));
  }
  TextPrint(Buffer, u")");
}

VOID TextIPv4Address(TEXT_BUFFER *Buffer, const EFI_IPv4_ADDRESS &Address) {
  TextPrint(Buffer, u"%d.%d.%d.%d", static_cast<UINTN>(Address.Addr[0]), static_cast<UINTN>(Address.Addr[1]),
            static_cast<UINTN>(Address.Addr[2]), static_cast<UINTN>(Address.Addr[3]));
}

// A printer is called from TextNode once the node has its table minimum, so it may read its fixed
// fields without checking. TextIPv4 is the one that uses DisplayOnly.
typedef VOID (*NODE_TO_TEXT)(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly);

VOID TextPci(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  const auto *Pci = reinterpret_cast<const PCI_DEVICE_PATH *>(Node);
  TextPrint(Buffer, u"Pci(0x%x,0x%x)", static_cast<UINTN>(Pci->Device), static_cast<UINTN>(Pci->Function));
}

VOID TextMemoryMapped(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  const auto *Memory = reinterpret_cast<const MEMMAP_DEVICE_PATH *>(Node);
  UINT64 Start = Memory->StartingAddress;
  UINT64 End = Memory->EndingAddress;
  TextPrint(Buffer, u"MemoryMapped(0x%x,0x%lx,0x%lx)", static_cast<UINTN>(Memory->MemoryType), Start, End);
}

VOID TextVenHw(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  TextVendor(Buffer, u"VenHw", Node);
}

VOID TextController(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  const auto *Controller = reinterpret_cast<const CONTROLLER_DEVICE_PATH *>(Node);
  TextPrint(Buffer, u"Ctrl(0x%x)", static_cast<UINTN>(Controller->ControllerNumber));
}

// The low 16 bits of the HID hold the compressed vendor code and the high 16 bits the product
// number. 0x0A0341D0 has the PNP vendor 0x41D0 and number 0x0A03, so with UID 0 it prints
// "PciRoot(0x0)".
VOID TextAcpi(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  const auto *Acpi = reinterpret_cast<const ACPI_HID_DEVICE_PATH *>(Node);
  UINT32 Hid = Acpi->HID;
  UINTN Uid = Acpi->UID;
  // Another vendor's number could equal a PNP one, so such an ID is printed whole and never
  // reaches the switch.
  if ((Hid & 0xFFFF) != PNP_EISA_ID_CONST) {
    TextPrint(Buffer, u"Acpi(0x%08x,0x%x)", static_cast<UINTN>(Hid), Uid);
    return;
  }
  switch (EISA_ID_TO_NUM(Hid)) {
    case 0x0A03:
      TextPrint(Buffer, u"PciRoot(0x%x)", Uid);
      break;
    case 0x0A08:
      TextPrint(Buffer, u"PcieRoot(0x%x)", Uid);
      break;
    // The remaining PNP devices keep their number as four digits: 0x050141D0 with UID 0 prints
    // "Acpi(PNP0501,0x0)".
    default:
      TextPrint(Buffer, u"Acpi(PNP%04x,0x%x)", static_cast<UINTN>(EISA_ID_TO_NUM(Hid)), Uid);
      break;
  }
}

VOID TextUsb(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  const auto *Usb = reinterpret_cast<const USB_DEVICE_PATH *>(Node);
  TextPrint(Buffer, u"USB(0x%x,0x%x)", static_cast<UINTN>(Usb->ParentPortNumber),
            static_cast<UINTN>(Usb->InterfaceNumber));
}

VOID TextUsbClass(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  const auto *Usb = reinterpret_cast<const USB_CLASS_DEVICE_PATH *>(Node);
  TextPrint(Buffer, u"UsbClass(0x%x,0x%x,0x%x,0x%x,0x%x)", static_cast<UINTN>(Usb->VendorId),
            static_cast<UINTN>(Usb->ProductId), static_cast<UINTN>(Usb->DeviceClass),
            static_cast<UINTN>(Usb->DeviceSubClass), static_cast<UINTN>(Usb->DeviceProtocol));
}

VOID TextUsbWwid(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  const auto *Usb = reinterpret_cast<const USB_WWID_DEVICE_PATH *>(Node);
  TextPrint(Buffer, u"UsbWwid(0x%x,0x%x,0x%x,\"", static_cast<UINTN>(Usb->VendorId), static_cast<UINTN>(Usb->ProductId),
            static_cast<UINTN>(Usb->InterfaceNumber));
  // The serial number is not terminated: its length is what the node has left.
  const UINT8 *Serial = NodeBytes(Node) + sizeof(USB_WWID_DEVICE_PATH);
  // The table minimum keeps this subtraction from wrapping, and the division drops an odd trailing
  // byte.
  UINTN Count = (DevicePathNodeLength(Node) - sizeof(USB_WWID_DEVICE_PATH)) / sizeof(CHAR16);
  for (UINTN Index = 0; Index < Count; Index++) {
    // Characters are assembled from two bytes, low byte first, because the serial number may be
    // unaligned: 0x41, 0x00 is "A".
    CHAR16 Char = static_cast<CHAR16>(Serial[2 * Index] | (Serial[2 * Index + 1] << 8));
    // A node that does carry a terminator or zero padding ends its text here.
    if (Char == u'\0') break;
    TextChars(Buffer, &Char, 1);
  }
  TextPrint(Buffer, u"\")");
}

VOID TextMac(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  const auto *Mac = reinterpret_cast<const MAC_ADDR_DEVICE_PATH *>(Node);
  UINT8 IfType = Mac->IfType;
  // Ethernet (0 and 1) addresses are 6 bytes; other links fill all 32.
  UINTN Size = IfType <= 1 ? 6 : sizeof(EFI_MAC_ADDRESS);
  TextPrint(Buffer, u"MAC(");
  // The table requires the whole MAC_ADDR_DEVICE_PATH, so even the 32-byte form stays within the
  // node.
  TextHexBytes(Buffer, NodeBytes(Node) + offsetof(MAC_ADDR_DEVICE_PATH, MacAddress), Size);
  TextPrint(Buffer, u",0x%x)", static_cast<UINTN>(IfType));
}

VOID TextIPv4(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly) {
  IPv4_DEVICE_PATH Ip;
  // The copy gives the address fields a local home before they are passed by reference; bytes
  // beyond the fixed structure are ignored.
  CopyMem(&Ip, Node, sizeof(Ip));
  TextPrint(Buffer, u"IPv4(");
  TextIPv4Address(Buffer, Ip.RemoteIpAddress);
  if (!DisplayOnly) {
    if (Ip.Protocol == 17)
      TextPrint(Buffer, u",UDP,");
    else if (Ip.Protocol == 6)
      TextPrint(Buffer, u",TCP,");
    else
      TextPrint(Buffer, u",0x%x,", static_cast<UINTN>(Ip.Protocol));
    // Any nonzero value counts as a static address.
    TextPrint(Buffer, Ip.StaticIpAddress ? u"Static," : u"DHCP,");
    TextIPv4Address(Buffer, Ip.LocalIpAddress);
    TextPrint(Buffer, u",");
    TextIPv4Address(Buffer, Ip.GatewayIpAddress);
    TextPrint(Buffer, u",");
    TextIPv4Address(Buffer, Ip.SubnetMask);
  }
  TextPrint(Buffer, u")");
}

// Zero baud rate or data bits print as DEFAULT, and parity or stop bits outside the tables print
// as hexadecimal numbers. 115200, 8, parity 1 and stop bits 1 give "Uart(115200,8,N,1)".
VOID TextUart(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  const auto *Uart = reinterpret_cast<const UART_DEVICE_PATH *>(Node);
  // Indexed by the node's parity value, so the order of the letters matters. The bound of 6 below
  // excludes the terminator and must change with the string.
  static const CHAR16 Parity[] = u"DNEOMS";
  // Also indexed by the node's value; the bound of 4 below is the number of entries.
  static const CHAR16 *const StopBits[] = {u"D", u"1", u"1.5", u"2"};
  UINT64 Baud = Uart->BaudRate;
  if (Baud == 0)
    TextPrint(Buffer, u"Uart(DEFAULT,");
  else
    TextPrint(Buffer, u"Uart(%ld,", Baud);
  if (Uart->DataBits == 0)
    TextPrint(Buffer, u"DEFAULT,");
  else
    TextPrint(Buffer, u"%d,", static_cast<UINTN>(Uart->DataBits));
  if (Uart->Parity < 6)
    TextPrint(Buffer, u"%c,", static_cast<UINTN>(Parity[Uart->Parity]));
  else
    TextPrint(Buffer, u"0x%x,", static_cast<UINTN>(Uart->Parity));
  if (Uart->StopBits < 4)
    TextPrint(Buffer, u"%s)", StopBits[Uart->StopBits]);
  else
    TextPrint(Buffer, u"0x%x)", static_cast<UINTN>(Uart->StopBits));
}

VOID TextVenMsg(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  TextVendor(Buffer, u"VenMsg", Node);
}

VOID TextVlan(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  const auto *Vlan = reinterpret_cast<const VLAN_DEVICE_PATH *>(Node);
  TextPrint(Buffer, u"Vlan(%d)", static_cast<UINTN>(Vlan->VlanId));
}

VOID TextSata(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  const auto *Sata = reinterpret_cast<const SATA_DEVICE_PATH *>(Node);
  TextPrint(Buffer, u"Sata(0x%x,0x%x,0x%x)", static_cast<UINTN>(Sata->HBAPortNumber),
            static_cast<UINTN>(Sata->PortMultiplierPortNumber), static_cast<UINTN>(Sata->Lun));
}

VOID TextUri(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  TextPrint(Buffer, u"Uri(");
  const UINT8 *Uri = NodeBytes(Node) + END_DEVICE_PATH_LENGTH;
  // The URI has no terminator, so the node length alone ends it. A node of just 4 bytes is
  // accepted and prints "Uri()".
  for (UINTN Index = 0; Index < DevicePathNodeLength(Node) - END_DEVICE_PATH_LENGTH; Index++) {
    // Each byte is widened to one character, without any decoding of multi-byte sequences.
    CHAR16 Char = Uri[Index];
    TextChars(Buffer, &Char, 1);
  }
  TextPrint(Buffer, u")");
}

// Prints partition number, signature, start and size. The signature's form depends on
// SignatureType, and an unknown type still shows its number and the raw bytes.
VOID TextHardDrive(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  HARDDRIVE_DEVICE_PATH Hd;
  // The local copy makes the 64-bit start and size, and the signature bytes, readable wherever the
  // node lies.
  CopyMem(&Hd, Node, sizeof(Hd));
  TextPrint(Buffer, u"HD(%d,", static_cast<UINTN>(Hd.PartitionNumber));
  if (Hd.SignatureType == SIGNATURE_TYPE_MBR) {
    // An MBR signature uses only the first four bytes of the field, low byte first: 0x78, 0x56,
    // 0x34, 0x12 prints as 0x12345678.
    UINT32 Signature = ReadUnaligned32(reinterpret_cast<const UINT32 *>(static_cast<const VOID *>(Hd.Signature)));
    TextPrint(Buffer, u"MBR,0x%08x,", static_cast<UINTN>(Signature));
  } else if (Hd.SignatureType == SIGNATURE_TYPE_GUID) {
    EFI_GUID Guid = GuidAt(Hd.Signature);
    TextPrint(Buffer, u"GPT,%g,", &Guid);
  } else {
    TextPrint(Buffer, u"%d,", static_cast<UINTN>(Hd.SignatureType));
    TextHexBytes(Buffer, Hd.Signature, sizeof(Hd.Signature));
    TextPrint(Buffer, u",");
  }
  TextPrint(Buffer, u"0x%lx,0x%lx)", Hd.PartitionStart, Hd.PartitionSize);
}

VOID TextCdrom(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  CDROM_DEVICE_PATH Cd;
  CopyMem(&Cd, Node, sizeof(Cd));
  TextPrint(Buffer, u"CDROM(0x%x,0x%lx,0x%lx)", static_cast<UINTN>(Cd.BootEntry), Cd.PartitionStart, Cd.PartitionSize);
}

VOID TextVenMedia(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  TextVendor(Buffer, u"VenMedia", Node);
}

// The name is printed bare, without a "Name(...)" wrapper, so an empty name adds nothing to the
// text.
VOID TextFilePath(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  // The name ends at its terminator or at the end of the node, whichever
  // comes first, and is read byte-wise since the node may be unaligned.
  const UINT8 *Name = NodeBytes(Node) + SIZE_OF_FILEPATH_DEVICE_PATH;
  // Five bytes of name give two characters; the odd byte is never paired with one beyond the node.
  UINTN Count = (DevicePathNodeLength(Node) - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
  for (UINTN Index = 0; Index < Count; Index++) {
    CHAR16 Char = static_cast<CHAR16>(Name[2 * Index] | (Name[2 * Index + 1] << 8));
    if (Char == u'\0') break;
    TextChars(Buffer, &Char, 1);
  }
}

VOID TextMediaProtocol(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  // As in the two firmware volume printers below, the GUID comes right after the header and the
  // table minimum covers it.
  EFI_GUID Guid = GuidAt(NodeBytes(Node) + END_DEVICE_PATH_LENGTH);
  TextPrint(Buffer, u"Media(%g)", &Guid);
}

VOID TextFvFile(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  EFI_GUID Guid = GuidAt(NodeBytes(Node) + END_DEVICE_PATH_LENGTH);
  TextPrint(Buffer, u"FvFile(%g)", &Guid);
}

VOID TextFv(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  EFI_GUID Guid = GuidAt(NodeBytes(Node) + END_DEVICE_PATH_LENGTH);
  TextPrint(Buffer, u"Fv(%g)", &Guid);
}

VOID TextOffset(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN) {
  MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH Range;
  CopyMem(&Range, Node, sizeof(Range));
  TextPrint(Buffer, u"Offset(0x%lx,0x%lx)", Range.StartingOffset, Range.EndingOffset);
}

// Reached when a single node is converted; ConvertDevicePathToText handles instance ends itself to
// keep track of its separators.
VOID TextEndInstance(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) { TextPrint(Buffer, u","); }

struct NODE_TEXT_FORM {
  UINT8 Type;
  UINT8 SubType;
  // Counts the header too, and must cover each fixed field that ToText reads; a smaller value
  // would let the printer read past the node.
  UINT16 MinimumLength;
  NODE_TO_TEXT ToText;
};

// Searched from the top by type and subtype, and a kind without an entry prints in the generic
// form. To support a new kind, add its printer and a row with the matching minimum length.
constexpr NODE_TEXT_FORM mTextForms[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH), TextPci},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH), TextMemoryMapped},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), TextVenHw},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, sizeof(CONTROLLER_DEVICE_PATH), TextController},
    {ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH), TextAcpi},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH), TextUsb},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH), TextUsbClass},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof(USB_WWID_DEVICE_PATH), TextUsbWwid},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH), TextMac},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, sizeof(IPv4_DEVICE_PATH), TextIPv4},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, sizeof(UART_DEVICE_PATH), TextUart},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), TextVenMsg},
    {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, sizeof(VLAN_DEVICE_PATH), TextVlan},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH), TextSata},
    {MESSAGING_DEVICE_PATH, MSG_URI_DP, END_DEVICE_PATH_LENGTH, TextUri},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH), TextHardDrive},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, sizeof(CDROM_DEVICE_PATH), TextCdrom},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), TextVenMedia},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH, TextFilePath},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, sizeof(MEDIA_PROTOCOL_DEVICE_PATH), TextMediaProtocol},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH), TextFvFile},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, sizeof(MEDIA_FW_VOL_DEVICE_PATH), TextFv},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH), TextOffset},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, TextEndInstance},
};

// Node has at least its 4-byte header, and its length was checked against
// the bytes that belong to it.
VOID TextNode(TEXT_BUFFER *Buffer, const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly) {
  UINTN Length = DevicePathNodeLength(Node);
  for (const NODE_TEXT_FORM &Form : mTextForms) {
    if (Form.Type != Node->Type || Form.SubType != Node->SubType) continue;
    // Leaves the loop for the generic form: a PCI node, which needs 6 bytes, prints as
    // "Path(1,1,...)" if it claims only 5.
    if (Length < Form.MinimumLength) break;
    Form.ToText(Buffer, Node, DisplayOnly);
    return;
  }
  TextGeneric(Buffer, Node);
}

// Ends the use of a buffer and passes the string to the caller, who frees it. Reserving 0
// characters turns a buffer that was never written into an allocated empty string, so null is left
// to mean failure.
CHAR16 *TextResult(TEXT_BUFFER *Buffer) {
  if (!TextReserve(Buffer, 0)) {
    // Text gathered before the failed allocation is discarded, so a truncated path is never
    // returned.
    if (Buffer->Text != nullptr) FreePool(Buffer->Text);
    return nullptr;
  }
  return Buffer->Text;
}

}  // namespace

// Only the minimum length can be checked for a lone node, so the caller must make sure that its
// stated length is really there. An end-of-path node gives an empty string.
CHAR16 *EFIAPI ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly, BOOLEAN) {
  if (DeviceNode == nullptr || DevicePathNodeLength(DeviceNode) < END_DEVICE_PATH_LENGTH) return nullptr;
  TEXT_BUFFER Buffer = {};
  if (!IsDevicePathEnd(DeviceNode)) TextNode(&Buffer, DeviceNode, DisplayOnly);
  return TextResult(&Buffer);
}

CHAR16 *EFIAPI ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly, BOOLEAN) {
  // This check also rejects null, and it bounds each node length that the walk and the printers
  // below rely on.
  if (!IsDevicePathValid(DevicePath, 0)) return nullptr;
  TEXT_BUFFER Buffer = {};
  // True while the last thing printed was a node of the current instance, so a slash goes only
  // between nodes: "PciRoot(0x0)/Pci(0x1,0x0),PciRoot(0x1)".
  BOOLEAN Separate = FALSE;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (IsDevicePathEndInstance(Node)) {
      TextPrint(&Buffer, u",");
      // The next instance starts afresh, without a slash after the comma.
      Separate = FALSE;
      continue;
    }
    if (Separate) TextPrint(&Buffer, u"/");
    TextNode(&Buffer, Node, DisplayOnly);
    Separate = TRUE;
  }
  return TextResult(&Buffer);
}
