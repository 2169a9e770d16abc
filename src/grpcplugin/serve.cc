#include "grpcplugin/serve.h"

#include <fcntl.h>
#include <grpc/support/log.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/net_error.h"
#include "grpcplugin/listener.h"
#include "grpcplugin/signal_watcher.h"
#include "grpcplugin/stdio.h"
#include "grpcplugin/tls.h"

namespace tarnix::grpcplugin {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Ends the process at once with status 1. Only for the failures reported as plain text on
// standard error before the logger exists (cookie, stdio pipes): the host reads that text as
// it is, so nothing else may be written after it, not even the program entry's log line.
[[noreturn]] void ExitBeforeServing() { std::_Exit(1); }

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// ---- the gRPC library's own messages ---------------------------------------------------------

// The host reads standard error as JSON lines, so what the gRPC library reports goes through the
// handshake logger instead of its own plain-text format. Set once, never freed: gRPC may log from
// any thread until the process ends.
std::atomic<log::LoggerSharedPtr*> g_grpc_logger{nullptr};

void LogGRPCMessage(gpr_log_func_args* args) {
  const log::LoggerSharedPtr* kept = g_grpc_logger.load(std::memory_order_acquire);
  if (kept == nullptr) return;
  const log::LoggerSharedPtr& logger = *kept;
  log::Level level = args->severity == GPR_LOG_SEVERITY_ERROR  ? log::Level::kError
                     : args->severity == GPR_LOG_SEVERITY_INFO ? log::Level::kInfo
                                                               : log::Level::kDebug;
  logger->Log(level, args->message != nullptr ? args->message : "",
              log::Args{"file", args->file != nullptr ? args->file : "", "line", args->line});
}

void RouteGRPCLogs(const log::LoggerSharedPtr& logger) {
  static std::once_flag once;
  std::call_once(once, [&] {
    g_grpc_logger.store(new log::LoggerSharedPtr(logger), std::memory_order_release);
    gpr_set_log_function(LogGRPCMessage);
  });
}

// The standard output the process started with stays open (never written again after the
// handshake line), so the host's reader sees the stream end only when the process ends.
int g_original_stdout = -1;

// A failure of the listener or its socket file: logged as "plugin init error" and returned.
base::Error InitError(const log::LoggerSharedPtr& logger, const base::Error& err) {
  logger->Error("plugin init error", "error", err);
  return errors::Errorf("plugin init error: %w", err);
}

// Threads of the gRPC server kept waiting for calls: at least this many, and finished
// threads are kept until this many wait.
constexpr int kMinWaitingThreads = 4;
constexpr int kMaxWaitingThreads = 64;

// A service set that cannot be registered: logged as "protocol init" and returned.
base::Error ProtocolInitError(const log::LoggerSharedPtr& logger, const base::Error& err) {
  logger->Error("protocol init", "error", err);
  return errors::Errorf("protocol init: %w", err);
}

}  // namespace

std::unique_ptr<grpc::ServerBuilder> DefaultGRPCServer(const ExtraServerOptions& /*options*/) {
  auto builder = std::make_unique<grpc::ServerBuilder>();
  // The synchronous server's own thread pool, not a protocol option: with its defaults (one or
  // two threads waiting for calls) threads are started and ended all the time under
  // concurrent calls, as each finished one finds enough waiters and exits. Keeping finished
  // threads as waiters removes that churn; the number of calls in flight stays unlimited.
  builder->SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS,
                               kMinWaitingThreads);
  builder->SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS,
                               kMaxWaitingThreads);
  return builder;
}

std::function<void()>* ServingHook() {
  static std::function<void()> hook;
  return &hook;
}

void SetServingHook(std::function<void()> hook) { *ServingHook() = std::move(hook); }

base::Error Serve(ServeConfig config) {
  const HandshakeConfig& handshake = config.handshake_config;

  // 1. The cookie.
  if (handshake.magic_cookie_key.empty() || handshake.magic_cookie_value.empty()) {
    WriteAll(STDERR_FILENO,
             "Misconfigured ServeConfig given to serve this plugin: no magic cookie\n"
             "key or value was set. Please notify the plugin author and report\n"
             "this as a bug.\n");
    ExitBeforeServing();
  }
  const char* cookie = std::getenv(handshake.magic_cookie_key.c_str());
  if (cookie == nullptr || handshake.magic_cookie_value != cookie) {
    WriteAll(STDERR_FILENO,
             "This binary is a plugin. These are not meant to be executed directly.\n"
             "Please execute the program that consumes these plugins, which will\n"
             "load any plugins automatically\n");
    ExitBeforeServing();
  }

  // 2. The application protocol.
  ProtocolVersionList host_versions = ParseProtocolVersions(GetEnv(kEnvProtocolVersions));
  for (const std::string& bad : host_versions.invalid) {
    // One line per entry: the structured log that follows must start on a line of its own.
    WriteAll(STDERR_FILENO, base::Sprintf("server sent invalid plugin version %q\n", bad));
  }
  std::vector<int> offered;
  for (const auto& [version, set] : config.versioned_plugins) offered.push_back(version);
  const int protocol_version = ChooseProtocolVersion(host_versions.versions, offered,
                                                     static_cast<int>(handshake.protocol_version));
  PluginSet plugins;
  if (auto it = config.versioned_plugins.find(protocol_version);
      it != config.versioned_plugins.end()) {
    plugins = it->second;
  }

  // 3. The logger, on the standard error the process started with.
  log::PinOriginalStderr();
  log::LoggerSharedPtr logger = config.logger;
  if (!logger) {
    log::LoggerOptions options;
    options.level = log::Level::kTrace;
    logger = log::NewLoggerWithOptions(options);
  }
  RouteGRPCLogs(logger);

  // 4. The socket path and its group.
  base::Result<std::string> socket_path = NewSocketPath(GetEnv(kEnvUnixSocketDir));
  if (!socket_path.ok()) return InitError(logger, socket_path.error());
  const std::string path = *socket_path;
  std::optional<gid_t> socket_gid;
  if (std::string group = GetEnv(kEnvUnixSocketGroup); !group.empty()) {
    base::Result<gid_t> gid = LookupGroupID(group);
    if (!gid.ok()) return InitError(logger, gid.error());
    socket_gid = *gid;
  }

  // 5. Automatic mutual TLS.
  ExtraServerOptions extra;
  std::string server_cert_der;
  if (std::string client_cert = GetEnv(kEnvClientCert); !client_cert.empty()) {
    logger->Debug("configuring server automatic mTLS");
    if (base::Result<std::string> parsed = ParseCertificatePem(client_cert); !parsed.ok()) {
      // No client could ever be verified against it: serving would only turn the host away.
      logger->Error("client cert provided but failed to parse", "cert", client_cert);
      return errors::Errorf("client cert provided but failed to parse: %w", parsed.error());
    }
    base::Result<GeneratedCertificate> cert = GenerateCertificate();
    if (!cert.ok()) {
      logger->Error("failed to generate server certificate", "error", cert.error());
      return errors::Errorf("failed to generate server certificate: %w", cert.error());
    }
    base::Result<std::string> der = ParseCertificatePem(cert->cert_pem);
    if (!der.ok() || *der != cert->cert_der) {
      base::Error err = der.ok() ? base::Error::New("certificate does not read back") : der.error();
      logger->Error("failed to parse server certificate", "error", err);
      return errors::Errorf("failed to parse server certificate: %w", err);
    }
    server_cert_der = cert->cert_der;
    grpc::SslServerCredentialsOptions tls(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = client_cert;
    tls.pem_key_cert_pairs.push_back({cert->key_pem, cert->cert_pem});
    extra.credentials = grpc::SslServerCredentials(tls);
    extra.tls = true;
  } else {
    extra.credentials = grpc::InsecureServerCredentials();
  }

  // 6. The pipes that take standard output and standard error after the handshake.
  base::Result<std::shared_ptr<StdioCapture>> capture_or = StdioCapture::Create(logger);
  if (!capture_or.ok()) {
    WriteAll(STDERR_FILENO,
             base::Sprintf("Error preparing plugin: %s\n", capture_or.error().Message()));
    ExitBeforeServing();
  }
  std::shared_ptr<StdioCapture> capture = *capture_or;

  // 7. Connection multiplexing. The listener carries one gRPC server either way; a host that
  // asks for multiplexing opens its extra connections as further gRPC connections on it.
  const std::string multiplex = GetEnv(kEnvMultiplexGrpc);
  if (base::Result<bool> on = ParseBool(multiplex); on.ok() && *on) {
    logger->Trace("connection multiplexing requested, serving gRPC on the listener directly");
  }

  // 8. The server: control services first, then the plugin's own.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  GRPCServerFactory factory = config.grpc_server ? config.grpc_server : DefaultGRPCServer;
  std::unique_ptr<grpc::ServerBuilder> builder = factory(extra);
  GRPCBroker broker(logger);
  BrokerService broker_service(&broker);
  ShutdownSignal shutdown;
  ControllerService controller_service(&shutdown);
  StdioService stdio_service(capture);
  builder->RegisterService(&broker_service);
  builder->RegisterService(&controller_service);
  builder->RegisterService(&stdio_service);
  for (const auto& [name, object] : plugins) {
    auto* grpc_plugin = dynamic_cast<GRPCPlugin*>(object.get());
    if (grpc_plugin == nullptr) {
      return ProtocolInitError(
          logger, base::Error::New(base::Sprintf("%q is not a GRPC-compatible plugin", name)));
    }
    if (base::Error err = grpc_plugin->GRPCServer(broker, *builder); !err.ok()) {
      return ProtocolInitError(
          logger, base::Error::New(base::Sprintf("error registering %q: %s", name, err)));
    }
  }
  // A termination signal from here on stops serving like the host's Shutdown does, so that the
  // socket file never outlives the process; interrupts are added after the handshake line.
  int64_t interrupts = 0;
  base::Result<SignalWatcherPtr> watcher = SignalWatcher::Start([&](int signal) {
    if (signal == SIGINT) {
      ++interrupts;
      logger->Trace("plugin received interrupt signal, ignoring", "count", interrupts);
    } else if (signal == SIGTERM) {
      logger->Debug("plugin received termination signal, stopping");
      shutdown.Notify();
    }
  });
  if (!watcher.ok()) {
    return InitError(logger, errors::Errorf("watch signals: %w", watcher.error()));
  }
  (*watcher)->Add(SIGTERM, /*ignore_after=*/false);

  builder->AddListeningPort("unix:" + path, extra.credentials);
  // The socket is made accessible to its owner only: whatever the umask, no other local user
  // can connect between its creation and the change of mode below.
  const mode_t old_umask = ::umask(0077);
  std::unique_ptr<grpc::Server> server = builder->BuildAndStart();
  ::umask(old_umask);
  if (!server) {
    ::unlink(path.c_str());
    return InitError(logger, base::Error::New(base::Sprintf(
                                 "listen unix %s: could not start the gRPC server", path)));
  }
  auto stop_server = [&] {
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
    broker.Close();
    capture->Close();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      logger->Error("grpc server", "error",
                    base::Error::Make<base::PathError>("remove", path, base::ErrnoErr(errno)));
    }
  };
  if (socket_gid) {
    if (base::Error err = SetGroupWritable(path, *socket_gid, 0660); !err.ok()) {
      stop_server();
      return InitError(logger, err);
    }
  } else if (::chmod(path.c_str(), 0600) != 0) {
    base::Error err = base::Error::Make<base::PathError>("chmod", path, base::ErrnoErr(errno));
    stop_server();
    return InitError(logger, err);
  }
  if (grpc::HealthCheckServiceInterface* health = server->GetHealthCheckService()) {
    health->SetServingStatus("plugin", true);
    health->SetServingStatus("", true);
  }

  // 9, 10. The address, and the handshake line on the real standard output.
  logger->Debug("plugin address", "network", "unix", "address", path);
  HandshakeLine line;
  line.core_version = kCoreProtocolVersion;
  line.app_version = protocol_version;
  line.network = "unix";
  line.address = path;
  line.protocol = "grpc";
  line.server_cert_der = server_cert_der;
  line.multiplex = !multiplex.empty();
  std::cout.flush();
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, line.Format() + "\n");

  // 11. Interrupts are counted and ignored from now on (and stay ignored after serving).
  (*watcher)->Add(SIGINT, /*ignore_after=*/true);

  // 12. Standard output and standard error go into the pipes.
  if (g_original_stdout < 0) g_original_stdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  log::PinOriginalStderr();
  capture->StartReaders();
  if (base::Error err = capture->Redirect(); !err.ok()) {
    logger->Warn("error copying stdio data, stopping copy", "err", err);
  }

  if (config.on_serving) {
    config.on_serving();
  } else if (ServingHook() != nullptr && *ServingHook()) {
    (*ServingHook())();
  }

  // 13. Serve until the host asks to stop.
  shutdown.Wait();
  stop_server();
  return base::Error();
}

}  // namespace tarnix::grpcplugin
