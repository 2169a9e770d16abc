// Decoding a 1,000 series x 1,000 points matrix reply (about 24 MB, generated here) into frames
// with the response converter, from memory and through a streaming body with the usual
// 1024-byte buffer. Reference measured in the same run: simdjson's DOM parse of the same bytes
// plus a walk that extracts the same data (labels, times and the sample values, converted to
// doubles). After the runs the medians are printed as MB/s and ratios, then the peak heap
// (every allocation of the program is counted, malloc included) and the peak resident memory
// of one decoding through a streaming body, against the bytes of the frames' columns.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "base/net_error.h"
#include "heap_accounting.h"
#include "prometheus/converter/converter.h"

namespace tarnix::prometheus::converter {
namespace {

constexpr int kSeries = 1000;
constexpr int kPoints = 1000;

// A reply as a server writes it: times with and without fractions, values of counters and of
// rates.
const std::string& Reply() {
  static const std::string reply = [] {
    std::string out = R"({"status":"success","data":{"resultType":"matrix","result":[)";
    char buf[64];
    for (int s = 0; s < kSeries; s++) {
      if (s) out += ',';
      std::snprintf(buf, sizeof buf, "10.0.%d.%d:9090", s / 256, s % 256);
      out += R"({"metric":{"__name__":"http_requests_total","code":"200","instance":")";
      out += buf;
      out += R"(","job":"api"},"values":[)";
      for (int p = 0; p < kPoints; p++) {
        if (p) out += ',';
        static const double kFraction[] = {0, 0.5, 0.781, 0.25};
        double t = 1700000000.0 + p * 15 + kFraction[s % 4];
        double v = s % 2 ? static_cast<double>(s * 1000 + p * 7)
                         : std::round(std::sin(static_cast<double>(s * kPoints + p)) * 1e6) / 1e4;
        auto tr = std::to_chars(buf, buf + sizeof buf, t);
        out += '[';
        out.append(buf, tr.ptr);
        out += ",\"";
        auto vr = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, vr.ptr);
        out += "\"]";
      }
      out += "]}";
    }
    out += "]}}";
    return out;
  }();
  return reply;
}

// A streaming body over the reply that hands out as much as each read asks for.
class MemoryBody : public httpclient::Body {
 public:
  explicit MemoryBody(std::string_view text) : text_(text) {}
  httpclient::ReadResult Read(char* buf, size_t len) override {
    if (pos_ >= text_.size()) return {0, base::Eof()};
    size_t n = std::min(len, text_.size() - pos_);
    std::memcpy(buf, text_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  base::Error Close() override { return {}; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

size_t FrameBytes(const backend::DataResponse& r) {
  size_t n = 0;
  for (const auto& f : r.frames) {
    for (const auto& field : f->fields) n += field->Len() * 8;  // time and float64 columns
  }
  return n;
}

void Check(benchmark::State& state, const backend::DataResponse& r) {
  if (!r.error.ok()) state.SkipWithError(r.error.Message().c_str());
  if (r.frames.size() != kSeries) state.SkipWithError("wrong frame count");
}

void BM_ConverterMemory(benchmark::State& state) {
  const std::string& reply = Reply();
  for (auto _ : state) {
    backend::DataResponse r = ReadPrometheusStyleResult(std::string_view(reply));
    Check(state, r);
    benchmark::DoNotOptimize(r.frames.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

void BM_ConverterStreamingBody(benchmark::State& state) {
  const std::string& reply = Reply();
  for (auto _ : state) {
    MemoryBody body(reply);
    backend::DataResponse r = ReadPrometheusStyleResult(body, Options{1024});
    Check(state, r);
    benchmark::DoNotOptimize(r.frames.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

// The reference: DOM parse plus a walk extracting the labels, the times and the values.
void BM_SimdjsonDOMWalk(benchmark::State& state) {
  const std::string& reply = Reply();
  simdjson::padded_string padded(reply);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc)) {
      state.SkipWithError("parse failed");
      break;
    }
    double sum = 0;
    size_t labels = 0;
    simdjson::dom::array result;
    if (doc["data"]["result"].get_array().get(result)) {
      state.SkipWithError("no result");
      break;
    }
    for (simdjson::dom::element series : result) {
      simdjson::dom::object metric;
      if (!series["metric"].get_object().get(metric)) {
        for (auto field : metric) {
          std::string_view v;
          if (!field.value.get_string().get(v)) labels += field.key.size() + v.size();
        }
      }
      simdjson::dom::array values;
      if (series["values"].get_array().get(values)) continue;
      for (simdjson::dom::element point : values) {
        simdjson::dom::array pair = point.get_array();
        auto it = pair.begin();
        double t = double(*it);
        ++it;
        std::string_view text = std::string_view(*it);
        double v = 0;
        std::from_chars(text.data(), text.data() + text.size(), v);
        sum += t + v;
      }
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(labels);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

BENCHMARK(BM_ConverterMemory)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ConverterStreamingBody)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_SimdjsonDOMWalk)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Collects the median of each benchmark's bytes per second.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        auto it = r.counters.find("bytes_per_second");
        if (it != r.counters.end()) rates[r.run_name.str()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

// The resident-memory high-water mark of the process (kB), after resetting it when `reset`.
long PeakRSSKB(bool reset) {
  if (reset) {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long RSSKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void MeasurePeak() {
  const std::string& reply = Reply();
  malloc_trim(0);
  int64_t before = tarnix::bench::ResetHeapPeak();
  long rss_before = RSSKB();
  PeakRSSKB(true);
  size_t frame_bytes = 0;
  {
    MemoryBody body(reply);
    backend::DataResponse r = ReadPrometheusStyleResult(body, Options{1024});
    frame_bytes = FrameBytes(r);
  }
  long rss_peak = PeakRSSKB(false);
  double heap = static_cast<double>(tarnix::bench::HeapPeak() - before);
  double fb = static_cast<double>(frame_bytes);
  std::printf("\npeak memory of decoding the %.1f MB reply through a streaming body:\n",
              static_cast<double>(reply.size()) / 1e6);
  std::printf("  frame data (column bytes):       %8.2f MB\n", fb / 1e6);
  std::printf(
      "  peak extra heap (all allocations): %6.2f MB = frame data + %.2f MB  (target <= +16 MB)\n",
      heap / 1e6, (heap - fb) / 1e6);
  if (rss_before > 0 && rss_peak > 0) {
    double rss = static_cast<double>(rss_peak - rss_before) * 1024;
    std::printf("  peak resident growth:            %8.2f MB = frame data + %.2f MB\n", rss / 1e6,
                (rss - fb) / 1e6);
  }
}

}  // namespace
}  // namespace tarnix::prometheus::converter

int main(int argc, char** argv) {
  using namespace tarnix::prometheus::converter;
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  bool has_reps = false;
  for (int i = 1; i < argc; i++) has_reps |= std::strstr(argv[i], "repetitions") != nullptr;
  if (!has_reps) args.push_back(reps.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  std::printf("reply: %d series x %d points, %.1f MB\n", kSeries, kPoints,
              static_cast<double>(Reply().size()) / 1e6);
  MeasurePeak();  // first, before the benchmarks leave freed memory behind
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const char* name) {
    auto it = reporter.rates.find(name);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  const char* ref = "BM_SimdjsonDOMWalk/process_time/real_time";
  if (rate(ref) > 0) {
    std::printf(
        "\nthroughput, medians of the same run (reference: simdjson DOM parse + walk %.0f MB/s):\n",
        rate(ref) / 1e6);
    for (const char* ours : {"BM_ConverterMemory/process_time/real_time",
                             "BM_ConverterStreamingBody/process_time/real_time"}) {
      std::printf("  %-50s %6.0f MB/s = %.2fx reference  (target >= 0.5x)\n", ours,
                  rate(ours) / 1e6, rate(ours) / rate(ref));
    }
  }
  benchmark::Shutdown();
  return 0;
}
