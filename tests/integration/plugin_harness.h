// The shipped plugin (build/bin/tarnix-plugin) started as the host starts it, with stubs for
// its Data, Resource and Diagnostics services and helpers that build the host's requests; and
// the figures of a running process (resident memory, threads, open descriptors) read from
// /proc. Used by the fault, hostile-input and secret tests and by the soak program. A
// PluginClient's call helpers may be used from many threads at once (gRPC stubs are
// thread-safe); starting and stopping belong to one controlling thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend.grpc.pb.h"
#include "base/result.h"
#include "host/host_lib.h"

namespace tarnix::testing {

// The plugin executable of this build.
std::string ShippedPluginPath();

class PluginClient;
using PluginClientPtr = std::unique_ptr<PluginClient>;

class PluginClient {
 public:
  // Starts the shipped plugin (or `executable`) with `env` added to its environment, performs
  // the handshake and connects.
  static base::Result<PluginClientPtr> Start(
      std::vector<std::pair<std::string, std::string>> env = {}, std::string executable = "");
  ~PluginClient();

  host::PluginProcess& process() { return *process_; }
  pid_t pid() const { return process_->pid(); }
  // Whether the child still runs.
  bool Alive();

  // One call each, with a deadline of `timeout` from now. `ctx` (optional) lets the caller
  // cancel the call from another thread; its deadline is set here.
  grpc::Status QueryData(const pluginv2::QueryDataRequest& req, pluginv2::QueryDataResponse* res,
                         std::chrono::milliseconds timeout, grpc::ClientContext* ctx = nullptr);
  grpc::Status CallResource(const pluginv2::CallResourceRequest& req,
                            std::vector<pluginv2::CallResourceResponse>* replies,
                            std::chrono::milliseconds timeout);
  grpc::Status CheckHealth(const pluginv2::CheckHealthRequest& req,
                           pluginv2::CheckHealthResponse* res, std::chrono::milliseconds timeout);
  grpc::Status CollectMetrics(std::string* text, std::chrono::milliseconds timeout);

  // A small range query against `url` answered without error; the error text otherwise.
  std::string ServesOn(const std::string& url);

  void Stop();

 private:
  std::unique_ptr<host::PluginProcess> process_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  std::unique_ptr<pluginv2::Resource::Stub> resource_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
};

// A plugin context for data source `id` at `url` with the options `json_data`, the decrypted
// secure fields `secure` and the host configuration `config`.
pluginv2::PluginContext DataSourceContext(const std::string& url, const std::string& json_data,
                                          int64_t id = 1,
                                          const std::map<std::string, std::string>& secure = {},
                                          const std::map<std::string, std::string>& config = {});

// A host query `ref_id` with the JSON model `model_json` over [from_s, to_s].
pluginv2::DataQuery HostQuery(const std::string& ref_id, const std::string& model_json,
                              int64_t from_s = 1700000000, int64_t to_s = 1700000420,
                              int64_t interval_ms = 60000);
// A range query of `expr` (model {"expr":..,"range":true,"refId":..}).
pluginv2::DataQuery RangeQuery(const std::string& ref_id, const std::string& expr);

pluginv2::QueryDataRequest QueryRequest(const pluginv2::PluginContext& pc,
                                        std::vector<pluginv2::DataQuery> queries);
pluginv2::CallResourceRequest ResourceRequest(const pluginv2::PluginContext& pc,
                                              const std::string& path,
                                              const std::string& method = "GET",
                                              const std::string& body = "");
pluginv2::CheckHealthRequest HealthRequest(const pluginv2::PluginContext& pc);

// The first error of a QueryData answer: the call's status message when it failed, else the
// first response's error ("" when every response is clean).
std::string FirstError(const grpc::Status& st, const pluginv2::QueryDataResponse& res);

// What /proc tells about a running process.
struct ProcessFigures {
  int64_t rss_kib = -1;  // VmRSS
  int64_t threads = -1;  // Threads
  int64_t fds = -1;      // entries of /proc/<pid>/fd
};
ProcessFigures ReadProcessFigures(pid_t pid);

}  // namespace tarnix::testing
