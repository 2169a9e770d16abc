/*
 * Tests the metric types on their own, then vectors of labelled children, then the registry that
 * collects them. Most tests build collectors through the factory functions, register them and
 * compare values, errors or gathered families. Two failure styles run through the interface: some
 * calls return an error to inspect, while others throw base::Panic for the same mistake.
 * FixedCollector feeds hand-made families to the registry to reach checks on collected data, and a
 * threaded test updates and gathers at the same time.
 */
#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "metrics/registry.h"

namespace tarnix::metrics {
namespace {

// Leaves the namespace, subsystem and constant labels unset, so the given name is the full metric
// name.
Opts O(std::string name, std::string help = "h") {
  Opts o;
  o.name = std::move(name);
  o.help = std::move(help);
  return o;
}

// Empty parts are dropped together with their underscore. An empty name is different: the result
// is then empty whatever the other parts hold.
TEST(Names, FullyQualifiedNamesJoinNonEmptyParts) {
  EXPECT_EQ(BuildFQName("orvella", "plugin", "request_total"), "orvella_plugin_request_total");
  EXPECT_EQ(BuildFQName("plugins", "", "datasource_request_total"),
            "plugins_datasource_request_total");
  EXPECT_EQ(BuildFQName("", "", "x"), "x");
  EXPECT_EQ(BuildFQName("a", "b", ""), "");
}

TEST(Buckets, HelpersAndChecks) {
  EXPECT_THAT(DefBuckets(), testing::ElementsAre(.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10));
  EXPECT_THAT(LinearBuckets(1, 2, 3), testing::ElementsAre(1, 3, 5));
  // The last of 27 bounds is 128 doubled 26 times, 2^7 * 2^26 = 2^33 = 8589934592.
  auto exp = ExponentialBuckets(128, 2, 27);
  ASSERT_EQ(exp.size(), 27u);
  EXPECT_EQ(exp.front(), 128);
  EXPECT_EQ(exp.back(), 8589934592.0);  // 8 GiB
  // The helpers panic on a count of zero, on an exponential start of zero and on a factor of 1,
  // which would never grow.
  EXPECT_THROW(LinearBuckets(0, 1, 0), base::Panic);
  EXPECT_THROW(ExponentialBuckets(0, 2, 3), base::Panic);
  EXPECT_THROW(ExponentialBuckets(1, 1, 3), base::Panic);

  // No bounds at all means the defaults. A trailing +Inf is dropped because that bucket is implied
  // by the total count.
  EXPECT_EQ(*CheckBuckets({}), DefBuckets());
  EXPECT_THAT(*CheckBuckets({1, 2, std::numeric_limits<double>::infinity()}),
              testing::ElementsAre(1, 2));
  // Bounds must rise strictly, so an equal neighbour is refused just like a falling one.
  // CheckBuckets reports this as an error, while NewHistogram panics on it.
  EXPECT_FALSE(CheckBuckets({1, 1}).ok());
  EXPECT_FALSE(CheckBuckets({2, 1}).ok());
  HistogramOpts bad;
  bad.name = "h";
  bad.buckets = {3, 2};
  EXPECT_THROW(NewHistogram(bad), base::Panic);
}

TEST(Counter, CountsWholeAndFractionalAmounts) {
  auto c = NewCounter(O("c_total"));
  c->Inc();
  c->Add(2);
  c->Add(0.5);
  EXPECT_DOUBLE_EQ(c->Value(), 3.5);
  // A counter may not fall. The refusal comes before any change, so the value is still 3.5
  // afterwards.
  EXPECT_THROW(c->Add(-1), base::Panic);
  EXPECT_DOUBLE_EQ(c->Value(), 3.5);
}

TEST(Gauge, GoesUpAndDown) {
  auto g = NewGauge(O("g"));
  g->Set(5);
  g->Inc();
  g->Dec();
  g->Dec();
  g->Add(0.25);
  g->Sub(1);
  // 5 + 1 - 1 - 1 + 0.25 - 1 = 3.25.
  EXPECT_DOUBLE_EQ(g->Value(), 3.25);
  g->SetToCurrentTime();
  // The gauge takes the Unix time, so this needs a host clock that is roughly right.
  EXPECT_GT(g->Value(), 1.6e9);
}

TEST(Histogram, ObservationsFallIntoTheFirstBucketAtOrAbove) {
  HistogramOpts o;
  o.name = "h";
  o.buckets = {1, 2, 5};
  auto h = NewHistogram(o);
  for (double v : {0.5, 1.0, 1.5, 2.0, 4.0, 6.0, std::nan("")}) h->Observe(v);
  // The snapshot lists just the three finite buckets. Observations above the last bound show up as
  // the difference between sample_count and the last cumulative count, here 7 - 5 = 2.
  Metric m = h->Snapshot();
  ASSERT_EQ(m.buckets.size(), 3u);
  EXPECT_EQ(m.buckets[0].cumulative_count, 2u);  // 0.5, 1
  EXPECT_EQ(m.buckets[1].cumulative_count, 4u);  // + 1.5, 2
  EXPECT_EQ(m.buckets[2].cumulative_count, 5u);  // + 4
  EXPECT_EQ(m.sample_count, 7u);                 // + 6 and NaN in +Inf
  // One NaN observation turns the sum into NaN for good, though the counts stay usable.
  EXPECT_TRUE(std::isnan(m.sample_sum));

  // Many buckets take the binary search path; same placement rules.
  HistogramOpts big;
  big.name = "big";
  big.buckets = ExponentialBuckets(128, 2, 27);
  auto hb = NewHistogram(big);
  for (double v : {1.0, 128.0, 129.0, 1e12, std::nan("")}) hb->Observe(v);
  Metric mb = hb->Snapshot();
  // Bounds are inclusive, so 1 and 128 both land in the first bucket and 129 in the second,
  // bounded by 256. 1e12 exceeds the last bound of 2^33 and, like NaN, adds to sample_count alone.
  EXPECT_EQ(mb.buckets[0].cumulative_count, 2u);
  EXPECT_EQ(mb.buckets[1].cumulative_count, 3u);
  EXPECT_EQ(mb.buckets[26].cumulative_count, 3u);
  EXPECT_EQ(mb.sample_count, 5u);
}

TEST(Vec, ChildrenByLabelValues) {
  auto vec = NewCounterVec(O("req_total"), {"endpoint", "status"});
  // Three ways to reach one child: separate values, a vector of values in declared order, and
  // name/value pairs in any order. The total of 3 proves they share it.
  vec->WithLabelValues("queryData", "ok")->Inc();
  vec->WithLabelValues(std::vector<std::string>{"queryData", "ok"})->Inc();
  vec->With({{"status", "ok"}, {"endpoint", "queryData"}})->Inc();
  EXPECT_DOUBLE_EQ(vec->WithLabelValues("queryData", "ok")->Value(), 3);
  // Looking up an unseen combination creates its child at zero.
  EXPECT_DOUBLE_EQ(vec->WithLabelValues("queryData", "error")->Value(), 0);

  // The Get forms return an error for a wrong number of values, an unknown label name (the count
  // is right here) or a value that is not valid UTF-8. The short forms below panic instead.
  EXPECT_FALSE(vec->GetMetricWithLabelValues({"only-one"}).ok());
  EXPECT_FALSE(vec->GetMetricWith({{"endpoint", "x"}, {"other", "y"}}).ok());
  EXPECT_FALSE(vec->GetMetricWithLabelValues({"bad\xff", "x"}).ok());
  EXPECT_THROW(vec->WithLabelValues("a"), base::Panic);
  EXPECT_THROW(vec->With({{"endpoint", "x"}}), base::Panic);

  // Values that would collide if joined naively stay apart.
  vec->WithLabelValues("a,b", "c")->Inc();
  // Joined with a plain comma, both pairs would read a,b,c and share one child.
  EXPECT_DOUBLE_EQ(vec->WithLabelValues("a", "b,c")->Value(), 0);

  // Deletion reports whether a child was there, so repeating it gives false.
  EXPECT_TRUE(vec->DeleteLabelValues({"a,b", "c"}));
  EXPECT_FALSE(vec->DeleteLabelValues({"a,b", "c"}));
  EXPECT_TRUE(vec->Delete({{"endpoint", "queryData"}, {"status", "ok"}}));
  // The deleted child's count of 3 is gone; this lookup makes a fresh one.
  EXPECT_DOUBLE_EQ(vec->WithLabelValues("queryData", "ok")->Value(), 0);
  vec->Reset();
  std::vector<MetricFamily> out;
  vec->Collect(out);
  // After Reset, Collect appends nothing at all, not even a family without metrics.
  EXPECT_TRUE(out.empty());
}

// The rendered buckets use le for their upper bound, so the name is refused both as a variable and
// as a constant label.
TEST(Vec, HistogramVecsRejectTheLeLabel) {
  HistogramOpts o;
  o.name = "h";
  EXPECT_THROW(NewHistogramVec(o, {"code", "le"}), base::Panic);
  o.const_labels = {{"le", "1"}};
  EXPECT_THROW(NewHistogram(o), base::Panic);
}

TEST(Registry, IdenticalRegistrationReturnsTheExistingCollector) {
  Registry r;
  Opts o = O("orvella_plugin_request_total", "The total amount of plugin requests");
  auto first = NewCounterVec(o, {"endpoint", "status", "status_source"});
  EXPECT_TRUE(r.Register(first).ok());
  auto second = NewCounterVec(o, {"endpoint", "status", "status_source"});
  base::Error err = r.Register(second);
  ASSERT_FALSE(err.ok());
  // The error is a typed one that carries the collector already registered, which lets a caller go
  // on using that instead of its own duplicate.
  auto* already = errors::As<AlreadyRegisteredError>(err);
  ASSERT_NE(already, nullptr);
  EXPECT_EQ(already->existing(), first);
  EXPECT_EQ(err.Message(), "duplicate metrics collector registration attempted");
  // GetOrRegister turns an identical duplicate into success by returning the first collector.
  // MustRegister below panics in the same situation.
  EXPECT_EQ(r.GetOrRegister(second), first);
  EXPECT_FALSE(r.Register(first).ok());  // The same object again.
  EXPECT_THROW(r.MustRegister(second), base::Panic);

  // Same name with another help text or other labels is a clash.
  auto other_help = NewCounterVec(O("orvella_plugin_request_total", "other"),
                                  {"endpoint", "status", "status_source"});
  EXPECT_THAT(r.Register(other_help).Message(), testing::HasSubstr("different help string"));
  // GetOrRegister forgives identical descriptions only; a real clash still panics.
  EXPECT_THROW(r.GetOrRegister(other_help), base::Panic);
  auto other_labels = NewCounterVec(o, {"endpoint"});
  EXPECT_FALSE(r.Register(other_labels).ok());
  auto other_type = NewGauge(o);
  EXPECT_FALSE(r.Register(other_type).ok());

  EXPECT_TRUE(r.Unregister(first));
  EXPECT_FALSE(r.Unregister(first));
  // Unregistering the first collector frees its description, so the equal one that was refused
  // earlier now gets in.
  EXPECT_TRUE(r.Register(second).ok());
}

TEST(Registry, ConstLabelsTellCollectorsOfOneFamilyApart) {
  Registry r;
  Opts a = O("instances");
  a.const_labels = {{"ds", "a"}};
  Opts b = a;
  b.const_labels = {{"ds", "b"}};
  auto ga = NewGauge(a), gb = NewGauge(b);
  EXPECT_TRUE(r.Register(ga).ok());
  EXPECT_TRUE(r.Register(gb).ok());
  ga->Set(1);
  gb->Set(2);
  auto families = r.Gather();
  ASSERT_TRUE(families.ok());
  ASSERT_EQ(families->size(), 1u);
  ASSERT_EQ((*families)[0].metrics.size(), 2u);
  // The two gauges share one family, with series ordered by label value, so index 1 is ds="b".
  EXPECT_EQ((*families)[0].metrics[1].value, 2);
  Opts c = a;  // Same const labels again: a distinct but identical collector.
  EXPECT_TRUE(errors::As<AlreadyRegisteredError>(r.Register(NewGauge(c))));
}

TEST(Registry, InvalidDescriptionsAreRejected) {
  Registry r;
  // Building a collector with a bad description does not fail; the error comes out when it is
  // registered.
  EXPECT_THAT(r.Register(NewCounter(O("1bad"))).Message(),
              testing::HasSubstr("is not a valid metric name"));
  EXPECT_THAT(r.Register(NewCounterVec(O("ok_total"), {"bad-label"})).Message(),
              testing::HasSubstr("is not a valid label name"));
  // Names starting with two underscores are reserved. The next cases repeat a label name, first
  // among the variable labels and then between a constant and a variable one.
  EXPECT_FALSE(r.Register(NewCounterVec(O("ok_total"), {"__reserved"})).ok());
  EXPECT_FALSE(r.Register(NewCounterVec(O("ok_total"), {"a", "a"})).ok());
  Opts dup = O("ok_total");
  dup.const_labels = {{"a", "x"}};
  EXPECT_FALSE(r.Register(NewCounterVec(dup, {"a"})).ok());
  EXPECT_THROW(r.MustRegister(NewCounter(O(""))), base::Panic);
  EXPECT_FALSE(r.Register(nullptr).ok());
}

// A collector that reports whatever it is given, for the gather checks.
class FixedCollector : public Collector {
 public:
  FixedCollector(std::vector<Desc> descs, std::vector<MetricFamily> families)
      : descs_(std::move(descs)), families_(std::move(families)) {}
  std::vector<Desc> Describe() const override { return descs_; }
  // Appends to out without clearing it, since the caller may already hold families from other
  // collectors. Copying keeps the stored families intact for the next gather.
  void Collect(std::vector<MetricFamily>& out) const override {
    out.insert(out.end(), families_.begin(), families_.end());
  }

 private:
  std::vector<Desc> descs_;
  std::vector<MetricFamily> families_;
};

// Makes one metric per label set and leaves its values at their defaults, as the checks look at
// names, types, help and labels.
MetricFamily Family(std::string name, MetricType type, std::vector<LabelPairs> series,
                    std::string help = "h") {
  MetricFamily f{std::move(name), std::move(help), type, {}};
  for (auto& l : series) {
    Metric m;
    m.labels = std::move(l);
    f.metrics.push_back(std::move(m));
  }
  return f;
}

// Each case registers two collectors that report the same family name. Matching families merge
// into one; a repeated label set, another type or another help text makes the whole gather fail.
// The help case uses different labels so that a duplicate series cannot be the cause.
TEST(Registry, GatherChecksCustomCollectors) {
  struct Case {
    const char* what;
    std::vector<MetricFamily> a, b;
    const char* error;  // nullptr: gathers fine
  } cases[] = {
      {"merged",
       {Family("x", MetricType::kGauge, {{{"k", "1"}}})},
       {Family("x", MetricType::kGauge, {{{"k", "2"}}})},
       nullptr},
      {"duplicate series",
       {Family("x", MetricType::kGauge, {{{"k", "1"}}})},
       {Family("x", MetricType::kGauge, {{{"k", "1"}}})},
       "collected before"},
      {"type clash",
       {Family("x", MetricType::kGauge, {{}})},
       {Family("x", MetricType::kCounter, {{}})},
       "should be a gauge"},
      {"help clash",
       {Family("x", MetricType::kGauge, {{{"k", "1"}}}, "one")},
       {Family("x", MetricType::kGauge, {{{"k", "2"}}}, "two")},
       "has help"},
  };
  for (const auto& tc : cases) {
    Registry r;
    // With no descriptions, registration has nothing to compare, so both collectors get in and
    // conflicts surface at Gather.
    ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(std::vector<Desc>{}, tc.a)).ok());
    ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(std::vector<Desc>{}, tc.b)).ok());
    auto got = r.Gather();
    if (tc.error) {
      ASSERT_FALSE(got.ok()) << tc.what;
      EXPECT_THAT(got.error().Message(), testing::HasSubstr(tc.error)) << tc.what;
    } else {
      ASSERT_TRUE(got.ok()) << tc.what << ": " << got.error().Message();
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0].metrics.size(), 2u);
    }
  }

  // A checked collector may only collect what it described.
  Registry r;
  Desc d = Desc::Make("described", "h", MetricType::kGauge, {}, {});
  // Registration looks at the descriptions alone and succeeds. The undescribed family "other" is
  // noticed when it is collected.
  ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(
                             std::vector<Desc>{d},
                             std::vector<MetricFamily>{Family("other", MetricType::kGauge, {{}})}))
                  .ok());
  EXPECT_FALSE(r.Gather().ok());
}

TEST(Concurrency, UpdatesFromManyThreadsAreExact) {
  constexpr int kThreads = 8, kPerThread = 20000;
  auto vec = NewCounterVec(O("c_total"), {"t"});
  auto shared = NewCounter(O("shared_total"));
  auto gauge = NewGauge(O("g"));
  HistogramOpts ho;
  ho.name = "h";
  ho.buckets = {10, 100};
  auto hist = NewHistogramVec(ho, {"x"});
  Registry r;
  r.MustRegister(vec, shared, gauge, hist);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        vec->WithLabelValues(std::to_string(i % 4))->Inc();
        // Halves are exact in binary, so the sum must match exactly whatever order the threads add
        // in.
        shared->Add(0.5);
        gauge->Inc();
        // Odd steps undo their increment, so each pair of steps adds 1 and the final value is
        // 160000 / 2 = 80000.
        if (i % 2) gauge->Dec();
        hist->WithLabelValues("a")->Observe(i % 200);
        // Gathers 20 times per thread while the others keep updating, so collection runs against
        // live writers and new children. A failed ASSERT here leaves this lambda only, not the
        // test.
        if (i % 1000 == 0) {
          ASSERT_TRUE(r.Gather().ok());
        }
      }
      (void)t;
    });
  }
  // All threads must be done before the exact totals below are read.
  for (auto& th : threads) th.join();

  double total = 0;
  for (int k = 0; k < 4; ++k) {
    double v = vec->WithLabelValues(std::to_string(k))->Value();
    // Each thread spreads its steps evenly over four label values, so each child ends at 8 * 20000
    // / 4 = 40000.
    EXPECT_EQ(v, kThreads * kPerThread / 4);
    total += v;
  }
  EXPECT_EQ(total, kThreads * kPerThread);
  EXPECT_EQ(shared->Value(), kThreads * kPerThread * 0.5);
  EXPECT_EQ(gauge->Value(), kThreads * kPerThread / 2);
  Metric m = hist->WithLabelValues("a")->Snapshot();
  EXPECT_EQ(m.sample_count, static_cast<uint64_t>(kThreads * kPerThread));
  // Per thread: 100 rounds of 0..199; 0..10 fall in le=10, 0..100 in le=100.
  EXPECT_EQ(m.buckets[0].cumulative_count, static_cast<uint64_t>(kThreads * 100 * 11));
  // The bound is inclusive: 0 to 100 are 101 values, so 8 * 100 * 101 = 80800.
  EXPECT_EQ(m.buckets[1].cumulative_count, static_cast<uint64_t>(kThreads * 100 * 101));
  // One round of 0 to 199 sums to 19900, and 800 rounds give 15920000. Whole numbers of this size
  // add without rounding, so plain equality holds.
  EXPECT_EQ(m.sample_sum, kThreads * 100.0 * (199 * 200 / 2));
}

TEST(DefaultRegistry, IsOneProcessWideRegistry) {
  EXPECT_EQ(&DefaultRegistry(), &DefaultRegistry());
  // Registering and gathering go through separate interfaces, but the registering one is a view of
  // the same object.
  EXPECT_EQ(&DefaultRegisterer(), static_cast<Registerer*>(&DefaultRegistry()));
  auto g = DefaultRegisterer().GetOrRegister(
      NewGauge(O("plugins_active_instances", "The number of active plugin instances")));
  // This second gauge is dropped in favour of the first, so separate callers can ask for the
  // metric without sharing a handle.
  auto again = DefaultRegisterer().GetOrRegister(
      NewGauge(O("plugins_active_instances", "The number of active plugin instances")));
  EXPECT_EQ(g, again);
  g->Inc();
  auto families = DefaultGatherer().Gather();
  ASSERT_TRUE(families.ok());
  // The leading newline ties the match to the sample line, and the trailing one keeps a value such
  // as 10 from passing. The registry lasts as long as the process, so the expected 1 holds only
  // while nothing else in this binary changes the gauge.
  EXPECT_THAT(ExpositionText(*families), testing::HasSubstr("\nplugins_active_instances 1\n"));
}

}  // namespace
}  // namespace tarnix::metrics
