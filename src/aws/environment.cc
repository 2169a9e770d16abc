/*
 * Serves variable lookups either from the live process environment or from a map fixed at
 * construction, behind one interface that tells unset from empty.
 */
#include "aws/environment.h"

#include <cstdlib>
#include <utility>

namespace tarnix::aws {
namespace {

class ProcessEnv : public Environment {
 public:
  std::optional<std::string> Lookup(std::string_view name) const override {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
};

class MapEnv : public Environment {
 public:
  explicit MapEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> Lookup(std::string_view name) const override {
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace

EnvironmentConstSharedPtr ProcessEnvironment() {
  // Built once, on first call, and shared; it holds no values, so later changes to the environment
  // remain visible.
  static const EnvironmentConstSharedPtr env = std::make_shared<ProcessEnv>();
  return env;
}

EnvironmentConstSharedPtr MapEnvironment(std::map<std::string, std::string> vars) {
  return std::make_shared<MapEnv>(std::move(vars));
}

}  // namespace tarnix::aws
