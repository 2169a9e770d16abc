/*
 * Walks a syntax tree once, recursively, and appends its PromQL text to a single string. Print
 * supplies the empty string; AppendExpr picks a branch by node kind, writes that node's own tokens
 * and calls itself for the children. Selectors and subqueries share the helpers for durations, `@`
 * and offset, while aggregations and vector matching share the one for label lists. Apart from the
 * output string passed by reference, no state is carried between calls.
 */
#include "promql/printer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "promql/names.h"

namespace tarnix::promql {

// Units are taken from largest to smallest, each call subtracting from ms what it wrote, so the
// calls must keep this order. 90 minutes writes 1h, leaves 1800000 ms and ends as 1h30m. A
// negative duration would fail v > 0 for every unit and give an empty string, so AppendOffset
// passes the magnitude.
std::string FormatDuration(base::Duration d) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Tested after the truncation, so a duration under one millisecond also prints as 0s instead of
  // as nothing.
  if (ms == 0) return "0s";
  std::string r;
  auto unit = [&](const char* name, int64_t mult, bool exact) {
    if (exact && ms % mult != 0) return;
    int64_t v = ms / mult;
    if (v > 0) {
      r += std::to_string(v);
      r += name;
      ms -= v * mult;
    }
  };
  // Years and weeks only when they divide exactly: 90d reads better than 12w6d.
  unit("y", 1000LL * 60 * 60 * 24 * 365, true);
  unit("w", 1000LL * 60 * 60 * 24 * 7, true);
  unit("d", 1000LL * 60 * 60 * 24, false);
  unit("h", 1000LL * 60 * 60, false);
  unit("m", 1000LL * 60, false);
  unit("s", 1000, false);
  unit("ms", 1, false);
  return r;
}

namespace {

void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Negative zero compares equal to zero, so only signbit can tell the two apart.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  base::ShortestDecimal d = base::ShortestDigits(v);
  if (d.negative) out.push_back('-');
  const std::string& digits = d.digits;
  int nd = static_cast<int>(digits.size());
  int dp = d.exp10;
  // The digits read as 0.DIGITS times ten to the power dp, so exp is the exponent with one digit
  // before the point. 1500000 has digits 15 and dp 7, hence exp 6, and prints as 1.5e+06; 123456
  // has exp 5 and is written in full.
  int exp = dp - 1;
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int e = exp < 0 ? -exp : exp;
    if (e < 10) out.push_back('0');
    out += std::to_string(e);
    return;
  }
  // Places beyond the stored digits are filled with zeros: 1500 has digits 15 and dp 4, so two
  // zeros follow.
  if (dp > 0) {
    for (int i = 0; i < dp; i++) out.push_back(i < nd ? digits[i] : '0');
  } else {
    out.push_back('0');
  }
  // Counts the digits after the point. 0.0001 has the single digit 1 and dp -3, so prec is 4 and j
  // runs from -3 to 0: three zeros for the negative positions, then the digit.
  int prec = std::max(nd - dp, 0);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; i++) {
      int j = dp + i - 1;
      out.push_back(j >= 0 && j < nd ? digits[j] : '0');
    }
  }
}

void AppendOffset(std::string& out, base::Duration offset) {
  if (offset.count() > 0) {
    out += " offset ";
    out += FormatDuration(offset);
  } else if (offset.count() < 0) {
    out += " offset -";
    out += FormatDuration(-offset);
  }
}

// An explicit timestamp takes precedence over start() and end(). It is held in milliseconds and
// written in seconds, so 1500 becomes `@ 1.500`. With neither set, nothing is written.
void AppendAt(std::string& out, const std::optional<int64_t>& timestamp, StartOrEnd start_or_end) {
  if (timestamp.has_value()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " @ %.3f", static_cast<double>(*timestamp) / 1000.0);
    out += buf;
  } else if (start_or_end == StartOrEnd::kStart) {
    out += " @ start()";
  } else if (start_or_end == StartOrEnd::kEnd) {
    out += " @ end()";
  }
}

void AppendLabels(std::string& out, const std::vector<std::string>& labels) {
  out.push_back('(');
  for (size_t i = 0; i < labels.size(); i++) {
    if (i > 0) out += ", ";
    AppendGroupingLabel(out, labels[i]);
  }
  out.push_back(')');
}

// The selector without its @ and offset modifiers. A metric name that cannot stand bare is
// written quoted as the first element inside the braces: {"my.metric",job="x"}.
void AppendSelectorBody(std::string& out, const VectorSelector& vs) {
  // An empty name counts as bare: it adds nothing before the braces and must not be quoted inside
  // them.
  const bool bare_name = vs.name.empty() || IsBareMetricName(vs.name);
  if (bare_name) out += vs.name;
  std::vector<std::string> matchers;
  for (const LabelMatcher& m : vs.label_matchers) {
    // The name written before the braces stands for its own __name__ matcher.
    if (m.name() == kMetricNameLabel && m.type() == MatchType::kEqual && m.value() == vs.name) {
      continue;
    }
    matchers.push_back(m.String());
  }
  // A plain `up` ends here, since its only matcher was the skipped name; going on would print
  // `up{}`.
  if (matchers.empty() && bare_name) return;
  // Sorting the finished texts makes the result independent of the order in the source:
  // `up{job="a",env="b"}` prints env first. A quoted name stays out of the sort, because it has to
  // come first.
  std::sort(matchers.begin(), matchers.end());
  out.push_back('{');
  if (!bare_name) {
    base::AppendQuoted(out, vs.name);
    if (!matchers.empty()) out.push_back(',');
  }
  for (size_t i = 0; i < matchers.size(); i++) {
    if (i > 0) out.push_back(',');
    out += matchers[i];
  }
  out.push_back('}');
}

}  // namespace

std::string FormatNumber(double v) {
  std::string out;
  AppendNumber(out, v);
  return out;
}

// Parentheses come only from ParenExpr nodes; operator precedence is not consulted. Code that
// builds or rewrites trees must therefore insert a ParenExpr itself: a product whose left child is
// a bare sum prints as `a + b * c`, which parses as another tree. The recursion goes as deep as
// the tree, which kMaxDepth limits for parsed expressions.
void AppendExpr(std::string& out, const Expr& expr) {
  switch (expr.kind()) {
    case Expr::Kind::kNumberLiteral:
      AppendNumber(out, static_cast<const NumberLiteral&>(expr).value);
      return;
    case Expr::Kind::kStringLiteral:
      base::AppendQuoted(out, static_cast<const StringLiteral&>(expr).value);
      return;
    case Expr::Kind::kVectorSelector: {
      const auto& vs = static_cast<const VectorSelector&>(expr);
      AppendSelectorBody(out, vs);
      AppendAt(out, vs.timestamp, vs.start_or_end);
      AppendOffset(out, vs.original_offset);
      return;
    }
    case Expr::Kind::kMatrixSelector: {
      const auto& ms = static_cast<const MatrixSelector&>(expr);
      // The modifiers are stored on the inner selector, yet they must follow the range, as in
      // `up[5m] offset 1m`. Passing the inner selector to AppendExpr would put them before the
      // bracket.
      const VectorSelector& vs = *ms.vector_selector;
      AppendSelectorBody(out, vs);
      out.push_back('[');
      out += FormatDuration(ms.range);
      out.push_back(']');
      AppendAt(out, vs.timestamp, vs.start_or_end);
      AppendOffset(out, vs.original_offset);
      return;
    }
    case Expr::Kind::kSubqueryExpr: {
      const auto& sq = static_cast<const SubqueryExpr&>(expr);
      AppendExpr(out, *sq.expr);
      out.push_back('[');
      out += FormatDuration(sq.range);
      out.push_back(':');
      // A zero step means that none was given and prints as `[1h:]`; the colon stays, as it
      // distinguishes a subquery from a range selector.
      if (sq.step.count() != 0) out += FormatDuration(sq.step);
      out.push_back(']');
      AppendAt(out, sq.timestamp, sq.start_or_end);
      AppendOffset(out, sq.original_offset);
      return;
    }
    case Expr::Kind::kParenExpr:
      out.push_back('(');
      AppendExpr(out, *static_cast<const ParenExpr&>(expr).expr);
      out.push_back(')');
      return;
    case Expr::Kind::kUnaryExpr: {
      const auto& u = static_cast<const UnaryExpr&>(expr);
      out.push_back(u.op == UnaryOp::kSub ? '-' : '+');
      AppendExpr(out, *u.expr);
      return;
    }
    case Expr::Kind::kBinaryExpr: {
      const auto& b = static_cast<const BinaryExpr&>(expr);
      const auto* lhs_number = b.lhs->As<NumberLiteral>();
      if (b.op == BinaryOp::kPow && lhs_number != nullptr && std::isinf(lhs_number->value) &&
          lhs_number->value > 0) {
        // Prometheus prints `+Inf ^ x`, which reads back as +(Inf ^ x), a different tree that
        // prints differently again; `Inf ^ x` reads back as itself.
        out += "Inf";
      } else {
        AppendExpr(out, *b.lhs);
      }
      out.push_back(' ');
      out += BinaryOpString(b.op);
      if (b.return_bool) out += " bool";
      if (const auto& vm = b.vector_matching) {
        bool grouped = vm->card == VectorMatchCardinality::kManyToOne ||
                       vm->card == VectorMatchCardinality::kOneToMany;
        // Prometheus leaves out an empty ignoring () and with it a group_left/group_right,
        // which would turn a many-to-one match into a one-to-one one; keep it when grouped.
        if (!vm->matching_labels.empty() || vm->on || grouped) {
          out += vm->on ? " on " : " ignoring ";
          AppendLabels(out, vm->matching_labels);
          if (grouped) {
            out +=
                vm->card == VectorMatchCardinality::kManyToOne ? " group_left " : " group_right ";
            AppendLabels(out, vm->include);
          }
        }
      }
      out.push_back(' ');
      AppendExpr(out, *b.rhs);
      return;
    }
    case Expr::Kind::kAggregateExpr: {
      const auto& a = static_cast<const AggregateExpr&>(expr);
      out += AggregateOpString(a.op);
      if (a.without) {
        out += " without ";
        AppendLabels(out, a.grouping);
        out.push_back(' ');
      } else if (!a.grouping.empty()) {
        out += " by ";
        AppendLabels(out, a.grouping);
        out.push_back(' ');
      }
      out.push_back('(');
      if (a.param) {
        AppendExpr(out, *a.param);
        out += ", ";
      }
      AppendExpr(out, *a.expr);
      out.push_back(')');
      return;
    }
    case Expr::Kind::kCall: {
      const auto& c = static_cast<const Call&>(expr);
      out += c.func->name;
      out.push_back('(');
      for (size_t i = 0; i < c.args.size(); i++) {
        if (i > 0) out += ", ";
        AppendExpr(out, *c.args[i]);
      }
      out.push_back(')');
      return;
    }
  }
}

std::string Print(const Expr& expr) {
  std::string out;
  out.reserve(64);
  AppendExpr(out, expr);
  return out;
}

}  // namespace tarnix::promql
