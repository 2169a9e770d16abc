// Test data source instances for the serving tests, the test plugin executable and the serving
// benchmark. A query's JSON selects what its instance does ({"mode": ...}):
//   "ok"          one small frame with the instance's serial number
//   "fail"        a failed query with a plain error
//   "downstream"  a failed query whose error is marked downstream (status left 0)
//   "cancelled"   a failed query whose error is a cancellation, with its source set to plugin
//   "panic"       a programming error in the handler
//   "slow"        waits until the call is cancelled (at most 10 s) and fails with its error
//   "http"        runs an outgoing HTTP request through the call's contextual middlewares and
//                 answers a frame with the headers it carried ("forward": true asks for header
//                 forwarding, "preset": a value put in X-Custom before the middlewares run)
// The settings' JSON {"fail": "downstream" | "plugin"} makes the factory fail. CallResource
// answers 200 with the path as body, "/cancel" fails with a cancellation. CheckHealth answers
// OK "instance <serial>".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "backend/handler.h"
#include "backend/instancemgmt.h"
#include "base/json.h"
#include "config/error_source.h"
#include "data/field.h"
#include "data/frame.h"
#include "httpclient/middleware.h"

namespace tarnix::testing_support {

inline std::atomic<int64_t>& InstanceSerial() {
  static std::atomic<int64_t> serial{0};
  return serial;
}

class TestInstance : public backend::instancemgmt::Instance,
                     public backend::QueryDataHandler,
                     public backend::CheckHealthHandler,
                     public backend::CallResourceHandler {
 public:
  explicit TestInstance(int64_t serial) : serial_(serial) {}

  base::Result<backend::QueryDataResponse> QueryData(
      const base::Context& ctx, const backend::QueryDataRequest& req) override {
    backend::QueryDataResponse resp;
    for (const backend::DataQuery& q : req.queries) {
      base::JSON model = base::JSON::object();
      if (!q.json.empty()) {
        auto parsed = base::ParseJSON(q.json);
        if (parsed.ok()) model = *parsed;
      }
      std::string mode = model.value("mode", "ok");
      backend::DataResponse& dr = resp.responses[q.ref_id];
      if (mode == "ok") {
        dr.frames.push_back(data::NewFrame(
            "result", data::NewField("instance", std::nullopt, std::vector<int64_t>{serial_})));
      } else if (mode == "fail") {
        dr.error = errors::New("query failed");
      } else if (mode == "downstream") {
        dr.error = config::DownstreamError(errors::New("server said no"));
      } else if (mode == "cancelled") {
        dr.error = base::Canceled();
        dr.error_source = config::kErrorSourcePlugin;
      } else if (mode == "panic") {
        base::ThrowPanic("boom");
      } else if (mode == "slow") {
        ctx.WaitFor(std::chrono::seconds(10));
        if (!ctx.Err().ok()) return ctx.Err();
      } else if (mode == "http") {
        auto frame = HTTPFrame(ctx, model.value("forward", false), model.value("preset", ""));
        if (!frame.ok()) return frame.error();
        dr.frames.push_back(*frame);
      }
    }
    return resp;
  }

  base::Result<backend::CheckHealthResult> CheckHealth(
      const base::Context&, const backend::CheckHealthRequest&) override {
    backend::CheckHealthResult r;
    r.status = backend::HealthStatus::kOk;
    r.message = "instance " + std::to_string(serial_);
    return r;
  }

  base::Error CallResource(const base::Context&, const backend::CallResourceRequest& req,
                           backend::CallResourceResponseSender& sender) override {
    if (req.path == "/cancel") return base::Canceled();
    backend::CallResourceResponse r;
    r.status = 200;
    r.body = req.path;
    return sender.Send(r);
  }

 private:
  // One outgoing request through the call's contextual middlewares; a frame with one row per
  // request header: "name" and "value".
  static base::Result<data::FrameSharedPtr> HTTPFrame(const base::Context& ctx, bool forward,
                                                      const std::string& preset) {
    httpclient::Options opts;
    opts.forward_http_headers = forward;
    auto seen = std::make_shared<httpclient::Header>();
    auto final = httpclient::MakeRoundTripper(
        [seen](httpclient::Request& req) -> base::Result<httpclient::ResponsePtr> {
          *seen = req.header;
          auto resp = std::make_unique<httpclient::Response>();
          resp->status_code = 200;
          resp->body = httpclient::StringBody("");
          return resp;
        });
    TARNIX_ASSIGN_OR_RETURN(auto rt,
                            httpclient::RoundTripperFromMiddlewares(
                                httpclient::ContextualMiddlewareFromContext(ctx), final, opts));
    TARNIX_ASSIGN_OR_RETURN(auto req, httpclient::Request::New(ctx, "GET", "http://127.0.0.1/"));
    if (!preset.empty()) req.header.Set("X-Custom", preset);
    TARNIX_ASSIGN_OR_RETURN(auto resp, rt->RoundTrip(req));
    std::vector<std::string> names, values;
    for (const auto& [name, vs] : *seen) {
      for (const std::string& v : vs) {
        names.push_back(name);
        values.push_back(v);
      }
    }
    return data::NewFrame("headers", data::NewField("name", std::nullopt, names),
                          data::NewField("value", std::nullopt, values));
  }

  int64_t serial_;
};

// The factory of TestInstance: fails as the settings ask, otherwise a new serial number.
inline backend::instancemgmt::InstanceFactoryFunc TestFactory() {
  return [](const base::Context&, config::DataSourceInstanceSettings settings)
             -> base::Result<backend::instancemgmt::InstanceSharedPtr> {
    if (!settings.json_data.empty()) {
      auto parsed = base::ParseJSON(settings.json_data);
      if (parsed.ok() && parsed->is_object()) {
        std::string fail = parsed->value("fail", "");
        if (fail == "downstream") {
          return config::DownstreamError(errors::New("cannot reach the server"));
        }
        if (fail == "plugin") return errors::New("bad settings");
      }
    }
    return backend::instancemgmt::InstanceSharedPtr(
        std::make_shared<TestInstance>(++InstanceSerial()));
  };
}

}  // namespace tarnix::testing_support
