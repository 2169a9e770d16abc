// The reference of the query benchmarks: the range query of the shared data set fetched with
// plain libcurl and parsed by simdjson's DOM parser, with a walk over every sample (times and
// parsed values), as any consumer of the reply must do. Plus the CPU counter the benchmarks
// report beside their times. Header-only; for one benchmark thread per CURL handle and parser.
#pragma once

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <simdjson.h>
#include <sys/resource.h>

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/prometheus_fixture.h"
#include "querydata_bench_data.h"

namespace tarnix::bench {

// The URL of the range query of `expr` over the whole data set (parameters as the executor
// sends them with method GET).
inline std::string RangeURL(const std::string& base_url, const std::string& expr) {
  return base_url + "/api/v1/query_range?end=" + std::to_string(kT0 + (kPoints - 1) * kStep) +
         "&query=" + testing::URLQueryEscape(expr) + "&start=" + std::to_string(kT0) +
         "&step=" + std::to_string(kStep);
}

// A libcurl write callback appending to the std::string at `ud`.
inline size_t AppendToString(char* data, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(data, size * n);
  return size * n;
}

// Fetches `url` into `body` (asking for gzip when `gzip`), parses it and walks every sample;
// "" on success, else what failed.
inline std::string FetchParseAndWalk(CURL* curl, simdjson::dom::parser& parser,
                                     const std::string& url, bool gzip, std::string& body) {
  body.clear();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, gzip ? "gzip" : nullptr);
  if (curl_easy_perform(curl) != CURLE_OK) return "curl failed";
  simdjson::dom::element doc;
  if (parser.parse(body).get(doc)) return "simdjson failed";
  double sum = 0;
  size_t n = 0;
  for (simdjson::dom::element series : doc["data"]["result"].get_array()) {
    for (simdjson::dom::element pair : series["values"].get_array()) {
      simdjson::dom::array a = pair.get_array();
      sum += a.at(0).get_double().value();
      std::string_view v = a.at(1).get_string().value();
      double d = 0;
      std::from_chars(v.data(), v.data() + v.size(), d);
      sum += d;
      ++n;
    }
  }
  benchmark::DoNotOptimize(sum);
  return n == size_t{kSeries} * kPoints ? "" : "wrong sample count";
}

// Sets the counter `name` to this process's CPU milliseconds since `before`, per iteration.
inline void SetCPUCounter(benchmark::State& state, const rusage& before, const char* name) {
  rusage after;
  getrusage(RUSAGE_SELF, &after);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  state.counters[name] = benchmark::Counter(
      ((us(after.ru_utime) - us(before.ru_utime)) + (us(after.ru_stime) - us(before.ru_stime))) /
          1000.0,
      benchmark::Counter::kAvgIterations);
}

}  // namespace tarnix::bench
