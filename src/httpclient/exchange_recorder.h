// ExchangeRecorder: an observer of every HTTP exchange made under a context that carries it.
// The transport at the bottom of every client looks the recorder up in each request's context,
// so the exchanges of clients built without any middleware are seen too, and the request is
// seen exactly as it is sent (after signing and every header middleware).
//
// Thread-safety: one recorder serves the concurrent exchanges of one call, so Record must be
// reentrant. The context entries are immutable.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "httpclient/round_tripper.h"

namespace tarnix::httpclient {

class ExchangeRecorder {
 public:
  virtual ~ExchangeRecorder() = default;
  // Performs one exchange of `req` through `send` and records it. The caller must receive what
  // `send` returned, with every byte of the response body in order and the same end (end of
  // body or read error); a recorder may replace the body by one that observes it while it is
  // read.
  virtual Result<ResponsePtr> Record(Request& req, RoundTripper& send) = 0;
};
using ExchangeRecorderSharedPtr = std::shared_ptr<ExchangeRecorder>;

// A derived context whose exchanges are recorded by `recorder`.
base::Context WithExchangeRecorder(const base::Context& ctx, ExchangeRecorderSharedPtr recorder);
// The recorder of `ctx`, or nullptr.
ExchangeRecorder* ExchangeRecorderFromContext(const base::Context& ctx);

// A derived context whose exchanges carry credentials in their bodies (the replies of a
// credential service, a token in a request body). Recorders keep the bodies of such exchanges
// out of their recordings.
base::Context WithCredentialBodies(const base::Context& ctx);
// Whether the exchanges of `ctx` carry credentials in their bodies.
bool HasCredentialBodies(const base::Context& ctx);

}  // namespace tarnix::httpclient
