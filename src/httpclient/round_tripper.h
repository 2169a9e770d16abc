// RoundTripper: the interface of everything that turns one request into one response: the
// transport (innermost) and every middleware around it. Implementations are shared by
// concurrent requests and must be reentrant.
#pragma once

#include <memory>

#include "base/result.h"
#include "httpclient/request.h"
#include "httpclient/response.h"

namespace tarnix::httpclient {

using base::Result;

// Takes one request and returns a response or an error.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends `req` and returns the response once its headers arrived (the body is read by pull),
  // or the error that ended the exchange. May change `req` on its way in.
  virtual Result<ResponsePtr> RoundTrip(Request& req) = 0;
};
using RoundTripperSharedPtr = std::shared_ptr<RoundTripper>;

}  // namespace tarnix::httpclient
