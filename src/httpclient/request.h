// Request: one outgoing HTTP request (method, URL, header, body and the context it runs
// under). A request belongs to one exchange and is not shared between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "httpclient/header.h"
#include "httpclient/url.h"

namespace tarnix::httpclient {

using base::Result;

// An outgoing request. Middlewares may change the header, host and URL on their way in.
struct Request {
  std::string method = "GET";
  URL url;
  Header header;
  // When set, sent as the Host header instead of url.host.
  std::string host;
  // The request body; `has_body` distinguishes an absent body from an empty one.
  std::string body;
  bool has_body = false;
  base::Context context;
  // Set by the client on a redirected request once the redirects have left the origin of the
  // request it was given (and on every later hop, also one back to that origin). Such a
  // request carries no credentials of that origin: the credential middlewares add none and
  // the transport removes the credential headers and the Host override (httpclient/redirect.h).
  bool cross_origin_redirect = false;

  // Builds a request; fails on an unparsable URL or an invalid method.
  static Result<Request> New(base::Context ctx, std::string method, std::string_view url,
                             std::optional<std::string> body = std::nullopt);
  // Sets the body (also when `b` is empty: the request then has an empty body).
  void SetBody(std::string b);
  // Sets an Authorization header with basic authentication for user and password.
  void SetBasicAuth(std::string_view user, std::string_view password);
};

}  // namespace tarnix::httpclient
