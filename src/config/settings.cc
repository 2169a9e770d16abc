/*
 * Keeps the plugin context and the signed-in user in a base::Context, under keys private to this
 * source file. The With functions return what ctx.With gives back; the readers copy the stored
 * value out.
 */
#include "config/settings.h"

namespace tarnix::config {

// ---- context entries -----------------------------------------------------------------------

namespace {
const base::ContextKey<PluginContext> kPluginContextKey("plugin context");
const base::ContextKey<std::optional<User>> kUserKey("user");
}  // namespace

base::Context WithPluginContext(const base::Context& ctx, PluginContext pc) {
  return ctx.With(kPluginContextKey, std::move(pc));
}

PluginContext PluginConfigFromContext(const base::Context& ctx) {
  const PluginContext* pc = ctx.Value(kPluginContextKey);
  return pc ? *pc : PluginContext();
}

base::Context WithUser(const base::Context& ctx, std::optional<User> user) {
  return ctx.With(kUserKey, std::move(user));
}

std::optional<User> UserFromContext(const base::Context& ctx) {
  const auto* u = ctx.Value(kUserKey);
  // A missing entry and a stored empty optional both come back as nullopt.
  return u ? *u : std::nullopt;
}

}  // namespace tarnix::config
