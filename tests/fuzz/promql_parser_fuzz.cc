// Fuzzes the PromQL parser and printer in both dialects: any input either parses or fails with
// an error (never a crash or a sanitizer report), and an accepted expression prints to a text
// that parses back to a tree printing the same text. What the Prometheus 2.42 dialect accepts,
// the default (Prometheus 3) dialect accepts too, printing the same text. Walking and cloning
// accepted trees must be safe too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "promql/parser.h"
#include "promql/printer.h"

namespace {

using namespace tarnix::promql;

// The printed text of an accepted expression, after the round-trip checks; "" when refused.
std::string CheckRoundTrip(std::string_view input, const ParseOptions& options) {
  auto expr = ParseExpr(input, options);
  if (!expr.ok()) {
    if (expr.error().Message().empty()) std::abort();
    return "";
  }
  std::string printed = Print(**expr);
  auto again = ParseExpr(printed, options);
  if (!again.ok() || Print(**again) != printed) std::abort();
  ExprPtr copy = (*expr)->Clone();
  size_t nodes = 0;
  Inspect(*copy, [&](const Expr&, std::span<const Expr* const>) { nodes++; });
  if (nodes == 0 || Print(*copy) != printed) std::abort();
  return printed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string v3 = CheckRoundTrip(input, ParseOptions{});
  std::string v2 = CheckRoundTrip(input, ParseOptions::Prometheus2());
  if (!v2.empty() && v3 != v2) std::abort();
  (void)ParseMetricSelector(input);
  (void)ParseMetricSelector(input, ParseOptions::Prometheus2());
  return 0;
}
