/*
 * Carries the endpoint of a host call down the context chain under one private key; a context
 * without one yields a shared empty value.
 */
#include "config/endpoint.h"

namespace tarnix::config {

namespace {
const base::ContextKey<Endpoint> kEndpointKey("endpoint");
}  // namespace

base::Context WithEndpoint(const base::Context& ctx, Endpoint endpoint) {
  return ctx.With(kEndpointKey, std::move(endpoint));
}

const Endpoint& EndpointFromContext(const base::Context& ctx) {
  static const Endpoint* const kEmpty = new Endpoint();
  const Endpoint* e = ctx.Value(kEndpointKey);
  return e ? *e : *kEmpty;
}

}  // namespace tarnix::config
