/*
 * Drives a plugin child process over gRPC on a unix socket and builds the requests that tests send
 * to it. PluginClient::Start launches the process and then opens one channel shared by three
 * service stubs; each call helper makes one blocking call under a deadline. The free functions
 * assemble requests in layers: a plugin context, then queries, then the message that carries both.
 * FirstError folds a call's status and its per-query errors into one string. ReadProcessFigures
 * stands apart, needing just a pid and Linux's /proc.
 */
#include "integration/plugin_harness.h"

#include <dirent.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <fstream>

namespace tarnix::testing {

std::string ShippedPluginPath() { return TARNIX_BINARY_DIR "/bin/tarnix-plugin"; }

base::Result<PluginClientPtr> PluginClient::Start(
    std::vector<std::pair<std::string, std::string>> env, std::string executable) {
  host::PluginProcessOptions o;
  o.executable = executable.empty() ? ShippedPluginPath() : std::move(executable);
  o.env = std::move(env);
  o.handshake_timeout = std::chrono::seconds(20);
  auto p = host::PluginProcess::Start(std::move(o));
  // A failed start returns before a client exists, so process_ is set in a client obtained from
  // here; pid(), process() and Alive() dereference it unchecked.
  if (!p.ok()) return p.error();
  PluginClientPtr c(new PluginClient());
  c->process_ = std::move(p).value();
  // A channel of our own beside the process's: the host takes replies well above gRPC's
  // default 4 MiB receive limit.
  grpc::ChannelArguments args;
  // 256 << 20 is 268435456 bytes, or 256 MiB, which still fits the int parameter.
  args.SetMaxReceiveMessageSize(256 << 20);
  // Creating a channel does not wait for a connection: an unreachable socket shows up as the
  // status of the first call, not as an error from Start.
  auto channel = grpc::CreateCustomChannel("unix:" + c->process_->socket_path(),
                                           grpc::InsecureChannelCredentials(), args);
  c->data_ = pluginv2::Data::NewStub(channel);
  c->resource_ = pluginv2::Resource::NewStub(channel);
  c->diagnostics_ = pluginv2::Diagnostics::NewStub(channel);
  return c;
}

// Runs before the members are destroyed, so the process is stopped while the client still holds
// it, even if a caller already called Stop.
PluginClient::~PluginClient() { Stop(); }

void PluginClient::Stop() {
  // process_ is kept after the stop, so pid() and Alive() still have an object to ask.
  if (process_) process_->Stop();
}

// A zero wait polls: an empty result means that no exit has been seen yet.
bool PluginClient::Alive() { return !process_->Wait(std::chrono::milliseconds(0)).has_value(); }

namespace {
void SetDeadline(grpc::ClientContext& ctx, std::chrono::milliseconds timeout) {
  // gRPC takes an absolute time, so the timeout counts from here and must be set before the call
  // starts.
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
}
}  // namespace

grpc::Status PluginClient::QueryData(const pluginv2::QueryDataRequest& req,
                                     pluginv2::QueryDataResponse* res,
                                     std::chrono::milliseconds timeout, grpc::ClientContext* ctx) {
  grpc::ClientContext own;
  // The local context lasts long enough because the call is synchronous. A caller's context must
  // be fresh for each call, since gRPC allows one RPC per ClientContext.
  if (ctx == nullptr) ctx = &own;
  SetDeadline(*ctx, timeout);
  return data_->QueryData(ctx, req, res);
}

grpc::Status PluginClient::CallResource(const pluginv2::CallResourceRequest& req,
                                        std::vector<pluginv2::CallResourceResponse>* replies,
                                        std::chrono::milliseconds timeout) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, timeout);
  auto reader = resource_->CallResource(&ctx, req);
  pluginv2::CallResourceResponse r;
  while (reader->Read(&r)) replies->push_back(r);
  // Finish gives the final status once Read has returned false. Replies that came before a failure
  // stay in the vector, after whatever it already held.
  return reader->Finish();
}

grpc::Status PluginClient::CheckHealth(const pluginv2::CheckHealthRequest& req,
                                       pluginv2::CheckHealthResponse* res,
                                       std::chrono::milliseconds timeout) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, timeout);
  return diagnostics_->CheckHealth(&ctx, req, res);
}

grpc::Status PluginClient::CollectMetrics(std::string* text, std::chrono::milliseconds timeout) {
  grpc::ClientContext ctx;
  SetDeadline(ctx, timeout);
  pluginv2::CollectMetricsRequest req;
  pluginv2::CollectMetricsResponse res;
  // The text is assigned whatever the status, so callers must check the status first.
  grpc::Status st = diagnostics_->CollectMetrics(&ctx, req, &res);
  *text = res.metrics().prometheus();
  return st;
}

std::string PluginClient::ServesOn(const std::string& url) {
  pluginv2::QueryDataResponse res;
  grpc::Status st =
      QueryData(QueryRequest(DataSourceContext(url, "{}", 999), {RangeQuery("A", "up")}), &res,
                std::chrono::seconds(10));
  std::string err = FirstError(st, res);
  // An OK status is not enough: "A" must be present with at least one frame. The count comes first
  // because at() needs an existing key.
  if (err.empty() &&
      (res.responses().count("A") == 0 || res.responses().at("A").frames_size() == 0)) {
    return "no frames";
  }
  return err;
}

pluginv2::PluginContext DataSourceContext(const std::string& url, const std::string& json_data,
                                          int64_t id,
                                          const std::map<std::string, std::string>& secure,
                                          const std::map<std::string, std::string>& config) {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid("orvella-tarnix-datasource");
  pc.set_pluginversion("0.1.0");
  pc.set_useragent("Orvella/11.0.0 (linux; amd64)");
  pc.mutable_user()->set_login("admin");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(id);
  // Uid and name derive from the id: 7 gives "ds-7" and "prom-7".
  ds->set_uid("ds-" + std::to_string(id));
  ds->set_name("prom-" + std::to_string(id));
  ds->set_url(url);
  ds->set_jsondata(json_data);
  // The update time is fixed, so contexts with the same id but different settings carry the same
  // one unless the caller changes it.
  ds->set_lastupdatedms(1000);
  for (const auto& [k, v] : secure) (*ds->mutable_decryptedsecurejsondata())[k] = v;
  for (const auto& [k, v] : config) (*pc.mutable_orvellaconfig())[k] = v;
  return pc;
}

pluginv2::DataQuery HostQuery(const std::string& ref_id, const std::string& model_json,
                              int64_t from_s, int64_t to_s, int64_t interval_ms) {
  pluginv2::DataQuery q;
  q.set_refid(ref_id);
  q.set_maxdatapoints(1000);
  q.set_intervalms(interval_ms);
  // Seconds become milliseconds: the default start 1700000000 is sent as 1700000000000, and the
  // default range spans 420 seconds.
  q.mutable_timerange()->set_fromepochms(from_s * 1000);
  q.mutable_timerange()->set_toepochms(to_s * 1000);
  q.set_json(model_json);
  return q;
}

pluginv2::DataQuery RangeQuery(const std::string& ref_id, const std::string& expr) {
  // The parts are joined without JSON escaping, so neither may hold a quote or backslash. "A" and
  // "up" give {"expr":"up","range":true,"refId":"A"}.
  std::string model = "{\"expr\":\"" + expr + "\",\"range\":true,\"refId\":\"" + ref_id + "\"}";
  return HostQuery(ref_id, model);
}

pluginv2::QueryDataRequest QueryRequest(const pluginv2::PluginContext& pc,
                                        std::vector<pluginv2::DataQuery> queries) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = pc;
  for (auto& q : queries) *req.add_queries() = std::move(q);
  return req;
}

pluginv2::CallResourceRequest ResourceRequest(const pluginv2::PluginContext& pc,
                                              const std::string& path, const std::string& method,
                                              const std::string& body) {
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = pc;
  req.set_path(path);
  req.set_method(method);
  // Pass the path without a leading slash. The uid in this URL is "ds" whatever the context says.
  req.set_url("/api/datasources/uid/ds/resources/" + path);
  req.set_body(body);
  return req;
}

pluginv2::CheckHealthRequest HealthRequest(const pluginv2::PluginContext& pc) {
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = pc;
  return req;
}

std::string FirstError(const grpc::Status& st, const pluginv2::QueryDataResponse& res) {
  // The prefix keeps the result non-empty even when the status has no message.
  if (!st.ok()) return "call: " + st.error_message();
  // Protobuf maps have no defined iteration order, so with several failed queries either error may
  // be returned.
  for (const auto& [ref, r] : res.responses()) {
    if (!r.error().empty()) return r.error();
  }
  return "";
}

ProcessFigures ReadProcessFigures(pid_t pid) {
  ProcessFigures f;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    // For "VmRSS:  5120 kB" the number parser skips the blanks and stops at the unit, giving 5120.
    // A missing line leaves -1.
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kib = std::stoll(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stoll(line.substr(8));
  }
  if (DIR* d = ::opendir((dir + "/fd").c_str())) {
    // Counting starts at zero only once the directory is open, so -1 still means it could not be
    // read.
    f.fds = 0;
    while (dirent* e = ::readdir(d)) {
      // Skips "." and "..". For the calling process itself, the descriptor opened for this listing
      // is counted too.
      if (e->d_name[0] != '.') ++f.fds;
    }
    ::closedir(d);
  }
  return f;
}

}  // namespace tarnix::testing
