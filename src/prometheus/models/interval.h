// The interval calculator of the Prometheus query library: chooses a query step from a time
// range, a minimum interval and the number of points a panel can show. The calculator holds no
// state; one instance may be shared by all threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backend/records.h"
#include "base/format.h"

namespace tarnix::prometheus::models {

using TimeRange = backend::TimeRange;

// Points per range used by Calculate when the query gives no maximum.
inline constexpr int64_t kDefaultMaxDataPoints = 1500;
// Points per range of the safe interval (the finest step a range may be queried with).
inline constexpr int64_t kSafeResolution = 11000;
// The step used when neither the query, the host nor the data source gives one.
inline constexpr base::Duration kDefaultInterval = std::chrono::seconds(15);
// The scrape interval assumed by the rate-interval rule when none is configured.
inline constexpr const char* kDefaultScrapeInterval = "15s";

// A calculated interval: its short text (FormatInterval) and its value.
struct Interval {
  std::string text;
  base::Duration value{0};
};

class IntervalCalculator {
 public:
  virtual ~IntervalCalculator() = default;

  // The step for `max_data_points` points over `time_range` (kDefaultMaxDataPoints when 0),
  // rounded to a nice value, but never below `min_interval` (which is then used unrounded).
  virtual Interval Calculate(const TimeRange& time_range, base::Duration min_interval,
                             int64_t max_data_points) const = 0;
  // The rounded step for `resolution` points over `time_range`.
  virtual Interval CalculateSafeInterval(const TimeRange& time_range, int64_t resolution) const = 0;
};

// The standard calculator.
std::shared_ptr<const IntervalCalculator> NewIntervalCalculator();

}  // namespace tarnix::prometheus::models
