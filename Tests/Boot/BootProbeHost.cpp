// Runs the boot probe on the simulated firmware exactly as firmware would:
// loaded as an image, started, its console captured. The console text goes
// to stdout so that it can be compared with what U-Boot shows.
#include "BootProbe.h"

#include <Platform/Host/HostFirmware.h>
#include <Platform/Host/HostProtocols.h>

#include <cstdio>

int main() {
  HostFirmwareOptions Options;
  if (HostFirmwareStart(Options) == nullptr) return 2;

  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = HostLoadImage(BootProbeMain, nullptr, &Image);
  if (!EFI_ERROR(Status)) Status = HostStartImage(Image);
  std::string Console = HostConsoleText();
  HostFirmwareStop();

  std::fwrite(Console.data(), 1, Console.size(), stdout);
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "bootprobe-host: the probe returned status 0x%llx\n", (unsigned long long)Status);
    return 1;
  }
  return 0;
}
