// The EFI 1.1 shell's per-application interface: the command line of an
// application that shell starts, installed on the application's image
// handle (the older form of EFI_SHELL_PARAMETERS_PROTOCOL).
#pragma once

#include <Protocol/LoadedImage.h>
#include <Uefi/UefiBaseType.h>

#define SHELL_INTERFACE_PROTOCOL_GUID                                              \
  {                                                                                \
    0x47c7b223, 0xc42a, 0x11d2, { 0x8e, 0x57, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } \
  }
inline constexpr EFI_GUID gEfiShellInterfaceGuid = SHELL_INTERFACE_PROTOCOL_GUID;

struct EFI_FILE_PROTOCOL;

// Per-argument attributes the shell reports next to Argv.
struct EFI_SHELL_ARG_INFO {
  UINT32 Attributes;
};

struct EFI_SHELL_INTERFACE {
  EFI_HANDLE ImageHandle;
  EFI_LOADED_IMAGE_PROTOCOL *Info;
  // Argv[0] is the command name; redirections are already taken out.
  CHAR16 **Argv;
  UINTN Argc;
  CHAR16 **RedirArgv;
  UINTN RedirArgc;
  EFI_FILE_PROTOCOL *StdIn;
  EFI_FILE_PROTOCOL *StdOut;
  EFI_FILE_PROTOCOL *StdErr;
  EFI_SHELL_ARG_INFO *ArgInfo;
  BOOLEAN EchoOn;
};
