// Standard Base64 (RFC 4648, alphabet with "+" and "/"). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnix::base {

// With "=" padding to a multiple of four characters.
std::string Base64StdEncode(std::string_view data);
// Without padding.
std::string Base64RawStdEncode(std::string_view data);
// Accepts input with or without padding; any other character than the alphabet is an error
// naming its offset.
Result<std::string> Base64StdDecode(std::string_view text);

}  // namespace tarnix::base
