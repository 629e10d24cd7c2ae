// The console: the screen model behind ConOut, and ConIn's keys.
#include "HostFirmwareFixture.h"

#include <unistd.h>

#include <cstring>

namespace {

// Drives the simulated console through the firmware's protocol pointers and checks the outcome
// through the HostConsole functions. Output tests write with Print, then compare the text log, the
// screen cells, their attributes and the cursor. Input tests supply ready-made keys, raw terminal
// bytes or bytes in a pipe that stands in for stdin, and read them back with ReadKeyStroke, in
// places after waiting on WaitForKey. Screen state comes back as a snapshot, so it has to be
// fetched again after further output. The pipe tests replace descriptor 0 before the base SetUp
// and put it back after the base TearDown.
class ConsoleTest : public HostFirmwareTest {
 protected:
  // Hands back the status so that a test can check a warning such as EFI_WARN_UNKNOWN_GLYPH;
  // several callers only want the output and drop it.
  EFI_STATUS Print(const CHAR16 *Text) { return St->ConOut->OutputString(St->ConOut, Text); }
};

TEST_F(ConsoleTest, OutputFillsTheScreenAndTheTextLog) {
  EXPECT_EQ(Print(u"Hello\r\nW\u00f6rld \u2500\U0001F600"), EFI_SUCCESS);
  EXPECT_EQ(HostConsoleText(), "Hello\r\nW\xc3\xb6rld \xe2\x94\x80\xf0\x9f\x98\x80");
  // The log keeps CR LF as written, while the screen text joins its rows with LF alone and leaves
  // out the blank padding that Lines still holds.
  EXPECT_EQ(HostConsoleScreenText(), "Hello\nW\xc3\xb6rld \xe2\x94\x80\xf0\x9f\x98\x80");
  HostScreen s = HostConsoleScreen();
  EXPECT_EQ(s.Columns, 80u);
  EXPECT_EQ(s.Rows, 25u);
  EXPECT_EQ(s.CursorColumn, 8u);  // the surrogate pair is one cell
  EXPECT_EQ(s.CursorRow, 1u);
  EXPECT_EQ(St->ConOut->Mode->CursorColumn, 8);
  EXPECT_EQ(St->ConOut->Mode->CursorRow, 1);

  // Backspace moves left, LF moves down without going to column 0.
  Print(u"ab\bX\ncd");
  // substr counts UTF-8 bytes, not cells: the first eight cells take 14 bytes, and "aX" makes 16.
  // The X replaces the b because the backspace stepped back onto it.
  EXPECT_EQ(HostConsoleScreen().Lines[1].substr(0, 16),
            std::string("W\xc3\xb6rld \xe2\x94\x80\xf0\x9f\x98\x80") + "aX");
  // After "aX" the cursor stands at column 10, and LF keeps that column, so ten blanks come before
  // "cd".
  EXPECT_EQ(HostConsoleScreen().Lines[2].substr(0, 14), "          cd  ");
  // Control characters other than CR, LF and BS are not drawn.
  EXPECT_EQ(Print(u"\t"), EFI_WARN_UNKNOWN_GLYPH);
  // TestString takes the same control characters as OutputString, but answers a tab with an error
  // where OutputString only warned.
  EXPECT_EQ(St->ConOut->TestString(St->ConOut, u"ok\r\n"), EFI_SUCCESS);
  EXPECT_EQ(St->ConOut->TestString(St->ConOut, u"\t"), EFI_UNSUPPORTED);
}

TEST_F(ConsoleTest, LongLinesWrapAndTheBottomLineScrolls) {
  // Exactly one full row: the cursor wraps as soon as column 79 is written, without waiting for an
  // 81st character.
  std::u16string line(80, u'x');
  Print(line.c_str());
  HostScreen s = HostConsoleScreen();
  EXPECT_EQ(s.CursorColumn, 0u);
  EXPECT_EQ(s.CursorRow, 1u);
  // Also brings the cursor back to the top left. Starting from row 1 instead, the loop below would
  // scroll one row more.
  St->ConOut->ClearScreen(St->ConOut);
  // The last character runs from 'A' to 'A' + 29 = 94, which is '^'. That line ends up on row 23,
  // above the empty row its CR LF opened.
  for (int i = 0; i < 30; ++i) Print((u"line " + std::u16string(1, u'A' + i) + u"\r\n").c_str());
  s = HostConsoleScreen();
  // 30 lines and a final empty one on 25 rows: the first six scrolled away.
  EXPECT_EQ(s.Lines[0].substr(0, 6), "line G");
  EXPECT_EQ(s.Lines[23].substr(0, 6), "line ^");
  EXPECT_EQ(s.Lines[24], std::string(80, ' '));
  EXPECT_EQ(s.CursorRow, 24u);
}

TEST_F(ConsoleTest, ModesCursorAndAttributes) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = St->ConOut;
  UINTN columns = 0, rows = 0;
  // Modes are numbered 0 to MaxMode - 1, so mode 3 is the first one QueryMode must refuse.
  EXPECT_EQ(out->Mode->MaxMode, 3);
  ASSERT_EQ(out->QueryMode(out, 0, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns, 80u);
  EXPECT_EQ(rows, 25u);
  EXPECT_EQ(out->QueryMode(out, 3, &columns, &rows), EFI_UNSUPPORTED);

  ASSERT_EQ(out->SetAttribute(out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)), EFI_SUCCESS);
  // An attribute has four foreground bits and three background bits, up to 0x7F; 0x80 is the first
  // value outside.
  EXPECT_EQ(out->SetAttribute(out, 0x80), EFI_UNSUPPORTED);
  ASSERT_EQ(out->SetCursorPosition(out, 10, 3), EFI_SUCCESS);
  Print(u"Hi");
  HostScreen s = HostConsoleScreen();
  EXPECT_EQ(s.Lines[3].substr(10, 2), "Hi");
  EXPECT_EQ(s.Attributes[3][10], EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
  // The column just after "Hi" keeps the default colours: SetAttribute affects later writes, not
  // cells already on the screen.
  EXPECT_EQ(s.Attributes[3][12], EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
  EXPECT_EQ(s.CursorColumn, 12u);
  // Positions count from 0, so on an 80 by 25 screen column 80 and row 25 are the first ones out
  // of range.
  EXPECT_EQ(out->SetCursorPosition(out, 80, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetCursorPosition(out, 0, 25), EFI_UNSUPPORTED);
  EXPECT_EQ(out->EnableCursor(out, FALSE), EFI_SUCCESS);
  EXPECT_FALSE(HostConsoleScreen().CursorVisible);

  // Changing the mode also clears the screen and homes the cursor, which the checks below rely on
  // after "Hi" was drawn at row 3.
  ASSERT_EQ(out->SetMode(out, 1), EFI_SUCCESS);
  s = HostConsoleScreen();
  EXPECT_EQ(s.Rows, 50u);
  EXPECT_EQ(s.CursorRow, 0u);
  EXPECT_EQ(HostConsoleScreenText(), "");
  EXPECT_EQ(out->Mode->Mode, 1);
  EXPECT_EQ(out->SetMode(out, 7), EFI_UNSUPPORTED);
  // Mode 1 and yellow on blue are still in force here, so this shows that Reset restores both the
  // mode and the default attribute.
  ASSERT_EQ(out->Reset(out, FALSE), EFI_SUCCESS);
  EXPECT_EQ(out->Mode->Mode, 0);
  EXPECT_EQ(out->Mode->Attribute, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));

  // StdErr keeps its own log and leaves the screen alone.
  St->StdErr->OutputString(St->StdErr, u"oops\r\n");
  EXPECT_EQ(HostStdErrText(), "oops\r\n");
  EXPECT_EQ(HostConsoleScreenText(), "");
}

TEST_F(ConsoleTest, InjectedKeysAreReadInOrderAndWakeWaitForKey) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = St->ConIn;
  EFI_INPUT_KEY key;
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  UINTN index;
  // No key and nothing that could bring one: the wait ends.
  EXPECT_EQ(Bs->WaitForEvent(1, &in->WaitForKey, &index), EFI_TIMEOUT);

  HostConsoleInjectKey({SCAN_UP, 0});
  // The LF is delivered as a carriage return, as the third read below shows.
  HostConsoleInjectString(u"a\n");
  ASSERT_EQ(Bs->WaitForEvent(1, &in->WaitForKey, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, SCAN_UP);
  // "a" and the return are still queued after the first read, so WaitForKey has to be ready again
  // without a new key arriving.
  ASSERT_EQ(Bs->WaitForEvent(1, &in->WaitForKey, &index), EFI_SUCCESS);
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'a');
  // Read without a wait first: ReadKeyStroke depends on the queue, not on WaitForKey having been
  // waited for.
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, CHAR_CARRIAGE_RETURN);
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);

  // A key typed while a timer runs ends the wait at that time.
  EFI_EVENT typist;
  ASSERT_EQ(Bs->CreateEvent(
                EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                [](EFI_EVENT, VOID *) {
                  HostConsoleInjectKey({SCAN_ESC, 0});
                },
                nullptr, &typist),
            EFI_SUCCESS);
  Bs->SetTimer(typist, TimerRelative, 300 * Ms);
  ASSERT_EQ(Bs->WaitForEvent(1, &in->WaitForKey, &index), EFI_SUCCESS);
  // Compares the absolute clock, so it also proves that the earlier waits, including the one that
  // timed out, moved no time.
  EXPECT_EQ(HostClockNow(), 300 * Ms);
  ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, SCAN_ESC);
  HostConsoleInjectKey({0, u'z'});
  // Reset discards the queued 'z'; the read after it finds nothing.
  EXPECT_EQ(in->Reset(in, FALSE), EFI_SUCCESS);
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  Bs->CloseEvent(typist);
}

TEST_F(ConsoleTest, TerminalBytesBecomeKeys) {
  struct Case {
    // Fed in one call, and ends at the first NUL, so a case cannot contain a zero byte.
    const char *Bytes;
    // The exact keys expected, in order. An escape sequence yields one key with UnicodeChar 0, CR
    // LF yields a single return, and UTF-8 bytes are joined into one character.
    std::vector<EFI_INPUT_KEY> Keys;
  } cases[] = {
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {{SCAN_UP, 0}, {SCAN_DOWN, 0}, {SCAN_RIGHT, 0}, {SCAN_LEFT, 0}}},
      {"\x1b[H\x1b[F\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
       {{SCAN_HOME, 0}, {SCAN_END, 0}, {SCAN_INSERT, 0}, {SCAN_DELETE, 0}, {SCAN_PAGE_UP, 0}, {SCAN_PAGE_DOWN, 0}}},
      {"\x1bOP\x1bOS\x1b[15~\x1b[21~\x1b[24~",
       {{SCAN_F1, 0}, {SCAN_F4, 0}, {SCAN_F5, 0}, {SCAN_F10, 0}, {SCAN_F12, 0}}},
      {"\x1b[1;5A", {{SCAN_UP, 0}}},  // with a modifier
      {"\x1b", {{SCAN_ESC, 0}}},
      {"\x1bx", {{SCAN_ESC, 0}, {0, u'x'}}},
      {"a\r\nb\r\x7f",
       {{0, u'a'}, {0, CHAR_CARRIAGE_RETURN}, {0, u'b'}, {0, CHAR_CARRIAGE_RETURN}, {0, CHAR_BACKSPACE}}},
      {"\xc3\xa9\xe2\x94\x80", {{0, 0x00E9}, {0, 0x2500}}},
      {"\x1b[99~\xff", {}},  // unknown sequence, invalid byte
  };
  for (const Case &c : cases) {
    HostConsoleFeedTerminalBytes(c.Bytes);
    // Drains the queue completely, so that no key of one case is counted in the next.
    std::vector<EFI_INPUT_KEY> keys;
    EFI_INPUT_KEY key;
    while (St->ConIn->ReadKeyStroke(St->ConIn, &key) == EFI_SUCCESS) keys.push_back(key);
    // Stops the test on a length mismatch, since the loop below indexes both vectors. The +
    // applies before <<, so the message leaves out the first byte, in most cases an ESC.
    ASSERT_EQ(keys.size(), c.Keys.size()) << c.Bytes + 1;
    for (UINTN i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(keys[i].ScanCode, c.Keys[i].ScanCode) << i;
      EXPECT_EQ(keys[i].UnicodeChar, c.Keys[i].UnicodeChar) << i;
    }
  }
}

}  // namespace

namespace {

TEST_F(ConsoleTest, EchoMirrorsOutputToStdout) {
  ::testing::internal::CaptureStdout();
  // Echo affects only output written while it is on: "hidden" must not reach the captured text.
  HostConsoleEcho(true);
  Print(u"shown\r\n");
  HostConsoleEcho(false);
  Print(u"hidden\r\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "shown\r\n");
}

// ConIn reading a pipe put in place of stdin, as a host program reads its terminal.
class TerminalInputTest : public ConsoleTest {
 protected:
  // After dup2 the read end is open twice, as descriptor 0 and as Pipe[0], and TearDown has to
  // release both. The saved copy of stdin is what lets later tests have the real one back.
  void SetUp() override {
    ASSERT_EQ(pipe(Pipe), 0);
    SavedStdin = dup(0);
    ASSERT_EQ(dup2(Pipe[0], 0), 0);
    FirmwareOptions.TerminalInput = HostTerminalInput::Always;
    ConsoleTest::SetUp();
  }
  // The base class goes first, while descriptor 0 is still the pipe.
  void TearDown() override {
    ConsoleTest::TearDown();
    // Puts the real stdin back, which also closes the pipe's copy at descriptor 0.
    dup2(SavedStdin, 0);
    close(SavedStdin);
    close(Pipe[0]);
    if (Pipe[1] >= 0) close(Pipe[1]);
  }
  // A short write counts as a failure. ASSERT_EQ returns only from this helper, so the calling
  // test carries on.
  void Type(const char *Bytes) { ASSERT_EQ(write(Pipe[1], Bytes, strlen(Bytes)), (ssize_t)strlen(Bytes)); }
  EFI_INPUT_KEY WaitKey() {
    UINTN index;
    // Preset to a value no test expects, so that a failed read cannot pass for a real key.
    EFI_INPUT_KEY key{0xFFFF, 0xFFFF};
    EXPECT_EQ(Bs->WaitForEvent(1, &St->ConIn->WaitForKey, &index), EFI_SUCCESS);
    EXPECT_EQ(St->ConIn->ReadKeyStroke(St->ConIn, &key), EFI_SUCCESS);
    return key;
  }
  int Pipe[2] = {-1, -1};
  // A duplicate of the original descriptor 0, held for the length of a test.
  int SavedStdin = -1;
};

TEST_F(TerminalInputTest, KeysComeFromStdinUntilItEnds) {
  Type("\x1b[Bq");
  EXPECT_EQ(WaitKey().ScanCode, SCAN_DOWN);
  // Both keys arrived in one write, so this wait must be met by the byte left over from the first.
  EXPECT_EQ(WaitKey().UnicodeChar, u'q');
  Type("\x1b");  // a lone ESC, after a short wait for more
  EXPECT_EQ(WaitKey().ScanCode, SCAN_ESC);
  // This is the only write end, so closing it makes reads from stdin report end of file.
  close(Pipe[1]);
  // Tells TearDown that the descriptor is already closed.
  Pipe[1] = -1;
  UINTN index;
  // At the end of input nothing can bring a key any more.
  EXPECT_EQ(Bs->WaitForEvent(1, &St->ConIn->WaitForKey, &index), EFI_TIMEOUT);
}

}  // namespace
