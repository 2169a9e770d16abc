// The HTTP client: a round tripper (the middleware chain around a transport) plus an overall
// request time-out and the redirect policy (at most 10 redirects in a row; each redirected
// request passes the whole chain again). Failures come back as base::URLError
// ("<Method> \"<url>\": <cause>") around the typed transport error. Thread-safe: one client
// serves concurrent requests; a response body is read by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/format.h"
#include "base/result.h"
#include "httpclient/http.h"

namespace tarnix::httpclient {

class Transport;

class Client {
 public:
  Client() = default;
  Client(RoundTripperSharedPtr transport, base::Duration timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}

  // Sends the request, following redirects. The caller must close the response body.
  Result<ResponsePtr> Do(Request req);
  Result<ResponsePtr> Get(const base::Context& ctx, std::string_view url);
  Result<ResponsePtr> Post(const base::Context& ctx, std::string_view url,
                           std::string_view content_type, std::string body);

  const RoundTripperSharedPtr& transport() const { return transport_; }
  void set_transport(RoundTripperSharedPtr t) { transport_ = std::move(t); }
  base::Duration timeout() const { return timeout_; }
  void set_timeout(base::Duration t) { timeout_ = t; }
  // The transport at the bottom of the chain, when the client was made by the provider.
  const std::shared_ptr<Transport>& base_transport() const { return base_transport_; }
  void set_base_transport(std::shared_ptr<Transport> t) { base_transport_ = std::move(t); }

 private:
  // Do for a request already placed where the response will keep it.
  Result<ResponsePtr> Send(std::shared_ptr<Request> sent);

  RoundTripperSharedPtr transport_;
  base::Duration timeout_{0};
  std::shared_ptr<Transport> base_transport_;
};
using ClientSharedPtr = std::shared_ptr<Client>;

// The error of a request that ran past the client's time-out; it is a timeout and wraps the
// failure the time-out caused and base::DeadlineExceeded().
class ClientTimeoutError : public base::ErrorImpl {
 public:
  ClientTimeoutError(std::string message, base::Error cause)
      : ErrorImpl(std::move(message)), cause_(std::move(cause)) {}
  std::vector<base::Error> Unwrap() const override;
  bool Timeout() const override { return true; }

 private:
  base::Error cause_;
};

}  // namespace tarnix::httpclient
