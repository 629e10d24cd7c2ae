// IPv4 options: well-formedness checks and the copy of an options area into
// a fragment's header. Options are carried, never acted on.
#pragma once

#include "Ip4Common.h"

// Received is TRUE for the options of an arriving datagram, FALSE for those
// a child wants to send. Never reads past Length bytes.
BOOLEAN OptionsValidate(const UINT8 *Options, UINT32 Length, BOOLEAN Received);
// Options that go into a fragment's header, padded to a multiple of 4 with
// End of Option List bytes. Without a buffer (or with one too small) only
// the size is given back, with EFI_BUFFER_TOO_SMALL.
[[nodiscard]] EFI_STATUS OptionsCopy(const UINT8 *Options, UINT32 Length, BOOLEAN FirstFragment, UINT8 *Buffer,
                                     UINT32 *BufferLength);
