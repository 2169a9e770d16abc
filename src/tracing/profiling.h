// The profiling endpoint: configuration from the OV_PLUGIN_PROFILING_* variables (and the older
// OV_PLUGINS_PROFILER* ones), and an HTTP server answering the "/debug/pprof/..." paths with
// profiles in the pprof format. CPU profiles come from gperftools' profiler; heap profiles from
// tcmalloc when it is the process's allocator with sampling on; block, mutex and execution
// trace profiles have no counterpart here and answer 501. Set-up runs once at start; the server
// runs on its own threads until it is stopped or the process exits.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "log/log.h"
#include "tracing/http_server.h"
#include "tracing/setup.h"

namespace tarnix::tracing {

struct ProfilingConfig {
  bool enabled = false;
  std::string port = "6060";
  int64_t block_rate = 0;
  int64_t mutex_rate = 0;
};

// Reads the profiling variables for `plugin_id`, logging the deprecation warnings and the
// integer parse errors.
ProfilingConfig ReadProfilingConfig(std::string_view plugin_id, const EnvLookup& env,
                                    const log::Logger& logger);

struct ProfilerOptions {
  // Default: the process environment.
  EnvLookup env;
  // Default: log::DefaultLogger().
  log::LoggerSharedPtr logger;
  // The interface to listen on: loopback unless set otherwise ("" means all interfaces).
  std::string host = "127.0.0.1";
};

// The "/debug/pprof/..." handler.
class ProfileHandler {
 public:
  // Handles one request; `stopping` tells a running CPU profile to end early.
  HTTPResponse Handle(const HTTPRequest& req, const std::function<bool()>& stopping);
  // The block and mutex rates as set (nothing in this process uses them).
  void SetRates(int64_t block, int64_t mutex) {
    block_rate_ = block;
    mutex_rate_ = mutex;
  }

 private:
  HTTPResponse Index() const;
  HTTPResponse CpuProfile(const HTTPRequest& req, const std::function<bool()>& stopping);
  HTTPResponse Heap() const;
  HTTPResponse Symbol(const HTTPRequest& req) const;

  std::mutex cpu_mu_;
  int64_t block_rate_ = 0;
  int64_t mutex_rate_ = 0;
};

// The running profiling endpoint. SetupProfiler also keeps the latest one alive for the rest of
// the process, so callers need not hold it.
class Profiler {
 public:
  ~Profiler() {
    if (server_) Stop();
  }
  int port() const { return server_->port(); }
  // Ends a running CPU profile early and stops serving.
  void Stop() {
    stopping_->store(true);
    server_->Stop();
  }

 private:
  friend std::shared_ptr<Profiler> SetupProfiler(std::string_view, const ProfilerOptions&);
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ProfileHandler> handler_;
  std::unique_ptr<HTTPServer> server_;
};

// Starts the profiling endpoint when enabled ("Profiling enabled" at info); nullptr when
// profiling is off or the server cannot listen ("Error Running profiler" at error). The server
// listens on options.host (loopback by default) at the configured port.
std::shared_ptr<Profiler> SetupProfiler(std::string_view plugin_id,
                                        const ProfilerOptions& options = {});

}  // namespace tarnix::tracing
