#include "httpclient/transport.h"

#include <chrono>

#include "httpclient/exchange_recorder.h"
#include "httpclient/header_fields.h"
#include "httpclient/internal/exchange.h"
#include "httpclient/internal/transport_state.h"
#include "httpclient/redirect.h"

namespace tarnix::httpclient {

Transport::Transport(TransportOptions options)
    : state_(std::make_shared<internal::TransportState>(std::move(options))) {}

Transport::~Transport() = default;

const TransportOptions& Transport::options() const { return state_->options; }

namespace {

// The exchange itself, without the recorder look-up.
class DirectSend : public RoundTripper {
 public:
  explicit DirectSend(const std::shared_ptr<internal::TransportState>& state) : state_(state) {}
  Result<ResponsePtr> RoundTrip(Request& req) override {
    auto ex = std::make_unique<internal::Exchange>(state_, req);
    TARNIX_ASSIGN_OR_RETURN(ResponsePtr resp, ex->Start());
    resp->body = std::make_unique<internal::ExchangeBody>(std::move(ex));
    return resp;
  }

 private:
  const std::shared_ptr<internal::TransportState>& state_;
};

}  // namespace

Result<ResponsePtr> Transport::RoundTrip(Request& req) {
  if (req.cross_origin_redirect) {
    // Whatever middleware added a credential of the first origin, it does not leave here.
    RemoveCredentialHeaders(req.header);
    req.header.Del("Host");
    req.host.clear();
  }
  // Nothing is sent when a header field could split or forge header lines.
  TARNIX_RETURN_IF_ERROR(CheckHeaderFields(req));
  // The recorder of the call, if any, sees the request exactly as it is sent.
  DirectSend send(state_);
  if (ExchangeRecorder* recorder = ExchangeRecorderFromContext(req.context)) {
    return recorder->Record(req, send);
  }
  return send.RoundTrip(req);
}

void Transport::CloseIdleConnections() {
  // Destroys the free handle pairs (and the connections that only they hold).
  state_->pool.CloseIdle();
}

int64_t Transport::ConnectionsOpened() const { return state_->pool.ConnectionsOpened(); }

TransportOptions DefaultTransportOptions() {
  TransportOptions o;
  o.proxy = ProxyFromEnvironment;
  o.dial_timeout = std::chrono::seconds(30);
  o.keep_alive = std::chrono::seconds(30);
  o.force_attempt_http2 = true;
  o.max_idle_conns = 100;
  o.idle_conn_timeout = std::chrono::seconds(90);
  o.tls_handshake_timeout = std::chrono::seconds(10);
  o.expect_continue_timeout = std::chrono::seconds(1);
  return o;
}

Transport& DefaultTransport() {
  static Transport* t = new Transport(DefaultTransportOptions());
  return *t;
}

}  // namespace tarnix::httpclient
