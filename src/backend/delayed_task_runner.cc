/*
 * Runs functions after a delay: one timer thread waits for the earliest deadline and starts a
 * separate thread for each due task, so a slow task does not hold up the next. Destruction drops
 * tasks not yet started and waits for the others.
 */
#include "backend/delayed_task_runner.h"

#include <vector>

namespace tarnix::backend {

DelayedTaskRunner::~DelayedTaskRunner() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    pending_.clear();
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  // The timer thread has stopped, so nothing else touches running_ but the tasks' own flags.
  for (Running& r : running_) {
    if (r.thread.joinable()) r.thread.join();
  }
}

void DelayedTaskRunner::RunAfter(base::Duration delay, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return;
  pending_.emplace(Clock::now() + std::chrono::duration_cast<Clock::duration>(delay),
                   std::move(fn));
  // The timer thread starts with the first task; later calls wake it, since their deadline may be
  // earlier.
  if (!timer_.joinable()) timer_ = std::thread([this] { TimerLoop(); });
  cv_.notify_all();
}

void DelayedTaskRunner::ReapFinished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> finished;
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->done) {
      finished.push_back(std::move(it->thread));
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
  if (finished.empty()) return;
  // Joining without the lock keeps RunAfter and finishing tasks from blocking, but stopping_ may
  // change meanwhile, so the caller checks it again.
  lock.unlock();
  for (std::thread& t : finished) t.join();
  lock.lock();
}

void DelayedTaskRunner::TimerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    ReapFinished(lock);
    if (stopping_) break;
    if (pending_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = pending_.begin();
    if (Clock::now() < first->first) {
      cv_.wait_until(lock, first->first);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    pending_.erase(first);
    // The task keeps a reference to its slot, so running_ must not move elements. Holding mu_ here
    // ensures the thread is stored before `done` can be set.
    Running& slot = running_.emplace_back();
    slot.thread = std::thread([this, &slot, fn = std::move(fn)] {
      fn();
      {
        std::lock_guard<std::mutex> done_lock(mu_);
        slot.done = true;
      }
      cv_.notify_all();
    });
  }
}

}  // namespace tarnix::backend
