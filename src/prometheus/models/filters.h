// Merging of ad-hoc and scope filters and extra group-by labels into a PromQL expression: every
// vector selector gets the filters as label matchers, every aggregation groups by the extra
// labels. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "prometheus/models/scope.h"
#include "promql/matcher.h"

namespace tarnix::prometheus::models {

// The matcher of one filter by its operator: "equals" =, "not-equals" !=, "regex-match" =~,
// "regex-not-match" !~, "one-of" =~ and "not-one-of" !~ (the list values joined with "|", or
// the single value when the list is empty). Any non-empty UTF-8 key is a label name (one that is
// not a classic identifier is printed quoted, {"service.name"="checkout"}). Fails with
// "invalid filter key %q: label name must not be empty" (or "...: label name is not valid
// UTF-8"), "unknown operator %q" or the regular-expression compiler's error.
base::Result<promql::LabelMatcher> FilterToMatcher(const ScopeFilter& filter);

// One matcher per label: scope filters on the same label are merged into one regular-expression
// matcher whose value is the alternatives joined with "|" (a negative one, !~, when every merged
// filter is negative; literal values are escaped when they become part of a pattern); an ad-hoc
// filter replaces whatever is there for its label. Ordered by label name.
base::Result<std::vector<promql::LabelMatcher>> FiltersToMatchers(
    const std::vector<ScopeFilter>& scope_filters, const std::vector<ScopeFilter>& adhoc_filters);

// Rewrites `expr`: in every vector selector the filter matchers replace the matchers on their
// labels (never a "__name__" matcher) and the others are added; every aggregation groups by
// each group-by key (a "by" list gets the key appended when missing, a "without" list loses
// it). The expression is read in the Prometheus 3 language and the result printed in canonical
// PromQL form. Parse errors are returned unchanged; an empty or invalid UTF-8 group-by key fails
// with "invalid group-by key %q: ...".
base::Result<std::string> ApplyFiltersAndGroupBy(std::string_view expr,
                                                 const std::vector<ScopeFilter>& scope_filters,
                                                 const std::vector<ScopeFilter>& adhoc_filters,
                                                 const std::vector<std::string>& group_by_keys);

}  // namespace tarnix::prometheus::models
