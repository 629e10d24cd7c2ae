// kernstart-host: the Linux loader on the simulated firmware. Host
// directories and disk images are the boot devices, resource HOBs describe
// the memory, and the hand-over is printed instead of jumping:
//
//   kernstart-host [--fs DIR]... [--disk IMAGE] [--fdt FILE] [--memory BASE:SIZE]...
//                  [--cpus N] [--dump-fdt FILE] [--tap NAME] [--var NAME=FILE]... [--debug]
//                  [--fail-alloc N | --fail-alloc-random SEED,RATE]
//                  (--load-options "OPTIONS" | -- ARGUMENTS...)
//
// Shell mode (arguments after "--") names the first --fs directory fs0:, the
// next fs1:, and so on; boot-manager mode passes --load-options as the
// image's load options. At the hand-over it prints x0..x3 and the kernel's
// entry, then the bytes the loader wrote to the serial port, and exits 0; a
// loader failure prints the loader's console text and exits 1. --tap puts
// one network controller (MNP, ARP, DHCP4, MTFTP4) on a Linux TAP device
// and prints its device path ("network: MAC(...)") on stderr, so that
// paths below it (IPv4(...)/\FILE) reach a TFTP server; --var stores the
// bytes of FILE as the global variable NAME (a Boot#### option, say).
// Each --disk prints its device path and those of its partitions on stderr
// ("disk: ...", "partition: ..."); --debug turns the loader's debug log on,
// each line on stderr after "debug: ". --fail-alloc makes the loader's n-th
// pool or page allocation fail (--fail-alloc-random: each at a seeded
// rate); a run that fails must leave no pool or pages behind, and the boot
// is then run again without failures, which must reach the hand-over.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <Guid/ConfigurationTables.h>
#include <Guid/CpuInfoTable.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/BlockIo.h>
#include <Pi/PiHob.h>

#include "Kernstart/Kernstart.h"
#include "NetStack/Host/NetStackHost.h"
#include "Platform/Host/HostAllocationFaults.h"
#include "Platform/Host/HostFirmware.h"
#include "Platform/Host/Processor/HostProcessor.h"
#include "Platform/Host/HostProtocols.h"
#include "Platform/Host/Hii/HostHii.h"
#include "Platform/Host/Network/HostNetwork.h"
#include "Platform/Host/Storage/HostStorage.h"

#include <Library/DevicePathLib.h>

#include <libfdt.h>

namespace {

// The simulated physical memory. Under AddressSanitizer the program's low
// memory ends at 0x7fff8000, so the range is halved there.
constexpr UINT64 MemoryBase = 0x40000000;
#if defined(__SANITIZE_ADDRESS__)
constexpr UINT64 MemorySize = 512ull << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr UINT64 MemorySize = 512ull << 20;
#else
constexpr UINT64 MemorySize = 1ull << 30;
#endif
#else
constexpr UINT64 MemorySize = 1ull << 30;
#endif

struct Options {
  std::vector<std::string> FileSystems;
  std::vector<std::string> Disks;
  std::string Fdt;
  std::string DumpFdt;
  std::vector<std::pair<UINT64, UINT64>> Memory;
  UINTN Cpus = 0;
  bool BootManager = false;
  std::u16string LoadOptions;
  std::vector<std::u16string> Arguments;
  std::string Tap;
  std::vector<std::pair<std::string, std::string>> Variables;
  std::string DumpInitrd;
  UINT64 DumpKernelSize = 0;
  std::string DumpKernel;
  bool Debug = false;
  HostAllocationFaultPlan Faults;
};

// The TAP device with a station MAC known before the run, so that device
// paths can name the controller.
class FixedMacWire : public HostWire {
 public:
  explicit FixedMacWire(std::unique_ptr<TapWire> Tap) : Inner(std::move(Tap)) {
    StationMac = {0x02, 0x00, 0x4B, 0x53, 0x00, 0x01};
  }
  bool Send(const uint8_t *Frame, size_t Length) override { return Inner->Send(Frame, Length); }
  bool Receive(HostFrame &Frame) override { return Inner->Receive(Frame); }
  bool MediaPresent() const override { return Inner->MediaPresent(); }
  int Descriptor() const override { return Inner->Descriptor(); }
  // The station must not share the Linux side's MAC; should it, the one
  // TapWire chose (which differs from it) is taken instead.
  void AvoidCollision(const std::string &Device) {
    std::ifstream In("/sys/class/net/" + Device + "/address");
    std::string Linux;
    std::getline(In, Linux);
    char Ours[18];
    std::snprintf(Ours, sizeof(Ours), "%02x:%02x:%02x:%02x:%02x:%02x", StationMac[0], StationMac[1], StationMac[2],
                  StationMac[3], StationMac[4], StationMac[5]);
    if (Linux == Ours) StationMac = Inner->Mac();
  }

 private:
  std::unique_ptr<TapWire> Inner;
};

constexpr const char *UsageText =
    "usage: kernstart-host [OPTION]... (--load-options \"OPTIONS\" | -- ARGUMENTS...)\n"
    "Runs the Linux loader on the simulated firmware and prints the hand-over\n"
    "instead of jumping into the kernel.\n"
    "\n"
    "  -- ARGUMENTS...        shell mode: the loader's command line (KernelPath\n"
    "                         [-f InitrdPath] [-a | -d FdtPath] [-c CommandLine])\n"
    "  --load-options OPTIONS boot-manager mode: the image's load-option string\n"
    "  --fs DIR               a host directory as a file system; the first is fs0:,\n"
    "                         the next fs1:, and so on (repeatable); in text device\n"
    "                         paths fs0: is VenHw(6D1C4A10-3B7E-4F42-9A51-208C7E114D01,\n"
    "                         00000000), fs1: ends in 01000000), and so on\n"
    "  --disk IMAGE           a disk image as a block device (repeatable); its\n"
    "                         device path and each partition's are printed on\n"
    "                         stderr (\"disk: ...\", \"partition: ...\"), the first\n"
    "                         disk's VenHw(6D1C4A10-3B7E-4F42-9A51-208C7E114D02,\n"
    "                         00000000), a partition's that path, then\n"
    "                         HD(N,GPT|MBR,SIGNATURE,START,SIZE); an Android boot\n"
    "                         image is named by a partition's path and /Offset(0x0,0x0)\n"
    "  --fdt FILE             a device tree installed as the firmware's (a file\n"
    "                         without the tree magic is installed as it is)\n"
    "  --memory BASE:SIZE     a system-memory range for the resource HOBs, in HOB\n"
    "                         order (repeatable; default: the simulated memory at\n"
    "                         0x40000000, which grows to cover every range given);\n"
    "                         numbers in C notation with a K, M or G suffix\n"
    "  --cpus N               a processor table of N cores, 4 per cluster\n"
    "  --dump-fdt FILE        write the device tree handed to the kernel\n"
    "  --dump-initrd FILE     write the RAM disk that tree points at\n"
    "  --dump-kernel SIZE:FILE write SIZE bytes from the kernel's entry\n"
    "  --tap NAME             a network controller on the TAP device NAME; its\n"
    "                         device path is printed on stderr (\"network: ...\")\n"
    "  --var NAME=FILE        store FILE's bytes as the global variable NAME\n"
    "                         (repeatable)\n"
    "  --debug                the loader's debug log on stderr (\"debug: ...\")\n"
    "  --fail-alloc N         the loader's N-th pool or page allocation fails; when\n"
    "                         the loader then returns, what it left allocated is\n"
    "                         reported (\"allocation N refused: ...\") and the\n"
    "                         boot runs again without failures\n"
    "  --fail-alloc-random SEED,RATE  each allocation fails with chance RATE\n"
    "                         (0 to 1), drawn from SEED; otherwise as --fail-alloc\n"
    "  -h, --help             this text\n"
    "\n"
    "At the hand-over stdout gets x0 to x3 and the kernel's entry, one\n"
    "\"NAME = 0x...\" line each, then the bytes the loader wrote to the serial\n"
    "port; the loader's console text goes to stderr; the exit status is 0.\n"
    "When the loader returns, its console text goes to stdout, the status it\n"
    "returned to stderr, and the exit status is 1. A bad option exits with 2.\n"
    "A run with failed allocations that returns success or leaves pool or\n"
    "pages allocated exits with 3.\n";

[[noreturn]] void Usage(const char *Problem) {
  std::fprintf(stderr, "kernstart-host: %s\n%s", Problem, UsageText);
  std::exit(2);
}

std::u16string Widen(const std::string &Text) {
  // Arguments are taken as Latin-1: the loader's own text is ASCII.
  std::u16string Out;
  for (unsigned char Character : Text) Out += static_cast<char16_t>(Character);
  return Out;
}

// A number in C notation with an optional K, M or G suffix.
UINT64 Number(const std::string &Text) {
  char *End = nullptr;
  errno = 0;
  unsigned long long Value = std::strtoull(Text.c_str(), &End, 0);
  if (errno != 0 || End == Text.c_str()) Usage(("not a number: " + Text).c_str());
  std::string Suffix = End;
  if (Suffix == "K" || Suffix == "k")
    Value <<= 10;
  else if (Suffix == "M" || Suffix == "m")
    Value <<= 20;
  else if (Suffix == "G" || Suffix == "g")
    Value <<= 30;
  else if (!Suffix.empty())
    Usage(("not a number: " + Text).c_str());
  return Value;
}

Options ParseOptions(int Argc, char **Argv) {
  Options O;
  for (int Index = 1; Index < Argc; ++Index) {
    std::string Option = Argv[Index];
    auto Value = [&]() -> std::string {
      if (Index + 1 >= Argc) Usage((Option + " needs a value").c_str());
      return Argv[++Index];
    };
    if (Option == "--help" || Option == "-h") {
      std::fputs(UsageText, stdout);
      std::exit(0);
    }
    if (Option == "--") {
      for (++Index; Index < Argc; ++Index) O.Arguments.push_back(Widen(Argv[Index]));
      break;
    }
    if (Option == "--fs")
      O.FileSystems.push_back(Value());
    else if (Option == "--disk")
      O.Disks.push_back(Value());
    else if (Option == "--fdt")
      O.Fdt = Value();
    else if (Option == "--dump-fdt")
      O.DumpFdt = Value();
    else if (Option == "--cpus")
      O.Cpus = Number(Value());
    else if (Option == "--tap")
      O.Tap = Value();
    else if (Option == "--dump-initrd")
      O.DumpInitrd = Value();
    else if (Option == "--debug")
      O.Debug = true;
    else if (Option == "--fail-alloc") {
      O.Faults.FailAt = Number(Value());
      if (O.Faults.FailAt == 0) Usage("--fail-alloc counts from 1");
    } else if (Option == "--fail-alloc-random") {
      std::string Spec = Value();
      size_t Comma = Spec.find(',');
      if (Comma == std::string::npos) Usage("--fail-alloc-random takes SEED,RATE");
      O.Faults.Seed = Number(Spec.substr(0, Comma));
      double Rate = std::strtod(Spec.c_str() + Comma + 1, nullptr);
      if (!(Rate > 0 && Rate <= 1)) Usage("the rate of --fail-alloc-random lies above 0, at most 1");
      O.Faults.RatePerMillion = static_cast<UINT32>(std::lround(Rate * 1e6));
    } else if (Option == "--dump-kernel") {
      std::string Dump = Value();
      size_t Colon = Dump.find(':');
      if (Colon == std::string::npos) Usage("--dump-kernel takes SIZE:FILE");
      O.DumpKernelSize = Number(Dump.substr(0, Colon));
      O.DumpKernel = Dump.substr(Colon + 1);
    } else if (Option == "--var") {
      std::string Assignment = Value();
      size_t Equals = Assignment.find('=');
      if (Equals == 0 || Equals == std::string::npos) Usage("--var takes NAME=FILE");
      O.Variables.push_back({Assignment.substr(0, Equals), Assignment.substr(Equals + 1)});
    } else if (Option == "--load-options") {
      O.BootManager = true;
      O.LoadOptions = Widen(Value());
    } else if (Option == "--memory") {
      std::string Range = Value();
      size_t Colon = Range.find(':');
      if (Colon == std::string::npos) Usage("--memory takes BASE:SIZE");
      O.Memory.push_back({Number(Range.substr(0, Colon)), Number(Range.substr(Colon + 1))});
    } else {
      Usage(("unknown option " + Option).c_str());
    }
  }
  if (O.Memory.empty()) O.Memory.push_back({MemoryBase, MemorySize});
  return O;
}

std::vector<UINT8> ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) Usage(("cannot read " + Path).c_str());
  return std::vector<UINT8>(std::istreambuf_iterator<char>(In), {});
}

// A HOB list: the hand-off table, one system-memory descriptor per range,
// the end.
std::vector<uint64_t> HobList(const std::vector<std::pair<UINT64, UINT64>> &Memory) {
  std::vector<UINT8> Bytes;
  auto Append = [&Bytes](const void *Data, size_t Size) {
    const UINT8 *First = static_cast<const UINT8 *>(Data);
    Bytes.insert(Bytes.end(), First, First + Size);
  };
  EFI_HOB_HANDOFF_INFO_TABLE Handoff{};
  Handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(Handoff), 0};
  Handoff.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Append(&Handoff, sizeof(Handoff));
  for (auto [Start, Length] : Memory) {
    EFI_HOB_RESOURCE_DESCRIPTOR Resource{};
    Resource.Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(Resource), 0};
    Resource.ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
    Resource.ResourceAttribute =
        EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_TESTED;
    Resource.PhysicalStart = Start;
    Resource.ResourceLength = Length;
    Append(&Resource, sizeof(Resource));
  }
  EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(End), 0};
  Append(&End, sizeof(End));
  std::vector<uint64_t> Words((Bytes.size() + 7) / 8);
  std::memcpy(Words.data(), Bytes.data(), Bytes.size());
  return Words;
}

std::string Narrow(const CHAR16 *Text) {
  std::string Out;
  for (const CHAR16 *C = Text; C != nullptr && *C != 0; ++C) Out += static_cast<char>(*C);
  return Out;
}

// The text form of a handle's device path, as a user writes it.
std::string PathText(EFI_HANDLE Handle) {
  CHAR16 *Text = ConvertDevicePathToText(DevicePathFromHandle(Handle), FALSE, FALSE);
  std::string Out = Narrow(Text);
  if (Text != nullptr) gBS->FreePool(Text);
  return Out;
}

// The disk's path, then those of the partitions that connecting it makes.
void PrintDiskPaths(EFI_HANDLE Disk) {
  std::string DiskPath = PathText(Disk);
  std::fprintf(stderr, "disk: %s\n", DiskPath.c_str());
  gBS->ConnectController(Disk, nullptr, nullptr, FALSE);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS) return;
  for (UINTN Index = 0; Index < Count; ++Index) {
    std::string Path = PathText(Handles[Index]);
    if (Handles[Index] != Disk && Path.rfind(DiskPath + "/", 0) == 0)
      std::fprintf(stderr, "partition: %s\n", Path.c_str());
  }
  gBS->FreePool(Handles);
}

void DebugLine(const CHAR16 *Text) {
  std::string Line = Narrow(Text);
  while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r')) Line.pop_back();
  std::fprintf(stderr, "debug: %s\n", Line.c_str());
}

std::string DumpFdtPath;
std::string DumpInitrdPath;
std::string DumpKernelPath;
UINT64 DumpKernelBytes = 0;

void DumpBytes(const std::string &Path, UINT64 Address, UINT64 Size) {
  std::ofstream Out(Path, std::ios::binary);
  Out.write(reinterpret_cast<const char *>(static_cast<UINTN>(Address)), static_cast<std::streamsize>(Size));
  if (!Out) {
    std::fprintf(stderr, "kernstart-host: cannot write %s\n", Path.c_str());
    std::_Exit(1);
  }
}

UINT64 ChosenValue(const void *Fdt, const char *Name) {
  int Chosen = fdt_path_offset(Fdt, "/chosen");
  int Length = 0;
  const void *Value = Chosen < 0 ? nullptr : fdt_getprop(Fdt, Chosen, Name, &Length);
  if (Value == nullptr) return 0;
  // Properties are only 4-byte aligned inside the tree.
  if (Length == 4) {
    fdt32_t Cell;
    std::memcpy(&Cell, Value, sizeof(Cell));
    return fdt32_to_cpu(Cell);
  }
  if (Length == 8) {
    fdt64_t Cells;
    std::memcpy(&Cells, Value, sizeof(Cells));
    return fdt64_to_cpu(Cells);
  }
  return 0;
}

bool Failing = false;

void PrintHandover() {
  const HostProcessorState &P = HostProcessor();
  if (Failing) {
    HostAllocationFaultStats Faults = HostAllocationFaultsStats();
    std::fprintf(stderr, "kernstart-host: %llu allocations, %llu refused, and the loader handed over\n",
                 static_cast<unsigned long long>(Faults.Calls), static_cast<unsigned long long>(Faults.Failed));
  }
  std::string Console = HostConsoleText();
  if (!Console.empty()) std::fputs(Console.c_str(), stderr);
  for (int Index = 0; Index < 4; ++Index)
    std::printf("x%d = 0x%016llx\n", Index, static_cast<unsigned long long>(P.X[Index]));
  std::printf("entry = 0x%016llx\n", static_cast<unsigned long long>(P.KernelEntry));
  std::fwrite(P.SerialBytes.data(), 1, P.SerialBytes.size(), stdout);
  std::fflush(stdout);
  const void *HandedFdt = reinterpret_cast<const void *>(static_cast<UINTN>(P.X[0]));
  if (!DumpInitrdPath.empty()) {
    UINT64 Start = ChosenValue(HandedFdt, "linux,initrd-start");
    UINT64 End = ChosenValue(HandedFdt, "linux,initrd-end");
    DumpBytes(DumpInitrdPath, Start, End > Start ? End - Start : 0);
  }
  if (!DumpKernelPath.empty()) DumpBytes(DumpKernelPath, P.KernelEntry, DumpKernelBytes);
  if (!DumpFdtPath.empty()) {
    const void *Fdt = HandedFdt;
    std::ofstream Out(DumpFdtPath, std::ios::binary);
    Out.write(static_cast<const char *>(Fdt), fdt_totalsize(Fdt));
    if (!Out) {
      std::fprintf(stderr, "kernstart-host: cannot write %s\n", DumpFdtPath.c_str());
      std::_Exit(1);
    }
  }
  std::_Exit(0);
}

}  // namespace

int main(int Argc, char **Argv) {
  Options O = ParseOptions(Argc, Argv);
  DumpFdtPath = O.DumpFdt;
  DumpInitrdPath = O.DumpInitrd;
  DumpKernelPath = O.DumpKernel;
  DumpKernelBytes = O.DumpKernelSize;

  HostFirmwareOptions Firmware;
  Firmware.VirtualClock = false;
  // The simulated memory covers its default range and every range the HOBs
  // describe, so that the loader's placements land in memory.
  UINT64 Low = MemoryBase;
  UINT64 High = MemoryBase + MemorySize;
  for (auto [Start, Length] : O.Memory) {
    if (Length == 0 || Start + Length < Start) continue;
    Low = std::min(Low, Start & ~static_cast<UINT64>(EFI_PAGE_MASK));
    High = std::max(High, (Start + Length + EFI_PAGE_MASK) & ~static_cast<UINT64>(EFI_PAGE_MASK));
  }
  Firmware.MemoryBase = Low;
  Firmware.MemorySize = High - Low;
  if (HostFirmwareStart(Firmware) == nullptr) return 1;
  HostStorageInstall();
  // The loader's messages live in an HII string package.
  HostHiiInstall();
  for (const std::string &Directory : O.FileSystems)
    if (HostStorageAddDirectory(Directory) == nullptr) Usage(("cannot use directory " + Directory).c_str());
  for (const std::string &Image : O.Disks) {
    EFI_HANDLE Disk = HostStorageAddDisk(Image);
    if (Disk == nullptr) Usage(("cannot use disk image " + Image).c_str());
    PrintDiskPaths(Disk);
  }
  if (O.Debug) gKernstartDebugSink = DebugLine;

  for (const auto &[Name, File] : O.Variables) {
    std::vector<UINT8> Data = ReadFile(File);
    std::u16string WideName = Widen(Name);
    if (Data.empty() ||
        gRT->SetVariable(WideName.data(), &gEfiGlobalVariableGuid,
                         EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                         Data.size(), Data.data()) != EFI_SUCCESS)
      Usage(("cannot store variable " + Name).c_str());
  }
  if (!O.Tap.empty()) {
    std::string Error;
    std::unique_ptr<TapWire> Tap = TapWire::Open(O.Tap, &Error);
    if (!Tap) Usage(("cannot use TAP device " + O.Tap + ": " + Error).c_str());
    auto Wire = std::make_shared<FixedMacWire>(std::move(Tap));
    Wire->AvoidCollision(O.Tap);
    // The NIC alone, with the network drivers loaded and bound to it as a
    // firmware's dispatcher and boot manager would; they stay for the run.
    EFI_HANDLE Controller = nullptr;
    std::vector<EFI_HANDLE> NetImages;
    if (HostNetworkAddController(Wire, &Controller) != EFI_SUCCESS ||
        NetStackHostLoad(NetStackHostAll, &NetImages) != EFI_SUCCESS || NetStackHostConnect(Controller) != EFI_SUCCESS)
      Usage(("cannot use TAP device " + O.Tap).c_str());
    std::fprintf(stderr, "network: %s\n", PathText(Controller).c_str());
  }

  std::vector<uint64_t> Hobs = HobList(O.Memory);
  HostInstallConfigurationTable(&gEfiHobListGuid, Hobs.data());
  std::vector<CPU_INFO_ENTRY> Cores(O.Cpus);
  CPU_INFO_TABLE CpuTable{};
  if (O.Cpus != 0) {
    for (UINTN Index = 0; Index < O.Cpus; ++Index) {
      Cores[Index].ClusterId = static_cast<UINT32>(Index / 4);
      Cores[Index].CoreId = static_cast<UINT32>(Index % 4);
    }
    CpuTable.EntryCount = O.Cpus;
    CpuTable.Entries = Cores.data();
    HostInstallConfigurationTable(&gCpuInfoTableGuid, &CpuTable);
  }
  std::vector<UINT8> FirmwareFdt;
  if (!O.Fdt.empty()) {
    FirmwareFdt = ReadFile(O.Fdt);
    // A file that is no tree at all is installed as it is (with a whole
    // header's room), so that the loader's own check reports it; a tree
    // whose header claims more than the file holds would be read past it.
    if (FirmwareFdt.size() < sizeof(struct fdt_header)) FirmwareFdt.resize(sizeof(struct fdt_header));
    const void *Header = FirmwareFdt.data();
    if (fdt_magic(Header) == FDT_MAGIC && fdt_totalsize(Header) > FirmwareFdt.size())
      Usage(("not a whole device tree: " + O.Fdt).c_str());
    HostInstallConfigurationTable(&gFdtTableGuid, FirmwareFdt.data());
  }

  auto Boot = [&O]() {
    EFI_HANDLE Image = nullptr;
    EFI_STATUS Status = HostLoadImage(KernstartEntry, O.BootManager ? O.LoadOptions.c_str() : nullptr, &Image, nullptr,
                                      nullptr, HostImageKind::Application);
    if (Status == EFI_SUCCESS && !O.BootManager) {
      std::vector<std::u16string> ShellArgv = {u"Kernstart"};
      ShellArgv.insert(ShellArgv.end(), O.Arguments.begin(), O.Arguments.end());
      Status = HostShellSetArguments(Image, ShellArgv);
    }
    if (Status != EFI_SUCCESS) {
      std::fprintf(stderr, "kernstart-host: the loader image cannot be set up (0x%llx)\n",
                   static_cast<unsigned long long>(Status));
      std::exit(1);
    }
    HostProcessor().UartBase = SerialPortBase;
    HostProcessor().OnHandover = PrintHandover;
    if (Failing) HostAllocationFaultsStart(O.Faults);
    Status = HostStartImage(Image);
    HostAllocationFaultsPause();
    return Status;
  };
  Failing = O.Faults.FailAt != 0 || O.Faults.RatePerMillion != 0;
  EFI_STATUS Status;
  if (Failing) {
    // Pages are counted from before the image exists, pool likewise.
    HostAllocationFaultsStart({});
    HostPoolStats Before = HostPoolOutstanding();
    Status = Boot();
    HostPoolStats After = HostPoolOutstanding();
    HostAllocationFaultStats Faults = HostAllocationFaultsStats();
    UINT64 Blocks = After.Count > Before.Count ? After.Count - Before.Count : 0;
    UINT64 Bytes = After.Bytes > Before.Bytes ? After.Bytes - Before.Bytes : 0;
    std::fputs(HostConsoleText().c_str(), stderr);
    HostConsoleTextClear();
    std::fprintf(stderr,
                 "kernstart-host: allocation %llu refused: the loader returned 0x%llx after %llu allocations, "
                 "leaving %llu bytes in %llu pool blocks and %llu pages\n",
                 static_cast<unsigned long long>(O.Faults.FailAt), static_cast<unsigned long long>(Status),
                 static_cast<unsigned long long>(Faults.Calls), static_cast<unsigned long long>(Bytes),
                 static_cast<unsigned long long>(Blocks), static_cast<unsigned long long>(Faults.PagesOutstanding));
    // A failure must be reported as one, and must leave nothing behind.
    if (Status == EFI_SUCCESS || Blocks != 0 || Bytes != 0 || Faults.PagesOutstanding != 0) return 3;
    Failing = false;
  }
  Status = Boot();
  std::fputs(HostConsoleText().c_str(), stdout);
  std::fprintf(stderr, "kernstart-host: the loader returned 0x%llx\n", static_cast<unsigned long long>(Status));
  return 1;
}
