/*
 * Wraps query handling so that a marked call has its HTTP exchanges recorded and returned with the
 * reply. The handler puts a fresh buffer into the context as exchange recorder, runs the next
 * handler, then turns the buffer into a HAR document and adds it as a frame under a reserved
 * refID. The capture is an extra: if nothing was recorded, no document could be made or the refID
 * is taken, the original outcome is returned.
 */
#include "backend/harcapture/middleware.h"

#include "backend/base_handler.h"
#include "backend/harcapture/buffer.h"
#include "base/json.h"
#include "log/log.h"

namespace tarnix::backend::harcapture {

namespace {

class HARCaptureHandler : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  base::Result<QueryDataResponse> QueryData(const base::Context& ctx,
                                            const QueryDataRequest& req) override {
    auto it = req.headers.find(std::string(kCaptureHeader));
    if (it == req.headers.end() || it->second != kCaptureValue) return next()->QueryData(ctx, req);

    BufferOptions options;
    // Headers configured on the data source can carry credentials under any name, so their names
    // have to reach the buffer before the first exchange is recorded.
    options.secret_headers = SecureHeaderNames(req.plugin_context);
    auto buffer = std::make_shared<Buffer>(std::move(options));
    base::Result<QueryDataResponse> result =
        next()->QueryData(httpclient::WithExchangeRecorder(ctx, buffer), req);
    if (buffer->Len() == 0) return result;
    base::Result<std::string> har = buffer->TakeHARString();
    if (!har.ok()) return result;

    std::string ref_id = ReservedRefID(req.plugin_context);
    // The error is copied before the result is moved from. After a failure the reply starts out
    // empty and will hold just the reserved response.
    base::Error err = result.ok() ? base::Error() : result.error();
    QueryDataResponse resp = result.ok() ? std::move(result).value() : QueryDataResponse();
    if (resp.responses.count(ref_id) > 0) {
      log::DefaultLogger()->FromContext(ctx)->Warn(
          "HAR capture: reserved refID already used by the plugin response; skipping capture "
          "frame to avoid overwriting real data",
          "refID", ref_id);
      if (!err.ok()) return err;
      return resp;
    }
    data::FrameMeta meta;
    meta.custom = base::JSON::object();
    meta.custom["har"] = base::JSON(std::move(har).value());
    if (!err.ok()) meta.custom["queryError"] = err.Message();
    auto frame = std::make_shared<data::Frame>(ref_id);
    frame->SetMeta(std::move(meta));
    DataResponse dr;
    dr.frames.push_back(std::move(frame));
    dr.error = err;
    resp.responses[ref_id] = std::move(dr);
    return resp;
  }
};

}  // namespace

HandlerMiddlewareSharedPtr NewHARCaptureMiddleware() {
  return std::make_shared<HandlerMiddlewareFunc>([](HandlerSharedPtr next) -> HandlerSharedPtr {
    return std::make_shared<HARCaptureHandler>(next);
  });
}

std::string ReservedRefID(const config::PluginContext& pc) {
  std::string id(kReservedRefIDPrefix);
  if (pc.data_source_instance_settings && !pc.data_source_instance_settings->uid.empty()) {
    id += pc.data_source_instance_settings->uid;
  }
  return id;
}

// For {"httpHeaderName1":"X-Token","timeout":5} the result is {"X-Token"}. Settings that are
// missing, do not parse or are not an object give an empty set, and the capture goes on without
// extra names.
std::set<std::string> SecureHeaderNames(const config::PluginContext& pc) {
  std::set<std::string> names;
  const auto& ds = pc.data_source_instance_settings;
  if (!ds || ds->json_data.empty()) return names;
  base::Result<base::JSON> json = base::ParseJSON(ds->json_data);
  if (!json.ok() || !json->is_object()) return names;
  constexpr std::string_view kPrefix = "httpHeaderName";
  for (const auto& [key, value] : json->items()) {
    // rfind with position 0 tests for a prefix, so any ending after it is accepted; values that
    // are not strings are skipped.
    if (key.rfind(kPrefix, 0) == 0 && value.is_string()) {
      names.insert(value.get<std::string>());
    }
  }
  return names;
}

}  // namespace tarnix::backend::harcapture
