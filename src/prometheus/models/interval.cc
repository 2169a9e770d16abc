/*
 * Derives a query step by splitting a time range into a number of parts with Divide and rounding
 * the quotient through gtime::RoundInterval. Calculate also weighs a minimum step,
 * CalculateSafeInterval does not; both return the duration with its text. Callers reach the
 * calculator through NewIntervalCalculator.
 */
#include "prometheus/models/interval.h"

#include "prometheus/gtime/gtime.h"

namespace tarnix::prometheus::models {
namespace {

class StandardCalculator : public IntervalCalculator {
 public:
  Interval Calculate(const TimeRange& time_range, base::Duration min_interval,
                     int64_t max_data_points) const override {
    const int64_t resolution = max_data_points == 0 ? kDefaultMaxDataPoints : max_data_points;
    const base::Duration raw = Divide(time_range, resolution);
    // The unrounded quotient is compared: one hour over 1500 points is 2.4 s, so a 15 s minimum is
    // returned as exactly 15 s.
    if (raw < min_interval) return Interval{gtime::FormatInterval(min_interval), min_interval};
    const base::Duration rounded = gtime::RoundInterval(raw);
    return Interval{gtime::FormatInterval(rounded), rounded};
  }

  Interval CalculateSafeInterval(const TimeRange& time_range, int64_t resolution) const override {
    const base::Duration rounded = gtime::RoundInterval(Divide(time_range, resolution));
    return Interval{gtime::FormatInterval(rounded), rounded};
  }

 private:
  // The range divided into `resolution` parts, in whole nanoseconds (truncated). A resolution
  // of 0 counts as 1 rather than dividing by zero.
  static base::Duration Divide(const TimeRange& time_range, int64_t resolution) {
    if (resolution == 0) resolution = 1;
    return base::Duration(time_range.Duration().count() / resolution);
  }
};

}  // namespace

std::shared_ptr<const IntervalCalculator> NewIntervalCalculator() {
  // Built once, on the first call, with thread-safe initialisation; all callers share ownership.
  static const auto calculator = std::make_shared<const StandardCalculator>();
  return calculator;
}

}  // namespace tarnix::prometheus::models
