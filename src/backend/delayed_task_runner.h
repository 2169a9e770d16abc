// DelayedTaskRunner: runs functions after a delay. A timer thread waits for the earliest due
// task and starts each due task on a short-lived thread of its own, so one slow task never holds
// up another. The runner owns every thread it starts: finished task threads are joined by the
// timer thread, and the destructor drops the tasks not yet due, then joins the timer thread and
// every task still running (a task that never returns keeps the destructor waiting).
//
// Thread-safety: RunAfter may be called from any thread, also from a running task; the
// destructor must not run concurrently with RunAfter nor from a task of this runner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"

namespace tarnix::backend {

class DelayedTaskRunner {
 public:
  DelayedTaskRunner() = default;
  ~DelayedTaskRunner();
  DelayedTaskRunner(const DelayedTaskRunner&) = delete;
  DelayedTaskRunner& operator=(const DelayedTaskRunner&) = delete;

  // Runs `fn` on a thread of its own once `delay` has passed.
  void RunAfter(base::Duration delay, std::function<void()> fn);

 private:
  using Clock = std::chrono::steady_clock;
  struct Running {
    std::thread thread;
    bool done = false;  // Guarded by mu_.
  };

  void TimerLoop();
  // Joins the task threads that have finished. Requires mu_ held; releases it while joining.
  void ReapFinished(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable cv_;  // Signalled for a new task, a finished task and stopping.
  std::multimap<Clock::time_point, std::function<void()>> pending_;  // Guarded by mu_.
  std::list<Running> running_;                                       // Guarded by mu_.
  bool stopping_ = false;                                            // Guarded by mu_.
  std::thread timer_;  // Started under mu_ by the first RunAfter.
};

}  // namespace tarnix::backend
