// URL: a parsed absolute or relative URL with its wire forms and reference resolution
// (RFC 3986). A plain value type, not synchronised.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "httpclient/query_values.h"

namespace tarnix::httpclient {

using base::Result;

// A parsed URL. `path` is decoded text; `raw_path` keeps the original encoding when it differs
// from the default encoding of `path`.
struct URL {
  std::string scheme;    // lower case, "http" or "https" for requests
  std::string user;      // decoded user name ("" when absent)
  std::string password;  // decoded password
  bool has_user = false;
  std::string host;  // host or host:port (IPv6 in brackets)
  std::string path;
  std::string raw_path;
  std::string raw_query;  // without '?'
  std::string fragment;

  // The host name without port and brackets.
  std::string Hostname() const;
  // The port text ("" when absent).
  std::string Port() const;
  // The path as sent on the wire (escaped) plus "?query" when present.
  std::string RequestUri() const;
  std::string EscapedPath() const;
  QueryValues Query() const;
  std::string String() const;
  // Resolves a reference (a Location header) against this URL (RFC 3986 section 5).
  Result<URL> ResolveReference(std::string_view ref) const;
};

Result<URL> ParseURL(std::string_view text);

// The operation word of a request error text for `method`: the method with only its first
// letter in upper case ("Get", "Post", ...; "Get" for an empty method).
std::string URLErrorOp(std::string_view method);

}  // namespace tarnix::httpclient
