// The HTTP API of the service as a module: health, readers, key writes and
// reads, cancelling a wait for a card, and the journal, under /v1. Requests
// are checked into typed jobs (key_request.h), carried out by the card
// operations, and every outcome is shaped into JSON in one place.
#pragma once

#include "extensions.h"

namespace keycardd {

/// The /v1 routes; no config keys of its own.
Extension api_extension();

} // namespace keycardd
