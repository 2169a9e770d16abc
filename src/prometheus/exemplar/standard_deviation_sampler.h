// The standard-deviation exemplar sampler: exemplars are bucketed by step-aligned time as they
// are added; each bucket keeps its highest exemplar and those further ones that lie more than
// two standard deviations (over all exemplars added) below the last one kept. Not thread-safe:
// one reply's processing on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "prometheus/exemplar/sampler.h"

namespace tarnix::prometheus::exemplar {

class StandardDeviationSampler : public Sampler {
 public:
  StandardDeviationSampler() = default;

  void SetStep(base::Duration step) override { step_ = step; }
  void Add(Exemplar e) override;
  std::vector<Exemplar> Sample() override;
  void Reset() override;

  // The sample standard deviation of all values added (0 below two exemplars).
  double StandardDeviation() const;

 private:
  base::Duration step_{0};
  // Exemplars by bucket start (nanoseconds since the epoch), in the order added.
  std::map<int64_t, std::vector<Exemplar>> buckets_;
  int64_t count_ = 0;
  double mean_ = 0;
  double m2_ = 0;
};

// A fresh standard-deviation sampler.
SamplerPtr NewStandardDeviationSampler();

}  // namespace tarnix::prometheus::exemplar
