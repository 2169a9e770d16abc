// CancelWatcher: notices server calls whose client cancelled them and cancels their contexts.
// The synchronous gRPC API reports a cancellation only when asked (ServerContext::IsCancelled),
// so one process-wide background thread sweeps over every registered call and asks each.
// Bounds: after each sweep the thread pauses for kCancelPollInterval (20 ms) or 99 times as long
// as the sweep took, whichever is longer, so the sweeps never take more than 1% of one core; a
// cancellation is seen within one pause and one sweep (20 ms for a few dozen live calls, about a
// quarter of a second for 1,000; see BM_IdleInFlightCalls in bench/grpcplugin_serving_bench.cc).
// The thread sleeps while no call is registered and is joined by the watcher's destructor at
// process exit.
//
// Thread-safety: Register and Unregister may be called from any thread. A call must unregister
// before its server context is destroyed.
#pragma once

#include <grpcpp/server_context.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/context.h"

namespace tarnix::backend {

inline constexpr std::chrono::milliseconds kCancelPollInterval{20};
// The shortest pause after a sweep, as a multiple of the sweep's duration.
inline constexpr int kPauseToSweep = 99;

class CancelWatcher {
 public:
  // The process-wide watcher.
  static CancelWatcher& Get();

  CancelWatcher() = default;
  ~CancelWatcher();
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

  // Calls `cancel` (once, from the watcher's thread) when `sc` reports a cancellation while the
  // call is registered. Returns the registration's ID (never 0).
  uint64_t Register(grpc::ServerContextBase* sc, base::CancelFunc cancel);
  // Ends a registration; after it returns the watcher no longer touches the call's context.
  void Unregister(uint64_t id);

 private:
  static constexpr size_t kShards = 16;

  struct Entry {
    grpc::ServerContextBase* sc;
    base::CancelFunc cancel;
  };
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, Entry> calls;  // Guarded by mu.
  };

  Shard& ShardOf(uint64_t id) { return shards_[id % kShards]; }
  void Loop();

  std::atomic<uint64_t> next_id_{0};
  // Registered calls over all shards (a hint for the thread's idle wait; the shards are exact).
  std::atomic<int64_t> live_{0};
  Shard shards_[kShards];

  std::mutex mu_;
  std::condition_variable cv_;  // Wakes the thread for a first call and for stopping.
  bool stopping_ = false;       // Guarded by mu_.
  std::thread thread_;          // Started under mu_ on the first registration.
};

}  // namespace tarnix::backend
