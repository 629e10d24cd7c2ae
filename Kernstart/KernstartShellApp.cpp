// Shell mode, the loader's messages and console output.
#include "Kernstart.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/ShellParameters.h>

namespace {

// Characters of one console print and of one loader message, terminator
// excluded.
constexpr UINTN ConsolePrintCharacters = 320;
constexpr UINTN MessageCharacters = 79;

// The flags the shell-mode parser knows; each takes one value.
constexpr const CHAR16 *const CheckList[] = {u"-f", u"-d", u"-c", u"-a"};

// One parsed command-line item. A positional has no Name.
struct SHELL_PARAM_ITEM {
  const CHAR16 *Name;
  const CHAR16 *Value;
};

struct SHELL_CHECK_PACKAGE {
  SHELL_PARAM_ITEM *Items;
  UINTN Count;
  UINTN Positionals;
};

CHAR16 FoldCase(CHAR16 Character) {
  return (Character >= u'A' && Character <= u'Z') ? static_cast<CHAR16>(Character - u'A' + u'a') : Character;
}

// Flag names are ASCII, so folding the ASCII letters compares them the way
// the shell's collation does.
BOOLEAN FlagNameEquals(const CHAR16 *First, const CHAR16 *Second) {
  for (;; ++First, ++Second) {
    if (FoldCase(*First) != FoldCase(*Second)) return FALSE;
    if (*First == 0) return TRUE;
  }
}

BOOLEAN IsFlagStart(CHAR16 Character) { return Character == u'-' || Character == u'/' || Character == u'+'; }

// Parses Argv into Package; on EFI_VOLUME_CORRUPTED *Offending is the
// unrecognised flag.
EFI_STATUS ShellParse(UINTN Argc, CHAR16 *const *Argv, SHELL_CHECK_PACKAGE *Package, const CHAR16 **Offending) {
  Package->Count = 0;
  Package->Positionals = 0;
  Package->Items = nullptr;
  if (Argc == 0) return EFI_SUCCESS;
  Package->Items = static_cast<SHELL_PARAM_ITEM *>(KernstartAllocatePool(Argc * sizeof(SHELL_PARAM_ITEM)));
  if (Package->Items == nullptr) return EFI_OUT_OF_RESOURCES;

  SHELL_PARAM_ITEM *Waiting = nullptr;
  for (UINTN Index = 0; Index < Argc; ++Index) {
    const CHAR16 *Argument = Argv[Index];
    SHELL_PARAM_ITEM *Item = &Package->Items[Package->Count];
    if (StrCmp(Argument, u"-?") == 0 || StrCmp(Argument, u"-b") == 0) {
      *Item = {Argument, nullptr};
      ++Package->Count;
      Waiting = nullptr;
      continue;
    }
    BOOLEAN Known = FALSE;
    for (const CHAR16 *Name : CheckList) Known = Known || FlagNameEquals(Argument, Name);
    if (Known) {
      *Item = {Argument, nullptr};
      ++Package->Count;
      Waiting = Item;
      continue;
    }
    if (Waiting != nullptr && !IsFlagStart(Argument[0])) {
      Waiting->Value = Argument;
      Waiting = nullptr;
      continue;
    }
    if (IsFlagStart(Argument[0])) {
      *Offending = Argument;
      return EFI_VOLUME_CORRUPTED;
    }
    if (Argument[0] == u'^' && IsFlagStart(Argument[1])) ++Argument;
    *Item = {nullptr, Argument};
    ++Package->Count;
    ++Package->Positionals;
  }
  return EFI_SUCCESS;
}

// The newest item of flag Name, so that a repeated flag's last occurrence
// wins; null when the flag is absent.
const SHELL_PARAM_ITEM *ShellFindFlag(const SHELL_CHECK_PACKAGE *Package, const CHAR16 *Name) {
  for (UINTN Index = Package->Count; Index > 0; --Index) {
    const SHELL_PARAM_ITEM *Item = &Package->Items[Index - 1];
    if (Item->Name != nullptr && FlagNameEquals(Item->Name, Name)) return Item;
  }
  return nullptr;
}

const CHAR16 *ShellFlagValue(const SHELL_CHECK_PACKAGE *Package, const CHAR16 *Name) {
  const SHELL_PARAM_ITEM *Item = ShellFindFlag(Package, Name);
  return Item != nullptr ? Item->Value : nullptr;
}

const CHAR16 *ShellPositional(const SHELL_CHECK_PACKAGE *Package, UINTN Position) {
  for (UINTN Index = 0; Index < Package->Count; ++Index) {
    if (Package->Items[Index].Name != nullptr) continue;
    if (Position-- == 0) return Package->Items[Index].Value;
  }
  return nullptr;
}

EFI_STATUS ShellArgumentsToLoader(const SHELL_CHECK_PACKAGE *Package, LOADER_ARGUMENTS *Arguments) {
  if (Package->Positionals != 2) {
    PrintUsageText(nullptr);
    return EFI_INVALID_PARAMETER;
  }
  const CHAR16 *Machine = ShellFlagValue(Package, u"-a");
  if (Machine != nullptr) {
    if (ShellFindFlag(Package, u"-d") != nullptr) {
      PrintLoaderMessage(nullptr, STR_ATAG_FDT_CONFLICT);
      return EFI_OUT_OF_RESOURCES;
    }
    Arguments->MachineType = StrDecimalToUintn(Machine);
  }

  Arguments->KernelPath = KernstartStrDup(ShellPositional(Package, 1));
  if (Arguments->KernelPath == nullptr) return EFI_OUT_OF_RESOURCES;
  if (const CHAR16 *Fdt = ShellFlagValue(Package, u"-d")) {
    Arguments->FdtPath = KernstartStrDup(Fdt);
    if (Arguments->FdtPath == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  if (const CHAR16 *Initrd = ShellFlagValue(Package, u"-f")) {
    Arguments->InitrdPath = KernstartStrDup(Initrd);
    if (Arguments->InitrdPath == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  if (const CHAR16 *CommandLine = ShellFlagValue(Package, u"-c")) {
    UINTN Length = StrLen(CommandLine);
    if (Length >= 2 && CommandLine[0] == u'"' && CommandLine[Length - 1] == u'"') {
      ++CommandLine;
      Length -= 2;
    }
    Arguments->CommandLine = KernstartStrnDup(CommandLine, Length);
    if (Arguments->CommandLine == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

} // namespace

UINTN KernstartConsolePrint(const CHAR16 *Format, ...) {
  CHAR16 Buffer[ConsolePrintCharacters + 1];
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = UnicodeFormatV(Buffer, sizeof(Buffer), Format, Marker);
  VA_END(Marker);
  if (gST != nullptr && gST->ConOut != nullptr) gST->ConOut->OutputString(gST->ConOut, Buffer);
  return Length;
}

EFI_STATUS PrintLoaderMessage(const CHAR8 *Language, UINTN StringId, ...) {
  const CHAR16 *Text = KernstartGetString(Language, StringId);
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16 Message[MessageCharacters + 1];
  VA_LIST Marker;
  VA_START(Marker, StringId);
  UnicodeFormatV(Message, sizeof(Message), Text, Marker);
  VA_END(Marker);
  KernstartConsolePrint(u"%s", Message);
  return EFI_SUCCESS;
}

VOID PrintUsageText(const CHAR8 *Language) {
  const CHAR16 *Text = KernstartGetString(Language, STR_USAGE);
  if (Text == nullptr) return;
  CHAR16 Line[ConsolePrintCharacters + 1];
  while (*Text != 0) {
    UINTN Length = 0;
    while (Text[Length] != 0 && !(Text[Length] == u'\r' && Text[Length + 1] == u'\n')) ++Length;
    UINTN Kept = Length < ConsolePrintCharacters ? Length : ConsolePrintCharacters;
    CopyMem(Line, Text, Kept * sizeof(CHAR16));
    Line[Kept] = 0;
    KernstartConsolePrint(u"%s\r\n", Line);
    Text += Length;
    if (*Text != 0) Text += 2;
  }
}

EFI_STATUS ParseShellArguments(UINTN Argc, CHAR16 *const *Argv, LOADER_ARGUMENTS *Arguments, BOOLEAN *PageBreak) {
  LoaderArgumentsInit(Arguments);
  *PageBreak = FALSE;
  SHELL_CHECK_PACKAGE Package;
  const CHAR16 *Offending = nullptr;
  EFI_STATUS Status = ShellParse(Argc, Argv, &Package, &Offending);
  if (EFI_ERROR(Status)) {
    if (Status == EFI_VOLUME_CORRUPTED && Offending != nullptr)
      PrintLoaderMessage(nullptr, STR_INVALID_PARAMETER, Offending);
    KernstartFreePool(Package.Items);
    return Status;
  }
  *PageBreak = ShellFindFlag(&Package, u"-b") != nullptr;
  Status = ShellArgumentsToLoader(&Package, Arguments);
  KernstartFreePool(Package.Items);
  if (EFI_ERROR(Status)) LoaderArgumentsFree(Arguments);
  return Status;
}

EFI_STATUS ParseShellCommandLine(EFI_HANDLE ImageHandle, LOADER_ARGUMENTS *Arguments) {
  LoaderArgumentsInit(Arguments);
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, reinterpret_cast<VOID **>(&Parameters));
  if (EFI_ERROR(Status)) return Status;
  BOOLEAN PageBreak = FALSE;
  Status = ParseShellArguments(Parameters->Argc, Parameters->Argv, Arguments, &PageBreak);
  // The page-break switch belongs to the shell protocol, which is bound
  // with the rest of the shell support.
  (void)PageBreak;
  return Status;
}
