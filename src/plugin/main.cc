// tarnix-plugin: serves the plugin to the host that started it. For now it offers the
// diagnostics service only (health answers OK, no metrics yet).
//
// Exit status: 0 when the host stopped the server, 1 when serving could not begin (the error's
// text is then written as one error-level entry of the default logger).
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "backend.grpc.pb.h"
#include "grpcplugin/serve.h"
#include "log/log.h"

namespace {

using namespace tarnix;

class DiagnosticsService final : public pluginv2::Diagnostics::Service {
 public:
  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest*,
                           pluginv2::CheckHealthResponse* reply) override {
    reply->set_status(pluginv2::CheckHealthResponse::OK);
    return grpc::Status::OK;
  }
  grpc::Status CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                              pluginv2::CollectMetricsResponse* reply) override {
    reply->mutable_metrics();
    return grpc::Status::OK;
  }
};

class DiagnosticsPlugin final : public grpcplugin::GrpcPlugin {
 public:
  base::Error GrpcServer(grpcplugin::GrpcBroker&, grpc::ServerBuilder& builder) override {
    builder.RegisterService(&service_);
    return base::Error();
  }

 private:
  DiagnosticsService service_;
};

// Test hook only: the handshake tests set these to have the plugin write to its (captured)
// standard output and standard error once serving has begun.
void WriteTestOutput() {
  for (auto [name, fd] : {std::pair{"TARNIX_TEST_STDOUT_TEXT", STDOUT_FILENO},
                          std::pair{"TARNIX_TEST_STDERR_TEXT", STDERR_FILENO}}) {
    const char* text = std::getenv(name);
    if (text == nullptr) continue;
    std::string_view rest(text);
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
}

}  // namespace

int main() {
  grpcplugin::ServeConfig config;
  config.handshake_config = grpcplugin::DefaultHandshakeConfig();
  config.versioned_plugins[2]["diagnostics"] = std::make_shared<DiagnosticsPlugin>();
  config.on_serving = WriteTestOutput;
  if (base::Error err = grpcplugin::Serve(std::move(config)); !err.ok()) {
    log::DefaultLogger()->Error(err.Message());
    return 1;
  }
  return 0;
}
