// Percent-encoding of URL parts: query components (space as '+'), path segments, and the
// decoding of both. Pure functions, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnix::httpclient {

using base::Result;

// Escapes `s` for use as a query name or value: space becomes '+', every byte outside the
// unreserved set becomes %XX.
std::string QueryEscape(std::string_view s);
// Escapes `s` for use as one path segment ('/', ';', ',' and '?' are escaped too).
std::string PathEscape(std::string_view s);
// Decodes a query component ('+' is a space); a malformed %XX escape fails with
// "invalid URL escape \"%..\"".
Result<std::string> QueryUnescape(std::string_view s);

namespace internal {

// The URL part being escaped; each keeps a different set of reserved characters.
enum class EscapeMode { kQueryComponent, kPathSegment, kPath, kUserInfo };

std::string Escape(std::string_view s, EscapeMode mode);
// Decodes %XX escapes (and '+' as a space when `plus_is_space`).
Result<std::string> Unescape(std::string_view s, bool plus_is_space);

}  // namespace internal

}  // namespace tarnix::httpclient
