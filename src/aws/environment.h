// The process environment as the AWS layer reads it, behind a small interface so that a
// configuration can be loaded from a fixed set of variables (tests, benchmarks) as well as
// from the real environment. Also the places of the default shared files. Implementations are
// read-only and thread-safe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix::aws {

class Environment {
 public:
  virtual ~Environment() = default;
  // The value of `name`, or nullopt when unset.
  virtual std::optional<std::string> Lookup(std::string_view name) const = 0;
  // The value, or "" when unset.
  std::string Get(std::string_view name) const { return Lookup(name).value_or(""); }
};
using EnvironmentConstSharedPtr = std::shared_ptr<const Environment>;

// The real process environment (read at each lookup).
EnvironmentConstSharedPtr ProcessEnvironment();
// A fixed map of variables.
EnvironmentConstSharedPtr MapEnvironment(std::map<std::string, std::string> vars);

}  // namespace tarnix::aws
