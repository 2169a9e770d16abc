// Parse + print throughput of the PromQL library. Items are expressions: items_per_second is
// expressions per second on one core. References in the same run: tokenising the same texts
// (the lexer alone) and parsing the texts as JSON strings with nlohmann::json. Parsing uses the
// default (Prometheus 3) dialect unless the name says Prometheus2; the corpus set is the part of
// the oracle corpus that Prometheus 2.42 accepts, so that it stays the same set over time.
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "promql/lexer.h"
#include "promql/parser.h"
#include "promql/printer.h"

namespace {

using namespace tarnix::promql;

// Expressions of the kind dashboards send, after variable interpolation.
const std::vector<std::string>& Dashboard() {
  // ParsePrint dereferences the parse result without a check and runs this list in both dialects,
  // so an expression added here has to parse in both.
  static const std::vector<std::string> exprs = {
      R"(sum(rate(http_requests_total{job="api",env="prod"}[5m])) by (code))",
      R"(histogram_quantile(0.99, sum by (le) (rate(http_request_duration_seconds_bucket{job=~"api|web"}[5m]))))",
      R"(100 * (1 - avg by (instance) (rate(node_cpu_seconds_total{mode="idle"}[1m]))))",
      R"(node_memory_MemAvailable_bytes{instance="10.0.0.1:9100"} / node_memory_MemTotal_bytes{instance="10.0.0.1:9100"})",
      R"(sum by (pod) (container_memory_working_set_bytes{namespace="default",container!="",image!=""}))",
      R"(rate(http_requests_total{status=~"5.."}[5m]) / ignoring (status) group_left rate(http_requests_total[5m]))",
      R"(topk(10, sum by (handler) (increase(http_requests_total[1h]))))",
      R"(up{job="prometheus"} == 0)",
      R"(avg_over_time(probe_success{instance=~"https://example.com|https://example.org"}[10m]) * 100)",
      R"(sum(kube_pod_status_phase{phase=~"Pending|Unknown|Failed"}) by (namespace) > 0)",
      R"(predict_linear(node_filesystem_free_bytes{fstype!~"tmpfs|overlay"}[6h], 4 * 3600) < 0)",
      R"(max_over_time(rate(process_cpu_seconds_total[1m])[30m:1m]))",
      R"(sum(irate(container_cpu_usage_seconds_total{pod=~"web-.*"}[2m])) by (pod) / on (pod) group_left kube_pod_container_resource_limits{resource="cpu"})",
      R"(label_replace(up, "host", "$1", "instance", "(.*):.*"))",
      R"(count(count by (version) (prometheus_build_info)) > 1)",
      R"(delta(cpu_temp_celsius{host="zeus"}[2h]) offset 1d)",
  };
  return exprs;
}

// The same kind of expressions over OpenTelemetry names, which need quotes.
const std::vector<std::string>& OpenTelemetryDashboard() {
  // Run with the default dialect only, since quoted metric and label names inside braces are not
  // Prometheus 2 syntax.
  static const std::vector<std::string> exprs = {
      R"(sum by ("service.name") (rate({"http.server.request.duration_count", "http.route"="/api"}[5m])))",
      R"(histogram_quantile(0.99, sum by (le, "service.name") (rate({"http.server.request.duration_bucket", "deployment.environment"=~"prod|staging"}[5m]))))",
      R"(limitk(5, sum by ("k8s.pod.name") (rate({"container.cpu.time", "k8s.namespace.name"="default"}[2m]))))",
      R"(info(rate(http_server_request_duration_seconds_count[2m]), {"k8s.cluster.name"=~".+"}))",
      R"(up{"service.name"="checkout"} == 0)",
      R"(sum(rate(http_requests_total{job="api",env="prod"}[5m])) by (code))",
  };
  return exprs;
}

// Reads and filters the corpus once, on the first call. If the file cannot be opened, getline
// fails at once, the list is empty and the corpus benchmarks report zero items.
const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> exprs = [] {
    std::vector<std::string> out;
    std::ifstream in(TARNIX_SOURCE_DIR "/tests/promql/corpus.txt");
    std::string line;
    while (std::getline(in, line)) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test:
      // "## " and "esc: " lines are left out, while the same text further along a line does no
      // harm.
      if (line.empty() || line.rfind("## ", 0) == 0 || line.rfind("esc: ", 0) == 0) continue;
      // The filter uses the Prometheus 2 dialect, but ParsePrint later parses the kept lines with
      // default options and dereferences the result, so a line in this set must parse in both.
      if (ParseExpr(line, ParseOptions::Prometheus2()).ok()) out.push_back(line);
    }
    return out;
  }();
  return exprs;
}

// One iteration is a pass over the whole list, so the time column is per pass and only the item
// rate is per expression.
void ParsePrint(benchmark::State& state, const std::vector<std::string>& exprs,
                const ParseOptions& options = {}) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& e : exprs) {
      auto parsed = ParseExpr(e, options);
      std::string printed = Print(**parsed);
      // Counts the source text, not the printed form, so the byte rate describes input.
      bytes += e.size();
      benchmark::DoNotOptimize(printed);
    }
  }
  // With the 16 dashboard expressions, 1000 iterations give 16000 items. Lists of different length
  // can therefore be compared by rate.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * exprs.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The same loop without Print, so the gap to ParsePrint on the same list is the cost of printing.
// Freeing the parsed tree is timed too, as `parsed` dies at the end of each pass.
void Parse(benchmark::State& state, const std::vector<std::string>& exprs) {
  for (auto _ : state) {
    for (const auto& e : exprs) {
      auto parsed = ParseExpr(e);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * exprs.size()));
}

void Lex(benchmark::State& state, const std::vector<std::string>& exprs) {
  for (auto _ : state) {
    for (const auto& e : exprs) {
      Lexer lex(e);
      Token t;
      int n = 0;
      // Stops on an error token as well as at the end of input, so a text the lexer refuses cannot
      // keep the loop going. The closing token is counted in `n`.
      do {
        lex.Next(t);
        n++;
      } while (t.type != TokenType::kEOF && t.type != TokenType::kError);
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * exprs.size()));
}

// Quoting and escaping are done before the timed loop, which then measures parsing alone. For
// example up{job="prometheus"} == 0 becomes one JSON string with its inner quotes escaped.
void JSONStrings(benchmark::State& state, const std::vector<std::string>& exprs) {
  std::vector<std::string> docs;
  for (const auto& e : exprs) docs.push_back(nlohmann::json(e).dump());
  for (auto _ : state) {
    for (const auto& d : docs) {
      auto j = nlohmann::json::parse(d);
      benchmark::DoNotOptimize(j);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}

// The list is an argument, so it is built before the callee's timed loop starts. The same holds
// for the corpus, whose file reading and filtering would otherwise swamp the first pass.
void BM_DashboardParsePrint(benchmark::State& s) { ParsePrint(s, Dashboard()); }
void BM_DashboardPrometheus2ParsePrint(benchmark::State& s) {
  ParsePrint(s, Dashboard(), ParseOptions::Prometheus2());
}
void BM_OpenTelemetryDashboardParsePrint(benchmark::State& s) {
  ParsePrint(s, OpenTelemetryDashboard());
}
void BM_DashboardParse(benchmark::State& s) { Parse(s, Dashboard()); }
void BM_DashboardLexReference(benchmark::State& s) { Lex(s, Dashboard()); }
void BM_DashboardJsonReference(benchmark::State& s) { JSONStrings(s, Dashboard()); }
void BM_CorpusParsePrint(benchmark::State& s) { ParsePrint(s, Corpus()); }
void BM_CorpusLexReference(benchmark::State& s) { Lex(s, Corpus()); }

BENCHMARK(BM_DashboardParsePrint);
BENCHMARK(BM_DashboardPrometheus2ParsePrint);
BENCHMARK(BM_OpenTelemetryDashboardParsePrint);
BENCHMARK(BM_DashboardParse);
BENCHMARK(BM_DashboardLexReference);
BENCHMARK(BM_DashboardJsonReference);
BENCHMARK(BM_CorpusParsePrint);
BENCHMARK(BM_CorpusLexReference);

}  // namespace

// Stands outside the unnamed namespace because it defines main, which has to be a global function.
BENCHMARK_MAIN();
