// The HII image service. Images are not used here; the protocol is only
// located, so its members keep opaque argument records.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiInternalFormRepresentation.h>

// Declares the HII image function table with its image records left incomplete. Images are stored
// and fetched by the pair of package list handle and image identifier, and they can be drawn
// either from a caller's record or straight from that pair.
#define EFI_HII_IMAGE_PROTOCOL_GUID                                                \
  {                                                                                \
    0x31a6406a, 0x6bdf, 0x4e46, { 0xb2, 0xa2, 0xeb, 0xaa, 0x89, 0xc4, 0x09, 0x20 } \
  }
inline constexpr EFI_GUID gEfiHiiImageProtocolGuid = EFI_HII_IMAGE_PROTOCOL_GUID;

struct EFI_HII_IMAGE_PROTOCOL;
struct EFI_IMAGE_INPUT;
struct EFI_IMAGE_OUTPUT;
typedef UINT32 EFI_HII_DRAW_FLAGS;

// ImageId is an output: the service assigns the identifier that later calls for this image must
// pass with the same PackageList.
typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_IMAGE)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                              EFI_IMAGE_ID *ImageId, const EFI_IMAGE_INPUT *Image);
// Image is not const here, unlike in the storing calls, because the service fills the record in.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_IMAGE)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                              EFI_IMAGE_ID ImageId, EFI_IMAGE_INPUT *Image);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_IMAGE)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                              EFI_IMAGE_ID ImageId, const EFI_IMAGE_INPUT *Image);
// Blt is a double pointer so that the service can hand back a newly allocated output when *Blt
// starts out null.
typedef EFI_STATUS(EFIAPI *EFI_HII_DRAW_IMAGE)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_DRAW_FLAGS Flags,
                                               const EFI_IMAGE_INPUT *Image, EFI_IMAGE_OUTPUT **Blt, UINTN BltX,
                                               UINTN BltY);
typedef EFI_STATUS(EFIAPI *EFI_HII_DRAW_IMAGE_ID)(const EFI_HII_IMAGE_PROTOCOL *This, EFI_HII_DRAW_FLAGS Flags,
                                                  EFI_HII_HANDLE PackageList, EFI_IMAGE_ID ImageId,
                                                  EFI_IMAGE_OUTPUT **Blt, UINTN BltX, UINTN BltY);

// Offsets follow declaration order: with 8-byte pointers DrawImageId lies at 32, and reordering
// would make a caller reach another function.
struct EFI_HII_IMAGE_PROTOCOL {
  EFI_HII_NEW_IMAGE NewImage;
  EFI_HII_GET_IMAGE GetImage;
  EFI_HII_SET_IMAGE SetImage;
  EFI_HII_DRAW_IMAGE DrawImage;
  EFI_HII_DRAW_IMAGE_ID DrawImageId;
};
