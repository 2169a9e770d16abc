/*
 * Writes and parses the host's user agent text and carries the parsed value in the request
 * context. String produces the form that Parse reads.
 */
#include "config/useragent.h"

#include <re2/re2.h>

namespace tarnix::config::useragent {

std::string UserAgent::String() const {
  return "Orvella/" + orvella_version_ + " (" + os_ + "; " + arch_ + ")";
}

base::Result<UserAgent> Parse(std::string_view text) {
  // Built on first use and never deleted, so no destructor runs at exit.
  static const RE2* const kPattern = new RE2(
      R"(^Orvella/([0-9]+\.[0-9]+\.[0-9]+(?:[^\s]+)?) \(([a-zA-Z0-9]+); ([a-zA-Z0-9]+)\)$)");
  std::string version, os, arch;
  // "Orvella/10.1.0-pre (linux; amd64)" yields version "10.1.0-pre"; a space in the suffix fails.
  if (!RE2::FullMatch(text, *kPattern, &version, &os, &arch)) {
    return errors::New("invalid user agent format");
  }
  return UserAgent(std::move(version), std::move(os), std::move(arch));
}

namespace {
const base::ContextKey<std::optional<UserAgent>> kUserAgentKey("user agent");
}  // namespace

base::Context WithUserAgent(const base::Context& ctx, std::optional<UserAgent> ua) {
  return ctx.With(kUserAgentKey, std::move(ua));
}

UserAgent FromContext(const base::Context& ctx) {
  const auto* ua = ctx.Value(kUserAgentKey);
  // A stored empty optional counts as no entry.
  if (ua == nullptr || !ua->has_value()) return UserAgent::Unknown();
  return **ua;
}

}  // namespace tarnix::config::useragent
