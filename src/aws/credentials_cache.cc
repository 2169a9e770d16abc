#include "aws/credentials_cache.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnix::aws {
namespace {

class CredentialsCache : public CredentialsProvider {
 public:
  CredentialsCache(CredentialsProviderSharedPtr provider, base::Duration window, ClockFunc clock)
      : provider_(std::move(provider)), window_(window), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return base::Now(); };
  }

  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (cached_ && (!stale_at_ || clock_() < *stale_at_)) return *cached_;
      if (!fetching_) break;
      // Another request fetches; wait for it (or for this request's end).
      uint64_t gen = generation_;
      while (fetching_ && generation_ == gen) {
        cv_.wait_for(lock, std::chrono::milliseconds(20));
        if (ctx.Done()) return ctx.Err();
      }
      // The fetch this request waited for failed: its error is this request's too, unless it
      // came from the end of the fetching request (then this one tries itself).
      if (last_error_ && generation_ == gen + 1 && last_error_shared_) return *last_error_;
    }
    fetching_ = true;
    lock.unlock();
    base::Result<Credentials> res = provider_->Retrieve(ctx);
    lock.lock();
    fetching_ = false;
    ++generation_;
    if (res.ok()) {
      cached_ = *res;
      last_error_.reset();
      if (res->expires) {
        base::Time now = clock_();
        base::Duration life = *res->expires - now;
        base::Duration window = std::min(window_, life / 2);
        stale_at_ = *res->expires - window;
      } else {
        stale_at_.reset();
      }
    } else {
      last_error_ = res.error();
      // A fetch ended by its own request's cancellation or deadline says nothing about the
      // source; any other failure, the source's own time-outs included, holds for every waiter.
      last_error_shared_ = !ctx.Done();
    }
    cv_.notify_all();
    return res;
  }

 private:
  CredentialsProviderSharedPtr provider_;
  base::Duration window_;
  ClockFunc clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::optional<Credentials> cached_;
  std::optional<base::Time> stale_at_;
  bool fetching_ = false;
  uint64_t generation_ = 0;
  std::optional<base::Error> last_error_;
  bool last_error_shared_ = false;
};

}  // namespace

CredentialsProviderSharedPtr NewCredentialsCache(CredentialsProviderSharedPtr provider,
                                                 base::Duration expiry_window, ClockFunc clock) {
  return std::make_shared<CredentialsCache>(std::move(provider), expiry_window, std::move(clock));
}

}  // namespace tarnix::aws
