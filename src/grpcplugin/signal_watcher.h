// Watches process signals (the interrupt and termination signals) for one serving run and hands
// each arrival to a callback on the watcher's own thread, so that nothing but a write to a pipe
// runs in signal context.
//
// One watcher exists at a time in the process (the signal handlers share one pipe). Add and the
// destructor are called by the owning thread; the callback runs on the watcher's thread, which
// the destructor joins. When the watcher ends, each watched signal gets the disposition chosen
// for it in Add: ignored, or the default one.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/result.h"

namespace tarnix::grpcplugin {

class SignalWatcher;
using SignalWatcherPtr = std::unique_ptr<SignalWatcher>;

class SignalWatcher {
 public:
  // Called on the watcher's thread once per arrival, with the signal number.
  using Callback = std::function<void(int signal)>;

  // Starts the thread. Fails when the pipe cannot be made or another watcher is running.
  static base::Result<SignalWatcherPtr> Start(Callback callback);
  // Stops watching: the signals take their end dispositions, then the thread is joined.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Starts catching `signal`; when the watcher ends, the signal is ignored (`ignore_after`) or
  // gets its default disposition.
  void Add(int signal, bool ignore_after);

 private:
  SignalWatcher(int read_fd, int write_fd, Callback callback);
  void Run();

  const int read_fd_;
  const int write_fd_;
  Callback callback_;
  // Touched by the owning thread only.
  std::vector<std::pair<int, bool>> watched_;
  std::thread thread_;
};

}  // namespace tarnix::grpcplugin
