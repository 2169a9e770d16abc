// The handler chain, the instance management and the serving layer through the real gRPC stack:
// an in-process server built by the serving layer, driven by a gRPC client.
#include <gtest/gtest.h>

#include <thread>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "serving_fixture.h"

namespace tarnix {
namespace {

using testing_support::AddQuery;
using testing_support::CollectMetricsText;
using testing_support::InProcessServer;
using testing_support::MetricValue;
using testing_support::TestPluginContext;

// gtest builds a new fixture for each test, so a test starts with its own server and log buffer,
// and log entries can be checked by exact count. Instance serials come from a static counter in
// the test support code that runs on from test to test, which is why tests compare serials with
// each other and not with fixed numbers.
class ServingTest : public ::testing::Test {
 protected:
  InProcessServer server_;
  // Built from server_.channel(), so it must stay declared after server_: members are initialised
  // in declaration order.
  std::unique_ptr<pluginv2::Data::Stub> data_ = pluginv2::Data::NewStub(server_.channel());

  // Makes one unary call with a ClientContext of its own, since gRPC does not allow a context to
  // be reused. The 20 s deadline turns a hung server into a failed status. A key repeated in
  // `metadata` is sent as several entries, which the attribute test relies on.
  grpc::Status Query(const pluginv2::QueryDataRequest& req, pluginv2::QueryDataResponse* resp,
                     const std::vector<std::pair<std::string, std::string>>& metadata = {}) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    for (const auto& [k, v] : metadata) ctx.AddMetadata(k, v);
    return data_->QueryData(&ctx, req, resp);
  }

  static pluginv2::QueryDataRequest Request(
      const pluginv2::PluginContext& pc = TestPluginContext()) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = pc;
    // FirstValue parses frames as JSON, so the response format must be asked for here.
    req.set_format(pluginv2::DataFrameFormat::JSON);
    return req;
  }

  // The first value of the first field of the first frame of `ref_id`.
  static base::JSON FirstValue(const pluginv2::QueryDataResponse& resp, const std::string& ref_id) {
    auto it = resp.responses().find(ref_id);
    // A missing refId, a response without frames and an unparsable frame all give JSON null
    // instead of failing the test here.
    if (it == resp.responses().end() || it->second.frames().empty()) return nullptr;
    auto doc = base::ParseJSON(it->second.frames(0));
    if (!doc.ok()) return nullptr;
    // Values are stored by column, as values[field][row]. The "ok" frame has the single field
    // "instance" with one row, so [0][0] is the serial number of the instance that answered.
    return (*doc)["data"]["values"][0][0];
  }

  double Counter(const std::string& series) {
    return MetricValue(CollectMetricsText(server_.channel()), series);
  }
};

const char kQueryErrorSeries[] =
    "orvella_plugin_request_total{endpoint=\"queryData\",status=\"error\",status_source="
    "\"plugin\"}";

TEST_F(ServingTest, PartialFailureIsLoggedAndCounted) {
  // Taken before the call so that the check at the end compares a difference and does not depend
  // on what was counted earlier.
  double errors_before = Counter(kQueryErrorSeries);
  pluginv2::QueryDataRequest req = Request();
  AddQuery(req, "A", R"({"mode":"ok"})");
  AddQuery(req, "B", R"({"mode":"fail"})");
  pluginv2::QueryDataResponse resp;
  // A failed query does not fail the call: the RPC ends OK and the error of B travels in its own
  // response next to the result of A.
  ASSERT_TRUE(Query(req, &resp).ok());
  EXPECT_EQ(resp.responses().at("B").error(), "query failed");
  // The test instance sets nothing but the error for "fail". The source "plugin" and the status
  // 500 are filled in on the way out, as is the 200 of A.
  EXPECT_EQ(resp.responses().at("B").errorsource(), "plugin");
  EXPECT_EQ(resp.responses().at("B").status(), 500);
  EXPECT_EQ(resp.responses().at("A").error(), "");
  EXPECT_EQ(resp.responses().at("A").status(), 200);

  auto partial = server_.Logs("Partial data response error");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0]["refID"], "B");
  EXPECT_EQ(partial[0]["@level"], "error");
  EXPECT_EQ(partial[0]["error"], "query failed");
  EXPECT_EQ(partial[0]["status"], 500);
  EXPECT_EQ(partial[0]["statusSource"], "plugin");

  auto started = server_.Logs("Plugin Request Started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["@level"], "debug");
  auto done = server_.Logs("Plugin Request Completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["@level"], "error");
  EXPECT_EQ(done[0]["status"], "error");
  EXPECT_EQ(done[0]["statusSource"], "plugin");
  // The call itself returned no error, so the completion entry has none to show, although the
  // failed query makes its status "error".
  EXPECT_FALSE(done[0].contains("error"));
  // The contextual attributes of the call.
  EXPECT_EQ(done[0]["pluginId"], "orvella-tarnix-datasource");
  EXPECT_EQ(done[0]["pluginVersion"], "1.2.3");
  EXPECT_EQ(done[0]["endpoint"], "queryData");
  EXPECT_EQ(done[0]["dsName"], "Prom 7");
  EXPECT_EQ(done[0]["dsUid"], "uid-7");
  EXPECT_EQ(done[0]["uname"], "Alice");
  // Duration text: digits and a unit, e.g. 1.234ms or 850µs.
  std::string duration = done[0]["duration"];
  EXPECT_TRUE(duration.find('s') != std::string::npos) << duration;

  // The counter counts calls and not queries: two queries with one failure add 1 to the error
  // series.
  EXPECT_EQ(Counter(kQueryErrorSeries) - errors_before, 1);
}

TEST_F(ServingTest, ContextualAttributesWithoutDataSourceAndFromMetadata) {
  pluginv2::PluginContext pc = TestPluginContext();
  pc.clear_datasourceinstancesettings();
  pluginv2::QueryDataRequest req = Request(pc);
  AddQuery(req, "A", "{}");
  pluginv2::QueryDataResponse resp;
  // Attributes arrive as "name:::value", several under one key. "user:::42" becomes user=42, while
  // "bad" has no separator and "a:::b:::c" has two, so neither fits the form.
  grpc::Status st = Query(req, &resp,
                          {{"loggerparamsctxmetadata", "user:::42"},
                           {"loggerparamsctxmetadata", "bad"},
                           {"loggerparamsctxmetadata", "a:::b:::c"}});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "data source instance settings cannot be nil");
  auto done = server_.Logs("Plugin Request Completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].contains("dsName"));
  EXPECT_FALSE(done[0].contains("dsUid"));
  // The user name is left out together with the data source attributes, although the request
  // dropped nothing but the data source settings.
  EXPECT_FALSE(done[0].contains("uname"));
  EXPECT_EQ(done[0]["user"], "42");
  EXPECT_FALSE(done[0].contains("a"));
  EXPECT_EQ(done[0]["error"], "data source instance settings cannot be nil");
}

TEST_F(ServingTest, HostCancellationEndsAsCancelled) {
  pluginv2::QueryDataRequest req = Request();
  AddQuery(req, "A", R"({"mode":"slow"})");
  // Made here and not through Query(), because the second thread needs the context to cancel the
  // call.
  grpc::ClientContext ctx;
  pluginv2::QueryDataResponse resp;
  std::thread canceller([&] {
    // Cancelling must wait until the server has logged the start. Cancelled any earlier, the call
    // might not reach the handler chain, and there would be no completion entry to check.
    server_.WaitForLogs("Plugin Request Started");
    ctx.TryCancel();
  });
  grpc::Status st = data_->QueryData(&ctx, req, &resp);
  // The thread holds references to ctx and the fixture, so it has to end before the test goes on.
  canceller.join();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  // The client gets CANCELLED without waiting for the handler to finish, so the completion entry
  // may come later and has to be waited for.
  auto done = server_.WaitForLogs("Plugin Request Completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["@level"], "info");
  EXPECT_EQ(done[0]["status"], "cancelled");
  EXPECT_EQ(done[0]["error"], "context canceled");
  // A cancellation lies downstream.
  EXPECT_EQ(done[0]["statusSource"], "downstream");
}

TEST_F(ServingTest, ChunkedAndStreamCallsAreUnimplementedAndPassTheChainUntouched) {
  {
    pluginv2::QueryChunkedDataRequest req;
    *req.mutable_plugincontext() = TestPluginContext();
    grpc::ClientContext ctx;
    auto reader = data_->QueryChunkedData(&ctx, req);
    pluginv2::QueryChunkedDataResponse msg;
    // The server ends the stream without a message, so the first Read fails, and the reason can be
    // had from Finish alone.
    EXPECT_FALSE(reader->Read(&msg));
    grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "unimplemented");
  }
  EXPECT_TRUE(server_.Logs("Plugin Request Started").empty());
  EXPECT_TRUE(server_.Logs("Plugin Request Completed").empty());
  // Looks for the label anywhere in the metrics text, so even a series with the value 0 would fail
  // the check.
  EXPECT_EQ(CollectMetricsText(server_.channel()).find("endpoint=\"queryChunkedData\""),
            std::string::npos);

  auto stream = pluginv2::Stream::NewStub(server_.channel());
  grpc::ClientContext ctx;
  pluginv2::SubscribeStreamRequest req;
  *req.mutable_plugincontext() = TestPluginContext();
  pluginv2::SubscribeStreamResponse resp;
  grpc::Status st = stream->SubscribeStream(&ctx, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "unimplemented");
}

TEST_F(ServingTest, TenantsGetTheirOwnInstances) {
  // Sends one default query under the given metadata and returns the serial number of the instance
  // that served it. Equal serials mean the same instance, different ones a separate build.
  auto serial = [&](const std::vector<std::pair<std::string, std::string>>& md) {
    pluginv2::QueryDataRequest req = Request();
    AddQuery(req, "A", "{}");
    pluginv2::QueryDataResponse resp;
    EXPECT_TRUE(Query(req, &resp, md).ok());
    return FirstValue(resp, "A");
  };
  base::JSON none = serial({});
  base::JSON t1 = serial({{"tenantid", "t1"}});
  base::JSON t2 = serial({{"tenantid", "t2"}});
  EXPECT_NE(t1, none);
  EXPECT_NE(t2, t1);
  // Coming back to t1 after t2 finds the first t1 instance again. If the three calls before gave
  // 5, 6 and 7, this one gives 6.
  EXPECT_EQ(serial({{"tenantid", "t1"}}), t1);
  // An empty first value is no tenant.
  EXPECT_EQ(serial({{"tenantid", ""}}), none);
}

TEST_F(ServingTest, SettingsOrConfigurationChangeRebuildsTheInstance) {
  auto serial = [&](const pluginv2::PluginContext& pc) {
    pluginv2::QueryDataRequest req = Request(pc);
    AddQuery(req, "A", "{}");
    pluginv2::QueryDataResponse resp;
    EXPECT_TRUE(Query(req, &resp).ok());
    return FirstValue(resp, "A");
  };
  base::JSON first = serial(TestPluginContext(7, 1000));
  pluginv2::PluginContext renamed = TestPluginContext(7, 1000);
  renamed.mutable_datasourceinstancesettings()->set_name("other name, same Updated time");
  // The name differs but the update time is still 1000, so the cached instance stays. Settings are
  // compared by their update time and not field by field.
  EXPECT_EQ(serial(renamed), first);
  base::JSON updated = serial(TestPluginContext(7, 2000));
  EXPECT_NE(updated, first);
  EXPECT_FALSE(
      server_.Logs("Datasource instance needs update: datasource settings changed").empty());
  pluginv2::PluginContext configured = TestPluginContext(7, 2000);
  (*configured.mutable_orvellaconfig())["OV_RESPONSE_LIMIT"] = "10";
  // The update time is 2000 as in the call before, so the added configuration entry alone causes
  // this rebuild.
  EXPECT_NE(serial(configured), updated);
  // Both the lookup and the check under the key's write lock ask, so it may be logged twice.
  auto changed = server_.Logs("Datasource instance needs update: config changed");
  ASSERT_FALSE(changed.empty());
  // The key starts with the data source id, here 7. The diff lists the names of the changed
  // entries, without values such as "10".
  EXPECT_EQ(changed[0]["key"], "7##");
  EXPECT_EQ(changed[0]["diff"], base::JSON::array({"OV_RESPONSE_LIMIT"}));
}

TEST_F(ServingTest, PanicIsRecoveredAsUnknownAndCounted) {
  const std::string handled_unknown =
      "grpc_server_handled_total{grpc_code=\"Unknown\",grpc_method=\"QueryData\","
      "grpc_service=\"pluginv2.Data\",grpc_type=\"unary\"}";
  const std::string handled_ok =
      "grpc_server_handled_total{grpc_code=\"OK\",grpc_method=\"QueryData\","
      "grpc_service=\"pluginv2.Data\",grpc_type=\"unary\"}";
  // One snapshot serves all the differences below, so they cover the panicking call and the good
  // call after it together.
  const std::string before = CollectMetricsText(server_.channel());
  auto delta = [&](const std::string& text, const std::string& series) {
    return MetricValue(text, series) - MetricValue(before, series);
  };
  pluginv2::QueryDataRequest req = Request();
  AddQuery(req, "A", R"({"mode":"panic"})");
  pluginv2::QueryDataResponse resp;
  grpc::Status st = Query(req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  // The handler throws a panic with the text "boom". It is caught above the handler chain and
  // turned into a status, with "panic triggered: " put in front of the text.
  EXPECT_EQ(st.error_message(), "panic triggered: boom");
  auto panics = server_.Logs("panic triggered");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["@level"], "error");
  EXPECT_EQ(panics[0]["error"], "boom");
  EXPECT_FALSE(panics[0].value("stack", "").empty());
  // The panic passed the chain: no completion entry, no request counter.
  EXPECT_TRUE(server_.Logs("Plugin Request Completed").empty());

  // A second, plain query shows that the server still serves after the panic and gives the
  // counters an OK call to tell apart from the failed one.
  pluginv2::QueryDataRequest ok = Request();
  AddQuery(ok, "A", "{}");
  EXPECT_TRUE(Query(ok, &resp).ok());
  std::string text = CollectMetricsText(server_.channel());
  EXPECT_EQ(delta(text, handled_unknown), 1);
  EXPECT_EQ(delta(text, handled_ok), 1);
  // Both calls were started and timed, so these series grow by 2. Messages sent grow by 1, because
  // a unary call that ends in an error sends no response message.
  EXPECT_EQ(delta(text,
                  "grpc_server_started_total{grpc_method=\"QueryData\","
                  "grpc_service=\"pluginv2.Data\",grpc_type=\"unary\"}"),
            2);
  EXPECT_EQ(delta(text,
                  "grpc_server_msg_sent_total{grpc_method=\"QueryData\","
                  "grpc_service=\"pluginv2.Data\",grpc_type=\"unary\"}"),
            1);
  EXPECT_EQ(delta(text,
                  "grpc_server_handling_seconds_count{grpc_method=\"QueryData\","
                  "grpc_service=\"pluginv2.Data\",grpc_type=\"unary\"}"),
            2);
  // The plugin's own request counter sits inside the chain, so it counts the good call.
  EXPECT_EQ(delta(text,
                  "orvella_plugin_request_total{endpoint=\"queryData\",status=\"ok\","
                  "status_source=\"plugin\"}"),
            1);
}

TEST_F(ServingTest, ErrorSourceRules) {
  struct Case {
    std::vector<std::string> modes;                     // one query each
    std::vector<std::pair<std::string, int>> expected;  // source and status per query
    std::string call_source;
  };
  // A call counts as downstream when its failed queries are all downstream; one plugin failure
  // among them makes it "plugin". In the last case the handler sets the source to plugin itself,
  // and that wins over the downstream source a cancellation would otherwise get.
  const Case cases[] = {
      {{"downstream"}, {{"downstream", 500}}, "downstream"},
      {{"downstream", "fail"}, {{"downstream", 500}, {"plugin", 500}}, "plugin"},
      {{"cancelled"}, {{"plugin", 500}}, "plugin"},
  };
  for (const Case& c : cases) {
    pluginv2::QueryDataRequest req = Request();
    for (size_t i = 0; i < c.modes.size(); ++i) {
      // Puts the mode into the query's JSON: "fail" as the second mode gives query Q1 with
      // {"mode":"fail"}.
      AddQuery(req, "Q" + std::to_string(i), R"({"mode":")" + c.modes[i] + R"("})");
    }
    pluginv2::QueryDataResponse resp;
    ASSERT_TRUE(Query(req, &resp).ok());
    for (size_t i = 0; i < c.modes.size(); ++i) {
      const auto& dr = resp.responses().at("Q" + std::to_string(i));
      EXPECT_EQ(dr.errorsource(), c.expected[i].first) << c.modes[i];
      EXPECT_EQ(dr.status(), c.expected[i].second) << c.modes[i];
    }
    auto done = server_.Logs("Plugin Request Completed");
    ASSERT_FALSE(done.empty());
    // The log keeps the entries of the earlier cases, so the last one belongs to this case.
    EXPECT_EQ(done.back()["statusSource"], c.call_source) << c.modes[0];
  }
}

TEST_F(ServingTest, InstanceFailuresAnswerPerOperation) {
  // A downstream-tagged build failure: one response under the first refId, no call error.
  pluginv2::QueryDataRequest req = Request(TestPluginContext(8, 1, R"({"fail":"downstream"})"));
  AddQuery(req, "A", "{}");
  AddQuery(req, "B", "{}");
  AddQuery(req, "C", "{}");
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(Query(req, &resp).ok());
  // A is the refId of the first query. B and C get no response at all, not even an empty one.
  ASSERT_EQ(resp.responses_size(), 1);
  EXPECT_EQ(resp.responses().at("A").error(), "cannot reach the server");
  EXPECT_EQ(resp.responses().at("A").errorsource(), "downstream");
  EXPECT_EQ(resp.responses().at("A").status(), 500);

  // Without queries the failure is the call's error, with the source detail the host reads.
  pluginv2::QueryDataRequest empty = Request(TestPluginContext(8, 1, R"({"fail":"downstream"})"));
  grpc::Status st = Query(empty, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "cannot reach the server");
  google::rpc::Status details;
  // The binary error details hold a serialised google.rpc.Status, whose one packed detail is an
  // ErrorInfo with the source in its metadata.
  ASSERT_TRUE(details.ParseFromString(st.error_details()));
  ASSERT_EQ(details.details_size(), 1);
  google::rpc::ErrorInfo info;
  ASSERT_TRUE(details.details(0).UnpackTo(&info));
  EXPECT_EQ(info.metadata().at("errorSource"), "downstream");
  auto done = server_.Logs("Plugin Request Completed");
  EXPECT_EQ(done.back()["statusSource"], "downstream");

  // A plugin failure without a source stays a plain error; the next call tries again.
  pluginv2::QueryDataRequest plugin_fail = Request(TestPluginContext(9, 1, R"({"fail":"plugin"})"));
  AddQuery(plugin_fail, "A", "{}");
  st = Query(plugin_fail, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "bad settings");
  // Without a source there is nothing to pass on, so the status carries its message and no
  // details.
  EXPECT_TRUE(st.error_details().empty());

  auto diagnostics = pluginv2::Diagnostics::NewStub(server_.channel());
  grpc::ClientContext ctx;
  pluginv2::CheckHealthRequest health;
  *health.mutable_plugincontext() = TestPluginContext(9, 1, R"({"fail":"plugin"})");
  pluginv2::CheckHealthResponse result;
  // A health check reports the same factory failure differently: the RPC succeeds and the result
  // carries the ERROR status and the message.
  ASSERT_TRUE(diagnostics->CheckHealth(&ctx, health, &result).ok());
  EXPECT_EQ(result.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(result.message(), "bad settings");
  // A failed build is not cached, so the three queries and the health check each run the factory
  // again: 3 + 1 = 4. The entry is logged even though the factory failed.
  EXPECT_EQ(server_.Logs("Datasource instance created").size(), 4u);
}

TEST_F(ServingTest, HeaderAndAlertForwarding) {
  // Runs one "http" query and returns the headers that its outgoing request carried after the
  // middlewares. An empty `preset` leaves X-Custom unset before they run.
  auto headers = [&](bool forward, const std::string& preset) {
    pluginv2::QueryDataRequest req = Request();
    (*req.mutable_headers())["http_X-Custom"] = "from-host";
    (*req.mutable_headers())["FromAlert"] = "true";
    (*req.mutable_headers())["X-Plain"] = "not a header";
    AddQuery(req, "A",
             std::string(R"({"mode":"http","forward":)") + (forward ? "true" : "false") +
                 R"(,"preset":")" + preset + R"("})");
    pluginv2::QueryDataResponse resp;
    EXPECT_TRUE(Query(req, &resp).ok());
    std::map<std::string, std::string> out;
    auto doc = base::ParseJSON(resp.responses().at("A").frames(0));
    EXPECT_TRUE(doc.ok());
    const auto& values = (*doc)["data"]["values"];
    // Column 0 holds the header names and column 1 the values, so row i of both makes one map
    // entry.
    for (size_t i = 0; i < values[0].size(); ++i) out[values[0][i]] = values[1][i];
    return out;
  };
  using M = std::map<std::string, std::string>;
  // The alert header goes out even with forwarding off, with its name in canonical form: FromAlert
  // becomes Fromalert. X-Plain lacks the "http_" prefix and is missing from all three results.
  EXPECT_EQ(headers(false, ""), (M{{"Fromalert", "true"}}));
  // With forwarding on, "http_X-Custom" loses its prefix and is sent as X-Custom.
  EXPECT_EQ(headers(true, ""), (M{{"Fromalert", "true"}, {"X-Custom", "from-host"}}));
  // A header already on the request is kept: "own" is not replaced by the host's value.
  EXPECT_EQ(headers(true, "own"), (M{{"Fromalert", "true"}, {"X-Custom", "own"}}));
}

TEST_F(ServingTest, CallResourceCancellationIsDownstream) {
  auto resource = pluginv2::Resource::NewStub(server_.channel());
  for (const char* path : {"/ok", "/cancel"}) {
    grpc::ClientContext ctx;
    pluginv2::CallResourceRequest req;
    *req.mutable_plugincontext() = TestPluginContext();
    req.set_path(path);
    auto reader = resource->CallResource(&ctx, req);
    pluginv2::CallResourceResponse msg;
    std::vector<std::string> bodies;
    while (reader->Read(&msg)) bodies.push_back(msg.body());
    // Finish gives the status of the call, so the loop has to read the stream to its end first.
    grpc::Status st = reader->Finish();
    if (std::string(path) == "/ok") {
      EXPECT_TRUE(st.ok());
      EXPECT_EQ(bodies, std::vector<std::string>{"/ok"});
    } else {
      // "/cancel" returns its error before sending anything.
      EXPECT_FALSE(st.ok());
    }
  }
  auto done = server_.Logs("Plugin Request Completed");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["endpoint"], "callResource");
  // A call that succeeds is logged with the source "plugin" as well.
  EXPECT_EQ(done[0]["statusSource"], "plugin");
  EXPECT_EQ(done[1]["status"], "cancelled");
  EXPECT_EQ(done[1]["statusSource"], "downstream");
}

TEST_F(ServingTest, ConcurrentCallsShareOneInstance) {
  double created = Counter("plugins_datasource_instances_total");
  double active = Counter("plugins_active_instances");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes an element of its own and no lock is
  // needed.
  std::vector<base::JSON> serials(16);
  for (int i = 0; i < 16; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      // No other test here uses data source 42, so the 16 calls compete to build its first
      // instance.
      pluginv2::QueryDataRequest req = Request(TestPluginContext(42, 5));
      AddQuery(req, "A", "{}");
      pluginv2::QueryDataResponse resp;
      EXPECT_TRUE(Query(req, &resp).ok());
      serials[i] = FirstValue(resp, "A");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : serials) EXPECT_EQ(s, serials[0]);
  // Equal serials alone would not rule out an extra instance that was built and thrown away. A
  // growth of exactly 1 does.
  EXPECT_EQ(Counter("plugins_datasource_instances_total") - created, 1);
  EXPECT_EQ(Counter("plugins_active_instances") - active, 1);
}

}  // namespace
}  // namespace tarnix
