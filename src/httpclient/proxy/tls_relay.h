// TLSRelayGroup: exposes TLS connections (to the secure SOCKS proxy) as plain connected
// sockets that the transport can use like any other. Each relay pumps bytes between the TLS
// connection and one end of a socket pair on a thread of its own, until either side closes.
// The group owns those threads (internal/relay_threads.h): an ended relay is joined when the
// next one ends or starts, and destroying the group stops and joins every relay.
// Thread-safe; must not be destroyed by one of its own relays.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

#include "base/result.h"
#include "httpclient/internal/relay_threads.h"

namespace tarnix::httpclient::proxy {

class TLSRelayGroup {
 public:
  // Takes over the TLS connection (fd + ssl; both are released by the relay, or here on
  // failure) and returns the caller's end of a connected socket pair.
  base::Result<int> Relay(int fd, SSL* ssl);

  // The relays running or ended but not yet joined.
  size_t Threads() const;

 private:
  internal::RelayThreads threads_;
};

}  // namespace tarnix::httpclient::proxy
