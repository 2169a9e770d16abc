// The resource executor of a Prometheus data source: passes the host's resource calls through
// to the Prometheus API (status, headers and decoded body of the reply go back to the host),
// builds label-name and label-value lookups from a suggestions request, and streams the replies
// of search calls back to the host chunk by chunk as they arrive.
//
// Thread-safety: a Resource is immutable after construction and shared by all concurrent
// resource calls of its data source. A search call streams on the calling thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "backend/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "httpclient/client.h"
#include "log/log.h"
#include "prometheus/client/client.h"
#include "prometheus/resource/suggestions.h"

namespace tarnix::prometheus::resource {

// Largest body piece of one streamed search reply.
inline constexpr size_t kSearchChunkSize = 16384;
// Bytes of a failed search reply that are read and passed on.
inline constexpr size_t kMaxSearchErrorBody = 1048576;
// The host header that asks for caching of a reply.
inline constexpr std::string_view kCacheHeader = "X-Orvella-Cache";

class Resource;
using ResourceSharedPtr = std::shared_ptr<Resource>;

class Resource {
 public:
  // A resource executor for the data source `settings`, sending through `http_client` with the
  // data source's method and URL and no query timeout. Fails with the error of the data source
  // options parser.
  static base::Result<ResourceSharedPtr> New(httpclient::ClientSharedPtr http_client,
                                             const config::DataSourceInstanceSettings& settings,
                                             log::LoggerSharedPtr logger);

  Resource(client::ClientConstSharedPtr client, log::LoggerSharedPtr logger)
      : prom_client_(std::move(client)), log_(std::move(logger)) {}

  // Generic pass-through: the reply's status, its headers without "Content-Encoding",
  // "Content-Length" and "Transfer-Encoding", and its body decoded. A request carrying
  // "X-Orvella-Cache" gets back "X-Orvella-Cache: y" and "Cache-Control" with the request's
  // value. Fails with "error querying resource: %v" or the decoder's error.
  base::Result<backend::CallResourceResponse> Execute(
      const base::Context& ctx, const backend::CallResourceRequest& req) const;

  // Label names or the values of one label, restricted by the metric names of the request's
  // queries and its filters. The lookup is always sent with GET. Fails with
  // "error unmarshalling suggestion request: %v" and the errors of BuildSuggestionLookup and
  // Execute.
  base::Result<backend::CallResourceResponse> GetSuggestions(
      const base::Context& ctx, const backend::CallResourceRequest& req) const;

  // Sends the search call with "Accept-Encoding: gzip" and streams the reply: for status 200 a
  // header-only response (content type "application/x-ndjson; charset=utf-8") followed by the
  // decompressed body in pieces of at most kSearchChunkSize bytes as they arrive; for any other
  // status one response with at most kMaxSearchErrorBody bytes of the body. Fails with
  // "error querying search resource: %v", "error creating gzip reader for search response: %v",
  // "error reading search error response: %v", the context's error, or the sender's error.
  base::Error ExecuteSearch(const base::Context& ctx, const backend::CallResourceRequest& req,
                            backend::CallResourceResponseSender& sender) const;

  const client::Client& client() const { return *prom_client_; }

 private:
  client::ClientConstSharedPtr prom_client_;
  log::LoggerSharedPtr log_;
};

}  // namespace tarnix::prometheus::resource
