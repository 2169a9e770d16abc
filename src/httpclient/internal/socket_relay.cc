#include "httpclient/internal/socket_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/net_error.h"

namespace tarnix::httpclient::internal {

using base::Error;
using base::Result;

namespace {

// How long the splice waits for curl's connection to its listener.
constexpr int kAcceptWindowMillis = 30000;

// Pumps bytes both ways between two connected sockets until either side ends or `stop_fd` is
// readable.
void Pump(int a, int b, int stop_fd) {
  char buf[32 * 1024];
  pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool done = (p[2].revents & POLLIN) != 0;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        done = true;
        break;
      }
      const char* q = buf;
      while (n > 0) {
        ssize_t w = ::send(p[1 - i].fd, q, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          done = true;
          break;
        }
        q += w;
        n -= w;
      }
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
}

}  // namespace

// Makes a socket for curl that connects to a one-shot loopback listener whose accepted end is
// joined to `dialed`; rewrites `addr` to the listener. Only the connection from the socket's
// own port is accepted.
Result<int> SpliceDialed(RelayThreads& threads, int dialed, struct curl_sockaddr* addr) {
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    int e = errno;
    ::close(dialed);
    return Error::Make<base::SyscallError>("socket", base::ErrnoErr(e));
  }
  socklen_t len = sizeof lo;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&lo), sizeof lo) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&lo), &len) != 0) {
    int e = errno;
    ::close(listener);
    ::close(dialed);
    return Error::Make<base::SyscallError>("listen", base::ErrnoErr(e));
  }
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in mine{};
  mine.sin_family = AF_INET;
  mine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t mlen = sizeof mine;
  if (client < 0 || ::bind(client, reinterpret_cast<sockaddr*>(&mine), sizeof mine) != 0 ||
      ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &mlen) != 0) {
    int e = errno;
    if (client >= 0) ::close(client);
    ::close(listener);
    ::close(dialed);
    return Error::Make<base::SyscallError>("bind", base::ErrnoErr(e));
  }
  uint16_t own_port = mine.sin_port;
  Error started = threads.Start([listener, dialed, own_port](int stop_fd) {
    int accepted = -1;
    for (int tries = 0; tries < 16 && accepted < 0; ++tries) {
      // curl connects at once; a connection that has not come within kAcceptWindow will not.
      pollfd p[2] = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(p, 2, kAcceptWindowMillis) <= 0 || (p[1].revents & POLLIN)) break;
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (peer.sin_port == own_port && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        accepted = fd;
      } else {
        ::close(fd);
      }
    }
    ::close(listener);
    if (accepted < 0) {
      ::close(dialed);
      return;
    }
    int one = 1;
    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Pump(accepted, dialed, stop_fd);
  });
  if (!started.ok()) {
    ::close(client);
    ::close(listener);
    ::close(dialed);
    return started;
  }
  std::memcpy(&addr->addr, &lo, sizeof lo);
  addr->addrlen = sizeof lo;
  addr->family = AF_INET;
  addr->socktype = SOCK_STREAM;
  addr->protocol = IPPROTO_TCP;
  return client;
}

}  // namespace tarnix::httpclient::internal
