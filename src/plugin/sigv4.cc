#include "plugin/sigv4.h"

namespace tarnix::plugin {

// Request signing joins here once the AWS signing library is linked into the plugin.
httpclient::MiddlewarePtr SigV4Middleware() { return nullptr; }

}  // namespace tarnix::plugin
