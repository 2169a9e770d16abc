/*
 * Builds requests and fills in their body and basic authentication. New checks the method before
 * it parses the URL, so with both wrong the method error is reported.
 */
#include "httpclient/request.h"

#include <cstring>

#include "base/base64.h"
#include "base/format.h"

namespace tarnix::httpclient {

Result<Request> Request::New(base::Context ctx, std::string method, std::string_view url,
                             std::optional<std::string> body) {
  if (method.empty()) method = "GET";
  for (char c : method) {
    // Bytes from 0x80 up fail whether char is signed (negative, so below the space) or unsigned;
    // NUL fails the first test, before strchr could match its terminator.
    if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) {
      return errors::New("net/http: invalid method " + base::Quote(method));
    }
  }
  TARNIX_ASSIGN_OR_RETURN(URL u, ParseURL(url));
  Request req;
  req.method = std::move(method);
  req.url = std::move(u);
  req.context = std::move(ctx);
  // An engaged but empty body still sets has_body; nullopt leaves it false.
  if (body) req.SetBody(std::move(*body));
  return req;
}

void Request::SetBody(std::string b) {
  body = std::move(b);
  has_body = true;
}

void Request::SetBasicAuth(std::string_view user, std::string_view password) {
  std::string pair;
  pair.reserve(user.size() + 1 + password.size());
  pair.append(user).append(":").append(password);
  header.Set("Authorization", "Basic " + base::Base64StdEncode(pair));
}

}  // namespace tarnix::httpclient
