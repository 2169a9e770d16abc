// Connection-phase hooks of one request, carried in the request context: the transport reports
// the phases of the exchange (name lookup, connect, TLS handshake, request written, first
// response byte, connection reuse) once the response headers have arrived. The tracing
// middleware records them as events of its span. Immutable once stored; thread-safe.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/format.h"

namespace tarnix::httpclient {

// Times since the start of the exchange; zero for a phase that did not happen (a reused
// connection has no lookup, connect or handshake).
struct ClientTraceTimings {
  bool reused_connection = false;
  base::Duration dns_done{0};
  base::Duration connect_done{0};
  base::Duration tls_handshake_done{0};
  base::Duration wrote_request{0};
  base::Duration got_first_response_byte{0};
};

struct ClientTrace {
  std::function<void(const ClientTraceTimings&)> on_response_headers;
};

base::Context WithClientTrace(const base::Context& ctx, std::shared_ptr<const ClientTrace> trace);
// The hooks of the request context, or nullptr.
const ClientTrace* ClientTraceFromContext(const base::Context& ctx);

}  // namespace tarnix::httpclient
