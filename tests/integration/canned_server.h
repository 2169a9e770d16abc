// CannedServer: a loopback HTTP/1.1 keep-alive server (127.0.0.1, ephemeral port) for load
// runs. It answers every request at once with the canned Prometheus reply for its path
// (CannedReply of fault_server.h), from a few epoll threads, so thousands of connections cost
// no thread each. Counters are thread-safe; Stop() (or the destructor) joins its threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tarnix::testing {

class CannedServer {
 public:
  explicit CannedServer(int threads = 2);
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted and requests answered so far.
  int64_t connections() const { return connections_.load(); }
  int64_t requests() const { return requests_.load(); }
  // Connections open now.
  int64_t open_connections() const { return open_.load(); }
  void Stop();

 private:
  void Loop(int epfd);

  int listen_fd_ = -1;
  int port_ = 0;
  int stop_fd_ = -1;  // eventfd that wakes every loop
  std::vector<int> epfds_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> connections_{0};
  std::atomic<int64_t> requests_{0};
  std::atomic<int64_t> open_{0};
};

}  // namespace tarnix::testing
