// The "response-limit" middleware and its context override.
#include <atomic>
#include <cstdlib>

#include "config/config.h"
#include "httpclient/default_middlewares.h"
#include "log/log.h"

namespace tarnix::httpclient {

namespace {

const base::ContextKey<int64_t> responseLimitOverrideKey("httpclient.response-limit-override");

// An unset, unparsable or non-positive value gives 0, which the middleware takes as no limit from
// this source.
int64_t EnvResponseLimit() {
  const char* v = std::getenv("OV_DATAPROXY_RESPONSE_LIMIT");
  if (!v) return 0;
  auto parsed = config::ParseDecimalInt64(v);
  if (!parsed || *parsed < 1) return 0;
  return *parsed;
}

// A limited body that logs its first limit failure.
class ResponseLimitBody : public Body {
 public:
  ResponseLimitBody(BodyPtr body, base::Context ctx, int64_t limit, std::string ds_uid,
                    std::string ds_name)
      : body_(std::move(body)),
        ctx_(std::move(ctx)),
        limit_(limit),
        ds_uid_(std::move(ds_uid)),
        ds_name_(std::move(ds_name)) {}
  // Passes data and error through unchanged; the limit itself is enforced by the MaxBytesReader
  // inside body_.
  ReadResult Read(char* buf, size_t len) override {
    ReadResult r = body_->Read(buf, len);
    // exchange comes last in the condition, so warned_ flips on a limit error alone and repeated
    // reads after it log nothing more.
    if (!r.err.ok() && errors::Is(r.err, ErrBodyTooLarge()) && !warned_.exchange(true)) {
      log::DefaultLogger()->FromContext(ctx_)->Warn("downstream response body exceeded limit",
                                                    "datasource_uid", ds_uid_, "datasource_name",
                                                    ds_name_, "limit_bytes", limit_);
    }
    return r;
  }
  Error Close() override { return body_->Close(); }

 private:
  BodyPtr body_;
  base::Context ctx_;
  int64_t limit_;
  std::string ds_uid_;
  std::string ds_name_;
  std::atomic<bool> warned_{false};
};

std::string LabelOr(const std::map<std::string, std::string>& labels, const char* key) {
  auto it = labels.find(key);
  return it == labels.end() ? "" : it->second;
}

}  // namespace

base::Context WithResponseLimit(const base::Context& ctx, int64_t limit) {
  return ctx.With(responseLimitOverrideKey, limit);
}

// 0 stands for no override, so an override of 0 or less cannot switch a limit off; the middleware
// falls through to the next source.
int64_t ResponseLimitFromContext(const base::Context& ctx) {
  const int64_t* v = ctx.Value(responseLimitOverrideKey);
  return v ? *v : 0;
}

MiddlewareConstSharedPtr ResponseLimitMiddleware(int64_t limit) {
  return NamedMiddlewareFunc(
      std::string(kResponseLimitMiddlewareName),
      [limit](const Options& opts, RoundTripperSharedPtr next) -> RoundTripperSharedPtr {
        // Read once when the middleware is built around next, not per request; the inner function
        // captures copies that concurrent requests can share.
        int64_t env_limit = EnvResponseLimit();
        std::string ds_uid = LabelOr(opts.labels, "datasource_uid");
        std::string ds_name = LabelOr(opts.labels, "datasource_name");
        return MakeRoundTripper(
            [limit, env_limit, ds_uid, ds_name, next](Request& req) -> Result<ResponsePtr> {
              // The first positive value wins: context override, configuration in the context,
              // environment, then the limit given to the middleware. With no override,
              // configuration 0, environment 500 and limit 1000, effective is 500.
              int64_t effective = ResponseLimitFromContext(req.context);
              if (effective <= 0) {
                effective = config::OrvellaConfigFromContext(req.context).ResponseLimit();
              }
              if (effective <= 0) effective = env_limit;
              if (effective <= 0) effective = limit;
              if (effective < 1) return next->RoundTrip(req);
              TARNIX_ASSIGN_OR_RETURN(ResponsePtr resp, next->RoundTrip(req));
              // A 101 response has switched protocols, so what follows is no longer an ordinary
              // HTTP body and stays unwrapped.
              if (resp && resp->status_code != 101 && resp->body) {
                // The wrapper sits outside MaxBytesReader so that it sees the reader's
                // ErrBodyTooLarge; the same effective value goes into the log.
                resp->body = std::make_unique<ResponseLimitBody>(
                    MaxBytesReader(std::move(resp->body), effective), req.context, effective,
                    ds_uid, ds_name);
              }
              return resp;
            });
      });
}

}  // namespace tarnix::httpclient
