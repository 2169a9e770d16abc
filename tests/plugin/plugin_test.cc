// The shipped plugin executable, started as the host starts it and called over gRPC: flags,
// queries, resources, suggestions, health, metrics and shutdown, against a real local
// Prometheus and canned loopback servers.
#include <fcntl.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend.grpc.pb.h"
#include "common/prometheus_fixture.h"
#include "common/skip_or_fail.h"
#include "data/arrow.h"
#include "host/host_lib.h"
#include "httpclient/test_server.h"

extern char** environ;

namespace tarnix::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tarnix::testing::PrometheusFixture;
using tarnix::testing::Reply;
using tarnix::testing::ServerRequest;
using tarnix::testing::TestServer;

constexpr milliseconds kTimeout = seconds(20);

std::string PluginPath() { return TARNIX_BINARY_DIR "/bin/tarnix-plugin"; }

struct RunResult {
  int status = -1;
  std::string out, err;
};

// Runs the plugin with `args` and collects its output and exit status.
RunResult RunPlugin(const std::vector<std::string>& args) {
  RunResult run;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> argv_s = {PluginPath()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc == 0) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_fds = 2;
    while (open_fds > 0 && ::poll(fds, 2, 20000) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
        if (n <= 0) {
          fds[i].fd = -1;
          --open_fds;
        } else {
          sinks[i]->append(buf, static_cast<size_t>(n));
        }
      }
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  return run;
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(PluginPath().c_str(), X_OK) != 0) {
      TARNIX_SKIP_OR_FAIL("not built: " << PluginPath());
    }
  }

  // Starts the plugin as the host does and keeps it for the test, with the extra environment
  // variables `env`.
  void StartPlugin(std::vector<std::pair<std::string, std::string>> env = {}) {
    PluginProcessOptions o;
    o.executable = PluginPath();
    o.env = std::move(env);
    o.handshake_timeout = kTimeout;
    auto p = PluginProcess::Start(std::move(o));
    ASSERT_TRUE(p.ok()) << p.error().Message();
    plugin_ = std::move(p).value();
    data_ = pluginv2::Data::NewStub(plugin_->channel());
    resource_ = pluginv2::Resource::NewStub(plugin_->channel());
    diagnostics_ = pluginv2::Diagnostics::NewStub(plugin_->channel());
  }

  void TearDown() override {
    if (!plugin_) return;
    const bool running = !plugin_->exit_status().has_value();
    plugin_->Stop();
    // In sanitizer builds the plugin reports leaks and data races as it exits and then ends
    // with the sanitizer's exit code (23 for leaks, 66 for races) instead of 0.
    if (running) {
      std::optional<ExitStatus> st = plugin_->exit_status();
      EXPECT_FALSE(st && st->exited && (st->code == 23 || st->code == 66))
          << "plugin ended with " << st->String() << ":\n"
          << plugin_->StderrTail(80);
    }
  }

  // A plugin context for the data source at `url` with the options `json_data`.
  static pluginv2::PluginContext Context(const std::string& url, const std::string& json_data,
                                         int64_t id = 1,
                                         std::map<std::string, std::string> config = {}) {
    pluginv2::PluginContext pc;
    pc.set_orgid(1);
    pc.set_pluginid("orvella-tarnix-datasource");
    pc.set_pluginversion("0.1.0");
    pc.set_useragent("Orvella/11.0.0 (linux; amd64)");
    pc.mutable_user()->set_login("admin");
    auto* ds = pc.mutable_datasourceinstancesettings();
    ds->set_id(id);
    ds->set_uid("ds-" + std::to_string(id));
    ds->set_name("prom-" + std::to_string(id));
    ds->set_url(url);
    ds->set_jsondata(json_data);
    ds->set_lastupdatedms(1000);
    for (auto& [k, v] : config) (*pc.mutable_orvellaconfig())[k] = v;
    return pc;
  }

  static void SetDeadline(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + kTimeout);
  }

  grpc::Status QueryData(const pluginv2::QueryDataRequest& req, pluginv2::QueryDataResponse* res) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    return data_->QueryData(&ctx, req, res);
  }

  // The replies of one resource call (the first carries status and headers).
  grpc::Status CallResource(const pluginv2::CallResourceRequest& req,
                            std::vector<pluginv2::CallResourceResponse>* replies) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    auto reader = resource_->CallResource(&ctx, req);
    pluginv2::CallResourceResponse r;
    while (reader->Read(&r)) replies->push_back(r);
    return reader->Finish();
  }

  static pluginv2::CallResourceRequest Resource(const pluginv2::PluginContext& pc,
                                                const std::string& path,
                                                const std::string& query = "",
                                                const std::string& method = "GET",
                                                const std::string& body = "") {
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = pc;
    req.set_path(path);
    req.set_method(method);
    req.set_url("/api/datasources/uid/ds/resources/" + path + (query.empty() ? "" : "?" + query));
    req.set_body(body);
    return req;
  }

  pluginv2::CheckHealthResponse CheckHealth(const pluginv2::PluginContext& pc) {
    pluginv2::CheckHealthRequest req;
    *req.mutable_plugincontext() = pc;
    pluginv2::CheckHealthResponse res;
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    grpc::Status st = diagnostics_->CheckHealth(&ctx, req, &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res;
  }

  std::string CollectMetrics() {
    pluginv2::CollectMetricsRequest req;
    pluginv2::CollectMetricsResponse res;
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    grpc::Status st = diagnostics_->CollectMetrics(&ctx, req, &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res.metrics().prometheus();
  }

  static pluginv2::DataQuery Query(const std::string& ref_id, const nlohmann::json& model,
                                   int64_t from_s, int64_t to_s, int64_t interval_ms = 60000) {
    pluginv2::DataQuery q;
    q.set_refid(ref_id);
    q.set_maxdatapoints(1000);
    q.set_intervalms(interval_ms);
    q.mutable_timerange()->set_fromepochms(from_s * 1000);
    q.mutable_timerange()->set_toepochms(to_s * 1000);
    q.set_json(model.dump());
    return q;
  }

  std::unique_ptr<PluginProcess> plugin_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  std::unique_ptr<pluginv2::Resource::Stub> resource_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
};

TEST_F(PluginTest, Flags) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has, err_has;
  };
  const Case cases[] = {
      {{"-version"}, 0, "\n", ""},
      {{"--version"}, 0, "\n", ""},
      {{"-buildinfo"}, 0, "\"pluginID\":\"orvella-tarnix-datasource\"", ""},
      {{"-version", "-buildinfo"}, 0, "\n", ""},
      {{"-h"}, 0, "", "-buildinfo\n    \tprint build info and exit"},
      {{"-help"}, 0, "", "Usage of "},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus"},
      {{"-version=maybe"}, 2, "", "invalid boolean value \"maybe\" for -version"},
  };
  std::ifstream version_file(TARNIX_SOURCE_DIR "/VERSION");
  std::string version;
  std::getline(version_file, version);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    RunResult run = RunPlugin(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
    if (c.status == 0 && c.args.front().find("version") != std::string::npos) {
      EXPECT_EQ(run.out, version + "\n");
    }
    if (c.args.front() == "-buildinfo") {
      auto j = nlohmann::json::parse(run.out);
      EXPECT_EQ(j.value("version", ""), version);
    }
    // None of these starts serving: nothing but the answer on standard output.
    EXPECT_EQ(run.out.find("unix"), std::string::npos);
  }
}

// The Prometheus reply of a direct GET below the server's URL.
nlohmann::json DirectGet(const PrometheusFixture& prom, const std::string& path_and_query) {
  auto res = tarnix::testing::HttpGet(prom.base_url() + path_and_query);
  EXPECT_TRUE(res.ok());
  if (!res.ok()) return nullptr;
  EXPECT_EQ(res->status, 200) << res->body;
  return nlohmann::json::parse(res->body, nullptr, false);
}

class RealPrometheusTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    std::string error;
    prom_ = tarnix::testing::SharedPrometheus(&error);
    if (prom_ == nullptr) TARNIX_SKIP_OR_FAIL("no Prometheus: " << error);
  }
  PrometheusFixture* prom_ = nullptr;
};

TEST_F(RealPrometheusTest, ResourcesArePassedThroughAsTheServerAnswers) {
  StartPlugin();
  const std::string start = std::to_string(prom_->data_start());
  const std::string end = std::to_string(prom_->data_end());
  struct Case {
    std::string path, query;
  };
  const Case cases[] = {
      {"api/v1/labels", ""},
      {"api/v1/labels", "match[]=up&start=" + start + "&end=" + end},
      {"api/v1/label/job/values", "start=" + start + "&end=" + end},
      {"api/v1/series",
       "match[]=http_requests_total%7Bjob%3D%22api%22%7D&start=" + start + "&end=" + end},
      {"api/v1/metadata", ""},
      {"api/v1/status/buildinfo", ""},
  };
  for (const char* method : {"POST", "GET"}) {
    auto pc = Context(prom_->base_url(), std::string("{\"httpMethod\":\"") + method + "\"}");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.path + "?" + c.query);
      std::vector<pluginv2::CallResourceResponse> replies;
      grpc::Status st = CallResource(Resource(pc, c.path, c.query), &replies);
      ASSERT_TRUE(st.ok()) << st.error_message();
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].code(), 200) << replies[0].body();
      auto want = DirectGet(*prom_, "/" + c.path + (c.query.empty() ? "" : "?" + c.query));
      auto got = nlohmann::json::parse(replies[0].body(), nullptr, false);
      EXPECT_EQ(got, want);
      EXPECT_EQ(replies[0].headers().count("Content-Length"), 0u);
      ASSERT_EQ(replies[0].headers().count("Content-Type"), 1u);
      EXPECT_EQ(replies[0].headers().at("Content-Type").values(0), "application/json");
    }
  }
}

// The value picker on default settings (POST) and with GET: the lookups reach the server by GET,
// and the server's own answer comes back.
TEST_F(RealPrometheusTest, SuggestionsAreAnsweredByTheServer) {
  StartPlugin();
  const std::string start = std::to_string(prom_->data_start());
  const std::string end = std::to_string(prom_->data_end());
  struct Case {
    nlohmann::json request;
    std::string direct;  // the equivalent direct lookup
  };
  const Case cases[] = {
      {{{"labelName", "job"},
        {"queries", {"rate(http_requests_total[$__rate_interval])", "up"}},
        {"adhocFilters", {{{"key", "instance"}, {"operator", "equals"}, {"value", "a:80"}}}},
        {"start", start},
        {"end", end}},
       "/api/v1/label/job/values?end=" + end +
           "&match%5B%5D=http_requests_total%7Binstance%3D%22a%3A80%22%7D"
           "&match%5B%5D=up%7Binstance%3D%22a%3A80%22%7D&start=" +
           start},
      {{{"queries", {"node_temperature_celsius"}}, {"start", start}, {"end", end}},
       "/api/v1/labels?end=" + end + "&match%5B%5D=node_temperature_celsius&start=" + start},
      {{{"labelName", "zone"}, {"limit", 2}, {"start", start}, {"end", end}},
       "/api/v1/label/zone/values?end=" + end + "&limit=2&start=" + start},
      {{{"adhocFilters", {{{"key", "job"}, {"operator", "equals"}, {"value", "node"}}}},
        {"start", start},
        {"end", end}},
       "/api/v1/labels?end=" + end + "&match%5B%5D=%7Bjob%3D%22node%22%7D&start=" + start},
  };
  for (const char* method : {"POST", "GET", ""}) {
    std::string json = *method ? std::string("{\"httpMethod\":\"") + method + "\"}" : "";
    auto pc = Context(prom_->base_url(), json);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("method ") + method + ": " + c.request.dump());
      std::vector<pluginv2::CallResourceResponse> replies;
      grpc::Status st =
          CallResource(Resource(pc, "suggestions", "", "POST", c.request.dump()), &replies);
      ASSERT_TRUE(st.ok()) << st.error_message();
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].code(), 200) << replies[0].body();
      auto got = nlohmann::json::parse(replies[0].body(), nullptr, false);
      EXPECT_EQ(got, DirectGet(*prom_, c.direct));
      EXPECT_FALSE(got["data"].empty()) << got.dump();
    }
  }
}

// Range and instant queries answered with the values of the server's own replies.
TEST_F(RealPrometheusTest, QueriesHealthMetricsAndShutdown) {
  StartPlugin();
  auto pc = Context(prom_->base_url(), R"({"timeInterval":"60s"})");
  const int64_t from = prom_->data_start(), to = prom_->data_start() + 1800;

  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = pc;
  *req.add_queries() =
      Query("R", {{"expr", "sum by (job) (up)"}, {"range", true}, {"refId", "R"}}, from, to);
  *req.add_queries() = Query(
      "I", {{"expr", "node_temperature_celsius"}, {"instant", true}, {"refId", "I"}}, from, to);
  pluginv2::QueryDataResponse res;
  grpc::Status st = QueryData(req, &res);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(res.responses().count("R"), 1u);
  ASSERT_EQ(res.responses().count("I"), 1u);

  // Range: one frame per job, values equal to the direct reply.
  auto direct = DirectGet(
      *prom_, "/api/v1/query_range?query=sum%20by%20(job)%20(up)&start=" + std::to_string(from) +
                  "&end=" + std::to_string(to) + "&step=60");
  const auto& r = res.responses().at("R");
  EXPECT_EQ(r.error(), "");
  ASSERT_EQ(static_cast<size_t>(r.frames_size()), direct["data"]["result"].size());
  std::map<std::string, std::vector<double>> want, got;
  for (const auto& series : direct["data"]["result"]) {
    for (const auto& v : series["values"]) {
      want[series["metric"]["job"]].push_back(std::stod(v[1].get<std::string>()));
    }
  }
  for (const std::string& bytes : r.frames()) {
    auto frame = data::UnmarshalArrow(bytes);
    ASSERT_TRUE(frame.ok()) << frame.error().Message();
    ASSERT_EQ(frame->fields.size(), 2u);
    const auto& value_field = *frame->fields[1];
    ASSERT_TRUE(value_field.labels.has_value());
    std::string job = value_field.labels->count("job") ? value_field.labels->at("job") : "";
    for (size_t i = 0; i < frame->Rows(); ++i) {
      data::Value v = frame->At(1, i);
      if (auto* d = std::get_if<double>(&v)) got[job].push_back(*d);
      if (auto* d = std::get_if<std::optional<double>>(&v)) got[job].push_back(d->value_or(-1));
    }
  }
  EXPECT_EQ(got, want);

  // Instant: three zones, the values at the end of the range.
  const auto& inst = res.responses().at("I");
  EXPECT_EQ(inst.error(), "");
  auto direct_inst =
      DirectGet(*prom_, "/api/v1/query?query=node_temperature_celsius&time=" + std::to_string(to));
  size_t rows = 0;
  for (const std::string& bytes : inst.frames()) {
    auto frame = data::UnmarshalArrow(bytes);
    ASSERT_TRUE(frame.ok()) << frame.error().Message();
    rows += frame->Rows();
  }
  EXPECT_EQ(rows, direct_inst["data"]["result"].size());

  // Health: OK with the plain flavour.
  auto health = CheckHealth(pc);
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::OK) << health.message();
  EXPECT_EQ(health.message(), "Successfully queried the Prometheus API.");
  EXPECT_EQ(health.jsondetails(),
            R"({"application":"Prometheus","features":{"rulerApiEnabled":false}})");

  // Metrics: the request counter and the gRPC metrics, accepted by promtool.
  std::string metrics = CollectMetrics();
  EXPECT_NE(metrics.find("orvella_prometheus_plugin_backend_request_count{endpoint=\"queryData\","
                         "errorSource=\"none\",status=\"ok\"} 1"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("grpc_server_handled_total"), std::string::npos);
  EXPECT_NE(metrics.find("plugins_datasource_request_total"), std::string::npos);
  char path[] = "/tmp/tarnix-metrics-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, metrics.data(), metrics.size()), static_cast<ssize_t>(metrics.size()));
  ::close(fd);
  std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string lint;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof(buf), p)) lint.append(buf, n);
  int rc = ::pclose(p);
  ::unlink(path);
  // The text parses (a parse error is status 1). Lint findings (status 3) are accepted only for
  // the request counter, whose name and labels the host's dashboards know as they are.
  ASSERT_TRUE(WIFEXITED(rc)) << lint;
  EXPECT_TRUE(WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 3) << lint;
  std::istringstream lines(lint);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("orvella_prometheus_plugin_backend_request_count ", 0), 0u) << line;
  }

  // Shutdown: the process ends with status 0.
  base::Error err = plugin_->Shutdown(kTimeout);
  EXPECT_TRUE(err.ok()) << err.Message();
  ASSERT_TRUE(plugin_->exit_status());
  EXPECT_TRUE(plugin_->exit_status()->exited);
  EXPECT_EQ(plugin_->exit_status()->code, 0);
  plugin_.reset();
}

// What the host may send wrongly is answered with an error or the upstream status, and the
// plugin goes on serving.
TEST_F(PluginTest, BadHostInputIsAnsweredAndThePluginServesOn) {
  TestServer upstream([](const ServerRequest& r) {
    Reply reply;
    if (r.path == "/api/v1/query") {
      reply.headers = {{"Content-Type", "application/json"}};
      reply.body = R"({"status":"success","data":{"resultType":"scalar","result":[1,"2"]}})";
    } else if (r.path == "/api/v1/status/buildinfo") {
      reply.headers = {{"Content-Type", "application/json"}};
      reply.body = R"({"status":"success","data":{"version":"2.42.0"}})";
    } else {
      reply.status = 404;
      reply.headers = {{"Content-Type", "text/plain"}};
      reply.body = "404 page not found\n";
    }
    return reply;
  });
  StartPlugin();
  const auto good = Context(upstream.url(), "{}", 7);

  // Malformed jsonData: every call for that data source reports the decoding error.
  {
    auto pc = Context(upstream.url(), "{not json", 2);
    auto health = CheckHealth(pc);
    EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::ERROR);
    EXPECT_NE(health.message().find("error unmarshalling JSONData: "), std::string::npos)
        << health.message();
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = pc;
    *req.add_queries() = Query("A", {{"expr", "up"}}, 0, 60);
    pluginv2::QueryDataResponse res;
    grpc::Status st = QueryData(req, &res);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.error_message().find("error unmarshalling JSONData: "), std::string::npos);
  }
  // "forwardOrvellaUserHeader" of the wrong type.
  {
    auto health = CheckHealth(Context(upstream.url(), R"({"forwardOrvellaUserHeader":"yes"})", 3));
    EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::ERROR);
    EXPECT_EQ(health.message(), "the field 'forwardOrvellaUserHeader' should be a bool");
  }
  // An invalid method.
  {
    auto health = CheckHealth(Context(upstream.url(), R"({"httpMethod":"put"})", 4));
    EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::ERROR);
    EXPECT_NE(health.message().find("invalid httpMethod \"PUT\": must be GET or POST"),
              std::string::npos)
        << health.message();
  }
  // Empty and relative URLs: the health check fails with an error, no crash.
  for (const std::string url : {"", "prometheus:9090/x", "/relative"}) {
    SCOPED_TRACE(url);
    auto health = CheckHealth(Context(url, "{}", 5));
    EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::ERROR);
    EXPECT_NE(health.message().find(" - There was an error returned querying the Prometheus API."),
              std::string::npos)
        << health.message();
    std::vector<pluginv2::CallResourceResponse> replies;
    grpc::Status st = CallResource(Resource(Context(url, "{}", 5), "api/v1/labels"), &replies);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.error_message().find("error querying resource: "), std::string::npos)
        << st.error_message();
  }
  // A suggestions body that is not JSON, or of the wrong shape.
  for (const std::string body : {"not json", "", R"({"labelName":5})", "[1]"}) {
    SCOPED_TRACE(body);
    std::vector<pluginv2::CallResourceResponse> replies;
    grpc::Status st = CallResource(Resource(good, "suggestions", "", "POST", body), &replies);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.error_message().find("error unmarshalling suggestion request: "),
              std::string::npos)
        << st.error_message();
    EXPECT_TRUE(replies.empty());
  }
  // Unknown paths: the upstream status and body; "/suggestions" is not the suggestions call.
  for (const std::string path : {"api/v1/nothing", "/suggestions", "../../etc/passwd"}) {
    SCOPED_TRACE(path);
    std::vector<pluginv2::CallResourceResponse> replies;
    grpc::Status st = CallResource(Resource(good, path), &replies);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].code(), 404);
    EXPECT_EQ(replies[0].body(), "404 page not found\n");
  }
  EXPECT_EQ(upstream.last().path, "/etc/passwd");  // cleaned below the base path, not above it

  // Chunked queries and streams are not offered.
  {
    pluginv2::QueryChunkedDataRequest req;
    *req.mutable_plugincontext() = good;
    *req.add_queries() = Query("A", {{"expr", "up"}}, 0, 60);
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    auto reader = data_->QueryChunkedData(&ctx, req);
    pluginv2::QueryChunkedDataResponse r;
    while (reader->Read(&r)) {
    }
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }

  // Still serving, and the good data source is healthy.
  auto health = CheckHealth(good);
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::OK) << health.message();
  EXPECT_FALSE(plugin_->Wait(milliseconds(0)));
}

// With "forwardOrvellaUserHeader" the host's user header reaches the server once, under its
// canonical name, whichever case the host wrote it in; the host's response limit applies to the
// pass-through. (Without the option the header forwarding of the handler chain still passes on
// the headers the host chose to forward; the datasource test covers the option on its own.)
TEST_F(PluginTest, UserHeaderAndResponseLimit) {
  TestServer upstream([](const ServerRequest& r) {
    Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = r.path == "/api/v1/big" ? std::string(5000, 'x') : R"({"status":"success"})";
    return reply;
  });
  StartPlugin();
  struct Case {
    std::string json;
    std::string header_name;
    std::string want;
  };
  const Case cases[] = {
      {R"({"forwardOrvellaUserHeader":true})", "x-orvella-user", "alice"},
      {R"({"forwardOrvellaUserHeader":true})", "X-Orvella-User", "alice"},
      {R"({"forwardOrvellaUserHeader":true})", "X-ORVELLA-USER", "alice"},
  };
  int64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json + " " + c.header_name);
    auto req = Resource(Context(upstream.url(), c.json, ++id), "api/v1/labels");
    (*req.mutable_headers())[c.header_name].add_values("alice");
    std::vector<pluginv2::CallResourceResponse> replies;
    grpc::Status st = CallResource(req, &replies);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(upstream.last().Header("X-Orvella-User"), c.want);
    EXPECT_EQ(upstream.last().HeaderValues("X-Orvella-User").size(), c.want.empty() ? 0u : 1u);
  }
  // QueryData carries forwarded headers under "http_<name>".
  {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() =
        Context(upstream.url(), R"({"forwardOrvellaUserHeader":true})", 20);
    (*req.mutable_headers())["http_X-Orvella-User"] = "bob";
    *req.add_queries() = Query("A", {{"expr", "up"}, {"instant", true}}, 0, 60);
    pluginv2::QueryDataResponse res;
    grpc::Status st = QueryData(req, &res);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(upstream.last().Header("X-Orvella-User"), "bob");
  }
  // "OV_RESPONSE_LIMIT" = 1000: a 5000-byte reply fails.
  {
    auto pc = Context(upstream.url(), "{}", 30, {{"OV_RESPONSE_LIMIT", "1000"}});
    std::vector<pluginv2::CallResourceResponse> replies;
    grpc::Status st = CallResource(Resource(pc, "api/v1/big"), &replies);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.error_message().find("response limit is set to: 1000"), std::string::npos)
        << st.error_message();
  }
}

// The plugin's peak resident memory (VmHWM) in KiB.
int64_t PeakRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// A long search reply that arrives slowly reaches the host piece by piece while it arrives, and
// never sits whole in the plugin.
TEST_F(PluginTest, SearchIsStreamedToTheHostWithBoundedMemory) {
  constexpr int64_t kSize = 24 << 20;
  TestServer upstream([](const ServerRequest& req) {
    Reply r;
    if (req.path != "/api/v1/search/series") {
      r.body = "{}";
      return r;
    }
    r.headers = {{"Content-Type", "application/x-ndjson"}};
    r.generated_size = kSize;
    r.framing = Reply::Framing::kChunked;
    r.chunk_size = 256 << 10;
    r.chunk_delay = milliseconds(5);
    return r;
  });
  // Under AddressSanitizer freed blocks are held back (quarantined) instead of reused, so every
  // piece passed through would count towards the peak; with no quarantine the peak measures what
  // the plugin keeps. Other builds ignore the variable.
  std::string asan_options = "quarantine_size_mb=0";
  if (const char* inherited = std::getenv("ASAN_OPTIONS"); inherited != nullptr && *inherited) {
    asan_options = std::string(inherited) + ":" + asan_options;
  }
  StartPlugin({{"ASAN_OPTIONS", asan_options}});
  auto pc = Context(upstream.url(), "{}");
  // Warm up: the instance and the channel exist before the peak is read.
  {
    std::vector<pluginv2::CallResourceResponse> replies;
    ASSERT_TRUE(CallResource(Resource(pc, "api/v1/labels"), &replies).ok());
  }
  int64_t before = PeakRssKiB(plugin_->pid());
  ASSERT_GT(before, 0);

  grpc::ClientContext ctx;
  SetDeadline(ctx);
  auto reader = resource_->CallResource(&ctx, Resource(pc, "api/v1/search/series"));
  pluginv2::CallResourceResponse r;
  ASSERT_TRUE(reader->Read(&r));
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.headers().at("Content-Type").values(0), "application/x-ndjson; charset=utf-8");
  EXPECT_TRUE(r.body().empty());
  int64_t received = 0, chunks = 0;
  bool pattern_ok = true;
  auto first = std::chrono::steady_clock::now();
  while (reader->Read(&r)) {
    if (chunks == 0) first = std::chrono::steady_clock::now();
    ASSERT_LE(r.body().size(), 16384u);
    for (size_t i = 0; i < r.body().size(); i += 997) {
      pattern_ok &= r.body()[i] == tarnix::testing::GeneratedByte(received + i);
    }
    received += r.body().size();
    ++chunks;
  }
  auto last = std::chrono::steady_clock::now();
  grpc::Status st = reader->Finish();
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(received, kSize);
  EXPECT_TRUE(pattern_ok);
  EXPECT_GE(chunks, kSize / 16384);
  // The upstream takes at least 96 pauses of 5 ms; the first piece came long before the end.
  EXPECT_GT(last - first, milliseconds(200));
  int64_t growth = PeakRssKiB(plugin_->pid()) - before;
  std::printf("search: %lld chunks, peak RSS growth %lld KiB for %lld KiB\n", (long long)chunks,
              (long long)growth, (long long)(kSize >> 10));
  EXPECT_LT(growth, 16 << 10) << "peak grew by " << growth << " KiB for a " << (kSize >> 10)
                              << " KiB reply";
}

// A data source with SigV4 enabled is signed end to end, under "aps" unless "sigv4Service" names
// another service.
TEST_F(PluginTest, SigV4SignsOutgoingRequests) {
  TestServer upstream([](const ServerRequest&) {
    Reply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"status":"success","data":[]})";
    return r;
  });
  StartPlugin();
  struct Case {
    std::string extra;
    std::string service;
  };
  const Case cases[] = {
      {"", "aps"},
      {R"(,"sigv4Service":"")", "aps"},
      {R"(,"sigv4Service":5)", "aps"},
      {R"(,"sigv4Service":"es")", "es"},
  };
  int64_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    auto pc = Context(
        upstream.url(),
        R"({"sigV4Auth":true,"sigV4AuthType":"keys","sigV4Region":"eu-west-1")" + c.extra + "}",
        ++id);
    auto* secure = pc.mutable_datasourceinstancesettings()->mutable_decryptedsecurejsondata();
    (*secure)["sigV4AccessKey"] = "AKIDEXAMPLE";
    (*secure)["sigV4SecretKey"] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    std::vector<pluginv2::CallResourceResponse> replies;
    grpc::Status st = CallResource(Resource(pc, "api/v1/labels"), &replies);
    ASSERT_TRUE(st.ok()) << st.error_message();
    std::string auth = upstream.last().Header("Authorization");
    EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/", 0), 0u) << auth;
    EXPECT_NE(auth.find("/eu-west-1/" + c.service + "/aws4_request"), std::string::npos) << auth;
    EXPECT_FALSE(upstream.last().Header("X-Amz-Date").empty());
  }
  // Without SigV4 nothing is signed.
  std::vector<pluginv2::CallResourceResponse> replies;
  ASSERT_TRUE(
      CallResource(Resource(Context(upstream.url(), "{}", 50), "api/v1/labels"), &replies).ok());
  EXPECT_EQ(upstream.last().Header("Authorization"), "");
}

}  // namespace
}  // namespace tarnix::host
