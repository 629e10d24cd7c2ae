// Shell command lines: the input's UTF-16 units split into arguments at
// each NUL, the command name first.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzFirmware.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzFirmwareStart();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::vector<std::u16string> Strings(1, u"Kernstart");
  Strings.emplace_back();
  // Units a, NUL, NUL, b give the arguments Kernstart, a, an empty one and b; an odd last byte is
  // dropped.
  for (size_t Offset = 0; Offset + 2 <= Size; Offset += 2) {
    char16_t Unit;
    std::memcpy(&Unit, Data + Offset, 2);
    if (Unit == 0)
      Strings.emplace_back();
    else
      Strings.back() += Unit;
  }
  std::vector<CHAR16 *> Argv;
  // Pointers are taken only once Strings is complete, since growing it can move the strings and
  // leave earlier pointers dangling.
  for (std::u16string &String : Strings) Argv.push_back(String.data());
  LOADER_ARGUMENTS Arguments;
  BOOLEAN PageBreak = FALSE;
  HostPoolStats Before = HostPoolOutstanding();
  EFI_STATUS Status = ParseShellArguments(Argv.size(), Argv.data(), &Arguments, &PageBreak);
  if (!EFI_ERROR(Status) && Arguments.KernelPath == nullptr) __builtin_trap();
  // Runs after a failed parse too, so the parser must leave Arguments fit to free whatever it
  // returns.
  LoaderArgumentsFree(&Arguments);
  if (HostPoolOutstanding().Count != Before.Count) __builtin_trap();
  // One firmware serves the whole process, so console text would otherwise pile up across inputs.
  HostConsoleTextClear();
  return 0;
}
