#include "httpclient/internal/host_slots.h"

namespace tarnix::httpclient::internal {

HostSlots::HostSlots() : state_(std::make_shared<State>()) {}

base::Error HostSlots::Acquire(const std::string& key, int64_t limit, const base::Context& ctx) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    int64_t& used = s.in_use[key];
    if (used < limit) {
      ++used;
      return base::Error();
    }
  }
  // Full: wait for a release or for the end of the context. The callback may run at once, on
  // this thread, so it is registered before the lock is taken again.
  std::shared_ptr<State> shared = state_;
  base::CancelFunc unregister = ctx.AfterFunc([shared] {
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->cv.notify_all();
  });
  base::Error err;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    for (;;) {
      int64_t& used = s.in_use[key];
      if (used < limit) {
        ++used;
        break;
      }
      err = ctx.Err();
      if (!err.ok()) break;
      s.cv.wait(lock);
    }
  }
  unregister();
  return err;
}

void HostSlots::Release(const std::string& key) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.in_use.find(key);
    if (it != s.in_use.end() && --it->second <= 0) s.in_use.erase(it);
  }
  s.cv.notify_all();
}

}  // namespace tarnix::httpclient::internal
