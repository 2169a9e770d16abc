/*
 * Gathers label names from label sets and frame fields into one ordered set, so a name seen in
 * both yields a single column.
 */
#include "prometheus/exemplar/label_tracker.h"

#include <set>

namespace tarnix::prometheus::exemplar {

namespace {

// The label tracker over an ordered set of names.
class NameSetTracker : public LabelTracker {
 public:
  void Add(const data::Labels& labels) override {
    for (const auto& [name, value] : labels) names_.insert(name);
  }
  void AddFields(const std::vector<const data::Field*>& fields) override {
    // Each pointer is dereferenced unchecked, so callers must leave null fields out, as
    // ProcessExemplars does.
    for (const data::Field* f : fields) names_.insert(f->name);
  }
  std::vector<std::string> GetNames() const override {
    return std::vector<std::string>(names_.begin(), names_.end());
  }

 private:
  std::set<std::string> names_;
};

}  // namespace

LabelTrackerPtr NewLabelTracker() { return std::make_unique<NameSetTracker>(); }

}  // namespace tarnix::prometheus::exemplar
