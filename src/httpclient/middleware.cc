/*
 * Composes middlewares into one round tripper and carries per-call data, namely extra middlewares
 * and a client trace, inside contexts. Composition runs once when a client is built: each factory
 * gets the round tripper made so far and returns a wrapper. Names matter only for the uniqueness
 * check that follows. Context values are added by deriving a new context, so nothing here is
 * shared and mutable.
 */
#include "httpclient/middleware.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "httpclient/client_trace.h"

namespace tarnix::httpclient {

namespace {
const base::ContextKey<MiddlewareList> contextualMiddlewareKey("httpclient.contextual-middleware");
const base::ContextKey<std::shared_ptr<const ClientTrace>> clientTraceKey(
    "httpclient.client-trace");
}  // namespace

base::Context WithClientTrace(const base::Context& ctx, std::shared_ptr<const ClientTrace> trace) {
  return ctx.With(clientTraceKey, std::move(trace));
}

// The pointer is borrowed from the shared_ptr stored in the context and must not outlive it; null
// means no trace was set.
const ClientTrace* ClientTraceFromContext(const base::Context& ctx) {
  const auto* p = ctx.Value(clientTraceKey);
  return p ? p->get() : nullptr;
}

const TimeoutOptions& DefaultTimeouts() {
  static const TimeoutOptions kDefaults = [] {
    using std::chrono::seconds;
    TimeoutOptions t;
    t.timeout = seconds(30);
    t.dial_timeout = seconds(10);
    t.keep_alive = seconds(30);
    t.tls_handshake_timeout = seconds(10);
    t.expect_continue_timeout = seconds(1);
    t.max_conns_per_host = 0;
    t.max_idle_conns = 100;
    t.max_idle_conns_per_host = 100;
    t.idle_conn_timeout = seconds(90);
    return t;
  }();
  return kDefaults;
}

MiddlewareConstSharedPtr MakeMiddleware(MiddlewareFunction fn) {
  return std::make_shared<MiddlewareFunc>(std::move(fn));
}

MiddlewareConstSharedPtr NamedMiddlewareFunc(std::string name, MiddlewareFunction fn) {
  return std::make_shared<NamedMiddleware>(std::move(name), MakeMiddleware(std::move(fn)));
}

std::optional<std::string> NameOf(const Middleware& middleware) {
  // A cross-cast: MiddlewareName is not a base of Middleware, so only the object's dynamic type
  // can tell whether it has both.
  if (auto* named = dynamic_cast<const MiddlewareName*>(&middleware)) return named->Name();
  return std::nullopt;
}

Result<RoundTripperSharedPtr> RoundTripperFromMiddlewares(const MiddlewareList& middlewares,
                                                          RoundTripperSharedPtr final,
                                                          const Options& opts) {
  // Wrapping goes from the inside out. For [A, B] around F, B wraps F first and A wraps that, so a
  // request passes A, B, F.
  MiddlewareList reversed(middlewares.rbegin(), middlewares.rend());
  RoundTripperSharedPtr current = std::move(final);
  for (const auto& m : reversed) {
    if (m) current = m->CreateMiddleware(opts, current);
  }
  // The factories have already run when a duplicate is reported; the chain is then dropped. Null
  // and unnamed entries cannot clash.
  if (opts.middlewares) {
    std::set<std::string> seen;
    for (const auto& m : *opts.middlewares) {
      if (!m) continue;
      auto name = NameOf(*m);
      if (!name) continue;
      if (!seen.insert(*name).second) {
        return errors::Errorf("middleware with name %s already exists", *name);
      }
    }
  }
  return current;
}

base::Context WithContextualMiddleware(const base::Context& ctx, MiddlewareList middlewares) {
  // Works on a copy of the inherited list: [A] extended by [B, C] gives [A, B, C].
  MiddlewareList list = ContextualMiddlewareFromContext(ctx);
  list.insert(list.end(), std::make_move_iterator(middlewares.begin()),
              std::make_move_iterator(middlewares.end()));
  return ctx.With(contextualMiddlewareKey, std::move(list));
}

MiddlewareList ContextualMiddlewareFromContext(const base::Context& ctx) {
  if (const MiddlewareList* list = ctx.Value(contextualMiddlewareKey)) return *list;
  return {};
}

}  // namespace tarnix::httpclient
