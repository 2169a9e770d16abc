// RelayThreads: the owner of the threads that pump bytes between sockets for the connections
// of a transport or a dialer. Each thread runs one pump function until its connection closes.
// A thread that ended is joined when the next one ends or starts (so at most one ended thread
// waits to be joined); destroying the owner makes every pump stop (its stop descriptor becomes
// readable) and joins all threads. Thread-safe; must not be destroyed by one of its own
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace tarnix::httpclient::internal {

class RelayThreads {
 public:
  // A pump: runs until its connection ends or `stop_fd` (to be polled for reading) is ready.
  using Pump = std::function<void(int stop_fd)>;

  RelayThreads();
  ~RelayThreads();
  RelayThreads(const RelayThreads&) = delete;
  RelayThreads& operator=(const RelayThreads&) = delete;

  // Runs `pump` on a thread of its own. Fails (without running it) when no stop descriptor
  // could be made.
  base::Error Start(Pump pump);

  // The threads running or ended but not yet joined.
  size_t Threads() const;

 private:
  // Called by thread `id` as it ends: joins the thread that ended before it and leaves itself
  // to be joined by the next one.
  void Ended(uint64_t id);

  // Readable once the owner is being destroyed.
  int stop_fd_ = -1;
  mutable std::mutex mu_;
  // Guarded by mu_.
  uint64_t next_id_ = 1;
  // Threads whose pump has not returned. Guarded by mu_.
  std::map<uint64_t, std::thread> running_;
  // The thread that ended last, joined by the next one to end or at destruction. Guarded by
  // mu_.
  std::thread ended_;
};

}  // namespace tarnix::httpclient::internal
