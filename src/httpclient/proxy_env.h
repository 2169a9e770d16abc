// The proxy choice from the process environment: HTTP_PROXY / HTTPS_PROXY / NO_PROXY and their
// lower-case forms, read once on first use. Thread-safe.
#pragma once

#include <optional>

#include "base/result.h"
#include "httpclient/request.h"
#include "httpclient/url.h"

namespace tarnix::httpclient {

// The proxy for the request's URL: HTTPS_PROXY for https URLs, HTTP_PROXY for http ones, none
// when the host matches NO_PROXY (host names and their subdomains, ".suffix", "*", host:port,
// CIDR ranges). Requests to localhost and loopback addresses are never proxied. A proxy address
// without a scheme is read as http://; an unparsable one fails with "invalid proxy address".
base::Result<std::optional<URL>> ProxyFromEnvironment(const Request& req);

}  // namespace tarnix::httpclient
