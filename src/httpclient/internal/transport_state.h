// TransportState: what one transport shares with its exchanges: the options it was made with,
// the pump threads of dialled connections, its connection pool and its per-host slots.
// Exchanges hold it by shared pointer, so it lives until the last response body of the
// transport is closed. The options are immutable; the rest is thread-safe.
#pragma once

#include "httpclient/internal/handle_pool.h"
#include "httpclient/internal/host_slots.h"
#include "httpclient/internal/relay_threads.h"
#include "httpclient/transport_options.h"

namespace tarnix::httpclient::internal {

struct TransportState {
  explicit TransportState(TransportOptions opts) : options(std::move(opts)) {}

  // Destroyed in reverse order: the pool closes its connections first, then the splice pumps
  // and the dialer's relays (owned by the options' dialer) are stopped and joined.
  const TransportOptions options;
  RelayThreads relays;
  HandlePool pool;
  HostSlots slots;
};

}  // namespace tarnix::httpclient::internal
