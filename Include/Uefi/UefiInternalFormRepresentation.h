// HII package formats: package lists and headers, string packages and
// their string blocks, and the IFR opcodes of form packages with the
// packed layouts of the opcodes this firmware builds and reads.
#pragma once

#include <Uefi/UefiBaseType.h>

// Maps the byte streams in which firmware setup pages are described. A package list holds packages
// back to back; string packages supply texts by ID, and form packages hold a run of opcodes that
// refer to those IDs. Both levels are walked by adding the length found in each header to its
// start, while the scope bit and the end opcode express nesting. The records are packed because
// they overlay the stream at arbitrary offsets, so a pointer to a multi-byte field may be
// misaligned.
typedef VOID *EFI_HII_HANDLE;
typedef CHAR16 *EFI_STRING;
typedef UINT16 EFI_IMAGE_ID;
typedef UINT16 EFI_QUESTION_ID;
typedef UINT16 EFI_STRING_ID;
typedef UINT16 EFI_FORM_ID;
typedef UINT16 EFI_VARSTORE_ID;
typedef UINT16 EFI_DEFAULT_ID;

#pragma pack(push, 1)

// PackageLength counts this 20-byte header as well as the packages after it.
struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;
};

// Length is 24 bits and Type 8 bits of one little-endian word.
struct EFI_HII_PACKAGE_HEADER {
  UINT32 LengthAndType;
};

// The length includes the 4-byte header, so a walker must reject anything smaller or it may never
// advance. For example, 0x04000123 is a string package of 0x123 bytes.
inline constexpr UINT32 HiiPackageLength(UINT32 LengthAndType) { return LengthAndType & 0x00FFFFFF; }
inline constexpr UINT8 HiiPackageType(UINT32 LengthAndType) { return static_cast<UINT8>(LengthAndType >> 24); }

#define EFI_HII_PACKAGE_TYPE_ALL 0x00
#define EFI_HII_PACKAGE_TYPE_GUID 0x01
#define EFI_HII_PACKAGE_FORMS 0x02
#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_FONTS 0x05
#define EFI_HII_PACKAGE_IMAGES 0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS 0x07
#define EFI_HII_PACKAGE_DEVICE_PATH 0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT 0x09
#define EFI_HII_PACKAGE_ANIMATIONS 0x0A
// Closes a package list: a package of this type is just its header, with length 4.
#define EFI_HII_PACKAGE_END 0xDF

// The string package header; Language (ASCII, zero-terminated) follows.
struct EFI_HII_STRING_PACKAGE_HDR {
  // The fixed part is 46 bytes, and HdrSize also counts the language: "en-US" with its terminator
  // makes 46 + 6 = 52. StringInfoOffset is measured from the package start and locates the first
  // string block.
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
};

// String IDs are not stored in the blocks. A reader counts from 1 as it goes, so it must also step
// over the blocks it does not decode.
#define EFI_HII_SIBT_END 0x00
#define EFI_HII_SIBT_STRING_SCSU 0x10
#define EFI_HII_SIBT_STRING_SCSU_FONT 0x11
#define EFI_HII_SIBT_STRINGS_SCSU 0x12
#define EFI_HII_SIBT_STRINGS_SCSU_FONT 0x13
#define EFI_HII_SIBT_STRING_UCS2 0x14
#define EFI_HII_SIBT_STRING_UCS2_FONT 0x15
#define EFI_HII_SIBT_STRINGS_UCS2 0x16
#define EFI_HII_SIBT_STRINGS_UCS2_FONT 0x17
#define EFI_HII_SIBT_DUPLICATE 0x20
// The skip blocks leave a gap in the IDs; SKIP2 has a 16-bit count and SKIP1 an 8-bit one.
#define EFI_HII_SIBT_SKIP2 0x21
#define EFI_HII_SIBT_SKIP1 0x22
#define EFI_HII_SIBT_EXT1 0x30
#define EFI_HII_SIBT_EXT2 0x31
#define EFI_HII_SIBT_EXT4 0x32
#define EFI_HII_SIBT_FONT 0x40

// Length is 7 bits, Scope the top bit.
struct EFI_IFR_OP_HEADER {
  UINT8 OpCode;
  UINT8 LengthAndScope;
};

// Counts the 2-byte header too and cannot exceed 127. A byte of 0x8E means length 14 with a scope
// opened.
inline constexpr UINT8 IfrLength(const EFI_IFR_OP_HEADER &Header) { return Header.LengthAndScope & 0x7F; }
inline constexpr bool IfrScope(const EFI_IFR_OP_HEADER &Header) { return (Header.LengthAndScope & 0x80) != 0; }

#define EFI_IFR_FORM_OP 0x01
#define EFI_IFR_SUBTITLE_OP 0x02
#define EFI_IFR_TEXT_OP 0x03
#define EFI_IFR_IMAGE_OP 0x04
#define EFI_IFR_ONE_OF_OP 0x05
#define EFI_IFR_CHECKBOX_OP 0x06
#define EFI_IFR_NUMERIC_OP 0x07
#define EFI_IFR_PASSWORD_OP 0x08
#define EFI_IFR_ONE_OF_OPTION_OP 0x09
#define EFI_IFR_SUPPRESS_IF_OP 0x0A
#define EFI_IFR_LOCKED_OP 0x0B
#define EFI_IFR_ACTION_OP 0x0C
#define EFI_IFR_RESET_BUTTON_OP 0x0D
#define EFI_IFR_FORM_SET_OP 0x0E
#define EFI_IFR_REF_OP 0x0F
#define EFI_IFR_NO_SUBMIT_IF_OP 0x10
#define EFI_IFR_INCONSISTENT_IF_OP 0x11
#define EFI_IFR_EQ_ID_VAL_OP 0x12
#define EFI_IFR_EQ_ID_ID_OP 0x13
#define EFI_IFR_EQ_ID_VAL_LIST_OP 0x14
#define EFI_IFR_AND_OP 0x15
#define EFI_IFR_OR_OP 0x16
#define EFI_IFR_NOT_OP 0x17
#define EFI_IFR_RULE_OP 0x18
#define EFI_IFR_GRAY_OUT_IF_OP 0x19
#define EFI_IFR_DATE_OP 0x1A
#define EFI_IFR_TIME_OP 0x1B
#define EFI_IFR_STRING_OP 0x1C
#define EFI_IFR_REFRESH_OP 0x1D
#define EFI_IFR_DISABLE_IF_OP 0x1E
#define EFI_IFR_TO_LOWER_OP 0x20
#define EFI_IFR_TO_UPPER_OP 0x21
#define EFI_IFR_MAP_OP 0x22
#define EFI_IFR_ORDERED_LIST_OP 0x23
#define EFI_IFR_VARSTORE_OP 0x24
#define EFI_IFR_VARSTORE_NAME_VALUE_OP 0x25
#define EFI_IFR_VARSTORE_EFI_OP 0x26
#define EFI_IFR_VARSTORE_DEVICE_OP 0x27
#define EFI_IFR_VERSION_OP 0x28
// Closes the innermost open scope, so a builder must emit one for each opcode whose scope bit it
// set.
#define EFI_IFR_END_OP 0x29
#define EFI_IFR_MATCH_OP 0x2A
#define EFI_IFR_TRUE_OP 0x46
#define EFI_IFR_FALSE_OP 0x47
#define EFI_IFR_DEFAULT_OP 0x5B
#define EFI_IFR_DEFAULTSTORE_OP 0x5C
#define EFI_IFR_FORM_MAP_OP 0x5D
#define EFI_IFR_GUID_OP 0x5F

// Question flags.
#define EFI_IFR_FLAG_READ_ONLY 0x01
#define EFI_IFR_FLAG_CALLBACK 0x04
#define EFI_IFR_FLAG_RESET_REQUIRED 0x10
#define EFI_IFR_FLAG_OPTIONS_ONLY 0x80

// These bits belong in the checkbox's own Flags, not in the question header's, where 0x01 means
// read-only.
#define EFI_IFR_CHECKBOX_DEFAULT 0x01
#define EFI_IFR_CHECKBOX_DEFAULT_MFG 0x02
#define EFI_IFR_STRING_MULTI_LINE 0x01

#define EFI_HII_DEFAULT_CLASS_STANDARD 0x0000
#define EFI_HII_DEFAULT_CLASS_MANUFACTURING 0x0001

struct EFI_IFR_STATEMENT_HEADER {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
};

// VarStoreId selects the varstore that VarOffset points into; 0 means that the question has no
// storage.
struct EFI_IFR_QUESTION_HEADER {
  EFI_IFR_STATEMENT_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 VarOffset;  // the VarStoreInfo union: offset in a buffer varstore
  UINT8 Flags;
};

// The class GUIDs add to the opcode's length: one GUID makes 23 + 16 = 39 bytes, so LengthAndScope
// is 0xA7 with the scope open.
struct EFI_IFR_FORM_SET {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_STRING_ID FormSetTitle;
  EFI_STRING_ID Help;
  UINT8 Flags;  // the low two bits: how many class GUIDs follow
};

struct EFI_IFR_GUID {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
};

// ExtendOpCode has a meaning only within the namespace of Guid, so compare Guid first.
struct EFI_IFR_GUID_CLASS {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  UINT16 Class;
};

#define EFI_IFR_EXTEND_OP_CLASS 0x03
#define EFI_IFR_EXTEND_OP_SUBCLASS 0x04
#define EFI_NETWORK_DEVICE_CLASS 0x0004
#define EFI_USER_ACCESS_THREE 0x0003

struct EFI_IFR_DEFAULTSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DefaultName;
  UINT16 DefaultId;
};

// The varstore's ASCII name (zero-terminated) follows.
struct EFI_IFR_VARSTORE {
  // The opcode's length has to include the name and its terminator: "Cfg" gives 22 + 4 = 26. The
  // 7-bit length leaves at most 105 bytes for both.
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_VARSTORE_ID VarStoreId;
  // Size of the storage in bytes; a question's VarOffset plus its width must stay within it.
  UINT16 Size;
};

struct EFI_IFR_FORM {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  EFI_STRING_ID FormTitle;
};

struct EFI_IFR_CHECKBOX {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};

// MinSize and MaxSize count characters, not bytes, so a buffer varstore needs MaxSize * 2 bytes
// for the value.
struct EFI_IFR_STRING {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 MinSize;
  UINT8 MaxSize;
  UINT8 Flags;
};

// The short form of the action opcode, without a configuration string. Both forms share
// EFI_IFR_ACTION_OP, so a reader tells them apart by length, 13 or 15, before it touches
// QuestionConfig.
struct EFI_IFR_ACTION_1 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
};

struct EFI_IFR_ACTION {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_STRING_ID QuestionConfig;
};

struct EFI_IFR_SUBTITLE {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  UINT8 Flags;
};

// The condition follows as expression opcodes, for example EFI_IFR_EQ_ID_VAL, and then come the
// statements it hides, up to the matching end opcode.
struct EFI_IFR_SUPPRESS_IF {
  EFI_IFR_OP_HEADER Header;
};

struct EFI_IFR_EQ_ID_VAL {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  UINT16 Value;
};

struct EFI_IFR_END {
  EFI_IFR_OP_HEADER Header;
};

#pragma pack(pop)

// These sizes catch lost packing at compile time: with natural alignment the question header would
// grow from 11 to 12 bytes and the form set from 23 to 28.
static_assert(sizeof(EFI_IFR_QUESTION_HEADER) == 11);
static_assert(sizeof(EFI_IFR_FORM_SET) == 23);
static_assert(sizeof(EFI_IFR_GUID_CLASS) == 21);
static_assert(sizeof(EFI_IFR_VARSTORE) == 22);
static_assert(sizeof(EFI_IFR_CHECKBOX) == 14);
static_assert(sizeof(EFI_IFR_STRING) == 16);
static_assert(sizeof(EFI_IFR_ACTION_1) == 13);
static_assert(sizeof(EFI_HII_STRING_PACKAGE_HDR) == 46);

// What a question's value is, in callbacks and defaults.
#define EFI_IFR_TYPE_NUM_SIZE_8 0x00
// For the numeric types the value is the base-2 logarithm of the width in bytes: 1 means 2 bytes
// and 3 means 8.
#define EFI_IFR_TYPE_NUM_SIZE_16 0x01
#define EFI_IFR_TYPE_NUM_SIZE_32 0x02
#define EFI_IFR_TYPE_NUM_SIZE_64 0x03
#define EFI_IFR_TYPE_BOOLEAN 0x04
#define EFI_IFR_TYPE_TIME 0x05
#define EFI_IFR_TYPE_DATE 0x06
#define EFI_IFR_TYPE_STRING 0x07
#define EFI_IFR_TYPE_OTHER 0x08
#define EFI_IFR_TYPE_UNDEFINED 0x09
#define EFI_IFR_TYPE_ACTION 0x0A
#define EFI_IFR_TYPE_BUFFER 0x0B
#define EFI_IFR_TYPE_REF 0x0C

// The union does not record which member is valid; the EFI_IFR_TYPE_ value that accompanies it
// does. It is declared after the packing ends, so u64 aligns it to 8 and its size is 24, not 22.
union EFI_IFR_TYPE_VALUE {
  UINT8 u8;
  UINT16 u16;
  UINT32 u32;
  UINT64 u64;
  BOOLEAN b;
  EFI_STRING_ID string;
  UINT8 raw[22];
};
