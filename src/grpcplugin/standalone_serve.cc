#include "grpcplugin/standalone_serve.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "base/format.h"
#include "grpcplugin/plugin_killer.h"
#include "grpcplugin/signal_watcher.h"
#include "grpcplugin/standalone_files.h"
#include "log/log.h"

namespace tarnix::grpcplugin {
namespace {

// Deletes the address and process ID files when it goes out of scope.
class StandaloneFilesCleanup {
 public:
  explicit StandaloneFilesCleanup(std::string dir) : dir_(std::move(dir)) {}
  ~StandaloneFilesCleanup() {
    const log::LoggerSharedPtr& logger = log::DefaultLogger();
    logger->Info("Cleaning up standalone address and pid files");
    if (base::Error err = CleanupStandaloneAddressFile(dir_); !err.ok()) {
      logger->Error("Error while cleaning up standalone address file", "error", err);
    }
    if (base::Error err = CleanupStandalonePIDFile(dir_); !err.ok()) {
      logger->Error("Error while cleaning up standalone pid file", "error", err);
    }
  }
  StandaloneFilesCleanup(const StandaloneFilesCleanup&) = delete;
  StandaloneFilesCleanup& operator=(const StandaloneFilesCleanup&) = delete;

 private:
  std::string dir_;
};

// gRPC takes "host:port"; an address without a host means every interface.
std::string ListenTarget(const std::string& address) {
  if (!address.empty() && address.front() == ':') return "0.0.0.0" + address;
  return address;
}

// The signal that ended serving, once one has arrived.
class StopSignal {
 public:
  void Notify(int signal) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!signal_) signal_ = signal;
    cv_.notify_all();
  }
  int Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return signal_.has_value(); });
    return *signal_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // Signalled when signal_ is set.
  std::optional<int> signal_;   // Guarded by mu_.
};

}  // namespace

base::Error GracefulStandaloneServe(const std::string& address, const std::string& dir,
                                    const ServeOpts& opts) {
  if (address.empty()) return base::Error::New("standalone address must be specified");
  if (dir.empty()) return base::Error::New("directory must be specified");
  // Signals are watched before the files exist and until they are gone (the watcher outlives
  // the clean-up), so that none ends the process with the files left behind; one that arrives
  // before the server runs stops it as soon as it has started.
  StopSignal stop;
  base::Result<SignalWatcherPtr> watcher =
      SignalWatcher::Start([&stop](int signal) { stop.Notify(signal); });
  if (!watcher.ok()) return errors::Errorf("watch signals: %w", watcher.error());
  (*watcher)->Add(SIGINT, /*ignore_after=*/false);
  (*watcher)->Add(SIGTERM, /*ignore_after=*/false);

  const log::LoggerSharedPtr& logger = log::DefaultLogger();
  logger->Info("Creating standalone address and pid files", "dir", dir);
  if (base::Error err = CreateStandaloneAddressFile(address, dir); !err.ok()) {
    return errors::Errorf("create standalone address file: %w", err);
  }
  std::optional<StandaloneFilesCleanup> cleanup;
  if (base::Error err = CreateStandalonePIDFile(static_cast<int>(::getpid()), dir); !err.ok()) {
    // The address file alone would send host-started copies to a server that is not there.
    CleanupStandaloneAddressFile(dir);
    return errors::Errorf("create standalone pid file: %w", err);
  }
  cleanup.emplace(dir);

  FindAndKillCurrentPlugin(dir);

  TARNIX_ASSIGN_OR_RETURN(ServiceServers servers, GRPCServeOpts(opts));
  grpc::ServerBuilder builder;
  DefaultGRPCMiddlewares(opts, builder);
  std::vector<std::string> capabilities;
  auto add = [&](grpc::Service* service, const char* name) {
    if (service == nullptr) return;
    builder.RegisterService(service);
    capabilities.push_back(name);
  };
  add(servers.diagnostics.get(), "diagnostics");
  add(servers.resource.get(), "resources");
  add(servers.data.get(), "data");
  add(servers.stream.get(), "stream");
  add(servers.admission.get(), "admission");
  add(servers.conversion.get(), "conversion");
  logger->Debug("Standalone plugin server", "capabilities", capabilities);

  builder.AddListeningPort(ListenTarget(address), grpc::InsecureServerCredentials());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    return base::Error::New(
        base::Sprintf("listen tcp %s: could not start the gRPC server", address));
  }
  logger->Debug("plugin address", "network", "tcp", "address", address);

  stop.Wait();
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  logger->Debug("Plugin server exited");
  return base::Error();
}

}  // namespace tarnix::grpcplugin
