/*
 * Spawns a program with its output on two pipes and collects what it writes, so a test can wait
 * for text or for the end of the process. Start builds the environment and arguments, spawns, then
 * gives each pipe a thread running Read. Read appends to text_ under mu_ and signals cv_, which
 * WaitFor sleeps on. Index 0 is standard output and 1 standard error in fds_, stop_, readers_ and
 * text_ alike.
 */
#include "plugin_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace tarnix::testing {

base::Result<std::unique_ptr<Child>> Child::Start(ChildOptions options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Erasing comes before options.env is applied, so a test that sets one of these names still gets
  // it through.
  env.erase("orvella_plugin_type");
  env.erase("OV_PLUGIN_GRPC_ADDRESS_ORVELLA_TARNIX_DATASOURCE");
  for (const std::string& name : options.unset) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete, since a later push_back could move the
  // strings and leave them dangling.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {options.executable};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Close-on-exec keeps the pipe descriptors themselves out of the spawned program; the dup2
  // copies made below on 1 and 2 do not carry the flag.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Error::New("pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) return base::Error::New("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::unique_ptr<Child> child(new Child());
  int rc = ::posix_spawn(&child->pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return base::Error::New(std::string("spawn: ") + std::strerror(rc));
  }
  child->fds_[0] = out[0];
  child->fds_[1] = err[0];
  for (int i = 0; i < 2; ++i) {
    // The raw pointer stays valid when the unique_ptr is returned, because the Child itself does
    // not move and its destructor joins the threads.
    child->readers_[i] = std::thread([c = child.get(), i] { c->Read(c->fds_[i], i); });
  }
  return child;
}

Child::~Child() {
  // A stored status_ means the process was already reaped and its pid may belong to another one,
  // so no signal is sent then.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  for (int i = 0; i < 2; ++i) {
    stop_[i] = true;
    if (readers_[i].joinable()) readers_[i].join();
    if (fds_[i] >= 0) ::close(fds_[i]);
  }
}

void Child::Read(int fd, int index) {
  char buf[4096];
  while (!stop_[index]) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ even when the child writes nothing.
    int n = ::poll(&p, 1, 50);
    if (n <= 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero is end of file, reached when the last write end closes; this is why Start closes its
    // own copies.
    if (got <= 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    text_[index].append(buf, static_cast<size_t>(got));
    cv_.notify_all();
  }
}

std::string Child::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_[0];
}

std::string Child::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_[1];
}

bool Child::WaitFor(int index, const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested before sleeping, so text that arrived earlier counts at once.
  return cv_.wait_for(lock, timeout,
                      [&] { return text_[index].find(needle) != std::string::npos; });
}

bool Child::WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout) const {
  return WaitFor(0, needle, timeout);
}

bool Child::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) const {
  return WaitFor(1, needle, timeout);
}

std::optional<std::string> Child::FirstStdoutLine(std::chrono::milliseconds timeout) const {
  if (!WaitFor(0, "\n", timeout)) return std::nullopt;
  // Taking the lock again after WaitFor is sound because text_ only grows: "a\nb" yields "a"
  // however much follows.
  std::lock_guard<std::mutex> lock(mu_);
  return text_[0].substr(0, text_[0].find('\n'));
}

void Child::CloseStderr() {
  stop_[1] = true;
  // Joining before the close keeps the reader from polling a descriptor number that has been
  // closed or reused; the -1 then tells the destructor to skip it.
  if (readers_[1].joinable()) readers_[1].join();
  ::close(fds_[1]);
  fds_[1] = -1;
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    // WNOHANG makes this a poll, and it runs before the deadline check, so a zero timeout still
    // looks once. The raw status is kept because a reaped child cannot be waited for again.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tarnix::testing
