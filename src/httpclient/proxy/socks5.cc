/*
 * Builds a connection through a SOCKS5 proxy in layers: DialTcp opens a non-blocking socket,
 * TLSHandshake can put TLS on it, and Socks5Connect speaks the proxy protocol over a Stream that
 * wraps the two. Socket steps that would block go through WaitFd, which takes an absolute deadline
 * and a context, so steps given the same deadline share the time left instead of restarting it.
 * Ownership moves along: DialTcp closes the sockets it gives up on, TLSHandshake frees only its
 * SSL object on failure and leaves the descriptor to the caller, and Stream closes whatever has
 * not been released.
 */
#include "httpclient/proxy/socks5.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/net_error.h"

namespace tarnix::httpclient::proxy {

namespace {

using std::chrono::milliseconds;

// The poll time-out that ends at `deadline` (-1: none), rounded up to whole milliseconds.
int PollMillis(Clock::time_point deadline) {
  // Tested first because the clamp below would turn this value into a finite time-out of INT_MAX
  // milliseconds.
  if (deadline == Clock::time_point::max()) return -1;
  // With 0.3 ms left this gives 1; rounding down would give 0 and make WaitFd spin until the
  // deadline. A deadline already past gives a negative count, which the clamp makes 0 because poll
  // takes a negative time-out as endless.
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// An event descriptor that becomes readable when a context ends (through its AfterFunc). The
// callback may run on another thread after the waker is gone, so it shares the descriptor
// through a cell that the destructor empties before closing it.
class ContextWaker {
 public:
  explicit ContextWaker(const base::Context& ctx) : cell_(std::make_shared<Cell>()) {
    cell_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cell_->fd < 0) return;
    std::shared_ptr<Cell> cell = cell_;
    unregister_ = ctx.AfterFunc([cell] {
      std::lock_guard<std::mutex> lock(cell->mu);
      uint64_t one = 1;
      // The descriptor is tested under the lock because the destructor stores -1 there; otherwise
      // a late callback could write into an unrelated descriptor that has reused the number.
      if (cell->fd >= 0) (void)!::write(cell->fd, &one, sizeof one);
    });
  }
  ~ContextWaker() {
    // Empty when eventfd failed, as nothing was registered then. A callback that is already
    // running is harmless: the lock makes its write and the close below take turns.
    if (unregister_) unregister_();
    std::lock_guard<std::mutex> lock(cell_->mu);
    if (cell_->fd >= 0) ::close(cell_->fd);
    cell_->fd = -1;
  }
  ContextWaker(const ContextWaker&) = delete;
  ContextWaker& operator=(const ContextWaker&) = delete;

  // -1 when no descriptor could be made.
  int fd() const { return cell_->fd; }

 private:
  struct Cell {
    std::mutex mu;
    // Guarded by mu once the callback is registered.
    int fd = -1;
  };
  std::shared_ptr<Cell> cell_;
  base::CancelFunc unregister_;
};

// Waits for `events` on fd until the deadline or the end of ctx.
base::Error WaitFd(int fd, short events, Clock::time_point deadline, const base::Context& ctx) {
  // Both conditions are tested before polling, so even a ready socket is not reported once the
  // context has ended or the deadline has passed. When both hold, the context's error is the one
  // returned.
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  if (Clock::now() >= deadline) return base::IoDeadlineExceeded();
  ContextWaker waker(ctx);
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int r = ::poll(p, waker.fd() >= 0 ? 2 : 1, PollMillis(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoErr(errno);
    }
    // POLLERR and POLLHUP count as ready too, though they were not asked for: the caller's next
    // socket or SSL call, or its SO_ERROR query, then finds the actual error.
    if (r > 0 && p[0].revents != 0) return base::Error();
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    // Reaching the end of the loop body without returning means another poll, for example when the
    // deadline lies further off than the INT_MAX milliseconds one poll can cover.
    if (Clock::now() >= deadline) return base::IoDeadlineExceeded();
  }
}

// Splits without checking either part: "proxy:1080" gives "proxy" and "1080", "[::1]:1080" gives
// "::1" and "1080", and "[::1]" fails for lack of a port. An empty host or port still returns
// true, and the outputs stay untouched on false.
bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string::npos || end + 1 >= address.size() || address[end + 1] != ':') {
      return false;
    }
    *host = address.substr(1, end - 1);
    *port = address.substr(end + 2);
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  return true;
}

// Takes the oldest queued OpenSSL error and drops the rest. The queue belongs to the thread, so
// leftovers could make a later SSL_get_error on another connection report a failure that is not
// its own.
std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "handshake failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

// ---- Stream ----------------------------------------------------------------------------------

Stream::~Stream() {
  // SSL_set_fd does not hand the socket to the SSL object, so SSL_free leaves it open and it needs
  // its own close.
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

// The socket and the TLS state are released separately; whoever passes on a TLS connection must
// take both, or the destructor destroys the half left behind.
int Stream::ReleaseFd() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

SSL* Stream::ReleaseSsl() {
  SSL* s = ssl_;
  ssl_ = nullptr;
  return s;
}

base::Error Stream::Wait(short events) { return WaitFd(fd_, events, deadline_, ctx_); }

// On an error part of the data may have been sent already, so the stream cannot be used to repeat
// the message.
base::Error Stream::WriteAll(const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    if (ssl_) {
      // After a wait the loop calls again with the same pointer and length, as OpenSSL requires
      // when a write is retried.
      int n = SSL_write(ssl_, p, static_cast<int>(len));
      if (n > 0) {
        p += n;
        len -= static_cast<size_t>(n);
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_WRITE) {
        TARNIX_RETURN_IF_ERROR(Wait(POLLOUT));
      } else if (e == SSL_ERROR_WANT_READ) {
        // TLS may have to read a protocol message before it can go on writing, so the direction to
        // wait for comes from SSL_get_error and not from the operation.
        TARNIX_RETURN_IF_ERROR(Wait(POLLIN));
      } else {
        return errors::New("write: " + SslErrorText());
      }
    } else {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it the process would get
      // SIGPIPE.
      ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL);
      if (n > 0) {
        p += n;
        len -= static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        TARNIX_RETURN_IF_ERROR(Wait(POLLOUT));
      } else {
        return Error::Make<base::SyscallError>("write", base::ErrnoErr(errno));
      }
    }
  }
  return base::Error();
}

// Takes exactly `len` bytes and leaves later ones in the socket or the SSL object, which matters
// after the SOCKS reply, where the target's own data begins. A close before `len` bytes gives Eof
// even if some have arrived.
base::Error Stream::ReadFull(void* data, size_t len) {
  char* p = static_cast<char*>(data);
  while (len > 0) {
    if (ssl_) {
      int n = SSL_read(ssl_, p, static_cast<int>(len));
      if (n > 0) {
        p += n;
        len -= static_cast<size_t>(n);
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ) {
        TARNIX_RETURN_IF_ERROR(Wait(POLLIN));
      } else if (e == SSL_ERROR_WANT_WRITE) {
        TARNIX_RETURN_IF_ERROR(Wait(POLLOUT));
      } else if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) {
        // A TLS close notification and a failure of the socket underneath are both reported as
        // Eof; clearing the queue keeps their details from reaching the next SSL call.
        ERR_clear_error();
        return base::Eof();
      } else {
        return errors::New("read: " + SslErrorText());
      }
    } else {
      ssize_t n = ::recv(fd_, p, len, 0);
      if (n > 0) {
        p += n;
        len -= static_cast<size_t>(n);
      } else if (n == 0) {
        return base::Eof();
      } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        TARNIX_RETURN_IF_ERROR(Wait(POLLIN));
      } else {
        return Error::Make<base::SyscallError>("read", base::ErrnoErr(errno));
      }
    }
  }
  return base::Error();
}

// ---- TCP and TLS -------------------------------------------------------------------------------

Result<int> DialTcp(const base::Context& ctx, const std::string& address,
                    Clock::time_point deadline, base::Duration keep_alive) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return Error::Make<base::NetOpError>(
        "dial", "tcp", address, errors::New("address " + address + ": missing port in address"));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    bool not_found = rc == EAI_NONAME || rc == EAI_NODATA;
    return Error::Make<base::NetOpError>(
        "dial", "tcp", address,
        Error::Make<base::DnsError>(host, not_found ? "no such host" : gai_strerror(rc), not_found,
                                    false));
  }
  // Keeps the latest failure only; it is returned when none of the resolved addresses could be
  // connected.
  base::Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::Make<base::SyscallError>("socket", base::ErrnoErr(errno));
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS) {
      last = Error::Make<base::SyscallError>("connect", base::ErrnoErr(errno));
      ::close(fd);
      continue;
    }
    if (r != 0) {
      // A deadline or context that has ended would fail the remaining addresses as well, so this
      // gives up the whole dial instead of trying the next one.
      if (base::Error err = WaitFd(fd, POLLOUT, deadline, ctx); !err.ok()) {
        ::close(fd);
        freeaddrinfo(res);
        return Error::Make<base::NetOpError>("dial", "tcp", address, err);
      }
      // Becoming writable only says that the attempt is over. SO_ERROR holds its outcome, such as
      // ECONNREFUSED, and in that case the next address is tried.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = Error::Make<base::SyscallError>("connect", base::ErrnoErr(soerr));
        ::close(fd);
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Cut to whole seconds: 1500 ms gives 1, and anything below one second gives 0 and leaves
    // keep-alive unset.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count();
    if (secs > 0) {
      int idle = static_cast<int>(secs);
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    }
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  if (last.ok()) last = errors::New("no suitable address found");
  return Error::Make<base::NetOpError>("dial", "tcp", address, last);
}

Result<SSL*> TLSHandshake(const base::Context& ctx, SSL_CTX* ctx_ssl, int fd,
                          const std::string& server_name, Clock::time_point deadline) {
  SSL* ssl = SSL_new(ctx_ssl);
  if (!ssl) return errors::New("tls: " + SslErrorText());
  SSL_set_fd(ssl, fd);
  if (!server_name.empty()) {
    SSL_set_tlsext_host_name(ssl, server_name.c_str());
    in6_addr ip6;
    in_addr ip4;
    // An IP literal is compared with the certificate's IP address entries, a name with its DNS
    // names. Whether a mismatch ends the handshake depends on the verify mode set in ctx_ssl.
    if (inet_pton(AF_INET, server_name.c_str(), &ip4) == 1 ||
        inet_pton(AF_INET6, server_name.c_str(), &ip6) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str());
    } else {
      SSL_set1_host(ssl, server_name.c_str());
    }
  }
  for (;;) {
    int r = SSL_connect(ssl);
    if (r == 1) return ssl;
    int e = SSL_get_error(ssl, r);
    base::Error err;
    if (e == SSL_ERROR_WANT_READ) {
      err = WaitFd(fd, POLLIN, deadline, ctx);
    } else if (e == SSL_ERROR_WANT_WRITE) {
      err = WaitFd(fd, POLLOUT, deadline, ctx);
    } else {
      // Read before SSL_free destroys it; it tells a rejected certificate from other handshake
      // failures. The error text is fetched in both cases, which also empties the error queue.
      long verify = SSL_get_verify_result(ssl);
      std::string text = SslErrorText();
      SSL_free(ssl);
      if (verify != X509_V_OK) {
        return Error::Make<base::CertificateError>(
            base::CertificateError::Reason::kVerification,
            std::string("tls: failed to verify certificate: x509: ") +
                X509_verify_cert_error_string(verify));
      }
      return errors::New("tls: " + text);
    }
    if (!err.ok()) {
      SSL_free(ssl);
      return err;
    }
  }
}

// ---- SOCKS5 ------------------------------------------------------------------------------------

std::string Socks5ReplyText(int code) {
  switch (code) {
    case 0:
      return "succeeded";
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown code: " + std::to_string(code);
  }
}

base::Error Socks5Connect(Stream& s, const std::string& address,
                          const std::optional<SocksAuth>& auth) {
  std::string host, port_text;
  if (!SplitHostPort(address, &host, &port_text)) {
    return errors::New("address " + address + ": missing port in address");
  }
  char* end = nullptr;
  // The test of `end` refuses "80x", and the range test must come before the port is cut to two
  // bytes: 70000 would otherwise go out as 4464.
  long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return errors::New("unexpected port " + port_text);
  }
  // Greeting: offer "no authentication" and, with credentials, username/password.
  std::vector<unsigned char> hello = {5, 1, 0};
  // The bytes are the version, the number of methods, then the methods themselves: 0 for none, 2
  // for username/password.
  if (auth) hello = {5, 2, 0, 2};
  TARNIX_RETURN_IF_ERROR(s.WriteAll(hello.data(), hello.size()));
  unsigned char choice[2];
  TARNIX_RETURN_IF_ERROR(s.ReadFull(choice, 2));
  if (choice[0] != 5)
    return errors::New("unexpected protocol version " + std::to_string(choice[0]));
  if (choice[1] == 0xff) return errors::New("no acceptable authentication methods");
  if (choice[1] == 2) {
    if (!auth) return errors::New("unsupported authentication method 2");
    // Each length travels in a single byte, so 256 would wrap to 0. An empty password is allowed
    // and sent with length 0.
    if (auth->username.empty() || auth->username.size() > 255 || auth->password.size() > 255) {
      return errors::New("invalid username/password");
    }
    // User "ab" with password "c" is sent as 1, 2, 'a', 'b', 1, 'c'. The leading 1 is the version
    // of this sub-negotiation, not of SOCKS, and the answer must repeat it.
    std::vector<unsigned char> up = {1, static_cast<unsigned char>(auth->username.size())};
    up.insert(up.end(), auth->username.begin(), auth->username.end());
    up.push_back(static_cast<unsigned char>(auth->password.size()));
    up.insert(up.end(), auth->password.begin(), auth->password.end());
    TARNIX_RETURN_IF_ERROR(s.WriteAll(up.data(), up.size()));
    unsigned char status[2];
    TARNIX_RETURN_IF_ERROR(s.ReadFull(status, 2));
    if (status[0] != 1) return errors::New("invalid username/password version");
    if (status[1] != 0) return errors::New("username/password authentication failed");
  } else if (choice[1] != 0) {
    return errors::New("unsupported authentication method " + std::to_string(choice[1]));
  }
  // CONNECT request.
  std::vector<unsigned char> req = {5, 1, 0};
  in_addr ip4;
  in6_addr ip6;
  if (inet_pton(AF_INET, host.c_str(), &ip4) == 1) {
    req.push_back(1);
    auto* b = reinterpret_cast<unsigned char*>(&ip4);
    req.insert(req.end(), b, b + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &ip6) == 1) {
    req.push_back(4);
    auto* b = reinterpret_cast<unsigned char*>(&ip6);
    req.insert(req.end(), b, b + 16);
  } else {
    if (host.size() > 255) return errors::New("FQDN too long");
    req.push_back(3);
    req.push_back(static_cast<unsigned char>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // High byte first: port 443 is sent as 1, 187.
  req.push_back(static_cast<unsigned char>(port >> 8));
  req.push_back(static_cast<unsigned char>(port & 0xff));
  TARNIX_RETURN_IF_ERROR(s.WriteAll(req.data(), req.size()));
  // The reply's length depends on its address type, the fourth byte, so the fixed part is read
  // alone first.
  unsigned char head[4];
  TARNIX_RETURN_IF_ERROR(s.ReadFull(head, 4));
  if (head[0] != 5) return errors::New("unexpected protocol version " + std::to_string(head[0]));
  if (head[1] != 0) return errors::New("unknown error " + Socks5ReplyText(head[1]));
  if (head[2] != 0) return errors::New("non-zero reserved field");
  size_t addr_len = 0;
  switch (head[3]) {
    case 1:
      addr_len = 4;
      break;
    case 4:
      addr_len = 16;
      break;
    case 3: {
      unsigned char n;
      TARNIX_RETURN_IF_ERROR(s.ReadFull(&n, 1));
      addr_len = n;
      break;
    }
    default:
      return errors::New("unknown address type " + std::to_string(head[3]));
  }
  // The proxy's bound address and two port bytes are not used, but they must be consumed (6 bytes
  // for IPv4), or the caller would take them for the first data from the target.
  std::vector<unsigned char> rest(addr_len + 2);
  return s.ReadFull(rest.data(), rest.size());
}

}  // namespace tarnix::httpclient::proxy
