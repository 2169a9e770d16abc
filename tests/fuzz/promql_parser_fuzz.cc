// Fuzzes the PromQL parser and printer: any input either parses or fails with an error (never
// a crash or a sanitizer report), and an accepted expression prints to a text that parses back
// to a tree printing the same text. Walking and cloning accepted trees must be safe too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "promql/parser.h"
#include "promql/printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnix::promql;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto expr = ParseExpr(input);
  if (!expr.ok()) {
    if (expr.error().Message().empty()) std::abort();
  } else {
    std::string printed = Print(**expr);
    auto again = ParseExpr(printed);
    if (!again.ok() || Print(**again) != printed) std::abort();
    ExprPtr copy = (*expr)->Clone();
    size_t nodes = 0;
    Inspect(*copy, [&](const Expr&, std::span<const Expr* const>) { nodes++; });
    if (nodes == 0 || Print(*copy) != printed) std::abort();
  }
  (void)ParseMetricSelector(input);
  return 0;
}
