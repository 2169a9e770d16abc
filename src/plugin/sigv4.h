// The SigV4 signing middleware that the data source object puts into every call's context.
// Thread-safe.
#pragma once

#include "aws/config_provider.h"
#include "httpclient/middleware.h"

namespace tarnix::plugin {

// The signing middleware ("sigv4") with default signer options, resolving credentials through
// `provider`. It signs only for clients whose options enable SigV4.
httpclient::MiddlewareConstSharedPtr SigV4Middleware(aws::ConfigProviderSharedPtr provider);

}  // namespace tarnix::plugin
