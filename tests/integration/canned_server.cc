/*
 * Serves canned replies over non-blocking loopback sockets from a fixed set of threads, each with
 * its own epoll instance. Each instance watches the shared listening socket and a shared eventfd,
 * and a connection stays for life with the loop that accepted it, so its buffers need no lock.
 * Received bytes gather in `in`, TakeRequest turns complete requests into replies in `out`, and
 * the loop sends what the socket takes. Across threads the loops share just the atomic counters
 * and the stop flag. Stop sets the flag before it signals the eventfd, and closes the shared
 * descriptors after the joins.
 */
#include "integration/canned_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "integration/fault_server.h"

namespace tarnix::testing {

namespace {

// One connection's buffers: `in` holds bytes not yet parsed, perhaps half a request or several,
// and `out` holds reply bytes the socket has not yet taken.
struct Conn {
  int fd = -1;
  std::string in;
  std::string out;
};

// The reply to the first complete request in `in` (removed from it), or nothing when the
// request is not complete yet.
bool TakeRequest(std::string& in, std::string* reply) {
  size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  size_t body_len = 0;
  // Each step lands on the CRLF before a header line, so the name starts at pos + 2 and its value
  // at pos + 17, the 15 characters of "content-length:" further on. With no headers the first CRLF
  // is head_end itself and the body length stays 0.
  for (size_t pos = in.find("\r\n"); pos < head_end; pos = in.find("\r\n", pos + 2)) {
    if (strncasecmp(in.c_str() + pos + 2, "content-length:", 15) == 0) {
      body_len = std::strtoull(in.c_str() + pos + 17, nullptr, 10);
      break;
    }
  }
  // The 4 is the blank-line marker: a head ending at 100 with a 12-byte body needs 116 bytes.
  // Until then `in` is left untouched, and the parse starts afresh when more arrives.
  if (in.size() < head_end + 4 + body_len) return false;
  size_t sp1 = in.find(' ');
  size_t sp2 = in.find(' ', sp1 + 1);
  std::string target = in.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string body = CannedReply(target.substr(0, target.find('?')));
  *reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  // Bytes after this request stay in front, so a pipelined request is found by the caller's next
  // call.
  in.erase(0, head_end + 4 + body_len);
  return true;
}

}  // namespace

CannedServer::CannedServer(int threads) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The port is left at 0, so the kernel picks a free one; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 4096) != 0) {
    throw std::runtime_error(std::string("canned server: ") + std::strerror(errno));
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (int i = 0; i < threads; ++i) {
    int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    // EPOLLEXCLUSIVE keeps one incoming connection from waking every loop that watches the
    // listening socket.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = listen_fd_;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, listen_fd_, &ev);
    epoll_event sev{};
    // Level-triggered and never read, so one write to the eventfd stays visible to all loops.
    sev.events = EPOLLIN;
    sev.data.fd = stop_fd_;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, stop_fd_, &sev);
    epfds_.push_back(epfd);
  }
  for (int epfd : epfds_) threads_.emplace_back([this, epfd] { Loop(epfd); });
}

CannedServer::~CannedServer() { Stop(); }

void CannedServer::Loop(int epfd) {
  // Owned by this thread alone; what is left when the loop ends is closed at the bottom.
  std::map<int, std::unique_ptr<Conn>> conns;
  auto close_conn = [&](int fd) {
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);
    open_.fetch_sub(1);
  };
  epoll_event events[256];
  while (!stopping_.load()) {
    int n = ::epoll_wait(epfd, events, 256, 1000);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == stop_fd_) continue;
      if (fd == listen_fd_) {
        for (;;) {
          // Accepts until the call fails, which on this non-blocking socket also covers a
          // connection another loop took first.
          int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) break;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          auto conn = std::make_unique<Conn>();
          conn->fd = c;
          conns[c] = std::move(conn);
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.fd = c;
          ::epoll_ctl(epfd, EPOLL_CTL_ADD, c, &ev);
          connections_.fetch_add(1);
          open_.fetch_add(1);
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn& conn = *it->second;
      bool closed = false;
      if (events[i].events & EPOLLIN) {
        char buf[16384];
        for (;;) {
          ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
          if (r > 0) {
            conn.in.append(buf, static_cast<size_t>(r));
            continue;
          }
          // A return of 0 is the peer's close. EAGAIN means the socket is drained for now, and
          // EINTR retries on the next line.
          if (r == 0 || (errno != EAGAIN && errno != EINTR)) closed = true;
          if (r < 0 && errno == EINTR) continue;
          break;
        }
        std::string reply;
        while (TakeRequest(conn.in, &reply)) {
          conn.out += reply;
          requests_.fetch_add(1);
        }
      }
      if (events[i].events & (EPOLLHUP | EPOLLERR)) closed = true;
      // A partial send drops just the bytes that were taken; on EAGAIN the rest waits in `out` for
      // EPOLLOUT.
      while (!closed && !conn.out.empty()) {
        ssize_t w = ::send(fd, conn.out.data(), conn.out.size(), MSG_NOSIGNAL);
        if (w > 0) {
          conn.out.erase(0, static_cast<size_t>(w));
        } else if (w < 0 && errno == EINTR) {
          continue;
        } else if (w < 0 && errno == EAGAIN) {
          break;
        } else {
          closed = true;
        }
      }
      if (closed) {
        close_conn(fd);
        continue;
      }
      epoll_event ev{};
      // EPOLLOUT is asked for just while output is pending. An idle socket is nearly always
      // writable, so asking for it constantly would make epoll_wait return at once and spin.
      ev.events = EPOLLIN | EPOLLRDHUP | (conn.out.empty() ? 0u : EPOLLOUT);
      ev.data.fd = fd;
      ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
    }
  }
  while (!conns.empty()) close_conn(conns.begin()->first);
}

void CannedServer::Stop() {
  // The exchange lets the first call alone do the teardown, so the destructor may follow an
  // explicit Stop.
  if (stopping_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(stop_fd_, &one, sizeof(one));
  // The loops still use the epoll, listening and event descriptors until they are joined, so the
  // closes must come after.
  for (auto& t : threads_) t.join();
  for (int epfd : epfds_) ::close(epfd);
  ::close(listen_fd_);
  ::close(stop_fd_);
}

}  // namespace tarnix::testing
