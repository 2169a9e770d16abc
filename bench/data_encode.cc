// Encoding a 1,000,000-row time series frame (a time field and a nullable float64 field with
// labels) as Arrow IPC and as a JSON document. References measured in the same run:
// memcpy of as many bytes as the Arrow file has, and the same JSON document written with
// nlohmann::json. After the runs the medians are printed as ratios, with the peak heap used
// while encoding.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "data/arrow.h"
#include "data/frame.h"
#include "data/frame_json.h"

// ---- heap accounting (operator new/delete of this program) -----------------------------------

namespace {
// Bytes currently allocated through the operators below, and the highest value seen since g_peak
// was last reset. Both are atomic because any thread may allocate.
std::atomic<int64_t> g_heap{0};
std::atomic<int64_t> g_peak{0};

// Adds delta, negative for a free, and raises the peak if needed. fetch_add returns the old value,
// so delta is added again to get the new total: 100 live bytes and a delta of 20 give now = 120.
void Track(int64_t delta) {
  int64_t now = g_heap.fetch_add(delta) + delta;
  int64_t peak = g_peak.load();
  // A failed exchange reloads peak with the current value, so the loop ends either when this total
  // is stored or when another thread has already recorded one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

// Replaces the global operator for the whole program. The default array forms call it too, while
// direct malloc calls and over-aligned allocations are not counted.
void* operator new(size_t n) {
  // malloc(0) may return null, which would look like exhausted memory, so at least one byte is
  // requested.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // Counts the block's usable size, which can exceed n. The delete below can read the same figure
  // from the pointer alone, so each free takes off exactly what was added.
  Track(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before free, while the block is still valid.
  Track(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace tarnix::data {
namespace {

constexpr size_t kRows = 1000000;

// kind 0: values with few significant digits (counters, gauges); kind 1: full-precision
// doubles (rates, averages).
const Frame& BenchFrame(int kind) {
  // Each frame is built on first use and kept for the life of the process. Map references stay
  // valid when another kind is added. The map has no lock; main builds both kinds before any
  // benchmark runs.
  static std::map<int, FrameSharedPtr> frames;
  FrameSharedPtr& f = frames[kind];
  if (f) return *f;
  auto times = std::make_unique<PlainVector<Time>>();
  auto values = std::make_unique<NullableVector<double>>();
  times->Grow(kRows);
  values->Grow(kRows);
  // Milliseconds times 1,000,000 gives nanoseconds. Rows are 15 seconds apart, and the last one
  // lies about 1.5e16 ns after the start, well within int64_t.
  const int64_t start = 1700000000000LL * 1000000;
  for (size_t i = 0; i < kRows; i++) {
    times->Append(base::FromUnixNanos(start + static_cast<int64_t>(i) * 15000000000LL));
    // Every hundredth row is null, 10,000 in total, so the encoders also have to handle missing
    // values.
    if (i % 100 == 99) {
      values->AppendNull();
    } else if (kind == 0) {
      // Steps of 0.25 from 0 to 1249.75, which then repeat; each has at most two decimals and is
      // exact in binary.
      values->Append(static_cast<double>(i % 5000) * 0.25);
    } else {
      values->Append(std::sin(static_cast<double>(i)) * 1000.0);
    }
  }
  f = NewFrame(
      "up", std::make_unique<Field>("Time", std::nullopt, std::move(times)),
      std::make_unique<Field>(
          "Value", Labels{{"__name__", "up"}, {"job", "api"}, {"instance", "10.0.0.1:9090"}},
          std::move(values)));
  f->ref_id = "A";
  f->meta = FrameMeta();
  f->meta->type = kFrameTypeTimeSeriesMulti;
  f->meta->type_version = {0, 1};
  f->meta->executed_query_string = "up{job=\"api\"}";
  return *f;
}

// Approximates the frame's data size as 8 bytes per value plus one more per row of a nullable
// field. The bench frame gives 8,000,000 + 9,000,000 bytes, printed as 17.00 MB. Names, labels and
// spare capacity are left out.
size_t FrameBytes(const Frame& f) {
  size_t n = 0;
  for (const auto& field : f.fields) {
    n += field->Len() * (field->Nullable() ? 9 : 8);
  }
  return n;
}

std::map<std::string, double> g_peak_ratio;

void BM_Memcpy(benchmark::State& state) {
  std::string arrow;
  (void)MarshalArrow(BenchFrame(0), &arrow);
  std::string src(arrow.size(), 'x');
  std::string dst;
  // Capacity is reserved before timing and kept by clear(), so the loop measures the copy without
  // allocation.
  dst.reserve(src.size());
  for (auto _ : state) {
    dst.clear();
    dst.append(src);
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat the copied bytes as observed, so the append cannot be optimized
    // away.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

void BM_MarshalArrow(benchmark::State& state) {
  const Frame& f = BenchFrame(0);
  std::string out;
  // Reserving up front and clearing in the loop lets the buffer be reused, which matches the
  // memcpy reference. BM_MarshalArrowFresh measures the case without reuse.
  out.reserve(EstimateArrowSize(f));
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    base::Error err = MarshalArrow(f, &out);
    if (!err.ok()) state.SkipWithError(err.Message().c_str());
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["out_MB"] = static_cast<double>(bytes) / 1e6;
}

// One fresh output string per encoding (what a caller without a reusable buffer pays).
void BM_MarshalArrowFresh(benchmark::State& state) {
  const Frame& f = BenchFrame(0);
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = MarshalArrow(f);
    bytes = r->size();
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The argument selects the frame kind, because the cost of printing a double depends on its
// digits. The result is freed inside the loop, so allocation is part of the time.
void BM_MarshalJSON(benchmark::State& state) {
  const Frame& f = BenchFrame(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = MarshalJSON(f);
    bytes = r->size();
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["out_MB"] = static_cast<double>(bytes) / 1e6;
}

// The same document built and written with nlohmann::json.
std::string NlohmannDocument(const Frame& f) {
  using nlohmann::json;
  json fields = json::array();
  json values = json::array();
  json entities = json::array();
  bool any_entity = false;
  for (const auto& field : f.fields) {
    json fj = {{"name", field->name},
               {"type", TSType(field->Type())},
               {"typeInfo", {{"frame", ItemTypeString(NonNullableType(field->Type()))}}}};
    if (field->Nullable()) fj["typeInfo"]["nullable"] = true;
    if (field->labels) fj["labels"] = json(std::map<std::string, std::string>(*field->labels));
    fields.push_back(fj);
    json col = json::array();
    // Stays null for a column without non-finite values. The first ent["NaN"] turns it into an
    // object holding an array of row indexes, so a NaN in row 7 gives {"NaN":[7]}.
    json ent = nullptr;
    if (field->Type() == FieldType::kTime) {
      for (const Time& t : field->Values<Time>().Storage()) col.push_back(base::UnixMillis(t));
    } else {
      const auto& v = field->Values<std::optional<double>>();
      for (size_t i = 0; i < v.Len(); i++) {
        if (v.IsNull(i)) {
          col.push_back(nullptr);
        } else if (!std::isfinite(v.ValueAt(i))) {
          // JSON has no non-finite numbers, so the cell is written as null and its row index is
          // what tells it from a real null.
          col.push_back(nullptr);
          ent["NaN"].push_back(i);
          any_entity = true;
        } else {
          col.push_back(v.ValueAt(i));
        }
      }
    }
    values.push_back(std::move(col));
    // One entry per field, null included, keeps entities aligned by position with values.
    entities.push_back(ent);
  }
  json schema = {{"name", f.name}, {"refId", f.ref_id}, {"fields", fields}};
  // The metadata is serialized by its own ToJSON and parsed back into the tree, so f.meta must be
  // set.
  schema["meta"] = json::parse(*f.meta->ToJSON());
  json data = {{"values", std::move(values)}};
  if (any_entity) data["entities"] = entities;
  json doc = {{"schema", schema}, {"data", std::move(data)}};
  return doc.dump();
}

void BM_NlohmannJSON(benchmark::State& state) {
  const Frame& f = BenchFrame(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = NlohmannDocument(f);
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["out_MB"] = static_cast<double>(bytes) / 1e6;
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarshalArrow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarshalArrowFresh)->Unit(benchmark::kMillisecond);
// The argument becomes part of the run name, as in BM_MarshalJSON/0, and main looks the medians up
// under exactly that name.
BENCHMARK(BM_MarshalJSON)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannJSON)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Peak heap (beyond what was live before) while one encoding runs, against the output size.
template <class F>
void MeasurePeak(const char* name, F encode) {
  int64_t before = g_heap.load();
  g_peak.store(before);
  size_t out = encode();
  double extra = static_cast<double>(g_peak.load() - before);
  std::printf("%-28s output %8.2f MB, peak extra heap %8.2f MB = %.2fx output\n", name,
              static_cast<double>(out) / 1e6, extra / 1e6, extra / static_cast<double>(out));
}

// Collects the median of each benchmark's bytes per second.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Median entries exist only when a benchmark is repeated, so a run with a single repetition
      // leaves rates empty and main prints no ratios.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        auto it = r.counters.find("bytes_per_second");
        if (it != r.counters.end()) rates[r.run_name.str()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace
}  // namespace tarnix::data

int main(int argc, char** argv) {
  using namespace tarnix::data;
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  bool has_reps = false;
  // Any argument containing "repetitions" counts as the caller's own choice and suppresses the
  // default of 5.
  for (int i = 1; i < argc; i++) has_reps |= std::strstr(argv[i], "repetitions") != nullptr;
  if (!has_reps) args.push_back(reps.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  // Builds both frames now, so their memory is already part of the baseline in MeasurePeak and is
  // not charged to an encoder.
  for (int k = 0; k < 2; k++) BenchFrame(k);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Returns 0 for a benchmark that did not run, for example because of a filter. The checks below
  // use this to avoid dividing by a missing reference.
  auto rate = [&](const char* name) {
    auto it = reporter.rates.find(name);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  std::printf("\nratios of medians (same run):\n");
  if (rate("BM_Memcpy") > 0) {
    std::printf("  Arrow encoding / memcpy (reused output):  %.2f  (target >= 0.4)\n",
                rate("BM_MarshalArrow") / rate("BM_Memcpy"));
    std::printf("  Arrow encoding / memcpy (fresh output):   %.2f\n",
                rate("BM_MarshalArrowFresh") / rate("BM_Memcpy"));
  }
  for (int k = 0; k < 2; k++) {
    std::string ours = "BM_MarshalJSON/" + std::to_string(k);
    std::string ref = "BM_NlohmannJSON/" + std::to_string(k);
    if (rate(ref.c_str()) > 0) {
      std::printf("  JSON encoding (%s values): %.0f MB/s, %.1fx nlohmann::json  (target >= 10x)\n",
                  k == 0 ? "short" : "full-precision", rate(ours.c_str()) / 1e6,
                  rate(ours.c_str()) / rate(ref.c_str()));
    }
  }
  std::printf("\npeak heap while encoding (frame itself: %.2f MB):\n",
              static_cast<double>(FrameBytes(BenchFrame(0))) / 1e6);
  MeasurePeak("MarshalArrow", [] { return MarshalArrow(BenchFrame(0))->size(); });
  MeasurePeak("MarshalJSON (short)", [] { return MarshalJSON(BenchFrame(0))->size(); });
  MeasurePeak("MarshalJSON (full-precision)", [] { return MarshalJSON(BenchFrame(1))->size(); });
  benchmark::Shutdown();
  return 0;
}
