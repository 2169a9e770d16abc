/*
 * Hands out curl easy/multi pairs and takes them back, keeping up to kMaxFree for reuse while one
 * share object holds what their transfers have in common. Two sets of locks are at work: mu_
 * guards the free list, and curl takes the share locks through callbacks.
 */
#include "httpclient/internal/handle_pool.h"

#include <csignal>

namespace tarnix::httpclient::internal {

namespace {

void EnsureCurlGlobal() {
  // A function-local static runs this once per process, even when several pools are constructed
  // concurrently.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    // A write to a connection the peer closed must fail with EPIPE, not end the process
    // (curl runs with CURLOPT_NOSIGNAL, so it does not mask the signal itself).
    struct sigaction old {};
    // A SIGPIPE handler the program has already installed is left in place.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
    return true;
  }();
  (void)done;
}

}  // namespace

HandleState::~HandleState() {
  if (headers) curl_slist_free_all(headers);
}

HandlePool::HandlePool() {
  EnsureCurlGlobal();
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HandlePool::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HandlePool::Unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HandlePool::~HandlePool() {
  // Handles go before the share, since curl refuses to clean up a share that is still in use.
  for (auto& h : free_) Destroy(h);
  curl_share_cleanup(share_);
}

void HandlePool::Destroy(PooledHandle& h) {
  curl_multi_cleanup(h.multi);
  curl_easy_cleanup(h.easy);
  // Goes last: curl does not copy a header list, so it must outlive the easy handle using it.
  h.state.reset();
}

void HandlePool::Lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
  // The access argument is ignored, so readers also lock exclusively.
  static_cast<HandlePool*>(userptr)->share_locks_[data].lock();
}

void HandlePool::Unlock(CURL*, curl_lock_data data, void* userptr) {
  static_cast<HandlePool*>(userptr)->share_locks_[data].unlock();
}

PooledHandle HandlePool::Take(bool* fresh) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      PooledHandle h = std::move(free_.back());
      free_.pop_back();
      *fresh = false;
      return h;
    }
  }
  *fresh = true;
  return PooledHandle{curl_easy_init(), curl_multi_init(), std::make_unique<HandleState>()};
}

void HandlePool::Return(PooledHandle h) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < kMaxFree) {
      free_.push_back(std::move(h));
      return;
    }
  }
  // Reached with 256 pairs already free; runs outside mu_ so that curl's cleanup does not hold up
  // other callers.
  Destroy(h);
}

void HandlePool::CloseIdle() {
  std::vector<PooledHandle> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle.swap(free_);
  }
  for (auto& h : idle) Destroy(h);
}

}  // namespace tarnix::httpclient::internal
