// The loader's message string package: one language, en-US.
#include "Kernstart.h"

namespace {

// The text device path of the example volume fs2: in the usage text.
#define EXAMPLE_VOLUME u"VenHw(091C0E28-558E-4529-B21F-6E57469EA7B9)"

constexpr const CHAR16 UsageText[] =
    u"USAGE:\r\n"
    u"Kernstart KernelPath [-f InitrdPath] [-a | -d FdtPath] [-c CommandLine]\r\n"
    u"\r\n"
    u" -f  Path to the RAM root file system.\r\n"
    u" -a  Indicate a Linux kernel with ATAG support.\r\n"
    u" -b  Path to the Flat Device Tree.\r\n"
    u" -c  Linux Kernel command line.\r\n"
    u"\r\n"
    u"The 'Kernstart.efi' application boots Linux kernel images, with or without\r\n"
    u"an EFI boot stub (the kernel documents its stub in the file\r\n"
    u"Documentation/admin-guide/efi-stub.rst of its sources).\r\n"
    u"It can be called from the EFI Shell or during the boot device selection\r\n"
    u"phase.\r\n"
    u"When it is called during the boot device selection phase, every path must\r\n"
    u"be a device path in text form.\r\n"
    u"When it is called from the EFI Shell, the usual alias and variable\r\n"
    u"substitutions apply, and each path may be a shell file path or a device\r\n"
    u"path in text form; the shell file path is tried first.\r\n"
    u"\r\n"
    u"EXAMPLES:\r\n"
    u"Boot the kernel 'Image' with a console command line, the device tree\r\n"
    u"'fdt.dtb' and the RAM disk 'ramdisk.img', all on the volume 'fs2:':\r\n"
    u"  Shell> Kernstart fs2:\\Image -d fs2:\\fdt.dtb -f fs2:\\ramdisk.img -c \"console=ttyAMA0,115200\"\r\n"
    u"The same from the 'fs2:\\>' prompt:\r\n"
    u"  fs2:\\> Kernstart Image -d fdt.dtb -f ramdisk.img -c \"console=ttyAMA0,115200\"\r\n"
    u"The same from the boot manager, with text device paths of that volume:\r\n"
    u"  " EXAMPLE_VOLUME u"/Image -d " EXAMPLE_VOLUME u"/fdt.dtb -f " EXAMPLE_VOLUME
    u"/ramdisk.img -c \"console=ttyAMA0,115200\"\r\n"
    u"Boot a kernel with ATAG support for the machine type 2272:\r\n"
    u"  Shell> Kernstart fs2:\\Image -a 2272 -f fs2:\\ramdisk.img -c \"console=ttyAMA0,115200\"\r\n";

constexpr const CHAR16 *const EnglishStrings[] = {
    nullptr,
    u"English",
    u"Invalid parameter : '%s'\r\n",
    u"Linux boot loader error - %r.\r\n",
    u"Invalid flag or flag value '%c%c'.\r\n",
    u"Path to the Linux kernel not defined.\r\n",
    u"Missing value for flag '-%c'\r\n",
    u"The Linux Kernel can not have both ATAG and FDT support.\r\n",
    UsageText,
};

BOOLEAN StringsRegistered = FALSE;

} // namespace

EFI_STATUS KernstartRegisterStrings(EFI_HANDLE ImageHandle) {
  (void)ImageHandle;
  StringsRegistered = TRUE;
  return EFI_SUCCESS;
}

VOID KernstartUnregisterStrings(VOID) { StringsRegistered = FALSE; }

const CHAR16 *KernstartGetString(const CHAR8 *Language, UINTN StringId) {
  // Whatever language is asked for, en-US is the package's best match.
  (void)Language;
  if (!StringsRegistered || StringId >= sizeof(EnglishStrings) / sizeof(EnglishStrings[0])) return nullptr;
  return EnglishStrings[StringId];
}
