// Configuration routing of the simulated firmware: configuration strings
// to varstore blocks and back. Strings come from drivers and browsers and
// are parsed with every number and length checked.
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/HiiConfigRouting.h>

#include <algorithm>
#include <cstring>

#include "HostHii.h"

namespace {

// Turns configuration strings into bytes of a varstore block and back again. HostConfigParse does
// the reading for both directions: it cuts a string into its header and a list of offset and width
// elements, with values if asked, and gives the position of the first error. BlockToConfig parses
// a request and appends the bytes it names as hexadecimal numbers; ConfigToBlock parses a response
// and copies its values into the block. Both turn the error position into a Progress pointer
// inside the caller's own string. The other protocol entries answer EFI_NOT_FOUND, and nothing is
// remembered between calls.
bool StartsWith(const std::u16string &Text, size_t At, std::u16string_view Prefix) {
  return Text.compare(At, Prefix.size(), Prefix.data(), Prefix.size()) == 0 && At + Prefix.size() <= Text.size();
}

// The -1 doubles as the end-of-number test: callers scan while the result is not negative.
int HexDigit(char16_t C) {
  if (C >= u'0' && C <= u'9') {
    return C - u'0';
  }
  if (C >= u'a' && C <= u'f') {
    return C - u'a' + 10;
  }
  if (C >= u'A' && C <= u'F') {
    return C - u'A' + 10;
  }
  return -1;
}

// One hexadecimal number that fits 32 bits; leading zeros are free.
bool ParseNumber(const std::u16string &Text, size_t *At, UINT64 *Value) {
  size_t Start = *At;
  UINT64 Result = 0;
  while (*At < Text.size() && HexDigit(Text[*At]) >= 0) {
    Result = (Result << 4) | UINT64(HexDigit(Text[*At]));
    // Testing after every digit keeps Result below 36 bits, so the shift cannot wrap. For
    // 100000000 the ninth digit fails, *At stays on that digit and *Value is not written.
    if (Result > 0xFFFFFFFFull) {
      return false;
    }
    (*At)++;
  }
  *Value = Result;
  // An empty number is refused, although *Value has been set to 0 by then.
  return *At > Start;
}

// Fills the text from the right and drops whatever does not fit: Hex(0x1a3, 2) gives a3.
std::u16string Hex(UINT64 Value, size_t Digits) {
  static const char16_t Chars[] = u"0123456789abcdef";
  std::u16string Text(Digits, u'0');
  for (size_t Index = Digits; Index > 0; Index--) {
    Text[Index - 1] = Chars[Value & 0xF];
    Value >>= 4;
  }
  return Text;
}

std::u16string HexMinimal(UINT64 Value) {
  size_t Digits = 1;
  // Zero still gets one digit, and 0x10 gets two. The limit of 16 keeps the shift below 64, beyond
  // which it would be undefined.
  while (Digits < 16 && (Value >> (4 * Digits)) != 0) {
    Digits++;
  }
  return Hex(Value, Digits);
}

// The copy, terminator included, belongs to the caller, who releases it with FreePool. A null
// return means the pool is exhausted, and callers have to test for it.
EFI_STRING PoolString(const std::u16string &Text) {
  VOID *Buffer = nullptr;
  if (gBS->AllocatePool(EfiBootServicesData, (Text.size() + 1) * sizeof(CHAR16), &Buffer) != EFI_SUCCESS) {
    return nullptr;
  }
  std::memcpy(Buffer, Text.c_str(), (Text.size() + 1) * sizeof(CHAR16));
  return static_cast<EFI_STRING>(Buffer);
}

// Widest element accepted: larger blocks are not varstores of this firmware.
constexpr UINT64 kMaxWidth = 0x10000;

// Progress goes back to the start of the request, which tells the caller that no part of it was
// handled; the results pointer is left unwritten.
EFI_STATUS EFIAPI RoutingExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING Request,
                                       EFI_STRING *Progress, EFI_STRING *) {
  if (Progress != nullptr) {
    *Progress = Request;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI RoutingExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, EFI_STRING *) { return EFI_NOT_FOUND; }

EFI_STATUS EFIAPI RoutingRouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING Configuration,
                                     EFI_STRING *Progress) {
  if (Progress != nullptr) {
    *Progress = Configuration;
  }
  return EFI_NOT_FOUND;
}

// Config is written only on success, while Progress, when given, is set on every path.
EFI_STATUS EFIAPI BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING ConfigRequest,
                                const UINT8 *Block, const UINTN BlockSize, EFI_STRING *Config, EFI_STRING *Progress) {
  if (ConfigRequest == nullptr || Progress == nullptr || Config == nullptr) {
    if (Progress != nullptr) {
      *Progress = ConfigRequest;
    }
    return EFI_INVALID_PARAMETER;
  }
  *Progress = ConfigRequest;
  if (Block == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string Request(ConfigRequest);
  HostConfigString Parsed;
  size_t ErrorAt = 0;
  if (!HostConfigParse(Request, false, &Parsed, &ErrorAt)) {
    *Progress = ConfigRequest + ErrorAt;
    return EFI_INVALID_PARAMETER;
  }
  std::u16string Result = Parsed.Header;
  // Follows the element's place in the request alongside the parsed list, so that a range outside
  // the block can be reported at its own &OFFSET=.
  size_t ElementAt = Parsed.Header.size();
  for (const HostConfigElement &E : Parsed.Elements) {
    // The parser keeps Offset within 32 bits and Width within kMaxWidth, so this 64-bit sum cannot
    // wrap.
    if (E.Offset + E.Width > BlockSize) {
      *Progress = ConfigRequest + ElementAt;
      return EFI_DEVICE_ERROR;
    }
    Result += u"&OFFSET=" + HexMinimal(E.Offset) + u"&WIDTH=" + HexMinimal(E.Width) + u"&VALUE=";
    // The value is written as one number, highest byte first, so the block is read backwards:
    // bytes 34 12 become VALUE=1234. ConfigToBlock reverses this.
    for (UINT64 Index = E.Width; Index > 0; Index--) {
      Result += Hex(Block[E.Offset + Index - 1], 2);
    }
    // Searching from one past the current element finds the next one instead of the same one
    // again.
    ElementAt = Request.find(u"&OFFSET=", ElementAt + 1);
  }
  EFI_STRING Out = PoolString(Result);
  if (Out == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Config = Out;
  *Progress = ConfigRequest + Request.size();
  return EFI_SUCCESS;
}

// The whole string is parsed and measured before the first byte is copied, so a malformed response
// or a short block leaves Block as it was. BlockSize carries the capacity in and the needed size
// out.
EFI_STATUS EFIAPI ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING ConfigResp, UINT8 *Block,
                                UINTN *BlockSize, EFI_STRING *Progress) {
  if (ConfigResp == nullptr || BlockSize == nullptr || Progress == nullptr) {
    if (Progress != nullptr) {
      *Progress = ConfigResp;
    }
    return EFI_INVALID_PARAMETER;
  }
  *Progress = ConfigResp;
  std::u16string Response(ConfigResp);
  HostConfigString Parsed;
  size_t ErrorAt = 0;
  if (!HostConfigParse(Response, true, &Parsed, &ErrorAt)) {
    *Progress = ConfigResp + ErrorAt;
    return EFI_INVALID_PARAMETER;
  }
  UINTN Needed = 0;
  for (const HostConfigElement &E : Parsed.Elements) {
    // The size is the furthest end, not the sum of widths: two bytes at 0 and four at 8 need 12.
    Needed = std::max<UINTN>(Needed, E.Offset + E.Width);
  }
  // A null Block makes this a size query, answered with EFI_BUFFER_TOO_SMALL and the needed size.
  if (Block == nullptr || *BlockSize < Needed) {
    *BlockSize = Needed;
    return Needed == 0 && Block != nullptr ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
  }
  for (const HostConfigElement &E : Parsed.Elements) {
    // The parser sized Value to exactly Width bytes. Bytes that no element names keep their
    // content, and where elements overlap the later one wins.
    std::memcpy(Block + E.Offset, E.Value.data(), E.Width);
  }
  *BlockSize = Needed;
  *Progress = ConfigResp + Response.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING, const EFI_GUID *,
                               const EFI_STRING, const VOID *, const UINT16 *, EFI_STRING *) {
  return EFI_NOT_FOUND;
}

}  // namespace

// A header without elements is valid and gives an empty list. On failure Result may already hold
// the elements before the bad one, so callers use it only after true; ErrorAt likewise has a
// meaning only after false.
bool HostConfigParse(const std::u16string &Text, bool WithValues, HostConfigString *Result, size_t *ErrorAt) {
  *ErrorAt = 0;
  if (!StartsWith(Text, 0, u"GUID=")) {
    return false;
  }
  size_t Name = Text.find(u"&NAME=");
  size_t Path = Text.find(u"&PATH=");
  if (Name == std::u16string::npos || Path == std::u16string::npos || Path < Name) {
    *ErrorAt = 5;
    return false;
  }
  size_t At = Path + 6;
  // The header ends at the first character after &PATH= that is not a hexadecimal digit; what
  // follows must be an element.
  while (At < Text.size() && HexDigit(Text[At]) >= 0) {
    At++;
  }
  Result->Header = Text.substr(0, At);
  Result->Elements.clear();
  while (At < Text.size()) {
    *ErrorAt = At;
    HostConfigElement E{};
    if (!StartsWith(Text, At, u"&OFFSET=")) {
      return false;
    }
    At += 8;
    if (!ParseNumber(Text, &At, &E.Offset)) {
      *ErrorAt = At;
      return false;
    }
    if (!StartsWith(Text, At, u"&WIDTH=")) {
      *ErrorAt = At;
      return false;
    }
    At += 7;
    // Kept so that a width out of range is reported at its first digit rather than after it.
    size_t WidthAt = At;
    if (!ParseNumber(Text, &At, &E.Width)) {
      *ErrorAt = At;
      return false;
    }
    // The limit also bounds the memory that a string can make the value buffer take.
    if (E.Width == 0 || E.Width > kMaxWidth) {
      *ErrorAt = WidthAt;
      return false;
    }
    if (WithValues) {
      if (!StartsWith(Text, At, u"&VALUE=")) {
        *ErrorAt = At;
        return false;
      }
      At += 7;
      size_t Start = At;
      while (At < Text.size() && HexDigit(Text[At]) >= 0) {
        At++;
      }
      size_t Digits = At - Start;
      // Fewer digits than the width holds are fine, since the upper bytes stay zero: width 2 with
      // value 5 gives 05 00. Surplus digits are refused even when they are zeros.
      if (Digits == 0 || Digits > 2 * E.Width) {
        *ErrorAt = Start;
        return false;
      }
      // The value is a number: its last digits are the block's first byte.
      E.Value.assign(E.Width, 0);
      for (size_t Index = 0; Index < Digits; Index++) {
        // FromEnd counts digits from the right; half of it picks the byte and its parity the
        // nibble. With width 2 and value 1234, the digit 1 has FromEnd 3 and lands in the high
        // half of byte 1, giving 34 12.
        size_t FromEnd = Digits - 1 - Index;
        E.Value[FromEnd / 2] = UINT8(E.Value[FromEnd / 2] | (HexDigit(Text[Start + Index]) << (4 * (FromEnd % 2))));
      }
    }
    Result->Elements.push_back(std::move(E));
  }
  return true;
}

EFI_HII_CONFIG_ROUTING_PROTOCOL gHostConfigRouting = {RoutingExtractConfig, RoutingExportConfig, RoutingRouteConfig,
                                                      BlockToConfig,        ConfigToBlock,       GetAltConfig};
