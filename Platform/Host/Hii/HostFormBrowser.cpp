// The terminal form browser of the simulated firmware. It reads a form set
// from its IFR (checkboxes, strings, actions, subtitles and suppress-if
// conditions over question values), shows one form on the console, lets the
// user move with the arrow keys, toggle and edit with Enter, and save with
// F10 or an action that asks for a submit; changes are reported to the
// driver's Callback and saved values go to its RouteConfig.
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextOut.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "HostHii.h"

namespace {

// Shows one form of a form set and edits a copy of its varstore. SendForm finds the form, has
// IfrParser turn its opcodes into a list of statements, and fills Browser::Buffer from the
// driver's ExtractConfig. Run then loops: it draws the screen, waits for a key, changes the buffer
// and tells the driver through Callback. Submit turns the buffer back into a configuration string
// for RouteConfig. While Run is active gOpen points at the open browser, so a driver inside its
// Callback can read or change the same buffer through BrowserCallback.
enum class Kind { Checkbox, String, Action, Subtitle, Text };

// Offset counts bytes into the varstore buffer, while MaxSize counts characters. Subtitles and
// texts leave Id, Store, Offset and Flags at 0, and a Store of 0 is passed over when SendForm
// picks the varstore.
struct Statement {
  Kind What;
  EFI_QUESTION_ID Id = 0;
  EFI_STRING_ID Prompt = 0;
  EFI_STRING_ID Help = 0;
  EFI_VARSTORE_ID Store = 0;
  UINT16 Offset = 0;
  UINT8 Flags = 0;
  UINT8 MinSize = 0;
  UINT8 MaxSize = 0;
  // The conditions of the enclosing suppress-ifs, each a postfix expression.
  std::vector<std::vector<std::vector<UINT8>>> Suppress;
};

struct VarStore {
  EFI_GUID Guid;
  EFI_VARSTORE_ID Id;
  UINT16 Size;
  std::u16string Name;
};

// Stores covers the whole form set, but the form fields and Statements describe just the one form
// that was picked.
struct FormSet {
  EFI_GUID Guid{};
  EFI_STRING_ID Title = 0;
  EFI_STRING_ID Help = 0;
  std::vector<VarStore> Stores;
  EFI_FORM_ID FormId = 0;
  EFI_STRING_ID FormTitle = 0;
  std::vector<Statement> Statements;
};

// Puts a little-endian value together byte by byte, because fields in the IFR need not be aligned.
// Two bytes must be readable at P.
UINT16 U16(const UINT8 *P) { return UINT16(P[0] | (P[1] << 8)); }

// Reads the IFR of a form set one opcode at a time, keeping the open
// scopes and the suppress-if conditions in force.
class IfrParser {
 public:
  IfrParser(EFI_FORM_ID WantedForm, FormSet *Into) : Wanted(WantedForm), Set(Into) {}

  // One opcode; false when the IFR does not hold together.
  bool Take(const UINT8 *Op, UINT8 Length, bool Scope) {
    UINT8 Code = Op[0];
    if (InExpression) {
      // The expression of the innermost suppress-if ends where its first
      // statement begins.
      if (Code == EFI_IFR_EQ_ID_VAL_OP || Code == EFI_IFR_OR_OP || Code == EFI_IFR_AND_OP || Code == EFI_IFR_NOT_OP ||
          Code == EFI_IFR_TRUE_OP || Code == EFI_IFR_FALSE_OP) {
        // The opcode is copied rather than evaluated, since its result depends on values that
        // change while the form is open.
        Conditions.back().emplace_back(Op, Op + Length);
        return true;
      }
      // The opcode that ends the expression is not part of it, so it carries on below as an
      // ordinary one.
      InExpression = false;
    }
    if (Code == EFI_IFR_END_OP) {
      return EndScope();
    }
    if (!TakeOpcode(Code, Op, Length)) {
      return false;
    }
    // The scope is recorded after the opcode has been handled, in step with the entry that a
    // suppress-if has just added to Conditions.
    if (Scope) {
      ScopeIsSuppress.push_back(Code == EFI_IFR_SUPPRESS_IF_OP);
    }
    return true;
  }

  // Whether the form was found.
  bool Found() const { return FormDone || InForm; }

 private:
  // Opcodes that the browser does not know are accepted and skipped; Take still records their
  // scopes, so the ends that follow match up.
  bool TakeOpcode(UINT8 Code, const UINT8 *Op, UINT8 Length) {
    switch (Code) {
      case EFI_IFR_FORM_SET_OP:
        // The length is tested before the fields at fixed offsets are read, here and in the cases
        // below.
        if (Length < sizeof(EFI_IFR_FORM_SET)) {
          return false;
        }
        std::memcpy(&Set->Guid, Op + 2, sizeof(EFI_GUID));
        Set->Title = U16(Op + 18);
        Set->Help = U16(Op + 20);
        return true;
      case EFI_IFR_VARSTORE_OP:
        return TakeVarStore(Op, Length);
      case EFI_IFR_FORM_OP:
        if (Length < sizeof(EFI_IFR_FORM)) {
          return false;
        }
        // The first match wins: once a form is open or done, later forms are passed over. A Wanted
        // of 0 takes the first form of the set.
        if (!FormDone && !InForm && (Wanted == 0 || U16(Op + 2) == Wanted)) {
          InForm = true;
          Set->FormId = U16(Op + 2);
          Set->FormTitle = U16(Op + 4);
        }
        return true;
      case EFI_IFR_SUPPRESS_IF_OP:
        // Opens an empty condition, which Take fills with the expression opcodes that follow.
        Conditions.emplace_back();
        InExpression = true;
        return true;
      case EFI_IFR_CHECKBOX_OP:
        // Question returns null both for a checkbox outside the wanted form and for one that is
        // too short. Only the second is an error, and Collecting tells the two apart.
        return Question(Kind::Checkbox, Op, Length, sizeof(EFI_IFR_CHECKBOX)) != nullptr || !Collecting();
      case EFI_IFR_STRING_OP:
        if (Statement *S = Question(Kind::String, Op, Length, sizeof(EFI_IFR_STRING))) {
          S->MinSize = Op[13];
          S->MaxSize = Op[14];
          return true;
        }
        return !Collecting();
      case EFI_IFR_ACTION_OP:
        return Question(Kind::Action, Op, Length, sizeof(EFI_IFR_ACTION_1)) != nullptr || !Collecting();
      // The result is dropped on purpose: a subtitle that is too short is skipped, where a short
      // question would make the whole form set fail.
      case EFI_IFR_SUBTITLE_OP:
        (VOID) Question(Kind::Subtitle, Op, Length, sizeof(EFI_IFR_SUBTITLE));
        return true;
      case EFI_IFR_TEXT_OP:
        (VOID) Question(Kind::Text, Op, Length, 6);
        return true;
      default:
        return true;
    }
  }

  bool TakeVarStore(const UINT8 *Op, UINT8 Length) {
    if (Length < sizeof(EFI_IFR_VARSTORE) + 1) {
      return false;
    }
    VarStore V;
    std::memcpy(&V.Guid, Op + 2, sizeof(EFI_GUID));
    V.Id = U16(Op + 18);
    V.Size = U16(Op + 20);
    // The name starts at byte 22 in one-byte characters, and the opcode's length bounds it when
    // there is no terminator.
    for (size_t Index = 22; Index < Length && Op[Index] != 0; Index++) {
      V.Name += char16_t(Op[Index]);
    }
    Set->Stores.push_back(V);
    return true;
  }

  bool EndScope() {
    // An end without an open scope means the IFR is malformed.
    if (ScopeIsSuppress.empty()) {
      return false;
    }
    // Inside a form set, a form and a suppress-if, ScopeIsSuppress holds false, false, true. The
    // first end removes the condition along with the scope; the next one finds two scopes left and
    // closes the form.
    if (ScopeIsSuppress.back()) {
      Conditions.pop_back();
    } else if (InForm && ScopeIsSuppress.size() == 2) {
      // The end of the form's own scope (the form set's is below it).
      InForm = false;
      FormDone = true;
    }
    ScopeIsSuppress.pop_back();
    return true;
  }

  // Statements are kept only inside the wanted form.
  bool Collecting() const { return InForm && !FormDone; }

  // A statement of the wanted form, or nullptr when it is elsewhere or too
  // short to be one.
  Statement *Question(Kind What, const UINT8 *Op, UINT8 Length, size_t Needed) {
    if (Length < Needed || !Collecting()) {
      return nullptr;
    }
    Statement S;
    S.What = What;
    S.Prompt = U16(Op + 2);
    S.Help = U16(Op + 4);
    // Only questions carry an id, a varstore, an offset and flags; in the other statements these
    // bytes mean something else or are absent.
    if (What != Kind::Subtitle && What != Kind::Text) {
      S.Id = U16(Op + 6);
      S.Store = U16(Op + 8);
      S.Offset = U16(Op + 10);
      S.Flags = Op[12];
    }
    // A copy, because Conditions shrinks when a suppress-if closes while the statement keeps every
    // condition that enclosed it.
    S.Suppress = Conditions;
    Set->Statements.push_back(S);
    // The pointer is good only until the next statement is added, as the vector may then move;
    // TakeOpcode uses it at once.
    return &Set->Statements.back();
  }

  EFI_FORM_ID Wanted;
  FormSet *Set;
  std::vector<std::vector<std::vector<UINT8>>> Conditions;  // one per open suppress-if
  std::vector<bool> ScopeIsSuppress;                        // one per open scope
  // True from a suppress-if until the first opcode that cannot belong to its expression.
  bool InExpression = false;
  bool InForm = false;
  bool FormDone = false;
};

// The first form of the set (or the one asked for); false when the IFR
// does not hold together.
bool ParseFormSet(const std::vector<UINT8> &Ifr, EFI_FORM_ID Wanted, FormSet *Set) {
  IfrParser Parser(Wanted, Set);
  size_t At = 0;
  while (At + 2 <= Ifr.size()) {
    const UINT8 *Op = Ifr.data() + At;
    // The second byte holds the length in its low seven bits and the scope flag in the top bit:
    // 0x8E is 14 bytes and opens a scope.
    UINT8 Length = Op[1] & 0x7F;
    // A length below 2 is shorter than the opcode's own header, and 0 would keep the loop on the
    // same spot for good.
    if (Length < 2 || At + Length > Ifr.size()) {
      return false;
    }
    At += Length;
    if (!Parser.Take(Op, Length, (Op[1] & 0x80) != 0)) {
      return false;
    }
  }
  return Parser.Found();
}

// Store points into Set.Stores, so Set must not be replaced or its stores changed once Store is
// set. Buffer is a working copy of the whole varstore; edits reach RouteConfig only through
// Submit.
struct Browser {
  FormSet Set;
  EFI_HII_HANDLE Hii = nullptr;
  EFI_HANDLE Driver = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
  const VarStore *Store = nullptr;
  std::vector<UINT8> Buffer;
};

// Points at a local variable of SendForm and is set only while Run is active. It also serves as
// the mark that a form is already open.
Browser *gOpen = nullptr;

std::u16string Str(const Browser &B, EFI_STRING_ID Id) {
  std::u16string Text = HostHiiString(B.Hii, Id);
  // One line per statement: line breaks at the end of help texts are dropped.
  while (!Text.empty() && (Text.back() == u'\n' || Text.back() == u'\r')) {
    Text.pop_back();
  }
  return Text;
}

// Only checkboxes of the shown form give a value. A condition on another kind of question, an
// unknown id or an offset outside the buffer compares against 0.
UINT64 QuestionValue(const Browser &B, EFI_QUESTION_ID Id) {
  for (const Statement &S : B.Set.Statements) {
    if (S.Id == Id && S.What == Kind::Checkbox && B.Store != nullptr && S.Offset < B.Buffer.size()) {
      return B.Buffer[S.Offset];
    }
  }
  return 0;
}

// Runs the postfix expression on a stack of truth values. With question 7 at 0, the test for 7
// equal to 0 followed by NOT pushes true and turns it into false, so the statement is shown. A
// malformed expression also gives false and so never hides anything.
bool Evaluate(const Browser &B, const std::vector<std::vector<UINT8>> &Expression) {
  std::vector<bool> Stack;
  for (const std::vector<UINT8> &Op : Expression) {
    switch (Op[0]) {
      case EFI_IFR_EQ_ID_VAL_OP:
        Stack.push_back(Op.size() >= 6 && QuestionValue(B, U16(&Op[2])) == U16(&Op[4]));
        break;
      case EFI_IFR_TRUE_OP:
        Stack.push_back(true);
        break;
      case EFI_IFR_FALSE_OP:
        Stack.push_back(false);
        break;
      case EFI_IFR_NOT_OP:
        if (Stack.empty()) {
          return false;
        }
        Stack.back() = !Stack.back();
        break;
      default: {  // OR, AND
        if (Stack.size() < 2) {
          return false;
        }
        bool Right = Stack.back();
        Stack.pop_back();
        Stack.back() = Op[0] == EFI_IFR_OR_OP ? (Stack.back() || Right) : (Stack.back() && Right);
        break;
      }
    }
  }
  // Exactly one value must be left; an empty expression therefore counts as false.
  return Stack.size() == 1 && Stack.back();
}

// One true condition is enough to hide a statement nested in several suppress-ifs.
bool Visible(const Browser &B, const Statement &S) {
  for (const auto &Condition : S.Suppress) {
    if (Evaluate(B, Condition)) {
      return false;
    }
  }
  return true;
}

// Subtitles and texts are drawn, but the cursor steps over them.
bool Selectable(const Statement &S) {
  return S.What == Kind::Checkbox || S.What == Kind::String || S.What == Kind::Action;
}

// Characters take two bytes each, low byte first: with Offset 4, the character at index 1 is in
// bytes 6 and 7. Reading stops at the terminator, after MaxSize + 1 characters or at the end of
// the buffer, whichever comes first.
std::u16string FieldText(const Browser &B, const Statement &S) {
  std::u16string Text;
  for (size_t Index = 0; Index <= S.MaxSize; Index++) {
    size_t At = S.Offset + 2 * Index;
    if (At + 2 > B.Buffer.size()) {
      break;
    }
    char16_t C = char16_t(B.Buffer[At] | (B.Buffer[At + 1] << 8));
    if (C == 0) {
      break;
    }
    Text += C;
  }
  return Text;
}

void SetFieldText(Browser &B, const Statement &S, const std::u16string &Text) {
  // The field holds MaxSize characters and the terminator.
  for (size_t Index = 0; Index <= S.MaxSize; Index++) {
    size_t At = S.Offset + 2 * Index;
    if (At + 2 > B.Buffer.size()) {
      break;
    }
    // Everything after the text is filled with zeros, so a shorter text leaves no tail of the old
    // one in the saved value.
    char16_t C = Index < Text.size() ? Text[Index] : 0;
    B.Buffer[At] = UINT8(C);
    B.Buffer[At + 1] = UINT8(C >> 8);
  }
}

// The library hands out a pool string, which is copied and freed here. An empty result stands for
// failure.
std::u16string ConfigHeader(const Browser &B) {
  EFI_STRING Header = HiiConstructConfigHdr(&B.Store->Guid, B.Store->Name.c_str(), B.Driver);
  if (Header == nullptr) {
    return u"";
  }
  std::u16string Text(Header);
  gBS->FreePool(Header);
  return Text;
}

// The buffer as a configuration string, with or without its header.
std::u16string BufferConfig(const Browser &B, bool WithHeader) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = HiiConfigRouting();
  std::u16string Header = ConfigHeader(B);
  char Width[16];
  snprintf(Width, sizeof(Width), "%x", unsigned(B.Buffer.size()));
  // One element covers the whole store: a buffer of 42 bytes gives &OFFSET=0&WIDTH=2a.
  std::u16string Request = Header + u"&OFFSET=0&WIDTH=";
  for (const char *C = Width; *C != 0; C++) {
    Request += char16_t(*C);
  }
  EFI_STRING Result = nullptr;
  EFI_STRING Progress = nullptr;
  if (Routing == nullptr || Routing->BlockToConfig(Routing, Request.data(), B.Buffer.data(), B.Buffer.size(), &Result,
                                                   &Progress) != EFI_SUCCESS) {
    return u"";
  }
  std::u16string Text(Result);
  gBS->FreePool(Result);
  // BlockToConfig repeats the header unchanged at the front of its result, so cutting off the
  // header's length leaves just the elements.
  return WithHeader ? Text : Text.substr(Header.size());
}

bool LoadStore(Browser &B) {
  // Starts from zeros, so bytes that the driver's answer does not mention read as 0.
  B.Buffer.assign(B.Store->Size, 0);
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = HiiConfigRouting();
  std::u16string Header = ConfigHeader(B);
  EFI_STRING Progress = nullptr;
  EFI_STRING Results = nullptr;
  if (Routing == nullptr || Header.empty() ||
      B.Access->ExtractConfig(B.Access, Header.data(), &Progress, &Results) != EFI_SUCCESS || Results == nullptr) {
    return false;
  }
  UINTN Size = B.Buffer.size();
  // Size limits the answer to the store's declared size; one that reaches further fails, and the
  // form is not opened.
  EFI_STATUS Status = Routing->ConfigToBlock(Routing, Results, B.Buffer.data(), &Size, &Progress);
  // The driver's string is freed whether or not it could be converted.
  gBS->FreePool(Results);
  return Status == EFI_SUCCESS;
}

// The buffer is only read here, so after a failed save the form can stay open with the user's
// edits intact.
EFI_STATUS Submit(Browser &B) {
  std::u16string Config = BufferConfig(B, true);
  EFI_STRING Progress = nullptr;
  return B.Access->RouteConfig(B.Access, Config.data(), &Progress);
}

EFI_INPUT_KEY ReadKey() {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = gST->ConIn;
  EFI_INPUT_KEY Key{};
  // Reading comes before waiting, so a key that is already pending is taken at once. After the
  // wait the key is read again, as the event only says that one may be there.
  while (In->ReadKeyStroke(In, &Key) == EFI_NOT_READY) {
    UINTN Index = 0;
    if (gBS->WaitForEvent(1, &In->WaitForKey, &Index) != EFI_SUCCESS) {
      // A failed wait counts as Esc, which ends the browser instead of looping without input.
      return {SCAN_ESC, 0};
    }
  }
  return Key;
}

void Print(UINTN Column, UINTN Row, const std::u16string &Text, UINTN Attribute) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  Out->SetAttribute(Out, Attribute);
  Out->SetCursorPosition(Out, Column, Row);
  // OutputString takes a pointer to non-const text, hence the copy.
  std::u16string Copy = Text;
  Out->OutputString(Out, Copy.data());
}

constexpr UINTN kNormal = EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK;
constexpr UINTN kSelected = EFI_BLACK | 0x70;  // on a light gray background
constexpr UINTN kTitle = EFI_WHITE | EFI_BACKGROUND_BLUE;

// Redraws the whole screen on every call. Selected is an index into Statements, hidden ones
// included, and not a row on the screen.
void Render(const Browser &B, size_t Selected, const std::u16string &Status) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  // These sizes stand in case QueryMode does not supply any.
  UINTN Columns = 80;
  UINTN Rows = 25;
  (VOID) Out->QueryMode(Out, UINTN(Out->Mode->Mode), &Columns, &Rows);
  Out->SetAttribute(Out, kNormal);
  Out->ClearScreen(Out);
  Out->EnableCursor(Out, FALSE);
  std::u16string Title = Str(B, B.Set.Title);
  std::u16string Bar(Columns, u' ');
  // Centres the title by overwriting blanks, which keeps the bar at full length: a title of 20
  // characters on 80 columns starts at column 30. A longer title is cut at the edge.
  Bar.replace((Columns - std::min<size_t>(Title.size(), Columns)) / 2, std::min<size_t>(Title.size(), Columns), Title,
              0, Columns);
  // Stops one column short, since a character in the last column would move the cursor on to the
  // next row.
  Print(0, 0, Bar.substr(0, Columns - 1), kTitle);
  Print(1, 1, Str(B, B.Set.Help).substr(0, Columns - 2), kNormal);
  Print(0, 2, std::u16string(Columns - 1, u'\u2500'), kNormal);
  UINTN Row = 3;
  const Statement *Current = nullptr;
  for (size_t Index = 0; Index < B.Set.Statements.size() && Row + 3 < Rows; Index++) {
    const Statement &S = B.Set.Statements[Index];
    if (!Visible(B, S)) {
      continue;
    }
    std::u16string Line = u" " + Str(B, S.Prompt);
    // Short prompts are padded so that the values line up; a longer prompt pushes its value to the
    // right.
    if (Line.size() < 30) {
      Line.resize(30, u' ');
    }
    if (S.What == Kind::Checkbox) {
      Line += S.Offset < B.Buffer.size() && B.Buffer[S.Offset] != 0 ? u"[X]" : u"[ ]";
    } else if (S.What == Kind::String) {
      Line += u"[" + FieldText(B, S) + u"]";
    }
    if (Line.size() > Columns - 2) {
      Line.resize(Columns - 2);
    }
    Print(1, Row, Line, Index == Selected ? kSelected : kNormal);
    if (Index == Selected) {
      Current = &S;
    }
    Row++;
  }
  Print(0, Rows - 4, std::u16string(Columns - 1, u'\u2500'), kNormal);
  // Current is set only when the selected statement was drawn, so there may be no help text to
  // show.
  if (Current != nullptr) {
    Print(1, Rows - 3, Str(B, Current->Help).substr(0, Columns - 2), kNormal);
  }
  if (!Status.empty()) {
    Print(1, Rows - 2, Status.substr(0, Columns - 2), kNormal);
  }
  Print(1, Rows - 1, u"\u2191\u2193=Move  Enter=Select/Toggle  F10=Save  Esc=Exit", kNormal);
  Out->SetAttribute(Out, kNormal);
}

// Reads a line at the bottom of the screen; none when Esc is pressed.
std::optional<std::u16string> EditLine(const std::u16string &Prompt, std::u16string Text, size_t Max) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Columns = 80;
  UINTN Rows = 25;
  (VOID) Out->QueryMode(Out, UINTN(Out->Mode->Mode), &Columns, &Rows);
  while (true) {
    std::u16string Line = Prompt + u": " + Text;
    // The resize both cuts and pads; the padding wipes the character that Backspace has just
    // removed from the screen.
    Line.resize(Columns - 2, u' ');
    Print(1, Rows - 2, Line, kSelected);
    // Column 1 is the left margin and 2 the length of the colon and blank: prompt Name with text
    // ab puts the cursor at 1 + 4 + 2 + 2 = 9. Long lines hold it at the right edge.
    Out->SetCursorPosition(Out, std::min<UINTN>(1 + Prompt.size() + 2 + Text.size(), Columns - 2), Rows - 2);
    Out->EnableCursor(Out, TRUE);
    EFI_INPUT_KEY Key = ReadKey();
    if (Key.ScanCode == SCAN_ESC) {
      Out->EnableCursor(Out, FALSE);
      return std::nullopt;
    }
    if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      Out->EnableCursor(Out, FALSE);
      return Text;
    }
    if (Key.UnicodeChar == CHAR_BACKSPACE) {
      if (!Text.empty()) {
        Text.pop_back();
      }
    } else if (Key.UnicodeChar >= u' ' && Text.size() < Max) {
      // Keys without a printable character, such as the arrows, fail the test above and are
      // ignored. Max is the field's MaxSize, so the result leaves room for the terminator in
      // SetFieldText.
      Text += Key.UnicodeChar;
    }
  }
}

EFI_STATUS Changed(Browser &B, const Statement &S, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                   EFI_BROWSER_ACTION_REQUEST *Request) {
  *Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  // A question that does not ask for callbacks, or a driver without one, counts as having accepted
  // the change.
  if ((S.Flags & EFI_IFR_FLAG_CALLBACK) == 0 || B.Access->Callback == nullptr) {
    return EFI_SUCCESS;
  }
  return B.Access->Callback(B.Access, EFI_BROWSER_ACTION_CHANGED, S.Id, Type, Value, Request);
}

EFI_STATUS Run(Browser &B, EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  // Walks the list in a circle to the next statement that is visible and selectable. The last try
  // is From itself, which is also the result when nothing qualifies.
  auto Next = [&](size_t From, int Step) -> size_t {
    size_t Count = B.Set.Statements.size();
    for (size_t Tries = 0, Index = From; Tries < Count; Tries++) {
      // A Step of -1 becomes a huge unsigned number, but the sum wraps back: from 0 with 5
      // statements, 0 + 5 - 1 gives 4, the last one. Count must not be 0; SendForm sees to that.
      Index = (Index + Count + size_t(Step)) % Count;
      if (Selectable(B.Set.Statements[Index]) && Visible(B, B.Set.Statements[Index])) {
        return Index;
      }
    }
    return From;
  };
  // Starting from the last statement and stepping forward makes the first one the first candidate.
  size_t Selected = Next(B.Set.Statements.size() - 1, 1);
  std::u16string Status;
  while (true) {
    // The previous key may have changed a value that hides the selected statement, so the
    // selection is checked before every redraw.
    if (!Visible(B, B.Set.Statements[Selected]) || !Selectable(B.Set.Statements[Selected])) {
      Selected = Next(Selected, 1);
    }
    Render(B, Selected, Status);
    // A message is shown for one redraw and goes away with the next key.
    Status.clear();
    EFI_INPUT_KEY Key = ReadKey();
    if (Key.ScanCode == SCAN_UP) {
      Selected = Next(Selected, -1);
    } else if (Key.ScanCode == SCAN_DOWN) {
      Selected = Next(Selected, 1);
    } else if (Key.ScanCode == SCAN_ESC) {
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
      // Esc leaves without saving or asking; the edits are lost with the buffer.
      return EFI_SUCCESS;
    } else if (Key.ScanCode == SCAN_F10) {
      EFI_STATUS Saved = Submit(B);
      if (Saved == EFI_SUCCESS) {
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_SUBMIT;
        return EFI_SUCCESS;
      }
      // After a failed save the loop goes on with the edits still in the buffer.
      Status = u"Not saved.";
    } else if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN || Key.UnicodeChar == u' ') {
      const Statement &S = B.Set.Statements[Selected];
      EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
      EFI_IFR_TYPE_VALUE Value{};
      if (S.What == Kind::Checkbox && S.Offset < B.Buffer.size()) {
        UINT8 Old = B.Buffer[S.Offset];
        // The new value goes into the buffer before the driver hears of it, so that a driver
        // calling BrowserCallback from its Callback reads the new state. A refusal puts the old
        // byte back.
        B.Buffer[S.Offset] = Old != 0 ? 0 : 1;
        Value.b = B.Buffer[S.Offset];
        if (Changed(B, S, EFI_IFR_TYPE_BOOLEAN, &Value, &Request) != EFI_SUCCESS) {
          B.Buffer[S.Offset] = Old;
        }
      } else if (S.What == Kind::String) {
        std::u16string Old = FieldText(B, S);
        std::optional<std::u16string> Text = EditLine(Str(B, S.Prompt), Old, S.MaxSize);
        if (Text.has_value()) {
          // Value stays zeroed for a string; a driver that wants the new text has to read it from
          // the buffer through BrowserCallback, so the text must be stored before Changed runs.
          SetFieldText(B, S, *Text);
          // A value the driver refuses is not kept.
          if (Changed(B, S, EFI_IFR_TYPE_STRING, &Value, &Request) != EFI_SUCCESS) {
            SetFieldText(B, S, Old);
          }
        }
      } else if (S.What == Kind::Action) {
        // A refused action asks for nothing: its message has been shown.
        if (Changed(B, S, EFI_IFR_TYPE_ACTION, &Value, &Request) != EFI_SUCCESS) {
          Request = EFI_BROWSER_ACTION_REQUEST_NONE;
          Status = u"Not saved.";
        }
      }
      // Both requests save and then close the browser, as it shows a single form. If the save
      // fails, the form stays open with a message.
      if (Request == EFI_BROWSER_ACTION_REQUEST_SUBMIT || Request == EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT) {
        EFI_STATUS Saved = Submit(B);
        *ActionRequest = Request;
        if (Saved == EFI_SUCCESS) {
          return EFI_SUCCESS;
        }
        Status = u"Not saved.";
      } else if (Request == EFI_BROWSER_ACTION_REQUEST_EXIT) {
        *ActionRequest = Request;
        return EFI_SUCCESS;
      }
    }
  }
}

// Blocks until the user or the driver closes the form. The form set is taken from the first handle
// that has a matching one, and ActionRequest is written only if the form was actually run.
EFI_STATUS EFIAPI SendForm(const EFI_FORM_BROWSER2_PROTOCOL *, EFI_HII_HANDLE *Handles, UINTN HandleCount,
                           EFI_GUID *FormSetGuid, EFI_FORM_ID FormId, const EFI_SCREEN_DESCRIPTOR *,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Handles == nullptr || HandleCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Only one form can be open, so a driver that calls SendForm from within its Callback is turned
  // away here.
  if (gOpen != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  Browser B;
  bool Found = false;
  for (UINTN Index = 0; Index < HandleCount && !Found; Index++) {
    for (const std::vector<UINT8> &Ifr : HostHiiForms(Handles[Index])) {
      // A fresh FormSet for every attempt keeps the remains of a failed or unwanted parse out of
      // the next one.
      FormSet Set;
      if (ParseFormSet(Ifr, FormId, &Set) &&
          (FormSetGuid == nullptr || std::memcmp(&Set.Guid, FormSetGuid, sizeof(EFI_GUID)) == 0)) {
        B.Set = std::move(Set);
        B.Hii = Handles[Index];
        Found = true;
        break;
      }
    }
  }
  // Run counts through the statements modulo their number, so an empty form must not reach it.
  if (!Found || B.Set.Statements.empty()) {
    return EFI_NOT_FOUND;
  }
  B.Driver = HostHiiDriverHandle(B.Hii);
  if (gBS->HandleProtocol(B.Driver, &gEfiHiiConfigAccessProtocolGuid, reinterpret_cast<VOID **>(&B.Access)) !=
      EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  for (const Statement &S : B.Set.Statements) {
    for (const VarStore &V : B.Set.Stores) {
      if (S.Store != 0 && V.Id == S.Store) {
        // One store is loaded for the form, and the last match decides. The pointer refers to
        // B.Set, which is not changed from here on.
        B.Store = &V;
      }
    }
  }
  if (B.Store == nullptr || !LoadStore(B)) {
    return EFI_NOT_FOUND;
  }
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  gOpen = &B;
  EFI_STATUS Status = Run(B, &Request);
  // Cleared before B goes out of scope; otherwise BrowserCallback would reach a dead object.
  gOpen = nullptr;
  gST->ConOut->SetAttribute(gST->ConOut, kNormal);
  gST->ConOut->ClearScreen(gST->ConOut);
  gST->ConOut->EnableCursor(gST->ConOut, TRUE);
  if (ActionRequest != nullptr) {
    *ActionRequest = Request;
  }
  return Status;
}

// Gives a driver access to the open form's buffer: with RetrieveData it gets the values as a
// string without a header, otherwise the values it passes are written into the buffer. Without an
// open form there is nothing to work on, and the answer is EFI_NOT_FOUND.
EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *, UINTN *ResultsDataSize, EFI_STRING ResultsData,
                                  BOOLEAN RetrieveData, const EFI_GUID *VariableGuid, const CHAR16 *VariableName) {
  if (ResultsDataSize == nullptr || ResultsData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (gOpen == nullptr || gOpen->Store == nullptr) {
    return EFI_NOT_FOUND;
  }
  Browser &B = *gOpen;
  // A null GUID or name matches anything; one that is given must belong to the store being shown.
  if ((VariableGuid != nullptr && std::memcmp(VariableGuid, &B.Store->Guid, sizeof(EFI_GUID)) != 0) ||
      (VariableName != nullptr && B.Store->Name != VariableName)) {
    return EFI_NOT_FOUND;
  }
  if (RetrieveData) {
    std::u16string Results = BufferConfig(B, false);
    // The size is in bytes and includes the terminator: 20 characters need 42. A caller with too
    // little room gets the size back and can try again.
    UINTN Needed = (Results.size() + 1) * sizeof(CHAR16);
    if (*ResultsDataSize < Needed) {
      *ResultsDataSize = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(ResultsData, Results.c_str(), Needed);
    *ResultsDataSize = Needed;
    return EFI_SUCCESS;
  }
  // The driver hands back values without a header: one is put in front.
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = HiiConfigRouting();
  std::u16string Config = ConfigHeader(B) + std::u16string(ResultsData);
  UINTN Size = B.Buffer.size();
  EFI_STRING Progress = nullptr;
  // Writes straight into the open buffer, so the next redraw shows the values; a string that does
  // not parse or reaches past the store changes nothing.
  return Routing->ConfigToBlock(Routing, Config.data(), B.Buffer.data(), &Size, &Progress);
}

}  // namespace

EFI_FORM_BROWSER2_PROTOCOL gHostFormBrowser = {SendForm, BrowserCallback};

// Only the first handle that has any forms is tried, and its status is returned even when that
// form cannot be shown. The form id of 0 and the null GUID select its first usable form.
EFI_STATUS HostHiiSendFirstForm(UINTN *ActionRequest) {
  for (EFI_HII_HANDLE Handle : HostHiiHandles()) {
    if (HostHiiForms(Handle).empty()) {
      continue;
    }
    EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    EFI_STATUS Status = SendForm(&gHostFormBrowser, &Handle, 1, nullptr, 0, nullptr, &Request);
    if (ActionRequest != nullptr) {
      *ActionRequest = Request;
    }
    return Status;
  }
  return EFI_NOT_FOUND;
}
