// The Prometheus HTTP API client of one data source: turns a parsed query into range, instant
// and exemplar requests and passes the host's resource calls through. Requests are sent with
// the configured method ("GET" puts the parameters in the URL, "POST" form-encodes them in the
// body) below the path of the data source URL. The caller owns each returned response and must
// close its body.
//
// This header also makes the rest of the client's interface visible: the transport options of
// a data source and its two middlewares (transport_options.h, middlewares.h) and the small
// shared helpers (utils.h).
//
// Thread-safety: a Client is immutable after construction and shared by all concurrent queries
// and resource calls of its data source; the HTTP client underneath is thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "backend/records.h"
#include "base/context.h"
#include "base/result.h"
#include "httpclient/client.h"
#include "httpclient/http.h"
#include "prometheus/client/middlewares.h"
#include "prometheus/client/transport_options.h"
#include "prometheus/client/utils.h"
#include "prometheus/models/query.h"

namespace tarnix::prometheus::client {

inline constexpr std::string_view kRangeQueryPath = "api/v1/query_range";
inline constexpr std::string_view kInstantQueryPath = "api/v1/query";
inline constexpr std::string_view kExemplarQueryPath = "api/v1/query_exemplars";

class Client {
 public:
  // `doer` sends the requests; `method` is "GET" or "POST" (compared upper-cased); `base_url`
  // is the data source URL; `query_timeout`, when not empty, is sent verbatim as the "timeout"
  // parameter of range and instant queries.
  Client(httpclient::ClientSharedPtr doer, std::string method, std::string base_url,
         std::string query_timeout);

  // "api/v1/query_range" with "query", "start", "end", "step" (the step-aligned range) and
  // the optional "timeout".
  base::Result<httpclient::ResponsePtr> QueryRange(const base::Context& ctx,
                                                   const models::Query& q) const;
  // "api/v1/query" with "query", "time" (the unaligned end) and the optional "timeout".
  base::Result<httpclient::ResponsePtr> QueryInstant(const base::Context& ctx,
                                                     const models::Query& q) const;
  // "api/v1/query_exemplars" with "query", "start", "end" (the step-aligned range).
  base::Result<httpclient::ResponsePtr> QueryExemplars(const base::Context& ctx,
                                                       const models::Query& q) const;
  // The host's resource path below the base path, with the host's raw query string. A host GET
  // stays GET; with method GET, body parameters of the host request join the query string.
  // The first "Accept-Encoding" value of the host request is passed on.
  base::Result<httpclient::ResponsePtr> QueryResource(
      const base::Context& ctx, const backend::CallResourceRequest& req) const;

  const std::string& method() const { return method_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& query_timeout() const { return query_timeout_; }

 private:
  base::Result<httpclient::ResponsePtr> Fetch(const base::Context& ctx, std::string_view path,
                                              const httpclient::QueryValues& params) const;

  httpclient::ClientSharedPtr doer_;
  std::string method_;
  std::string base_url_;
  std::string query_timeout_;
};
using ClientSharedPtr = std::shared_ptr<Client>;
using ClientConstSharedPtr = std::shared_ptr<const Client>;

// The URL of `path` below the path of `base_url` ("." and ".." resolved, one "/" between the
// parts, duplicate slashes removed); the base URL's query string is kept. Fails with the URL
// parser's error.
base::Result<httpclient::URL> JoinURL(std::string_view base_url, std::string_view path);

// Seconds since the Unix epoch as a plain decimal with the fewest digits that read back to the
// same double ("1700000000", "1700000000.5").
std::string FormatUnixSeconds(base::Time t);
// The step in seconds printed the same way ("20", "0.5", "3600").
std::string FormatStepSeconds(base::Duration step);

}  // namespace tarnix::prometheus::client
