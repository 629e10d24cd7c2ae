// The HII font service. Nothing here draws glyphs; the protocol is only
// located, so its members keep opaque argument records.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiInternalFormRepresentation.h>

// Declares the HII font function table and just enough types to spell its signatures. The
// rendering calls take either a string or a string identifier within a package list, and the other
// two query glyphs and fonts. Records for fonts, images and rows are declared without bodies, so
// they can be passed by pointer but not created or read here.
#define EFI_HII_FONT_PROTOCOL_GUID                                                 \
  {                                                                                \
    0xe9ca4775, 0x8657, 0x47fc, { 0x97, 0xe7, 0x7e, 0xd6, 0x5a, 0x08, 0x43, 0x24 } \
  }
inline constexpr EFI_GUID gEfiHiiFontProtocolGuid = EFI_HII_FONT_PROTOCOL_GUID;

struct EFI_HII_FONT_PROTOCOL;
struct EFI_FONT_INFO;
struct EFI_FONT_DISPLAY_INFO;
// Other headers declare this same tag; repeated declarations of an incomplete struct are legal and
// name one type.
struct EFI_IMAGE_OUTPUT;
struct EFI_HII_ROW_INFO;
typedef UINT32 EFI_HII_OUT_FLAGS;
typedef VOID *EFI_FONT_HANDLE;

// Blt is a pointer to a pointer because the service may allocate the image itself when *Blt is
// null; the caller then owns it. RowInfoArray is likewise returned through a second level.
typedef EFI_STATUS(EFIAPI *EFI_HII_STRING_TO_IMAGE)(const EFI_HII_FONT_PROTOCOL *This, EFI_HII_OUT_FLAGS Flags,
                                                    const EFI_STRING String, const EFI_FONT_DISPLAY_INFO *StringInfo,
                                                    EFI_IMAGE_OUTPUT **Blt, UINTN BltX, UINTN BltY,
                                                    EFI_HII_ROW_INFO **RowInfoArray, UINTN *RowInfoArraySize,
                                                    UINTN *ColumnInfoArray);
// Differs from StringToImage only in its source: PackageList, StringId and Language together
// select the text.
typedef EFI_STATUS(EFIAPI *EFI_HII_STRING_ID_TO_IMAGE)(const EFI_HII_FONT_PROTOCOL *This, EFI_HII_OUT_FLAGS Flags,
                                                       EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                                       const CHAR8 *Language, const EFI_FONT_DISPLAY_INFO *StringInfo,
                                                       EFI_IMAGE_OUTPUT **Blt, UINTN BltX, UINTN BltY,
                                                       EFI_HII_ROW_INFO **RowInfoArray, UINTN *RowInfoArraySize,
                                                       UINTN *ColumnInfoArray);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_GLYPH)(const EFI_HII_FONT_PROTOCOL *This, CHAR16 Char,
                                              const EFI_FONT_DISPLAY_INFO *StringInfo, EFI_IMAGE_OUTPUT **Blt,
                                              UINTN *Baseline);
// FontHandle is read and written, so passing the same variable again continues the search from the
// previous match.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_FONT_INFO)(const EFI_HII_FONT_PROTOCOL *This, EFI_FONT_HANDLE *FontHandle,
                                                  const EFI_FONT_DISPLAY_INFO *StringInfoIn,
                                                  EFI_FONT_DISPLAY_INFO **StringInfoOut, const EFI_STRING String);

// Keep all four slots in this order even if unused, since removing one would shift those behind
// it.
struct EFI_HII_FONT_PROTOCOL {
  EFI_HII_STRING_TO_IMAGE StringToImage;
  EFI_HII_STRING_ID_TO_IMAGE StringIdToImage;
  EFI_HII_GET_GLYPH GetGlyph;
  EFI_HII_GET_FONT_INFO GetFontInfo;
};
