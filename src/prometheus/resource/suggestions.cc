/*
 * Turns a suggestions body into the URL of a label lookup. ParseSuggestionRequest checks the JSON
 * through a Reader, which leaves absent and null members at their defaults and keeps the first
 * type mismatch, tested once after all reads. BuildSuggestionLookup then interpolates each query,
 * collects metric names with MetricNamesOf, converts the filters to matchers and writes one
 * selector per distinct name. A query that does not parse costs only its own names, while filters
 * that cannot be converted fail the whole lookup.
 */
#include "prometheus/resource/suggestions.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/http_header.h"
#include "base/json.h"
#include "httpclient/http.h"
#include "prometheus/models/filters.h"
#include "prometheus/models/query.h"
#include "promql/ast.h"
#include "promql/parser.h"
#include "promql/printer.h"

namespace tarnix::prometheus::resource {
namespace {

using base::JSON;

// A member by its exact key, else the first whose key matches without regard to ASCII case.
const JSON* Member(const JSON& object, std::string_view key) {
  // With both "labelName" and "LABELNAME" present, the exact key wins whatever their order. A null
  // return means that neither form exists.
  auto it = object.find(std::string(key));
  if (it != object.end()) return &*it;
  for (auto m = object.begin(); m != object.end(); ++m) {
    if (base::EqualFoldAscii(m.key(), key)) return &*m;
  }
  return nullptr;
}

// Reads typed members; keeps the first type mismatch.
class Reader {
 public:
  // Keeps a reference to object, which must outlive the Reader and be a JSON object; both places
  // that create one check is_object first.
  Reader(const JSON& object, std::string record) : object_(object), record_(std::move(record)) {}

  void String(std::string_view key, std::string& out) {
    const JSON* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Mismatch(key, *v, "string");
    out = v->get<std::string>();
  }

  void Int64(std::string_view key, int64_t& out) {
    const JSON* v = Find(key);
    if (v == nullptr) return;
    // A number with a fraction, such as 10.5, is a mismatch and leaves out unchanged.
    if (v->is_number_integer()) {
      out = v->get<int64_t>();
      return;
    }
    Mismatch(key, *v, "int64");
  }

  void StringList(std::string_view key, std::vector<std::string>& out) {
    const JSON* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Mismatch(key, *v, "[]string");
    // Collected aside, so a bad item leaves out as it was. A null item becomes an empty string:
    // ["a", null] gives two entries.
    std::vector<std::string> list;
    for (const JSON& item : *v) {
      if (item.is_null()) {
        list.emplace_back();
      } else if (!item.is_string()) {
        return Mismatch(key, item, "string");
      } else {
        list.push_back(item.get<std::string>());
      }
    }
    out = std::move(list);
  }

  void Filters(std::string_view key, std::vector<models::ScopeFilter>& out) {
    const JSON* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Mismatch(key, *v, "[]models.ScopeFilter");
    std::vector<models::ScopeFilter> list;
    for (const JSON& item : *v) {
      models::ScopeFilter f;
      if (!item.is_null()) {
        if (!item.is_object()) return Mismatch(key, item, "models.ScopeFilter");
        // Each filter gets its own Reader, so its errors name ScopeFilter as the record. Its first
        // error is handed to the outer Reader, and the whole list is dropped.
        Reader r(item, "ScopeFilter");
        r.String("key", f.key);
        r.String("value", f.value);
        r.StringList("values", f.values);
        r.String("operator", f.op);
        if (!r.error().ok()) return Keep(r.error());
      }
      list.push_back(std::move(f));
    }
    out = std::move(list);
  }

  const base::Error& error() const { return error_; }

 private:
  const JSON* Find(std::string_view key) const {
    const JSON* v = Member(object_, key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void Keep(base::Error err) {
    // Reading goes on after an error, so the one reported follows the order of the read calls, not
    // the order of members in the document.
    if (error_.ok()) error_ = std::move(err);
  }
  void Mismatch(std::string_view key, const JSON& v, std::string_view type) {
    std::string kind;
    if (v.is_number()) {
      kind = "number";
      if (v.is_number_float() || v.is_number_unsigned()) kind += " " + base::WriteJSON(v);
    } else if (v.is_string()) {
      kind = "string";
    } else if (v.is_boolean()) {
      kind = "bool";
    } else if (v.is_array()) {
      kind = "array";
    } else {
      kind = "object";
    }
    // A limit sent as the string "5" gives "json: cannot unmarshal string into field
    // SuggestionRequest.limit of type int64".
    Keep(errors::New("json: cannot unmarshal " + kind + " into field " + record_ + "." +
                     std::string(key) + " of type " + std::string(type)));
  }

  const JSON& object_;
  std::string record_;
  base::Error error_;
};

// The fixed time values with which suggestion queries are interpolated.
constexpr base::Duration kMinute = std::chrono::minutes(1);

}  // namespace

base::Result<SuggestionRequest> ParseSuggestionRequest(std::string_view body) {
  TARNIX_ASSIGN_OR_RETURN(JSON doc, base::ParseJSON(body));
  SuggestionRequest req;
  // A body of null is accepted and yields a request with default values.
  if (doc.is_null()) return req;
  if (!doc.is_object()) {
    std::string kind = doc.is_array()     ? "array"
                       : doc.is_string()  ? "string"
                       : doc.is_boolean() ? "bool"
                                          : "number";
    return errors::New("json: cannot unmarshal " + kind +
                       " into value of type resource.SuggestionRequest");
  }
  Reader r(doc, "SuggestionRequest");
  r.String("labelName", req.label_name);
  r.StringList("queries", req.queries);
  r.Filters("scopes", req.scopes);
  r.Filters("adhocFilters", req.adhoc_filters);
  r.String("start", req.start);
  r.String("end", req.end);
  r.Int64("limit", req.limit);
  if (!r.error().ok()) return r.error();
  return req;
}

base::Result<std::vector<std::string>> MetricNamesOf(std::string_view expr) {
  TARNIX_ASSIGN_OR_RETURN(promql::ExprPtr tree, promql::ParseExpr(expr));
  std::vector<std::string> names;
  promql::Inspect(static_cast<const promql::Expr&>(*tree),
                  [&](const promql::Expr& node, std::span<const promql::Expr* const>) {
                    // This check is what makes the static_cast below valid.
                    if (node.kind() != promql::Expr::Kind::kVectorSelector) return;
                    const auto& vs = static_cast<const promql::VectorSelector&>(node);
                    for (const promql::LabelMatcher& m : vs.label_matchers) {
                      if (m.name() == promql::kMetricNameLabel) names.push_back(m.value());
                    }
                  });
  return names;
}

base::Result<SuggestionLookup> BuildSuggestionLookup(const SuggestionRequest& req,
                                                     const log::Logger& logger) {
  std::vector<std::string> names;
  for (const std::string& query : req.queries) {
    // The fixed values only need to make the query parse, because nothing but metric names is
    // taken from the result.
    std::string expr = models::InterpolateVariables(query, kMinute, kMinute, "1m", "15s", kMinute);
    base::Result<std::vector<std::string>> found = MetricNamesOf(expr);
    if (!found.ok()) {
      logger.Warn("error parsing selectors", "error", found.error().Message(), "query", query);
      continue;
    }
    names.insert(names.end(), found->begin(), found->end());
  }
  // unique drops only neighbouring duplicates, hence the sort, which also makes the selectors
  // independent of query order. The names up, go_info, up become go_info, up.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  base::Result<std::vector<promql::LabelMatcher>> matchers =
      models::FiltersToMatchers(req.scopes, req.adhoc_filters);
  if (!matchers.ok()) {
    return errors::Errorf("error converting filters to matchers: %v", matchers.error());
  }

  httpclient::QueryValues params;
  // Add keeps earlier values of the key, so each call contributes one more "match[]". For the
  // names a and b with a filter on job, both selectors carry the job matcher, as the server treats
  // separate selectors as alternatives.
  auto add_selector = [&](const std::string& name) {
    promql::VectorSelector vs;
    vs.name = name;
    vs.label_matchers = *matchers;
    params.Add("match[]", promql::Print(vs));
  };
  for (const std::string& name : names) add_selector(name);
  // Without names the filters alone form the selector. With neither, no "match[]" is sent and no
  // selector restricts the lookup.
  if (names.empty() && !matchers->empty()) add_selector("");
  if (!req.start.empty()) params.Set("start", req.start);
  if (!req.end.empty()) params.Set("end", req.end);
  if (req.limit > 0) params.Set("limit", std::to_string(req.limit));

  SuggestionLookup lookup;
  // Escaping keeps the label name within one path segment.
  lookup.path = req.label_name.empty()
                    ? std::string("/api/v1/labels")
                    : "/api/v1/label/" + httpclient::PathEscape(req.label_name) + "/values";
  lookup.url = lookup.path + "?" + params.Encode();
  return lookup;
}

}  // namespace tarnix::prometheus::resource
