// keycardd's OpenAPI document (service/api/openapi.json, embedded at build
// time), served at GET /openapi.json without a token: it holds no secret.
#pragma once

#include <string_view>

#include "extensions.h"

namespace keycardd {

/// The OpenAPI 3.1 document of the HTTP API, as JSON text.
std::string_view openapi_document();

/// The module that serves openapi_document() at GET /openapi.json.
Extension openapi_extension();

} // namespace keycardd
