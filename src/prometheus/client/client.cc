/*
 * Turns queries and host resource calls into HTTP requests below the data source URL and sends
 * them through the shared client. The query methods only collect parameters; Fetch joins the URL,
 * places the parameters in the query string or the body according to the method, and sends.
 * QueryResource takes its own path, because it must keep the host's query string and may switch to
 * GET. Errors in building a URL or request return before anything is sent.
 */
#include "prometheus/client/client.h"

#include <cctype>
#include <utility>
#include <vector>

#include "base/format.h"

namespace tarnix::prometheus::client {

namespace {

// The cast to unsigned char is needed because std::toupper is undefined for negative char values.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Joins two slash-separated paths and resolves "." and ".." elements and repeated slashes. The
// result is rooted; a trailing slash of the last part is kept.
std::string JoinPaths(std::string_view base, std::string_view elem) {
  // Both paths feed one list of parts, which hold views into the arguments. "/prom/" with
  // "api/v1/query" gives prom, api, v1, query and so "/prom/api/v1/query", whether or not the base
  // ends in a slash.
  std::vector<std::string_view> parts;
  auto split = [&parts](std::string_view p) {
    size_t i = 0;
    // The bound includes p.size() so that an empty path or a trailing slash yields one last empty
    // part, which is dropped; i then becomes size + 1 and the loop ends.
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      std::string_view part = p.substr(i, j - i);
      if (part.empty() || part == ".") {
        // nothing
      } else if (part == "..") {
        // A ".." with no part left to remove is ignored, so the result never rises above the root:
        // "/a" with "../../b" gives "/b".
        if (!parts.empty()) parts.pop_back();
      } else {
        parts.push_back(part);
      }
      i = j + 1;
    }
  };
  split(base);
  split(elem);
  std::string out;
  for (std::string_view p : parts) {
    out.push_back('/');
    out.append(p);
  }
  if (out.empty()) out = "/";
  // Splitting loses the trailing slash, so it is restored from elem. The test on out keeps the
  // root from becoming "//".
  if (!elem.empty() && elem.back() == '/' && out.back() != '/') out.push_back('/');
  return out;
}

// Seconds with a fraction, printed with the fewest digits that read back to the same double.
std::string FormatSeconds(double s) { return base::FormatFloat(s, 'f', -1); }

// Splits off whole seconds in integer arithmetic before converting, since a present-day nanosecond
// count is too large for a double to hold exactly. 1700000000500000000 becomes 1700000000 and
// 500000000, printed as "1700000000.5".
std::string FormatNanosAsSeconds(int64_t ns) {
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division truncates toward zero, so a negative time leaves a negative remainder. For
  // -500000000, sec 0 and rem -500000000 become -1 and 500000000, which add up to -0.5.
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return FormatSeconds(static_cast<double>(sec) + static_cast<double>(rem) / 1e9);
}

// Marks a POST as safe to resend on another connection when a reused one fails before any reply:
// the header is present without a value, so it is never written on the wire.
void MarkIdempotent(httpclient::Request& req) { req.header.map()["Idempotency-Key"]; }

}  // namespace

base::Result<httpclient::URL> JoinURL(std::string_view base_url, std::string_view path) {
  auto u = httpclient::ParseURL(base_url);
  if (!u.ok()) return u.error();
  // A URL without a scheme passes only when its path is rooted: "/prom" is accepted here, "prom"
  // or an empty string is not.
  if (u->scheme.empty() && (u->path.empty() || u->path[0] != '/')) {
    return errors::Errorf("parse %q: invalid URI for request", std::string(base_url));
  }
  httpclient::URL out = std::move(u).value();
  out.path = JoinPaths(out.path, path);
  // The raw path belonged to the path before joining and must not survive next to the new one.
  out.raw_path.clear();
  out.fragment.clear();
  return out;
}

std::string FormatUnixSeconds(base::Time t) { return FormatNanosAsSeconds(base::UnixNanos(t)); }

std::string FormatStepSeconds(base::Duration step) { return FormatNanosAsSeconds(step.count()); }

Client::Client(httpclient::ClientSharedPtr doer, std::string method, std::string base_url,
               std::string query_timeout)
    : doer_(std::move(doer)),
      method_(std::move(method)),
      base_url_(std::move(base_url)),
      query_timeout_(std::move(query_timeout)) {}

base::Result<httpclient::ResponsePtr> Client::QueryRange(const base::Context& ctx,
                                                         const models::Query& q) const {
  // The aligned start and end must go with the step from the same TimeRange result, so all three
  // are read from one value.
  models::StepTimeRange tr = q.TimeRange();
  httpclient::QueryValues params;
  params.Set("query", q.expr);
  params.Set("start", FormatUnixSeconds(tr.start));
  params.Set("end", FormatUnixSeconds(tr.end));
  params.Set("step", FormatStepSeconds(tr.step));
  if (!query_timeout_.empty()) params.Set("timeout", query_timeout_);
  return Fetch(ctx, kRangeQueryPath, params);
}

base::Result<httpclient::ResponsePtr> Client::QueryInstant(const base::Context& ctx,
                                                           const models::Query& q) const {
  httpclient::QueryValues params;
  params.Set("query", q.expr);
  // Uses the query's own end, not the TimeRange that the range and exemplar queries use.
  params.Set("time", FormatUnixSeconds(q.end));
  if (!query_timeout_.empty()) params.Set("timeout", query_timeout_);
  return Fetch(ctx, kInstantQueryPath, params);
}

base::Result<httpclient::ResponsePtr> Client::QueryExemplars(const base::Context& ctx,
                                                             const models::Query& q) const {
  models::StepTimeRange tr = q.TimeRange();
  httpclient::QueryValues params;
  params.Set("query", q.expr);
  params.Set("start", FormatUnixSeconds(tr.start));
  params.Set("end", FormatUnixSeconds(tr.end));
  return Fetch(ctx, kExemplarQueryPath, params);
}

base::Result<httpclient::ResponsePtr> Client::Fetch(const base::Context& ctx, std::string_view path,
                                                    const httpclient::QueryValues& params) const {
  auto u = JoinURL(base_url_, path);
  if (!u.ok()) return u.error();
  // Only the comparison is upper-cased; the request is sent with the method as configured.
  const bool post = Upper(method_) == "POST";
  std::optional<std::string> body;
  if (post) {
    body = params.Encode();
  } else {
    httpclient::QueryValues q = u->Query();
    // Assigns whole value lists, so a query parameter replaces one of the same name in the base
    // URL, while the base URL's other parameters stay. With POST the base URL's query string is
    // left as it is and the parameters go in the body.
    for (const auto& [k, v] : params.map()) q.map()[k] = v;
    u->raw_query = q.Encode();
  }
  auto req = httpclient::Request::New(ctx, method_, u->String(), std::move(body));
  if (!req.ok()) return req.error();
  if (post) {
    req->header.Set("Content-Type", "application/x-www-form-urlencoded");
    MarkIdempotent(*req);
  }
  return doer_->Do(std::move(req).value());
}

base::Result<httpclient::ResponsePtr> Client::QueryResource(
    const base::Context& ctx, const backend::CallResourceRequest& in) const {
  auto req_url = httpclient::ParseURL(in.url);
  if (!req_url.ok()) return req_url.error();
  auto u = JoinURL(base_url_, in.path);
  if (!u.ok()) return u.error();
  // The host's URL supplies only the query string, which replaces that of the base URL; the path
  // comes from the request's path field.
  u->raw_query = req_url->raw_query;

  std::string method = method_;
  // A host GET overrides a configured POST, but a host POST does not override a configured GET:
  // its form body is then merged into the URL below.
  if (in.method == "GET") method = "GET";
  std::optional<std::string> body;
  const bool get = Upper(method) == "GET";
  if (get) {
    if (!in.body.empty()) {
      auto form = httpclient::ParseQuery(in.body);
      if (form.ok()) {
        // The host's query string is parsed leniently: a malformed pair there must not drop
        // the body parameters.
        httpclient::QueryValues q = u->Query();
        for (const auto& [k, vs] : form->map()) {
          // Add keeps both sides: "a=1" in the URL and "a=2" in the body send a twice. If the body
          // does not parse as a form, the query string stays exactly as the host sent it.
          for (const auto& v : vs) q.Add(k, v);
        }
        u->raw_query = q.Encode();
      }
    }
  } else {
    body = in.body;
  }
  auto req = httpclient::Request::New(ctx, method, u->String(), std::move(body));
  if (!req.ok()) return req.error();
  if (!get) {
    req->header.Set("Content-Type", "application/x-www-form-urlencoded");
    MarkIdempotent(*req);
  }
  for (const auto& [name, values] : in.headers) {
    if (values.empty()) continue;
    // 15 is the length of "accept-encoding". The check comes first so that the loop cannot index
    // past the literal; names of another length skip the loop.
    bool match = name.size() == 15;
    for (size_t i = 0; match && i < name.size(); ++i) {
      match = std::tolower(static_cast<unsigned char>(name[i])) ==
              static_cast<unsigned char>("accept-encoding"[i]);
    }
    if (match) {
      // No other host header is copied to the request. A matching name without values was skipped
      // above, so a later spelling can still be used.
      req->header.Set("Accept-Encoding", values.front());
      break;
    }
  }
  return doer_->Do(std::move(req).value());
}

}  // namespace tarnix::prometheus::client
