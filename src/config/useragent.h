// The host's user agent as carried in the plugin context ("Orvella/10.1.0 (linux; amd64)"),
// and its place in the request context. Immutable values, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace tarnix::config::useragent {

class UserAgent {
 public:
  UserAgent(std::string orvella_version, std::string os, std::string arch, bool unknown = false)
      : orvella_version_(std::move(orvella_version)),
        os_(std::move(os)),
        arch_(std::move(arch)),
        unknown_(unknown) {}
  // Version "0.0.0", operating system and architecture "unknown".
  static UserAgent Unknown() { return UserAgent("0.0.0", "unknown", "unknown", true); }

  const std::string& OrvellaVersion() const { return orvella_version_; }
  const std::string& Os() const { return os_; }
  const std::string& Arch() const { return arch_; }
  bool IsUnknown() const { return unknown_; }
  // "Orvella/<version> (<os>; <arch>)".
  std::string String() const;

  friend bool operator==(const UserAgent&, const UserAgent&) = default;

 private:
  std::string orvella_version_;
  std::string os_;
  std::string arch_;
  bool unknown_ = false;
};

// Parses "Orvella/<x.y.z[suffix]> (<os>; <arch>)"; fails with "invalid user agent format".
base::Result<UserAgent> Parse(std::string_view text);

// A child of `ctx` carrying `ua` (stored also when absent).
base::Context WithUserAgent(const base::Context& ctx, std::optional<UserAgent> ua);
// The user agent stored by WithUserAgent, or UserAgent::Unknown() when there is none.
UserAgent FromContext(const base::Context& ctx);

}  // namespace tarnix::config::useragent

namespace tarnix::config {
using useragent::UserAgent;
}  // namespace tarnix::config
