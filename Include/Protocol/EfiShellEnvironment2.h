// The EFI 1.1 shell's environment services, located anywhere in the
// system. Only the members up to NameToPath are laid out by name; the
// services this system does not call are opaque pointers of their slots.
#pragma once

#include <Protocol/DevicePath.h>
#include <Uefi/UefiBaseType.h>

#define SHELL_ENVIRONMENT_PROTOCOL_GUID                                            \
  {                                                                                \
    0x47c7b221, 0xc42a, 0x11d2, { 0x8e, 0x57, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } \
  }
inline constexpr EFI_GUID gEfiShellEnvironment2Guid = SHELL_ENVIRONMENT_PROTOCOL_GUID;

// StartRow of EnablePageBreak for the shell's own default.
#define SHELL_DEFAULT_INIT_ROW 1

typedef VOID(EFIAPI *SHELLENV_ENABLE_PAGE_BREAK)(INT32 StartRow, BOOLEAN AutoWrap);
// A new device path (pool memory of the caller) for a shell file name, or
// none.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *SHELLENV_NAME_TO_PATH)(CHAR16 *Path);

struct EFI_SHELL_ENVIRONMENT2 {
  // Execute, AddCmd, AddProt, GetProt, CurDir, FileMetaArg, FreeFileList,
  // NewShell, BatchIsActive, FreeResources.
  VOID *Services1[10];
  EFI_GUID SESGuid;
  UINT32 MajorVersion;
  UINT32 MinorVersion;
  SHELLENV_ENABLE_PAGE_BREAK EnablePageBreak;
  // DisablePageBreak, GetPageBreak, SetKeyFilter, GetKeyFilter,
  // GetExecutionBreak, IncrementShellNestingLevel, DecrementShellNestingLevel,
  // IsRootShell, CloseConsoleProxy.
  VOID *Services2[9];
  // The handle enumerator (six services) and the protocol-info enumerator
  // (four), held in place.
  VOID *HandleEnumerator[6];
  VOID *ProtocolInfoEnumerator[4];
  // GetDeviceName, GetShellMode, SetShellMode.
  VOID *Services3[3];
  SHELLENV_NAME_TO_PATH NameToPath;
  // GetFsName, FileMetaArgNoWildCard, DelDupFileArg, GetFsDevicePath.
  VOID *Services4[4];
};
