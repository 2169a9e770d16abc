/*
 * Builds the request signing middleware by handing the credential provider to the aws code.
 */
#include "plugin/sigv4.h"

#include "aws/sigv4_middleware.h"

namespace tarnix::plugin {

httpclient::MiddlewareConstSharedPtr SigV4Middleware(aws::ConfigProviderSharedPtr provider) {
  return aws::NewSigV4Middleware(std::move(provider));
}

}  // namespace tarnix::plugin
