// An in-process gRPC server built by the serving layer exactly as the plugin serves (default
// handler middlewares, DefaultGRPCMiddlewares, the service sets) around the automatic instance
// management of the test factory, listening on a Unix socket in a fresh directory, with a
// client channel to it. Also helpers to build request messages and read the log.
#pragma once

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backend.grpc.pb.h"
#include "backend/handler_middlewares.h"
#include "base/json.h"
#include "grpcplugin/manager.h"
#include "grpcplugin/serving.h"
#include "log/log.h"
#include "serving_test_support.h"

namespace tarnix::testing_support {

class InProcessServer {
 public:
  // `log_to_file`: the process-wide log goes to a file that Logs() reads.
  explicit InProcessServer(bool log_to_file = true) {
    char tmpl[] = "/tmp/tarnix-serving-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (log_to_file) {
      log_path_ = dir_ + "/log.jsonl";
      log_fd_ = ::open(log_path_.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
      previous_log_fd_ = log::SetOutputFd(log_fd_);
    }
    auto manager = std::make_shared<grpcplugin::Manager>(
        backend::instancemgmt::NewInstanceManager(TestFactory()));
    opts_.check_health_handler = manager;
    opts_.call_resource_handler = manager;
    opts_.query_data_handler = manager;
    opts_.query_chunked_data_handler = manager;
    opts_.stream_handler = manager;
    opts_.handler_middlewares = backend::DefaultHandlerMiddlewares();
    auto servers = grpcplugin::GRPCServeOpts(opts_);
    servers_ = *servers;
    grpc::ServerBuilder builder;
    grpcplugin::DefaultGRPCMiddlewares(opts_, builder);
    broker_ = std::make_unique<grpcplugin::GRPCBroker>(log::DefaultLogger());
    for (const auto& [name, plugin] : grpcplugin::ServiceSets(servers_)) {
      auto* g = dynamic_cast<grpcplugin::GRPCPlugin*>(plugin.get());
      if (g) (void)g->GRPCServer(*broker_, builder);
    }
    address_ = "unix:" + dir_ + "/plugin.sock";
    builder.AddListeningPort(address_, grpc::InsecureServerCredentials());
    server_ = builder.BuildAndStart();
    channel_ = grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
  }

  ~InProcessServer() {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_.reset();
    if (log_fd_ >= 0) {
      log::SetOutputFd(previous_log_fd_);
      ::close(log_fd_);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  // The server's target ("unix:/tmp/.../plugin.sock"), for clients that make their own channels.
  const std::string& address() const { return address_; }

  // Every log line written so far, decoded.
  std::vector<base::JSON> Logs() const {
    std::vector<base::JSON> out;
    std::ifstream in(log_path_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = base::ParseJSON(line);
      if (j.ok()) out.push_back(*j);
    }
    return out;
  }
  // The lines with that message.
  std::vector<base::JSON> Logs(const std::string& message) const {
    std::vector<base::JSON> out;
    for (auto& j : Logs()) {
      if (j.value("@message", "") == message) out.push_back(j);
    }
    return out;
  }
  // Waits (at most 10 s) for a line with that message.
  std::vector<base::JSON> WaitForLogs(const std::string& message) const {
    for (int i = 0; i < 1000; ++i) {
      auto lines = Logs(message);
      if (!lines.empty()) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

 private:
  std::string dir_;
  std::string address_;
  std::string log_path_;
  int log_fd_ = -1;
  int previous_log_fd_ = -1;
  grpcplugin::ServeOpts opts_;
  grpcplugin::ServiceServers servers_;
  std::unique_ptr<grpcplugin::GRPCBroker> broker_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// A plugin context for data source `id` (updated at `updated_ms`).
inline pluginv2::PluginContext TestPluginContext(int64_t id = 7, int64_t updated_ms = 1000,
                                                 const std::string& json_data = "{}") {
  pluginv2::PluginContext pc;
  pc.set_orgid(3);
  pc.set_pluginid("orvella-tarnix-datasource");
  pc.set_pluginversion("1.2.3");
  pc.mutable_user()->set_login("alice");
  pc.mutable_user()->set_name("Alice");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(id);
  ds->set_uid("uid-" + std::to_string(id));
  ds->set_name("Prom " + std::to_string(id));
  ds->set_url("http://127.0.0.1:9");
  ds->set_jsondata(json_data);
  ds->set_lastupdatedms(updated_ms);
  return pc;
}

inline void AddQuery(pluginv2::QueryDataRequest& req, const std::string& ref_id,
                     const std::string& json) {
  auto* q = req.add_queries();
  q->set_refid(ref_id);
  q->set_json(json);
  q->mutable_timerange()->set_fromepochms(1000);
  q->mutable_timerange()->set_toepochms(61000);
}

// The value of one series of the exposition text ("name{labels}"), 0 when absent.
inline double MetricValue(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return 0;
}

// The metrics text as CollectMetrics answers it.
inline std::string CollectMetricsText(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = pluginv2::Diagnostics::NewStub(channel);
  grpc::ClientContext ctx;
  pluginv2::CollectMetricsRequest req;
  pluginv2::CollectMetricsResponse resp;
  grpc::Status st = stub->CollectMetrics(&ctx, req, &resp);
  return st.ok() ? resp.metrics().prometheus() : std::string();
}

}  // namespace tarnix::testing_support
