// The UEFI text form of device paths and nodes back to their bytes: the
// parser behind EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, for firmware that lacks
// the protocol (U-Boot) and for the simulated firmware alike. Text is read
// through spans into the caller's string, so nothing is copied until a node
// is built; every node is a pool allocation of its exact size.
#include <Library/MemoryAllocationLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// The longest file-path text one node holds, in characters.
constexpr UINTN FilePathTextMax = 0x7FF0;
// Arguments past this many are never read by any node kind (Uri reads the
// raw text instead).
constexpr UINTN NodeArgumentsMax = 8;

// A window on text owned by someone else. It carries no terminator, so Length must be tested
// before any character is read, and it is valid only as long as the string behind it.
struct TEXT_SPAN {
  const CHAR16 *Text;
  UINTN Length;
};

// Filled by SplitArguments and read through Arg. Count is the number of arguments in the text, not
// of filled items, so it can exceed NodeArgumentsMax; items at or past Count are left
// uninitialized.
struct NODE_ARGS {
  TEXT_SPAN Raw;
  TEXT_SPAN Item[NodeArgumentsMax];
  UINTN Count;
};

bool IsBlank(CHAR16 C) { return C == u' ' || C == u'\t'; }

// Works on its own copy of the span, so the caller's text and span stay as they were. Blank text
// ends with Length 0, and the length tests come first so that no character outside the span is
// read.
TEXT_SPAN Trim(TEXT_SPAN S) {
  while (S.Length > 0 && IsBlank(S.Text[0])) {
    S.Text++;
    S.Length--;
  }
  while (S.Length > 0 && IsBlank(S.Text[S.Length - 1])) S.Length--;
  return S;
}

// Does no bounds check: callers must have established that Start + Length lies within S.
TEXT_SPAN Sub(TEXT_SPAN S, UINTN Start, UINTN Length) { return TEXT_SPAN{S.Text + Start, Length}; }

// Case-sensitive match of the whole span. The zero test inside the loop stops at the end of a
// shorter literal, and the final test refuses a mere prefix, so the span "Fv" does not match
// "FvFile".
bool Equals(TEXT_SPAN S, const CHAR16 *Literal) {
  UINTN I = 0;
  for (; I < S.Length; I++)
    if (Literal[I] == 0 || Literal[I] != S.Text[I]) return false;
  return Literal[I] == 0;
}

// Accepts hex digits whatever base the caller is reading; Digits narrows the result by comparing
// it with its own base. Digit is left unwritten on failure.
bool HexDigit(CHAR16 C, UINT8 *Digit) {
  if (C >= u'0' && C <= u'9')
    *Digit = static_cast<UINT8>(C - u'0');
  else if (C >= u'a' && C <= u'f')
    *Digit = static_cast<UINT8>(C - u'a' + 10);
  else if (C >= u'A' && C <= u'F')
    *Digit = static_cast<UINT8>(C - u'A' + 10);
  else
    return false;
  return true;
}

// Digits of one base, no sign, no blanks; false on overflow.
bool Digits(TEXT_SPAN S, UINT64 Base, UINT64 *Value) {
  // Without this an empty argument would read as 0, and the builders could not tell a missing
  // required number from a real one.
  if (S.Length == 0) return false;
  UINT64 Result = 0;
  for (UINTN I = 0; I < S.Length; I++) {
    UINT8 Digit;
    if (!HexDigit(S.Text[I], &Digit) || Digit >= Base) return false;
    // Tests before multiplying, because the product could already have wrapped. In base 10, a
    // Result of 1844674407370955161 may still take the digit 5, which gives 2^64 - 1, while for
    // the digit 6 the limit drops to 1844674407370955160 and the text is refused.
    if (Result > (~0ull - Digit) / Base) return false;
    Result = Result * Base + Digit;
  }
  *Value = Result;
  return true;
}

// Decimal, or hexadecimal after 0x; blanks around it are allowed.
bool Number(TEXT_SPAN Text, UINT64 *Value) {
  TEXT_SPAN S = Trim(Text);
  // The length must exceed 2, so a bare "0x" goes down the decimal path and fails at the x.
  if (S.Length > 2 && S.Text[0] == u'0' && (S.Text[1] == u'x' || S.Text[1] == u'X'))
    return Digits(Sub(S, 2, S.Length - 2), 16, Value);
  return Digits(S, 10, Value);
}

// An empty argument takes the default.
bool NumberOr(TEXT_SPAN Text, UINT64 Default, UINT64 *Value) {
  // Blank counts as empty here. Text that is present but malformed still fails instead of falling
  // back to the default.
  if (Trim(Text).Length == 0) {
    *Value = Default;
    return true;
  }
  return Number(Text, Value);
}

// Pairs of hex digits into Out (null: only count); false for an odd count or
// more than Max bytes.
bool HexBytes(TEXT_SPAN Text, UINT8 *Out, UINTN Max, UINTN *Count) {
  TEXT_SPAN S = Trim(Text);
  // The odd-length test also keeps the S.Text[I + 1] read below inside the span. Empty text passes
  // and yields a count of 0.
  if (S.Length % 2 != 0 || S.Length / 2 > Max) return false;
  for (UINTN I = 0; I < S.Length; I += 2) {
    UINT8 High;
    UINT8 Low;
    if (!HexDigit(S.Text[I], &High) || !HexDigit(S.Text[I + 1], &Low)) return false;
    // The first digit of a pair is the high half: "0A1b" becomes the bytes 0x0A, 0x1B. Bytes
    // before a bad digit have already been written when the function fails, so Out is meaningful
    // only after success.
    if (Out != nullptr) Out[I / 2] = static_cast<UINT8>(High << 4 | Low);
  }
  *Count = S.Length / 2;
  return true;
}

// 8-4-4-4-12 hex digits, either case.
bool Guid(TEXT_SPAN Text, EFI_GUID *Result) {
  TEXT_SPAN S = Trim(Text);
  // Checking the total length first makes the fixed dash positions and the fixed Sub offsets below
  // valid.
  if (S.Length != 36 || S.Text[8] != u'-' || S.Text[13] != u'-' || S.Text[18] != u'-' || S.Text[23] != u'-')
    return false;
  UINT64 D1;
  UINT64 D2;
  UINT64 D3;
  UINTN Count;
  // The first three groups are numbers, stored in the machine's byte order, whereas the last two
  // are plain bytes kept in the order written. That is why the former go through Digits and the
  // latter through HexBytes. Data4 may be partly written when this fails.
  if (!Digits(Sub(S, 0, 8), 16, &D1) || !Digits(Sub(S, 9, 4), 16, &D2) || !Digits(Sub(S, 14, 4), 16, &D3) ||
      !HexBytes(Sub(S, 19, 4), Result->Data4, 2, &Count) || !HexBytes(Sub(S, 24, 12), Result->Data4 + 2, 6, &Count))
    return false;
  Result->Data1 = static_cast<UINT32>(D1);
  Result->Data2 = static_cast<UINT16>(D2);
  Result->Data3 = static_cast<UINT16>(D3);
  return true;
}

// a.b.c.d, with :port when Port is given.
bool Ipv4(TEXT_SPAN Text, EFI_IPv4_ADDRESS *Address, UINT16 *Port) {
  TEXT_SPAN S = Trim(Text);
  // A missing port reads as 0, so callers need not preset it.
  if (Port != nullptr) *Port = 0;
  for (UINTN I = 0; I < S.Length; I++) {
    if (S.Text[I] != u':') continue;
    UINT64 P;
    // A caller that passes a null Port refuses any colon, which is how the gateway and mask in
    // Ipv4Node are kept free of ports.
    if (Port == nullptr || !Number(Sub(S, I + 1, S.Length - I - 1), &P) || P > 0xFFFF) return false;
    *Port = static_cast<UINT16>(P);
    S.Length = I;
    break;
  }
  UINTN Start = 0;
  for (UINTN Octet = 0; Octet < 4; Octet++) {
    UINTN End = Start;
    while (End < S.Length && S.Text[End] != u'.') End++;
    // Exactly three dots: the last octet runs to the end.
    if ((End == S.Length) != (Octet == 3)) return false;
    UINT64 V;
    // An empty octet, as in "10..0.1", fails here because Number refuses empty text. Going through
    // Number also means that an octet may be written in hexadecimal.
    if (!Number(Sub(S, Start, End - Start), &V) || V > 255) return false;
    Address->Addr[Octet] = static_cast<UINT8>(V);
    Start = End + 1;
  }
  return true;
}

// The arguments between a node's parentheses, split at commas outside
// double quotes.
VOID SplitArguments(TEXT_SPAN Inner, NODE_ARGS *Args) {
  Args->Raw = Inner;
  Args->Count = 0;
  bool Quoted = false;
  UINTN Start = 0;
  // Runs one step past the last character so that the end of the text closes the final argument.
  // Empty parentheses therefore give a Count of 1 with one empty argument.
  for (UINTN I = 0; I <= Inner.Length; I++) {
    if (I < Inner.Length && Inner.Text[I] == u'"') Quoted = !Quoted;
    if (I == Inner.Length || (Inner.Text[I] == u',' && !Quoted)) {
      // Extra arguments are counted but not stored, which keeps writes inside Item.
      if (Args->Count < NodeArgumentsMax) Args->Item[Args->Count] = Sub(Inner, Start, I - Start);
      Args->Count++;
      Start = I + 1;
    }
  }
}

// Argument I, trimmed; empty when absent.
TEXT_SPAN Arg(const NODE_ARGS *Args, UINTN I) {
  // Both limits are needed, since Count may be larger than the array. Absent and empty arguments
  // look alike to the builders: Number rejects both, and NumberOr gives both the default.
  if (I >= Args->Count || I >= NodeArgumentsMax) return TEXT_SPAN{Args->Raw.Text, 0};
  return Trim(Args->Item[I]);
}

// Length is that of the whole node, header included. The caller owns the result; null means the
// node is too long or could not be allocated.
UINT8 *NewNode(UINT8 Type, UINT8 SubType, UINTN Length) {
  // The length field of a node header has 16 bits, so a larger size would be cut by the cast and
  // the node would be allocated too small for what is copied into it.
  if (Length > 0xFFFF) return nullptr;
  return reinterpret_cast<UINT8 *>(CreateDeviceNode(Type, SubType, static_cast<UINT16>(Length)));
}

// Copies bytes rather than assigning through a typed pointer, because fields of the packed node
// structures need not be aligned. T decides how many bytes are written and must match the width of
// the field at Offset.
template <typename T>
VOID Put(UINT8 *Node, UINTN Offset, T Value) {
  CopyMem(Node + Offset, &Value, sizeof(T));
}

// Declared ahead because the builder signature takes a pointer to the very structure that holds
// the builder.
struct NODE_KIND;
typedef UINT8 *(*NODE_BUILDER)(const NODE_KIND *Kind, const NODE_ARGS *Args);

// One row of the name table. The row is passed to its own builder, so a single function can serve
// several names that differ in type, subtype or PNP id.
struct NODE_KIND {
  const CHAR16 *Name;
  UINT8 Type;
  UINT8 SubType;
  NODE_BUILDER Build;
  // The ACPI HID of the root bridges (PNP id), 0 when the text gives it.
  UINT32 PnpId;
};

UINT8 *PciNode(const NODE_KIND *K, const NODE_ARGS *A) {
  UINT64 Device;
  UINT64 Function;
  // The text gives the device before the function, while the node stores the function first:
  // Pci(0x1F,0x2) ends in the bytes 02 1F.
  if (!Number(Arg(A, 0), &Device) || !Number(Arg(A, 1), &Function)) return nullptr;
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(PCI_DEVICE_PATH));
  if (N == nullptr) return nullptr;
  N[offsetof(PCI_DEVICE_PATH, Function)] = static_cast<UINT8>(Function);
  N[offsetof(PCI_DEVICE_PATH, Device)] = static_cast<UINT8>(Device);
  return N;
}

UINT8 *AcpiNode(const NODE_KIND *K, const NODE_ARGS *A) {
  // The EISA form holds the product number in the upper half and the packed letters PNP in the
  // lower, so 0x0A03 becomes 0x0A0341D0. For the Acpi name this first value is replaced below.
  UINT64 Hid = EISA_PNP_ID(K->PnpId);
  UINTN UidAt = 0;
  // The root bridge names imply the HID, which leaves the UID as argument 0. Acpi spells the HID
  // out first and so moves the UID to argument 1: PciRoot(1) and Acpi(PNP0A03,1) build the same
  // node.
  if (K->PnpId == 0) {
    TEXT_SPAN H = Arg(A, 0);
    UINT64 Id;
    if (H.Length == 7 && H.Text[0] == u'P' && H.Text[1] == u'N' && H.Text[2] == u'P') {
      if (!Digits(Sub(H, 3, 4), 16, &Id)) return nullptr;
      Hid = EISA_PNP_ID(static_cast<UINT32>(Id));
    } else if (!Number(H, &Hid)) {
      return nullptr;
    }
    UidAt = 1;
  }
  UINT64 Uid;
  // The UID may be left out and is then 0, so PciRoot() equals PciRoot(0).
  if (!NumberOr(Arg(A, UidAt), 0, &Uid)) return nullptr;
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(ACPI_HID_DEVICE_PATH));
  if (N == nullptr) return nullptr;
  Put<UINT32>(N, offsetof(ACPI_HID_DEVICE_PATH, HID), static_cast<UINT32>(Hid));
  Put<UINT32>(N, offsetof(ACPI_HID_DEVICE_PATH, UID), static_cast<UINT32>(Uid));
  return N;
}

// The controller number is required, as Number fails on an empty argument.
UINT8 *ControllerNode(const NODE_KIND *K, const NODE_ARGS *A) {
  UINT64 Controller;
  if (!Number(Arg(A, 0), &Controller)) return nullptr;
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(CONTROLLER_DEVICE_PATH));
  if (N != nullptr) Put<UINT32>(N, offsetof(CONTROLLER_DEVICE_PATH, ControllerNumber), static_cast<UINT32>(Controller));
  return N;
}

UINT8 *MemoryMappedNode(const NODE_KIND *K, const NODE_ARGS *A) {
  UINT64 Type;
  UINT64 Start;
  UINT64 End;
  if (!Number(Arg(A, 0), &Type) || !Number(Arg(A, 1), &Start) || !Number(Arg(A, 2), &End)) return nullptr;
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(MEMMAP_DEVICE_PATH));
  if (N == nullptr) return nullptr;
  Put<UINT32>(N, offsetof(MEMMAP_DEVICE_PATH, MemoryType), static_cast<UINT32>(Type));
  Put<UINT64>(N, offsetof(MEMMAP_DEVICE_PATH, StartingAddress), Start);
  Put<UINT64>(N, offsetof(MEMMAP_DEVICE_PATH, EndingAddress), End);
  return N;
}

// VenHw, VenMsg, VenMedia: the GUID, then any data as hex bytes.
UINT8 *VendorNode(const NODE_KIND *K, const NODE_ARGS *A) {
  EFI_GUID G;
  UINTN DataSize;
  TEXT_SPAN Data = Arg(A, 1);
  // This first pass over the hex data writes nothing; it validates the digits and finds the size
  // the node must have. Data.Length as the limit can never be exceeded, because two characters
  // make one byte.
  if (!Guid(Arg(A, 0), &G) || !HexBytes(Data, nullptr, Data.Length, &DataSize)) return nullptr;
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(VENDOR_DEVICE_PATH) + DataSize);
  if (N == nullptr) return nullptr;
  Put<EFI_GUID>(N, offsetof(VENDOR_DEVICE_PATH, Guid), G);
  (VOID) HexBytes(Data, N + sizeof(VENDOR_DEVICE_PATH), DataSize, &DataSize);
  return N;
}

UINT8 *UsbNode(const NODE_KIND *K, const NODE_ARGS *A) {
  UINT64 Port;
  UINT64 Interface;
  if (!Number(Arg(A, 0), &Port) || !Number(Arg(A, 1), &Interface)) return nullptr;
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(USB_DEVICE_PATH));
  if (N == nullptr) return nullptr;
  N[offsetof(USB_DEVICE_PATH, ParentPortNumber)] = static_cast<UINT8>(Port);
  N[offsetof(USB_DEVICE_PATH, InterfaceNumber)] = static_cast<UINT8>(Interface);
  return N;
}

// Every field may be left out, which matches any device.
UINT8 *UsbClassNode(const NODE_KIND *K, const NODE_ARGS *A) {
  UINT64 Vendor;
  UINT64 Product;
  UINT64 Class;
  UINT64 SubClass;
  UINT64 Protocol;
  // Positions are kept by the commas, so UsbClass(,,8) sets just the class to 8 and leaves the
  // other four fields as wildcards.
  if (!NumberOr(Arg(A, 0), 0xFFFF, &Vendor) || !NumberOr(Arg(A, 1), 0xFFFF, &Product) ||
      !NumberOr(Arg(A, 2), 0xFF, &Class) || !NumberOr(Arg(A, 3), 0xFF, &SubClass) ||
      !NumberOr(Arg(A, 4), 0xFF, &Protocol))
    return nullptr;
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(USB_CLASS_DEVICE_PATH));
  if (N == nullptr) return nullptr;
  Put<UINT16>(N, offsetof(USB_CLASS_DEVICE_PATH, VendorId), static_cast<UINT16>(Vendor));
  Put<UINT16>(N, offsetof(USB_CLASS_DEVICE_PATH, ProductId), static_cast<UINT16>(Product));
  N[offsetof(USB_CLASS_DEVICE_PATH, DeviceClass)] = static_cast<UINT8>(Class);
  N[offsetof(USB_CLASS_DEVICE_PATH, DeviceSubClass)] = static_cast<UINT8>(SubClass);
  N[offsetof(USB_CLASS_DEVICE_PATH, DeviceProtocol)] = static_cast<UINT8>(Protocol);
  return N;
}

// The serial number may be quoted; it fills the rest of the node.
UINT8 *UsbWwidNode(const NODE_KIND *K, const NODE_ARGS *A) {
  UINT64 Vendor;
  UINT64 Product;
  UINT64 Interface;
  if (!Number(Arg(A, 0), &Vendor) || !Number(Arg(A, 1), &Product) || !Number(Arg(A, 2), &Interface)) return nullptr;
  TEXT_SPAN Serial = Arg(A, 3);
  // The quotes let a serial number contain commas, since SplitArguments does not split inside
  // them, and they are not part of the stored value. Requiring two characters keeps a lone quote
  // from serving as both ends.
  if (Serial.Length >= 2 && Serial.Text[0] == u'"' && Serial.Text[Serial.Length - 1] == u'"')
    Serial = Sub(Serial, 1, Serial.Length - 2);
  // The serial is stored without a terminator; readers derive its length from the node's. A
  // four-character serial gives 10 + 8 = 18 bytes.
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(USB_WWID_DEVICE_PATH) + Serial.Length * sizeof(CHAR16));
  if (N == nullptr) return nullptr;
  Put<UINT16>(N, offsetof(USB_WWID_DEVICE_PATH, InterfaceNumber), static_cast<UINT16>(Interface));
  Put<UINT16>(N, offsetof(USB_WWID_DEVICE_PATH, VendorId), static_cast<UINT16>(Vendor));
  Put<UINT16>(N, offsetof(USB_WWID_DEVICE_PATH, ProductId), static_cast<UINT16>(Product));
  if (Serial.Length != 0) CopyMem(N + sizeof(USB_WWID_DEVICE_PATH), Serial.Text, Serial.Length * sizeof(CHAR16));
  return N;
}

UINT8 *MacNode(const NODE_KIND *K, const NODE_ARGS *A) {
  UINT8 Address[sizeof(EFI_MAC_ADDRESS)];
  UINTN Count;
  UINT64 IfType;
  if (!HexBytes(Arg(A, 0), Address, sizeof(Address), &Count) || !NumberOr(Arg(A, 1), 0, &IfType)) return nullptr;
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(MAC_ADDR_DEVICE_PATH));
  if (N == nullptr) return nullptr;
  // HexBytes filled only the first Count bytes of Address, so copying the whole array would put
  // uninitialized stack bytes into the node. A usual Ethernet address fills 6 of the 32.
  if (Count != 0) CopyMem(N + offsetof(MAC_ADDR_DEVICE_PATH, MacAddress), Address, Count);
  N[offsetof(MAC_ADDR_DEVICE_PATH, IfType)] = static_cast<UINT8>(IfType);
  return N;
}

// IPv4(Remote[:Port],Protocol,Static|DHCP,Local[:Port],Gateway,Mask); all
// but the remote address may be left out.
UINT8 *Ipv4Node(const NODE_KIND *K, const NODE_ARGS *A) {
  EFI_IPv4_ADDRESS Remote;
  EFI_IPv4_ADDRESS Local = {};
  EFI_IPv4_ADDRESS Gateway = {};
  EFI_IPv4_ADDRESS Mask = {};
  UINT16 RemotePort;
  UINT16 LocalPort = 0;
  UINT64 Protocol = 0;
  if (!Ipv4(Arg(A, 0), &Remote, &RemotePort)) return nullptr;
  TEXT_SPAN P = Arg(A, 1);
  // 17 and 6 are the IP protocol numbers of UDP and TCP. Other protocols may be given as numbers,
  // and an empty argument leaves 0.
  if (Equals(P, u"UDP"))
    Protocol = 17;
  else if (Equals(P, u"TCP"))
    Protocol = 6;
  else if (P.Length != 0 && !Number(P, &Protocol))
    return nullptr;
  TEXT_SPAN Type = Arg(A, 2);
  if (Type.Length != 0 && !Equals(Type, u"Static") && !Equals(Type, u"DHCP")) return nullptr;
  // The length tests separate an address left out, which keeps its zero value, from a malformed
  // one, which fails the node; Ipv4 itself refuses empty text.
  if ((Arg(A, 3).Length != 0 && !Ipv4(Arg(A, 3), &Local, &LocalPort)) ||
      (Arg(A, 4).Length != 0 && !Ipv4(Arg(A, 4), &Gateway, nullptr)) ||
      (Arg(A, 5).Length != 0 && !Ipv4(Arg(A, 5), &Mask, nullptr)))
    return nullptr;
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(IPv4_DEVICE_PATH));
  if (N == nullptr) return nullptr;
  Put(N, offsetof(IPv4_DEVICE_PATH, LocalIpAddress), Local);
  Put(N, offsetof(IPv4_DEVICE_PATH, RemoteIpAddress), Remote);
  Put<UINT16>(N, offsetof(IPv4_DEVICE_PATH, LocalPort), LocalPort);
  Put<UINT16>(N, offsetof(IPv4_DEVICE_PATH, RemotePort), RemotePort);
  Put<UINT16>(N, offsetof(IPv4_DEVICE_PATH, Protocol), static_cast<UINT16>(Protocol));
  // An empty type is stored the same way as DHCP, as 0.
  N[offsetof(IPv4_DEVICE_PATH, StaticIpAddress)] = Equals(Type, u"Static") ? 1 : 0;
  Put(N, offsetof(IPv4_DEVICE_PATH, GatewayIpAddress), Gateway);
  Put(N, offsetof(IPv4_DEVICE_PATH, SubnetMask), Mask);
  return N;
}

// Uart(Baud,DataBits,Parity,StopBits); DEFAULT stands for 0 in the numbers.
UINT8 *UartNode(const NODE_KIND *K, const NODE_ARGS *A) {
  // The position of a letter is the value stored in the node: D is 0, N is 1, and so on up to S at
  // 5. Reordering the string would change the encoding.
  static const CHAR16 Parities[] = u"DNEOMS";
  // Indexed in the same way: "1" is stored as 1, "1.5" as 2 and "2" as 3. Uart(115200,8,N,1) thus
  // stores parity 1 and stop bits 1.
  static const CHAR16 *const StopTexts[] = {u"D", u"1", u"1.5", u"2"};
  UINT64 Baud = 0;
  UINT64 DataBits = 0;
  if (!Equals(Arg(A, 0), u"DEFAULT") && !Number(Arg(A, 0), &Baud)) return nullptr;
  if (!Equals(Arg(A, 1), u"DEFAULT") && !Number(Arg(A, 1), &DataBits)) return nullptr;
  TEXT_SPAN P = Arg(A, 2);
  // Starts at 7, the array size with its terminator, which no match can produce because the loop
  // ends at the terminator. A value still at 7 afterwards means the letter was unknown; Stop uses
  // StopCount in the same role.
  UINTN Parity = sizeof(Parities) / sizeof(Parities[0]);
  for (UINTN I = 0; P.Length == 1 && Parities[I] != 0; I++)
    if (Parities[I] == P.Text[0]) Parity = I;
  constexpr UINTN StopCount = sizeof(StopTexts) / sizeof(StopTexts[0]);
  UINTN Stop = StopCount;
  for (UINTN I = 0; I < StopCount; I++)
    if (Equals(Arg(A, 3), StopTexts[I])) Stop = I;
  if (DataBits > 255 || Parity == sizeof(Parities) / sizeof(Parities[0]) || Stop == StopCount) return nullptr;
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(UART_DEVICE_PATH));
  if (N == nullptr) return nullptr;
  Put<UINT64>(N, offsetof(UART_DEVICE_PATH, BaudRate), Baud);
  N[offsetof(UART_DEVICE_PATH, DataBits)] = static_cast<UINT8>(DataBits);
  N[offsetof(UART_DEVICE_PATH, Parity)] = static_cast<UINT8>(Parity);
  N[offsetof(UART_DEVICE_PATH, StopBits)] = static_cast<UINT8>(Stop);
  return N;
}

UINT8 *VlanNode(const NODE_KIND *K, const NODE_ARGS *A) {
  UINT64 Vlan;
  // A VLAN id has 12 bits, hence the limit of 4095.
  if (!Number(Arg(A, 0), &Vlan) || Vlan > 4095) return nullptr;
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(VLAN_DEVICE_PATH));
  if (N != nullptr) Put<UINT16>(N, offsetof(VLAN_DEVICE_PATH, VlanId), static_cast<UINT16>(Vlan));
  return N;
}

UINT8 *SataNode(const NODE_KIND *K, const NODE_ARGS *A) {
  UINT64 Hba;
  UINT64 Multiplier;
  UINT64 Lun;
  // A missing multiplier port becomes 0xFFFF, the value for a drive attached directly to the HBA
  // port, and a missing LUN becomes 0. Sata(2) is therefore a complete node.
  if (!Number(Arg(A, 0), &Hba) || !NumberOr(Arg(A, 1), 0xFFFF, &Multiplier) || !NumberOr(Arg(A, 2), 0, &Lun))
    return nullptr;
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(SATA_DEVICE_PATH));
  if (N == nullptr) return nullptr;
  Put<UINT16>(N, offsetof(SATA_DEVICE_PATH, HBAPortNumber), static_cast<UINT16>(Hba));
  Put<UINT16>(N, offsetof(SATA_DEVICE_PATH, PortMultiplierPortNumber), static_cast<UINT16>(Multiplier));
  Put<UINT16>(N, offsetof(SATA_DEVICE_PATH, Lun), static_cast<UINT16>(Lun));
  return N;
}

// HD(Partition,MBR|GPT|SignatureType,Signature,Start,Size). The MBR form
// keeps the 32-bit disk signature in the first four signature bytes, as
// the firmware's own nodes do.
UINT8 *HardDriveNode(const NODE_KIND *K, const NODE_ARGS *A) {
  UINT64 Partition;
  UINT64 Start;
  UINT64 Size;
  if (!Number(Arg(A, 0), &Partition) || !Number(Arg(A, 3), &Start) || !Number(Arg(A, 4), &Size)) return nullptr;
  // Zeroed so that the forms which fill fewer than 16 bytes leave the rest as zeros.
  UINT8 Signature[16] = {};
  UINT8 MbrType = 0;
  UINT64 SignatureType;
  TEXT_SPAN Kind = Arg(A, 1);
  if (Equals(Kind, u"MBR")) {
    UINT64 Mbr;
    if (!Number(Arg(A, 2), &Mbr) || Mbr > 0xFFFFFFFF) return nullptr;
    UINT32 Value = static_cast<UINT32>(Mbr);
    // On a little-endian machine 0x12345678 is stored as 78 56 34 12, followed by twelve zero
    // bytes.
    CopyMem(Signature, &Value, sizeof(Value));
    MbrType = MBR_TYPE_PCAT;
    SignatureType = SIGNATURE_TYPE_MBR;
  } else if (Equals(Kind, u"GPT")) {
    EFI_GUID G;
    if (!Guid(Arg(A, 2), &G)) return nullptr;
    // Copies the parsed structure, not the text order, so the first three GUID groups lie in
    // machine byte order as they do in any EFI_GUID.
    CopyMem(Signature, &G, sizeof(G));
    MbrType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    SignatureType = SIGNATURE_TYPE_GUID;
  } else {
    UINTN Count;
    // The numeric form takes the signature as plain hex bytes, at most 16 and possibly none, and
    // leaves MBRType at 0.
    if (!Number(Kind, &SignatureType) || !HexBytes(Arg(A, 2), Signature, sizeof(Signature), &Count)) return nullptr;
  }
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(HARDDRIVE_DEVICE_PATH));
  if (N == nullptr) return nullptr;
  Put<UINT32>(N, offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber), static_cast<UINT32>(Partition));
  Put<UINT64>(N, offsetof(HARDDRIVE_DEVICE_PATH, PartitionStart), Start);
  Put<UINT64>(N, offsetof(HARDDRIVE_DEVICE_PATH, PartitionSize), Size);
  CopyMem(N + offsetof(HARDDRIVE_DEVICE_PATH, Signature), Signature, sizeof(Signature));
  N[offsetof(HARDDRIVE_DEVICE_PATH, MBRType)] = MbrType;
  N[offsetof(HARDDRIVE_DEVICE_PATH, SignatureType)] = static_cast<UINT8>(SignatureType);
  return N;
}

UINT8 *CdromNode(const NODE_KIND *K, const NODE_ARGS *A) {
  UINT64 Entry;
  UINT64 Start;
  UINT64 Size;
  if (!Number(Arg(A, 0), &Entry) || !Number(Arg(A, 1), &Start) || !Number(Arg(A, 2), &Size)) return nullptr;
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(CDROM_DEVICE_PATH));
  if (N == nullptr) return nullptr;
  Put<UINT32>(N, offsetof(CDROM_DEVICE_PATH, BootEntry), static_cast<UINT32>(Entry));
  Put<UINT64>(N, offsetof(CDROM_DEVICE_PATH, PartitionStart), Start);
  Put<UINT64>(N, offsetof(CDROM_DEVICE_PATH, PartitionSize), Size);
  return N;
}

// FvFile, Fv and Media: a header and one GUID.
UINT8 *GuidNode(const NODE_KIND *K, const NODE_ARGS *A) {
  EFI_GUID G;
  if (!Guid(Arg(A, 0), &G)) return nullptr;
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID));
  // The three names have different structures but the same layout, a GUID straight after the
  // 4-byte header, so the offset is the header size rather than a named field.
  if (N != nullptr) Put<EFI_GUID>(N, sizeof(EFI_DEVICE_PATH_PROTOCOL), G);
  return N;
}

UINT8 *OffsetNode(const NODE_KIND *K, const NODE_ARGS *A) {
  UINT64 Start;
  UINT64 End;
  if (!Number(Arg(A, 0), &Start) || !Number(Arg(A, 1), &End)) return nullptr;
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH));
  if (N == nullptr) return nullptr;
  Put<UINT64>(N, offsetof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, StartingOffset), Start);
  Put<UINT64>(N, offsetof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, EndingOffset), End);
  return N;
}

// The URI is the whole text between the parentheses, commas included, one
// byte a character.
UINT8 *UriNode(const NODE_KIND *K, const NODE_ARGS *A) {
  // Uses Raw because splitting would break a URI at its commas. No terminator is stored: the
  // node's length bounds the text, and Uri() gives a bare header.
  UINT8 *N = NewNode(K->Type, K->SubType, sizeof(EFI_DEVICE_PATH_PROTOCOL) + A->Raw.Length);
  if (N == nullptr) return nullptr;
  for (UINTN I = 0; I < A->Raw.Length; I++)
    N[sizeof(EFI_DEVICE_PATH_PROTOCOL) + I] = static_cast<UINT8>(A->Raw.Text[I]);
  return N;
}

// Path(Type,SubType,HexData): any node by its numbers.
UINT8 *GenericNode(const NODE_KIND *, const NODE_ARGS *A) {
  UINT64 Type;
  UINT64 SubType;
  UINTN DataSize;
  TEXT_SPAN Data = Arg(A, 2);
  // The range checks come before the narrowing casts below; without them a type of 257 would
  // quietly become 1. The hex data is validated and measured here, then written once the node
  // exists, as in VendorNode.
  if (!Number(Arg(A, 0), &Type) || !Number(Arg(A, 1), &SubType) || Type > 255 || SubType > 255 ||
      !HexBytes(Data, nullptr, Data.Length, &DataSize))
    return nullptr;
  UINT8 *N =
      NewNode(static_cast<UINT8>(Type), static_cast<UINT8>(SubType), sizeof(EFI_DEVICE_PATH_PROTOCOL) + DataSize);
  if (N != nullptr) (VOID) HexBytes(Data, N + sizeof(EFI_DEVICE_PATH_PROTOCOL), DataSize, &DataSize);
  return N;
}

// Names are matched whole and by case, so the order of the rows does not matter and both USB and
// Usb need a row. Path has zeros for its type and subtype because GenericNode takes them from the
// text.
constexpr NODE_KIND NodeKinds[] = {
    {u"Pci", HARDWARE_DEVICE_PATH, HW_PCI_DP, PciNode, 0},
    {u"PciRoot", ACPI_DEVICE_PATH, ACPI_DP, AcpiNode, 0x0A03},
    {u"PcieRoot", ACPI_DEVICE_PATH, ACPI_DP, AcpiNode, 0x0A08},
    {u"Acpi", ACPI_DEVICE_PATH, ACPI_DP, AcpiNode, 0},
    {u"Ctrl", HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, ControllerNode, 0},
    {u"MemoryMapped", HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, MemoryMappedNode, 0},
    {u"VenHw", HARDWARE_DEVICE_PATH, HW_VENDOR_DP, VendorNode, 0},
    {u"VenMsg", MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, VendorNode, 0},
    {u"VenMedia", MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, VendorNode, 0},
    {u"USB", MESSAGING_DEVICE_PATH, MSG_USB_DP, UsbNode, 0},
    {u"Usb", MESSAGING_DEVICE_PATH, MSG_USB_DP, UsbNode, 0},
    {u"UsbClass", MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, UsbClassNode, 0},
    {u"UsbWwid", MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, UsbWwidNode, 0},
    {u"MAC", MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MacNode, 0},
    {u"IPv4", MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Ipv4Node, 0},
    {u"Vlan", MESSAGING_DEVICE_PATH, MSG_VLAN_DP, VlanNode, 0},
    {u"Uart", MESSAGING_DEVICE_PATH, MSG_UART_DP, UartNode, 0},
    {u"Sata", MESSAGING_DEVICE_PATH, MSG_SATA_DP, SataNode, 0},
    {u"HD", MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, HardDriveNode, 0},
    {u"CDROM", MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, CdromNode, 0},
    {u"FvFile", MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidNode, 0},
    {u"Fv", MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, GuidNode, 0},
    {u"Media", MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, GuidNode, 0},
    {u"Offset", MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, OffsetNode, 0},
    {u"Uri", MESSAGING_DEVICE_PATH, MSG_URI_DP, UriNode, 0},
    {u"Path", 0, 0, GenericNode, 0},
};

// One node's text: a known "Name(arguments)" form, whose arguments must fit
// the name, or else a file path.
UINT8 *NodeFromText(TEXT_SPAN Text) {
  UINTN Open = 0;
  while (Open < Text.Length && Text.Text[Open] != u'(') Open++;
  // The last character must be the closing parenthesis. As it differs from the opening one, it
  // lies after Open, and the inner length Text.Length - Open - 2 cannot go below zero: "Pci(1,0)"
  // gives 8 - 3 - 2 = 3.
  if (Open < Text.Length && Text.Text[Text.Length - 1] == u')') {
    TEXT_SPAN Name = Sub(Text, 0, Open);
    for (const NODE_KIND &Kind : NodeKinds) {
      if (!Equals(Name, Kind.Name)) continue;
      NODE_ARGS Args;
      SplitArguments(Sub(Text, Open + 1, Text.Length - Open - 2), &Args);
      // Returns even when the builder fails, so a known name with bad arguments is an error and
      // not a file path. An unknown name such as "Foo(1)" falls through and becomes one.
      return Kind.Build(&Kind, &Args);
    }
  }
  // At this limit the node takes 4 + 0x7FF1 * 2 = 0xFFE6 bytes, terminator included, which still
  // fits the 16-bit length.
  if (Text.Length > FilePathTextMax) return nullptr;
  UINT8 *N =
      NewNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH + (Text.Length + 1) * sizeof(CHAR16));
  // Copies the characters alone; the terminator is the last CHAR16 of the node, which relies on
  // CreateDeviceNode handing back zeroed memory.
  if (N != nullptr && Text.Length != 0)
    CopyMem(N + SIZE_OF_FILEPATH_DEVICE_PATH, Text.Text, Text.Length * sizeof(CHAR16));
  return N;
}

// The path under construction: the nodes so far, without an end node, in a
// pool buffer that doubles when full.
struct PATH_BUILDER {
  UINT8 *Bytes;
  UINTN Size;
  UINTN Capacity;
};

bool PathAppend(PATH_BUILDER *Path, const VOID *Bytes, UINTN Length) {
  // Written as a subtraction so the sum cannot overflow; it cannot wrap because Size never passes
  // the maximum.
  if (Length > DEVICE_PATH_MAX_SIZE - Path->Size) return false;
  if (Path->Size + Length > Path->Capacity) {
    // Doubling keeps the number of copies low: with 120 bytes held and 24 to add, 144 exceeds 128
    // and the buffer grows to 256.
    UINTN Capacity = Path->Capacity == 0 ? 128 : Path->Capacity;
    while (Capacity < Path->Size + Length) Capacity *= 2;
    VOID *Grown = AllocatePool(Capacity);
    // The builder has not been touched yet, so after a failure the old buffer is still valid and
    // the caller can free it.
    if (Grown == nullptr) return false;
    if (Path->Size != 0) CopyMem(Grown, Path->Bytes, Path->Size);
    if (Path->Bytes != nullptr) FreePool(Path->Bytes);
    Path->Bytes = static_cast<UINT8 *>(Grown);
    Path->Capacity = Capacity;
  }
  CopyMem(Path->Bytes + Path->Size, Bytes, Length);
  Path->Size += Length;
  return true;
}

// Ends one node's text (blank text adds no node); at a comma also the
// instance, unless nothing came before it.
bool PathFlush(PATH_BUILDER *Path, TEXT_SPAN Text, bool EndsInstance) {
  TEXT_SPAN NodeText = Trim(Text);
  // Skipping blank text lets a path begin with a slash or contain a doubled one without gaining
  // empty nodes.
  if (NodeText.Length != 0) {
    UINT8 *Node = NodeFromText(NodeText);
    if (Node == nullptr) return false;
    bool Added = PathAppend(Path, Node, DevicePathNodeLength(Node));
    // The path holds its own copy by now, so the node is freed before the result is tested and
    // neither outcome leaks it.
    FreePool(Node);
    if (!Added) return false;
  }
  // The size test keeps a leading comma from opening the path with an empty instance. "A,B" is
  // laid out as A, an instance end, then B.
  if (EndsInstance && Path->Size != 0) {
    static const UINT8 InstanceEnd[] = {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH,
                                        0};
    return PathAppend(Path, InstanceEnd, sizeof(InstanceEnd));
  }
  return true;
}

}  // namespace

// Takes the whole text as one node, without trimming or splitting: a slash stays inside a file
// path, and empty text gives a file-path node holding just the terminator. The caller frees the
// result from pool.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertTextToDeviceNode(const CHAR16 *TextDeviceNode) {
  if (TextDeviceNode == nullptr) return nullptr;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(NodeFromText(TEXT_SPAN{TextDeviceNode, StrLen(TextDeviceNode)}));
}

// Scans once, passing each stretch between separators to PathFlush, then adds the end node.
// "PciRoot(0)/Pci(1,0)" becomes 12 + 6 + 4 = 22 bytes. Backslashes are not separators, so a file
// path with directories stays one node. The caller owns the returned pool buffer.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertTextToDevicePath(const CHAR16 *TextDevicePath) {
  if (TextDevicePath == nullptr) return nullptr;
  PATH_BUILDER Path = {nullptr, 0, 0};
  UINTN Depth = 0;
  bool Quoted = false;
  bool Failed = false;
  UINTN Start = 0;
  UINTN I = 0;
  // Separators inside parentheses or double quotes belong to the node.
  for (; TextDevicePath[I] != 0 && !Failed; I++) {
    CHAR16 C = TextDevicePath[I];
    if (C == u'"') Quoted = !Quoted;
    // Parentheses inside quotes must not change the depth, or a serial number holding one would
    // upset the balance check at the end.
    if (Quoted) continue;
    if (C == u'(') Depth++;
    // A stray closing parenthesis at depth 0 is ignored and remains part of the node's text;
    // without the test the unsigned depth would wrap.
    if (C == u')' && Depth > 0) Depth--;
    if (Depth == 0 && (C == u'/' || C == u',')) {
      Failed = !PathFlush(&Path, TEXT_SPAN{TextDevicePath + Start, I - Start}, C == u',');
      Start = I + 1;
    }
  }
  // The last node has no separator after it, so it is flushed here. An unclosed parenthesis or
  // quote fails the whole path first, since later separators were swallowed by it.
  if (!Failed) Failed = Depth != 0 || Quoted || !PathFlush(&Path, TEXT_SPAN{TextDevicePath + Start, I - Start}, false);
  // Text without any node, such as "" or "/", returns null instead of a path made of an end node
  // alone.
  if (!Failed) Failed = Path.Size == 0;
  if (!Failed) {
    static const UINT8 End[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, 0};
    Failed = !PathAppend(&Path, End, sizeof(End));
  }
  // The one place where failures are cleaned up. Bytes is still null if nothing was ever appended.
  if (Failed) {
    if (Path.Bytes != nullptr) FreePool(Path.Bytes);
    return nullptr;
  }
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.Bytes);
}
