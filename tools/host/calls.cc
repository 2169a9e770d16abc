#include "host/calls.h"

#include <google/protobuf/text_format.h>
#include <grpcpp/client_context.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "backend.grpc.pb.h"
#include "backend/convert.h"
#include "backend/records.h"
#include "base/http_header.h"
#include "base/json.h"
#include "data/arrow.h"
#include "data/frame_json.h"
#include "data/table_text.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "host/chart.h"
#include "host/series_table.h"
#include "host/svg_chart.h"

namespace tarnix::host {
namespace {

constexpr const char* kRedacted = "[redacted]";
// The request header entry that asks for a HAR capture, and the refId prefix of its response.
constexpr const char* kHARCaptureHeader = "X-Orvella-HAR-Capture";
constexpr const char* kHARRefIDPrefix = "__har__";

// ---- option parsing -------------------------------------------------------------------------

bool ParseInt(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  *out = v;
  return true;
}

// Splits "KEY=VALUE" at the first "="; the key must not be empty.
bool SplitPair(const std::string& text, std::pair<std::string, std::string>* out) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *out = {text.substr(0, eq), text.substr(eq + 1)};
  return true;
}

base::Result<std::string> ReadFile(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno != 0 ? errno : ENOENT;
    return errors::Errorf("cannot read %s: %s", path, std::strerror(e));
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parses a JSON text; errors name the line and column where the text goes wrong.
base::Result<base::JSON> ParseJSONAt(std::string_view text) {
  base::Result<base::JSON> doc = base::ParseJSON(text);
  if (doc.ok()) return doc;
  size_t at = 0;
  try {
    base::JSON again = base::JSON::parse(text.begin(), text.end());
    (void)again;
  } catch (const base::JSON::parse_error& e) {
    at = e.byte == 0 ? 0 : e.byte - 1;
  }
  size_t line = 1, column = 1;
  for (size_t i = 0; i < at && i < text.size(); i++) {
    if (text[i] == '\n') {
      line++;
      column = 1;
    } else {
      column++;
    }
  }
  return errors::Errorf("line %d, column %d: %s", line, column, doc.error().Message());
}

// Splits the "KEY=VALUE" texts of option `flag`; a secret's text is not repeated in errors.
base::Result<std::vector<std::pair<std::string, std::string>>> SplitPairs(
    const std::string& flag, const std::vector<std::string>& texts, bool secret) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& text : texts) {
    std::pair<std::string, std::string> kv;
    if (!SplitPair(text, &kv)) {
      return errors::Errorf("%s needs KEY=VALUE%s", flag,
                            secret ? std::string() : ", not " + base::Quote(text));
    }
    out.push_back(std::move(kv));
  }
  return out;
}

// ---- times ----------------------------------------------------------------------------------

bool Digits(const std::string& s, size_t pos, size_t n, int64_t* out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

std::optional<base::Time> ParseRFC3339(const std::string& s) {
  int64_t y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || h > 23 || mi > 59 || sec > 60) {
    return std::nullopt;
  }
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    size_t n = pos - start;
    if (n == 0) return std::nullopt;
    for (size_t i = 0; i < 9; i++) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t secs =
      base::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
      h * 3600 + mi * 60 + sec - offset;
  return base::FromUnixNanos(secs * 1000000000 + nanos);
}

// "1h30m", "15s", "500ms", "7d", "2w".
std::optional<base::Duration> ParseRelative(const std::string& s) {
  if (s.empty()) return std::nullopt;
  base::Duration total{0};
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    if (pos == start || pos - start > 9) return std::nullopt;
    int64_t n = std::stoll(s.substr(start, pos - start));
    size_t ustart = pos;
    while (pos < s.size() && s[pos] >= 'a' && s[pos] <= 'z') pos++;
    std::string unit = s.substr(ustart, pos - ustart);
    int64_t ms;
    if (unit == "ms") {
      ms = 1;
    } else if (unit == "s") {
      ms = 1000;
    } else if (unit == "m") {
      ms = 60 * 1000;
    } else if (unit == "h") {
      ms = 3600 * 1000;
    } else if (unit == "d") {
      ms = 86400 * 1000;
    } else if (unit == "w") {
      ms = 7 * 86400 * 1000LL;
    } else {
      return std::nullopt;
    }
    total += std::chrono::milliseconds(n * ms);
  }
  return total;
}

// ---- redaction ------------------------------------------------------------------------------

bool SensitiveHeader(const std::string& key) {
  std::string name = key;
  if (name.rfind(backend::kHttpHeaderPrefix, 0) == 0) {
    name = name.substr(backend::kHttpHeaderPrefix.size());
  }
  static const std::set<std::string> kNames = {"Authorization", "Proxy-Authorization", "Cookie",
                                               "Set-Cookie",    "X-Id-Token",          "X-Api-Key"};
  return kNames.count(base::CanonicalHeaderKey(name)) > 0;
}

bool SensitiveConfigKey(const std::string& key) {
  for (const char* word : {"SECRET", "PASSWORD", "TOKEN", "_KEY"}) {
    if (key.find(word) != std::string::npos) return true;
  }
  return false;
}

// "scheme://user:password@host/..." with the password replaced.
std::string RedactURLPassword(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + kRedacted + url.substr(at);
}

void RedactPluginContext(pluginv2::PluginContext* pc) {
  if (pc->has_datasourceinstancesettings()) {
    auto* ds = pc->mutable_datasourceinstancesettings();
    ds->set_url(RedactURLPassword(ds->url()));
  }
  for (auto& [k, v] :
       *pc->mutable_datasourceinstancesettings()->mutable_decryptedsecurejsondata()) {
    v = kRedacted;
  }
  if (pc->has_appinstancesettings()) {
    for (auto& [k, v] : *pc->mutable_appinstancesettings()->mutable_decryptedsecurejsondata()) {
      v = kRedacted;
    }
  }
  for (auto& [k, v] : *pc->mutable_orvellaconfig()) {
    if (SensitiveConfigKey(k)) v = kRedacted;
  }
}

template <class Map>
void RedactStringHeaders(Map* headers) {
  for (auto& [k, v] : *headers) {
    if (SensitiveHeader(k)) v = kRedacted;
  }
}

std::string TextOf(const google::protobuf::Message& m) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(m, &text);
  return text;
}

// ---- building requests ----------------------------------------------------------------------

std::string RefIDFor(size_t index) {
  std::string id;
  size_t n = index + 1;
  while (n > 0) {
    n--;
    id.insert(id.begin(), static_cast<char>('A' + n % 26));
    n /= 26;
  }
  return id;
}

base::Result<config::PluginContext> BuildPluginContext(const CallOptions& o,
                                                       std::vector<std::string>* secret_keys) {
  config::PluginContext pc;
  pc.org_id = o.org_id;
  pc.plugin_id = o.plugin_id;
  pc.user = config::User{o.user_login, o.user_login, "", "Admin"};

  auto ds = std::make_shared<config::DataSourceInstanceSettings>();
  ds->id = o.ds_id;
  ds->uid = o.ds_uid;
  ds->type = o.plugin_id;
  ds->name = o.ds_name;
  ds->url = o.url;
  ds->basic_auth_enabled = !o.basic_auth_user.empty();
  ds->basic_auth_user = o.basic_auth_user;

  std::string json = "{}";
  std::string source = "--json-data";
  if (!o.json_file.empty()) {
    auto text = ReadFile(o.json_file);
    if (!text.ok()) return errors::Errorf("--json: %s", text.error().Message());
    json = *text;
    source = "--json " + o.json_file;
  } else if (o.json_given) {
    json = o.json_data;
  }
  auto parsed = ParseJSONAt(json);
  if (!parsed.ok()) return errors::Errorf("%s: %s", source, parsed.error().Message());
  if (!parsed->is_object()) {
    return errors::Errorf("%s: the data source JSON options must be a JSON object", source);
  }
  TARNIX_ASSIGN_OR_RETURN(auto options, SplitPairs("--option", o.options, false));
  for (const auto& [k, v] : options) {
    auto value = base::ParseJSON(v);
    (*parsed)[k] = value.ok() ? *value : base::JSON(v);
  }
  ds->json_data = options.empty() ? json : base::WriteJSON(*parsed);

  if (!o.secure_file.empty()) {
    auto text = ReadFile(o.secure_file);
    if (!text.ok()) return errors::Errorf("--secure: %s", text.error().Message());
    auto doc = ParseJSONAt(*text);
    // The file's content is a secret: the error says only what is wrong with its shape.
    if (!doc.ok() || !doc->is_object()) {
      return errors::Errorf("--secure %s: not a JSON object", o.secure_file);
    }
    for (const auto& [k, v] : doc->items()) {
      if (!v.is_string()) {
        return errors::Errorf("--secure %s: the value of %q is not a JSON text", o.secure_file, k);
      }
      ds->decrypted_secure_json_data[k] = v.get<std::string>();
    }
  }
  TARNIX_ASSIGN_OR_RETURN(auto secrets, SplitPairs("--secret", o.secret_texts, true));
  for (const auto& [k, v] : secrets) ds->decrypted_secure_json_data[k] = v;
  for (const auto& [k, v] : ds->decrypted_secure_json_data) secret_keys->push_back(k);
  pc.data_source_instance_settings = ds;

  config::ConfigMap host_config;
  TARNIX_ASSIGN_OR_RETURN(auto entries, SplitPairs("--config", o.config_texts, false));
  for (const auto& [k, v] : entries) host_config[k] = v;
  pc.orvella_config = config::OrvellaCfg(std::move(host_config));
  return pc;
}

base::Result<std::vector<backend::DataQuery>> BuildQueries(const CallOptions& o) {
  std::vector<std::string> models = o.query_jsons;
  for (const std::string& expr : o.exprs) {
    base::JSON m = {{"expr", expr}, {"range", !o.instant}, {"instant", o.instant}};
    if (!o.legend.empty()) m["legendFormat"] = o.legend;
    if (!o.step.empty()) m["interval"] = o.step;
    models.push_back(base::WriteJSON(m));
  }
  if (models.empty()) {
    return errors::New(
        "query needs a PromQL expression (or a --query-json with the JSON model of a query)");
  }
  int64_t step_ms = -1;
  if (!o.step.empty()) {
    auto step = ParseRelative(o.step);
    if (!step || step->count() <= 0) {
      return errors::Errorf("--step: bad duration %q (want 15s, 1m, 500ms, ...)", o.step);
    }
    step_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*step).count();
  }
  if (o.ref_ids.size() > models.size()) {
    return errors::New("more --ref-id options than queries");
  }
  if (o.format != "arrow" && o.format != "json") {
    return errors::Errorf("--format must be arrow or json, not %q", o.format);
  }
  base::Time now = base::Now();
  auto from = ParseTimeFlag(o.from, now);
  if (!from.ok()) return errors::Errorf("--from: %s", from.error().Message());
  auto to = ParseTimeFlag(o.to, now);
  if (!to.ok()) return errors::Errorf("--to: %s", to.error().Message());
  if (*to < *from) return errors::New("--to is before --from");
  int64_t range_ms = base::UnixMillis(*to) - base::UnixMillis(*from);
  int64_t interval_ms = o.interval_ms;
  if (interval_ms < 0 && step_ms > 0) interval_ms = step_ms;
  if (interval_ms < 0) {
    interval_ms = o.max_data_points > 0 ? range_ms / o.max_data_points : 1000;
    interval_ms = std::max<int64_t>(interval_ms, 1);
  }

  std::vector<backend::DataQuery> queries;
  std::set<std::string> seen;
  for (size_t i = 0; i < models.size(); i++) {
    auto model = ParseJSONAt(models[i]);
    if (!model.ok()) {
      return errors::Errorf("--query-json number %d: %s", i + 1, model.error().Message());
    }
    if (!model->is_object()) {
      return errors::Errorf("--query-json number %d is not a JSON object", i + 1);
    }
    backend::DataQuery q;
    if (i < o.ref_ids.size()) {
      q.ref_id = o.ref_ids[i];
    } else if (model->contains("refId") && (*model)["refId"].is_string() &&
               !(*model)["refId"].get<std::string>().empty()) {
      q.ref_id = (*model)["refId"].get<std::string>();
    } else {
      q.ref_id = RefIDFor(i);
    }
    if (!seen.insert(q.ref_id).second) return errors::Errorf("duplicate refId %q", q.ref_id);
    q.query_type = o.query_type;
    q.max_data_points = o.max_data_points;
    q.interval = std::chrono::milliseconds(interval_ms);
    q.time_range = {*from, *to};
    // The host's query model carries these common properties too.
    (*model)["refId"] = q.ref_id;
    if (!model->contains("intervalMs")) (*model)["intervalMs"] = interval_ms;
    if (!model->contains("maxDataPoints")) (*model)["maxDataPoints"] = o.max_data_points;
    if (!model->contains("datasource")) {
      (*model)["datasource"] = {{"type", o.plugin_id}, {"uid", o.ds_uid}};
    }
    if (!o.query_type.empty() && !model->contains("queryType")) {
      (*model)["queryType"] = o.query_type;
    }
    q.json = base::WriteJSON(*model);
    queries.push_back(std::move(q));
  }
  return queries;
}

// ---- printing replies -----------------------------------------------------------------------

std::string Indent(const std::string& text, const std::string& prefix);

const char* CodeName(grpc::StatusCode code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  int c = static_cast<int>(code);
  return c >= 0 && c <= 16 ? kNames[c] : "Code";
}

// A failed call: its code, message and (from the google.rpc.ErrorInfo detail) error source;
// when the plugin went away, how it ended and the last lines it wrote.
int CallFailed(const std::string& method, const grpc::Status& status, PluginProcess& plugin,
               std::ostream& err) {
  err << "tarnix-host: " << method << " failed: " << CodeName(status.error_code()) << " ("
      << static_cast<int>(status.error_code()) << "): " << status.error_message() << "\n";
  google::rpc::Status details;
  if (!status.error_details().empty() && details.ParseFromString(status.error_details())) {
    for (const auto& any : details.details()) {
      google::rpc::ErrorInfo info;
      if (!any.UnpackTo(&info)) continue;
      auto it = info.metadata().find("errorSource");
      if (it != info.metadata().end()) err << "error source: " << it->second << "\n";
    }
  }
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    if (std::optional<ExitStatus> ended = plugin.Wait(std::chrono::milliseconds(500))) {
      err << "tarnix-host: the plugin ended during the call: " << ended->String() << "\n";
      // Let the reader drain the pipe to its end (the log never holds a NUL byte).
      plugin.WaitForStderr(std::string(1, '\0'), std::chrono::milliseconds(500));
      std::string tail = plugin.StderrTail(10);
      if (!tail.empty()) err << "its last output:\n" << Indent(tail, "  ");
    }
  }
  return 1;
}

std::string PrettyJSON(const std::string& text) {
  auto doc = base::ParseJSON(text);
  if (!doc.ok()) return text;
  return doc->dump(2);
}

std::string Indent(const std::string& text, const std::string& prefix) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    out += prefix + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

std::unique_ptr<grpc::ClientContext> NewContext(const PreparedCall& call,
                                                std::chrono::milliseconds timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  if (!call.tenant_id.empty()) ctx->AddMetadata("tenantid", call.tenant_id);
  return ctx;
}

// One line per refId: its status, and its error with the error source.
int PrintQueryStatuses(const pluginv2::QueryDataRequest& request,
                       const pluginv2::QueryDataResponse& reply, std::ostream& out) {
  int status = 0;
  std::map<std::string, const pluginv2::DataResponse*> sorted;
  for (const auto& [ref_id, r] : reply.responses()) sorted[ref_id] = &r;
  for (const auto& q : request.queries()) {
    if (!sorted.count(q.refid())) {
      out << "refId " << q.refid() << ": no response\n";
      status = 1;
    }
  }
  for (const auto& [ref_id, r] : sorted) {
    out << "refId " << ref_id << ": status " << r->status() << ", " << r->frames_size()
        << (r->frames_size() == 1 ? " frame" : " frames");
    if (!r->error().empty()) {
      out << ", error: " << r->error();
      if (!r->errorsource().empty()) out << " (" << r->errorsource() << ")";
      status = 1;
    }
    out << "\n";
  }
  return status;
}

int PrintQueryReply(const PreparedCall& call, const pluginv2::QueryDataRequest& request,
                    const pluginv2::QueryDataResponse& reply, std::ostream& out) {
  // Responses in the order of the queries, then any others by refId.
  std::vector<std::string> order;
  for (const auto& q : request.queries()) {
    if (reply.responses().count(q.refid()) &&
        std::find(order.begin(), order.end(), q.refid()) == order.end()) {
      order.push_back(q.refid());
    }
  }
  std::vector<std::string> extra;
  for (const auto& [ref_id, r] : reply.responses()) {
    if (std::find(order.begin(), order.end(), ref_id) == order.end()) extra.push_back(ref_id);
  }
  std::sort(extra.begin(), extra.end());
  order.insert(order.end(), extra.begin(), extra.end());

  int status = 0;
  out << "responses: " << reply.responses().size() << "\n";
  for (const auto& q : request.queries()) {
    if (!reply.responses().count(q.refid())) {
      out << "\nrefId " << q.refid() << ": no response\n";
      status = 1;
    }
  }
  for (const std::string& ref_id : order) {
    const pluginv2::DataResponse& r = reply.responses().at(ref_id);
    const char* format = r.format() == pluginv2::JSON ? "json" : "arrow";
    out << "\nrefId " << ref_id << "\n"
        << "  status: " << r.status() << "\n";
    if (!r.error().empty()) {
      out << "  error: " << r.error() << "\n";
      status = 1;
    }
    if (!r.errorsource().empty()) out << "  error source: " << r.errorsource() << "\n";
    out << "  frames: " << r.frames_size() << " (" << format << ")\n";
    for (int i = 0; i < r.frames_size(); i++) {
      base::Result<data::Frame> frame = r.format() == pluginv2::JSON
                                            ? data::FrameFromJSON(r.frames(i))
                                            : data::UnmarshalArrow(r.frames(i));
      if (!frame.ok()) {
        out << "  frame " << i << ": cannot decode (" << format << ", " << r.frames(i).size()
            << " bytes): " << frame.error().Message() << "\n";
        status = 1;
        continue;
      }
      out << Indent(data::FrameTable(*frame, call.rows), "  ");
    }
  }
  return status;
}

// Decodes the frames of one wire response (Arrow or JSON).
base::Result<data::Frames> DecodeFrames(const pluginv2::DataResponse& r) {
  data::Frames frames;
  for (int i = 0; i < r.frames_size(); i++) {
    base::Result<data::Frame> frame = r.format() == pluginv2::JSON
                                          ? data::FrameFromJSON(r.frames(i))
                                          : data::UnmarshalArrow(r.frames(i));
    if (!frame.ok()) {
      return errors::Errorf("frame %d (%s, %d bytes): %s", i,
                            r.format() == pluginv2::JSON ? "json" : "arrow", r.frames(i).size(),
                            frame.error().Message());
    }
    frames.push_back(std::make_shared<data::Frame>(std::move(frame).value()));
  }
  return frames;
}

// The reply as the host's JSON document: {"results":{refId:{"status":...,"frames":[...]}}}.
int PrintQueryJSON(const pluginv2::QueryDataResponse& reply, std::ostream& out, std::ostream& err) {
  backend::QueryDataResponse response;
  int status = 0;
  for (const auto& [ref_id, r] : reply.responses()) {
    backend::DataResponse dr;
    base::Result<data::Frames> frames = DecodeFrames(r);
    if (!frames.ok()) {
      err << "tarnix-host: refId " << ref_id << ": cannot decode " << frames.error().Message()
          << "\n";
      return 1;
    }
    dr.frames = std::move(frames).value();
    dr.frames_present = r.frames_size() > 0;
    if (!r.error().empty()) {
      dr.error = errors::New(r.error());
      status = 1;
    }
    dr.status = static_cast<int>(r.status());
    dr.error_source = r.errorsource();
    response.responses[ref_id] = std::move(dr);
  }
  base::Result<std::string> text = response.MarshalJSON();
  if (!text.ok()) {
    err << "tarnix-host: cannot write the reply as JSON: " << text.error().Message() << "\n";
    return 1;
  }
  out << *text << "\n";
  return status;
}

bool IsHARRefID(const std::string& ref_id) { return ref_id.rfind(kHARRefIDPrefix, 0) == 0; }

// The HAR capture of the reply: written to the file, then one line per recorded exchange.
// A reply without the capture's response says so in one line; that is not a failure.
int PrintHARCapture(const PreparedCall& call, const pluginv2::QueryDataResponse& reply,
                    std::ostream& out, std::ostream& err) {
  const pluginv2::DataResponse* har = nullptr;
  for (const auto& [ref_id, r] : reply.responses()) {
    if (IsHARRefID(ref_id)) har = &r;
  }
  if (har == nullptr) {
    out << "HAR capture: not available in this build (the reply has no " << kHARRefIDPrefix
        << " response)\n";
    return 0;
  }
  base::Result<data::Frames> frames = DecodeFrames(*har);
  if (!frames.ok() || frames->empty() || !(*frames)[0]->meta ||
      !(*frames)[0]->meta->custom.is_object() || !(*frames)[0]->meta->custom.contains("har") ||
      !(*frames)[0]->meta->custom["har"].is_string()) {
    err << "tarnix-host: the HAR capture response holds no \"har\" document\n";
    return 1;
  }
  const base::JSON& custom = (*frames)[0]->meta->custom;
  std::string text = custom["har"].get<std::string>();
  {
    std::ofstream file(call.har_file, std::ios::binary);
    file << text;
    if (!file) {
      err << "tarnix-host: cannot write " << call.har_file << "\n";
      return 1;
    }
  }
  auto doc = ParseJSONAt(text);
  if (!doc.ok() || !doc->is_object() || !(*doc)["log"].is_object() ||
      !(*doc)["log"]["entries"].is_array()) {
    err << "tarnix-host: the HAR capture is not a HAR document\n";
    return 1;
  }
  const base::JSON& entries = (*doc)["log"]["entries"];
  out << "HAR capture: " << entries.size() << (entries.size() == 1 ? " exchange" : " exchanges")
      << ", written to " << call.har_file << "\n";
  if (custom.contains("queryError") && custom["queryError"].is_string()) {
    out << "  query error: " << custom["queryError"].get<std::string>() << "\n";
  }
  for (const base::JSON& e : entries) {
    const base::JSON& req = e.value("request", base::JSON::object());
    const base::JSON& resp = e.value("response", base::JSON::object());
    std::string url = req.value("url", "");
    // The path and query only: the server is the data source's URL.
    size_t scheme = url.find("://");
    size_t path = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
    if (path != std::string::npos) url = url.substr(path);
    if (url.size() > 100) url = url.substr(0, 97) + "...";
    double ms = e.value("time", 0.0);
    int64_t size = resp.contains("content") ? resp["content"].value("size", int64_t{0}) : 0;
    char line[96];
    std::snprintf(line, sizeof line, "  %-4s %3d %8.1f ms %9lld B  ",
                  req.value("method", "?").c_str(), resp.value("status", 0), ms,
                  static_cast<long long>(size));
    out << line << url << "\n";
  }
  return 0;
}

int CollectMetricsAfter(PluginProcess& plugin, std::chrono::milliseconds timeout, std::ostream& out,
                        std::ostream& err) {
  auto stub = pluginv2::Diagnostics::NewStub(plugin.channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  pluginv2::CollectMetricsRequest request;
  pluginv2::CollectMetricsResponse reply;
  grpc::Status st = stub->CollectMetrics(&ctx, request, &reply);
  if (!st.ok()) return CallFailed("CollectMetrics", st, plugin, err);
  out << "\nmetrics after the query:\n" << reply.metrics().prometheus();
  return 0;
}

int RunQuery(const PreparedCall& call, PluginProcess& plugin, std::chrono::milliseconds timeout,
             std::ostream& out, std::ostream& err) {
  pluginv2::QueryDataRequest request;
  request.ParseFromString(call.request_bytes);
  auto stub = pluginv2::Data::NewStub(plugin.channel());
  auto ctx = NewContext(call, timeout);
  pluginv2::QueryDataResponse full_reply;
  grpc::Status st = stub->QueryData(ctx.get(), request, &full_reply);
  if (!st.ok()) return CallFailed("QueryData", st, plugin, err);
  // The HAR capture's response is shown on its own, not as query data.
  pluginv2::QueryDataResponse reply = full_reply;
  if (!call.har_file.empty()) {
    for (auto it = reply.mutable_responses()->begin(); it != reply.mutable_responses()->end();) {
      it = IsHARRefID(it->first) ? reply.mutable_responses()->erase(it) : std::next(it);
    }
  }
  int status = 0;
  for (const auto& [ref_id, r] : reply.responses()) status |= r.error().empty() ? 0 : 1;
  if (call.raw) {
    // The frame bytes exactly as received, in refId order.
    std::map<std::string, const pluginv2::DataResponse*> sorted;
    for (const auto& [ref_id, r] : reply.responses()) sorted[ref_id] = &r;
    for (const auto& [ref_id, r] : sorted) {
      for (const std::string& frame : r->frames()) out.write(frame.data(), frame.size());
    }
    return status;
  }
  // Every frame of the reply in refId order, for the wide table and the charts.
  data::Frames all;
  {
    std::map<std::string, const pluginv2::DataResponse*> sorted;
    for (const auto& [ref_id, r] : reply.responses()) sorted[ref_id] = &r;
    for (const auto& [ref_id, r] : sorted) {
      base::Result<data::Frames> frames = DecodeFrames(*r);
      if (!frames.ok()) continue;  // reported by the printers
      all.insert(all.end(), frames->begin(), frames->end());
    }
  }
  if (call.output == "json") {
    status |= PrintQueryJSON(reply, out, err);
  } else if (call.output == "wide") {
    status |= PrintQueryStatuses(request, reply, out);
    out << "\n" << SeriesTable(SeriesOfFrames(all), call.rows);
  } else {
    status |= PrintQueryReply(call, request, reply, out);
  }
  if (call.chart) {
    ChartOptions options;
    options.width = call.chart_width;
    options.height = call.chart_height;
    options.color = &out == &std::cout && ::isatty(STDOUT_FILENO);
    out << "\n" << TerminalChart(SeriesOfFrames(all), options);
  }
  if (!call.svg_file.empty()) {
    SVGChartOptions options;
    options.title = call.svg_title;
    std::vector<ChartSeries> series = SeriesOfFrames(all);
    std::ofstream file(call.svg_file, std::ios::binary);
    file << SVGChart(series, options);
    if (!file) {
      err << "tarnix-host: cannot write " << call.svg_file << "\n";
      return 1;
    }
    out << "\nSVG chart: " << series.size() << (series.size() == 1 ? " series" : " series")
        << ", written to " << call.svg_file << "\n";
  }
  if (!call.har_file.empty()) {
    out << "\n";
    status |= PrintHARCapture(call, full_reply, out, err);
  }
  if (call.collect_metrics) status |= CollectMetricsAfter(plugin, timeout, out, err);
  return status;
}

int RunHealth(const PreparedCall& call, PluginProcess& plugin, std::chrono::milliseconds timeout,
              std::ostream& out, std::ostream& err) {
  pluginv2::CheckHealthRequest request;
  request.ParseFromString(call.request_bytes);
  auto stub = pluginv2::Diagnostics::NewStub(plugin.channel());
  auto ctx = NewContext(call, timeout);
  pluginv2::CheckHealthResponse reply;
  grpc::Status st = stub->CheckHealth(ctx.get(), request, &reply);
  if (!st.ok()) return CallFailed("CheckHealth", st, plugin, err);
  int status = reply.status() == pluginv2::CheckHealthResponse::OK ? 0 : 1;
  if (call.raw) {
    out << TextOf(reply);
    return status;
  }
  out << "status: "
      << backend::HealthStatusString(static_cast<backend::HealthStatus>(reply.status())) << "\n"
      << "message: " << reply.message() << "\n";
  if (!reply.jsondetails().empty()) {
    out << "details:\n" << Indent(PrettyJSON(reply.jsondetails()), "  ");
  }
  return status;
}

int RunResource(const PreparedCall& call, PluginProcess& plugin, std::chrono::milliseconds timeout,
                std::ostream& out, std::ostream& err) {
  pluginv2::CallResourceRequest request;
  request.ParseFromString(call.request_bytes);
  auto stub = pluginv2::Resource::NewStub(plugin.channel());
  auto ctx = NewContext(call, timeout);
  auto reader = stub->CallResource(ctx.get(), request);
  std::vector<pluginv2::CallResourceResponse> messages;
  pluginv2::CallResourceResponse m;
  while (reader->Read(&m)) messages.push_back(m);
  grpc::Status st = reader->Finish();
  if (!st.ok()) {
    if (!messages.empty()) {
      err << "tarnix-host: " << messages.size() << " messages arrived before the failure\n";
    }
    return CallFailed("CallResource", st, plugin, err);
  }
  if (messages.empty()) {
    err << "tarnix-host: CallResource ended without a reply message\n";
    return 1;
  }
  int code = messages.front().code();
  int status = code >= 100 && code < 400 ? 0 : 1;
  std::string body;
  for (const auto& msg : messages) body += msg.body();
  if (call.raw) {
    out << body;
    out.flush();
    return status;
  }
  const pluginv2::CallResourceResponse& first = messages.front();
  out << "status: " << code << "\n";
  std::string content_type;
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [name, list] : first.headers()) {
    headers[name].assign(list.values().begin(), list.values().end());
  }
  if (!headers.empty()) out << "headers:\n";
  for (const auto& [name, values] : headers) {
    for (const std::string& v : values) {
      out << "  " << name << ": " << (SensitiveHeader(name) ? kRedacted : v) << "\n";
      if (base::CanonicalHeaderKey(name) == "Content-Type" && content_type.empty()) {
        content_type = v;
      }
    }
  }
  // Later messages continue the body; say so when they carry a status or headers of their own.
  for (size_t i = 1; i < messages.size(); i++) {
    if (messages[i].code() != 0 || messages[i].headers_size() > 0) {
      out << "message " << i + 1 << ": status " << messages[i].code() << ", "
          << messages[i].headers_size() << " headers\n";
    }
  }
  out << "body (" << body.size() << " bytes in " << messages.size()
      << (messages.size() == 1 ? " message" : " messages") << "):\n";
  std::string shown = content_type.find("json") != std::string::npos ? PrettyJSON(body) : body;
  out << shown;
  if (!shown.empty() && shown.back() != '\n') out << "\n";
  return status;
}

int RunMetrics(const PreparedCall& call, PluginProcess& plugin, std::chrono::milliseconds timeout,
               std::ostream& out, std::ostream& err) {
  pluginv2::CollectMetricsRequest request;
  request.ParseFromString(call.request_bytes);
  auto stub = pluginv2::Diagnostics::NewStub(plugin.channel());
  auto ctx = NewContext(call, timeout);
  pluginv2::CollectMetricsResponse reply;
  grpc::Status st = stub->CollectMetrics(ctx.get(), request, &reply);
  if (!st.ok()) return CallFailed("CollectMetrics", st, plugin, err);
  if (call.raw) {
    out << TextOf(reply);
  } else {
    out << reply.metrics().prometheus();
  }
  return 0;
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------

bool IsCallCommand(const std::string& command) {
  return command == "health" || command == "query" || command == "resource" || command == "metrics";
}

std::vector<std::pair<std::string, std::string>> CallCommandHelp() {
  return {
      {"health", "check the data source's health (Diagnostics/CheckHealth)"},
      {"metrics", "print the plugin's metrics in the text exposition format (CollectMetrics)"},
      {"query", "run queries (Data/QueryData) and print each refId's status, error and frames"},
      {"resource", "call a resource (Resource/CallResource) and print status, headers, body"},
  };
}

base::Result<PreparedCall> PrepareCall(const std::string& command, const CallOptions& o) {
  PreparedCall call;
  call.command = command;
  call.rows = o.rows;
  call.raw = o.raw;
  call.show_request = o.show_request;
  call.tenant_id = o.tenant_id;
  call.output = o.output;
  call.chart = o.chart;
  call.chart_width = o.chart_width;
  call.chart_height = o.chart_height;
  call.svg_file = o.svg_file;
  call.har_file = o.har_file;
  call.collect_metrics = o.collect_metrics;
  for (const std::string& e : o.exprs) call.svg_title += (call.svg_title.empty() ? "" : "; ") + e;
  TARNIX_ASSIGN_OR_RETURN(auto headers, SplitPairs("--header", o.header_texts, false));
  TARNIX_ASSIGN_OR_RETURN(config::PluginContext pc, BuildPluginContext(o, &call.secret_keys));
  pluginv2::PluginContext wire_pc = backend::ConvertToProtobuf::PluginContext(pc);
  wire_pc.set_useragent(o.user_agent);

  auto finish = [&](auto& message) {
    *message.mutable_plugincontext() = wire_pc;
    message.SerializeToString(&call.request_bytes);
    auto redacted = message;
    RedactPluginContext(redacted.mutable_plugincontext());
    if constexpr (requires { redacted.mutable_headers()->begin()->second.values(); }) {
      for (auto& [name, list] : *redacted.mutable_headers()) {
        if (!SensitiveHeader(name)) continue;
        for (auto& v : *list.mutable_values()) v = kRedacted;
      }
    } else if constexpr (requires { redacted.mutable_headers(); }) {
      RedactStringHeaders(redacted.mutable_headers());
    }
    call.request_text = TextOf(redacted);
  };

  if (command == "query") {
    backend::QueryDataRequest r;
    for (const auto& [name, value] : headers) r.SetHTTPHeader(name, value);
    if (o.from_alert) r.headers["FromAlert"] = "true";
    if (!o.har_file.empty()) r.headers[kHARCaptureHeader] = "true";
    TARNIX_ASSIGN_OR_RETURN(r.queries, BuildQueries(o));
    r.format =
        o.format == "json" ? backend::DataFrameFormat::kJson : backend::DataFrameFormat::kArrow;
    pluginv2::QueryDataRequest m = backend::ConvertToProtobuf::QueryDataRequest(r);
    finish(m);
  } else if (command == "health") {
    backend::CheckHealthRequest r;
    for (const auto& [name, value] : headers) r.SetHTTPHeader(name, value);
    if (o.from_alert) r.headers["FromAlert"] = "true";
    pluginv2::CheckHealthRequest m = backend::ConvertToProtobuf::CheckHealthRequest(r);
    finish(m);
  } else if (command == "resource") {
    if (o.method.empty()) return errors::New("--method must not be empty");
    backend::CallResourceRequest r;
    r.url = o.path;
    r.path = o.path.substr(0, o.path.find('?'));
    r.method = o.method;
    r.body = o.body;
    for (const auto& [name, value] : headers) r.headers[name].push_back(value);
    pluginv2::CallResourceRequest m = backend::ConvertToProtobuf::CallResourceRequest(r);
    finish(m);
  } else if (command == "metrics") {
    pluginv2::CollectMetricsRequest m;
    finish(m);
  } else {
    return errors::Errorf("%q is not a call command", command);
  }
  return call;
}

int RunCall(const PreparedCall& call, PluginProcess& plugin, std::chrono::milliseconds timeout,
            std::ostream& out, std::ostream& err) {
  if (call.show_request) {
    // With --raw the output is the frame bytes alone: the request goes to the error stream.
    std::ostream& to = call.raw && call.command == "query" ? err : out;
    to << "request:\n" << Indent(call.request_text, "  ");
    if (!call.secret_keys.empty()) {
      to << "secret keys:";
      for (const auto& k : call.secret_keys) to << " " << k;
      to << "\n";
    }
    to << "\n";
  }
  int status = 1;
  if (call.command == "query") {
    status = RunQuery(call, plugin, timeout, out, err);
  } else if (call.command == "health") {
    status = RunHealth(call, plugin, timeout, out, err);
  } else if (call.command == "resource") {
    status = RunResource(call, plugin, timeout, out, err);
  } else if (call.command == "metrics") {
    status = RunMetrics(call, plugin, timeout, out, err);
  }
  out.flush();
  return status;
}

base::Result<base::Time> ParseTimeFlag(const std::string& text, base::Time now) {
  if (text.rfind("now", 0) == 0 || (!text.empty() && (text[0] == '-' || text[0] == '+'))) {
    std::string rest = text.rfind("now", 0) == 0 ? text.substr(3) : text;
    if (rest.empty()) return now;
    if (rest[0] == '-' || rest[0] == '+') {
      auto d = ParseRelative(rest.substr(1));
      if (d) return rest[0] == '-' ? now - *d : now + *d;
    }
    return errors::Errorf("bad relative time %q (want now, now-1h, -30m, now+5m, ...)", text);
  }
  if (auto t = ParseRFC3339(text)) return *t;
  int64_t ms;
  if (ParseInt(text, &ms)) return base::FromUnixMillis(ms);
  return errors::Errorf(
      "bad time %q (want RFC 3339 such as 2024-05-01T12:00:00Z, now-1h, or epoch milliseconds)",
      text);
}

}  // namespace tarnix::host
