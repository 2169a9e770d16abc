/*
 * Runs a plugin as a child process and talks to it over gRPC on a Unix socket. Start goes through
 * StartChild, Handshake and Connect in that order: the child gets its settings through environment
 * variables, answers with one line on standard output, and that line gives the address for the
 * channel. Two threads drain the child's output pipes, sharing stderr_text_, stderr_done_ and
 * exit_status_ with the caller under mu_. Apart from the objects, a fixed table of children lets a
 * signal handler kill them and remove their sockets. Kill and Wait reap the child, and the
 * destructor ends whatever still runs.
 */
#include "host/host_lib.h"

#include <dirent.h>
#include <fcntl.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/net_error.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpcplugin/tls.h"
#include "plugin/grpc_controller.grpc.pb.h"

extern char** environ;

namespace tarnix::host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds the standard error text handed to callers; the buffer itself may grow to twice this
// before it is trimmed.
constexpr size_t kMaxStderr = 4 << 20;
// Bounds what a child may write without a newline before the handshake gives up on it.
constexpr size_t kMaxHandshakeBytes = 64 << 10;

// ---- children to clean up on SIGINT / SIGTERM ----------------------------------------------
// Fixed slots that a signal handler can read without locks or allocation.

struct ChildSlot {
  // 0 marks a free slot, -1 one that is claimed but still being filled, and a positive value a
  // running child. The signal handler acts on positive values only.
  std::atomic<pid_t> pid{0};
  // True only while dir and socket hold complete strings; the handler leaves both paths alone
  // otherwise.
  std::atomic<bool> has_paths{false};
  char dir[PATH_MAX] = {};     // own socket directory, or empty
  char socket[PATH_MAX] = {};  // socket path once known, or empty
};
std::array<ChildSlot, 32> g_children;

// Claims the first free slot and returns its index, which the owner later passes to SetChildSocket
// and UnregisterChild. An empty own_dir means that the directory belongs to the caller and must
// not be removed on a signal.
int RegisterChild(pid_t pid, const std::string& own_dir) {
  for (size_t i = 0; i < g_children.size(); ++i) {
    pid_t expected = 0;
    // The exchange from 0 to -1 lets just one of several threads win a slot. The real pid is
    // stored last, after the paths, so the handler never pairs a new child with the paths of the
    // slot's previous one.
    if (g_children[i].pid.compare_exchange_strong(expected, -1)) {
      ChildSlot& slot = g_children[i];
      slot.has_paths.store(false);
      std::snprintf(slot.dir, sizeof slot.dir, "%s", own_dir.c_str());
      slot.socket[0] = '\0';
      slot.has_paths.store(true);
      slot.pid.store(pid);
      return static_cast<int>(i);
    }
  }
  return -1;  // more children than slots: they are still killed by the destructor
}

// While the path is being copied has_paths is false: a signal arriving then still kills the child
// but does not touch a half-written path. An index of -1, from a full table, is ignored.
void SetChildSocket(int index, const std::string& socket) {
  if (index < 0) return;
  ChildSlot& slot = g_children[static_cast<size_t>(index)];
  slot.has_paths.store(false);
  std::snprintf(slot.socket, sizeof slot.socket, "%s", socket.c_str());
  slot.has_paths.store(true);
}

// Resetting the pid alone frees the slot; the old paths are overwritten when it is claimed again.
void UnregisterChild(int index) {
  if (index >= 0) g_children[static_cast<size_t>(index)].pid.store(0);
}

// Runs in signal context, so it sticks to async-signal-safe calls and atomics, and leaves through
// _exit, which runs no destructors or exit handlers. The status follows the shell convention:
// SIGINT, signal 2, gives 130.
void OnTerminatingSignal(int sig) {
  for (ChildSlot& slot : g_children) {
    pid_t pid = slot.pid.load();
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    // Reaped here, so that no dead child is left for whoever inherits it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The socket goes first because rmdir removes empty directories only.
    if (slot.has_paths.load()) {
      if (slot.socket[0] != '\0') ::unlink(slot.socket);
      if (slot.dir[0] != '\0') ::rmdir(slot.dir);
    }
  }
  ::_exit(128 + sig);
}

// ---- helpers --------------------------------------------------------------------------------

void RemoveDirectory(const std::string& dir) {
  // Handles a flat directory: a subdirectory cannot be unlinked and makes the final rmdir fail,
  // which leaves the tree in place. Errors are ignored, since this is cleanup.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      ::unlink((dir + "/" + e->d_name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

// The waitpid calls here do not ask for stopped children, so a status is either a normal exit or a
// death by signal.
ExitStatus ToExitStatus(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) {
    s.exited = true;
    s.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    s.signal = WTERMSIG(wstatus);
  }
  return s;
}

std::string DurationText(milliseconds d) { return base::FormatDuration(d); }

// Reads what is available on a non-blocking-polled fd; returns false at end of file or error.
bool ReadSome(int fd, std::string& out) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    // Stops after one successful read, because a second one could block; callers poll before each
    // call.
    return true;
  }
}

}  // namespace

// Signal names are put in lower case, so a killed child reads "signal: killed".
std::string ExitStatus::String() const {
  if (exited) return "exit status " + std::to_string(code);
  const char* name = ::strsignal(signal);
  std::string text = name ? name : ("signal " + std::to_string(signal));
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + text;
}

// Starts the child without waiting for its handshake. On an error the half-built object is
// destroyed, and its destructor cleans up what StartChild had set up so far.
base::Result<std::unique_ptr<PluginProcess>> PluginProcess::Spawn(PluginProcessOptions options) {
  std::unique_ptr<PluginProcess> p(new PluginProcess(std::move(options)));
  TARNIX_RETURN_IF_ERROR(p->StartChild());
  return p;
}

base::Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(PluginProcessOptions options) {
  TARNIX_ASSIGN_OR_RETURN(std::unique_ptr<PluginProcess> p, Spawn(std::move(options)));
  TARNIX_RETURN_IF_ERROR(p->Handshake());
  // The time-out applies to each stage on its own, so Start may take up to about twice
  // handshake_timeout.
  if (base::Error err = p->Connect(p->options_.handshake_timeout); !err.ok()) {
    p->Kill();
    return err;
  }
  return p;
}

// Prepares the socket directory, certificate, environment and pipes, then spawns the child and
// starts the reader of its standard error. The members for pid and pipes are set only after a
// successful spawn; until then Kill and the destructor find nothing to end.
base::Error PluginProcess::StartChild() {
  // The socket directory and the client certificate.
  socket_dir_ = options_.socket_dir;
  // mkdtemp replaces the X characters inside pattern itself, so pattern holds the real path
  // afterwards. own_socket_dir_ records that the directory must be removed with this object; one
  // given in the options is left alone.
  if (socket_dir_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnix-host-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return base::Error::Make<base::PathError>("mkdtemp", pattern, base::ErrnoErr(errno));
    }
    socket_dir_ = pattern;
    own_socket_dir_ = true;
  }
  // The certificate goes to the child through the environment, while the key stays here for
  // Connect.
  if (options_.client_cert) {
    TARNIX_ASSIGN_OR_RETURN(grpcplugin::GeneratedCertificate cert,
                            grpcplugin::GenerateCertificate());
    client_cert_pem_ = cert.cert_pem;
    client_key_pem_ = cert.key_pem;
  }

  // The environment: ours, without the variables set here.
  std::vector<std::pair<std::string, std::string>> set;
  const grpcplugin::HandshakeConfig handshake = grpcplugin::DefaultHandshakeConfig();
  // These are dropped from the inherited environment even when nothing below sets them anew, so
  // that values meant for this process do not reach the child.
  std::vector<std::string> unset = {handshake.magic_cookie_key,    grpcplugin::kEnvProtocolVersions,
                                    grpcplugin::kEnvUnixSocketDir, grpcplugin::kEnvUnixSocketGroup,
                                    grpcplugin::kEnvClientCert,    grpcplugin::kEnvMultiplexGrpc};
  if (options_.set_cookie)
    set.emplace_back(handshake.magic_cookie_key, handshake.magic_cookie_value);
  if (!options_.protocol_versions.empty()) {
    set.emplace_back(grpcplugin::kEnvProtocolVersions, options_.protocol_versions);
  }
  set.emplace_back(grpcplugin::kEnvUnixSocketDir, socket_dir_);
  if (!options_.socket_group.empty()) {
    set.emplace_back(grpcplugin::kEnvUnixSocketGroup, options_.socket_group);
  }
  if (!options_.multiplex.empty())
    set.emplace_back(grpcplugin::kEnvMultiplexGrpc, options_.multiplex);
  if (options_.client_cert) set.emplace_back(grpcplugin::kEnvClientCert, client_cert_pem_);
  // Entries from the options come last and win: an earlier entry of the same name is erased and
  // the inherited one is dropped, so the child never sees both.
  for (const auto& kv : options_.env) {
    std::erase_if(set, [&](const auto& entry) { return entry.first == kv.first; });
    set.push_back(kv);
    unset.push_back(kv.first);
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Without a "=" the search gives npos and the whole entry counts as the key.
    std::string_view key = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const std::string& u : unset) drop = drop || key == u;
    if (!drop) env_strings.emplace_back(entry);
  }
  for (const auto& [k, v] : set) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken once env_strings is complete, because growing the vector could move the
  // strings. Both vectors must live until the spawn call returns.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings = {options_.executable};
  arg_strings.insert(arg_strings.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  for (std::string& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile. The copies that
  // dup2 makes in the child do not carry the flag, so its standard output and error stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return base::Error::Make<base::SyscallError>("pipe2", base::ErrnoErr(errno));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, since the close calls may change errno.
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return base::Error::Make<base::SyscallError>("pipe2", base::ErrnoErr(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads end of file at once instead of sharing this process's standard input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The child starts with default signal handling and an empty mask whatever this process set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // A name without a slash is looked up on PATH. The error number is the return value; errno is
  // not used.
  int rc =
      ::posix_spawnp(&pid, options_.executable.c_str(), &actions, &attr, argv.data(), envp.data());
  // Our write ends of both pipes are closed along with these objects: while one stayed open here,
  // the readers would never see end of file, even after the child's death.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    if (own_socket_dir_) RemoveDirectory(socket_dir_);
    // Keeps the destructor from removing the directory a second time.
    own_socket_dir_ = false;
    return base::Error::New(
        base::Sprintf("fork/exec %s: %s", options_.executable, base::ErrnoText(rc)));
  }
  pid_ = pid;
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  // From here on a terminating signal also ends this child. The directory is passed only if it was
  // created here.
  registry_slot_ = RegisterChild(pid, own_socket_dir_ ? socket_dir_ : std::string());
  // Started last, because the thread uses stderr_fd_ from its first step.
  stderr_thread_ = std::thread([this] { ReadStderr(); });
  return base::Error();
}

// Collects the child's standard error until end of file, an error, or a stop request. The poll
// wakes every 100 ms so that the request in stderr_done_ is noticed on a silent pipe too.
void PluginProcess::ReadStderr() {
  std::string chunk;
  while (true) {
    struct pollfd pfd = {stderr_fd_, POLLIN, 0};
    int n = ::poll(&pfd, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      if (stderr_done_) return;  // asked to stop
      continue;
    }
    chunk.clear();
    bool more = n > 0 && ReadSome(stderr_fd_, chunk);
    // Forwarded before the lock is taken, so a slow terminal does not hold up callers that want
    // the collected text.
    if (!chunk.empty() && options_.forward_stderr) {
      [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, chunk.data(), chunk.size());
    }
    std::lock_guard<std::mutex> lock(mu_);
    stderr_text_ += chunk;
    // Trimmed only once it holds twice the kept size, so that a chatty child costs one move of
    // the kept text per kMaxStderr bytes read, not one per read.
    if (stderr_text_.size() > 2 * kMaxStderr) {
      stderr_text_.erase(0, stderr_text_.size() - kMaxStderr);
    }
    if (!more) stderr_done_ = true;
    // Waiters are woken for new text as well as for the end: WaitForStderr looks for the former,
    // EndedEarly for the latter.
    stderr_cv_.notify_all();
    if (stderr_done_) return;
  }
}

// The caller must hold mu_ for as long as it uses the view, because the reader thread appends to
// and trims the string behind it.
std::string_view PluginProcess::KeptStderr() const {
  std::string_view text = stderr_text_;
  if (text.size() > kMaxStderr) text.remove_prefix(text.size() - kMaxStderr);
  return text;
}

std::string PluginProcess::StderrText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::string(KeptStderr());
}

std::string PluginProcess::StderrTail(size_t max_lines) const {
  std::string text = StderrText();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  size_t pos = text.size();
  // Walks back one newline per line. For "a\nb\nc" and two lines, pos goes from 5 to 3 and then 1,
  // and the text from index 2 is returned. With fewer lines than asked for, the search gives npos
  // and the whole text is returned.
  for (size_t lines = 0; lines < max_lines && pos != std::string::npos && pos > 0; ++lines) {
    pos = text.rfind('\n', pos - 1);
  }
  if (pos == std::string::npos) return text;
  return text.substr(pos == 0 ? 0 : pos + 1);
}

// Text that arrived before the call counts too. The wait also ends when the reader is done, so the
// search is repeated afterwards to tell a match from a finished stream.
bool PluginProcess::WaitForStderr(const std::string& needle, milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return stderr_cv_.wait_for(lock, timeout, [&] {
    return KeptStderr().find(needle) != std::string_view::npos || stderr_done_;
  }) && KeptStderr().find(needle) != std::string_view::npos;
}

// Builds the error for a child that closed its standard output too soon. It gets three seconds to
// end by itself, so that its own exit status can be reported, and is killed after that.
base::Error PluginProcess::EndedEarly(const std::string& what) {
  std::optional<ExitStatus> status = Wait(milliseconds(3000));
  if (!status) {
    Kill();
    status = exit_status_;
  }
  {
    // Let the reader collect the rest of the child's standard error.
    std::unique_lock<std::mutex> lock(mu_);
    // The process may be gone before the reader has emptied the pipe. The wait is bounded because
    // a grandchild can keep the pipe open.
    stderr_cv_.wait_for(lock, milliseconds(2000), [&] { return stderr_done_; });
  }
  std::string tail = StderrTail();
  return base::Error::New(base::Sprintf("%s (%s)\nplugin stderr:\n%s", what,
                                        status ? status->String() : std::string("still running"),
                                        tail.empty() ? std::string("(empty)") : tail));
}

// Waits for the first line on standard output, checks its fields and starts the thread that drains
// the rest. When it fails the child has been ended, except where that itself did not succeed.
base::Error PluginProcess::Handshake() {
  const Clock::time_point deadline = Clock::now() + options_.handshake_timeout;
  size_t newline = std::string::npos;
  while (newline == std::string::npos) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      Kill();
      std::string tail = StderrTail();
      return base::Error::New(base::Sprintf(
          "timed out after %s waiting for the plugin's handshake line%s\nplugin stderr:\n%s",
          DurationText(options_.handshake_timeout),
          stdout_text_.empty() ? std::string()
                               : " (partial output " + base::Quote(stdout_text_) + ")",
          tail.empty() ? std::string("(empty)") : tail));
    }
    struct pollfd pfd = {stdout_fd_, POLLIN, 0};
    // Each poll lasts at most a second; the loop then works out the remaining time anew, so an
    // interrupted or empty poll does not extend the deadline.
    int n = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) {
      Kill();
      return base::Error::Make<base::SyscallError>("poll", base::ErrnoErr(errno));
    }
    if (n <= 0) continue;
    size_t before = stdout_text_.size();
    if (!ReadSome(stdout_fd_, stdout_text_)) {
      return EndedEarly(stdout_text_.empty()
                            ? "plugin exited before sending its handshake line"
                            : "plugin closed its standard output before ending the handshake "
                              "line " +
                                  base::Quote(stdout_text_));
    }
    // Earlier bytes held no newline, so only the new ones are searched.
    newline = stdout_text_.find('\n', before);
    if (newline == std::string::npos && stdout_text_.size() > kMaxHandshakeBytes) {
      Kill();
      return base::Error::New(base::Sprintf(
          "plugin wrote more than %d bytes on standard output without a handshake line",
          kMaxHandshakeBytes));
    }
  }
  // What came after the newline in the same read is not part of the handshake and stays unused.
  raw_line_ = stdout_text_.substr(0, newline);
  if (!raw_line_.empty() && raw_line_.back() == '\r') raw_line_.pop_back();

  // Shared ending of the checks below: the child is killed, and the error quotes the line as
  // received.
  auto reject = [&](base::Error err) {
    Kill();
    return errors::Errorf("plugin sent an invalid handshake line %q: %w", raw_line_, err);
  };
  base::Result<grpcplugin::HandshakeLine> line = grpcplugin::HandshakeLine::Parse(raw_line_);
  if (!line.ok()) return reject(line.error());
  handshake_ = *line;
  if (handshake_.core_version != grpcplugin::kCoreProtocolVersion) {
    return reject(
        base::Error::New(base::Sprintf("unsupported core protocol version %d, want %d",
                                       handshake_.core_version, grpcplugin::kCoreProtocolVersion)));
  }
  if (handshake_.app_version != options_.expected_app_version) {
    return reject(
        base::Error::New(base::Sprintf("unsupported application protocol version %d, want %d",
                                       handshake_.app_version, options_.expected_app_version)));
  }
  if (handshake_.network != "unix") {
    return reject(base::Error::New(
        base::Sprintf("unsupported network %q, want \"unix\"", handshake_.network)));
  }
  if (handshake_.address.empty()) return reject(base::Error::New("empty socket address"));
  if (handshake_.protocol != "grpc") {
    return reject(base::Error::New(
        base::Sprintf("unsupported protocol %q, want \"grpc\"", handshake_.protocol)));
  }
  // Connect chooses TLS by client_cert alone, so a child that disagrees in either direction is
  // turned away here with a clear message.
  if (options_.client_cert && handshake_.server_cert_der.empty()) {
    return reject(
        base::Error::New("no server certificate although a client certificate was "
                         "given"));
  }
  if (!options_.client_cert && !handshake_.server_cert_der.empty()) {
    return reject(
        base::Error::New("a server certificate although no client certificate was "
                         "given"));
  }
  // Recorded once the line is accepted, so that the signal handler can unlink the socket as well.
  SetChildSocket(registry_slot_, handshake_.address);

  // Nothing more is expected on standard output; keep draining it so the child never blocks.
  stdout_thread_ = std::thread([this] {
    std::string sink;
    while (true) {
      struct pollfd pfd = {stdout_fd_, POLLIN, 0};
      int n = ::poll(&pfd, 1, 100);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        // Kill and Wait set exit_status_ under the same lock. Seeing it set after a quiet 100 ms
        // ends the thread even if a grandchild holds the pipe open.
        std::lock_guard<std::mutex> lock(mu_);
        if (exit_status_) return;
        continue;
      }
      sink.clear();
      if (n < 0 || !ReadSome(stdout_fd_, sink)) return;
      // The same option covers this output, which goes to standard error so that our own standard
      // output stays free for results.
      if (options_.forward_stderr) {
        [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, sink.data(), sink.size());
      }
    }
  });
  return base::Error();
}

base::Error PluginProcess::Connect(milliseconds timeout) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  grpc::ChannelArguments args;
  // Replies of large queries run to tens of megabytes: like the host, take any size.
  args.SetMaxReceiveMessageSize(-1);
  if (options_.client_cert) {
    grpc::SslCredentialsOptions tls;
    // The certificate from the handshake is the only root given, so the channel trusts what this
    // child announced and not the system's authorities.
    tls.pem_root_certs = grpcplugin::CertificateDerToPem(handshake_.server_cert_der);
    tls.pem_private_key = client_key_pem_;
    tls.pem_cert_chain = client_cert_pem_;
    creds = grpc::SslCredentials(tls);
    // The certificate is checked against this name, as the target is a socket path and not a host
    // name.
    args.SetSslTargetNameOverride("localhost");
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  channel_ = grpc::CreateCustomChannel("unix:" + handshake_.address, creds, args);
  // Channels connect lazily; this call starts the attempt and waits for its outcome.
  if (!channel_->WaitForConnected(std::chrono::system_clock::now() + timeout)) {
    return base::Error::New(base::Sprintf("could not connect to the plugin at unix:%s within %s",
                                          handshake_.address, DurationText(timeout)));
  }
  return base::Error();
}

// An answer other than serving is still a successful result: the caller gets the status name, such
// as "NOT_SERVING", and must compare it. Errors stand for a failed call only.
base::Result<std::string> PluginProcess::HealthCheck(const std::string& service,
                                                     milliseconds timeout) {
  if (!channel_) return base::Error::New("not connected to the plugin");
  auto stub = grpc::health::v1::Health::NewStub(channel_);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(service);
  grpc::health::v1::HealthCheckResponse response;
  grpc::Status status = stub->Check(&context, request, &response);
  if (!status.ok()) {
    return base::Error::New(base::Sprintf("health check of %q failed: code %d: %s", service,
                                          static_cast<int>(status.error_code()),
                                          status.error_message()));
  }
  return grpc::health::v1::HealthCheckResponse::ServingStatus_Name(response.status());
}

// Asks the plugin to end and waits until it has. The time-out applies to the call and then again
// to the wait, so the whole may take twice as long.
base::Error PluginProcess::Shutdown(milliseconds timeout) {
  if (exit_status_) return base::Error::New("plugin has already ended: " + exit_status_->String());
  if (!channel_) return base::Error::New("not connected to the plugin");
  auto stub = plugin::GRPCController::NewStub(channel_);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  plugin::Empty request, response;
  grpc::Status status = stub->Shutdown(&context, request, &response);
  // Waits whatever the call returned, so that a child which ended without answering is still
  // reaped; the call's status is judged afterwards.
  std::optional<ExitStatus> ended = Wait(timeout);
  if (!ended) {
    Kill();
    return base::Error::New(base::Sprintf(
        "plugin did not exit within %s after Shutdown%s", DurationText(timeout),
        status.ok() ? std::string() : " (call failed: " + status.error_message() + ")"));
  }
  if (!status.ok()) {
    return base::Error::New(base::Sprintf("Shutdown call failed: code %d: %s (plugin ended: %s)",
                                          static_cast<int>(status.error_code()),
                                          status.error_message(), ended->String()));
  }
  if (!ended->exited || ended->code != 0) {
    return base::Error::New("plugin ended with " + ended->String() + " after Shutdown");
  }
  return base::Error();
}

void PluginProcess::Stop(milliseconds timeout) {
  if (exit_status_ || pid_ <= 0) return;
  if (channel_ && !Shutdown(timeout).ok()) return;  // Shutdown kills on time-out
  // Reached with a running child only when there is no channel to ask over, since a successful
  // Shutdown has set exit_status_.
  if (!exit_status_) Kill();
}

void PluginProcess::Kill() {
  // After the child is reaped the system may give its pid to another process, so no signal may be
  // sent once exit_status_ is set.
  if (pid_ <= 0 || exit_status_) return;
  ::kill(pid_, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // The lock is for the standard output thread, which reads exit_status_ to know when to stop.
  std::lock_guard<std::mutex> lock(mu_);
  exit_status_ = ToExitStatus(wstatus);
  UnregisterChild(registry_slot_);
}

// Checks every 5 ms without blocking, and at least once even for a zero time-out. An empty result
// means the time ran out or waitpid failed; the child is not killed here.
std::optional<ExitStatus> PluginProcess::Wait(milliseconds timeout) {
  if (exit_status_ || pid_ <= 0) return exit_status_;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (true) {
    int wstatus = 0;
    pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      std::lock_guard<std::mutex> lock(mu_);
      exit_status_ = ToExitStatus(wstatus);
      UnregisterChild(registry_slot_);
      return exit_status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// The order matters: ending the child and setting stderr_done_ let both threads finish, they are
// joined before the descriptors they poll are closed, and the directory goes last, when the child
// can no longer create files in it.
PluginProcess::~PluginProcess() {
  channel_.reset();
  Kill();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stderr_done_ = true;  // stops the reader even if a grandchild keeps the pipe open
  }
  if (stderr_thread_.joinable()) stderr_thread_.join();
  if (stdout_thread_.joinable()) stdout_thread_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  if (own_socket_dir_) RemoveDirectory(socket_dir_);
}

// Replaces the handlers of the whole process for these two signals. Without this call the table of
// children is kept but nothing acts on it.
void InstallChildCleanupOnSignals() {
  struct sigaction sa = {};
  sa.sa_handler = OnTerminatingSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

std::string DefaultPluginPath() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // A bare name, which posix_spawnp would look up on PATH.
  if (n <= 0) return "tarnix-plugin";
  std::string self(buf, static_cast<size_t>(n));
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/tarnix-plugin";
}

// A number without a unit means seconds: "250" gives 250000 ms, "1.5m" gives 90000 ms. Parts of a
// millisecond are cut off, so "0.5ms" becomes zero.
base::Result<milliseconds> ParseDurationFlag(const std::string& text) {
  size_t end = 0;
  double value = 0;
  try {
    // Reads the longest leading number and sets end behind it; text without a number, or one out
    // of range, throws.
    value = std::stod(text, &end);
  } catch (...) {
    return base::Error::New(base::Sprintf("invalid duration %q", text));
  }
  std::string unit = text.substr(end);
  double ms;
  if (unit.empty() || unit == "s") {
    ms = value * 1000;
  } else if (unit == "ms") {
    ms = value;
  } else if (unit == "m") {
    ms = value * 60000;
  } else if (unit == "h") {
    ms = value * 3600000;
  } else {
    return base::Error::New(base::Sprintf("invalid duration %q", text));
  }
  // Written as a negation so that NaN, which stod accepts, is refused along with negative values.
  // The upper limit keeps the conversion to an integer in range.
  if (!(ms >= 0) || ms > 1e12) return base::Error::New(base::Sprintf("invalid duration %q", text));
  return milliseconds(static_cast<int64_t>(ms));
}

}  // namespace tarnix::host
