// Declarations shared by the units of the Linux loader.
#pragma once

#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Pi/PiHob.h>
#include <Uefi.h>

// MachineType when no -a was given; 32 bits wide on every target.
#define MACHINE_TYPE_NONE ((UINTN)0xFFFFFFFF)

// Identifiers of the message string package.
enum : UINTN {
  STR_LANGUAGE_NAME = 1,
  STR_INVALID_PARAMETER = 2,
  STR_LOADER_ERROR = 3,
  STR_INVALID_FLAG = 4,
  STR_KERNEL_PATH_MISSING = 5,
  STR_MISSING_FLAG_VALUE = 6,
  STR_ATAG_FDT_CONFLICT = 7,
  STR_USAGE = 8,
};

// The five results of either argument parser. The strings are pool
// allocations owned by the record.
struct LOADER_ARGUMENTS {
  CHAR16 *KernelPath;
  CHAR16 *FdtPath;
  CHAR16 *InitrdPath;
  CHAR16 *CommandLine;
  UINTN MachineType;
};

// A pool copy of the first Length characters of String, terminated.
CHAR16 *KernstartStrnDup(const CHAR16 *String, UINTN Length);
CHAR16 *KernstartStrDup(const CHAR16 *String);

// The UEFI memory map in a pool buffer the caller frees. EFI_OUT_OF_RESOURCES
// when no buffer could be had; another error when the map cannot be read.
EFI_STATUS KernstartGetMemoryMap(UINT8 **Map, UINTN *MapSize, UINTN *DescriptorSize);

// Clears the record; MachineType becomes MACHINE_TYPE_NONE.
VOID LoaderArgumentsInit(LOADER_ARGUMENTS *Arguments);
// Frees the four strings and clears the record as LoaderArgumentsInit does.
VOID LoaderArgumentsFree(LOADER_ARGUMENTS *Arguments);

// The package list under which the message string package is registered.
inline constexpr EFI_GUID gKernstartStringPackageListGuid = {
    0xe35d679d, 0x590d, 0x428e, {0xa8, 0x8c, 0x88, 0xf2, 0xc0, 0x0f, 0x09, 0x9e}};

// The message string package (an HII string package, built at compile
// time): its bytes, for inspection.
const UINT8 *KernstartStringPackage(UINTN *Size);
// Registers the package with the HII database (NewPackageList, device handle
// ImageHandle); EFI_NOT_FOUND when it cannot be registered.
EFI_STATUS KernstartRegisterStrings(EFI_HANDLE ImageHandle);
// Removes the registered package; nothing when none is registered.
VOID KernstartUnregisterStrings(VOID);
// A pool copy (freed by the caller) of string StringId fetched through the
// HII string protocol for a language (null: the platform's current one; the
// package's one language, "en-US", is the best match for any); null when
// the package is not registered or the string cannot be had.
CHAR16 *KernstartGetString(const CHAR8 *Language, UINTN StringId);

// Console output through the system table's text output; the formatted
// text is cut at 320 characters.
UINTN KernstartConsolePrint(const CHAR16 *Format, ...);
// The debug log: diagnostics that the console never shows. It is off until
// a platform sets the sink (kernstart-host --debug does), which then gets
// each formatted line, cut at 320 characters.
extern VOID (*gKernstartDebugSink)(const CHAR16 *Text);
VOID KernstartDebugPrint(const CHAR16 *Format, ...);
// Formats the message StringId with the arguments into 79 characters (a
// longer result is cut) and prints it. EFI_OUT_OF_RESOURCES when the string
// cannot be found.
EFI_STATUS PrintLoaderMessage(const CHAR8 *Language, UINTN StringId, ...);
// Prints the usage text line by line; nothing when the string is missing.
VOID PrintUsageText(const CHAR8 *Language);

// Splits the next argument off a boot-manager load-option string: spaces
// separate arguments, double quotes group, a caret takes the next character
// literally. EFI_SUCCESS with a pool copy in *Argument and *Cursor on the
// character that ended it; EFI_NOT_FOUND (cursor unchanged) when no
// character was copied; EFI_OUT_OF_RESOURCES.
EFI_STATUS NextLoadOptionArgument(const CHAR16 **Cursor, CHAR16 **Argument);

// Boot-manager mode over the raw load-option bytes: at most
// LoadOptionsSize / 2 characters are read, up to the first NUL.
EFI_STATUS ParseLoadOptionString(const VOID *LoadOptions, UINTN LoadOptionsSize, LOADER_ARGUMENTS *Arguments);
// Boot-manager mode: the load options of the image's loaded-image protocol.
EFI_STATUS ParseLoadOptions(EFI_HANDLE ImageHandle, LOADER_ARGUMENTS *Arguments);

// Shell mode over Argv (Argv[0] is the command name). *PageBreak tells
// whether -b asked for the shell's page-break mode.
EFI_STATUS ParseShellArguments(UINTN Argc, CHAR16 *const *Argv, LOADER_ARGUMENTS *Arguments, BOOLEAN *PageBreak);
// Shell mode: the arguments of the image's shell-parameters protocol.
EFI_STATUS ParseShellCommandLine(EFI_HANDLE ImageHandle, LOADER_ARGUMENTS *Arguments);

// The boot flow: each returns only with a failure status. ATAG boots are
// refused with EFI_UNSUPPORTED.
EFI_STATUS StartKernelFdt(EFI_PHYSICAL_ADDRESS SystemMemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                          EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath, EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath,
                          const CHAR8 *CommandLine);
EFI_STATUS StartKernelAtag(EFI_PHYSICAL_ADDRESS SystemMemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                           EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath, const CHAR8 *CommandLine);

// The whole application after the library set-up.
EFI_STATUS LoaderMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The HII services the library set-up located; a member is null when the
// firmware has no such service.
struct EFI_HII_STRING_PROTOCOL;
struct EFI_HII_DATABASE_PROTOCOL;
struct EFI_HII_CONFIG_ROUTING_PROTOCOL;
struct EFI_HII_FONT_PROTOCOL;
struct EFI_HII_IMAGE_PROTOCOL;
struct KERNSTART_HII_SERVICES {
  EFI_HII_STRING_PROTOCOL *String;
  EFI_HII_DATABASE_PROTOCOL *Database;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *ConfigRouting;
  EFI_HII_FONT_PROTOCOL *Font;
  EFI_HII_IMAGE_PROTOCOL *Image;
};
const KERNSTART_HII_SERVICES *KernstartHiiServices(VOID);

// The image entry: library set-up, LoaderMain, tear-down.
extern "C" EFI_STATUS EFIAPI KernstartEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// One range of system memory; the list is a LIST_ENTRY head of these.
struct MEMORY_RANGE_RECORD {
  LIST_ENTRY Link;
  UINT64 PhysicalStart;
  UINT64 ResourceLength;
};

// Builds the list of system-memory ranges from the resource-descriptor HOBs
// of system memory, or, when they give none (firmware without a HOB list),
// from the RAM descriptors of the UEFI memory map. EFI_NOT_FOUND when both
// give nothing (the list stays empty), EFI_OUT_OF_RESOURCES when a record
// cannot be allocated (the list is emptied).
EFI_STATUS CollectSystemMemory(LIST_ENTRY *ResourceList);
// Adds one descriptor to the list, joining it with the records it touches;
// a joined record moves to the end of the list.
EFI_STATUS MergeSystemMemoryDescriptor(LIST_ENTRY *ResourceList, const EFI_HOB_RESOURCE_DESCRIPTOR *Descriptor);
EFI_STATUS MergeSystemMemoryRange(LIST_ENTRY *ResourceList, UINT64 PhysicalStart, UINT64 ResourceLength);
// The smallest start in the list; all ones for an empty list.
UINT64 SystemMemoryBaseOf(const LIST_ENTRY *ResourceList);
VOID FreeSystemMemory(LIST_ENTRY *ResourceList);

// The base of the PL011 UART that carries the timing report, a build
// setting of the platform the image is built for.
#ifndef KERNSTART_SERIAL_PORT_BASE
#error "KERNSTART_SERIAL_PORT_BASE is a build setting (Kernstart/CMakeLists.txt)"
#endif
inline constexpr UINTN SerialPortBase = KERNSTART_SERIAL_PORT_BASE;

// One measured boot phase of the performance log.
struct TIMING_ENTRY {
  const CHAR8 *Token;
  UINT64 StartTimeStamp;
  UINT64 EndTimeStamp;
};

// Writes bytes to the UART at SerialPortBase, waiting while its transmit
// FIFO is full. Uses no firmware service.
VOID SerialPortWriteBytes(const CHAR8 *Buffer, UINTN Length);
// Writes the report of the PEI, DXE and BDS entries among Entries for a
// counter of Frequency Hz that runs from CounterStart to CounterEnd. A
// frequency of 0 reports 0 ms.
VOID WriteTimingReport(const TIMING_ENTRY *Entries, UINTN Count, UINT64 Frequency, UINT64 CounterStart,
                       UINT64 CounterEnd);
// The report of the firmware's performance log, which records nothing in
// this system, for the generic timer.
VOID PrintTimingReport(VOID);
