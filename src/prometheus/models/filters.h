// Merging of ad-hoc and scope filters and extra group-by labels into a PromQL expression: every
// vector selector gets the filters as label matchers, every aggregation the extra labels. Pure
// functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "prometheus/models/scope.h"

namespace tarnix::prometheus::models {

// Rewrites `expr`: filters replace the matchers on their labels (or join the selector when it
// has none), group-by keys join the grouping of every aggregation; the result is printed in
// canonical PromQL form.
base::Result<std::string> ApplyFiltersAndGroupBy(std::string_view expr,
                                                 const std::vector<ScopeFilter>& scope_filters,
                                                 const std::vector<ScopeFilter>& adhoc_filters,
                                                 const std::vector<std::string>& group_by_keys);

}  // namespace tarnix::prometheus::models
