// The probe prints through UnicodeFormat and AsciiFormat so that the output
// also checks the engine's %r, %g, %lx, %s and %a on the target. The word
// and step tables are pointer tables in relocated data: if a base
// relocation were missing or wrong, the text or the call would be wrong.
#include "BootProbe.h"

#include <Library/PrintLib.h>
#include <Protocol/SimpleTextOut.h>

namespace {

constexpr EFI_GUID kProbeGuid = {0x3f1c9a52, 0x7d04, 0x4e6b, {0x9a, 0x21, 0x5c, 0xe8, 0x0d, 0x47, 0xb3, 0x96}};

const CHAR16 *const kWords[] = {u"alpha", u"beta", u"gamma"};

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *mConOut;

void Print(const CHAR16 *Text) { mConOut->OutputString(mConOut, Text); }

// Widens ASCII text for the console, which takes UTF-16 only.
void PrintAscii(const CHAR8 *Text) {
  CHAR16 Wide[128];
  UINTN Index = 0;
  for (; Text[Index] != '\0' && Index + 1 < sizeof(Wide) / sizeof(Wide[0]); ++Index)
    Wide[Index] = CHAR16(UINT8(Text[Index]));
  Wide[Index] = u'\0';
  Print(Wide);
}

UINTN StepWords(CHAR16 *Line, UINTN Size) {
  return UnicodeFormat(Line, Size, u"BootProbe: words %s %s %s\n", kWords[0], kWords[1], kWords[2]);
}

UINTN StepStatus(CHAR16 *Line, UINTN Size) {
  return UnicodeFormat(Line, Size, u"BootProbe: status %r, %r\n", EFI_NOT_FOUND, EFI_SUCCESS);
}

UINTN StepGuid(CHAR16 *Line, UINTN Size) { return UnicodeFormat(Line, Size, u"BootProbe: guid %g\n", &kProbeGuid); }

UINTN StepHex(CHAR16 *Line, UINTN Size) {
  return UnicodeFormat(Line, Size, u"BootProbe: hex %lx %016lx %x\n", 0xfedcba9876543210ull, UINT64(0x1234), 0xbeefu);
}

UINTN (*const kSteps[])(CHAR16 *, UINTN) = {StepWords, StepStatus, StepGuid, StepHex};

}  // namespace

extern "C" EFI_STATUS EFIAPI BootProbeMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  mConOut = SystemTable->ConOut;
  CHAR16 Line[160];

  Print(u"BootProbe: started\r\n");
  for (auto *Step : kSteps) {
    Step(Line, sizeof(Line));
    Print(Line);
  }
  UnicodeFormat(Line, sizeof(Line), u"BootProbe: wide %s|%-6s|%6s|\n", u"UTF-16 text", u"ab", u"cd");
  Print(Line);

  CHAR8 Narrow[160];
  AsciiFormat(Narrow, sizeof(Narrow), "BootProbe: ascii %a %d %u %ld\n", "ASCII text", -42, 42u, INT64(-9000000000));
  PrintAscii(Narrow);

  Print(u"BootProbe: done\r\n");
  return EFI_SUCCESS;
}
