// The label tracker interface: gathers the label names that the combined exemplar frame needs
// as columns. Not thread-safe: one reply's processing on one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data/field.h"
#include "data/labels.h"

namespace tarnix::prometheus::exemplar {

class LabelTracker {
 public:
  virtual ~LabelTracker() = default;
  // Adds the names of `labels`.
  virtual void Add(const data::Labels& labels) = 0;
  // Adds the names of `fields`.
  virtual void AddFields(const std::vector<const data::Field*>& fields) = 0;
  // The names seen, in ascending byte order.
  virtual std::vector<std::string> GetNames() const = 0;
};
using LabelTrackerPtr = std::unique_ptr<LabelTracker>;

// A fresh tracker over a set of names.
LabelTrackerPtr NewLabelTracker();

}  // namespace tarnix::prometheus::exemplar
