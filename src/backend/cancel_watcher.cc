/*
 * Keeps the registered calls in locked shards that one background thread sweeps. Register adds a
 * call to its shard and, when the live count leaves zero, starts or wakes the thread. Loop takes
 * cancelled calls out and runs their cancel functions; Unregister removes a call that ended by
 * itself. Each shard's lock guards its map, while mu_ guards stopping and the start of the thread.
 */
#include "backend/cancel_watcher.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

namespace tarnix::backend {

CancelWatcher& CancelWatcher::Get() {
  static CancelWatcher watcher;
  return watcher;
}

CancelWatcher::~CancelWatcher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t CancelWatcher::Register(grpc::ServerContextBase* sc, base::CancelFunc cancel) {
  // fetch_add returns the old value, so the first ID is 1 and 0 stays free to mean no
  // registration.
  uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  Shard& shard = ShardOf(id);
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    shard.calls.emplace(id, Entry{sc, std::move(cancel)});
  }
  if (live_.fetch_add(1, std::memory_order_acq_rel) == 0) {
    // The thread may be waiting for a first call.
    std::lock_guard<std::mutex> lock(mu_);
    // With mu_ held the thread is either before its check of live_ or already waiting, so the
    // wake-up is not lost.
    if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { Loop(); });
    cv_.notify_one();
  }
  return id;
}

void CancelWatcher::Unregister(uint64_t id) {
  Shard& shard = ShardOf(id);
  std::lock_guard<std::mutex> lock(shard.mu);
  // Erase finds nothing when the sweep already took the call out, so live_ drops once per call.
  // The shard lock also makes this wait for a sweep that is using the server context.
  if (shard.calls.erase(id) != 0) live_.fetch_sub(1, std::memory_order_acq_rel);
}

void CancelWatcher::Loop() {
  ::pthread_setname_np(::pthread_self(), "tarnix-cancel");
  std::vector<base::CancelFunc> cancelled;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // Idle without calls; otherwise one poll per interval.
    cv_.wait(lock, [this] { return stopping_ || live_.load(std::memory_order_acquire) > 0; });
    if (stopping_) break;
    lock.unlock();
    const auto sweep_start = std::chrono::steady_clock::now();
    for (Shard& shard : shards_) {
      std::lock_guard<std::mutex> shard_lock(shard.mu);
      for (auto it = shard.calls.begin(); it != shard.calls.end();) {
        if (it->second.sc->IsCancelled()) {
          cancelled.push_back(std::move(it->second.cancel));
          it = shard.calls.erase(it);
          live_.fetch_sub(1, std::memory_order_acq_rel);
        } else {
          ++it;
        }
      }
    }
    const auto sweep = std::chrono::steady_clock::now() - sweep_start;
    // Runs with no lock held, so a cancel function may be slow or lead to Unregister without a
    // deadlock.
    for (auto& c : cancelled) c();
    cancelled.clear();
    // The pause is at least kPauseToSweep (99) times the sweep: the sweeps' share of one core stays
    // under 1% however many calls there are.
    lock.lock();
    cv_.wait_for(
        lock,
        std::max<std::chrono::steady_clock::duration>(kCancelPollInterval, sweep * kPauseToSweep),
        [this] { return stopping_; });
  }
}

}  // namespace tarnix::backend
