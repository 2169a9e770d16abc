/*
 * Supplies the middlewares that prepare outgoing HTTP requests and interpret their results, plus
 * body wrappers that limit or count bytes. A middleware is a factory: given the options and the
 * next round tripper, it returns a round tripper that does its work around next->RoundTrip, or
 * next itself when there is nothing to do. The Request travels by reference, so header changes
 * reach the later stages and remain after the call. Basic authentication and configured headers
 * are withheld once a redirect has left the first origin.
 */
#include "httpclient/default_middlewares.h"

#include <cctype>
#include <cstdlib>

#include "base/format.h"
#include "config/buildinfo.h"
#include "config/error_source.h"
#include "config/useragent.h"
#include "httpclient/client_trace.h"
#include "log/log.h"
#include "tracing/instrumentation.h"
#include "tracing/propagation.h"
#include "tracing/setup.h"

namespace tarnix::httpclient {

MiddlewareList DefaultMiddlewares() {
  return {
      TracingMiddleware(nullptr), DataSourceMetricsMiddleware(), BasicAuthenticationMiddleware(),
      CustomHeadersMiddleware(),  UserAgentMiddleware(),         ContextualMiddleware(),
      ErrorSourceMiddleware(),    ResponseLimitMiddleware(0),
  };
}

// ---- Tracing ---------------------------------------------------------------------------------

MiddlewareConstSharedPtr TracingMiddleware(tracing::TracerSharedPtr tracer) {
  return NamedMiddlewareFunc(
      std::string(kTracingMiddlewareName),
      [given = std::move(tracer)](const Options& opts,
                                  RoundTripperSharedPtr next) -> RoundTripperSharedPtr {
        // Resolved when the chain is built, not when the middleware is created, so a default
        // tracer installed in between is still picked up.
        tracing::TracerSharedPtr tracer = given ? given : tracing::DefaultTracer();
        auto labels = opts.labels;
        return MakeRoundTripper([tracer, labels, next](Request& req) -> Result<ResponsePtr> {
          tracing::HTTPHeaderListCarrier carrier(req.header.map());
          auto [ctx, span] = tracing::StartHTTPClientSpan(req.context, tracer, labels, carrier);
          base::Context outer = req.context;
          if (span && span->IsRecording()) {
            // Connection phases become events of this span (no sub-spans, no headers).
            auto trace = std::make_shared<ClientTrace>();
            // The hook keeps its own copy of the span, because it is called from further down the
            // chain through the context and not from here.
            trace->on_response_headers = [span = span](const ClientTraceTimings& t) {
              // Fractional milliseconds: 1500 microseconds are recorded as 1.5.
              auto ms = [](base::Duration d) {
                return std::chrono::duration<double, std::milli>(d).count();
              };
              span->AddEvent("http.connection", {{"reused", t.reused_connection}});
              if (!t.reused_connection) {
                span->AddEvent("http.dns_done", {{"elapsed_ms", ms(t.dns_done)}});
                span->AddEvent("http.connect_done", {{"elapsed_ms", ms(t.connect_done)}});
                // Zero means that no handshake took place, as with plain HTTP, so no event is
                // added.
                if (t.tls_handshake_done.count() > 0) {
                  span->AddEvent("http.tls_handshake_done",
                                 {{"elapsed_ms", ms(t.tls_handshake_done)}});
                }
              }
              span->AddEvent("http.wrote_request", {{"elapsed_ms", ms(t.wrote_request)}});
              span->AddEvent("http.first_response_byte",
                             {{"elapsed_ms", ms(t.got_first_response_byte)}});
            };
            ctx = WithClientTrace(ctx, std::move(trace));
          }
          req.context = ctx;
          Result<ResponsePtr> result = next->RoundTrip(req);
          // Restores the caller's context. The client copies it into the next request of a
          // redirect chain, which would otherwise start its span beneath this finished one and
          // inherit its hooks.
          req.context = outer;
          tracing::HTTPClientOutcome outcome;
          if (span && span->IsRecording()) {
            // Attributes of a span that records nothing are not worth building.
            outcome.method = req.method;
            outcome.url = req.url.String();
          }
          if (!result.ok()) {
            // A successful result holding a null response enters neither branch, so the outcome
            // reports no response and no error.
            outcome.error = result.error();
          } else if (*result) {
            outcome.has_response = true;
            outcome.status_code = (*result)->status_code;
            outcome.content_length = (*result)->content_length;
          }
          // The span ends when the round trip returns, so the time the caller later spends reading
          // the body is not part of it.
          tracing::EndHTTPClientSpan(span, outcome);
          return result;
        });
      });
}

// ---- Basic authentication --------------------------------------------------------------------

MiddlewareConstSharedPtr BasicAuthenticationMiddleware() {
  return NamedMiddlewareFunc(
      std::string(kBasicAuthenticationMiddlewareName),
      [](const Options& opts, RoundTripperSharedPtr next) -> RoundTripperSharedPtr {
        if (!opts.basic_auth) return next;
        // Copied because the returned round tripper outlives this call, and the options are only
        // borrowed.
        BasicAuthOptions auth = *opts.basic_auth;
        return MakeRoundTripper([auth, next](Request& req) -> Result<ResponsePtr> {
          // The credentials are the first origin's: not sent to another one after a redirect.
          if (req.cross_origin_redirect) return next->RoundTrip(req);
          // An Authorization value already on the request wins. CustomHeadersMiddleware replaces
          // headers instead, so a non-empty configured Authorization beats basic auth whichever of
          // the two runs first.
          if (req.header.Get("Authorization").empty()) req.SetBasicAuth(auth.user, auth.password);
          return next->RoundTrip(req);
        });
      });
}

// ---- Configured headers ------------------------------------------------------------------------

MiddlewareConstSharedPtr CustomHeadersMiddleware() {
  return NamedMiddlewareFunc(
      std::string(kCustomHeadersMiddlewareName),
      [](const Options& opts, RoundTripperSharedPtr next) -> RoundTripperSharedPtr {
        if (opts.header.empty()) return next;
        Header configured = opts.header;
        return MakeRoundTripper([configured, next](Request& req) -> Result<ResponsePtr> {
          // Configured headers (often secrets, and a Host) are meant for the configured
          // server: none is sent to another origin after a redirect.
          if (req.cross_origin_redirect) return next->RoundTrip(req);
          for (const auto& [name, values] : configured) {
            // The host goes into its own request field, not the header map. The comparison is
            // case-sensitive, so the configured name must have this exact form.
            if (name == "Host") {
              // A "Host" entry without a value leaves the request host alone.
              if (!values.empty()) req.host = values.front();
              continue;
            }
            // Replaces rather than adds: a request value "1" with configured values "2" and "3" is
            // sent as "2" and "3". A name configured without values removes the header.
            req.header.Del(name);
            for (const auto& v : values) req.header.Add(name, v);
          }
          return next->RoundTrip(req);
        });
      });
}

// ---- User agent --------------------------------------------------------------------------------

MiddlewareConstSharedPtr UserAgentMiddleware() {
  // Read once, when the middleware is created; requests reuse the suffix built from it.
  auto info = config::buildinfo::GetBuildInfo();
  if (!info.ok()) {
    log::DefaultLogger()->Debug(
        "failed to get plugin build info, HTTP requests will not have a user agent set", "error",
        info.error());
    // Keeps the middleware's name in the list even though it passes requests straight through.
    return NamedMiddlewareFunc(std::string(kUserAgentMiddlewareName),
                               [](const Options&, RoundTripperSharedPtr next) { return next; });
  }
  // The leading space lets it follow a host string directly: plugin "my-plugin" at version "1.2.0"
  // adds " my-plugin/1.2.0".
  std::string suffix = base::Sprintf(" %s/%s", info->plugin_id, info->version);
  return NamedMiddlewareFunc(
      std::string(kUserAgentMiddlewareName),
      [suffix](const Options&, RoundTripperSharedPtr next) -> RoundTripperSharedPtr {
        std::string without_host = "Orvella" + suffix;
        return MakeRoundTripper([suffix, without_host, next](Request& req) -> Result<ResponsePtr> {
          // "User-Agent" is the canonical name, so the map is used directly.
          auto& fields = req.header.map();
          auto it = fields.find("User-Agent");
          // A caller's own value is kept, even an empty string; only a missing header or an empty
          // value list is filled in. The host part comes from the request context, so it can
          // differ between requests.
          if (it == fields.end() || it->second.empty()) {
            config::UserAgent host = config::useragent::FromContext(req.context);
            fields["User-Agent"] = {host.IsUnknown() ? without_host : host.String() + suffix};
          }
          return next->RoundTrip(req);
        });
      });
}

// ---- Contextual middlewares --------------------------------------------------------------------

MiddlewareConstSharedPtr ContextualMiddleware() {
  return NamedMiddlewareFunc(
      std::string(kContextualMiddlewareName),
      [](const Options& opts, RoundTripperSharedPtr next) -> RoundTripperSharedPtr {
        // One immutable copy is shared by all requests, instead of copying the options for each
        // chain built below.
        auto shared_opts = std::make_shared<const Options>(opts);
        return MakeRoundTripper([shared_opts, next](Request& req) -> Result<ResponsePtr> {
          // The list belongs to the request's context, so its chain cannot be prepared in advance.
          // It is built here around the same next and used for this request alone.
          MiddlewareList list = ContextualMiddlewareFromContext(req.context);
          if (list.empty()) return next->RoundTrip(req);
          // If the chain cannot be built, the error is returned and the request is not sent.
          TARNIX_ASSIGN_OR_RETURN(RoundTripperSharedPtr rt,
                                  RoundTripperFromMiddlewares(list, next, *shared_opts));
          return rt->RoundTrip(req);
        });
      });
}

// ---- Error source ------------------------------------------------------------------------------

RoundTripperSharedPtr ErrorSourceRoundTripper(const Options&, RoundTripperSharedPtr next) {
  return MakeRoundTripper([next](Request& req) -> Result<ResponsePtr> {
    Result<ResponsePtr> result = next->RoundTrip(req);
    // Only failed round trips are reclassified. A response with an error status such as 500 is a
    // successful result here and passes unchanged.
    if (!result.ok() && config::IsDownstreamHTTPError(result.error())) {
      return config::DownstreamError(result.error());
    }
    return result;
  });
}

MiddlewareConstSharedPtr ErrorSourceMiddleware() {
  return NamedMiddlewareFunc(std::string(kErrorSourceMiddlewareName), ErrorSourceRoundTripper);
}

// ---- Label names -------------------------------------------------------------------------------

Result<std::string> SanitizeLabelName(std::string_view name) {
  if (name.empty()) return errors::New("label name cannot be empty");
  std::string out;
  // Letters and underscores stay, spaces become underscores, a digit in first position is dropped
  // and so is any other character: "1st db-name" gives "st_dbname". Bytes of non-ASCII characters
  // match no range and vanish too.
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c >= '0' && c <= '9') {
      if (i > 0) out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('_');
    }
  }
  // Reached when nothing survives, as with "--".
  if (out.empty()) return errors::Errorf("label name only contains invalid chars: %q", name);
  return out;
}

// ---- Body wrappers -----------------------------------------------------------------------------

const base::Error& ErrBodyTooLarge() {
  // One shared error object, wrapped with %w below, so that callers can recognise the condition
  // with errors::Is whatever the limit in the message.
  static const base::Error e = errors::New("http: response body too large");
  return e;
}

namespace {

// Passes on at most limit_ bytes and fails only if the body really holds more. Once a read has
// returned an error, Eof included, later reads repeat it without touching the inner body.
class MaxBytesBody : public Body {
 public:
  MaxBytesBody(BodyPtr r, int64_t limit)
      : r_(std::move(r)), remaining_bytes_(limit), limit_(limit) {}
  ReadResult Read(char* buf, size_t len) override {
    if (!err_.ok()) return {0, err_};
    if (len == 0) return {};
    // Asks for one byte beyond the allowance to tell an exact fit from an excess. With a limit of
    // 10, a 10-byte body leaves 0 remaining and the next one-byte read finds Eof; a 12-byte body
    // can return 11 bytes, which exceeds the limit.
    int64_t want = remaining_bytes_ + 1;
    if (want > 0 && static_cast<uint64_t>(want) < len) len = static_cast<size_t>(want);
    ReadResult r = r_->Read(buf, len);
    if (static_cast<int64_t>(r.n) <= remaining_bytes_) {
      remaining_bytes_ -= static_cast<int64_t>(r.n);
      err_ = r.err;
      return r;
    }
    // The surplus byte is in the caller's buffer but is not counted in n, so the caller gets
    // exactly the bytes still allowed, together with the error.
    size_t allowed = static_cast<size_t>(remaining_bytes_);
    remaining_bytes_ = 0;
    err_ = errors::Errorf("error: %w, response limit is set to: %d", ErrBodyTooLarge(), limit_);
    return {allowed, err_};
  }
  Error Close() override { return r_->Close(); }

 private:
  BodyPtr r_;
  int64_t remaining_bytes_;
  int64_t limit_;
  Error err_;
};

// Reports the number of bytes actually read, which is less than the body's size if the caller
// stops early. The report is made on Close, not at Eof, and a body destroyed without Close makes
// none.
class CountBytesBody : public Body {
 public:
  CountBytesBody(BodyPtr body, std::function<void(int64_t)> callback)
      : body_(std::move(body)), callback_(std::move(callback)) {}
  ReadResult Read(char* buf, size_t len) override {
    ReadResult r = body_->Read(buf, len);
    counter_ += static_cast<int64_t>(r.n);
    return r;
  }
  Error Close() override {
    if (callback_) {
      // Taken out of the member before it is called, so a repeated Close does not report again.
      auto cb = std::move(callback_);
      callback_ = nullptr;
      cb(counter_);
    }
    return body_->Close();
  }

 private:
  BodyPtr body_;
  std::function<void(int64_t)> callback_;
  int64_t counter_ = 0;
};

}  // namespace

BodyPtr MaxBytesReader(BodyPtr body, int64_t limit) {
  return std::make_unique<MaxBytesBody>(std::move(body), limit);
}

BodyPtr CountBytesReader(BodyPtr body, std::function<void(int64_t)> callback) {
  // Both arguments are checked here, so a missing one fails at the call that made the mistake and
  // not at the first read or close.
  if (!body) base::ThrowPanic("CountBytesReader: body is required");
  if (!callback) base::ThrowPanic("CountBytesReader: callback is required");
  return std::make_unique<CountBytesBody>(std::move(body), std::move(callback));
}

}  // namespace tarnix::httpclient
