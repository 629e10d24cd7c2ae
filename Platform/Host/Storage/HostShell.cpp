// The shell's services that applications started from it use: the shell
// protocol's mappings (fsN: names the N-th Simple File System handle in
// creation order), page-break mode, the shell-parameters protocol on an
// image, and Unicode collation.
#include "Platform/Host/Storage/HostStorageInternal.h"

#include <Library/DevicePathLib.h>
#include <Protocol/Shell.h>
#include <Protocol/ShellParameters.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/UnicodeCollation.h>

#include <map>
#include <optional>

namespace {

// Folds ASCII and Latin-1 letters by subtracting 32, so 0xE9 becomes 0xC9. 0xF7 is the division
// sign, which has no case, and 0xFF stays as it is because its capital lies outside Latin-1. Other
// characters pass through unchanged. Comparison, matching and mapping names all rely on this fold.
char16_t Upper(char16_t C) {
  if (C >= u'a' && C <= u'z') return static_cast<char16_t>(C - 32);
  if (C >= 0xE0 && C <= 0xFE && C != 0xF7) return static_cast<char16_t>(C - 32);
  return C;
}

// The reverse of Upper over the same letters; 0xD7, the multiplication sign, sits among the
// capitals and is left alone.
char16_t Lower(char16_t C) {
  if (C >= u'A' && C <= u'Z') return static_cast<char16_t>(C + 32);
  if (C >= 0xC0 && C <= 0xDE && C != 0xD7) return static_cast<char16_t>(C + 32);
  return C;
}

// Only S1 is tested for its end: if S2 ends first, its zero differs from the character in S1 and
// stops the loop before either pointer runs past its terminator. The sign of the result gives the
// order, so "abc" against "ABD" gives 'C' - 'D' = -1, and equal strings give 0.
INTN EFIAPI StriColl(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *S1, CHAR16 *S2) {
  while (*S1 != 0 && Upper(*S1) == Upper(*S2)) {
    S1++;
    S2++;
  }
  return static_cast<INTN>(Upper(*S1)) - static_cast<INTN>(Upper(*S2));
}

// Matches the whole string without regard to case, walking both texts together and recursing only
// after a '*'. For "boot.efi" and "*.EFI" the recursion fails at each start until it reaches
// ".efi".
bool Match(const CHAR16 *String, const CHAR16 *Pattern) {
  for (;;) {
    CHAR16 P = *Pattern;
    if (P == 0) return *String == 0;
    // This is tested before the end of the string, so that "*" also matches an empty string.
    if (P == u'*') {
      while (*Pattern == u'*') Pattern++;
      if (*Pattern == 0) return true;
      // The empty rest of the string need not be tried: the stars are already skipped, so what
      // follows in the pattern needs at least one more character.
      for (const CHAR16 *S = String; *S != 0; S++)
        if (Match(S, Pattern)) return true;
      return false;
    }
    // From here on each pattern element consumes one character, so an exhausted string cannot
    // match.
    if (*String == 0) return false;
    if (P == u'?') {
      String++;
      Pattern++;
      continue;
    }
    if (P == u'[') {
      Pattern++;
      bool Found = false;
      CHAR16 Previous = 0;
      while (*Pattern != 0 && *Pattern != u']') {
        // A '-' makes a range only between two characters; first or last in the set it stands for
        // itself. In "[a-c-e]" the range a-c clears Previous, so the second '-' is a literal and
        // the set holds a, b, c, '-' and e.
        if (*Pattern == u'-' && Previous != 0 && Pattern[1] != 0 && Pattern[1] != u']') {
          if (Upper(*String) >= Upper(Previous) && Upper(*String) <= Upper(Pattern[1])) Found = true;
          Pattern += 2;
          Previous = 0;
          continue;
        }
        if (Upper(*Pattern) == Upper(*String)) Found = true;
        Previous = *Pattern++;
      }
      // A set with no closing bracket fails the match even if a member was found, and so does the
      // empty set "[]".
      if (*Pattern != u']' || !Found) return false;
      Pattern++;
      String++;
      continue;
    }
    if (Upper(P) != Upper(*String)) return false;
    String++;
    Pattern++;
  }
}

BOOLEAN EFIAPI MetaiMatch(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *String, CHAR16 *Pattern) {
  return Match(String, Pattern);
}

VOID EFIAPI StrLwr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Str) {
  for (; *Str != 0; Str++) *Str = Lower(*Str);
}

VOID EFIAPI StrUpr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Str) {
  for (; *Str != 0; Str++) *Str = Upper(*Str);
}

// String needs room for FatSize + 1 characters, since the terminator is written even when Fat
// fills all its bytes without a zero.
VOID EFIAPI FatToStr(EFI_UNICODE_COLLATION_PROTOCOL *, UINTN FatSize, CHAR8 *Fat, CHAR16 *String) {
  UINTN I = 0;
  // The cast to UINT8 keeps bytes above 0x7F from being sign-extended: 0xE9 becomes 0x00E9, not
  // 0xFFE9.
  for (; I < FatSize && Fat[I] != 0; I++) String[I] = static_cast<UINT8>(Fat[I]);
  String[I] = 0;
}

// FAT 8.3 characters: upper case; characters that FAT names cannot hold
// become '_' and make the result FALSE.
BOOLEAN EFIAPI StrToFat(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *String, UINTN FatSize, CHAR8 *Fat) {
  BOOLEAN Lossless = TRUE;
  UINTN Out = 0;
  for (; *String != 0 && Out < FatSize; String++) {
    CHAR16 C = Upper(*String);
    // Dots and spaces take no space in the output, so "a.txt" gives the four bytes "ATXT". Nothing
    // is written after the last converted character, neither padding nor a terminator.
    if (C == u'.' || C == u' ') continue;
    if (C > 0x7F || C < 0x20 || std::u16string_view(u"\"*+,/:;<=>?[\\]|").find(C) != std::u16string_view::npos) {
      Fat[Out++] = '_';
      Lossless = FALSE;
      continue;
    }
    Fat[Out++] = static_cast<CHAR8>(C);
  }
  if (*String != 0) Lossless = FALSE;
  return Lossless;
}

CHAR8 gLanguages[] = "en;en-US";
// The initializers are positional and must keep the member order of the protocol structure.
EFI_UNICODE_COLLATION_PROTOCOL gCollation = {StriColl, MetaiMatch, StrLwr, StrUpr, FatToStr, StrToFat, gLanguages};

// State behind the shell protocol's functions, which receive no instance pointer and so reach it
// through gShell. For each image, Parameters points into ArgumentPointers, which in turn points
// into ArgumentText, so the three must stay alive together.
struct ShellState {
  bool PageBreak = false;
  std::u16string CurrentMap = u"fs0:";
  std::u16string CurrentDir = u"\\";
  std::map<EFI_HANDLE, std::unique_ptr<EFI_SHELL_PARAMETERS_PROTOCOL>> Parameters;
  std::map<EFI_HANDLE, std::vector<std::u16string>> ArgumentText;
  std::map<EFI_HANDLE, std::vector<CHAR16 *>> ArgumentPointers;
  // Backs the string that GetMapFromDevicePath returns.
  std::u16string MapText;
};
ShellState gShell;

std::vector<EFI_HANDLE> FileSystems() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  std::vector<EFI_HANDLE> Result;
  // A failed lookup, including one that finds no file system, gives an empty list, so every
  // mapping is then unknown.
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS)
    return Result;
  Result.assign(Handles, Handles + Count);
  // LocateHandleBuffer allocates the array from pool for its caller; the handles have been copied
  // out by now.
  gBS->FreePool(Handles);
  return Result;
}

// "fsN:" (any case) to the N-th file system's handle.
std::optional<EFI_HANDLE> HandleOfMap(std::u16string Map) {
  // The final colon is optional here, so "fs0" and "FS0:" name the same handle.
  if (!Map.empty() && Map.back() == u':') Map.pop_back();
  if (Map.size() < 3 || Upper(Map[0]) != u'F' || Upper(Map[1]) != u'S') return std::nullopt;
  UINTN Index = 0;
  for (size_t I = 2; I < Map.size(); I++) {
    // The bound is checked before each multiplication, so Index can reach at most 1000 * 10 + 9
    // and never overflows, however many digits are given.
    if (Map[I] < u'0' || Map[I] > u'9' || Index > 1000) return std::nullopt;
    Index = Index * 10 + (Map[I] - u'0');
  }
  // The list is fetched afresh on each call, so a number follows the file systems present now and
  // may name another handle once one is removed.
  std::vector<EFI_HANDLE> All = FileSystems();
  if (Index >= All.size()) return std::nullopt;
  return All[Index];
}

// The result is the path installed on the handle, not a copy, so the caller must not free it.
const EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetDevicePathFromMap(const CHAR16 *Mapping) {
  if (Mapping == nullptr) return nullptr;
  auto Handle = HandleOfMap(Mapping);
  return Handle ? DevicePathFromHandle(*Handle) : nullptr;
}

// Finds the first file system whose path is a prefix of the given one and moves *DevicePath past
// that prefix, leaving the caller the remaining nodes. Without a match *DevicePath stays
// unchanged.
const CHAR16 *EFIAPI GetMapFromDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (DevicePath == nullptr || *DevicePath == nullptr) return nullptr;
  std::vector<EFI_HANDLE> All = FileSystems();
  for (size_t I = 0; I < All.size(); I++) {
    std::vector<UINT8> Own = HostDevicePathBytes(DevicePathFromHandle(All[I]));
    std::vector<UINT8> Given = HostDevicePathBytes(*DevicePath);
    // The end node is left out of the comparison because the given path may go on there. A vendor
    // node with a 4-byte index takes 24 bytes, so Own has 28 and 24 are compared. The size test
    // keeps the comparison inside Given.
    if (Own.empty() || Given.size() < Own.size() ||
        std::memcmp(Own.data(), Given.data(), Own.size() - END_DEVICE_PATH_LENGTH) != 0)
      continue;
    *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(*DevicePath) + Own.size() -
                                                               END_DEVICE_PATH_LENGTH);
    std::string Name = "fs" + std::to_string(I) + ":";
    // The caller gets a pointer into this shared string, valid until the next match or
    // HostShellReset.
    gShell.MapText.assign(Name.begin(), Name.end());
    return gShell.MapText.c_str();
  }
  return nullptr;
}

// Resolves a path with a mapping, one from the root of the current mapping, or one relative to the
// current directory. The result is allocated by FileDevicePath and belongs to the caller, who
// frees it.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetDevicePathFromFilePath(const CHAR16 *Path) {
  if (Path == nullptr) return nullptr;
  std::u16string Text(Path);
  std::u16string Map = gShell.CurrentMap;
  std::u16string File;
  size_t Colon = Text.find(u':');
  if (Colon != std::u16string::npos) {
    Map = Text.substr(0, Colon + 1);
    File = Text.substr(Colon + 1);
    // A path after a mapping is taken from that volume's root, not from the current directory:
    // "fs1:boot.efi" becomes "\boot.efi" on fs1.
    if (File.empty() || File[0] != u'\\') File = u"\\" + File;
  } else if (!Text.empty() && Text[0] == u'\\') {
    File = Text;
  } else {
    // The separator is added only where the directory lacks one: "boot.efi" gives "\boot.efi" in
    // "\" and "\EFI\boot.efi" in "\EFI".
    File = gShell.CurrentDir + (gShell.CurrentDir.ends_with(u"\\") ? u"" : u"\\") + Text;
  }
  auto Handle = HandleOfMap(Map);
  if (!Handle) return nullptr;
  return FileDevicePath(*Handle, File.c_str());
}

const CHAR16 *EFIAPI GetCurDir(const CHAR16 *FileSystemMapping) {
  // Static so that the returned pointer outlives the call; the next successful call overwrites it.
  static std::u16string Text;
  if (FileSystemMapping != nullptr && !HandleOfMap(FileSystemMapping)) return nullptr;
  Text = (FileSystemMapping != nullptr ? std::u16string(FileSystemMapping) : gShell.CurrentMap) + gShell.CurrentDir;
  return Text.c_str();
}

EFI_STATUS EFIAPI SetCurDir(const CHAR16 *FileSystem, const CHAR16 *Dir) {
  if (Dir == nullptr) return EFI_INVALID_PARAMETER;
  if (FileSystem != nullptr) {
    // The mapping is checked before anything is stored, so an unknown one leaves both the current
    // mapping and directory as they were.
    if (!HandleOfMap(FileSystem)) return EFI_NOT_FOUND;
    gShell.CurrentMap = FileSystem;
  }
  gShell.CurrentDir = Dir;
  return EFI_SUCCESS;
}

VOID EFIAPI EnablePageBreak() { gShell.PageBreak = true; }
VOID EFIAPI DisablePageBreak() { gShell.PageBreak = false; }
BOOLEAN EFIAPI GetPageBreak() { return gShell.PageBreak; }
BOOLEAN EFIAPI BatchIsActive() { return FALSE; }
BOOLEAN EFIAPI IsRootShell() { return TRUE; }

// The members an application of this system does not use.
template <typename R, typename... Args>
R EFIAPI Unsupported(Args...) {
  // Members that return a pointer have no way to give a status, so null stands for failure. The
  // choice must be made at compile time, as each return fits only one kind of result type.
  if constexpr (std::is_pointer_v<R>)
    return nullptr;
  else
    return EFI_UNSUPPORTED;
}

// Static storage, because the protocol database keeps the pointer to this interface after
// HostShellInstall returns.
EFI_SHELL_PROTOCOL gShellProtocol;

}  // namespace

void HostUnicodeCollationInstall() {
  // A null handle makes the firmware create a new one for the protocol.
  EFI_HANDLE Handle = nullptr;
  gBS->InstallProtocolInterface(&Handle, &gEfiUnicodeCollation2ProtocolGuid, EFI_NATIVE_INTERFACE, &gCollation);
}

void HostShellInstall() {
  EFI_SHELL_PROTOCOL &S = gShellProtocol;
  // Clears the table first, so a member not assigned below is null rather than left from an
  // earlier install.
  S = {};
  S.Execute = Unsupported<EFI_STATUS, EFI_HANDLE *, CHAR16 *, CHAR16 **, EFI_STATUS *>;
  S.GetEnv = Unsupported<const CHAR16 *, const CHAR16 *>;
  S.SetEnv = Unsupported<EFI_STATUS, const CHAR16 *, const CHAR16 *, BOOLEAN>;
  S.GetAlias = Unsupported<const CHAR16 *, const CHAR16 *, BOOLEAN *>;
  S.SetAlias = Unsupported<EFI_STATUS, const CHAR16 *, const CHAR16 *, BOOLEAN, BOOLEAN>;
  S.GetHelpText = Unsupported<EFI_STATUS, const CHAR16 *, const CHAR16 *, CHAR16 **>;
  S.GetDevicePathFromMap = GetDevicePathFromMap;
  S.GetMapFromDevicePath = GetMapFromDevicePath;
  S.GetDevicePathFromFilePath = GetDevicePathFromFilePath;
  S.GetFilePathFromDevicePath = Unsupported<CHAR16 *, const EFI_DEVICE_PATH_PROTOCOL *>;
  S.SetMap = Unsupported<EFI_STATUS, const EFI_DEVICE_PATH_PROTOCOL *, const CHAR16 *>;
  S.GetCurDir = GetCurDir;
  S.SetCurDir = SetCurDir;
  S.OpenFileList = Unsupported<EFI_STATUS, CHAR16 *, UINT64, EFI_SHELL_FILE_INFO **>;
  S.FreeFileList = Unsupported<EFI_STATUS, EFI_SHELL_FILE_INFO **>;
  S.RemoveDupInFileList = Unsupported<EFI_STATUS, EFI_SHELL_FILE_INFO **>;
  S.BatchIsActive = BatchIsActive;
  S.IsRootShell = IsRootShell;
  S.EnablePageBreak = EnablePageBreak;
  S.DisablePageBreak = DisablePageBreak;
  S.GetPageBreak = GetPageBreak;
  S.GetDeviceName = Unsupported<EFI_STATUS, EFI_HANDLE, EFI_SHELL_DEVICE_NAME_FLAGS, CHAR8 *, CHAR16 **>;
  S.GetFileInfo = Unsupported<EFI_FILE_INFO *, SHELL_FILE_HANDLE>;
  S.SetFileInfo = Unsupported<EFI_STATUS, SHELL_FILE_HANDLE, const EFI_FILE_INFO *>;
  S.OpenFileByName = Unsupported<EFI_STATUS, const CHAR16 *, SHELL_FILE_HANDLE *, UINT64>;
  S.CloseFile = Unsupported<EFI_STATUS, SHELL_FILE_HANDLE>;
  S.CreateFile = Unsupported<EFI_STATUS, const CHAR16 *, UINT64, SHELL_FILE_HANDLE *>;
  S.ReadFile = Unsupported<EFI_STATUS, SHELL_FILE_HANDLE, UINTN *, VOID *>;
  S.WriteFile = Unsupported<EFI_STATUS, SHELL_FILE_HANDLE, UINTN *, VOID *>;
  S.DeleteFile = Unsupported<EFI_STATUS, SHELL_FILE_HANDLE>;
  S.DeleteFileByName = Unsupported<EFI_STATUS, const CHAR16 *>;
  S.GetFilePosition = Unsupported<EFI_STATUS, SHELL_FILE_HANDLE, UINT64 *>;
  S.SetFilePosition = Unsupported<EFI_STATUS, SHELL_FILE_HANDLE, UINT64>;
  S.FlushFile = Unsupported<EFI_STATUS, SHELL_FILE_HANDLE>;
  S.FindFiles = Unsupported<EFI_STATUS, const CHAR16 *, EFI_SHELL_FILE_INFO **>;
  S.FindFilesInDir = Unsupported<EFI_STATUS, SHELL_FILE_HANDLE, EFI_SHELL_FILE_INFO **>;
  S.GetFileSize = Unsupported<EFI_STATUS, SHELL_FILE_HANDLE, UINT64 *>;
  S.OpenRoot = Unsupported<EFI_STATUS, EFI_DEVICE_PATH_PROTOCOL *, SHELL_FILE_HANDLE *>;
  S.OpenRootByHandle = Unsupported<EFI_STATUS, EFI_HANDLE, SHELL_FILE_HANDLE *>;
  S.MajorVersion = 2;
  S.MinorVersion = 2;
  S.RegisterGuidName = Unsupported<EFI_STATUS, const EFI_GUID *, const CHAR16 *>;
  S.GetGuidName = Unsupported<EFI_STATUS, const EFI_GUID *, const CHAR16 **>;
  S.GetGuidFromName = Unsupported<EFI_STATUS, const CHAR16 *, EFI_GUID *>;
  S.GetEnvEx = Unsupported<const CHAR16 *, const CHAR16 *, UINT32 *>;
  EFI_HANDLE Handle = nullptr;
  gBS->InstallProtocolInterface(&Handle, &gEfiShellProtocolGuid, EFI_NATIVE_INTERFACE, &gShellProtocol);
}

// Puts the arguments on the image's handle, or replaces those set by an earlier call. Argv needs
// at least the command name.
EFI_STATUS HostShellSetArguments(EFI_HANDLE ImageHandle, const std::vector<std::u16string> &Argv) {
  if (ImageHandle == nullptr || Argv.empty()) return EFI_INVALID_PARAMETER;
  gShell.ArgumentText[ImageHandle] = Argv;
  std::vector<CHAR16 *> &Pointers = gShell.ArgumentPointers[ImageHandle];
  Pointers.clear();
  // The pointers must come from the stored copy, as the caller's Argv may be gone when the image
  // reads them.
  for (std::u16string &A : gShell.ArgumentText[ImageHandle]) Pointers.push_back(A.data());
  // The closing null is not counted in Argc: two arguments give three pointers and an Argc of 2.
  Pointers.push_back(nullptr);
  // Held on the heap so that its address stays the same when ownership moves into the map. The
  // three standard file handles are left null.
  auto Parameters = std::make_unique<EFI_SHELL_PARAMETERS_PROTOCOL>();
  *Parameters = {Pointers.data(), Argv.size(), nullptr, nullptr, nullptr};
  // An entry exists only after a successful install, so it tells whether to reinstall.
  // Reinstalling needs the old interface's address to find what it replaces.
  auto Old = gShell.Parameters.find(ImageHandle);
  EFI_STATUS Status = Old != gShell.Parameters.end()
                          ? gBS->ReinstallProtocolInterface(ImageHandle, &gEfiShellParametersProtocolGuid,
                                                            Old->second.get(), Parameters.get())
                          : gBS->InstallProtocolInterface(&ImageHandle, &gEfiShellParametersProtocolGuid,
                                                          EFI_NATIVE_INTERFACE, Parameters.get());
  if (EFI_ERROR(Status)) return Status;
  // The assignment frees the previous block, so it must come after the firmware has switched to
  // the new one.
  gShell.Parameters[ImageHandle] = std::move(Parameters);
  return EFI_SUCCESS;
}

bool HostShellPageBreak() { return gShell.PageBreak; }

// Returns to "fs0:" and "\" with page break off, and frees the parameter blocks and argument
// texts, so images given arguments must no longer read them.
void HostShellReset() { gShell = ShellState(); }
