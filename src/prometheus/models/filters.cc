/*
 * Rewrites a PromQL expression by editing its syntax tree instead of its text. FilterToMatcher
 * turns each filter into a matcher, FiltersToMatchers reduces them to one per label, and
 * ApplyFiltersAndGroupBy writes these into the selectors and the extra keys into the aggregations
 * before printing the tree. Input is parsed and checked before the first edit, so a bad filter,
 * key or expression yields an error and no partial rewrite.
 */
#include "prometheus/models/filters.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "promql/ast.h"
#include "promql/names.h"
#include "promql/parser.h"
#include "promql/printer.h"

namespace tarnix::prometheus::models {
namespace {

using promql::LabelMatcher;
using promql::MatchType;

bool IsNegative(MatchType t) { return t == MatchType::kNotEqual || t == MatchType::kNotRegexp; }
bool IsRegexp(MatchType t) { return t == MatchType::kRegexp || t == MatchType::kNotRegexp; }

// A literal label value as a pattern that matches exactly that value.
std::string QuoteMeta(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Puts a backslash before each character with a meaning in patterns, so "a.b" becomes "a\.b".
    // The set is pure ASCII, so the bytes of multi-byte UTF-8 characters pass through unchanged.
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The value of a matcher as an alternative of a merged pattern.
std::string AsPattern(const LabelMatcher& m) {
  // A regular-expression value is a pattern already, and escaping it would change what it matches.
  return IsRegexp(m.type()) ? m.value() : QuoteMeta(m.value());
}

std::string Join(const std::vector<std::string>& values, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += sep;
    out += values[i];
  }
  return out;
}

}  // namespace

base::Result<LabelMatcher> FilterToMatcher(const ScopeFilter& filter) {
  // Any non-empty UTF-8 key names a label (a key that is not a classic identifier prints
  // quoted); an empty one would print as {="a"}, which no server reads.
  if (std::string_view reason = promql::InvalidNameReason(filter.key); !reason.empty()) {
    return errors::Errorf("invalid filter key %q: %s", filter.key, std::string(reason));
  }
  MatchType type;
  // The default for every operator; the list operators replace it only when `values` is not empty.
  std::string value = filter.value;
  const std::string& op = filter.op;
  if (op == "equals") {
    type = MatchType::kEqual;
  } else if (op == "not-equals") {
    type = MatchType::kNotEqual;
  } else if (op == "regex-match") {
    type = MatchType::kRegexp;
  } else if (op == "regex-not-match") {
    type = MatchType::kNotRegexp;
  } else if (op == "one-of" || op == "not-one-of") {
    type = op == "one-of" ? MatchType::kRegexp : MatchType::kNotRegexp;
    // The values {"a", "b"} give the pattern "a|b".
    if (!filter.values.empty()) value = Join(filter.values, "|");
  } else {
    return errors::Errorf("unknown operator %q", op);
  }
  // The operator is known by now, so what can still fail here is building the matcher, as with a
  // pattern that does not compile.
  return LabelMatcher::New(type, filter.key, std::move(value));
}

base::Result<std::vector<LabelMatcher>> FiltersToMatchers(
    const std::vector<ScopeFilter>& scope_filters, const std::vector<ScopeFilter>& adhoc_filters) {
  // Keyed by label name, which keeps one matcher per label and makes the output order independent
  // of the order of the filters.
  std::map<std::string, LabelMatcher> by_label;
  for (const ScopeFilter& f : scope_filters) {
    TARNIX_ASSIGN_OR_RETURN(LabelMatcher m, FilterToMatcher(f));
    auto it = by_label.find(m.name());
    if (it == by_label.end()) {
      by_label.emplace(m.name(), std::move(m));
      continue;
    }
    // Alternatives of one label join into one pattern. Exclusions stay exclusions: merging
    // two of them must not turn them into a match of the excluded values.
    const LabelMatcher& old = it->second;
    // Excluding a and excluding b is the same as excluding "a|b", so two negative matchers can
    // share one negative pattern: != "a.b" and !~ "c.*" become !~ "a\.b|c.*". Two equalities "a"
    // and "b" become =~ "a|b".
    const MatchType type =
        IsNegative(old.type()) && IsNegative(m.type()) ? MatchType::kNotRegexp : MatchType::kRegexp;
    TARNIX_ASSIGN_OR_RETURN(
        LabelMatcher merged,
        LabelMatcher::New(type, old.name(), AsPattern(old) + "|" + AsPattern(m)));
    // `old` refers to this very map entry, so it may be overwritten only once the merged matcher
    // is complete. A third filter on the label then extends the merged pattern.
    it->second = std::move(merged);
  }
  // Runs after the scope filters so that an ad-hoc filter wins over them. Among ad-hoc filters on
  // one label the last one wins.
  for (const ScopeFilter& f : adhoc_filters) {
    TARNIX_ASSIGN_OR_RETURN(LabelMatcher m, FilterToMatcher(f));
    auto it = by_label.find(m.name());
    if (it == by_label.end()) {
      by_label.emplace(m.name(), std::move(m));
    } else {
      it->second = std::move(m);
    }
  }
  std::vector<LabelMatcher> out;
  out.reserve(by_label.size());
  for (auto& [name, m] : by_label) out.push_back(std::move(m));
  return out;
}

base::Result<std::string> ApplyFiltersAndGroupBy(std::string_view expr,
                                                 const std::vector<ScopeFilter>& scope_filters,
                                                 const std::vector<ScopeFilter>& adhoc_filters,
                                                 const std::vector<std::string>& group_by_keys) {
  TARNIX_ASSIGN_OR_RETURN(promql::ExprPtr root, promql::ParseExpr(expr));
  TARNIX_ASSIGN_OR_RETURN(std::vector<LabelMatcher> filters,
                          FiltersToMatchers(scope_filters, adhoc_filters));
  for (const std::string& key : group_by_keys) {
    if (std::string_view reason = promql::InvalidNameReason(key); !reason.empty()) {
      return errors::Errorf("invalid group-by key %q: %s", key, std::string(reason));
    }
  }

  // One flag per filter, telling whether the current selector already holds it. It is allocated
  // once and reused for every selector.
  std::vector<bool> placed(filters.size());
  // The callback changes the nodes in place, which is why printing `root` afterwards shows the
  // edits.
  promql::Inspect(*root, [&](promql::Expr& node, std::span<promql::Expr* const>) {
    if (auto* agg = node.As<promql::AggregateExpr>()) {
      for (const std::string& key : group_by_keys) {
        auto it = std::find(agg->grouping.begin(), agg->grouping.end(), key);
        if (!agg->without) {
          // The search keeps the list free of duplicates, even when a key occurs twice in
          // `group_by_keys`. An empty list simply receives the keys in the order given.
          if (it == agg->grouping.end()) agg->grouping.push_back(key);
        } else if (it != agg->grouping.end()) {
          // "without (key)" drops the label; grouping by it means keeping it.
          agg->grouping.erase(it);
        }
      }
      return;
    }
    auto* vs = node.As<promql::VectorSelector>();
    if (!vs || filters.empty()) return;
    // Clears what the previous selector left behind; without this, a filter placed there would be
    // missing from this one.
    std::fill(placed.begin(), placed.end(), false);
    for (LabelMatcher& m : vs->label_matchers) {
      // Keeps the metric name of the selector. A filter on that label is never marked as placed,
      // so it is added below beside the existing matcher.
      if (m.name() == promql::kMetricNameLabel) continue;
      for (size_t i = 0; i < filters.size(); ++i) {
        if (filters[i].name() == m.name()) {
          // Replacing in place keeps the matcher's position: up{job="a"} with the filters env="c"
          // and job="b" holds job="b" first, and env="c" is appended by the loop below.
          m = filters[i];
          placed[i] = true;
          break;
        }
      }
    }
    for (size_t i = 0; i < filters.size(); ++i) {
      if (!placed[i]) vs->label_matchers.push_back(filters[i]);
    }
  });
  return promql::Print(*root);
}

}  // namespace tarnix::prometheus::models
