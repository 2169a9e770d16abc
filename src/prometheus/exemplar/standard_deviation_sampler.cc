/*
 * Buckets exemplars by aligned time as they arrive and keeps a running mean and spread over all of
 * them. Sample then thins each bucket using that overall spread and merges the survivors by time.
 */
#include "prometheus/exemplar/standard_deviation_sampler.h"

#include <algorithm>
#include <cmath>

#include "prometheus/models/query.h"

namespace tarnix::prometheus::exemplar {

void StandardDeviationSampler::Add(Exemplar e) {
  int64_t key = base::UnixNanos(models::AlignTimeRange(e.timestamp, step_, 0));
  count_++;
  double delta = e.value - mean_;
  mean_ += delta / static_cast<double>(count_);
  // The product uses the distance to the mean before and after the update. For values 2 and 4, the
  // mean goes from 2 to 3 and m2_ becomes 2 * 1 = 2, giving a deviation of sqrt(2 / 1).
  m2_ += delta * (e.value - mean_);
  buckets_[key].push_back(std::move(e));
}

double StandardDeviationSampler::StandardDeviation() const {
  if (count_ < 2) return 0;
  return std::sqrt(m2_ / static_cast<double>(count_ - 1));
}

std::vector<Exemplar> StandardDeviationSampler::Sample() {
  const double sd = StandardDeviation();
  std::vector<Exemplar> out;
  for (auto& [key, bucket] : buckets_) {
    // Sorting a copy leaves the bucket as it was added.
    std::vector<Exemplar> sorted = bucket;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Exemplar& a, const Exemplar& b) { return a.value > b.value; });
    double last = 0;
    for (size_t i = 0; i < sorted.size(); i++) {
      // With sd 1 and values 10, 9, 7.5, the 10 and the 7.5 are kept.
      if (i == 0 || (sd != 0 && last - sorted[i].value > 2 * sd)) {
        last = sorted[i].value;
        out.push_back(std::move(sorted[i]));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Exemplar& a, const Exemplar& b) { return a.timestamp < b.timestamp; });
  return out;
}

void StandardDeviationSampler::Reset() {
  step_ = base::Duration(0);
  buckets_.clear();
  count_ = 0;
  mean_ = 0;
  m2_ = 0;
}

SamplerPtr NewStandardDeviationSampler() { return std::make_unique<StandardDeviationSampler>(); }

}  // namespace tarnix::prometheus::exemplar
