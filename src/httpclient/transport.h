// Transport: the innermost round tripper, built on libcurl. Each transport owns a pool of
// connections shared by its requests (a curl share of connections, DNS entries and TLS
// sessions, plus a free list of curl handles) and is made with all of its options, which do
// not change afterwards. A response body is read by pull, on the reader's thread (see
// internal/exchange.h). RoundTrip, CloseIdleConnections and ConnectionsOpened are
// thread-safe; a response body is read by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "httpclient/proxy_env.h"
#include "httpclient/round_tripper.h"
#include "httpclient/tls_config.h"
#include "httpclient/transport_options.h"

namespace tarnix::httpclient {

namespace internal {
struct TransportState;
}

class Transport : public RoundTripper {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The options the transport was made with.
  const TransportOptions& options() const;

  Result<ResponsePtr> RoundTrip(Request& req) override;

  // Closes the idle pooled connections.
  void CloseIdleConnections();
  // The number of connections this transport has opened so far.
  int64_t ConnectionsOpened() const;

 private:
  std::shared_ptr<internal::TransportState> state_;
};

// The platform defaults: proxy from the environment, 30 s connect time-out and keep-alive,
// HTTP/2 attempted, 100 idle connections, 90 s idle time-out, 10 s TLS handshake time-out,
// 1 s expect-continue time-out, no per-host limits and no response-header time-out.
TransportOptions DefaultTransportOptions();

// The process-wide shared transport, made with DefaultTransportOptions(). Its options are
// fixed, so no dialer (the secure SOCKS proxy's) can be put into it.
Transport& DefaultTransport();

}  // namespace tarnix::httpclient
