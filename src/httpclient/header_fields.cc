#include "httpclient/header_fields.h"

#include <cstring>

#include "base/format.h"
#include "config/error_source.h"

namespace tarnix::httpclient {

namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The header names and values of a request come from the data source's settings (configured
// headers, the configured Host) or from the host call (forwarded headers): both are the
// caller's input, not a fault of this program, so a malformed one fails the request with
// error source downstream, like the other errors of user configuration and input.
base::Error Refuse(base::Error err) { return config::DownstreamError(std::move(err)); }

base::Error BadValue(std::string_view name) {
  return Refuse(errors::New("invalid value for HTTP header " + base::Quote(name) +
                            ": control characters such as CR or LF are not allowed"));
}

}  // namespace

bool IsHeaderToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsValidHeaderValue(std::string_view value) {
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

base::Error CheckHeaderFields(const Request& req) {
  for (const auto& [name, values] : req.header) {
    if (!IsHeaderToken(name)) {
      return Refuse(errors::New("invalid HTTP header name " + base::Quote(name)));
    }
    for (const std::string& v : values) {
      if (!IsValidHeaderValue(v)) return BadValue(name);
    }
  }
  if (!IsValidHeaderValue(req.host) || req.host.find(' ') != std::string::npos) {
    return BadValue("Host");
  }
  return base::Error();
}

}  // namespace tarnix::httpclient
