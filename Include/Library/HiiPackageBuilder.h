// A compile-time writer of HII form and string packages. A description is
// a constexpr function over an HiiPackageWriter; it runs twice, once to
// measure and once to fill an array of exactly that size, so the bytes are
// built by the compiler and checked by it (a length that does not fit an
// IFR header stops the build).
#pragma once

#include <Uefi.h>
#include <Uefi/UefiInternalFormRepresentation.h>

template <UINTN N>
struct HiiPackageBytes {
  UINT8 Data[N];
  static constexpr UINTN Size = N;
};

class HiiPackageWriter {
 public:
  // A writer with no output only counts.
  constexpr explicit HiiPackageWriter(UINT8 *Out = nullptr) : mOut(Out) {}
  constexpr UINTN Position() const { return mPos; }

  constexpr void U8(UINTN Value) {
    if (mOut != nullptr) {
      mOut[mPos] = static_cast<UINT8>(Value);
    }
    mPos++;
  }
  constexpr void U16(UINTN Value) {
    U8(Value & 0xFF);
    U8((Value >> 8) & 0xFF);
  }
  constexpr void U32(UINTN Value) {
    U16(Value & 0xFFFF);
    U16((Value >> 16) & 0xFFFF);
  }
  constexpr void Guid(const EFI_GUID &Value) {
    U32(Value.Data1);
    U16(Value.Data2);
    U16(Value.Data3);
    for (UINT8 Byte : Value.Data4) {
      U8(Byte);
    }
  }
  constexpr void Ascii(const char *Text) {
    while (*Text != 0) {
      U8(static_cast<UINT8>(*Text++));
    }
    U8(0);
  }
  constexpr void Ucs2(const CHAR16 *Text) {
    while (*Text != 0) {
      U16(*Text++);
    }
    U16(0);
  }

  // A package: its header's length is filled in by EndPackage.
  constexpr void BeginPackage(UINT8 Type) {
    mPackageStart = mPos;
    mPackageType = Type;
    U32(UINT32(Type) << 24);
  }
  constexpr void EndPackage() { Patch32(mPackageStart, (mPos - mPackageStart) | (UINT32(mPackageType) << 24)); }

  // --- IFR ---
  constexpr void OpHeader(UINT8 OpCode, UINTN Length, bool Scope) {
    if (Length > 0x7F) {
      // Not a constant expression: a description with such an opcode does not compile.
      __builtin_trap();
    }
    U8(OpCode);
    U8(Length | (Scope ? 0x80 : 0));
  }
  constexpr void End() { OpHeader(EFI_IFR_END_OP, 2, false); }

  constexpr void FormSet(const EFI_GUID &Guid_, EFI_STRING_ID Title, EFI_STRING_ID Help, const EFI_GUID &ClassGuid) {
    OpHeader(EFI_IFR_FORM_SET_OP, sizeof(EFI_IFR_FORM_SET) + sizeof(EFI_GUID), true);
    Guid(Guid_);
    U16(Title);
    U16(Help);
    U8(1);
    Guid(ClassGuid);
  }
  constexpr void GuidClass(const EFI_GUID &Guid_, UINT8 ExtendOpCode, UINT16 Value) {
    OpHeader(EFI_IFR_GUID_OP, sizeof(EFI_IFR_GUID_CLASS), false);
    Guid(Guid_);
    U8(ExtendOpCode);
    U16(Value);
  }
  constexpr void DefaultStore(EFI_STRING_ID Name, UINT16 Id) {
    OpHeader(EFI_IFR_DEFAULTSTORE_OP, sizeof(EFI_IFR_DEFAULTSTORE), false);
    U16(Name);
    U16(Id);
  }
  constexpr void VarStore(const EFI_GUID &Guid_, EFI_VARSTORE_ID Id, UINT16 Size, const char *Name) {
    UINTN NameLength = 0;
    while (Name[NameLength] != 0) {
      NameLength++;
    }
    OpHeader(EFI_IFR_VARSTORE_OP, sizeof(EFI_IFR_VARSTORE) + NameLength + 1, false);
    Guid(Guid_);
    U16(Id);
    U16(Size);
    Ascii(Name);
  }
  constexpr void Form(EFI_FORM_ID Id, EFI_STRING_ID Title) {
    OpHeader(EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM), true);
    U16(Id);
    U16(Title);
  }
  constexpr void CheckBox(EFI_QUESTION_ID Id, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_VARSTORE_ID Store,
                          UINT16 Offset, UINT8 QuestionFlags, UINT8 Flags = 0) {
    OpHeader(EFI_IFR_CHECKBOX_OP, sizeof(EFI_IFR_CHECKBOX), false);
    Question(Id, Prompt, Help, Store, Offset, QuestionFlags);
    U8(Flags);
  }
  constexpr void String(EFI_QUESTION_ID Id, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_VARSTORE_ID Store,
                        UINT16 Offset, UINT8 QuestionFlags, UINT8 MinSize, UINT8 MaxSize, UINT8 Flags = 0) {
    OpHeader(EFI_IFR_STRING_OP, sizeof(EFI_IFR_STRING), false);
    Question(Id, Prompt, Help, Store, Offset, QuestionFlags);
    U8(MinSize);
    U8(MaxSize);
    U8(Flags);
  }
  // An action without a configuration string.
  constexpr void Action(EFI_QUESTION_ID Id, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags) {
    OpHeader(EFI_IFR_ACTION_OP, sizeof(EFI_IFR_ACTION_1), false);
    Question(Id, Prompt, Help, 0, 0xFFFF, QuestionFlags);
  }
  constexpr void Subtitle(EFI_STRING_ID Prompt) {
    OpHeader(EFI_IFR_SUBTITLE_OP, sizeof(EFI_IFR_SUBTITLE), false);
    U16(Prompt);
    U16(0);
    U8(0);
  }
  // Opens a scope: the expression follows, then the statements, then End().
  constexpr void SuppressIf() { OpHeader(EFI_IFR_SUPPRESS_IF_OP, sizeof(EFI_IFR_SUPPRESS_IF), true); }
  constexpr void EqIdVal(EFI_QUESTION_ID Id, UINT16 Value) {
    OpHeader(EFI_IFR_EQ_ID_VAL_OP, sizeof(EFI_IFR_EQ_ID_VAL), false);
    U16(Id);
    U16(Value);
  }
  constexpr void Or() { OpHeader(EFI_IFR_OR_OP, 2, false); }
  constexpr void And() { OpHeader(EFI_IFR_AND_OP, 2, false); }
  constexpr void Not() { OpHeader(EFI_IFR_NOT_OP, 2, false); }

  // --- strings ---
  constexpr void BeginStrings(const char *Language, EFI_STRING_ID LanguageName) {
    BeginPackage(EFI_HII_PACKAGE_STRINGS);
    UINTN LanguageLength = 0;
    while (Language[LanguageLength] != 0) {
      LanguageLength++;
    }
    UINTN HeaderSize = sizeof(EFI_HII_STRING_PACKAGE_HDR) + LanguageLength + 1;
    U32(HeaderSize);
    U32(HeaderSize);
    for (UINTN Index = 0; Index < 16; Index++) {
      U16(0);
    }
    U16(LanguageName);
    Ascii(Language);
  }
  // The next string identifier, from 1 up.
  constexpr void StringUcs2(const CHAR16 *Text) {
    U8(EFI_HII_SIBT_STRING_UCS2);
    Ucs2(Text);
  }
  constexpr void EndStrings() {
    U8(EFI_HII_SIBT_END);
    EndPackage();
  }

 private:
  constexpr void Question(EFI_QUESTION_ID Id, EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_VARSTORE_ID Store,
                          UINT16 Offset, UINT8 Flags) {
    U16(Prompt);
    U16(Help);
    U16(Id);
    U16(Store);
    U16(Offset);
    U8(Flags);
  }
  constexpr void Patch32(UINTN At, UINTN Value) {
    if (mOut != nullptr) {
      for (UINTN Index = 0; Index < 4; Index++) {
        mOut[At + Index] = static_cast<UINT8>(Value >> (8 * Index));
      }
    }
  }

  UINT8 *mOut;
  UINTN mPos = 0;
  UINTN mPackageStart = 0;
  UINT8 mPackageType = 0;
};

// The bytes of Describe, built at compile time.
template <auto Describe>
constexpr auto HiiBuildPackage() {
  constexpr UINTN Size = [] {
    HiiPackageWriter Counter;
    Describe(Counter);
    return Counter.Position();
  }();
  HiiPackageBytes<Size> Bytes{};
  HiiPackageWriter Writer(Bytes.Data);
  Describe(Writer);
  return Bytes;
}
