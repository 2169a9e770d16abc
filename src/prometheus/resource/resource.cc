/*
 * Relays calls to the Prometheus API and shapes the replies for the host. Execute buffers a whole
 * reply and decodes it; GetSuggestions turns a JSON body into a label lookup and sends that
 * through Execute; ExecuteSearch forwards a successful reply piece by piece through a sender.
 * Upstream requests go out through the shared prom_client_. Upstream status codes are passed on as
 * data, not turned into errors.
 */
#include "prometheus/resource/resource.h"

#include <string>

#include "base/http_header.h"
#include "base/net_error.h"
#include "prometheus/client/utils.h"
#include "prometheus/models/options.h"
#include "prometheus/resource/gzip_body.h"

namespace tarnix::prometheus::resource {
namespace {

using backend::CallResourceRequest;
using backend::CallResourceResponse;
using backend::HTTPHeaders;

// These headers describe the body as it came over the wire. Once it is decoded, Content-Length
// would give the compressed size, and Content-Encoding would tell the host to decode plain bytes
// again.
void DropBodyHeaders(HTTPHeaders& headers) {
  headers.erase("Content-Encoding");
  headers.erase("Content-Length");
  headers.erase("Transfer-Encoding");
}

std::string FirstValue(const httpclient::Header& header, std::string_view name) {
  return header.Get(name);
}

// Closes the upstream body when the call is done with it.
struct BodyCloser {
  httpclient::Response* res;
  ~BodyCloser() {
    if (res != nullptr && res->body) res->body->Close();
  }
};

}  // namespace

base::Result<ResourceSharedPtr> Resource::New(httpclient::ClientSharedPtr http_client,
                                              const config::DataSourceInstanceSettings& settings,
                                              log::LoggerSharedPtr logger) {
  TARNIX_ASSIGN_OR_RETURN(models::PromOptions options, models::ParsePromOptions(settings));
  auto prom_client = std::make_shared<const client::Client>(
      std::move(http_client), options.http_method, settings.url, std::string());
  return std::make_shared<Resource>(std::move(prom_client), std::move(logger));
}

base::Result<CallResourceResponse> Resource::Execute(const base::Context& ctx,
                                                     const CallResourceRequest& req) const {
  log_->Debug("Sending resource query", "URL", req.url);
  base::Result<httpclient::ResponsePtr> sent = prom_client_->QueryResource(ctx, req);
  if (!sent.ok()) return errors::Errorf("error querying resource: %v", sent.error());
  httpclient::ResponsePtr res = std::move(sent).value();
  // Declared after res, so it is destroyed first and closes the body on every return below while
  // the response still exists.
  BodyCloser closer{res.get()};

  CallResourceResponse out;
  out.status = res->status_code;
  out.headers = res->header.map();
  // Done after the upstream headers are copied, so these values replace upstream ones under the
  // same keys.
  if (std::string cache = req.GetHTTPHeader(kCacheHeader); !cache.empty()) {
    out.headers[std::string(kCacheHeader)] = {"y"};
    out.headers["Cache-Control"] = {cache};
  }
  if (res->body) {
    base::Result<std::string> body =
        client::Decode(FirstValue(res->header, "Content-Encoding"), *res->body, log_);
    if (!body.ok()) return body.error();
    out.body = std::move(body).value();
  }
  DropBodyHeaders(out.headers);
  return out;
}

base::Result<CallResourceResponse> Resource::GetSuggestions(const base::Context& ctx,
                                                            const CallResourceRequest& req) const {
  base::Result<SuggestionRequest> parsed = ParseSuggestionRequest(req.body);
  if (!parsed.ok()) {
    return errors::Errorf("error unmarshalling suggestion request: %v", parsed.error());
  }
  TARNIX_ASSIGN_OR_RETURN(SuggestionLookup lookup, BuildSuggestionLookup(*parsed, *log_));

  // Starts from an empty request: only the plugin context and the cache header come from the
  // host's call. Execute sees that cache header and marks the lookup's reply too.
  CallResourceRequest lookup_req;
  lookup_req.plugin_context = req.plugin_context;
  lookup_req.path = lookup.path;
  lookup_req.url = lookup.url;
  // Both lookup endpoints answer GET, and not every server accepts POST for them; the
  // parameters are in the URL either way.
  lookup_req.method = "GET";
  if (std::string cache = req.GetHTTPHeader(kCacheHeader); !cache.empty()) {
    lookup_req.headers[std::string(kCacheHeader)] = {cache};
  }
  return Execute(ctx, lookup_req);
}

base::Error Resource::ExecuteSearch(const base::Context& ctx, const CallResourceRequest& req,
                                    backend::CallResourceResponseSender& sender) const {
  log_->Debug("Sending search resource query", "URL", req.url);
  CallResourceRequest search = req;
  // Drops the header in any letter case, so that no second spelling stands beside the gzip value
  // set below. erase returns the next iterator, which keeps the loop valid.
  for (auto it = search.headers.begin(); it != search.headers.end();) {
    it = base::EqualFoldAscii(it->first, "Accept-Encoding") ? search.headers.erase(it)
                                                            : std::next(it);
  }
  search.headers["Accept-Encoding"] = {"gzip"};

  base::Result<httpclient::ResponsePtr> sent = prom_client_->QueryResource(ctx, search);
  if (!sent.ok()) return errors::Errorf("error querying search resource: %v", sent.error());
  httpclient::ResponsePtr res = std::move(sent).value();
  BodyCloser closer{res.get()};

  HTTPHeaders headers = res->header.map();
  DropBodyHeaders(headers);

  // Moving the body out leaves res->body null, so closer skips it and body_closer does the
  // closing. A missing body becomes an empty one, so the read loops need no null check.
  httpclient::BodyPtr body = std::move(res->body);
  if (!body) body = httpclient::StringBody("");
  if (base::EqualFoldAscii(FirstValue(res->header, "Content-Encoding"), "gzip")) {
    base::Result<httpclient::BodyPtr> gz = NewGzipBody(std::move(body));
    if (!gz.ok()) {
      return errors::Errorf("error creating gzip reader for search response: %v", gz.error());
    }
    body = std::move(gz).value();
  }
  // Holds a reference to the variable, so it closes the body that is read below, wrapped or not.
  struct Closer {
    httpclient::BodyPtr& b;
    ~Closer() {
      if (b) b->Close();
    }
  } body_closer{body};

  if (res->status_code != 200) {
    std::string data;
    std::string buf(kSearchChunkSize, '\0');
    while (data.size() < kMaxSearchErrorBody) {
      // The last read is cut to the room left: with 1040000 bytes held, want is 8576 instead of
      // 16384, so data never exceeds the limit.
      size_t want = std::min(buf.size(), kMaxSearchErrorBody - data.size());
      httpclient::ReadResult r = body->Read(buf.data(), want);
      data.append(buf.data(), r.n);
      if (!r.err.ok()) {
        if (errors::Is(r.err, base::Eof())) break;
        return errors::Errorf("error reading search error response: %v", r.err);
      }
    }
    CallResourceResponse out;
    out.status = res->status_code;
    out.headers = std::move(headers);
    out.body = std::move(data);
    return sender.Send(out);
  }

  headers["Content-Type"] = {"application/x-ndjson; charset=utf-8"};
  CallResourceResponse first;
  first.status = 200;
  first.headers = std::move(headers);
  // Status and headers go out before the first chunk; from here on a failure can no longer change
  // the status.
  if (base::Error err = sender.Send(first); !err.ok()) return err;

  CallResourceResponse chunk;
  chunk.body.resize(kSearchChunkSize);
  base::Error read_err;
  for (;;) {
    chunk.body.resize(kSearchChunkSize);
    httpclient::ReadResult r = body->Read(chunk.body.data(), chunk.body.size());
    // Bytes are sent before the error is looked at, since one read can bring both the last data
    // and the end of the stream.
    if (r.n > 0) {
      chunk.body.resize(r.n);
      if (base::Error err = sender.Send(chunk); !err.ok()) return err;
    }
    if (!r.err.ok()) {
      read_err = r.err;
      break;
    }
  }
  // An ended context takes precedence over whatever error stopped the reads. Any other broken
  // stream is only logged, and the call returns no error.
  if (ctx.Done()) return ctx.Err();
  if (!errors::Is(read_err, base::Eof())) {
    log_->Warn("Search stream ended with a transport error", "err", read_err.Message());
  }
  return base::Error();
}

}  // namespace tarnix::prometheus::resource
