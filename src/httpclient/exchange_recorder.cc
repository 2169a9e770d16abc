/*
 * Stores a recorder and a credential-bodies flag in a context and reads them back, each under its
 * own file-local key, so other code reaches these entries through the four functions here.
 */
#include "httpclient/exchange_recorder.h"

namespace tarnix::httpclient {

namespace {
const base::ContextKey<ExchangeRecorderSharedPtr> kRecorderKey("httpclient.exchange-recorder");
const base::ContextKey<bool> kCredentialBodiesKey("httpclient.credential-bodies");
}  // namespace

base::Context WithExchangeRecorder(const base::Context& ctx, ExchangeRecorderSharedPtr recorder) {
  return ctx.With(kRecorderKey, std::move(recorder));
}

// The returned pointer is borrowed from the shared pointer held by the context entry, so callers
// must not delete it. A stored null recorder reads the same as none.
ExchangeRecorder* ExchangeRecorderFromContext(const base::Context& ctx) {
  const ExchangeRecorderSharedPtr* p = ctx.Value(kRecorderKey);
  return p ? p->get() : nullptr;
}

base::Context WithCredentialBodies(const base::Context& ctx) {
  return ctx.With(kCredentialBodiesKey, true);
}

bool HasCredentialBodies(const base::Context& ctx) {
  const bool* p = ctx.Value(kCredentialBodiesKey);
  return p != nullptr && *p;
}

}  // namespace tarnix::httpclient
