/*
 * Converts objects through the query handler when all of them parse as JSON query requests, and
 * otherwise hands the whole original request to the object handler. Parsing finishes before any
 * conversion starts, so a mixed batch is never split between the two.
 */
#include "backend/query_conversion_handler.h"

#include <grpcpp/support/status.h>

#include <vector>

#include "backend/query_data_request_json.h"
#include "base/format.h"
#include "base/json.h"
#include "config/error_source.h"

namespace tarnix::backend {

using base::Error;

base::Result<ConversionResponse> QueryAwareConversionHandler::ConvertObjects(
    const base::Context& ctx, const ConversionRequest& req) {
  // Every object must be a JSON query request for the query handler to take the call.
  std::vector<QueryDataRequest> queries;
  Error parse_err;
  for (const RawObject& obj : req.objects) {
    if (obj.content_type != "application/json") {
      parse_err = errors::New(base::Sprintf("unsupported content type %s", obj.content_type));
      break;
    }
    auto q = QueryDataRequestFromJSON(obj.raw);
    if (!q.ok()) {
      parse_err = errors::Errorf("unmarshal: %w", q.error());
      break;
    }
    q->plugin_context = req.plugin_context;
    queries.push_back(std::move(q).value());
  }
  // The parse error only selects the path and is not returned. A request without objects also
  // enters here and yields an empty successful response.
  if (parse_err.ok()) {
    ConversionResponse resp;
    for (const QueryDataRequest& q : queries) {
      auto converted = query_handler_->ConvertQueryDataRequest(ctx, q);
      if (!converted.ok()) return converted.error();
      // Output need not match input one to one: two requests converted to 1 and 3 queries give 4
      // objects.
      for (const base::JSON& query : converted->queries) {
        RawObject o;
        o.raw = base::WriteJSON(query);
        o.content_type = "application/json";
        resp.objects.push_back(std::move(o));
      }
    }
    return resp;
  }
  if (!object_handler_) {
    return config::GRPCStatusErr(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED),
                                 "not implemented");
  }
  return object_handler_->ConvertObjects(ctx, req);
}

}  // namespace tarnix::backend
