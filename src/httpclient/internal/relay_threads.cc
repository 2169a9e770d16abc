#include "httpclient/internal/relay_threads.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/net_error.h"

namespace tarnix::httpclient::internal {

RelayThreads::RelayThreads() : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RelayThreads::~RelayThreads() {
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  for (;;) {
    std::vector<std::thread> joinable;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [id, t] : running_) joinable.push_back(std::move(t));
      running_.clear();
      if (ended_.joinable()) joinable.push_back(std::move(ended_));
    }
    if (joinable.empty()) break;
    for (auto& t : joinable) t.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

base::Error RelayThreads::Start(Pump pump) {
  if (stop_fd_ < 0) {
    return base::Error::Make<base::SyscallError>("eventfd", base::ErrnoErr(EMFILE));
  }
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = next_id_++;
  // The thread's own entry is in running_ before it can end: Ended waits for mu_.
  running_.emplace(id, std::thread([this, id, pump = std::move(pump)] {
                     pump(stop_fd_);
                     Ended(id);
                   }));
  return base::Error();
}

size_t RelayThreads::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_.size() + (ended_.joinable() ? 1 : 0);
}

void RelayThreads::Ended(uint64_t id) {
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = running_.find(id);
    // Absent when the destructor took it to join it.
    if (it == running_.end()) return;
    previous = std::move(ended_);
    ended_ = std::move(it->second);
    running_.erase(it);
  }
  // The previous thread has left its pump already; this only waits for it to return.
  if (previous.joinable()) previous.join();
}

}  // namespace tarnix::httpclient::internal
