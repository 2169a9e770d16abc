/*
 * Provides a loopback server that misbehaves in one chosen way, with blocking sockets and one
 * thread per connection. AcceptLoop hands each connection to Serve, which reads a request, counts
 * it and acts out the fault, mostly ending in WaitPeerClose to record when the client gave up. The
 * killed-mid-body fault instead forks a child that serves one request and is then killed by a
 * watcher thread. Waiting callers are notified through a condition variable, while a byte left in
 * the stop pipe wakes the polling threads.
 */
#include "integration/fault_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tarnix::testing {

namespace {

// Repeats until all n bytes are taken, since send may accept fewer. MSG_NOSIGNAL turns a write to
// a closed peer into an error return instead of a SIGPIPE that would end the process. This
// overload allocates nothing, which the forked child relies on.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one request (head and Content-Length body) from `fd` into `buf`, which may hold bytes
// of the next request afterwards; the request path, or nothing when the peer closed.
bool ReadRequest(int fd, std::string& buf, std::string* path) {
  size_t head_end;
  // Searches before it receives, because the previous call may have left a whole request in `buf`.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, head_end);
  size_t body_len = 0;
  std::string lower = Lower(head);
  size_t cl = lower.find("\r\ncontent-length:");
  // Lowercasing keeps every offset, so a position found in `lower` is valid in `head`. The
  // searched text is 17 characters with its CRLF, and strtoull skips the space before the digits.
  if (cl != std::string::npos) body_len = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
  // The head, the 4-byte blank-line marker and the body must all be there: a head of 100 bytes and
  // a body of 12 need 116.
  while (buf.size() < head_end + 4 + body_len) {
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  std::string target = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  *path = target.substr(0, target.find('?'));
  buf.erase(0, head_end + 4 + body_len);
  return true;
}

std::string Head(size_t content_length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(content_length) + "\r\n\r\n";
}

// A body of `size` bytes that starts like a matrix reply (so that a reader has begun decoding
// when it is cut) and goes on with JSON white space.
std::string FaultBody(int64_t size) {
  // The opening is 60 bytes, so a size of 4096 adds 4036 spaces. The array is never closed, and a
  // size under 60 is met by the resize, which cuts the opening.
  std::string body = R"({"status":"success","data":{"resultType":"matrix","result":[)";
  if (static_cast<int64_t>(body.size()) < size) {
    body.append(static_cast<size_t>(size) - body.size(), ' ');
  }
  body.resize(static_cast<size_t>(size));
  return body;
}

}  // namespace

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kNone:
      return "none";
    case Fault::kKilledMidBody:
      return "server killed mid-body";
    case Fault::kStallAfterHeaders:
      return "stall after headers";
    case Fault::kStallAfterHalfBody:
      return "stall after half the body";
    case Fault::kReset:
      return "connection reset";
    case Fault::kOversized:
      return "reply of 10x the response limit";
    case Fault::kNeverEnding:
      return "reply that never ends";
    case Fault::kTrickle:
      return "slow server at 1 byte/s";
    case Fault::kNoAnswer:
      return "no answer";
  }
  return "?";
}

// Picks a fixed reply by exact path, without a query string. The range reply has two series of
// eight samples 60 s apart, whatever range was asked for; an unlisted path gets a success with an
// empty list.
std::string CannedReply(const std::string& path) {
  if (path == "/api/v1/query_range") {
    return R"({"status":"success","data":{"resultType":"matrix","result":[)"
           R"({"metric":{"__name__":"up","job":"api","instance":"a:80"},"values":[)"
           R"([1700000000,"1"],[1700000060,"1"],[1700000120,"0"],[1700000180,"1"],)"
           R"([1700000240,"1"],[1700000300,"1"],[1700000360,"1"],[1700000420,"1"]]},)"
           R"({"metric":{"__name__":"up","job":"db","instance":"b:80"},"values":[)"
           R"([1700000000,"1"],[1700000060,"1"],[1700000120,"1"],[1700000180,"1"],)"
           R"([1700000240,"0"],[1700000300,"1"],[1700000360,"1"],[1700000420,"1"]]}]}})";
  }
  if (path == "/api/v1/query") {
    return R"({"status":"success","data":{"resultType":"scalar","result":[4,"2"]}})";
  }
  if (path == "/api/v1/status/buildinfo") {
    return R"({"status":"success","data":{"version":"2.42.0","revision":"x","branch":"main"}})";
  }
  if (path == "/api/v1/labels") {
    return R"({"status":"success","data":["__name__","instance","job"]})";
  }
  return R"({"status":"success","data":[]})";
}

FaultServer::FaultServer(Fault fault, int64_t body_size) : fault_(fault), body_size_(body_size) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Port 0 lets the kernel choose, and getsockname reads the choice back, so servers can run side
  // by side without agreeing on ports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 1024) != 0) {
    throw std::runtime_error(std::string("fault server: ") + std::strerror(errno));
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Made before the child's watcher or the accept thread starts, as both poll its read end.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("fault server: pipe");
  if (fault_ == Fault::kKilledMidBody) {
    StartKilledChild();
  } else {
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
}

FaultServer::~FaultServer() { Stop(); }

// The child serves one request with async-signal-safe calls only: it reads the request head,
// sends the headers and half the body, tells the parent, and waits to be killed. The parent
// closes its copy of the listening socket, so later connections are refused.
void FaultServer::StartKilledChild() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("fault server: pipe");
  // Both strings are built before the fork. The child of a threaded process may find the
  // allocator's lock held by a thread that no longer exists, so it must not allocate.
  const std::string head = Head(static_cast<size_t>(body_size_));
  const std::string half = FaultBody(body_size_).substr(0, static_cast<size_t>(body_size_ / 2));
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fault server: fork");
  if (pid == 0) {
    ::close(ready[0]);
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    char buf[4096];
    // A sliding window over the last four bytes, so the blank line is found even when one recv
    // ends in "\r\n" and the next begins with "\r\n".
    char last4[4] = {0, 0, 0, 0};
    bool head_done = false;
    while (fd >= 0 && !head_done) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n && !head_done; ++i) {
        last4[0] = last4[1];
        last4[1] = last4[2];
        last4[2] = last4[3];
        last4[3] = buf[i];
        head_done = last4[0] == '\r' && last4[1] == '\n' && last4[2] == '\r' && last4[3] == '\n';
      }
    }
    if (head_done) {
      SendAll(fd, head.data(), head.size());
      SendAll(fd, half.data(), half.size());
      // Sent after the half body, so the parent does not start its countdown to the kill before
      // the data has been handed to the kernel.
      char c = 'r';
      [[maybe_unused]] ssize_t w = ::write(ready[1], &c, 1);
    }
    // Keeps the socket open with the body unfinished; the kernel closes it when SIGKILL arrives. A
    // child whose accept or read failed waits here too, and is killed the same way.
    for (;;) ::pause();
  }
  child_ = pid;
  ::close(ready[1]);
  ::close(listen_fd_);
  // Tells Stop that this descriptor is already closed.
  listen_fd_ = -1;
  // Waits for the child's byte or for the stop pipe, so a child that never got a request is ended
  // as well. The waitpid after the kill reaps it, leaving no zombie.
  killer_ = std::thread([this, fd = ready[0]] {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    if (p[0].revents & POLLIN) {
      requests_.fetch_add(1);
      cv_.notify_all();
      // Gives the client a moment to receive the headers and half body before the connection
      // breaks.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    ::close(fd);
  });
}

void FaultServer::AcceptLoop() {
  for (;;) {
    // Polling the pipe beside the socket lets Stop end a wait that has no time limit.
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN) || stopping_.load()) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Stop takes the thread list under the same mutex.
    std::lock_guard<std::mutex> lock(mu_);
    conn_threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Waits up to `d` for the client to close or reset the connection, and records the time when it
// does. False means that the time ran out, the server is stopping or poll failed, so callers also
// use it as a pause that can be cut short.
bool FaultServer::WaitPeerClose(int fd, std::chrono::milliseconds d) {
  // A fixed end point, so that interruptions and stray bytes do not lengthen the wait.
  auto end = Clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || stopping_.load()) return false;
    pollfd p[2] = {{fd, POLLIN | POLLRDHUP, 0}, {stop_pipe_[0], POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN)) return false;
    if (n == 0) continue;
    char tmp[4096];
    // Readable may mean data or a close, and recv tells them apart: 0 is an orderly close, and an
    // error such as ECONNRESET counts as one too. MSG_DONTWAIT keeps a false wake-up from blocking
    // past the deadline.
    ssize_t r = ::recv(fd, tmp, sizeof(tmp), MSG_DONTWAIT);
    if (r > 0) continue;  // a pipelined byte: not a close
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    std::lock_guard<std::mutex> lock(mu_);
    peer_closes_.push_back(Clock::now());
    cv_.notify_all();
    return true;
  }
}

// Handles one connection until the fault has been played or the client leaves, then closes the
// socket.
void FaultServer::Serve(int fd) {
  std::string buf, path;
  // Stands for no limit in practice: these waits end with the client's close or with Stop.
  constexpr auto kForever = std::chrono::hours(24);
  while (!stopping_.load() && ReadRequest(fd, buf, &path)) {
    requests_.fetch_add(1);
    cv_.notify_all();
    const std::string body = FaultBody(body_size_);
    const size_t half = static_cast<size_t>(body_size_ / 2);
    // Set just by the fault-free case, so every other fault gives up its connection after one
    // request.
    bool keep = false;
    switch (fault_) {
      case Fault::kNone: {
        std::string reply = CannedReply(path);
        keep = SendAll(fd, Head(reply.size()) + reply);
        break;
      }
      // The forked child plays this fault, and no accept thread runs for it; the label completes
      // the switch.
      case Fault::kKilledMidBody:
        break;
      case Fault::kStallAfterHeaders:
        // The headers promise the full body, so the client goes on waiting for bytes that do not
        // come.
        if (SendAll(fd, Head(body.size()))) WaitPeerClose(fd, kForever);
        break;
      case Fault::kStallAfterHalfBody:
        if (SendAll(fd, Head(body.size())) && SendAll(fd, body.data(), half)) {
          WaitPeerClose(fd, kForever);
        }
        break;
      case Fault::kReset: {
        // Linger on with a time of 0 makes the close below send a reset instead of an orderly end,
        // which the client sees as "connection reset by peer".
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        break;
      }
      case Fault::kOversized:
        if (SendAll(fd, Head(body.size()))) {
          // Sent in pieces so that a stop is noticed between them: 100000 bytes go out as 65536
          // and then 34464.
          for (size_t off = 0; off < body.size() && !stopping_.load(); off += 65536) {
            if (!SendAll(fd, body.data() + off, std::min<size_t>(65536, body.size() - off))) {
              break;
            }
          }
          // Holds the connection open after the last byte, so that it is the client who ends it.
          WaitPeerClose(fd, kForever);
        }
        break;
      case Fault::kNeverEnding: {
        std::string start = R"({"status":"success","data":{"resultType":"matrix","result":[)";
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked"
            "\r\n\r\n";
        // Frames a string as one HTTP chunk with its size in hexadecimal: the 60-byte opening goes
        // out as "3c", CRLF, the text, CRLF. The zero-size chunk that would end the reply is never
        // sent.
        auto chunk = [](const std::string& s) {
          char len[32];
          std::snprintf(len, sizeof(len), "%zx\r\n", s.size());
          return std::string(len) + s + "\r\n";
        };
        if (!SendAll(fd, head + chunk(start))) break;
        std::string piece;
        // Each element ends in a comma, so repeated pieces continue the same JSON array. 64
        // elements of 51 bytes make a chunk of 3264 bytes.
        for (int i = 0; i < 64; ++i) {
          piece += R"({"metric":{"job":"x"},"values":[[1700000000,"1"]]},)";
        }
        // Until the peer goes away or the server stops, 10 ms apart.
        for (;;) {
          if (!SendAll(fd, chunk(piece))) break;
          if (WaitPeerClose(fd, std::chrono::milliseconds(10)) || stopping_.load()) break;
        }
        break;
      }
      case Fault::kTrickle:
        if (SendAll(fd, Head(body.size()))) {
          for (size_t i = 0; i < body.size(); ++i) {
            if (!SendAll(fd, body.data() + i, 1)) break;
            // Paces the bytes one second apart and, in the same call, notices a client that has
            // given up.
            if (WaitPeerClose(fd, std::chrono::seconds(1)) || stopping_.load()) break;
          }
        }
        break;
      case Fault::kNoAnswer:
        // Sends nothing at all. The close recorded here is what the cancel case measures its stop
        // latency from.
        WaitPeerClose(fd, kForever);
        break;
    }
    if (!keep) break;
  }
  ::close(fd);
}

// Returns whether the count reached n in time; a count already there returns at once. Requests are
// counted once fully read, before any part of the reply is sent.
bool FaultServer::WaitForRequests(int64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.load() >= n; });
}

// Returns a copy made under the lock, as connection threads may still be appending.
std::vector<FaultServer::Clock::time_point> FaultServer::PeerCloses() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peer_closes_;
}

bool FaultServer::WaitForPeerCloses(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return peer_closes_.size() >= n; });
}

void FaultServer::Stop() {
  // The first call does the work and later ones return, so the destructor can follow an explicit
  // Stop.
  if (stopping_.exchange(true)) return;
  char c = 's';
  // Nobody reads this byte, so the pipe stays readable and wakes each thread that polls it, now or
  // later.
  [[maybe_unused]] ssize_t w = ::write(stop_pipe_[1], &c, 1);
  // Joined before the connection threads are collected, so that no new one can be added after the
  // swap.
  if (accept_thread_.joinable()) accept_thread_.join();
  if (killer_.joinable()) killer_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Moved out so that the joins happen without the mutex. A connection thread may need it in
    // WaitPeerClose to record a close, and joining while holding it would deadlock.
    threads.swap(conn_threads_);
  }
  for (auto& t : threads) t.join();
  // Closed after the joins, since the threads poll these descriptors until they end.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

}  // namespace tarnix::testing
