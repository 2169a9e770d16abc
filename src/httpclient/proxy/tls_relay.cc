/*
 * Lets code that expects a plain socket use a TLS connection. Relay makes a socket pair, returns
 * one end and starts a thread in which Run copies bytes between the other end and the TLS
 * connection. From then on that thread owns the SSL object, the TLS socket and its end of the
 * pair, and releases them when it leaves its loop. When Relay fails it has already released what
 * it was given, so the caller must not touch `fd` or `ssl` after the call in either case.
 */
#include "httpclient/proxy/tls_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/net_error.h"

namespace tarnix::httpclient::proxy {

using base::Error;
using base::Result;

namespace {

// Pumps bytes between the local end of the pair and the TLS connection, until either side
// closes or `stop_fd` is readable.
void Run(int local, int fd, SSL* ssl, int stop_fd) {
  std::vector<char> out;  // from local, waiting to go into TLS
  size_t out_off = 0;
  char buf[16384];
  bool tls_wants_write = false;
  bool local_open = true;
  for (;;) {
    // Deliver everything TLS has decrypted already.
    for (;;) {
      // Reading goes on until OpenSSL wants more input, because bytes already held inside the SSL
      // object do not make `fd` readable and poll could sleep on them. This needs `fd` to be
      // non-blocking.
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        const char* p = buf;
        size_t left = static_cast<size_t>(n);
        while (left > 0) {
          ssize_t w = ::send(local, p, left, MSG_NOSIGNAL);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) goto done;
          p += w;
          left -= static_cast<size_t>(w);
        }
        continue;
      }
      int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_READ) break;
      if (e == SSL_ERROR_WANT_WRITE) {
        tls_wants_write = true;
        break;
      }
      goto done;  // closed or failed
    }
    // Push pending outgoing bytes.
    while (out_off < out.size()) {
      int n = SSL_write(ssl, out.data() + out_off, static_cast<int>(out.size() - out_off));
      if (n > 0) {
        out_off += static_cast<size_t>(n);
        continue;
      }
      int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_WRITE) {
        tls_wants_write = true;
        break;
      }
      if (e == SSL_ERROR_WANT_READ) break;
      goto done;
    }
    if (out_off == out.size()) {
      out.clear();
      out_off = 0;
      tls_wants_write = false;
      if (!local_open) goto done;
    }
    pollfd p[3];
    p[0] = {fd, static_cast<short>(POLLIN | (tls_wants_write ? POLLOUT : 0)), 0};
    p[1] = {local, static_cast<short>(out.empty() && local_open ? POLLIN : 0), 0};
    p[2] = {stop_fd, POLLIN, 0};
    int r = ::poll(p, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      goto done;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(local, buf, sizeof buf, 0);
      if (n > 0) {
        out.assign(buf, buf + n);
        out_off = 0;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        local_open = false;
        if (out.empty()) goto done;
      }
    }
    // When POLLIN is set as well, the loop goes round once more so that SSL_read can fetch the
    // peer's last data.
    if (p[0].revents & (POLLHUP | POLLERR) && !(p[0].revents & POLLIN)) goto done;
    if (p[2].revents & POLLIN) goto done;  // the owner is being destroyed
  }
done:
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  ::close(local);
}

}  // namespace

Result<int> TLSRelayGroup::Relay(int fd, SSL* ssl) {
  int sv[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    // Saved first, since the two cleanup calls may change errno.
    int e = errno;
    SSL_free(ssl);
    ::close(fd);
    return Error::Make<base::SyscallError>("socketpair", base::ErrnoErr(e));
  }
  Error err =
      threads_.Start([local = sv[1], fd, ssl](int stop_fd) { Run(local, fd, ssl, stop_fd); });
  if (!err.ok()) {
    SSL_free(ssl);
    ::close(fd);
    ::close(sv[0]);
    ::close(sv[1]);
    return err;
  }
  // The caller owns this end, which is in blocking mode; closing it makes the relay thread finish.
  return sv[0];
}

size_t TLSRelayGroup::Threads() const { return threads_.Threads(); }

}  // namespace tarnix::httpclient::proxy
