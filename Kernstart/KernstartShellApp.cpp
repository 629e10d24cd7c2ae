// Shell mode, the loader's messages and console output.
#include "Kernstart.h"

#include <Library/ArmLib.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DevicePathFromText.h>
#include <Protocol/EfiShellEnvironment2.h>
#include <Protocol/EfiShellInterface.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiFont.h>
#include <Protocol/HiiImage.h>
#include <Protocol/HiiString.h>
#include <Protocol/Shell.h>
#include <Protocol/ShellParameters.h>
#include <Protocol/UnicodeCollation.h>

namespace {

// Characters of one console print and of one loader message, terminator
// excluded.
constexpr UINTN ConsolePrintCharacters = 320;
// Longer messages are cut to this length by the formatter in PrintLoaderMessage.
constexpr UINTN MessageCharacters = 79;

// The flags the shell-mode parser knows; each takes one value.
constexpr const CHAR16 *const CheckList[] = {u"-f", u"-d", u"-c", u"-a"};

// One parsed command-line item. A positional has no Name.
struct SHELL_PARAM_ITEM {
  // Both pointers refer to the caller's Argv strings and are not copies, so Argv must outlive the
  // package.
  const CHAR16 *Name;
  const CHAR16 *Value;
};

// Count covers flags and positionals together, and Positionals is the share without a Name. Items
// is one pool block that ParseShellArguments frees.
struct SHELL_CHECK_PACKAGE {
  SHELL_PARAM_ITEM *Items;
  UINTN Count;
  UINTN Positionals;
};

// The firmware's Unicode collation, bound by the library set-up.
EFI_UNICODE_COLLATION_PROTOCOL *mCollation = nullptr;

CHAR16 FoldCase(CHAR16 Character) {
  return (Character >= u'A' && Character <= u'Z') ? static_cast<CHAR16>(Character - u'A' + u'a') : Character;
}

// Flag names compare through the firmware's collation; without one, folding
// the ASCII letters gives the same answer for the ASCII flag names.
BOOLEAN FlagNameEquals(const CHAR16 *First, const CHAR16 *Second) {
  if (mCollation != nullptr && mCollation->StriColl != nullptr)
    return mCollation->StriColl(mCollation, const_cast<CHAR16 *>(First), const_cast<CHAR16 *>(Second)) == 0;
  for (;; ++First, ++Second) {
    // A string that ends first differs here at its terminator, so neither is read past its end.
    if (FoldCase(*First) != FoldCase(*Second)) return FALSE;
    if (*First == 0) return TRUE;
  }
}

// Wider than the flags in CheckList, which all use '-': an argument such as /boot/Image counts as
// a flag too and is refused as a positional unless written ^/boot/Image.
BOOLEAN IsFlagStart(CHAR16 Character) { return Character == u'-' || Character == u'/' || Character == u'+'; }

// Parses Argv into Package; on EFI_VOLUME_CORRUPTED *Offending is the
// unrecognised flag.
EFI_STATUS ShellParse(UINTN Argc, CHAR16 *const *Argv, SHELL_CHECK_PACKAGE *Package, const CHAR16 **Offending) {
  // Set before any return, so the caller can release Items whatever the result.
  Package->Count = 0;
  Package->Positionals = 0;
  Package->Items = nullptr;
  if (Argc == 0) return EFI_SUCCESS;
  // An argument adds at most one item, so Argc slots suffice and the array never moves; Waiting
  // may therefore point into it.
  Package->Items = static_cast<SHELL_PARAM_ITEM *>(AllocatePool(Argc * sizeof(SHELL_PARAM_ITEM)));
  if (Package->Items == nullptr) return EFI_OUT_OF_RESOURCES;

  // The flag still waiting for its value, or null. The next argument fills it unless that argument
  // starts like a flag.
  SHELL_PARAM_ITEM *Waiting = nullptr;
  for (UINTN Index = 0; Index < Argc; ++Index) {
    const CHAR16 *Argument = Argv[Index];
    SHELL_PARAM_ITEM *Item = &Package->Items[Package->Count];
    // These two take no value, so an argument after them is a positional. Unlike the CheckList
    // flags they are compared with case.
    if (StrCmp(Argument, u"-?") == 0 || StrCmp(Argument, u"-b") == 0) {
      *Item = {Argument, nullptr};
      ++Package->Count;
      Waiting = nullptr;
      continue;
    }
    BOOLEAN Known = FALSE;
    for (const CHAR16 *Name : CheckList) Known = Known || FlagNameEquals(Argument, Name);
    // Tested before the waiting value, so in "-c -d x" the -c stays without a value and x goes to
    // -d.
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
    // A leading ^ lets a positional start with a flag character; only the ^ is dropped, so ^-x
    // becomes -x.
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

// Null means either that the flag is absent or that it came without a value; ShellFindFlag tells
// the two apart.
const CHAR16 *ShellFlagValue(const SHELL_CHECK_PACKAGE *Package, const CHAR16 *Name) {
  const SHELL_PARAM_ITEM *Item = ShellFindFlag(Package, Name);
  return Item != nullptr ? Item->Value : nullptr;
}

// Position counts positionals only, from 0. For "app -d x.dtb Image" and Position 1, app lowers it
// to 0, -d is skipped and Image is returned.
const CHAR16 *ShellPositional(const SHELL_CHECK_PACKAGE *Package, UINTN Position) {
  for (UINTN Index = 0; Index < Package->Count; ++Index) {
    if (Package->Items[Index].Name != nullptr) continue;
    if (Position-- == 0) return Package->Items[Index].Value;
  }
  return nullptr;
}

// May leave Arguments partly filled when it fails; ParseShellArguments then frees what was set.
EFI_STATUS ShellArgumentsToLoader(const SHELL_CHECK_PACKAGE *Package, LOADER_ARGUMENTS *Arguments) {
  // The two are the program's own name, at position 0, and the kernel path, at position 1.
  if (Package->Positionals != 2) {
    PrintUsageText(nullptr);
    return EFI_INVALID_PARAMETER;
  }
  const CHAR16 *Machine = ShellFlagValue(Package, u"-a");
  if (Machine != nullptr) {
    // Looks for the flag and not its value, so even a bare -d conflicts with a machine type.
    if (ShellFindFlag(Package, u"-d") != nullptr) {
      PrintLoaderMessage(nullptr, STR_ATAG_FDT_CONFLICT);
      return EFI_OUT_OF_RESOURCES;
    }
    Arguments->MachineType = StrDecimalToUintn(Machine);
  }

  // The strings are duplicated because LoaderArgumentsFree and ConvertPath release them with
  // FreePool, which must not happen to the shell's own Argv.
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
    // Removes one enclosing pair of quotes: "console=ttyAMA0" has 17 characters with its quotes
    // and 15 are kept. The length test stops a single quote from counting as both ends.
    if (Length >= 2 && CommandLine[0] == u'"' && CommandLine[Length - 1] == u'"') {
      ++CommandLine;
      Length -= 2;
    }
    // The closing quote still follows in the source, so the length has to be given.
    Arguments->CommandLine = KernstartStrnDup(CommandLine, Length);
    if (Arguments->CommandLine == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

// The shell support bound by the library set-up: the shell protocol (on the
// image handle or anywhere) and this image's shell parameters.
EFI_SHELL_PROTOCOL *mShell = nullptr;
// These two flags record what was opened on the image handle, so that ShellSupportRelease closes
// just that; a protocol found by LocateProtocol has no open to close.
BOOLEAN mShellOpenedOnImage = FALSE;
BOOLEAN mShellParametersOpened = FALSE;
// The EFI 1.1 shell's services, bound when the UEFI Shell's are missing.
EFI_SHELL_ENVIRONMENT2 *mShellEnvironment = nullptr;
EFI_SHELL_INTERFACE *mShellInterface = nullptr;

// Filled by HiiServicesLocate; a member stays null when the firmware lacks that service.
KERNSTART_HII_SERVICES mHii = {};

template <typename T>
T *LocateOrNone(const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  return gBS->LocateProtocol(&Guid, nullptr, &Interface) == EFI_SUCCESS ? static_cast<T *>(Interface) : nullptr;
}

VOID HiiServicesLocate(VOID) {
  mHii.String = LocateOrNone<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  mHii.Database = LocateOrNone<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  mHii.ConfigRouting = LocateOrNone<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
  mHii.Font = LocateOrNone<EFI_HII_FONT_PROTOCOL>(gEfiHiiFontProtocolGuid);
  mHii.Image = LocateOrNone<EFI_HII_IMAGE_PROTOCOL>(gEfiHiiImageProtocolGuid);
}

// Must run before LoaderMain, which uses mShellInterface to recognise shell mode and the other
// pointers to map paths. Everything is reset first, so a failed lookup leaves null and not an old
// pointer.
VOID ShellSupportBind(EFI_HANDLE ImageHandle) {
  VOID *Interface = nullptr;
  mShell = nullptr;
  mShellOpenedOnImage = FALSE;
  mShellParametersOpened = FALSE;
  mShellEnvironment = nullptr;
  mShellInterface = nullptr;
  // The protocol on the image itself is preferred; any instance in the system is the fallback.
  if (gBS->OpenProtocol(ImageHandle, &gEfiShellProtocolGuid, &Interface, ImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS) {
    mShell = static_cast<EFI_SHELL_PROTOCOL *>(Interface);
    mShellOpenedOnImage = TRUE;
  } else if (gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, &Interface) == EFI_SUCCESS) {
    mShell = static_cast<EFI_SHELL_PROTOCOL *>(Interface);
  }
  // Only the fact of the open is kept; ParseShellCommandLine fetches the interface again through
  // HandleProtocol.
  if (gBS->OpenProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, &Interface, ImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS)
    mShellParametersOpened = TRUE;
  // An EFI 1.1 shell offers the same through its environment and the
  // interface on the image.
  if (mShell == nullptr || !mShellParametersOpened) {
    // Looked up when either half is missing, so an old environment can be bound next to a UEFI
    // Shell protocol. ConvertPath and the page-break code try mShell first.
    mShellEnvironment = LocateOrNone<EFI_SHELL_ENVIRONMENT2>(gEfiShellEnvironment2Guid);
    if (gBS->OpenProtocol(ImageHandle, &gEfiShellInterfaceGuid, &Interface, ImageHandle, nullptr,
                          EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS)
      mShellInterface = static_cast<EFI_SHELL_INTERFACE *>(Interface);
  }
  mCollation = nullptr;
  if (gBS->LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, nullptr, &Interface) == EFI_SUCCESS)
    mCollation = static_cast<EFI_UNICODE_COLLATION_PROTOCOL *>(Interface);
}

// Closes with the same handle and agent as the opens in ShellSupportBind. The pointers are cleared
// afterwards because they may no longer be used.
VOID ShellSupportRelease(EFI_HANDLE ImageHandle) {
  if (mShellOpenedOnImage) gBS->CloseProtocol(ImageHandle, &gEfiShellProtocolGuid, ImageHandle, nullptr);
  if (mShellParametersOpened) gBS->CloseProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, ImageHandle, nullptr);
  if (mShellInterface != nullptr) gBS->CloseProtocol(ImageHandle, &gEfiShellInterfaceGuid, ImageHandle, nullptr);
  mShellEnvironment = nullptr;
  mShellInterface = nullptr;
  mShell = nullptr;
  mShellOpenedOnImage = FALSE;
  mShellParametersOpened = FALSE;
  mCollation = nullptr;
}

// Turns *Path into *DevicePath: in shell mode the shell's file-path mapping
// first, then the text form. The text is freed once converted.
EFI_STATUS ConvertPath(BOOLEAN ShellMode, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText, CHAR16 **Path,
                       EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  *DevicePath = nullptr;
  // A path that was not given is no error: the device path stays null, as for a missing -d or -f.
  if (*Path == nullptr) return EFI_SUCCESS;
  if (ShellMode && mShell != nullptr && mShell->GetDevicePathFromFilePath != nullptr)
    *DevicePath = mShell->GetDevicePathFromFilePath(*Path);
  else if (ShellMode && mShellEnvironment != nullptr && mShellEnvironment->NameToPath != nullptr)
    *DevicePath = mShellEnvironment->NameToPath(*Path);
  // Reached outside shell mode and also when the shell's mapping gave nothing, so a device path
  // written as text works in both modes.
  if (*DevicePath == nullptr) *DevicePath = FromText->ConvertTextToDevicePath(*Path);
  // The text is kept on this path, and LoaderArgumentsFree releases it later.
  if (*DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  FreePool(*Path);
  *Path = nullptr;
  return EFI_SUCCESS;
}

// Formats into a line of the console print's length and hands it to Sink.
UINTN PrintLineV(VOID (*Sink)(const CHAR16 *Text), const CHAR16 *Format, VA_LIST Marker) {
  CHAR16 Buffer[ConsolePrintCharacters + 1];
  // The size is passed in bytes, terminator included. Longer output is cut, and the returned
  // length counts characters without the terminator.
  UINTN Length = UnicodeFormatV(Buffer, sizeof(Buffer), Format, Marker);
  Sink(Buffer);
  return Length;
}

VOID ConsoleSink(const CHAR16 *Text) {
  if (gST != nullptr && gST->ConOut != nullptr) gST->ConOut->OutputString(gST->ConOut, Text);
}

}  // namespace

UINTN KernstartConsolePrint(const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = PrintLineV(ConsoleSink, Format, Marker);
  VA_END(Marker);
  return Length;
}

// While this is null KernstartDebugPrint drops its text. A sink must use or copy the text before
// it returns, because the buffer is on PrintLineV's stack.
VOID (*gKernstartDebugSink)(const CHAR16 *Text) = nullptr;

VOID KernstartDebugPrint(const CHAR16 *Format, ...) {
  if (gKernstartDebugSink == nullptr) return;
  VA_LIST Marker;
  VA_START(Marker, Format);
  PrintLineV(gKernstartDebugSink, Format, Marker);
  VA_END(Marker);
}

// Formats the string for StringId with the extra arguments, which must match the format codes in
// that string.
EFI_STATUS PrintLoaderMessage(const CHAR8 *Language, UINTN StringId, ...) {
  CHAR16 *Text = KernstartGetString(Language, StringId);
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16 Message[MessageCharacters + 1];
  VA_LIST Marker;
  VA_START(Marker, StringId);
  UnicodeFormatV(Message, sizeof(Message), Text, Marker);
  VA_END(Marker);
  FreePool(Text);
  // Printed through %s so that a percent sign in an inserted argument is not taken for a format
  // code again.
  KernstartConsolePrint(u"%s", Message);
  return EFI_SUCCESS;
}

// Prints the text line by line because one console print holds only ConsolePrintCharacters. Lines
// split at CR LF; a lone CR or LF stays inside its line.
VOID PrintUsageText(const CHAR8 *Language) {
  CHAR16 *String = KernstartGetString(Language, STR_USAGE);
  if (String == nullptr) return;
  const CHAR16 *Text = String;
  CHAR16 Line[ConsolePrintCharacters + 1];
  while (*Text != 0) {
    UINTN Length = 0;
    while (Text[Length] != 0 && !(Text[Length] == u'\r' && Text[Length + 1] == u'\n')) ++Length;
    // Only the printed part is limited; Text still moves on by the full Length, so the rest of an
    // overlong line is dropped.
    UINTN Kept = Length < ConsolePrintCharacters ? Length : ConsolePrintCharacters;
    CopyMem(Line, Text, Kept * sizeof(CHAR16));
    Line[Kept] = 0;
    KernstartConsolePrint(u"%s\r\n", Line);
    Text += Length;
    // The scan stopped either at the terminator or at a CR LF, and only the latter is skipped. For
    // "ab\r\ncd" Text moves by 2 and then 2 more, to "cd".
    if (*Text != 0) Text += 2;
  }
  FreePool(String);
}

// On failure Arguments is empty again and needs no further release. *PageBreak is set before the
// positionals are checked, so it can be TRUE even when the result is an error.
EFI_STATUS ParseShellArguments(UINTN Argc, CHAR16 *const *Argv, LOADER_ARGUMENTS *Arguments, BOOLEAN *PageBreak) {
  LoaderArgumentsInit(Arguments);
  *PageBreak = FALSE;
  SHELL_CHECK_PACKAGE Package;
  const CHAR16 *Offending = nullptr;
  EFI_STATUS Status = ShellParse(Argc, Argv, &Package, &Offending);
  if (EFI_ERROR(Status)) {
    if (Status == EFI_VOLUME_CORRUPTED && Offending != nullptr)
      PrintLoaderMessage(nullptr, STR_INVALID_PARAMETER, Offending);
    // The items parsed before the error are still allocated.
    FreePool(Package.Items);
    return Status;
  }
  *PageBreak = ShellFindFlag(&Package, u"-b") != nullptr;
  Status = ShellArgumentsToLoader(&Package, Arguments);
  // Arguments holds its own copies by now, so the items can go.
  FreePool(Package.Items);
  if (EFI_ERROR(Status)) LoaderArgumentsFree(Arguments);
  return Status;
}

EFI_STATUS ParseShellCommandLine(EFI_HANDLE ImageHandle, LOADER_ARGUMENTS *Arguments) {
  LoaderArgumentsInit(Arguments);
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  UINTN Argc = 0;
  CHAR16 **Argv = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, reinterpret_cast<VOID **>(&Parameters));
  if (Status == EFI_SUCCESS) {
    Argc = Parameters->Argc;
    Argv = Parameters->Argv;
  } else if (mShellInterface != nullptr) {
    // The EFI 1.1 shell keeps its arguments in the interface that ShellSupportBind found on the
    // image.
    Argc = mShellInterface->Argc;
    Argv = mShellInterface->Argv;
  } else {
    return Status;
  }
  BOOLEAN PageBreak = FALSE;
  Status = ParseShellArguments(Argc, Argv, Arguments, &PageBreak);
  // -b takes effect once the command line parsed, whatever follows.
  if (PageBreak && mShell != nullptr && mShell->EnablePageBreak != nullptr)
    mShell->EnablePageBreak();
  else if (PageBreak && mShellEnvironment != nullptr && mShellEnvironment->EnablePageBreak != nullptr)
    mShellEnvironment->EnablePageBreak(SHELL_DEFAULT_INIT_ROW, FALSE);
  return Status;
}

// Gathers the arguments, turns the paths into device paths, narrows the command line, finds the
// memory base and starts the kernel. Once the strings are registered, every way out goes through
// Exit.
EFI_STATUS LoaderMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)SystemTable;
  VOID *Interface = nullptr;
  if (gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, &Interface) != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *>(Interface);
  if (KernstartRegisterStrings(ImageHandle) != EFI_SUCCESS) return EFI_NOT_FOUND;

  LOADER_ARGUMENTS Arguments;
  LoaderArgumentsInit(&Arguments);
  // Set to null ahead of the first goto, because Exit frees all four and C++ does not allow a jump
  // past an initialisation into its scope.
  EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath = nullptr;
  CHAR8 *AsciiCommandLine = nullptr;

  // Started by a shell: the UEFI Shell's parameters on the image, or an EFI
  // 1.1 shell's interface.
  BOOLEAN ShellMode = gBS->HandleProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, &Interface) == EFI_SUCCESS ||
                      mShellInterface != nullptr;
  EFI_STATUS Status =
      ShellMode ? ParseShellCommandLine(ImageHandle, &Arguments) : ParseLoadOptions(ImageHandle, &Arguments);
  if (EFI_ERROR(Status)) goto Exit;

  Status = ConvertPath(ShellMode, FromText, &Arguments.KernelPath, &KernelDevicePath);
  // Each conversion runs only if the one before succeeded, so the first error is the one reported.
  if (!EFI_ERROR(Status)) Status = ConvertPath(ShellMode, FromText, &Arguments.FdtPath, &FdtDevicePath);
  if (!EFI_ERROR(Status)) Status = ConvertPath(ShellMode, FromText, &Arguments.InitrdPath, &InitrdDevicePath);
  if (EFI_ERROR(Status)) goto Exit;

  if (Arguments.CommandLine != nullptr) {
    UINTN Length = StrLen(Arguments.CommandLine);
    AsciiCommandLine = static_cast<CHAR8 *>(AllocatePool(Length + 1));
    if (AsciiCommandLine == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      goto Exit;
    }
    // Index runs up to and including Length, which copies the terminator. Only the low byte of
    // each character is kept, so characters above 0xFF are changed: U+0141 becomes 0x41, 'A'.
    for (UINTN Index = 0; Index <= Length; ++Index)
      AsciiCommandLine[Index] = static_cast<CHAR8>(Arguments.CommandLine[Index] & 0xFF);
  }

  {
    // Every placement is relative to the lowest system memory; with none
    // found it would be all ones and every address would wrap.
    LIST_ENTRY ResourceList;
    Status = CollectSystemMemory(&ResourceList);
    if (Status == EFI_NOT_FOUND) KernstartDebugPrint(u"ERROR: Did not find any system memory.\n");
    if (EFI_ERROR(Status)) goto Exit;
    EFI_PHYSICAL_ADDRESS SystemMemoryBase = SystemMemoryBaseOf(&ResourceList);
    // Only the lowest address is needed from here on, so the records are released before the
    // kernel start.
    FreeSystemMemory(&ResourceList);

    // A machine type selects the ATAG start, which takes no device tree; the shell parser has
    // already refused -a together with -d.
    if (Arguments.MachineType != MACHINE_TYPE_NONE)
      Status = StartKernelAtag(SystemMemoryBase, KernelDevicePath, InitrdDevicePath, AsciiCommandLine);
    else
      Status = StartKernelFdt(SystemMemoryBase, KernelDevicePath, InitrdDevicePath, FdtDevicePath, AsciiCommandLine);
  }

// Also reached when a kernel start returns. Device paths that were never made are still null here,
// and paths already converted were cleared by ConvertPath.
Exit:
  LoaderArgumentsFree(&Arguments);
  FreePool(KernelDevicePath);
  FreePool(FdtDevicePath);
  FreePool(InitrdDevicePath);
  FreePool(AsciiCommandLine);
  // Must come before the strings are unregistered, since the message text is looked up among them.
  if (EFI_ERROR(Status)) PrintLoaderMessage(nullptr, STR_LOADER_ERROR, Status);
  KernstartUnregisterStrings();
  return Status;
}

extern "C" EFI_STATUS EFIAPI KernstartEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Has to come first: the calls below go through gBS, which this sets up.
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  // The kernel expects the GIC's system-register interface on where it
  // exists; the loader itself wakes cores through the distributor only.
  (void)ArmEnableGicSystemRegisters();
  // Located for the loader's own use; a missing service stops nothing.
  HiiServicesLocate();
  ShellSupportBind(ImageHandle);
  EFI_STATUS Status = LoaderMain(ImageHandle, SystemTable);
  // Runs whatever LoaderMain returned, so no protocol stays open on the image handle.
  ShellSupportRelease(ImageHandle);
  return Status;
}

const KERNSTART_HII_SERVICES *KernstartHiiServices(VOID) { return &mHii; }
