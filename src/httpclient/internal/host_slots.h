// HostSlots: the per-host limit on requests in flight of one transport. A request takes a slot
// of its host before it starts and gives it back when its exchange ends; a request over the
// limit waits until a slot is given back or its context ends. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tarnix::httpclient::internal {

class HostSlots {
 public:
  HostSlots();

  // Takes a slot of `key` when fewer than `limit` are taken; otherwise waits until one is
  // released or `ctx` ends (then returns the context's error and takes nothing).
  base::Error Acquire(const std::string& key, int64_t limit, const base::Context& ctx);
  // Gives back a slot taken by Acquire and wakes the waiters.
  void Release(const std::string& key);

 private:
  // Shared with the cancellation callbacks of waiting requests, which may run after the wait
  // ended.
  struct State {
    std::mutex mu;
    // Signalled when a slot is released or a waiter's context ends.
    std::condition_variable cv;
    // Slots taken per key. Guarded by mu.
    std::map<std::string, int64_t> in_use;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tarnix::httpclient::internal
