// The loader's two argument parsers, its messages and its usage text.
#include "KernstartFixture.h"

#include <Protocol/LoadedImage.h>
#include <Uefi/UefiInternalFormRepresentation.h>
#include <Protocol/ShellParameters.h>

#include <map>
#include <vector>

namespace {

struct Expected {
  EFI_STATUS Status;
  std::u16string Kernel = u"<none>";
  std::u16string Fdt = u"<none>";
  std::u16string Initrd = u"<none>";
  std::u16string CommandLine = u"<none>";
  UINTN MachineType = MACHINE_TYPE_NONE;
  // Console text; "USAGE" stands for the whole usage text.
  std::u16string Console = u"";
};

struct LoadOptionCase {
  const char16_t *Options;
  Expected Want;
};

struct ShellCase {
  std::vector<std::u16string> Argv;
  Expected Want;
};

// A marker, not console text: Check replaces it with the package's usage string, so the cases stay
// short.
constexpr const char16_t *Usage8 = u"USAGE";
const std::u16string None = u"<none>";

// A successful parse must also print nothing, hence the empty console text. The order is kernel,
// tree, initrd, command line, machine type.
Expected Ok(std::u16string Kernel, std::u16string Fdt = None, std::u16string Initrd = None,
            std::u16string CommandLine = None, UINTN MachineType = MACHINE_TYPE_NONE) {
  return {EFI_SUCCESS, Kernel, Fdt, Initrd, CommandLine, MachineType, u""};
}

Expected Fail(EFI_STATUS Status, std::u16string Console) {
  return {Status, None, None, None, None, MACHINE_TYPE_NONE, Console};
}

class KernstartArguments : public KernstartFixture {
 protected:
  // Compares a whole parse with its expectation. Console is matched as a whole, so callers clear
  // it before each parse, and Arguments must not be freed until this returns.
  void Check(EFI_STATUS Status, const LOADER_ARGUMENTS &Arguments, const Expected &Want, const std::string &Label) {
    SCOPED_TRACE(Label);
    EXPECT_EQ(Status, Want.Status);
    EXPECT_EQ(Text(Arguments.KernelPath), Want.Kernel);
    EXPECT_EQ(Text(Arguments.FdtPath), Want.Fdt);
    EXPECT_EQ(Text(Arguments.InitrdPath), Want.Initrd);
    EXPECT_EQ(Text(Arguments.CommandLine), Want.CommandLine);
    EXPECT_EQ(Arguments.MachineType, Want.MachineType);
    std::u16string WantConsole = Want.Console == Usage8 ? PackageString(STR_USAGE) : Want.Console;
    EXPECT_EQ(Narrow(Console), Narrow(WantConsole));
  }
};

// The names carry the ids these strings have in the package, 4, 6 and 7. Two holds what the two %c
// of string 4 print: at most the first two characters of the argument, so foo gives fo.
const std::u16string Msg4(const std::u16string &Two) { return u"Invalid flag or flag value '" + Two + u"'.\r\n"; }
const std::u16string Msg6(char16_t Letter) { return std::u16string(u"Missing value for flag '-") + Letter + u"'\r\n"; }
const std::u16string Msg7 = u"The Linux Kernel can not have both ATAG and FDT support.\r\n";

TEST_F(KernstartArguments, BootManagerOptions) {
  // Boot manager rules these cases pin down: the kernel path comes first, so a leading -d fails; a
  // caret does not join words, so a^ b still splits and b is reported; a number skips leading
  // blanks and zeros and stops at the first other character, so a quoted 0012x with a blank in
  // front gives 12; a repeated flag keeps its last value.
  const LoadOptionCase Cases[] = {
      {u"Image -c \"root=/dev/vda console=ttyAMA0\" -f initrd.img",
       Ok(u"Image", None, u"initrd.img", u"root=/dev/vda console=ttyAMA0")},
      {u"  Image   -d  fdt.dtb  -f initrd", Ok(u"Image", u"fdt.dtb", u"initrd")},
      // A caret takes the next character literally: a quote after it does
      // not start quoting, so the space after it still ends the argument.
      {u"Image -c ^\"ab -f x", Ok(u"Image", None, u"x", u"\"ab")},
      {u"Image -c ^\"a bc", Fail(EFI_INVALID_PARAMETER, Msg4(u"bc"))},
      {u"Image -c a^^b", Ok(u"Image", None, None, u"a^b")},
      {u"Image -c \"a^\"b c\"", Ok(u"Image", None, None, u"a\"b c")},
      {u"Image -c a^ b", Fail(EFI_INVALID_PARAMETER, Msg4(u"b"))},
      // A one-character argument has only one character to show.
      {u"Image x", Fail(EFI_INVALID_PARAMETER, Msg4(u"x"))},
      {u"Image -c v -", Fail(EFI_INVALID_PARAMETER, Msg4(u"-"))},
      {u"Fs^ Path\\Image", Fail(EFI_INVALID_PARAMETER, Msg4(u"Pa"))},
      {u"-d fdt.dtb Image", Fail(EFI_NOT_FOUND, u"Path to the Linux kernel not defined.\r\n")},
      {u"Image -x y", Fail(EFI_INVALID_PARAMETER, Msg4(u"-x"))},
      {u"Image foo bar", Fail(EFI_INVALID_PARAMETER, Msg4(u"fo"))},
      {u"Image -c", Fail(EFI_INVALID_PARAMETER, Msg6(u'c'))},
      {u"Image -c -d", Fail(EFI_INVALID_PARAMETER, Msg6(u'c'))},
      {u"Image -c \"\"", Fail(EFI_INVALID_PARAMETER, Msg6(u'c'))},
      {u"Image -a 2272 -d x", Fail(EFI_INVALID_PARAMETER, Msg7)},
      {u"Image -d x -a 2272", Fail(EFI_INVALID_PARAMETER, Msg7)},
      {u"Image -a 2272 -f initrd", Ok(u"Image", None, u"initrd", None, 2272)},
      {u"Image -a 4294967295", Ok(u"Image", None, None, None, MACHINE_TYPE_NONE)},
      {u"Image -a \" 0012x\"", Ok(u"Image", None, None, None, 12)},
      // Flag letters are case-sensitive here; -b is not the device tree.
      {u"Image -D x", Fail(EFI_INVALID_PARAMETER, Msg4(u"-D"))},
      {u"Image -b fdt.dtb", Fail(EFI_INVALID_PARAMETER, Msg4(u"-b"))},
      {u"Image -c one -c two -f a -f b", Ok(u"Image", None, u"b", u"two")},
      {u"Image -c x   ", Ok(u"Image", None, None, u"x")},
      // An empty quoted argument where a flag would be ends the list.
      {u"Image \"\" -x", Ok(u"Image")},
      {u"", Fail(EFI_INVALID_PARAMETER, Usage8)},
      {u"    ", Fail(EFI_INVALID_PARAMETER, Usage8)},
      {u"\"\"", Fail(EFI_INVALID_PARAMETER, Usage8)},
  };
  for (const LoadOptionCase &Case : Cases) {
    Console.clear();
    std::u16string Options = Case.Options;
    // No field is set here, yet Check reads them and LoaderArgumentsFree runs after failures too,
    // so the parser has to fill the record on every path.
    LOADER_ARGUMENTS Arguments;
    // The size is in bytes and counts the terminator here: Image x has 7 characters, so 8 * 2 = 16
    // bytes.
    EFI_STATUS Status = ParseLoadOptionString(Options.c_str(), (Options.size() + 1) * 2, &Arguments);
    Check(Status, Arguments, Case.Want, Narrow(Options));
    LoaderArgumentsFree(&Arguments);
  }
}

// Load options are raw bytes of a stated size: they need not be terminated
// nor aligned, and a size of 0 means there are none.
TEST_F(KernstartArguments, LoadOptionsAreBoundedBySize) {
  const std::u16string Options = u"Image -c abc";
  {
    // Exactly the characters of "Image -c ab", no terminator behind them:
    // reading one character further is caught by the sanitizer.
    std::vector<char16_t> Unterminated(Options.begin(), Options.begin() + 11);
    LOADER_ARGUMENTS Arguments;
    // 22 bytes are exactly the 11 characters copied, so the value ends at the size and not at a
    // terminator.
    EXPECT_EQ(ParseLoadOptionString(Unterminated.data(), 22, &Arguments), EFI_SUCCESS);
    EXPECT_EQ(Text(Arguments.CommandLine), u"ab");
    LoaderArgumentsFree(&Arguments);
  }
  {
    // An odd size drops the half character; an unaligned start is fine.
    std::vector<UINT8> Bytes(1 + Options.size() * 2);
    std::memcpy(Bytes.data() + 1, Options.data(), Options.size() * 2);
    LOADER_ARGUMENTS Arguments;
    // 2 * 5 + 1 = 11 bytes cover Image and half of the space behind it; the -c that follows lies
    // outside and must not be seen.
    EXPECT_EQ(ParseLoadOptionString(Bytes.data() + 1, 2 * 5 + 1, &Arguments), EFI_SUCCESS);
    EXPECT_EQ(Text(Arguments.KernelPath), u"Image");
    EXPECT_EQ(Text(Arguments.CommandLine), None);
    LoaderArgumentsFree(&Arguments);
  }
  {
    // The array is 11 characters with its final terminator, and sizeof passes all 22 bytes; the
    // parse still has to stop at the inner null, so -c x is not read.
    const char16_t Embedded[] = u"Image\0-c x";
    LOADER_ARGUMENTS Arguments;
    EXPECT_EQ(ParseLoadOptionString(Embedded, sizeof(Embedded), &Arguments), EFI_SUCCESS);
    EXPECT_EQ(Text(Arguments.CommandLine), None);
    LoaderArgumentsFree(&Arguments);
  }
  // One byte holds no whole character, so size 1 must behave like size 0 and print the usage,
  // whatever the pointer leads to.
  for (UINTN Size : {UINTN{0}, UINTN{1}}) {
    Console.clear();
    LOADER_ARGUMENTS Arguments;
    EXPECT_EQ(ParseLoadOptionString(Options.c_str(), Size, &Arguments), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Console, PackageString(STR_USAGE));
  }
}

TEST_F(KernstartArguments, LoadOptionsFromTheLoadedImage) {
  std::u16string Options = u"Image -d fdt.dtb";
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage{};
  LoadedImage.LoadOptions = Options.data();
  // The protocol states a byte count; here it leaves out the terminator, 16 characters giving 32
  // bytes.
  LoadedImage.LoadOptionsSize = static_cast<UINT32>(Options.size() * 2);
  LOADER_ARGUMENTS Arguments;
  // Order matters: before Install the handle has no loaded-image protocol, and the parse must
  // report that instead of reading options.
  EXPECT_EQ(ParseLoadOptions(ImageHandle, &Arguments), EFI_UNSUPPORTED);
  Install(gEfiLoadedImageProtocolGuid, &LoadedImage);
  EXPECT_EQ(ParseLoadOptions(ImageHandle, &Arguments), EFI_SUCCESS);
  EXPECT_EQ(Text(Arguments.FdtPath), u"fdt.dtb");
  LoaderArgumentsFree(&Arguments);
}

// Builds an argv whose entries point into Strings without copying. Strings must outlive the result
// and must not grow or change meanwhile, or the pointers dangle.
std::vector<CHAR16 *> ArgvOf(std::vector<std::u16string> &Strings) {
  std::vector<CHAR16 *> Argv;
  for (std::u16string &String : Strings) Argv.push_back(String.data());
  return Argv;
}

TEST_F(KernstartArguments, ShellCommandLines) {
  // The message text up to and including its opening quote is 21 characters long, which leaves 79
  // - 21 = 58 for the argument: the hyphen and 57 of the 100 letters. The closing quote and line
  // end are lost.
  const std::u16string Long = u"-" + std::u16string(100, u'x');
  // The shell parser answers differently from the load-option one: an unknown flag gives
  // EFI_VOLUME_CORRUPTED, and -a with -d gives EFI_OUT_OF_RESOURCES. The first entry is the
  // program's name and is skipped. Only a full pair of quotes is removed, so a lone quote or a
  // quote without its partner stays in the value. In -d Image the flag consumes the kernel path,
  // so no kernel is left and the usage is printed.
  const ShellCase Cases[] = {
      {{u"Kernstart", u"Image", u"-d", u"fdt.dtb", u"-f", u"initrd", u"-c", u"\"console=ttyAMA0 root=/dev/vda\""},
       Ok(u"Image", u"fdt.dtb", u"initrd", u"console=ttyAMA0 root=/dev/vda")},
      // Flag names are case-insensitive and flags may precede the kernel.
      {{u"Kernstart", u"-D", u"fdt.dtb", u"Image"}, Ok(u"Image", u"fdt.dtb")},
      {{u"Kernstart", u"Image", u"-F", u"initrd", u"-C", u"quiet", u"-A", u"5"},
       Ok(u"Image", None, u"initrd", u"quiet", 5)},
      // -d without a value leaves the firmware's device tree.
      {{u"Kernstart", u"Image", u"-d"}, Ok(u"Image")},
      {{u"Kernstart", u"Image", u"-q"}, Fail(EFI_VOLUME_CORRUPTED, u"Invalid parameter : '-q'\r\n")},
      {{u"Kernstart", u"Image", u"/x"}, Fail(EFI_VOLUME_CORRUPTED, u"Invalid parameter : '/x'\r\n")},
      {{u"Kernstart", u"Image", u"-B"}, Fail(EFI_VOLUME_CORRUPTED, u"Invalid parameter : '-B'\r\n")},
      // The message is cut at 79 characters, its line end with it.
      {{u"Kernstart", u"Image", Long}, Fail(EFI_VOLUME_CORRUPTED, u"Invalid parameter : '" + Long.substr(0, 79 - 21))},
      {{u"Kernstart", u"Image", u"second"}, Fail(EFI_INVALID_PARAMETER, Usage8)},
      {{u"Kernstart"}, Fail(EFI_INVALID_PARAMETER, Usage8)},
      // A waiting value flag takes the next argument, even the kernel.
      {{u"Kernstart", u"-d", u"Image"}, Fail(EFI_INVALID_PARAMETER, Usage8)},
      {{u"Kernstart", u"Image", u"-a", u"2272", u"-d", u"x"}, Fail(EFI_OUT_OF_RESOURCES, Msg7)},
      {{u"Kernstart", u"-d", u"x", u"-a", u"2272", u"Image"}, Fail(EFI_OUT_OF_RESOURCES, Msg7)},
      {{u"Kernstart", u"Image", u"-d", u"-a", u"2272"}, Fail(EFI_OUT_OF_RESOURCES, Msg7)},
      // -a without a value is ignored.
      {{u"Kernstart", u"Image", u"-a", u"-d", u"x"}, Ok(u"Image", u"x")},
      {{u"Kernstart", u"Image", u"-a", u"4294967295"}, Ok(u"Image")},
      // A flag still waiting when another flag arrives stays without value.
      {{u"Kernstart", u"-f", u"-c", u"x", u"Image"}, Ok(u"Image", None, None, u"x")},
      // The last occurrence of a repeated flag wins, even without a value.
      {{u"Kernstart", u"Image", u"-c", u"a", u"-c", u"b"}, Ok(u"Image", None, None, u"b")},
      {{u"Kernstart", u"Image", u"-f", u"a", u"-f"}, Ok(u"Image")},
      {{u"Kernstart", u"Image", u"-c", u"\""}, Ok(u"Image", None, None, u"\"")},
      {{u"Kernstart", u"Image", u"-c", u"\"\""}, Ok(u"Image", None, None, u"")},
      {{u"Kernstart", u"Image", u"-c", u"\"a"}, Ok(u"Image", None, None, u"\"a")},
      // A caret protects a leading flag character of a positional.
      {{u"Kernstart", u"^-Image"}, Ok(u"-Image")},
      {{u"Kernstart", u"^Image"}, Ok(u"^Image")},
      {{u"Kernstart", u"Image", u"-?"}, Ok(u"Image")},
  };
  for (const ShellCase &Case : Cases) {
    Console.clear();
    std::vector<std::u16string> Strings = Case.Argv;
    std::vector<CHAR16 *> Argv = ArgvOf(Strings);
    LOADER_ARGUMENTS Arguments;
    BOOLEAN PageBreak = FALSE;
    EFI_STATUS Status = ParseShellArguments(Argv.size(), Argv.data(), &Arguments, &PageBreak);
    std::string Label;
    for (const std::u16string &Argument : Case.Argv) Label += Narrow(Argument) + " ";
    Check(Status, Arguments, Case.Want, Label);
    LoaderArgumentsFree(&Arguments);
  }
}

TEST_F(KernstartArguments, ShellPageBreakAndProtocol) {
  std::vector<std::u16string> Strings = {u"Kernstart", u"Image", u"-b"};
  std::vector<CHAR16 *> Argv = ArgvOf(Strings);
  LOADER_ARGUMENTS Arguments;
  BOOLEAN PageBreak = FALSE;
  EXPECT_EQ(ParseShellArguments(Argv.size(), Argv.data(), &Arguments, &PageBreak), EFI_SUCCESS);
  EXPECT_TRUE(PageBreak);
  // The next calls fill the same record again, so its strings are released first; otherwise their
  // pointers would be overwritten and the memory lost.
  LoaderArgumentsFree(&Arguments);

  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  Parameters.Argv = Argv.data();
  Parameters.Argc = Argv.size();
  EXPECT_EQ(ParseShellCommandLine(ImageHandle, &Arguments), EFI_UNSUPPORTED);
  Install(gEfiShellParametersProtocolGuid, &Parameters);
  EXPECT_EQ(ParseShellCommandLine(ImageHandle, &Arguments), EFI_SUCCESS);
  EXPECT_EQ(Text(Arguments.KernelPath), u"Image");
  LoaderArgumentsFree(&Arguments);
}

// Every allocation of a parse may fail: the parser then fails with
// EFI_OUT_OF_RESOURCES and leaves nothing allocated (the fixture counts).
TEST_F(KernstartArguments, AllocationFailuresLeaveNothingBehind) {
  // The second -f makes the parser replace a value it already holds, so a failure at that point
  // must also release the earlier one.
  std::u16string Options = u"Image -d fdt.dtb -f initrd -c \"quiet splash\" -f again";
  std::vector<std::u16string> Strings = {u"Kernstart", u"Image", u"-d", u"fdt", u"-f", u"initrd", u"-c", u"\"x\""};
  std::vector<CHAR16 *> Argv = ArgvOf(Strings);
  for (int Mode = 0; Mode < 2; ++Mode) {
    // Fail is the index of the allocation that fails, from 0. It rises until the parse makes fewer
    // allocations than that and succeeds, which ends the loop, so each allocation fails once for
    // each parser.
    for (long Fail = 0;; ++Fail) {
      FailAt = Fail;
      Allocations = 0;
      LOADER_ARGUMENTS Arguments;
      BOOLEAN PageBreak;
      EFI_STATUS Status = Mode == 0 ? ParseLoadOptionString(Options.c_str(), Options.size() * 2, &Arguments)
                                    : ParseShellArguments(Argv.size(), Argv.data(), &Arguments, &PageBreak);
      if (Status == EFI_SUCCESS) {
        // Success must not come before index 4: kernel path, tree path, initrd path and command
        // line take at least one allocation each, so indexes 0 to 3 have to fail.
        EXPECT_GT(Fail, 3);
        LoaderArgumentsFree(&Arguments);
        break;
      }
      EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << "mode " << Mode << " failing allocation " << Fail;
      EXPECT_EQ(Arguments.KernelPath, nullptr);
      EXPECT_EQ(Arguments.CommandLine, nullptr);
      EXPECT_TRUE(Live.empty()) << "mode " << Mode << " failing allocation " << Fail;
    }
  }
  FailAt = -1;
}

TEST_F(KernstartArguments, MessagesAndUsageText) {
  EXPECT_EQ(PrintLoaderMessage(nullptr, STR_LOADER_ERROR, EFI_INVALID_PARAMETER), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Console), "Linux boot loader error - Invalid Parameter.\r\n");
  // The package ends at string 8, so id 99 finds no text and the call fails.
  EXPECT_EQ(PrintLoaderMessage(nullptr, 99), EFI_OUT_OF_RESOURCES);
  // The messages come from the package registered for this image.
  ASSERT_EQ(HostHiiHandles().size(), 1u);
  EXPECT_EQ(HostHiiDriverHandle(HostHiiHandles()[0]), ImageHandle);
  EFI_GUID ListGuid = HostHiiPackageListGuid(HostHiiHandles()[0]);
  EXPECT_EQ(std::memcmp(&ListGuid, &gKernstartStringPackageListGuid, sizeof(EFI_GUID)), 0);
  // Whatever the platform's language, en-US is the package's best match.
  for (const char *Language : {"fr-FR", ""}) {
    PlatformLang = Language;
    EXPECT_EQ(PackageString(STR_LANGUAGE_NAME), u"English") << Language;
  }
  PlatformLang = "en-US";

  Console.clear();
  PrintUsageText(nullptr);
  const std::u16string Head =
      u"USAGE:\r\nKernstart KernelPath [-f InitrdPath] [-a | -d FdtPath] [-c CommandLine]\r\n\r\n"
      u" -f  Path to the RAM root file system.\r\n -a  Indicate a Linux kernel with ATAG support.\r\n"
      u" -b  Path to the Flat Device Tree.\r\n -c  Linux Kernel command line.\r\n\r\n";
  EXPECT_EQ(Narrow(Console.substr(0, Head.size())), Narrow(Head));
  // Printed line by line, the output is the text itself.
  EXPECT_EQ(Console, PackageString(STR_USAGE));
  EXPECT_NE(Console.find(u"\r\nEXAMPLES:\r\n"), std::u16string::npos);
  EXPECT_NE(Console.find(u"-a 2272"), std::u16string::npos);
  EXPECT_NE(Console.find(u"VenHw("), std::u16string::npos);
  EXPECT_EQ(Console.find(u"://"), std::u16string::npos);
  EXPECT_EQ(Console.find(u"www."), std::u16string::npos);

  // Without the registered package there is nothing to print.
  KernstartUnregisterStrings();
  Console.clear();
  PrintUsageText(nullptr);
  EXPECT_EQ(PrintLoaderMessage(nullptr, STR_LOADER_ERROR, EFI_SUCCESS), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Console.empty());
  EXPECT_TRUE(HostHiiHandles().empty());
}

// The package bytes read as the HII string package format defines them,
// independently of any HII database.
TEST_F(KernstartArguments, StringPackageBytes) {
  UINTN Size = 0;
  const UINT8 *Bytes = KernstartStringPackage(&Size);
  // Values are put together byte by byte, low byte first, because strings can begin at odd
  // offsets: the first block sits at 0x34, so its text starts at 0x35.
  auto U16 = [&](UINTN At) { return UINT32(Bytes[At] | (Bytes[At + 1] << 8)); };
  auto U32 = [&](UINTN At) { return U16(At) | (U16(At + 2) << 16); };
  ASSERT_GT(Size, 0x36u);
  // The first four bytes hold a 24-bit length and, in the top byte, the package type, which is why
  // the type is read from Bytes[3].
  EXPECT_EQ(U32(0) & 0xFFFFFF, Size);
  EXPECT_EQ(Bytes[3], EFI_HII_PACKAGE_STRINGS);
  // Header: HdrSize, StringInfoOffset, LanguageWindow[16], LanguageName, Language.
  const UINT32 HeaderSize = U32(4);
  // 0x2E bytes are the fixed part, 4 + 4 + 4 + 32 + 2, and the 6 are en-US with its terminator, so
  // the string blocks begin at 0x34.
  EXPECT_EQ(HeaderSize, 0x2Eu + 6);
  EXPECT_EQ(U32(8), HeaderSize);
  for (UINTN At = 12; At < 44; ++At) EXPECT_EQ(Bytes[At], 0) << "language window byte " << At;
  EXPECT_EQ(U16(44), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(Bytes + 46)), "en-US");

  std::map<UINTN, std::u16string> Strings;
  // Blocks carry no ids: a string's id is its position, counted from 1.
  UINTN At = HeaderSize, Id = 1;
  bool Ended = false;
  while (At < Size && !Ended) {
    UINT8 Block = Bytes[At++];
    if (Block == EFI_HII_SIBT_END) {
      Ended = true;
      break;
    }
    // Only plain UCS-2 blocks are accepted, since a skip or duplicate block would change the ids
    // counted here.
    ASSERT_EQ(Block, EFI_HII_SIBT_STRING_UCS2) << "block at " << At - 1;
    std::u16string Text;
    for (; At + 1 < Size && U16(At) != 0; At += 2) Text += static_cast<char16_t>(U16(At));
    At += 2;
    Strings[Id++] = Text;
  }
  EXPECT_TRUE(Ended);
  EXPECT_EQ(At, Size);
  ASSERT_EQ(Strings.size(), 8u);
  const std::map<UINTN, std::u16string> Want = {
      {1, u"English"},
      {2, u"Invalid parameter : '%s'\r\n"},
      {3, u"Linux boot loader error - %r.\r\n"},
      {4, u"Invalid flag or flag value '%c%c'.\r\n"},
      {5, u"Path to the Linux kernel not defined.\r\n"},
      {6, u"Missing value for flag '-%c'\r\n"},
      {7, u"The Linux Kernel can not have both ATAG and FDT support.\r\n"},
  };
  for (const auto &[WantId, WantText] : Want)
    EXPECT_EQ(Narrow(Strings[WantId]), Narrow(WantText)) << "string " << WantId;
  EXPECT_EQ(
      Strings[8].rfind(u"USAGE:\r\nKernstart KernelPath [-f InitrdPath] [-a | -d FdtPath] [-c CommandLine]\r\n", 0),
      0u);
  EXPECT_EQ(Strings[8], PackageString(STR_USAGE));
}

}  // namespace
