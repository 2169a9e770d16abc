// Redirect rules of the client: the origin of a URL, and the headers that carry credentials
// meant for one origin. When a redirect leaves the origin of the request the caller gave
// (another scheme, host or port), the redirected request carries none of them: the client
// keeps only the caller's other headers, the credential middlewares add nothing, and the
// transport removes whatever credential header a later middleware put in (see
// Request::cross_origin_redirect). Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "httpclient/header.h"
#include "httpclient/url.h"

namespace tarnix::httpclient {

// Whether `a` and `b` share scheme, host (compared without regard to case) and port (the
// scheme's default port when none is given). User information, path and query do not count.
bool SameOrigin(const URL& a, const URL& b);

// Whether a header carries credentials of the origin it is sent to: "Authorization",
// "Proxy-Authorization", "Cookie", "Cookie2", "X-Id-Token", and every header whose name starts
// with "X-Amz-" (AWS signatures, signing dates and session tokens). Names compare without
// regard to case.
bool IsCredentialHeader(std::string_view name);

// Removes every credential header from `header`.
void RemoveCredentialHeaders(Header& header);

}  // namespace tarnix::httpclient
