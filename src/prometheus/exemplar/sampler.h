// The exemplar sampler interface and the sampled item. A sampler collects the exemplars of one
// reply and picks the ones worth showing. Not thread-safe: a sampler belongs to the processing
// of one reply on one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/format.h"
#include "data/frame.h"
#include "data/labels.h"

namespace tarnix::prometheus::exemplar {

// The exemplar-label columns of one exemplar frame (its fields after "Time" and "Value"). The
// frame is held so that the columns outlive the frame list they were taken from.
struct ExemplarColumns {
  data::FrameSharedPtr frame;
  std::vector<const data::Field*> fields;
};
using ExemplarColumnsConstSharedPtr = std::shared_ptr<const ExemplarColumns>;
using LabelsConstSharedPtr = std::shared_ptr<const data::Labels>;

// One exemplar: its series labels, its label columns and row, its value and time.
struct Exemplar {
  LabelsConstSharedPtr series_labels;
  ExemplarColumnsConstSharedPtr fields;
  size_t row_idx = 0;
  double value = 0;
  base::Time timestamp;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  // Sets the width of the time buckets.
  virtual void SetStep(base::Duration step) = 0;
  // Adds one exemplar.
  virtual void Add(Exemplar e) = 0;
  // The retained exemplars, earliest first.
  virtual std::vector<Exemplar> Sample() = 0;
  // Forgets everything added and the step.
  virtual void Reset() = 0;
};
using SamplerPtr = std::unique_ptr<Sampler>;
// Makes a fresh sampler for one reply.
using SamplerFactory = std::function<SamplerPtr()>;

}  // namespace tarnix::prometheus::exemplar
