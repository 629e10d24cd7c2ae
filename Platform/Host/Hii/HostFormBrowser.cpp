// The terminal form browser of the simulated firmware.
#include <Protocol/FormBrowser2.h>

#include "HostHii.h"

namespace {

EFI_STATUS EFIAPI SendForm(const EFI_FORM_BROWSER2_PROTOCOL *, EFI_HII_HANDLE *, UINTN, EFI_GUID *, EFI_FORM_ID,
                           const EFI_SCREEN_DESCRIPTOR *, EFI_BROWSER_ACTION_REQUEST *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *, UINTN *, EFI_STRING, BOOLEAN, const EFI_GUID *,
                                  const CHAR16 *) {
  return EFI_NOT_FOUND;
}

}  // namespace

EFI_FORM_BROWSER2_PROTOCOL gHostFormBrowser = {SendForm, BrowserCallback};
