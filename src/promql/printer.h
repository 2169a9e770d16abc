// The PromQL printer: writes the canonical text of a syntax tree, the form Prometheus prints
// for a parsed expression (matchers sorted, grouping before the arguments, durations in the
// largest exact units, numbers in their shortest form, strings double-quoted with backslash
// escapes, parentheses only where written; names that are not classic identifiers quoted, see
// names.h). Pure functions, thread-safe.
#pragma once

#include <string>

#include "base/format.h"
#include "promql/ast.h"

namespace tarnix::promql {

// The canonical text of an expression (same as expr.String()).
std::string Print(const Expr& expr);
// Appends the canonical text of `expr` to `out`.
void AppendExpr(std::string& out, const Expr& expr);

// A duration as PromQL writes it: "1h30m", "53w", "382d4h", "250ms", "0s" (truncated to
// milliseconds; y and w only when they divide exactly).
std::string FormatDuration(base::Duration d);
// A number literal as Prometheus prints it: "1", "0.0001", "1e-05",
// "1.7e+09", "+Inf", "NaN".
std::string FormatNumber(double v);

}  // namespace tarnix::promql
