// The SigV4 signing middleware that the data source object puts into every call's context.
// Stateless; thread-safe.
#pragma once

#include "httpclient/middleware.h"

namespace tarnix::plugin {

// The signing middleware with default signer options (it signs only for clients whose options
// enable SigV4), or null while request signing is not part of this build.
httpclient::MiddlewarePtr SigV4Middleware();

}  // namespace tarnix::plugin
