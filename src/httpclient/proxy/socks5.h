// A SOCKS5 client (RFC 1928, CONNECT only) with username/password authentication (RFC 1929),
// over a byte stream to the proxy: a plain TCP socket or a TLS connection. Also the
// connection primitives the secure proxy dialer builds on (TCP connect with deadline, TLS
// client handshake; tls_relay.h exposes the resulting TLS stream as a plain socket). Streams
// are used by one thread at a time; the functions are thread-safe.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace tarnix::httpclient::proxy {

using base::Error;
using base::Result;

using Clock = std::chrono::steady_clock;

// A non-blocking socket, optionally with TLS on top, read and written with a deadline and
// the dial context's cancellation.
class Stream {
 public:
  Stream(int fd, SSL* ssl, Clock::time_point deadline, base::Context ctx)
      : fd_(fd), ssl_(ssl), deadline_(deadline), ctx_(std::move(ctx)) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  base::Error WriteAll(const void* data, size_t len);
  base::Error ReadFull(void* data, size_t len);
  // Hands over the socket and TLS state; the stream no longer closes them.
  int ReleaseFd();
  SSL* ReleaseSsl();
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }

 private:
  // Waits until the socket is ready for `events`; "i/o timeout" past the deadline.
  base::Error Wait(short events);

  int fd_;
  SSL* ssl_;
  Clock::time_point deadline_;
  base::Context ctx_;
};

// Connects a non-blocking TCP socket to host:port before the deadline (keep-alive period in
// seconds, 0 to leave it off). Errors are base::NetOpError("dial", "tcp", address, ...).
Result<int> DialTcp(const base::Context& ctx, const std::string& address,
                    Clock::time_point deadline, base::Duration keep_alive);

// Runs the TLS client handshake on `fd` with `ctx_ssl`, verifying `server_name`.
Result<SSL*> TLSHandshake(const base::Context& ctx, SSL_CTX* ctx_ssl, int fd,
                          const std::string& server_name, Clock::time_point deadline);

struct SocksAuth {
  std::string username;
  std::string password;
};

// Negotiates authentication and CONNECTs to `address` (host:port; names are resolved by the
// proxy). Reply failures read "unknown error <reply text>" ("connection refused", ...).
base::Error Socks5Connect(Stream& stream, const std::string& address,
                          const std::optional<SocksAuth>& auth);

// The text of a SOCKS5 reply code ("general SOCKS server failure", ..., "unknown code: N").
std::string Socks5ReplyText(int code);

}  // namespace tarnix::httpclient::proxy
