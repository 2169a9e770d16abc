// Exemplar sampling: which exemplars the standard-deviation sampler keeps per step bucket, and
// the combined "exemplar" frame built from exemplar frames decoded by the converter.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "prometheus/converter/converter.h"
#include "prometheus/exemplar/framer.h"
#include "prometheus/exemplar/label_tracker.h"
#include "prometheus/exemplar/process.h"
#include "prometheus/exemplar/standard_deviation_sampler.h"

namespace tarnix::prometheus::exemplar {
namespace {

using namespace std::chrono_literals;

base::Time At(int64_t seconds) { return base::FromUnixNanos(seconds * 1000000000); }

Exemplar E(double value, base::Time t) {
  Exemplar e;
  e.value = value;
  e.timestamp = t;
  return e;
}

std::vector<double> Values(const std::vector<Exemplar>& v) {
  std::vector<double> out;
  for (const Exemplar& e : v) out.push_back(e.value);
  return out;
}

TEST(StandardDeviationSamplerTest, KeepsOutliersPerBucket) {
  const base::Time t0 = At(1699999980);  // a whole minute
  struct Case {
    const char* name;
    std::vector<std::pair<double, base::Time>> added;
    std::vector<double> want;  // in time order
  };
  const Case cases[] = {
      // Standard deviation about 4.93: 9 (1 below 10) and 1 (9 below 10) both stay within 2 sd.
      {"10 9 1", {{9, t0}, {10, t0}, {1, t0}}, {10}},
      // About 41.36: the first 1 is 99 below 100; the other 1s are not below the last kept.
      {"100 50 1 1 1 1", {{1, t0}, {50, t0}, {100, t0}, {1, t0}, {1, t0}, {1, t0}}, {100, 1}},
      {"single", {{3, t0}}, {3}},
      // Equal values: standard deviation 0 keeps only the highest of each bucket.
      {"equal", {{2, t0}, {2, t0 + 1s}, {2, t0 + 70s}}, {2, 2}},
      // A one-minute step: 10:00:10 and 10:00:50 share a bucket, 10:01:05 falls in the next.
      {"buckets", {{5, t0 + 10s}, {4, t0 + 50s}, {3, t0 + 65s}}, {5, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandardDeviationSampler s;
    s.SetStep(1min);
    for (const auto& [v, t] : c.added) s.Add(E(v, t));
    EXPECT_EQ(Values(s.Sample()), c.want);
  }
}

TEST(StandardDeviationSamplerTest, StatisticsAndReset) {
  StandardDeviationSampler s;
  s.SetStep(1min);
  EXPECT_EQ(s.StandardDeviation(), 0.0);
  for (double v : {10.0, 9.0, 1.0}) s.Add(E(v, At(60)));
  EXPECT_NEAR(s.StandardDeviation(), 4.9329, 1e-4);
  s.Reset();
  EXPECT_EQ(s.StandardDeviation(), 0.0);
  EXPECT_TRUE(s.Sample().empty());
  // After a reset the step is 0: every distinct time is a bucket of its own.
  s.Add(E(1, At(1)));
  s.Add(E(2, At(2)));
  std::vector<Exemplar> got = s.Sample();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].timestamp, At(1));
  EXPECT_EQ(got[1].timestamp, At(2));
}

TEST(LabelTrackerTest, NamesSortedByByte) {
  LabelTrackerPtr t = NewLabelTracker();
  t->Add(data::Labels{{"job", "a"}, {"Zone", "b"}});
  data::Field f1("trace_id", std::nullopt, nullptr), f2("job", std::nullopt, nullptr);
  t->AddFields({&f1, &f2});
  EXPECT_EQ(t->GetNames(), (std::vector<std::string>{"Zone", "job", "trace_id"}));
}

// Decodes an exemplar reply and sets the step on each frame's time field as the executor does.
data::Frames ExemplarFrames(std::string_view reply, double interval_ms, std::string ref_id) {
  backend::DataResponse r = converter::ReadPrometheusStyleResult(reply);
  EXPECT_TRUE(r.error.ok()) << r.error.Message();
  for (auto& f : r.frames) {
    data::FieldConfig c;
    c.interval = interval_ms;
    if (!f->fields.empty()) f->fields[0]->config = c;
    f->ref_id = ref_id;
  }
  return r.frames;
}

TEST(ProcessExemplarsTest, CombinesExemplarFrames) {
  // Two series whose exemplars carry trace_id and span_id; the second series has an exemplar
  // label "job" that overrides its series label of that name.
  data::Frames frames = ExemplarFrames(
      R"({"status":"success","data":[
        {"seriesLabels":{"__name__":"m","job":"a"},
         "exemplars":[{"labels":{"trace_id":"t1"},"value":"1","timestamp":1700000010},
                      {"labels":{"trace_id":"t2"},"value":"100","timestamp":1700000130}]},
        {"seriesLabels":{"__name__":"m","job":"b","zone":"z"},
         "exemplars":[{"labels":{"span_id":"s1","job":"override"},"value":"2","timestamp":1700000070}]}]})",
      60000, "A");
  ASSERT_EQ(frames.size(), 2u);
  data::FrameSharedPtr plain = data::NewFrame("other");
  frames.insert(frames.begin(), plain);

  base::Result<data::Frames> out = ProcessExemplars(base::Context::Background(), {}, frames);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0], plain);
  const data::Frame& f = *(*out)[1];
  EXPECT_EQ(f.name, "exemplar");
  EXPECT_EQ(f.ref_id, "A");
  ASSERT_TRUE(f.meta.has_value());
  EXPECT_EQ(base::WriteJSON(f.meta->custom), R"({"resultType":"exemplar"})");
  std::vector<std::string> names;
  for (const auto& field : f.fields) {
    names.push_back(field->name);
    EXPECT_FALSE(field->labels.has_value());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Time", "Value", "__name__", "job", "span_id",
                                             "trace_id", "zone"}));
  auto rows = f.RowLen();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(*rows, 3u);  // three different one-minute buckets: all kept, in time order
  const auto& times = f.fields[0]->Values<base::Time>();
  EXPECT_EQ(times[0], At(1700000010));
  EXPECT_EQ(times[1], At(1700000070));
  EXPECT_EQ(times[2], At(1700000130));
  auto cell = [&](size_t field, size_t row) { return f.fields[field]->Values<std::string>()[row]; };
  EXPECT_EQ(cell(3, 0), "a");
  EXPECT_EQ(cell(3, 1), "override");
  EXPECT_EQ(cell(4, 0), "");
  EXPECT_EQ(cell(4, 1), "s1");
  EXPECT_EQ(cell(5, 0), "t1");
  EXPECT_EQ(cell(5, 1), "");
  EXPECT_EQ(cell(6, 0), "");
  EXPECT_EQ(cell(6, 1), "z");
  EXPECT_EQ(f.fields[1]->Values<double>()[2], 100.0);
}

TEST(ProcessExemplarsTest, SamplesAcrossFramesInOneBucket) {
  // Values 10 and 9 from two series fall in one 5-minute bucket; only 10 is kept.
  data::Frames frames = ExemplarFrames(
      R"({"data":[{"seriesLabels":{"s":"1"},"exemplars":[{"labels":{},"value":"10","timestamp":1700000100}]},
                  {"seriesLabels":{"s":"2"},"exemplars":[{"labels":{},"value":"9","timestamp":1700000200},
                                                       {"labels":{},"value":"1","timestamp":1700000300}]}]})",
      300000, "B");
  base::Result<data::Frames> out = ProcessExemplars(base::Context::Background(), {}, frames);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  const data::Frame& f = *(*out)[0];
  ASSERT_EQ(f.fields.size(), 3u);
  ASSERT_EQ(f.fields[0]->Len(), 1u);
  EXPECT_EQ(f.fields[1]->Values<double>()[0], 10.0);
  EXPECT_EQ(f.fields[2]->Values<std::string>()[0], "1");
}

TEST(ProcessExemplarsTest, FramesWithoutExemplarsPassThrough) {
  backend::DataResponse r = converter::ReadPrometheusStyleResult(
      R"({"status":"success","data":{"resultType":"matrix","result":[
          {"metric":{"a":"1"},"values":[[1,"1"]]},{"metric":{"a":"2"},"values":[[1,"2"]]}]}})");
  ASSERT_TRUE(r.error.ok());
  data::Frames in = r.frames;
  base::Result<data::Frames> out = ProcessExemplars(base::Context::Background(), {}, r.frames);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, in);

  // An exemplar reply without any exemplar leaves nothing behind.
  data::Frames empty =
      ExemplarFrames(R"({"data":[{"seriesLabels":{"a":"1"},"exemplars":[]}]})", 1000, "C");
  ASSERT_EQ(empty.size(), 1u);
  out = ProcessExemplars(base::Context::Background(), {}, empty);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
}

TEST(ProcessExemplarsTest, UsesTheGivenSampler) {
  struct KeepAll : Sampler {
    void SetStep(base::Duration) override {}
    void Add(Exemplar e) override { all.push_back(std::move(e)); }
    std::vector<Exemplar> Sample() override { return all; }
    void Reset() override { all.clear(); }
    std::vector<Exemplar> all;
  };
  data::Frames frames = ExemplarFrames(
      R"({"data":[{"seriesLabels":{},"exemplars":[{"value":"1","timestamp":1},{"value":"1","timestamp":1}]}]})",
      1000, "D");
  base::Result<data::Frames> out = ProcessExemplars(base::Context::Background(), {}, frames,
                                                    [] { return std::make_unique<KeepAll>(); });
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0]->fields[0]->Len(), 2u);
}

}  // namespace
}  // namespace tarnix::prometheus::exemplar
