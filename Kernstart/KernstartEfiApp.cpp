// Boot-manager mode: the arguments come as the loaded image's load options.
#include "Kernstart.h"

#include <Library/BaseLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/LoadedImage.h>

namespace {

// Matches a dash plus exactly one more character: "-c" passes, while "-" and "-cx" do not. The
// tests run left to right and stop at the terminator, so a short string is never read past its
// end.
BOOLEAN IsFlagForm(const CHAR16 *Argument) { return Argument[0] == u'-' && Argument[1] != 0 && Argument[2] == 0; }

// The slot takes ownership of Value, so the caller must not free it afterwards. When a flag is
// repeated, the last value wins.
VOID ReplaceString(CHAR16 **Slot, CHAR16 *Value) {
  FreePool(*Slot);
  *Slot = Value;
}

// Parses the terminated option string Options.
EFI_STATUS ParseOptionText(const CHAR16 *Options, LOADER_ARGUMENTS *Arguments) {
  const CHAR16 *Cursor = Options;
  CHAR16 *Argument = nullptr;
  EFI_STATUS Status = NextLoadOptionArgument(&Cursor, &Argument);
  // Options made only of spaces end up here, since no character was copied.
  if (Status == EFI_NOT_FOUND) {
    PrintUsageText(nullptr);
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(Status)) return Status;
  // The kernel path has to come first, so a flag in its place means that it was left out.
  if (IsFlagForm(Argument)) {
    PrintLoaderMessage(nullptr, STR_KERNEL_PATH_MISSING);
    FreePool(Argument);
    return EFI_NOT_FOUND;
  }
  // The record owns the path from here on. Later error returns leave it there, and
  // ParseLoadOptionString frees it.
  Arguments->KernelPath = Argument;

  BOOLEAN SeenAtag = FALSE;
  BOOLEAN SeenFdt = FALSE;
  while (*Cursor != 0) {
    CHAR16 *Flag = nullptr;
    Status = NextLoadOptionArgument(&Cursor, &Flag);
    // A trailing run of spaces, or an empty quoted argument, ends the list.
    if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(Status)) return Status;
    if (!IsFlagForm(Flag)) {
      // A one-character argument's second character is its terminator,
      // which the %c conversion prints as nothing.
      PrintLoaderMessage(nullptr, STR_INVALID_FLAG, (UINTN)Flag[0], (UINTN)Flag[1]);
      FreePool(Flag);
      return EFI_INVALID_PARAMETER;
    }
    // The letter outlives the flag's text because the messages and the switch below still need it.
    CHAR16 Letter = Flag[1];
    FreePool(Flag);

    CHAR16 *Value = nullptr;
    Status = NextLoadOptionArgument(&Cursor, &Value);
    if (Status == EFI_NOT_FOUND) {
      PrintLoaderMessage(nullptr, STR_MISSING_FLAG_VALUE, (UINTN)Letter);
      return EFI_INVALID_PARAMETER;
    }
    if (EFI_ERROR(Status)) return Status;
    // For "-c -d tree" the value of c would be "-d", so c is reported as lacking its value.
    if (IsFlagForm(Value)) {
      PrintLoaderMessage(nullptr, STR_MISSING_FLAG_VALUE, (UINTN)Letter);
      FreePool(Value);
      return EFI_INVALID_PARAMETER;
    }

    switch (Letter) {
      case u'a':
        if (SeenFdt) {
          PrintLoaderMessage(nullptr, STR_ATAG_FDT_CONFLICT);
          FreePool(Value);
          return EFI_INVALID_PARAMETER;
        }
        SeenAtag = TRUE;
        Arguments->MachineType = StrDecimalToUintn(Value);
        FreePool(Value);
        break;
      case u'c':
        ReplaceString(&Arguments->CommandLine, Value);
        break;
      case u'd':
        // Stored before the conflict check, so on failure the record already owns the value and no
        // separate free is needed, unlike in the 'a' case.
        ReplaceString(&Arguments->FdtPath, Value);
        if (SeenAtag) {
          PrintLoaderMessage(nullptr, STR_ATAG_FDT_CONFLICT);
          return EFI_INVALID_PARAMETER;
        }
        SeenFdt = TRUE;
        break;
      case u'f':
        ReplaceString(&Arguments->InitrdPath, Value);
        break;
      default:
        // An unknown letter is noticed only after its value was read, so a final "-x" is reported
        // as a missing value instead.
        PrintLoaderMessage(nullptr, STR_INVALID_FLAG, (UINTN)u'-', (UINTN)Letter);
        FreePool(Value);
        return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ParseLoadOptionString(const VOID *LoadOptions, UINTN LoadOptionsSize, LOADER_ARGUMENTS *Arguments) {
  LoaderArgumentsInit(Arguments);
  // Rounds down, so an odd last byte is ignored: 7 bytes give 3 characters.
  UINTN MaxCharacters = LoadOptionsSize / sizeof(CHAR16);
  if (LoadOptions == nullptr || MaxCharacters == 0) {
    PrintUsageText(nullptr);
    return EFI_INVALID_PARAMETER;
  }

  // The options need not be terminated, nor aligned: copy what the size
  // covers, up to the first NUL, and terminate the copy.
  const UINT8 *Bytes = static_cast<const UINT8 *>(LoadOptions);
  CHAR16 *Options = static_cast<CHAR16 *>(AllocatePool((MaxCharacters + 1) * sizeof(CHAR16)));
  if (Options == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Length = 0;
  for (; Length < MaxCharacters; ++Length) {
    // Low byte first: 0x2D then 0x00 gives 0x002D, the dash.
    CHAR16 Character = static_cast<CHAR16>(Bytes[2 * Length] | (Bytes[2 * Length + 1] << 8));
    if (Character == 0) break;
    Options[Length] = Character;
  }
  Options[Length] = 0;

  EFI_STATUS Status = ParseOptionText(Options, Arguments);
  FreePool(Options);
  // A failure may leave some strings already set; freeing them here hands the caller a cleared
  // record.
  if (EFI_ERROR(Status)) LoaderArgumentsFree(Arguments);
  return Status;
}

EFI_STATUS ParseLoadOptions(EFI_HANDLE ImageHandle, LOADER_ARGUMENTS *Arguments) {
  // Done before the lookup so that the record is cleared even when the protocol cannot be had.
  LoaderArgumentsInit(Arguments);
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) return Status;
  return ParseLoadOptionString(LoadedImage->LoadOptions, LoadedImage->LoadOptionsSize, Arguments);
}
