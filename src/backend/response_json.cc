// The JSON forms of DataResponse and QueryDataResponse.
#include <nlohmann/json.hpp>

#include "backend/records.h"
#include "base/json.h"

namespace tarnix::backend {

using base::Error;
using base::JSON;

namespace {

// Appends straight to the caller's buffer, so an error leaves a partial object in `out`; both
// callers return the error and drop the buffer. The lambda shares `first` between all members and
// puts a comma before each one but the first.
Error AppendDataResponse(std::string& out, const DataResponse& dr) {
  out += '{';
  bool first = true;
  auto member = [&](std::string_view key) {
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, key);
    out += ':';
  };
  // A copy, because an invalid status may be replaced below by one derived from the error while
  // the response itself stays unchanged.
  config::Status status = dr.status;
  if (!dr.error.ok()) {
    member("error");
    base::AppendJSONString(out, dr.error.Message());
    member("errorSource");
    base::AppendJSONString(out, dr.error_source.value());
    if (!status.IsValid()) status = config::StatusFromError(dr.error);
  }
  // A code of 0 that does not count as valid is written as the OK code, while any other invalid
  // code leaves the member out.
  if (status.IsValid() || status.code() == 0) {
    member("status");
    out += std::to_string(status.IsValid() ? status.code() : config::kStatusOK.code());
  }
  // An empty list is written as [] only when frames_present is set, so a reader can tell it from a
  // response without frames.
  if (!dr.frames.empty() || dr.frames_present) {
    member("frames");
    out += '[';
    for (size_t i = 0; i < dr.frames.size(); ++i) {
      if (dr.frames[i] == nullptr) return errors::New("frame can not be nil");
      if (i > 0) out += ',';
      TARNIX_ASSIGN_OR_RETURN(std::string doc, FrameToJSON(*dr.frames[i], FrameInclude::kAll));
      out += doc;
    }
    out += ']';
  }
  out += '}';
  return Error();
}

}  // namespace

base::Result<std::string> DataResponse::MarshalJSON() const {
  std::string out;
  TARNIX_RETURN_IF_ERROR(AppendDataResponse(out, *this));
  return out;
}

namespace {

// Documents are read with their member order kept, since frame documents must list their
// schema before their data.
using OrderedJSON = nlohmann::ordered_json;

base::Result<OrderedJSON> ParseOrdered(std::string_view json) {
  // The first parse gives the error texts; the second keeps the order.
  TARNIX_ASSIGN_OR_RETURN(JSON checked, base::ParseJSON(json));
  (void)checked;
  return OrderedJSON::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
}

// Maps JSON null to an empty response and rejects unknown members and wrong types. The first
// failure ends the read, so a half-filled response is not returned.
base::Result<DataResponse> DataResponseFromJSON(const OrderedJSON& doc) {
  DataResponse dr;
  if (doc.is_null()) return dr;
  if (!doc.is_object()) return errors::New("expected object for a data response");
  for (const auto& [key, v] : doc.items()) {
    if (key == "error") {
      if (!v.is_string()) return errors::New("expected string for error");
      dr.error = errors::New(v.get<std::string>());
    } else if (key == "errorSource") {
      if (!v.is_string()) return errors::New("expected string for errorSource");
      dr.error_source = config::ErrorSource(v.get<std::string>());
    } else if (key == "status") {
      if (!v.is_number_integer()) return errors::New("expected integer for status");
      dr.status = config::Status(v.get<int>());
    } else if (key == "frames") {
      // null leaves frames_present false, as if the member were absent, while [] sets it and is
      // written back as [].
      if (v.is_null()) continue;
      if (!v.is_array()) return errors::New("expected array for frames");
      dr.frames_present = true;
      for (const OrderedJSON& f : v) {
        // FrameFromJSON takes text, so each frame is dumped again; the ordered document type keeps
        // its members in the order they arrived.
        TARNIX_ASSIGN_OR_RETURN(data::FrameSharedPtr frame, FrameFromJSON(f.dump()));
        dr.frames.push_back(std::move(frame));
      }
    } else {
      return errors::New("unexpected field: " + key);
    }
  }
  return dr;
}

}  // namespace

base::Result<DataResponse> DataResponse::UnmarshalJSON(std::string_view json) {
  TARNIX_ASSIGN_OR_RETURN(OrderedJSON doc, ParseOrdered(json));
  return DataResponseFromJSON(doc);
}

// Copies by writing JSON and reading it back, so the result holds only what the JSON form carries.
// An error, for example, comes back as a plain one with the same message, without its type or
// causes. A null frame makes the copy fail.
base::Result<DataResponse> DataResponse::DeepCopy() const {
  TARNIX_ASSIGN_OR_RETURN(std::string doc, MarshalJSON());
  return UnmarshalJSON(doc);
}

base::Result<std::string> QueryDataResponse::MarshalJSON() const {
  std::string out = "{\"results\":{";
  bool first = true;
  for (const auto& [ref_id, dr] : responses) {
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, ref_id);
    out += ':';
    TARNIX_RETURN_IF_ERROR(AppendDataResponse(out, dr));
  }
  out += "}}";
  return out;
}

// The one permitted member is "results"; a null document, a missing member and a null member each
// give an empty response.
base::Result<QueryDataResponse> QueryDataResponse::UnmarshalJSON(std::string_view json) {
  TARNIX_ASSIGN_OR_RETURN(OrderedJSON doc, ParseOrdered(json));
  QueryDataResponse resp;
  if (doc.is_null()) return resp;
  if (!doc.is_object()) return errors::New("expected object for a query data response");
  const OrderedJSON* results = nullptr;
  for (const auto& [key, v] : doc.items()) {
    if (key != "results") return errors::New("unexpected field: " + key);
    results = &v;
  }
  // A parsed object keeps one member per key, so a repeated "results" is found by counting
  // the top-level keys while parsing once more.
  int results_seen = 0;
  JSON::parser_callback_t count = [&results_seen](int depth, JSON::parse_event_t event,
                                                  JSON& parsed) {
    // Depth 1 is a key of the top-level object. In {"results":{"results":{}}} the inner key is at
    // depth 2 and is not counted, so a query may use that name. Returning true keeps the parsed
    // element.
    if (depth == 1 && event == JSON::parse_event_t::key && parsed == "results") ++results_seen;
    return true;
  };
  JSON counted = JSON::parse(json.begin(), json.end(), count, /*allow_exceptions=*/false);
  (void)counted;
  if (results_seen > 1) return errors::New("already found results");
  if (results == nullptr || results->is_null()) return resp;
  if (!results->is_object()) return errors::New("expected object for results");
  for (const auto& [ref_id, v] : results->items()) {
    TARNIX_ASSIGN_OR_RETURN(DataResponse dr, DataResponseFromJSON(v));
    resp.responses.insert_or_assign(ref_id, std::move(dr));
  }
  return resp;
}

}  // namespace tarnix::backend
