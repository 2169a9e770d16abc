/*
 * Builds a QueryDataRequest from JSON text by parsing it whole, then walking the top-level members
 * and passing each element of the query array to a helper that fills one DataQuery. Keys match in
 * any letter case, null members leave the record's defaults, and unknown keys are skipped. The
 * first type mismatch it reports ends the read, so the caller gets either a finished request or an
 * error.
 */
#include "backend/query_data_request_json.h"

#include <cctype>

#include "base/format.h"
#include "base/json.h"

namespace tarnix::backend {

using base::Error;

namespace {

// The length check comes first so that one index is valid in both texts. The casts to unsigned
// char matter because std::tolower is undefined for negative values, which a plain char can hold
// for non-ASCII bytes.
bool KeyIs(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) !=
        std::tolower(static_cast<unsigned char>(field[i]))) {
      return false;
    }
  }
  return true;
}

// Integers and floats are both reported as "number", so 5 under RefID gives "json: cannot
// unmarshal number into field DataQuery.RefID".
Error JSONTypeMismatch(const base::JSON& v, std::string_view what) {
  return errors::New(base::Sprintf("json: cannot unmarshal %s into field %s",
                                   v.is_number() ? "number" : base::JSONTypeName(v), what));
}

base::Result<DataQuery> DataQueryFromJSON(const base::JSON& j) {
  DataQuery q;
  // A null array element becomes a default query instead of being dropped, so later queries keep
  // their positions.
  if (j.is_null()) return q;
  if (!j.is_object()) return JSONTypeMismatch(j, "QueryDataRequest.Queries");
  for (const auto& [key, v] : j.items()) {
    if (v.is_null()) continue;
    if (KeyIs(key, "RefID")) {
      if (!v.is_string()) return JSONTypeMismatch(v, "DataQuery.RefID");
      q.ref_id = v.get<std::string>();
    } else if (KeyIs(key, "QueryType")) {
      if (!v.is_string()) return JSONTypeMismatch(v, "DataQuery.QueryType");
      q.query_type = v.get<std::string>();
    } else if (KeyIs(key, "MaxDataPoints")) {
      // A number written as 100.0 parses as a float and is refused here; only integer literals
      // pass.
      if (!v.is_number_integer()) return JSONTypeMismatch(v, "DataQuery.MaxDataPoints");
      q.max_data_points = v.get<int64_t>();
    } else if (KeyIs(key, "Interval")) {
      if (!v.is_number_integer()) return JSONTypeMismatch(v, "DataQuery.Interval");
      q.interval = base::Duration(v.get<int64_t>());
    } else if (KeyIs(key, "JSON")) {
      q.json = base::WriteJSON(v);
    } else if (KeyIs(key, "TimeRange")) {
      if (!v.is_object()) return JSONTypeMismatch(v, "DataQuery.TimeRange");
      // Times travel as epoch milliseconds here; RFC 3339 texts are not read.
      for (const auto& [tk, tv] : v.items()) {
        // A bound that is not an integer is passed over without an error and keeps its default
        // value.
        if (!tv.is_number_integer()) continue;
        if (KeyIs(tk, "From")) q.time_range.from = base::FromUnixMillis(tv.get<int64_t>());
        if (KeyIs(tk, "To")) q.time_range.to = base::FromUnixMillis(tv.get<int64_t>());
      }
    }
  }
  return q;
}

}  // namespace

base::Result<QueryDataRequest> QueryDataRequestFromJSON(std::string_view json) {
  TARNIX_ASSIGN_OR_RETURN(base::JSON doc, base::ParseJSON(json));
  QueryDataRequest req;
  if (doc.is_null()) return req;
  if (!doc.is_object()) {
    return errors::New(
        base::Sprintf("json: cannot unmarshal %s into value of type "
                      "backend.QueryDataRequest",
                      base::JSONTypeName(doc)));
  }
  for (const auto& [key, v] : doc.items()) {
    if (v.is_null()) continue;
    if (KeyIs(key, "Headers")) {
      if (!v.is_object()) return JSONTypeMismatch(v, "QueryDataRequest.Headers");
      for (const auto& [hk, hv] : v.items()) {
        if (!hv.is_string()) return JSONTypeMismatch(hv, "QueryDataRequest.Headers");
        req.headers[hk] = hv.get<std::string>();
      }
    } else if (KeyIs(key, "Queries")) {
      if (!v.is_array()) return JSONTypeMismatch(v, "QueryDataRequest.Queries");
      for (const auto& q : v) {
        // One unreadable query fails the whole request, including the queries already read.
        TARNIX_ASSIGN_OR_RETURN(DataQuery dq, DataQueryFromJSON(q));
        req.queries.push_back(std::move(dq));
      }
    } else if (KeyIs(key, "Format")) {
      if (!v.is_number_integer()) return JSONTypeMismatch(v, "QueryDataRequest.Format");
      req.format = static_cast<DataFrameFormat>(v.get<int32_t>());
    }
  }
  return req;
}

}  // namespace tarnix::backend
