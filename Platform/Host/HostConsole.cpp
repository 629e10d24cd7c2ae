// The console: ConOut and StdErr over a screen model (and, when asked, the
// real terminal with ANSI control), ConIn from injected keys or the terminal.
//
// Screen model: the cursor always stays on the screen. A glyph in the last
// column moves the cursor to the start of the next line (scrolling at the
// bottom), CR goes to column 0, LF one row down (scrolling at the bottom),
// BS one column left (to the end of the previous row from column 0). Other
// control characters are not drawn and make OutputString report
// EFI_WARN_UNKNOWN_GLYPH.
#include "Platform/Host/HostFirmwareInternal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>

namespace {

struct ScreenMode {
  UINTN Columns;
  UINTN Rows;
};
// The index is the mode number given to SetMode and QueryMode. Mode 0 is the one that
// initialisation and TextReset select.
constexpr ScreenMode Modes[] = {{80, 25}, {80, 50}, {100, 31}};
constexpr INT32 ModeCount = sizeof(Modes) / sizeof(Modes[0]);
constexpr UINTN DefaultAttribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
constexpr int EscapeWaitMs = 30;  // how long a lone ESC waits for the rest of a sequence

// One output with its screen. Protocol holds a pointer to Mode in the same object, so a device
// must not be copied or moved once initialised.
struct TextDevice {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;
  SIMPLE_TEXT_OUTPUT_MODE Mode;
  UINTN Columns;
  UINTN Rows;
  // Row by row, Columns * Rows entries; Attributes runs in parallel. Both must be resized whenever
  // Columns or Rows changes.
  std::vector<char32_t> Cells;
  std::vector<UINT8> Attributes;
  // Everything written so far as UTF-8, control characters included. Clearing the screen does not
  // shorten it.
  std::string Text;
  FILE *EchoTo;
  bool Ansi;  // ANSI control on the echo
};

struct ConsoleState {
  TextDevice Out;
  TextDevice Err;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL In;
  // Injected keys and decoded terminal keys share this queue and are read in order of arrival.
  std::deque<EFI_INPUT_KEY> Keys;
  bool Echo = false;
  bool TerminalReading = false;
  bool StdinEof = false;
  UINTN IdleId = 0;
  std::string Pending;  // terminal bytes not yet decoded
  EFI_HANDLE ConsoleHandle = nullptr;
  EFI_HANDLE ErrorHandle = nullptr;
};

// Null before HostConsoleInit and after HostConsoleShutdown, which is why the public functions
// test it.
ConsoleState *C = nullptr;
// Kept outside ConsoleState so that the terminal can be restored at exit even when the console is
// gone. SavedTerminal is put back only while this is true.
bool RawTerminal = false;
termios SavedTerminal;
UINT8 DummyHandles[2];

// Example: U+20AC lies below 0x10000 and becomes the three bytes E2 82 AC.
void Utf8Append(std::string &Out, char32_t Cp) {
  if (Cp < 0x80) {
    Out.push_back((char)Cp);
  } else if (Cp < 0x800) {
    Out.push_back((char)(0xC0 | (Cp >> 6)));
    Out.push_back((char)(0x80 | (Cp & 0x3F)));
  } else if (Cp < 0x10000) {
    Out.push_back((char)(0xE0 | (Cp >> 12)));
    Out.push_back((char)(0x80 | ((Cp >> 6) & 0x3F)));
    Out.push_back((char)(0x80 | (Cp & 0x3F)));
  } else {
    Out.push_back((char)(0xF0 | (Cp >> 18)));
    Out.push_back((char)(0x80 | ((Cp >> 12) & 0x3F)));
    Out.push_back((char)(0x80 | ((Cp >> 6) & 0x3F)));
    Out.push_back((char)(0x80 | (Cp & 0x3F)));
  }
}

// Recognises a device by the address of its protocol. Null means the pointer belongs to neither
// device or there is no console, which the callers report as an invalid parameter.
TextDevice *DeviceOf(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  if (C == nullptr) return nullptr;
  if (This == &C->Out.Protocol) return &C->Out;
  if (This == &C->Err.Protocol) return &C->Err;
  return nullptr;
}

void Echo(TextDevice &d, const std::string &Bytes) {
  if (C->Echo && d.EchoTo != nullptr) fwrite(Bytes.data(), 1, Bytes.size(), d.EchoTo);
}

void EchoControl(TextDevice &d, const std::string &Sequence) {
  if (d.Ansi) Echo(d, Sequence);
}

void EchoAttribute(TextDevice &d) {
  // EFI colours count blue as 1 and red as 4, ANSI the other way round, so the table swaps these
  // two bits.
  static const int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  UINTN a = (UINTN)d.Mode.Attribute;
  char sgr[32];
  // Attribute 0x1F, white on blue, gives "0;97;44": the bright bit selects base 90, foreground 7
  // maps to 7, and background 1 maps to 4.
  snprintf(sgr, sizeof(sgr), "\x1b[0;%d;%dm", ((a & 0x08) ? 90 : 30) + ansi[a & 7], 40 + ansi[(a >> 4) & 7]);
  EchoControl(d, sgr);
}

void EchoCursor(TextDevice &d) {
  char cup[32];
  // The model counts from 0, the terminal from 1.
  snprintf(cup, sizeof(cup), "\x1b[%d;%dH", d.Mode.CursorRow + 1, d.Mode.CursorColumn + 1);
  EchoControl(d, cup);
}

void Flush(TextDevice &d) {
  if (C->Echo && d.EchoTo != nullptr) fflush(d.EchoTo);
}

// Also gives the arrays their size, so it has to run after Columns, Rows and the attribute are
// set.
void ClearCells(TextDevice &d) {
  d.Cells.assign(d.Columns * d.Rows, U' ');
  d.Attributes.assign(d.Columns * d.Rows, (UINT8)d.Mode.Attribute);
  d.Mode.CursorColumn = 0;
  d.Mode.CursorRow = 0;
}

void LineFeed(TextDevice &d) {
  if ((UINTN)d.Mode.CursorRow + 1 < d.Rows) {
    ++d.Mode.CursorRow;
    return;
  }
  // On the last row the cursor stays put and the content moves up one row. The freed bottom row is
  // blanked in the current attribute.
  std::move(d.Cells.begin() + d.Columns, d.Cells.end(), d.Cells.begin());
  std::move(d.Attributes.begin() + d.Columns, d.Attributes.end(), d.Attributes.begin());
  std::fill(d.Cells.end() - d.Columns, d.Cells.end(), U' ');
  std::fill(d.Attributes.end() - d.Columns, d.Attributes.end(), (UINT8)d.Mode.Attribute);
}

void PutGlyph(TextDevice &d, char32_t Cp, std::string &EchoBytes) {
  // With 80 columns, row 2 and column 5 give cell 165. The cursor is always on the screen, so the
  // index is always inside the array.
  UINTN at = (UINTN)d.Mode.CursorRow * d.Columns + d.Mode.CursorColumn;
  d.Cells[at] = Cp;
  d.Attributes[at] = (UINT8)d.Mode.Attribute;
  Utf8Append(EchoBytes, Cp);
  if ((UINTN)++d.Mode.CursorColumn == d.Columns) {
    d.Mode.CursorColumn = 0;
    LineFeed(d);
    // The terminal follows the same wrap whatever its width.
    EchoBytes += "\r\n";
  }
}

EFI_STATUS EFIAPI TextReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  TextDevice *d = DeviceOf(This);
  if (d == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  bool unknown = false;
  std::string echo;
  for (UINTN i = 0; String[i] != 0; ++i) {
    char32_t cp = String[i];
    if (cp >= 0xD800 && cp < 0xDC00 && String[i + 1] >= 0xDC00 && String[i + 1] < 0xE000) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The look ahead
      // reads at most the terminating zero.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (String[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      // Half a pair has no character of its own and is shown as the replacement character.
      cp = 0xFFFD;
    }
    Utf8Append(d->Text, cp);
    switch (cp) {
      case CHAR_CARRIAGE_RETURN:
        d->Mode.CursorColumn = 0;
        echo += '\r';
        break;
      case CHAR_LINEFEED:
        LineFeed(*d);
        echo += '\n';
        break;
      case CHAR_BACKSPACE:
        if (d->Mode.CursorColumn > 0) {
          --d->Mode.CursorColumn;
          echo += '\b';
        } else if (d->Mode.CursorRow > 0) {
          --d->Mode.CursorRow;
          d->Mode.CursorColumn = (INT32)d->Columns - 1;
          if (d->Ansi) {
            // Backspace from column 0 goes up a row, which needs a cursor command. The text
            // collected so far must reach the terminal first, or it would land at the new
            // position.
            Echo(*d, echo);
            echo.clear();
            EchoCursor(*d);
          }
        }
        break;
      default:
        // Such characters enter the transcript but neither the screen nor the echo. The rest of
        // the string is still written, and the warning comes at the end.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
          unknown = true;
        else
          PutGlyph(*d, cp, echo);
    }
  }
  Echo(*d, echo);
  Flush(*d);
  return unknown ? EFI_WARN_UNKNOWN_GLYPH : EFI_SUCCESS;
}

// Checks without writing. Unpaired surrogates pass, because OutputString replaces them instead of
// warning.
EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  if (DeviceOf(This) == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; String[i] != 0; ++i) {
    CHAR16 c = String[i];
    bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
    if (control && c != CHAR_CARRIAGE_RETURN && c != CHAR_LINEFEED && c != CHAR_BACKSPACE) return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns, UINTN *Rows) {
  if (DeviceOf(This) == nullptr || Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  if (ModeNumber >= (UINTN)ModeCount) return EFI_UNSUPPORTED;
  *Columns = Modes[ModeNumber].Columns;
  *Rows = Modes[ModeNumber].Rows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  TextDevice *d = DeviceOf(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  ClearCells(*d);
  // Sent before the erase command, as many terminals fill the erased area with the current
  // background.
  EchoAttribute(*d);
  EchoControl(*d, "\x1b[2J\x1b[H");
  Flush(*d);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  TextDevice *d = DeviceOf(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  if (ModeNumber >= (UINTN)ModeCount) return EFI_UNSUPPORTED;
  d->Mode.Mode = (INT32)ModeNumber;
  d->Columns = Modes[ModeNumber].Columns;
  d->Rows = Modes[ModeNumber].Rows;
  // Between the new dimensions and this call the cell arrays still have the old size; clearing
  // reallocates them and homes the cursor.
  return ClearScreen(This);
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  TextDevice *d = DeviceOf(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  // Four bits of foreground and three of background; anything above is refused. Cells already on
  // the screen keep their colours.
  if (Attribute & ~(UINTN)0x7F) return EFI_UNSUPPORTED;
  d->Mode.Attribute = (INT32)Attribute;
  EchoAttribute(*d);
  Flush(*d);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  TextDevice *d = DeviceOf(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  // Positions count from 0: in mode 0 the last valid one is column 79, row 24.
  if (Column >= d->Columns || Row >= d->Rows) return EFI_UNSUPPORTED;
  d->Mode.CursorColumn = (INT32)Column;
  d->Mode.CursorRow = (INT32)Row;
  EchoCursor(*d);
  Flush(*d);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  TextDevice *d = DeviceOf(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  d->Mode.CursorVisible = Visible ? TRUE : FALSE;
  EchoControl(*d, Visible ? "\x1b[?25h" : "\x1b[?25l");
  Flush(*d);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  (void)ExtendedVerification;
  TextDevice *d = DeviceOf(This);
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  // Set before SetMode, whose clearing paints the screen in the current attribute.
  d->Mode.Attribute = (INT32)DefaultAttribute;
  d->Mode.CursorVisible = TRUE;
  return SetMode(This, 0);
}

void TextDeviceInit(TextDevice &d, FILE *EchoTo, bool Ansi) {
  d.Protocol = {TextReset,    OutputString, TestString,        QueryMode,    SetMode,
                SetAttribute, ClearScreen,  SetCursorPosition, EnableCursor, &d.Mode};
  // Mode count, current mode, attribute, cursor column, cursor row, cursor visible. ClearCells
  // below relies on the attribute set here.
  d.Mode = {ModeCount, 0, (INT32)DefaultAttribute, 0, 0, TRUE};
  d.Columns = Modes[0].Columns;
  d.Rows = Modes[0].Rows;
  d.EchoTo = EchoTo;
  d.Ansi = Ansi;
  ClearCells(d);
}

// The scan code of a cursor or function key's final letter, shared by the
// CSI ("ESC [") and SS3 ("ESC O") forms; SCAN_NULL for other letters.
UINT16 FinalLetterScan(UINT8 Letter) {
  switch (Letter) {
    case 'A':
      return SCAN_UP;
    case 'B':
      return SCAN_DOWN;
    case 'C':
      return SCAN_RIGHT;
    case 'D':
      return SCAN_LEFT;
    case 'H':
      return SCAN_HOME;
    case 'F':
      return SCAN_END;
    case 'P':
      return SCAN_F1;
    case 'Q':
      return SCAN_F2;
    case 'R':
      return SCAN_F3;
    case 'S':
      return SCAN_F4;
    default:
      return SCAN_NULL;
  }
}

// "ESC [ parameters final": Bytes starts at the ESC. Returns the bytes the
// sequence takes, or 0 when it may still be growing.
UINTN DecodeCsi(std::string_view Bytes, bool Final, EFI_INPUT_KEY *Key, bool *HaveKey) {
  // Starts behind "ESC [" and passes over parameter and intermediate bytes to the final one.
  UINTN j = 2;
  while (j < Bytes.size() && (UINT8)Bytes[j] >= 0x20 && (UINT8)Bytes[j] <= 0x3F) ++j;
  if (j == Bytes.size()) {
    if (!Final) return 0;
    // Input ended inside the sequence, so only the ESC is taken as a key. The rest is decoded as
    // ordinary characters: "ESC [ 1" becomes three keys.
    Key->ScanCode = SCAN_ESC;
    return 1;
  }
  UINT8 final = (UINT8)Bytes[j];
  if (final < 0x40 || final > 0x7E) {
    Key->ScanCode = SCAN_ESC;
    return 1;
  }
  int number = 0;
  // Only the first number counts. "ESC [ 3 ; 5 ~" stops at the semicolon with 3 and gives Delete,
  // so modifiers are ignored.
  for (char c : Bytes.substr(2, j - 2)) {
    if (c < '0' || c > '9') break;
    number = number * 10 + (c - '0');
  }
  // Indexed by the number before '~'. The numbering has gaps, for example 15 is F5 but 17 is F6,
  // and those entries yield no key.
  static const UINT16 tilde[25] = {
      SCAN_NULL, SCAN_HOME, SCAN_INSERT, SCAN_DELETE, SCAN_END,  SCAN_PAGE_UP, SCAN_PAGE_DOWN, SCAN_HOME, SCAN_END,
      SCAN_NULL, SCAN_NULL, SCAN_F1,     SCAN_F2,     SCAN_F3,   SCAN_F4,      SCAN_F5,        SCAN_NULL, SCAN_F6,
      SCAN_F7,   SCAN_F8,   SCAN_F9,     SCAN_F10,    SCAN_NULL, SCAN_F11,     SCAN_F12};
  if (final == '~') {
    Key->ScanCode = number < 25 ? tilde[number] : SCAN_NULL;
  } else {
    Key->ScanCode = FinalLetterScan(final);
  }
  // An unknown sequence is still consumed whole, so its letters do not turn up as typed text.
  if (Key->ScanCode == SCAN_NULL) *HaveKey = false;
  return j + 1;
}

// A UTF-8 character; Bytes starts at its lead byte (0x80 or above).
UINTN DecodeUtf8(std::string_view Bytes, bool Final, EFI_INPUT_KEY *Key, bool *HaveKey) {
  UINT8 first = (UINT8)Bytes[0];
  // The lead byte tells the length. A stray continuation byte, or a lead of 0xF8 and above, is
  // dropped by itself.
  UINTN length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  if (length == 1 || first >= 0xF8) {
    *HaveKey = false;
    return 1;
  }
  if (Bytes.size() < length) {
    if (Final) {
      *HaveKey = false;
      return Bytes.size();
    }
    return 0;
  }
  // Keeps the payload bits of the lead byte. For C3 A9 the mask is 0x1F, which leaves 3, and
  // adding the six bits 0x29 gives U+00E9.
  char32_t cp = first & (0x7F >> length);
  for (UINTN i = 1; i < length; ++i) {
    if (((UINT8)Bytes[i] & 0xC0) != 0x80) {
      *HaveKey = false;
      // Takes only the bytes before the bad one, which is then decoded afresh: in E2 41 the letter
      // A survives.
      return i;
    }
    cp = (cp << 6) | ((UINT8)Bytes[i] & 0x3F);
  }
  // A key holds one 16-bit character, so characters that would need a surrogate pair are consumed
  // without a key.
  if (cp > 0xFFFF || (cp >= 0xD800 && cp < 0xE000)) {
    *HaveKey = false;
    return length;
  }
  Key->UnicodeChar = (CHAR16)cp;
  return length;
}

// Terminal input decoding. Returns the bytes one key takes from the front of
// Bytes (the key, if any, in *Key), or 0 when the bytes may be the start of a
// longer sequence and more may follow (never when Final).
UINTN DecodeKey(std::string_view Bytes, bool Final, EFI_INPUT_KEY *Key, bool *HaveKey) {
  *HaveKey = true;
  *Key = {SCAN_NULL, 0};
  UINT8 first = (UINT8)Bytes[0];
  if (first == 0x1B) {
    // A lone ESC may still be the start of a sequence unless input ended.
    if (Bytes.size() == 1 || (Bytes[1] == 'O' && Bytes.size() == 2)) {
      if (!Final) return 0;
      Key->ScanCode = SCAN_ESC;
      return 1;
    }
    if (Bytes[1] == '[') return DecodeCsi(Bytes, Final, Key, HaveKey);
    if (Bytes[1] == 'O') {
      Key->ScanCode = FinalLetterScan((UINT8)Bytes[2]);
      if (Key->ScanCode == SCAN_NULL) *HaveKey = false;
      return 3;
    }
    // ESC before any other byte is a key of its own, and the next byte is decoded as the following
    // key.
    Key->ScanCode = SCAN_ESC;
    return 1;
  }
  if (first == 0x7F || first == 0x08) {
    Key->UnicodeChar = CHAR_BACKSPACE;
    return 1;
  }
  if (first == '\r' || first == '\n') {
    Key->UnicodeChar = CHAR_CARRIAGE_RETURN;
    // CR LF counts as one Enter key; a single CR or LF counts as one too.
    return first == '\r' && Bytes.size() > 1 && Bytes[1] == '\n' ? 2 : 1;
  }
  if (first < 0x80) {
    Key->UnicodeChar = first;
    return 1;
  }
  return DecodeUtf8(Bytes, Final, Key, HaveKey);
}

// Decodes what can be decoded; returns false when an incomplete sequence is left.
bool DecodePending(bool Final) {
  while (!C->Pending.empty()) {
    EFI_INPUT_KEY key;
    bool have;
    UINTN used = DecodeKey(C->Pending, Final, &key, &have);
    // Leaves the incomplete bytes at the front of Pending so that later input can complete them.
    // With Final set this does not happen and Pending ends up empty.
    if (used == 0) return false;
    C->Pending.erase(0, used);
    if (have) C->Keys.push_back(key);
  }
  return true;
}

// Appends at most one buffer of input. False covers timeout, error and end of input alike; only
// end of input is remembered and stops further polling.
bool ReadTerminal(int TimeoutMs) {
  pollfd fd{0, POLLIN, 0};
  if (poll(&fd, 1, TimeoutMs) <= 0) return false;
  char buffer[256];
  ssize_t n = read(0, buffer, sizeof(buffer));
  if (n <= 0) {
    if (n == 0) {
      C->StdinEof = true;
      HostIdleRemove(C->IdleId);
    }
    return false;
  }
  C->Pending.append(buffer, (size_t)n);
  return true;
}

void PollTerminal() {
  if (C == nullptr || !C->TerminalReading || C->StdinEof) return;
  // Drains what is already there without waiting.
  while (ReadTerminal(0)) {
  }
  if (!DecodePending(false)) {
    // An escape sequence may be split across reads: wait a moment for the rest.
    while (ReadTerminal(EscapeWaitMs) && !DecodePending(false)) {
    }
    // Nothing more came within the wait, so what is left is final; a lone ESC becomes the Escape
    // key here.
    DecodePending(true);
  }
}

EFI_STATUS EFIAPI InputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  (void)ExtendedVerification;
  if (C == nullptr || This != &C->In) return EFI_INVALID_PARAMETER;
  C->Keys.clear();
  // Dropping the decoded keys alone would let half a sequence from before the reset turn into keys
  // afterwards.
  C->Pending.clear();
  return EFI_SUCCESS;
}

// Does not wait for a key: with nothing queued after a poll it returns EFI_NOT_READY.
EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  if (C == nullptr || This != &C->In || Key == nullptr) return EFI_INVALID_PARAMETER;
  PollTerminal();
  if (C->Keys.empty()) return EFI_NOT_READY;
  *Key = C->Keys.front();
  C->Keys.pop_front();
  return EFI_SUCCESS;
}

VOID EFIAPI WaitForKeyNotify(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  PollTerminal();
  // The key stays in the queue, so a ReadKeyStroke after the wait can fetch it.
  if (!C->Keys.empty()) HostEventSignal(Event);
}

void RestoreTerminalAtExit() { HostConsoleRestoreTerminal(); }

void TerminalInputStart() {
  HostTerminalInput mode = HostOptions().TerminalInput;
  bool tty = isatty(0) != 0;
  if (mode == HostTerminalInput::Off || (mode == HostTerminalInput::IfTty && !tty)) return;
  C->TerminalReading = true;
  C->IdleId = HostIdleAdd(0, PollTerminal);
  // Piped input has no terminal settings to change but is still polled.
  if (!tty || tcgetattr(0, &SavedTerminal) != 0) return;
  termios raw = SavedTerminal;
  // Keys arrive one by one and unechoed; Ctrl-C still interrupts.
  raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
  // Without ICRNL Enter arrives as CR, and without IXON Ctrl-S and Ctrl-Q arrive as keys instead
  // of stopping the output.
  raw.c_iflag &= ~(tcflag_t)(ICRNL | IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(0, TCSANOW, &raw) == 0) {
    RawTerminal = true;
    static bool registered = false;
    // Registered once per process, even when the console is started several times.
    if (!registered) atexit(RestoreTerminalAtExit);
    registered = true;
  }
}

void Install(EFI_HANDLE *Handle, const EFI_GUID *Guid, VOID *Interface) {
  EFI_STATUS status =
      HostSystemTable()->BootServices->InstallProtocolInterface(Handle, Guid, EFI_NATIVE_INTERFACE, Interface);
  // EFI_UNSUPPORTED is tolerated and leaves the handle null, which HostConsoleInit then fills in.
  if (EFI_ERROR(status) && status != EFI_UNSUPPORTED)
    HostFatal("cannot install a console protocol (status 0x%lx)", (unsigned long)status);
}

}  // namespace

void HostConsoleInit(EFI_SYSTEM_TABLE *St) {
  // Must come first: the helpers called below all work through C.
  C = new ConsoleState{};
  C->Echo = HostOptions().ConsoleEcho;
  TextDeviceInit(C->Out, stdout, isatty(1) != 0);
  // Without ANSI control, so colour and cursor commands do not reach stderr.
  TextDeviceInit(C->Err, stderr, false);
  C->In.Reset = InputReset;
  C->In.ReadKeyStroke = ReadKeyStroke;
  if (HostEventCreate(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, nullptr, nullptr, &C->In.WaitForKey) !=
      EFI_SUCCESS)
    HostFatal("cannot create the WaitForKey event");
  TerminalInputStart();

  Install(&C->ConsoleHandle, &gEfiSimpleTextInProtocolGuid, &C->In);
  // Uses the handle that the line above may have created, so input and output sit on one handle
  // while StdErr has its own.
  Install(&C->ConsoleHandle, &gEfiSimpleTextOutProtocolGuid, &C->Out.Protocol);
  Install(&C->ErrorHandle, &gEfiSimpleTextOutProtocolGuid, &C->Err.Protocol);
  // Without a protocol database the handles are only names.
  if (C->ConsoleHandle == nullptr) C->ConsoleHandle = &DummyHandles[0];
  if (C->ErrorHandle == nullptr) C->ErrorHandle = &DummyHandles[1];
  St->ConsoleInHandle = C->ConsoleHandle;
  St->ConIn = &C->In;
  St->ConsoleOutHandle = C->ConsoleHandle;
  St->ConOut = &C->Out.Protocol;
  St->StandardErrorHandle = C->ErrorHandle;
  St->StdErr = &C->Err.Protocol;
}

void HostConsoleShutdown() {
  if (C == nullptr) return;
  // Runs while C still exists, because it looks there to decide whether to reset colours and
  // cursor. The event is closed before the state its callback reads is deleted.
  HostConsoleRestoreTerminal();
  if (C->IdleId != 0) HostIdleRemove(C->IdleId);
  HostEventClose(C->In.WaitForKey);
  delete C;
  C = nullptr;
}

void HostConsoleRestoreTerminal() {
  if (C != nullptr && C->Echo && C->Out.Ansi) {
    fputs("\x1b[0m\x1b[?25h", stdout);
    fflush(stdout);
  }
  // Clearing the flag makes a repeated call harmless, for example at exit after a shutdown.
  if (RawTerminal) {
    tcsetattr(0, TCSANOW, &SavedTerminal);
    RawTerminal = false;
  }
}

std::string HostConsoleText() { return C != nullptr ? C->Out.Text : std::string(); }
std::string HostStdErrText() { return C != nullptr ? C->Err.Text : std::string(); }

void HostConsoleTextClear() {
  if (C == nullptr) return;
  C->Out.Text.clear();
  C->Err.Text.clear();
}

// A copy of the ConOut screen; later output does not change it. Lines are UTF-8, so one can have
// more bytes than the screen has columns.
HostScreen HostConsoleScreen() {
  HostScreen s{};
  if (C == nullptr) return s;
  const TextDevice &d = C->Out;
  s.Columns = d.Columns;
  s.Rows = d.Rows;
  s.CursorColumn = (UINTN)d.Mode.CursorColumn;
  s.CursorRow = (UINTN)d.Mode.CursorRow;
  s.CursorVisible = d.Mode.CursorVisible != 0;
  for (UINTN r = 0; r < d.Rows; ++r) {
    std::string line;
    for (UINTN c = 0; c < d.Columns; ++c) Utf8Append(line, d.Cells[r * d.Columns + c]);
    s.Lines.push_back(std::move(line));
    s.Attributes.emplace_back(d.Attributes.begin() + r * d.Columns, d.Attributes.begin() + (r + 1) * d.Columns);
  }
  return s;
}

std::string HostConsoleScreenText() {
  HostScreen s = HostConsoleScreen();
  std::vector<std::string> lines;
  for (std::string &line : s.Lines) {
    // For a blank line the search returns npos, and npos + 1 is 0, so the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string text;
  // Newlines go between lines only. Blank lines at the bottom are gone, those in between remain.
  for (UINTN i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

void HostConsoleEcho(bool Enable) {
  // Affects only the copy to the real streams; the screen model and the transcript go on either
  // way.
  if (C != nullptr) C->Echo = Enable;
}

void HostConsoleInjectKey(EFI_INPUT_KEY Key) {
  if (C != nullptr) C->Keys.push_back(Key);
}

void HostConsoleInjectString(std::u16string_view Text) {
  // A newline becomes a carriage return, the character the terminal decoder also gives for Enter.
  for (char16_t c : Text) HostConsoleInjectKey({SCAN_NULL, c == u'\n' ? (CHAR16)CHAR_CARRIAGE_RETURN : c});
}

void HostConsoleFeedTerminalBytes(std::string_view Bytes) {
  if (C == nullptr) return;
  C->Pending.append(Bytes);
  // Treats the bytes as complete, so a sequence has to be fed in one call: ESC on its own becomes
  // the Escape key at once.
  DecodePending(true);
}
