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

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "aws/fake_aws.h"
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

  // Starts the plugin as the host does (with `env` on top of this process's environment) and
  // keeps it for the test.
  void StartPlugin(std::vector<std::pair<std::string, std::string>> env = {}) {
    PluginProcessOptions o;
    o.executable = PluginPath();
    o.handshake_timeout = kTimeout;
    o.env = std::move(env);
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
  auto res = tarnix::testing::HTTPGet(prom.base_url() + path_and_query);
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

// ---- SigV4 with every authentication type ------------------------------------------------------

using tarnix::aws::testing::FakeAWS;

struct AWSCredentials {
  std::string access_key, secret_key, token;
};

// Calls the fake AWS endpoints received while one row ran.
struct AWSCalls {
  int assume_role = 0, web_identity = 0, imds_token = 0, imds_credentials = 0, container = 0;
  bool operator==(const AWSCalls&) const = default;
};

std::ostream& operator<<(std::ostream& os, const AWSCalls& c) {
  return os << "{assume_role " << c.assume_role << ", web_identity " << c.web_identity
            << ", imds_token " << c.imds_token << ", imds_credentials " << c.imds_credentials
            << ", container " << c.container << "}";
}

AWSCalls CallsOf(const FakeAWS& fake) {
  return {fake.assume_role_calls.load(), fake.web_identity_calls.load(),
          fake.imds_token_calls.load(), fake.imds_credential_calls.load(),
          fake.container_calls.load()};
}

// Replaces every "$FAKE" by the fake's URL and every "$DIR" by the row's folder.
std::string Expand(std::string s, const std::string& fake_url, const std::string& dir) {
  for (const auto& [from, to] : {std::pair{std::string("$FAKE"), fake_url}, {"$DIR", dir}}) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  }
  return s;
}

// Every variable the AWS layer reads, set for the plugin (empty when a row does not use it), so
// that nothing of this process's environment reaches the credential chain, and every AWS
// endpoint is the fake's: a chain that strays to the instance metadata or STS is counted.
std::vector<std::pair<std::string, std::string>> AWSEnvironment(
    const std::map<std::string, std::string>& row, const std::string& fake_url,
    const std::string& dir) {
  std::map<std::string, std::string> env = {
      {"AWS_ACCESS_KEY_ID", ""},
      {"AWS_SECRET_ACCESS_KEY", ""},
      {"AWS_SESSION_TOKEN", ""},
      {"AWS_ACCESS_KEY", ""},
      {"AWS_SECRET_KEY", ""},
      {"AWS_PROFILE", ""},
      {"AWS_DEFAULT_PROFILE", ""},
      {"AWS_REGION", ""},
      {"AWS_DEFAULT_REGION", ""},
      {"AWS_WEB_IDENTITY_TOKEN_FILE", ""},
      {"AWS_ROLE_ARN", ""},
      {"AWS_ROLE_SESSION_NAME", ""},
      {"AWS_SHARED_CREDENTIALS_FILE", "$DIR/no-credentials"},
      {"AWS_CONFIG_FILE", "$DIR/no-config"},
      {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", ""},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", ""},
      {"AWS_CONTAINER_AUTHORIZATION_TOKEN", ""},
      {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", ""},
      {"AWS_EC2_METADATA_DISABLED", ""},
      {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "$FAKE"},
      {"AWS_ENDPOINT_URL", ""},
      {"AWS_ENDPOINT_URL_STS", "$FAKE"},
      {"AWS_STS_REGIONAL_ENDPOINTS", ""},
      {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", ""},
      {"AWS_AUTH_AllowedAuthProviders", ""},
      {"AWS_AUTH_AssumeRoleEnabled", ""},
      {"HOME", "$DIR"},
  };
  for (const auto& [k, v] : row) env[k] = v;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : env) out.emplace_back(k, Expand(v, fake_url, dir));
  return out;
}

// The parts of an Authorization header of AWS4-HMAC-SHA256.
struct SigV4Authorization {
  std::string access_key, date, region, service, terminator;
  std::vector<std::string> signed_headers;
};

SigV4Authorization ParseAuthorization(const std::string& auth) {
  SigV4Authorization a;
  auto field = [&](const std::string& name) {
    size_t at = auth.find(name + "=");
    if (at == std::string::npos) return std::string();
    at += name.size() + 1;
    return auth.substr(at, auth.find(',', at) - at);
  };
  std::istringstream scope(field("Credential"));
  std::string* into[] = {&a.access_key, &a.date, &a.region, &a.service, &a.terminator};
  for (std::string* s : into) std::getline(scope, *s, '/');
  std::istringstream names(field("SignedHeaders"));
  for (std::string n; std::getline(names, n, ';');) a.signed_headers.push_back(n);
  return a;
}

// Seconds since the epoch of an X-Amz-Date value (YYYYMMDD'T'HHMMSS'Z'); -1 when malformed.
int64_t AmzDateSeconds(const std::string& v) {
  std::tm tm{};
  if (v.size() != 16 || ::strptime(v.c_str(), "%Y%m%dT%H%M%SZ", &tm) == nullptr) return -1;
  return static_cast<int64_t>(::timegm(&tm));
}

// `s` with every byte but the unreserved ones (letters, digits, "-", "_", ".", "~") written as
// %XX, as the AWS signing rules encode query names and values.
std::string AWSEncode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// `s` with "+" read as a blank and %XX escapes decoded, as a server reads a query.
std::string QueryDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(s[i + 1]) &&
               std::isxdigit(s[i + 2])) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query as AWS reads it, written back in the encoding botocore expects of a URL it signs
// (it signs the query text as written).
std::string AWSQuery(const std::string& query) {
  std::string out;
  std::istringstream pairs(query);
  for (std::string pair; std::getline(pairs, pair, '&');) {
    size_t eq = pair.find('=');
    std::string key = pair.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    if (!out.empty()) out += '&';
    out += AWSEncode(QueryDecode(key)) + "=" + AWSEncode(QueryDecode(value));
  }
  return out;
}

// The request botocore signs for a captured one: the same method, URL, body and signed headers
// (botocore adds Host, X-Amz-Date and the security token itself), with the credentials the row
// handed out.
nlohmann::json BotocoreRequest(const ServerRequest& r, const SigV4Authorization& a,
                               const AWSCredentials& creds) {
  nlohmann::json headers = nlohmann::json::object();
  for (const std::string& h : a.signed_headers) {
    if (h == "host" || h == "x-amz-date" || h == "x-amz-security-token") continue;
    headers[h] = r.Header(h);
  }
  std::string query = AWSQuery(r.query);
  return {{"method", r.method},
          {"url", "http://" + r.Header("Host") + r.path + (query.empty() ? "" : "?" + query)},
          {"headers", headers},
          {"body", r.body},
          {"access_key", creds.access_key},
          {"secret_key", creds.secret_key},
          {"token", creds.token},
          {"service", a.service},
          {"region", a.region},
          {"time", AmzDateSeconds(r.Header("X-Amz-Date"))}};
}

// The Authorization headers botocore computes for `requests`, in order.
std::vector<std::string> BotocoreSign(const nlohmann::json& requests, std::string* output) {
  char path[] = "/tmp/tarnix-boto-e2e-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  std::string text = requests.dump();
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) return {};
  std::string cmd = std::string("python3 ") + TARNIX_SOURCE_DIR + "/tests/aws/botocore_sign.py < " +
                    path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (p != nullptr) {
    size_t n = std::fread(buf, 1, sizeof(buf), p);
    if (n == 0) break;
    output->append(buf, n);
  }
  int rc = p != nullptr ? ::pclose(p) : -1;
  ::unlink(path);
  if (rc != 0) return {};
  auto j = nlohmann::json::parse(*output, nullptr, false);
  if (!j.is_array()) return {};
  return j.get<std::vector<std::string>>();
}

bool BotocoreAvailable() {
  return std::system("python3 -c 'import botocore.auth' >/dev/null 2>&1") == 0;
}

// One data source with SigV4 and the process environment, host configuration and files its
// authentication type needs.
struct AWSRow {
  std::string name;
  std::string json;  // jsonData members after "sigV4Auth":true
  std::map<std::string, std::string> secure;
  std::map<std::string, std::string> host_config;
  std::map<std::string, std::string> env;    // on top of AWSEnvironment
  std::map<std::string, std::string> files;  // name in the row's folder -> content
  std::string container_token;               // what the fake container endpoint expects
  bool imds_stall = false;                   // the fake instance metadata never answers
  int sts_status = 0;                        // the fake STS's refusal (0: credentials)
  std::string sts_body;
  // Either a refusal: the error text every call must carry ...
  std::string want_error;
  // ... or the credentials, scope and endpoint calls of the signatures.
  AWSCredentials creds;
  std::string region, service;
  AWSCalls calls;
  std::map<std::string, std::string> sts_params;  // expected members of the STS call
  std::string sts_signed_by;                      // access key that signed the STS call
  // Secrets that must appear in no log line and no error text.
  std::vector<std::string> secrets;
};

class PluginAWSTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    if (!BotocoreAvailable()) TARNIX_SKIP_OR_FAIL("python3-botocore is not installed");
  }

  // Runs `row` in a plugin of its own: a query, a resource call and a health check for one
  // data source. Signed requests are appended to `boto_in` (with the Authorization header the
  // plugin sent to `sent`) for one botocore run at the end.
  void RunRow(const AWSRow& row, TestServer& upstream, int64_t id, nlohmann::json& boto_in,
              std::vector<std::string>& sent, std::vector<std::string>& labels) {
    char dir_tmpl[] = "/tmp/tarnix-aws-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_tmpl), nullptr);
    const std::string dir = dir_tmpl;
    struct RemoveDir {
      std::string path;
      ~RemoveDir() { std::filesystem::remove_all(path); }
    } remove_dir{dir};
    FakeAWS fake;
    fake.container_token = row.container_token;
    fake.imds_stall = row.imds_stall;
    fake.sts_status = row.sts_status;
    fake.sts_body = row.sts_body;
    for (const auto& [name, content] : row.files) {
      std::ofstream(dir + "/" + name) << Expand(content, fake.url(), dir);
    }
    StartPlugin(AWSEnvironment(row.env, fake.url(), dir));
    if (HasFatalFailure()) return;

    auto pc =
        Context(upstream.url(), Expand(R"({"sigV4Auth":true)" + row.json + "}", fake.url(), dir),
                id, row.host_config);
    auto* secure = pc.mutable_datasourceinstancesettings()->mutable_decryptedsecurejsondata();
    for (const auto& [k, v] : row.secure) (*secure)[k] = v;
    const size_t first = upstream.recorded().size();

    std::vector<std::string> errors;  // every error text the host receives
    // Several queries, run at once by the plugin, on the data source's first use.
    const std::vector<std::string> ref_ids = {"A", "B", "C", "D", "E", "F"};
    pluginv2::QueryDataRequest qreq;
    *qreq.mutable_plugincontext() = pc;
    for (const std::string& ref : ref_ids) {
      *qreq.add_queries() =
          Query(ref, {{"expr", "sum by (job) (rate(up[5m]))"}, {"instant", true}, {"refId", ref}},
                1700000000, 1700003600);
    }
    pluginv2::QueryDataResponse qres;
    grpc::Status st = QueryData(qreq, &qres);
    ASSERT_TRUE(st.ok()) << st.error_message();
    for (const std::string& ref : ref_ids) {
      SCOPED_TRACE("query " + ref);
      ASSERT_EQ(qres.responses().count(ref), 1u);
      const auto& a = qres.responses().at(ref);
      errors.push_back(a.error());
      if (row.want_error.empty()) {
        EXPECT_EQ(a.error(), "");
        EXPECT_EQ(a.status(), 200);
      } else {
        EXPECT_NE(a.error().find(row.want_error), std::string::npos) << a.error();
        EXPECT_EQ(a.errorsource(), "downstream");
      }
    }

    std::vector<pluginv2::CallResourceResponse> replies;
    grpc::Status rst = CallResource(Resource(pc, "api/v1/labels", "match[]=up"), &replies);
    errors.push_back(rst.error_message());
    for (const auto& r : replies) errors.push_back(r.body());

    auto health = CheckHealth(pc);
    errors.push_back(health.message());

    if (row.want_error.empty()) {
      EXPECT_TRUE(rst.ok()) << rst.error_message();
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].code(), 200) << replies[0].body();
      EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::OK) << health.message();
    } else {
      EXPECT_FALSE(rst.ok());
      EXPECT_NE(rst.error_message().find(row.want_error), std::string::npos) << rst.error_message();
      EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::ERROR);
      EXPECT_NE(health.message().find(row.want_error), std::string::npos) << health.message();
    }

    // Every request that reached the server is signed with the row's credentials and scope.
    std::vector<ServerRequest> got = upstream.recorded();
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(first));
    if (!row.want_error.empty()) {
      EXPECT_TRUE(got.empty()) << got.size() << " requests were sent";
    } else {
      // The queries, the labels call, and the health check's query and build info.
      EXPECT_EQ(got.size(), ref_ids.size() + 3);
    }
    for (const ServerRequest& r : got) {
      SCOPED_TRACE(r.method + " " + r.target);
      std::string auth = r.Header("Authorization");
      SigV4Authorization parsed = ParseAuthorization(auth);
      EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=", 0), 0u) << auth;
      EXPECT_EQ(parsed.access_key, row.creds.access_key) << auth;
      EXPECT_EQ(parsed.region, row.region) << auth;
      EXPECT_EQ(parsed.service, row.service) << auth;
      EXPECT_EQ(parsed.terminator, "aws4_request") << auth;
      EXPECT_EQ(parsed.date, r.Header("X-Amz-Date").substr(0, 8));
      EXPECT_EQ(r.HeaderValues("X-Amz-Security-Token"),
                row.creds.token.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{row.creds.token});
      boto_in.push_back(BotocoreRequest(r, parsed, row.creds));
      sent.push_back(auth);
      labels.push_back(row.name + ": " + r.method + " " + r.target);
    }

    // The credentials were fetched once for all the row's calls.
    if (row.want_error.empty()) {
      EXPECT_EQ(CallsOf(fake), row.calls);
    }
    for (const auto& [k, v] : row.sts_params) {
      auto params = fake.LastSTSParams();
      EXPECT_EQ(params[k], Expand(v, fake.url(), dir)) << k;
    }
    if (!row.sts_signed_by.empty()) {
      EXPECT_EQ(fake.LastSTSAuthorization().rfind(
                    "AWS4-HMAC-SHA256 Credential=" + row.sts_signed_by + "/", 0),
                0u)
          << fake.LastSTSAuthorization();
    }

    plugin_->Stop();
    const std::string log = plugin_->StderrText();
    // The plugin's own debug lines are there, so the log is the one to search.
    EXPECT_NE(log.find("\"@level\":\"debug\""), std::string::npos);
    for (const std::string& secret : row.secrets) {
      SCOPED_TRACE("secret " + secret);
      EXPECT_EQ(log.find(secret), std::string::npos) << "in the log";
      for (const std::string& e : errors) EXPECT_EQ(e.find(secret), std::string::npos) << e;
    }
    plugin_.reset();
  }

  void RunTable(const std::vector<AWSRow>& rows) {
    TestServer upstream([](const ServerRequest& r) {
      Reply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      if (r.path == "/api/v1/query") {
        reply.body = R"({"status":"success","data":{"resultType":"scalar","result":[1,"2"]}})";
      } else if (r.path == "/api/v1/status/buildinfo") {
        reply.body = R"({"status":"success","data":{"version":"2.42.0"}})";
      } else {
        reply.body = R"({"status":"success","data":[]})";
      }
      return reply;
    });
    nlohmann::json boto_in = nlohmann::json::array();
    std::vector<std::string> sent, labels;
    int64_t id = 100;
    for (const AWSRow& row : rows) {
      SCOPED_TRACE(row.name);
      RunRow(row, upstream, ++id, boto_in, sent, labels);
      if (plugin_) plugin_.reset();
    }
    if (boto_in.empty()) return;
    std::string output;
    std::vector<std::string> want = BotocoreSign(boto_in, &output);
    ASSERT_EQ(want.size(), sent.size()) << output;
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], want[i]) << labels[i];
  }
};

// The rows name only the members they use; the others keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

constexpr const char* kRoleARN = "arn:aws:iam::123456789012:role/tarnix-e2e";

// A data source with SigV4 signs its query, its resource call and its health check with the
// credentials of each authentication type: the signatures equal botocore's for the credentials
// the fake AWS handed out, under the configured region and service, and each row fetches its
// credentials once.
TEST_F(PluginAWSTest, EveryAuthTypeSignsQueriesResourcesAndHealthChecks) {
  const std::map<std::string, std::string> policy = {
      {"AWS_AUTH_AllowedAuthProviders", "default, keys, credentials, ec2_iam_role"},
      {"AWS_AUTH_AssumeRoleEnabled", "true"},
      {"AWS_AUTH_SESSION_DURATION", "20m"},
  };
  const std::vector<AWSRow> rows = {
      {.name = "default chain: environment keys",
       .json = R"(,"sigV4AuthType":"default","sigV4Region":"eu-west-1","httpMethod":"GET")",
       .host_config = policy,
       .env = {{"AWS_ACCESS_KEY_ID", "AKIAENVIRONMENT"},
               {"AWS_SECRET_ACCESS_KEY", "env-secret-canary"},
               {"AWS_SESSION_TOKEN", "env-token-canary"}},
       .creds = {"AKIAENVIRONMENT", "env-secret-canary", "env-token-canary"},
       .region = "eu-west-1",
       .service = "aps",
       .secrets = {"env-secret-canary", "env-token-canary"}},
      {.name = "default chain: web identity",
       .json = R"(,"sigV4AuthType":"default","sigV4Region":"us-west-2")",
       .host_config = policy,
       .env = {{"AWS_WEB_IDENTITY_TOKEN_FILE", "$DIR/token"},
               {"AWS_ROLE_ARN", kRoleARN},
               {"AWS_ROLE_SESSION_NAME", "tarnix-e2e-session"},
               {"AWS_REGION", "us-west-2"}},
       .files = {{"token", "web-identity-token-canary"}},
       .creds = {FakeAWS::IssuedKey("WI", 1), "secret-WI1", "token-WI1"},
       .region = "us-west-2",
       .service = "aps",
       .calls = {.web_identity = 1},
       .sts_params = {{"Action", "AssumeRoleWithWebIdentity"},
                      {"RoleArn", kRoleARN},
                      {"RoleSessionName", "tarnix-e2e-session"},
                      {"WebIdentityToken", "web-identity-token-canary"}},
       .secrets = {"web-identity-token-canary", "secret-WI1", "token-WI1"}},
      {.name = "default chain: container credentials",
       .json = R"(,"sigV4AuthType":"default","sigV4Region":"ap-southeast-2")",
       .host_config = policy,
       .env = {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "$FAKE/container-credentials"},
               {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth-canary"}},
       .container_token = "container-auth-canary",
       .creds = {FakeAWS::IssuedKey("CT", 1), "secret-CT1", "token-CT1"},
       .region = "ap-southeast-2",
       .service = "aps",
       .calls = {.container = 1},
       .secrets = {"container-auth-canary", "secret-CT1", "token-CT1"}},
      {.name = "keys, another service",
       .json = R"(,"sigV4AuthType":"keys","sigV4Region":"eu-central-1","sigv4Service":"es")",
       .secure = {{"sigV4AccessKey", "AKIAKEYS"}, {"sigV4SecretKey", "keys-secret-canary"}},
       .host_config = policy,
       .creds = {"AKIAKEYS", "keys-secret-canary", ""},
       .region = "eu-central-1",
       .service = "es",
       .secrets = {"keys-secret-canary"}},
      {.name = "credentials: shared file with a profile",
       .json = R"(,"sigV4AuthType":"credentials","sigV4Profile":"e2e","sigV4Region":"eu-north-1",)"
               R"("httpMethod":"GET")",
       .host_config = policy,
       .env = {{"AWS_SHARED_CREDENTIALS_FILE", "$DIR/credentials"}},
       .files = {{"credentials",
                  "[default]\naws_access_key_id = AKIADEFAULTPROFILE\n"
                  "aws_secret_access_key = default-secret-canary\n\n"
                  "[e2e]\naws_access_key_id = AKIASHARED\n"
                  "aws_secret_access_key = shared-secret-canary\n"
                  "aws_session_token = shared-token-canary\n"}},
       .creds = {"AKIASHARED", "shared-secret-canary", "shared-token-canary"},
       .region = "eu-north-1",
       .service = "aps",
       .secrets = {"default-secret-canary", "shared-secret-canary", "shared-token-canary"}},
      {.name = "ec2_iam_role: instance metadata",
       .json = R"(,"sigV4AuthType":"ec2_iam_role","sigV4Region":"eu-central-1")",
       .host_config = policy,
       .creds = {FakeAWS::IssuedKey("EC", 1), "secret-EC1", "token-EC1"},
       .region = "eu-central-1",
       .service = "aps",
       .calls = {.imds_token = 1, .imds_credentials = 1},
       .secrets = {"secret-EC1", "token-EC1", "imds-session-token"}},
      {.name = "assume role with an external ID",
       .json = std::string(R"(,"sigV4AuthType":"keys","sigV4Region":"eu-west-2",)") +
               R"("sigV4AssumeRoleArn":")" + kRoleARN + R"(","sigV4ExternalId":"ext-e2e-7")",
       .secure = {{"sigV4AccessKey", "AKIABASE"}, {"sigV4SecretKey", "base-secret-canary"}},
       .host_config = policy,
       .creds = {FakeAWS::IssuedKey("AR", 1), "secret-AR1", "token-AR1"},
       .region = "eu-west-2",
       .service = "aps",
       .calls = {.assume_role = 1},
       .sts_params = {{"Action", "AssumeRole"},
                      {"RoleArn", kRoleARN},
                      {"ExternalId", "ext-e2e-7"},
                      {"DurationSeconds", "1200"}},
       .sts_signed_by = "AKIABASE",
       .secrets = {"base-secret-canary", "secret-AR1", "token-AR1"}},
  };
  RunTable(rows);
}

// A data source whose authentication the host's policy forbids, or whose credentials cannot be
// had, gets a downstream error on each call; nothing reaches the server and no secret shows.
TEST_F(PluginAWSTest, RefusedAuthenticationFailsDownstreamWithoutSecrets) {
  const std::vector<AWSRow> rows = {
      // The policy comes from the host configuration of the call only; the process
      // environment's policy variables are not read for signing.
      {.name = "ec2_iam_role under the default policy",
       .json = R"(,"sigV4AuthType":"ec2_iam_role","sigV4Region":"eu-west-1")",
       .env = {{"AWS_ACCESS_KEY_ID", "AKIAENVIRONMENT"},
               {"AWS_SECRET_ACCESS_KEY", "env-secret-canary"},
               {"AWS_AUTH_AllowedAuthProviders", "default, keys, credentials, ec2_iam_role"}},
       .want_error = "trying to use non-allowed auth method ec2_iam_role",
       .secrets = {"env-secret-canary"}},
      {.name = "keys when the host allows only the default chain",
       .json = R"(,"sigV4AuthType":"keys","sigV4Region":"eu-west-1")",
       .secure = {{"sigV4AccessKey", "AKIAKEYS"},
                  {"sigV4SecretKey", "keys-secret-canary"},
                  {"sigV4SessionToken", "keys-token-canary"}},
       .host_config = {{"AWS_AUTH_AllowedAuthProviders", "default"}},
       .want_error = "trying to use non-allowed auth method keys",
       .secrets = {"keys-secret-canary", "keys-token-canary"}},
      {.name = "assume role disabled by the host",
       .json = std::string(R"(,"sigV4AuthType":"keys","sigV4Region":"eu-west-1",)") +
               R"("sigV4AssumeRoleArn":")" + kRoleARN + R"(")",
       .secure = {{"sigV4AccessKey", "AKIAKEYS"}, {"sigV4SecretKey", "keys-secret-canary"}},
       .host_config = {{"AWS_AUTH_AssumeRoleEnabled", "false"}},
       .want_error = "trying to use assume role but it is disabled in orvella config",
       .secrets = {"keys-secret-canary"}},
      {.name = "STS refuses the role",
       .json = std::string(R"(,"sigV4AuthType":"keys","sigV4Region":"eu-west-1",)") +
               R"("sigV4AssumeRoleArn":")" + kRoleARN + R"(","sigV4ExternalId":"ext-1")",
       .secure = {{"sigV4AccessKey", "AKIAKEYS"},
                  {"sigV4SecretKey", "keys-secret-canary"},
                  {"sigV4SessionToken", "keys-token-canary"}},
       .sts_status = 403,
       .sts_body = "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code>"
                   "<Message>not authorized to perform sts:AssumeRole</Message></Error>"
                   "<RequestId>r-1</RequestId></ErrorResponse>",
       .want_error = "AccessDenied",
       .secrets = {"keys-secret-canary", "keys-token-canary"}},
      {.name = "web identity refused by STS",
       .json = R"(,"sigV4AuthType":"default","sigV4Region":"eu-west-1")",
       .env = {{"AWS_WEB_IDENTITY_TOKEN_FILE", "$DIR/token"}, {"AWS_ROLE_ARN", kRoleARN}},
       .files = {{"token", "web-identity-token-canary"}},
       .sts_status = 400,
       .sts_body =
           "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code>"
           "<Message>Couldn't retrieve verification key from your identity provider</Message>"
           "</Error>"
           "<RequestId>r-2</RequestId></ErrorResponse>",
       .want_error = "InvalidIdentityToken",
       .secrets = {"web-identity-token-canary"}},
      {.name = "instance metadata that never answers",
       .json = R"(,"sigV4AuthType":"ec2_iam_role","sigV4Region":"eu-west-1")",
       .host_config = {{"AWS_AUTH_AllowedAuthProviders", "ec2_iam_role"}},
       .imds_stall = true,
       .want_error = "instance metadata"},
      {.name = "malformed shared credentials file",
       .json = R"(,"sigV4AuthType":"credentials","sigV4Profile":"e2e","sigV4Region":"eu-west-1")",
       .env = {{"AWS_SHARED_CREDENTIALS_FILE", "$DIR/credentials"}},
       .files = {{"credentials",
                  "[e2e]\naws_access_key_id = AKIASHARED\n"
                  "aws_secret_access_key shared-secret-canary\n"}},
       .want_error = "line 3",
       .secrets = {"shared-secret-canary"}},
  };
  RunTable(rows);
}

#pragma GCC diagnostic pop

}  // namespace
}  // namespace tarnix::host
