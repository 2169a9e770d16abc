// HTTP header name helpers. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarnix::base {

// The canonical form of a header name (MIME style): the first
// letter and each letter after a hyphen upper case, the rest lower case ("content-type" ->
// "Content-Type"). Names with a space or another invalid byte are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Case-insensitive ASCII comparison.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace tarnix::base
