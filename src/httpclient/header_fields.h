// The check of an outgoing request's header fields, made by the transport before anything is
// sent: every name must be an HTTP token and no value (nor the Host override) may hold a
// control character other than a tab. So no configured or forwarded text can end a header line
// early and add lines of its own. Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "base/error.h"
#include "httpclient/request.h"

namespace tarnix::httpclient {

// Whether `name` is an HTTP token: one or more of the letters, digits and
// "!#$%&'*+-.^_`|~".
bool IsHeaderToken(std::string_view name);

// Whether `value` may be sent as a header value: no control characters (bytes below 0x20 and
// 0x7f) except the horizontal tab. Bytes from 0x80 up (UTF-8 text) are allowed.
bool IsValidHeaderValue(std::string_view value);

// No error when every header field of `req` may be sent. Otherwise an error naming the first
// bad header (never showing its value, which may be a secret): `invalid HTTP header name "X Y"`
// or `invalid value for HTTP header "X": control characters such as CR or LF are not allowed`.
// The error's source is downstream (see the .cc file).
base::Error CheckHeaderFields(const Request& req);

}  // namespace tarnix::httpclient
