// FaultServer: a loopback HTTP/1.1 server (127.0.0.1, ephemeral port) that answers every
// request with one scripted misbehaviour — a canned good reply, a reply cut by killing the
// serving process mid-body, stalls after the headers or half the body, a connection reset, an
// oversized or never-ending body, a trickle at one byte per second, or no answer at all — and
// records what the client did (requests received, when it closed its connection). One thread
// per connection; Stop() (or the destructor) ends every stall and joins all threads. Its
// methods are thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnix::testing {

enum class Fault {
  kNone,                // the canned reply of CannedReply(), keep-alive
  kKilledMidBody,       // a child process sends the headers and half the body, then is killed
  kStallAfterHeaders,   // the headers, then nothing
  kStallAfterHalfBody,  // the headers and half the body, then nothing
  kReset,               // the request is read, then the connection is reset (RST)
  kOversized,           // a body of `body_size` bytes (Content-Length)
  kNeverEnding,         // a chunked body of series that never ends
  kTrickle,             // a body sent one byte per second
  kNoAnswer,            // the request is read and never answered
};

const char* FaultName(Fault f);

// The canned Prometheus reply for a request path: a small matrix for range queries, a scalar
// for instant queries, build information, label names; an empty success otherwise.
std::string CannedReply(const std::string& path);

class FaultServer {
 public:
  using Clock = std::chrono::steady_clock;

  // `body_size`: the body length of the faulty replies (kKilledMidBody, the stalls, kOversized,
  // kTrickle).
  explicit FaultServer(Fault fault, int64_t body_size = 4096);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  Fault fault() const { return fault_; }

  // Requests whose head was read so far (for kKilledMidBody: 1 once the child got one).
  int64_t requests() const { return requests_.load(); }
  // Waits until at least `n` requests arrived; false after `timeout`.
  bool WaitForRequests(int64_t n, std::chrono::milliseconds timeout) const;
  // When the client closed each connection that the server was stalling or sending on, in
  // order (not kept for kKilledMidBody or kReset, where the server ends the connection).
  std::vector<Clock::time_point> PeerCloses() const;
  // Waits until at least `n` peer closes were seen; false after `timeout`.
  bool WaitForPeerCloses(size_t n, std::chrono::milliseconds timeout) const;

  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);
  // Waits until the peer closes `fd` or the server stops, or `d` passes; true when the peer
  // closed (the close is recorded).
  bool WaitPeerClose(int fd, std::chrono::milliseconds d);
  void StartKilledChild();

  Fault fault_;
  int64_t body_size_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  pid_t child_ = -1;
  std::thread killer_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> requests_{0};
  std::thread accept_thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> conn_threads_;       // Guarded by mu_.
  std::vector<Clock::time_point> peer_closes_;  // Guarded by mu_.
};

}  // namespace tarnix::testing
