// Start-up latency of the plugin: the time from starting the executable to reading its
// handshake line, against the time to start and finish a trivial program (/bin/true) in the
// same run. 50 starts of each, interleaved; medians.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "host/host_lib.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Starts /bin/true and waits for it to end.
double TrueStart() {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return -1;
  int status;
  waitpid(pid, &status, 0);
  return Millis(Clock::now() - start);
}

// Starts the plugin and reads its handshake line; the plugin is then killed (not timed).
double PluginStart() {
  tarnix::host::PluginProcessOptions options;
  options.executable = TARNIX_BINARY_DIR "/bin/tarnix-plugin";
  auto start = Clock::now();
  auto p = tarnix::host::PluginProcess::Spawn(options);
  if (!p.ok() || !(*p)->Handshake().ok()) return -1;
  double ms = Millis(Clock::now() - start);
  (*p)->Kill();
  return ms;
}

void BM_StartupToHandshake(benchmark::State& state) {
  constexpr int kStarts = 50;
  for (auto _ : state) {
    std::vector<double> plugin, trivial;
    for (int i = 0; i < kStarts; ++i) {
      double t = TrueStart();
      double p = PluginStart();
      if (t < 0 || p < 0) {
        state.SkipWithError("could not start the plugin or /bin/true");
        return;
      }
      trivial.push_back(t);
      plugin.push_back(p);
    }
    double pm = Median(plugin), tm = Median(trivial);
    state.counters["plugin_median_ms"] = pm;
    state.counters["true_median_ms"] = tm;
    state.counters["ratio_to_true"] = pm / tm;
  }
}
BENCHMARK(BM_StartupToHandshake)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
