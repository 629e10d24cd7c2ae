// The command line the UEFI Shell hands to an application it starts,
// installed on the application's image handle.
#pragma once

#include <Uefi/UefiBaseType.h>

#define EFI_SHELL_PARAMETERS_PROTOCOL_GUID                                         \
  {                                                                                \
    0x752f3136, 0x4e16, 0x4fdc, { 0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca } \
  }
inline constexpr EFI_GUID gEfiShellParametersProtocolGuid = EFI_SHELL_PARAMETERS_PROTOCOL_GUID;

typedef VOID *SHELL_FILE_HANDLE;

struct EFI_SHELL_PARAMETERS_PROTOCOL {
  // Argv[0] is the command name as typed; every entry is NUL-terminated.
  CHAR16 **Argv;
  UINTN Argc;
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
};
