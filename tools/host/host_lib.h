// The host side of the plugin start-up, as the dashboard host performs it: start the plugin
// executable as a child process with the handshake cookie and socket settings in its
// environment, read and check its handshake line, and connect to its Unix socket over gRPC
// (with mutual TLS when asked for). Used by the tarnix-host tool, the handshake tests and the
// start-up benchmark.
//
// A PluginProcess owns its child: the destructor kills a child that is still running and
// removes the socket directory it made. Its methods are meant for one controlling thread;
// the captured standard error is guarded internally and may be read from any thread.
#pragma once

#include <grpcpp/channel.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "grpcplugin/handshake.h"

namespace tarnix::host {

struct PluginProcessOptions {
  // The plugin executable and its arguments (without the program name).
  std::string executable;
  std::vector<std::string> args;
  // Extra environment variables (on top of this process's environment).
  std::vector<std::pair<std::string, std::string>> env;
  // Whether the handshake cookie is set (tests turn it off).
  bool set_cookie = true;
  // "PLUGIN_PROTOCOL_VERSIONS"; unset when empty.
  std::string protocol_versions = "2";
  // "PLUGIN_UNIX_SOCKET_DIR": empty means a fresh temporary directory, removed at the end.
  std::string socket_dir;
  // "PLUGIN_UNIX_SOCKET_GROUP"; unset when empty.
  std::string socket_group;
  // "PLUGIN_MULTIPLEX_GRPC"; unset when empty.
  std::string multiplex;
  // Generate a client certificate and pass it as "PLUGIN_CLIENT_CERT" (automatic mutual TLS).
  bool client_cert = false;
  // How long to wait for the handshake line.
  std::chrono::milliseconds handshake_timeout{10000};
  // Copy the plugin's standard error (its log) to this process's standard error as it comes.
  bool forward_stderr = false;
  // The application protocol version the handshake line must carry.
  int expected_app_version = 2;
};

// How a child ended, in the words "exit status 1" or "signal: killed".
struct ExitStatus {
  bool exited = false;  // ended by exit (else by a signal)
  int code = 0;         // exit code when exited
  int signal = 0;       // signal number otherwise
  std::string String() const;
};

class PluginProcess {
 public:
  // Starts the child. Fails only when the child cannot be started.
  static base::Result<std::unique_ptr<PluginProcess>> Spawn(PluginProcessOptions options);
  // Spawn, then Handshake and Connect; on failure the child is stopped.
  static base::Result<std::unique_ptr<PluginProcess>> Start(PluginProcessOptions options);

  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  // Reads the handshake line and checks it: six or seven fields, core version 1, the
  // expected application version, network "unix", protocol "grpc", a certificate exactly when
  // a client certificate was given. Errors say what went wrong: the child ended early (with
  // its exit status and the tail of its standard error), printed something else, or sent
  // nothing within the time-out. A child that failed the handshake is killed.
  base::Error Handshake();
  // Opens the gRPC channel to the socket of the handshake line and waits until it is
  // connected (at most `timeout`).
  base::Error Connect(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Calls grpc.health.v1.Health/Check for `service`; the status name ("SERVING", ...).
  base::Result<std::string> HealthCheck(const std::string& service,
                                        std::chrono::milliseconds timeout);
  // Calls plugin.GRPCController/Shutdown and waits for the child to end (at most `timeout`,
  // then it is killed). The error reports a failed call or an exit status other than 0.
  base::Error Shutdown(std::chrono::milliseconds timeout);
  // Stops the child: Shutdown when connected, else (or when that fails) SIGKILL.
  void Stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Kills the child with SIGKILL and reaps it.
  void Kill();
  // Waits at most `timeout` for the child to end; its status, or nothing while it runs.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
  // The status once the child has ended.
  std::optional<ExitStatus> exit_status() const { return exit_status_; }

  pid_t pid() const { return pid_; }
  const PluginProcessOptions& options() const { return options_; }
  // The parsed handshake line and the line as received (without the newline).
  const grpcplugin::HandshakeLine& handshake() const { return handshake_; }
  const std::string& raw_handshake_line() const { return raw_line_; }
  // What the child wrote on its standard output before (and including) the handshake line.
  const std::string& stdout_text() const { return stdout_text_; }
  // The socket path of the handshake line.
  const std::string& socket_path() const { return handshake_.address; }
  const std::string& socket_dir() const { return socket_dir_; }
  // The channel after Connect.
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

  // What the child wrote on standard error so far (the last 4 MiB of it).
  std::string StderrText() const;
  // The last lines of the child's standard error (for error messages).
  std::string StderrTail(size_t max_lines = 20) const;
  // Waits at most `timeout` until the child's standard error contains `needle`.
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  explicit PluginProcess(PluginProcessOptions options) : options_(std::move(options)) {}
  base::Error StartChild();
  void ReadStderr();
  base::Error EndedEarly(const std::string& what);
  // The last 4 MiB of stderr_text_ (mu_ held).
  std::string_view KeptStderr() const;

  PluginProcessOptions options_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool own_socket_dir_ = false;
  std::string socket_dir_;
  std::string client_cert_pem_, client_key_pem_;
  std::optional<ExitStatus> exit_status_;
  grpcplugin::HandshakeLine handshake_;
  std::string raw_line_;
  std::string stdout_text_;
  std::shared_ptr<grpc::Channel> channel_;
  std::thread stderr_thread_;
  std::thread stdout_thread_;
  int registry_slot_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable stderr_cv_;
  std::string stderr_text_;   // guarded by mu_; the last 4 to 8 MiB read
  bool stderr_done_ = false;  // guarded by mu_
};

// Installs SIGINT and SIGTERM handlers that kill every running child of a PluginProcess,
// remove their socket directories and end this process with status 128 + signal.
void InstallChildCleanupOnSignals();

// The tarnix-plugin next to the running executable (its directory + "/tarnix-plugin").
std::string DefaultPluginPath();

// Parses "10s", "500ms", "2m", "1.5s" or a plain number of seconds.
base::Result<std::chrono::milliseconds> ParseDurationFlag(const std::string& text);

}  // namespace tarnix::host
