// Cost of converting a QueryDataResponse to its wire message against the Arrow encoding of
// its frames alone: 1,000 frames of 1,000 rows (a time and a value column). The conversion
// encodes straight into the reply's byte fields, so it should add little beyond the encoding.
// Prints the ratio of the medians at the end.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "backend/convert.h"
#include "data/arrow.h"
#include "data/field.h"
#include "data/frame.h"

namespace tarnix::backend {
namespace {

constexpr int kFrames = 1000;
constexpr int kRows = 1000;

const QueryDataResponse& Response() {
  static const QueryDataResponse* const kResponse = [] {
    auto* resp = new QueryDataResponse();
    for (int f = 0; f < kFrames; ++f) {
      auto frame = std::make_shared<data::Frame>("series");
      auto time = std::make_unique<data::Field>();
      time->name = "Time";
      time->SetVector(data::NewVector(data::FieldType::kTime, 0));
      auto value = std::make_unique<data::Field>();
      value->name = "Value";
      value->SetVector(data::NewVector(data::FieldType::kFloat64, 0));
      frame->fields.push_back(std::move(time));
      frame->fields.push_back(std::move(value));
      frame->SetRowCapacity(kRows);
      for (int r = 0; r < kRows; ++r) {
        frame->AppendRowValues(base::FromUnixMillis(1700000000000 + r * 15000), r * 0.5 + f);
      }
      frame->ref_id = "A";
      resp->responses["A" + std::to_string(f % 10)].frames.push_back(frame);
    }
    return resp;
  }();
  return *kResponse;
}

void BM_ArrowEncodingOnly(benchmark::State& state) {
  const QueryDataResponse& resp = Response();
  for (auto _ : state) {
    std::vector<std::string> out;
    out.reserve(kFrames);
    for (const auto& [ref_id, dr] : resp.responses) {
      for (const auto& frame : dr.frames) {
        out.emplace_back();
        if (!data::MarshalArrow(*frame, &out.back()).ok()) state.SkipWithError("encoding failed");
      }
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ArrowEncodingOnly)->Unit(benchmark::kMillisecond);

void BM_ConvertToProtobuf(benchmark::State& state) {
  const QueryDataResponse& resp = Response();
  for (auto _ : state) {
    pluginv2::QueryDataResponse wire;
    if (!ConvertToProtobuf::QueryDataResponse(DataFrameFormat::kArrow, resp, &wire).ok()) {
      state.SkipWithError("conversion failed");
    }
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_ConvertToProtobuf)->Unit(benchmark::kMillisecond);

// Keeps the median real time of each benchmark while printing as usual.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians_;
};

}  // namespace
}  // namespace tarnix::backend

int main(int argc, char** argv) {
  // Both kernels free about 17 MB per iteration; keep the allocator from handing it back to
  // the system each time, so page faults do not dominate whichever kernel frees in the
  // unluckier order.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=9";
  bool has_reps = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0) has_reps = true;
  }
  if (!has_reps) args.push_back(reps.data());
  // Interleaved repetitions give both kernels the same heap and machine conditions.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  tarnix::backend::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.medians_;
  if (m.count("BM_ArrowEncodingOnly") && m.count("BM_ConvertToProtobuf")) {
    double ratio = m["BM_ConvertToProtobuf"] / m["BM_ArrowEncodingOnly"];
    std::printf("ConvertToProtobuf / Arrow encoding alone (medians): %.3f (target < 1.10)\n",
                ratio);
  }
  benchmark::Shutdown();
  return 0;
}
