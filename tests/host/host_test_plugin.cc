// A plugin executable built on the serving layer whose instances answer in ways the tarnix-host
// tests can check. A query's JSON selects what it does ({"mode": ...}):
//   "series"      a time series frame: "rows" rows (default 3) from the query's start, one row
//                 per interval, values 0.5, 1.5, ..., with the labels {job="tarnix"}
//   "echo"        a frame of key/value rows with what arrived: settings (secrets by key only),
//                 host configuration, headers (credentials by length only) and the query's
//                 own fields
//   "fail"        a failed query with a plain error
//   "downstream"  a failed query whose error is marked downstream
//   "callerror"   the whole call fails with a downstream error
//   "crash"       the process ends with status 7 in the middle of the call
// A request whose header map holds "X-Orvella-HAR-Capture" = "true" gets, when a query asks
// with {"har": true}, the extra response "__har__" + data source UID that a HAR capture adds:
// one frame whose meta holds {"har": <a HAR document of one exchange>}.
// The settings' JSON {"health": "error"} makes CheckHealth answer ERROR; otherwise OK with the
// URL, the secret keys and the forwarded headers as JSON details. CallResource: "stream" answers
// in three messages, "echo" answers a JSON document of the request, "missing" answers 404.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "backend/handler.h"
#include "backend/instancemgmt.h"
#include "base/format.h"
#include "base/json.h"
#include "config/error_source.h"
#include "data/field.h"
#include "data/frame.h"
#include "grpcplugin/datasource.h"
#include "log/log.h"
#include "tracing/trace.h"

namespace tarnix {
namespace {

std::vector<std::string> SecretKeys(const config::DataSourceInstanceSettings& s) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.decrypted_secure_json_data) keys.push_back(k);
  return keys;
}

class HostTestInstance : public backend::instancemgmt::Instance,
                         public backend::QueryDataHandler,
                         public backend::CheckHealthHandler,
                         public backend::CallResourceHandler {
 public:
  explicit HostTestInstance(config::DataSourceInstanceSettings settings)
      : settings_(std::move(settings)) {}

  base::Result<backend::QueryDataResponse> QueryData(
      const base::Context& ctx, const backend::QueryDataRequest& req) override {
    backend::QueryDataResponse resp;
    for (const backend::DataQuery& q : req.queries) {
      base::JSON model = base::JSON::object();
      if (auto parsed = base::ParseJSON(q.json); parsed.ok() && parsed->is_object()) {
        model = *parsed;
      }
      std::string mode = model.value("mode", "series");
      backend::DataResponse& dr = resp.responses[q.ref_id];
      if (mode == "series") {
        int64_t rows = model.value("rows", int64_t{3});
        std::vector<base::Time> times;
        std::vector<double> values;
        for (int64_t i = 0; i < rows; i++) {
          times.push_back(q.time_range.from + i * q.interval);
          values.push_back(static_cast<double>(i) + 0.5);
        }
        dr.frames.push_back(
            data::NewFrame("series", data::NewField("time", std::nullopt, times),
                           data::NewField("value", data::Labels{{"job", "tarnix"}}, values)));
      } else if (mode == "echo") {
        dr.frames.push_back(EchoFrame(ctx, req, q));
      } else if (mode == "fail") {
        dr.error = errors::New("query failed");
      } else if (mode == "downstream") {
        dr.error = config::DownstreamError(errors::New("server said no"));
      } else if (mode == "crash") {
        log::DefaultLogger()->Error("giving up mid-call");
        std::_Exit(7);
      } else if (mode == "callerror") {
        return config::DownstreamError(errors::New("cannot reach the server"));
      }
      auto capture = req.headers.find("X-Orvella-HAR-Capture");
      if (model.value("har", false) && capture != req.headers.end() && capture->second == "true") {
        std::string ref_id = "__har__" + settings_.uid;
        base::JSON har = {
            {"log",
             {{"version", "1.2"},
              {"creator", {{"name", "orvella-plugin-framework"}, {"version", "1.0"}}},
              {"entries",
               {{{"startedDateTime", "2024-05-01T12:00:00Z"},
                 {"time", 12.5},
                 {"request",
                  {{"method", "GET"},
                   {"url", "http://127.0.0.1:9/api/v1/query_range?query=up&step=15"}}},
                 {"response", {{"status", 200}, {"content", {{"size", 4321}}}}}}}}}}};
        data::FrameSharedPtr frame = data::NewFrame(ref_id);
        data::FrameMeta meta;
        meta.custom = base::JSON{{"har", har.dump()}};
        frame->SetMeta(std::move(meta));
        resp.responses[ref_id].frames.push_back(frame);
      }
    }
    return resp;
  }

  base::Result<backend::CheckHealthResult> CheckHealth(
      const base::Context&, const backend::CheckHealthRequest& req) override {
    backend::CheckHealthResult r;
    auto options = base::ParseJSON(settings_.json_data);
    if (options.ok() && options->is_object() && options->value("health", "") == "error") {
      r.status = backend::HealthStatus::kError;
      r.message = "the server is down - health check failed";
      r.json_details = R"({"verdict":"bad"})";
      return r;
    }
    r.status = backend::HealthStatus::kOk;
    r.message = "all good";
    base::JSON details = {{"url", settings_.url}, {"secretKeys", SecretKeys(settings_)}};
    for (const auto& [name, values] : req.GetHTTPHeaders()) details["headers"][name] = values;
    r.json_details = base::WriteJSON(details);
    return r;
  }

  base::Error CallResource(const base::Context&, const backend::CallResourceRequest& req,
                           backend::CallResourceResponseSender& sender) override {
    backend::CallResourceResponse r;
    if (req.path == "stream") {
      r.status = 200;
      r.headers["Content-Type"] = {"text/plain"};
      r.body = "part one\n";
      TARNIX_RETURN_IF_ERROR(sender.Send(r));
      for (const char* part : {"part two\n", "part three\n"}) {
        backend::CallResourceResponse more;
        more.body = part;
        TARNIX_RETURN_IF_ERROR(sender.Send(more));
      }
      return base::Error();
    }
    if (req.path == "echo") {
      base::JSON doc = {{"method", req.method},
                        {"path", req.path},
                        {"url", req.url},
                        {"body", req.body},
                        {"dsUrl", settings_.url}};
      for (const auto& [name, values] : req.GetHTTPHeaders()) doc["headers"][name] = values;
      r.status = 200;
      r.headers["Content-Type"] = {"application/json"};
      r.body = base::WriteJSON(doc);
      return sender.Send(r);
    }
    r.status = 404;
    r.body = "no such resource: " + req.path;
    return sender.Send(r);
  }

 private:
  data::FrameSharedPtr EchoFrame(const base::Context& ctx, const backend::QueryDataRequest& req,
                                 const backend::DataQuery& q) {
    std::vector<std::string> keys, values;
    auto add = [&](std::string k, std::string v) {
      keys.push_back(std::move(k));
      values.push_back(std::move(v));
    };
    const config::PluginContext& pc = req.plugin_context;
    add("orgId", std::to_string(pc.org_id));
    const std::string* tenant = tracing::TenantIDFromContext(ctx);
    add("tenant", tenant ? *tenant : "");
    add("pluginId", pc.plugin_id);
    add("user", pc.user ? pc.user->login : "");
    add("userAgent", pc.user_agent ? pc.user_agent->String() : "");
    add("ds.id", std::to_string(settings_.id));
    add("ds.uid", settings_.uid);
    add("ds.name", settings_.name);
    add("ds.url", settings_.url);
    add("ds.basicAuthUser", settings_.basic_auth_user);
    add("ds.jsonData", settings_.json_data);
    std::string secret_keys;
    for (const auto& k : SecretKeys(settings_)) secret_keys += (secret_keys.empty() ? "" : ",") + k;
    add("ds.secretKeys", secret_keys);
    // Credentials are echoed by their length only, so the tests can tell whether a printed
    // value came from the host's request echo or from this reply.
    auto credential = [](const std::string& key) {
      return key.find("SECRET") != std::string::npos ||
             key.find("Authorization") != std::string::npos;
    };
    for (const auto& [k, v] : pc.orvella_config.Config()) {
      add("config." + k, credential(k) ? std::to_string(v.size()) + " bytes" : v);
    }
    for (const auto& [k, v] : req.headers) {
      add("header." + k, credential(k) ? std::to_string(v.size()) + " bytes" : v);
    }
    add("format", req.format == backend::DataFrameFormat::kJson ? "json" : "arrow");
    add("query.refId", q.ref_id);
    add("query.queryType", q.query_type);
    add("query.maxDataPoints", std::to_string(q.max_data_points));
    add("query.interval", base::FormatDuration(q.interval));
    add("query.from", base::FormatRFC3339Nano(q.time_range.from));
    add("query.to", base::FormatRFC3339Nano(q.time_range.to));
    add("query.json", q.json);
    return data::NewFrame("echo", data::NewField("key", std::nullopt, keys),
                          data::NewField("value", std::nullopt, values));
  }

  config::DataSourceInstanceSettings settings_;
};

}  // namespace
}  // namespace tarnix

int main(int argc, char** argv) {
  using namespace tarnix;
  std::vector<std::string> args(argv, argv + argc);
  backend::instancemgmt::InstanceFactoryFunc factory =
      [](const base::Context&, config::DataSourceInstanceSettings settings)
      -> base::Result<backend::instancemgmt::InstanceSharedPtr> {
    return backend::instancemgmt::InstanceSharedPtr(
        std::make_shared<HostTestInstance>(std::move(settings)));
  };
  base::Error err =
      grpcplugin::Manage("orvella-tarnix-datasource", factory, grpcplugin::EntryOptions{}, args);
  if (!err.ok()) {
    log::DefaultLogger()->Error("Failed to start plugin", "error", err);
    return 1;
  }
  return 0;
}
