/*
 * Keeps a list of collectors with the descriptions they gave at registration, and turns their
 * current values into merged, sorted families and then into Prometheus text. Registration checks
 * new descriptions against the stored ones under mu_. Gathering copies the list under the same
 * lock, runs the collectors without it, then merges families by name and sorts the series. The
 * text functions neither sort nor check: they print the families in the order given and rely on
 * Gather for order and consistency.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace tarnix::metrics {
namespace {

// Const and variable names are pooled, so a label that is const in one description and variable in
// another still counts as the same name. Declaration order does not matter.
std::set<std::string> LabelNames(const Desc& d) {
  std::set<std::string> names(d.variable_labels.begin(), d.variable_labels.end());
  for (const auto& [k, v] : d.const_labels) names.insert(k);
  return names;
}

// Whether two descriptions of one name may live in one family.
bool Consistent(const Desc& a, const Desc& b) {
  return a.help == b.help && a.type == b.type && LabelNames(a) == LabelNames(b);
}

// Fewer labels sort first, then values are compared position by position without looking at names.
// This needs labels already sorted by name, which Gather does before it sorts the series.
bool MetricLess(const Metric& a, const Metric& b) {
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].second != b.labels[i].second) return a.labels[i].second < b.labels[i].second;
  }
  return false;
}

// Label values pass quote = true because they stand between double quotes. Help text passes false
// and keeps its quotes as they are; backslash and newline are escaped in both.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '"':
        if (quote) {
          out.append("\\\"");
        } else {
          out.push_back(c);
        }
        break;
      default:
        out.push_back(c);
    }
  }
}

// An empty extra_name means no extra label, and extra_value is then ignored. For example, name x,
// suffix _bucket, label a=b, extra le=0.5 and value 3 give: x_bucket{a="b",le="0.5"} 3
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const LabelPairs& labels, std::string_view extra_name, double extra_value,
                  double value) {
  out.append(name);
  out.append(suffix);
  if (!labels.empty() || !extra_name.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out.push_back(',');
      first = false;
      out.append(k);
      out.append("=\"");
      AppendEscaped(out, v, true);
      out.push_back('"');
    }
    if (!extra_name.empty()) {
      if (!first) out.push_back(',');
      out.append(extra_name);
      out.append("=\"");
      out.append(FormatValue(extra_value));
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out.append(FormatValue(value));
  out.push_back('\n');
}

}  // namespace

void Registerer::MustRegister(std::shared_ptr<Collector> c) {
  base::Error err = Register(std::move(c));
  if (!err.ok()) base::ThrowPanic(err.Message());
}

base::Error Registry::Register(std::shared_ptr<Collector> c) {
  if (!c) return base::Error::New("cannot register a null collector");
  // Describe runs before mu_ is taken, so collector code never executes under the registry lock
  // here.
  std::vector<Desc> descs = c->Describe();
  // Catches repeats within this one collector; the loops below compare only with collectors
  // already stored.
  std::set<std::string> new_ids;
  for (const Desc& d : descs) {
    if (!d.error.ok()) return d.error;
    if (!new_ids.insert(d.ID()).second) {
      return base::Error::New(
          base::Sprintf("descriptor %s is described more than once by one collector", d.fq_name));
    }
  }

  std::lock_guard<std::mutex> lock(mu_);
  // Identity is tested first because a collector that describes nothing skips both description
  // checks below.
  for (const Entry& e : entries_) {
    if (e.collector == c) {
      return base::Error::Make<AlreadyRegisteredError>(e.collector);
    }
  }
  // An identical collector registered before: all its descriptions match ours.
  if (!descs.empty()) {
    // Must come before the conflict checks: a full match would otherwise end as a plain duplicate
    // error, without the existing collector that AlreadyRegisteredError hands back. Descriptions
    // are compared in order.
    for (const Entry& e : entries_) {
      if (e.descs.size() != descs.size()) continue;
      bool same = true;
      for (size_t i = 0; i < descs.size() && same; ++i) same = e.descs[i].SameAs(descs[i]);
      if (same) return base::Error::Make<AlreadyRegisteredError>(e.collector);
    }
  }
  // Several collectors may share a name if help, type and label names agree and the const label
  // values differ, for example shard=1 in one and shard=2 in the other.
  for (const Desc& d : descs) {
    for (const Entry& e : entries_) {
      for (const Desc& old : e.descs) {
        if (old.fq_name != d.fq_name) continue;
        if (!Consistent(old, d)) {
          return base::Error::New(base::Sprintf(
              "a previously registered descriptor with the same fully-qualified name as %s has "
              "different label names or a different help string",
              d.fq_name));
        }
        if (old.ID() == d.ID()) {
          return base::Error::New(base::Sprintf(
              "descriptor %s already exists with the same fully-qualified name and const label "
              "values",
              d.fq_name));
        }
      }
    }
  }
  // Reached only when every check has passed, so a failed registration leaves entries_ unchanged.
  entries_.push_back(Entry{std::move(c), std::move(descs)});
  return base::Error();
}

// Matches by pointer, not by description. A Gather that has already copied the list still reads
// the removed collector.
bool Registry::Unregister(const std::shared_ptr<Collector>& c) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->collector == c) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

base::Result<std::vector<MetricFamily>> Registry::Gather() const {
  // The copied shared pointers keep each collector alive while Collect runs outside the lock, even
  // if it is unregistered meanwhile.
  std::vector<Entry> entries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entries = entries_;
  }
  std::map<std::string, MetricFamily> by_name;
  for (const Entry& e : entries) {
    std::vector<MetricFamily> collected;
    e.collector->Collect(collected);
    for (MetricFamily& f : collected) {
      // A collector that described nothing may export any name; the others are held to the names
      // they described.
      if (!e.descs.empty()) {
        bool described = std::any_of(e.descs.begin(), e.descs.end(),
                                     [&](const Desc& d) { return d.fq_name == f.name; });
        if (!described) {
          return base::Error::New(
              base::Sprintf("collected metric %s with unregistered descriptor", f.name));
        }
      }
      // The first family seen under a name fixes its help and type, and later ones must agree. A
      // mismatch fails the whole gathering, with no partial result.
      auto [it, inserted] = by_name.try_emplace(f.name);
      MetricFamily& into = it->second;
      if (inserted) {
        into.name = f.name;
        into.help = f.help;
        into.type = f.type;
      } else if (into.type != f.type) {
        return base::Error::New(
            base::Sprintf("collected metric %s should be a %s", f.name, MetricTypeName(into.type)));
      } else if (into.help != f.help) {
        return base::Error::New(base::Sprintf("collected metric %s has help %q but should have %q",
                                              f.name, f.help, into.help));
      }
      for (Metric& m : f.metrics) {
        // MetricLess and the duplicate check both compare labels by position, so each series needs
        // the same name order.
        std::sort(m.labels.begin(), m.labels.end());
        into.metrics.push_back(std::move(m));
      }
    }
  }

  std::vector<MetricFamily> out;
  out.reserve(by_name.size());
  for (auto& [name, f] : by_name) {
    std::sort(f.metrics.begin(), f.metrics.end(), MetricLess);
    for (size_t i = 1; i < f.metrics.size(); ++i) {
      if (f.metrics[i - 1].labels == f.metrics[i].labels) {
        return base::Error::New(base::Sprintf(
            "collected metric %s was collected before with the same name and label values", name));
      }
    }
    // A family without series is dropped here, so the text has no HELP and TYPE lines without
    // samples.
    if (!f.metrics.empty()) out.push_back(std::move(f));
  }
  return out;
}

base::Result<std::string> Registry::GatherText() const {
  TARNIX_ASSIGN_OR_RETURN(auto families, Gather());
  return ExpositionText(families);
}

Registry& DefaultRegistry() {
  // Never deleted, so the registry stays usable while other static objects are destroyed at exit.
  static Registry* registry = new Registry();
  return *registry;
}

// ---- text exposition ------------------------------------------------------------------------

std::string FormatValue(double v) {
  if (v == 0) return "0";  // Also for -0.
  if (v == 1) return "1";
  if (v == -1) return "-1";
  // NaN equals none of the constants above, so it is formatted here too.
  return base::FormatFloat(v, 'g', -1);
}

void AppendFamilyText(std::string& out, const MetricFamily& f) {
  out.append("# HELP ");
  out.append(f.name);
  out.push_back(' ');
  AppendEscaped(out, f.help, false);
  out.append("\n# TYPE ");
  out.append(f.name);
  out.push_back(' ');
  out.append(MetricTypeName(f.type));
  out.push_back('\n');
  for (const Metric& m : f.metrics) {
    if (f.type != MetricType::kHistogram) {
      AppendSample(out, f.name, "", m.labels, "", 0, m.value);
      continue;
    }
    // A collector may supply its own +Inf bucket; the flag prevents writing it twice. With buckets
    // 0.1:2 and 0.5:3 and sample_count 4, the lines carry 2, 3 and an added infinite bucket of 4.
    bool has_inf = false;
    for (const Bucket& b : m.buckets) {
      // Counts are passed as double, which is exact up to 2^53.
      AppendSample(out, f.name, "_bucket", m.labels, "le", b.upper_bound,
                   static_cast<double>(b.cumulative_count));
      if (std::isinf(b.upper_bound) && b.upper_bound > 0) has_inf = true;
    }
    if (!has_inf) {
      AppendSample(out, f.name, "_bucket", m.labels, "le", std::numeric_limits<double>::infinity(),
                   static_cast<double>(m.sample_count));
    }
    AppendSample(out, f.name, "_sum", m.labels, "", 0, m.sample_sum);
    AppendSample(out, f.name, "_count", m.labels, "", 0, static_cast<double>(m.sample_count));
  }
}

std::string ExpositionText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& f : families) AppendFamilyText(out, f);
  return out;
}

}  // namespace tarnix::metrics
