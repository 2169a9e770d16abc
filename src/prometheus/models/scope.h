// Filters that dashboards add to every query: ad-hoc filters chosen by the viewer and the
// filters of the dashboard's active scopes. Plain value types; thread-compatible.
#pragma once

#include <string>
#include <vector>

namespace tarnix::prometheus::models {

// One label filter. `op` is the JSON key "operator": "equals", "not-equals", "regex-match",
// "regex-not-match", "one-of" or "not-one-of"; the list operators use `values`.
struct ScopeFilter {
  std::string key;
  std::string value;
  std::vector<std::string> values;
  std::string op;

  bool operator==(const ScopeFilter&) const = default;
};

// A scope of the dashboard; only its filters affect queries.
struct ScopeSpec {
  std::string title;
  std::vector<std::string> default_path;
  std::vector<ScopeFilter> filters;

  bool operator==(const ScopeSpec&) const = default;
};

}  // namespace tarnix::prometheus::models
