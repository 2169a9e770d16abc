// HandlePool: the connection pool of one transport. It owns a curl share (connections, DNS
// entries and TLS sessions shared by every transfer of the transport) and a free list of
// easy/multi handle pairs reused between requests, with the options each pair was last
// configured with. Thread-safe: Take, Return and CloseIdle may be called concurrently.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarnix::httpclient::internal {

// What a pooled handle was last configured with, so that options equal to the previous
// request's are not set again (setting some of them allocates). Used by one exchange at a time.
struct HandleState {
  std::string url;
  std::vector<std::string> header_lines;
  // The lines of the request being configured; swapped with header_lines when they differ, so
  // that the strings' storage is reused.
  std::vector<std::string> next_lines;
  std::string url_scratch;
  curl_slist* headers = nullptr;  // built from header_lines, owned
  int gzip = -1;
  long connect_ms = -1;
  std::string proxy;
  bool proxy_set = false;

  HandleState() = default;
  HandleState(const HandleState&) = delete;
  HandleState& operator=(const HandleState&) = delete;
  ~HandleState();
};

// One easy handle with the multi handle that drives it, and their recorded options.
struct PooledHandle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::unique_ptr<HandleState> state;
};

class HandlePool {
 public:
  HandlePool();
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // The share every handle of the pool is attached to.
  CURLSH* share() const { return share_; }

  // A pooled pair of handles; `*fresh` is set when it was just made (its constant options are
  // unset). easy or multi is null when curl could not make them.
  PooledHandle Take(bool* fresh);
  // Gives a pair back for reuse (at most kMaxFree are kept; the rest are destroyed).
  void Return(PooledHandle h);
  // Destroys the free handles; idle connections held only by them close.
  void CloseIdle();

  // Counts connections opened by transfers of this pool.
  void AddConnectionsOpened(int64_t n) { connections_opened_ += n; }
  int64_t ConnectionsOpened() const { return connections_opened_.load(); }

 private:
  static constexpr size_t kMaxFree = 256;

  static void Destroy(PooledHandle& h);
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr);
  static void Unlock(CURL*, curl_lock_data data, void* userptr);

  CURLSH* share_ = nullptr;
  // One lock per kind of shared data, taken by curl through Lock/Unlock; each guards that
  // kind of data in share_.
  std::mutex share_locks_[CURL_LOCK_DATA_LAST];
  std::mutex mu_;
  // Guarded by mu_.
  std::vector<PooledHandle> free_;
  std::atomic<int64_t> connections_opened_{0};
};

}  // namespace tarnix::httpclient::internal
