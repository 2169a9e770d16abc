// The PromQL parser: turns an expression text into a syntax tree (ast.h) or reports why it
// cannot, in Prometheus's words and with the position ("1:5: parse error: unexpected ...").
// By default it reads the language of Prometheus 3 servers: everything Prometheus 2.42 reads,
// plus quoted metric and label names ({"service.name"="a"}, {"my.metric", job="x"},
// sum by ("service.name") (x)), the functions and aggregations added since (limitk, info,
// histogram_avg, ...), numbers of seconds as durations (x[300], offset 90) and durations as
// numbers of seconds (time() - 1h), and underscores between digits (1_000). The Prometheus 2.42
// dialect reads exactly what that server reads, with its error texts. Parsing never throws and
// never overflows the stack: trees nested deeper than kMaxDepth levels are refused with an error
// (at that depth, parsing, printing and walking a tree take well under 1 MiB of stack in an
// optimised build, and fit the default 8 MiB thread stack even with AddressSanitizer's frames).
// All functions are thread-safe (no shared state).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "promql/ast.h"

namespace tarnix::promql {

// The deepest tree the parser builds (counting every node level on the way down).
inline constexpr int kMaxDepth = 256;

enum class Dialect {
  // Prometheus 3, including its experimental functions and aggregations; also still the
  // functions that only older servers know (holt_winters).
  kPrometheus3,
  // Exactly what Prometheus 2.42 accepts.
  kPrometheus2,
};

struct ParseOptions {
  Dialect dialect = Dialect::kPrometheus3;
  // In the Prometheus 2.42 dialect, also accept the functions added later (Function::newer).
  bool enable_newer_functions = false;

  static ParseOptions Prometheus2() { return ParseOptions{Dialect::kPrometheus2, false}; }
};

// One parse error: where it is and what it is.
struct ParseErr {
  PositionRange position_range;
  std::string err;
  // The text that was parsed.
  std::string query;
  // Added to the line number (for texts taken from the middle of a larger document).
  int line_offset = 0;

  // "<line>:<column>: parse error: <err>"; the column counts bytes from 1.
  std::string Error() const;
};

// The error kind of a failed parse: the parse errors in the order found. Its message is their
// texts joined by newlines (the parser stops at the first error, so there is one).
class ParseErrors : public base::ErrorImpl {
 public:
  explicit ParseErrors(std::vector<ParseErr> errors);
  const std::vector<ParseErr>& errors() const { return errors_; }

 private:
  std::vector<ParseErr> errors_;
};

// Parses an expression. The error is of kind ParseErrors.
base::Result<ExprPtr> ParseExpr(std::string_view input, const ParseOptions& options = {});

// Parses a series selector such as `up{job="api"}` or `{__name__=~"a.*"}` (no range, offset or
// @) into its label matchers, the metric name matcher last.
base::Result<std::vector<LabelMatcher>> ParseMetricSelector(std::string_view input,
                                                            const ParseOptions& options = {});

// Parses a PromQL duration ("1h30m", "5m", "250ms"; no zero check).
base::Result<base::Duration> ParseDuration(std::string_view text);

}  // namespace tarnix::promql
