// The loader's message string package: one language, en-US.
#include "Kernstart.h"

#include <Library/HiiLib.h>
#include <Library/HiiPackageBuilder.h>

namespace {

// The text device path of the example volume fs2: in the usage text.
#define EXAMPLE_VOLUME u"VenHw(091C0E28-558E-4529-B21F-6E57469EA7B9)"

// Builds the loader's messages and usage text into a constant string package, registers it with
// the HII database and fetches single strings from it by id. KernstartRegisterStrings stores the
// handle that KernstartGetString looks strings up with, so lookups return null until registration
// succeeds and again after KernstartUnregisterStrings. KernstartStringPackage hands out the same
// package bytes and does not depend on the handle.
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

// The package: one language, en-US, whose name is string 1; the messages
// follow in id order.
constexpr auto StringPackage = HiiBuildPackage<[](HiiPackageWriter &Writer) {
  // Ids come from position alone: a string inserted or moved here shifts the id of those after it,
  // and the ids that callers pass must change to match.
  Writer.BeginStrings("en-US", STR_LANGUAGE_NAME);
  Writer.StringUcs2(u"English");
  Writer.StringUcs2(u"Invalid parameter : '%s'\r\n");
  // The conversions are part of the contract with whoever prints the text: %r takes an EFI_STATUS,
  // %s a CHAR16 string and %c one character.
  Writer.StringUcs2(u"Linux boot loader error - %r.\r\n");
  Writer.StringUcs2(u"Invalid flag or flag value '%c%c'.\r\n");
  Writer.StringUcs2(u"Path to the Linux kernel not defined.\r\n");
  Writer.StringUcs2(u"Missing value for flag '-%c'\r\n");
  Writer.StringUcs2(u"The Linux Kernel can not have both ATAG and FDT support.\r\n");
  // With the language name as string 1, the usage text is string 8.
  Writer.StringUcs2(UsageText);
  Writer.EndStrings();
}>();

// Null means not registered; the lookup and the removal both test for it.
EFI_HII_HANDLE StringsHandle = nullptr;

}  // namespace

// Size is written without a check, so it must not be null. The bytes are static data that the
// caller must not free.
const UINT8 *KernstartStringPackage(UINTN *Size) {
  *Size = StringPackage.Size;
  return StringPackage.Data;
}

EFI_STATUS KernstartRegisterStrings(EFI_HANDLE ImageHandle) {
  const UINT8 *const Packages[] = {StringPackage.Data};
  // A second call replaces the stored handle, so unregister first to keep the earlier one
  // removable.
  StringsHandle = HiiAddPackages(&gKernstartStringPackageListGuid, ImageHandle, Packages, 1);
  return StringsHandle != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

VOID KernstartUnregisterStrings(VOID) {
  if (StringsHandle != nullptr) HiiRemovePackages(StringsHandle);
  // Clearing the handle makes a repeated call harmless and stops later lookups from using a
  // removed package list.
  StringsHandle = nullptr;
}

CHAR16 *KernstartGetString(const CHAR8 *Language, UINTN StringId) {
  // The package's one language, en-US, is the best match for any language
  // asked for; the HII library picks the platform's when the package has it
  // and otherwise the package's first.
  (void)Language;
  // The upper bound keeps the cast below from wrapping: 0x10002 would otherwise fetch string 2.
  if (StringsHandle == nullptr || StringId == 0 || StringId > 0xFFFF) return nullptr;
  return HiiGetString(StringsHandle, static_cast<EFI_STRING_ID>(StringId));
}
