/*
 * Ends other running copies of this plugin, matching them by executable file rather than by name.
 * FindAndKillCurrentPlugin is the entry and keeps exceptions from its caller. KillCopies turns the
 * executable name into device and inode pairs, gets candidate process ids from pgrep through
 * RunForOutput, and sends SIGKILL to those RunsOneOf confirms. The pgrep match is only a first
 * filter; the look into /proc decides.
 */
#include "grpcplugin/plugin_killer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <sstream>
#include <vector>

#include "base/format.h"
#include "base/net_error.h"
#include "grpcplugin/line_log.h"
#include "grpcplugin/plugin_dir.h"
#include "grpcplugin/standalone_files.h"

extern char** environ;

namespace tarnix::grpcplugin {
namespace {

// Runs `argv` (found through PATH, no shell) and returns its standard output; a start failure
// or an exit status other than 0 is an error ("exit status 1").
base::Result<std::string> RunForOutput(const std::vector<std::string>& argv) {
  int out[2];
  // Both ends close on exec, while the dup2 onto descriptor 1 leaves the child's copy open. The
  // child so holds the write end only as its standard output, and the read loop sees the end once
  // that is closed.
  if (::pipe2(out, O_CLOEXEC) != 0) return base::ErrnoErr(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  // args points into these strings, so copy must stay unchanged until the spawn has returned.
  std::vector<std::string> copy = argv;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) {
    ::close(out[0]);
    return base::Error::New(base::Sprintf("exec: %q: %s", argv[0], std::strerror(rc)));
  }
  std::string text;
  char buf[4096];
  // The pipe is drained before waitpid: a child with more output than the pipe holds would block
  // in its write and never exit.
  while (true) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return base::Error::New(base::Sprintf("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return base::Error::New(base::Sprintf("signal: %s", ::strsignal(WTERMSIG(status))));
  }
  return text;
}

struct FileID {
  dev_t dev;
  ino_t ino;
};

bool SameFile(const struct stat& a, const FileID& b) {
  return a.st_dev == b.dev && a.st_ino == b.ino;
}

// Whether process `pid` belongs to this user and runs one of `files`.
bool RunsOneOf(pid_t pid, const std::vector<FileID>& files) {
  std::string proc = "/proc/" + std::to_string(pid);
  struct stat owner, exe;
  // A process that ended after pgrep listed it has no /proc entry any more, so stat fails and it
  // counts as no match.
  if (::stat(proc.c_str(), &owner) != 0 || owner.st_uid != ::getuid()) return false;
  if (::stat((proc + "/exe").c_str(), &exe) != 0) return false;
  for (const FileID& f : files) {
    if (SameFile(exe, f)) return true;
  }
  return false;
}

void KillCopies(const std::string& dir) {
  base::Result<std::string> name = FindPluginExecutable(dir);
  if (!name.ok() || name->empty()) {
    WriteAllTo(STDOUT_FILENO, "missing executable in plugin.json (standalone)");
    return;
  }
  // The executable is a file of the plugin directory, never a path elsewhere.
  std::vector<FileID> files;
  if (name->find('/') == std::string::npos && *name != "." && *name != "..") {
    for (const std::string& candidate : {*name, *name + PlatformSuffix()}) {
      struct stat st;
      if (::stat(JoinPath(dir, candidate).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        files.push_back(FileID{st.st_dev, st.st_ino});
      }
    }
  }
  base::Result<std::string> found = RunForOutput({"pgrep", "-f", "--", *name});
  if (!found.ok()) {
    WriteAllTo(STDOUT_FILENO,
               base::Sprintf("error running pgrep: %s (%s)", found.error().Message(), *name));
    return;
  }
  std::istringstream pids(*found);
  const pid_t self = ::getpid();
  for (long long pid; pids >> pid;) {
    // Zero and negative ids must not reach kill, which would take them as process groups: 0 means
    // this process's own group.
    if (pid <= 0 || pid == self || !RunsOneOf(static_cast<pid_t>(pid), files)) continue;
    WriteLineLog(base::Sprintf("Killing process: %d", pid));
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
      WriteLineLog(base::Sprintf("Error: %s", base::ErrnoErr(errno).Message()));
    }
  }
}

}  // namespace

std::string PlatformSuffix() {
  struct utsname u;
  std::string arch = "unknown";
  if (::uname(&u) == 0) {
    arch = u.machine;
    if (arch == "x86_64") arch = "amd64";
    if (arch == "aarch64") arch = "arm64";
    if (arch == "i386" || arch == "i686") arch = "386";
    // A prefix test, so "armv7l" gives "_linux_arm". Machine names without a rule pass unchanged:
    // "riscv64" gives "_linux_riscv64".
    if (arch.rfind("armv", 0) == 0) arch = "arm";
  }
  return "_linux_" + arch;
}

void FindAndKillCurrentPlugin(const std::string& dir) {
  try {
    KillCopies(dir);
  } catch (const std::exception& e) {
    WriteAllTo(STDOUT_FILENO, std::string("Error finding processes ") + e.what() + "\n");
  } catch (...) {
    WriteAllTo(STDOUT_FILENO, "Error finding processes unknown exception\n");
  }
}

}  // namespace tarnix::grpcplugin
