// The data set of the query benchmarks: 1,000 series of 1,000 points (15 s apart from kT0) of
// one gauge in 10 groups, as OpenMetrics text to backfill into a local Prometheus, and the
// range query URL a client sends for it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tarnix::bench {

inline constexpr int64_t kT0 = 1767225600;  // a multiple of the step
inline constexpr int64_t kStep = 15;
inline constexpr int kSeries = 1000;
inline constexpr int kPoints = 1000;
inline constexpr int kGroups = 10;

inline std::string OpenMetrics() {
  std::string out = "# TYPE bench_metric gauge\n";
  out.reserve(size_t{kSeries} * kPoints * 48);
  char line[128];
  for (int s = 0; s < kSeries; ++s) {
    for (int p = 0; p < kPoints; ++p) {
      int n =
          std::snprintf(line, sizeof(line),
                        "bench_metric{group=\"%d\",series=\"%04d\"} %d.%02d %lld\n", s % kGroups, s,
                        (s * 7 + p * 13) % 1000, p % 100, static_cast<long long>(kT0 + p * kStep));
      out.append(line, static_cast<size_t>(n));
    }
  }
  out += "# EOF\n";
  return out;
}

}  // namespace tarnix::bench
