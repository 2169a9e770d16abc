// A child process for the plugin process tests: started with a working directory and an
// environment of the test's choosing, its standard output and standard error read into memory
// by two threads (the test may stop reading and close its end of standard error), killed and
// reaped by the destructor. Methods are for the controlling thread; the captured text may be
// read while the readers run.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnix::testing {

struct ChildOptions {
  std::string executable;
  std::vector<std::string> args;  // without the program name
  std::string cwd;                // empty: the test's own
  // Set on top of this process's environment (after `unset`).
  std::vector<std::pair<std::string, std::string>> env;
  // Removed from the inherited environment. The handshake cookie and the standalone address
  // variable are always removed unless `env` sets them.
  std::vector<std::string> unset;
};

class Child {
 public:
  static base::Result<std::unique_ptr<Child>> Start(ChildOptions options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output (or standard error) contains `needle`.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout) const;
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) const;
  // The first line of standard output (without the newline), once there is one.
  std::optional<std::string> FirstStdoutLine(std::chrono::milliseconds timeout) const;
  // Stops reading standard error and closes this side of the pipe.
  void CloseStderr();
  // The wait status once the child has ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  Child() = default;
  void Read(int fd, int index);
  bool WaitFor(int index, const std::string& needle, std::chrono::milliseconds timeout) const;

  pid_t pid_ = -1;
  std::optional<int> status_;
  int fds_[2] = {-1, -1};
  std::atomic<bool> stop_[2] = {false, false};
  std::thread readers_[2];
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // Signalled when text_ grows.
  std::string text_[2];                 // Guarded by mu_.
};

}  // namespace tarnix::testing
