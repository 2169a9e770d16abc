// The metrics registry: collectors registered once by name, gathered into metric families and
// written in the Prometheus text exposition format (version 0.0.4). The process-wide default
// registry is what CollectMetrics exports. All operations are thread-safe; gathering runs the
// collectors outside the registry's lock.
//
// Registration contract: Register checks every description of the collector. A collector whose
// descriptions are all identical (name, help, type, label names, const labels) to those of a
// collector registered before gets an AlreadyRegisteredError that holds the existing
// collector; GetOrRegister turns that into "use the existing one", which is what objects built
// repeatedly (one per data source instance, say) should call. Any other clash (same name and
// const labels but another help text, type or label names) is an error.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "metrics/metrics.h"

namespace tarnix::metrics {

// The Content-Type of the text exposition format.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Register's error when an identical collector is registered already.
class AlreadyRegisteredError : public base::ErrorImpl {
 public:
  explicit AlreadyRegisteredError(std::shared_ptr<Collector> existing)
      : ErrorImpl("duplicate metrics collector registration attempted"),
        existing_(std::move(existing)) {}
  const std::shared_ptr<Collector>& existing() const { return existing_; }

 private:
  std::shared_ptr<Collector> existing_;
};

// Where collectors are registered.
class Registerer {
 public:
  virtual ~Registerer() = default;
  // Registers `c` (see the contract above). No error means it is now exported.
  virtual base::Error Register(std::shared_ptr<Collector> c) = 0;
  // Removes `c` (by identity); false when it was not registered.
  virtual bool Unregister(const std::shared_ptr<Collector>& c) = 0;

  // Register, panicking on any error.
  void MustRegister(std::shared_ptr<Collector> c);
  template <class... C>
  void MustRegister(std::shared_ptr<C>... cs) {
    (MustRegister(std::shared_ptr<Collector>(std::move(cs))), ...);
  }
  // Registers `c` and returns it, or returns the identical collector registered before (when it
  // is a T). Panics on any other error.
  template <class T>
  std::shared_ptr<T> GetOrRegister(std::shared_ptr<T> c) {
    base::Error err = Register(c);
    if (err.ok()) return c;
    if (auto* already = dynamic_cast<const AlreadyRegisteredError*>(err.impl())) {
      if (auto existing = std::dynamic_pointer_cast<T>(already->existing())) return existing;
    }
    base::ThrowPanic(err.Message());
  }
};

// What metric families are read from.
class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Every registered collector's families, merged by name, sorted by name, with each family's
  // series sorted by label values. Errors for inconsistent or duplicate series.
  virtual base::Result<std::vector<MetricFamily>> Gather() const = 0;
};

class Registry : public Registerer, public Gatherer {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  base::Error Register(std::shared_ptr<Collector> c) override;
  bool Unregister(const std::shared_ptr<Collector>& c) override;
  base::Result<std::vector<MetricFamily>> Gather() const override;
  // Gather written as exposition text.
  base::Result<std::string> GatherText() const;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<Desc> descs;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// The process-wide registry (created at first use, never destroyed).
Registry& DefaultRegistry();
inline Registerer& DefaultRegisterer() { return DefaultRegistry(); }
inline Gatherer& DefaultGatherer() { return DefaultRegistry(); }

// ---- text exposition ------------------------------------------------------------------------

// A float as the text format writes it: shortest round-trip %g form, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);
// Appends one family: "# HELP" and "# TYPE" lines, then its samples (histograms as _bucket
// series with cumulative counts and le labels up to "+Inf", then _sum and _count).
void AppendFamilyText(std::string& out, const MetricFamily& family);
// All families, in the given order.
std::string ExpositionText(const std::vector<MetricFamily>& families);

}  // namespace tarnix::metrics
