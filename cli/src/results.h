// What the libraries' result codes mean, for messages and JSON output.
#pragma once

#include <cstdint>
#include <string>

namespace keycard_cli {

enum class Reader { rf, contact };

// A one-line meaning of `code` returned by a call on the given reader.
std::string meaning(std::int32_t code, Reader reader);

} // namespace keycard_cli
