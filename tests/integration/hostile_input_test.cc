// Hostile input through the shipped plugin: settings of the wrong JSON type or with absurd
// values, query JSON with huge or negative numbers, 10,000 queries in one request, a 1 MB
// PromQL expression, invalid UTF-8. Each is answered (a clear error or a result) in bounded
// time, never with a crash, and the plugin serves on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/skip_or_fail.h"
#include "integration/canned_server.h"
#include "integration/plugin_harness.h"

namespace tarnix::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Sends awkward settings and queries to a running plugin process and checks that it answers in
// time and stays alive, rather than checking which error it gives. GoogleTest builds a new fixture
// for each test, so each one starts its own plugin and canned server, and nothing carries over
// between tests. Within a test the plugin is shared: Settings() stamps a rising update time on the
// context, the request goes out, and FirstError() reduces the outcome to one string, empty on
// success. Error texts are gathered in sets and printed for a reader, not compared with expected
// wording. TearDown() makes the last check, that the plugin still serves the good server after the
// whole test.
class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(ShippedPluginPath().c_str(), X_OK) != 0) {
      TARNIX_SKIP_OR_FAIL("not built: " << ShippedPluginPath());
    }
    auto p = PluginClient::Start();
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use plugin_
    // without a null check.
    ASSERT_TRUE(p.ok()) << p.error().Message();
    plugin_ = std::move(p).value();
  }
  void TearDown() override {
    // TearDown() runs even when SetUp() was skipped or failed, and plugin_ is still null then.
    if (!plugin_) return;
    // EXPECT rather than ASSERT, so that Stop() below is reached even when the plugin has died.
    // The serving check is made only on a live process; a dead one would just add a second failure
    // with the same cause.
    EXPECT_TRUE(plugin_->Alive()) << plugin_->process().StderrTail();
    if (plugin_->Alive()) {
      EXPECT_EQ(plugin_->ServesOn(server_.url()), "");
    }
    plugin_->Stop();
  }

  // A context for the one data source of these tests, as the host sends it after each change
  // of its settings (a new update time, so the plugin rebuilds the instance).
  pluginv2::PluginContext Settings(const std::string& json_data,
                                   const std::map<std::string, std::string>& secure = {}) {
    // The constant 7 keeps every context on the same data source; only the settings and the update
    // time differ between calls.
    auto pc = DataSourceContext(server_.url(), json_data, 7, secure);
    // Incremented before use, so the first context of a test carries 1001, the next 1002. Reusing
    // a number would break the rule that a change of settings comes with a new update time.
    pc.mutable_datasourceinstancesettings()->set_lastupdatedms(++updated_);
    return pc;
  }

  // Declared before plugin_, so it is destroyed after it: the server outlives the client whose
  // plugin sends requests to it.
  CannedServer server_{1};
  PluginClientPtr plugin_;
  int64_t updated_ = 1000;
};

// Every setting with a value of each wrong JSON type and absurd values: the health check and a
// query answer (OK or an error that says what is wrong), each within 10 s.
TEST_F(HostileInputTest, SettingsOfTheWrongTypeOrAbsurdValue) {
  // Keys, each with the switch that makes the plugin read it.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"access", ""},
      {"url", ""},
      {"basicAuth", ""},
      {"basicAuthUser", R"("basicAuth":true,)"},
      {"timeout", ""},
      {"dialTimeout", ""},
      {"httpKeepAlive", ""},
      {"httpTLSHandshakeTimeout", ""},
      {"httpExpectContinueTimeout", ""},
      {"httpMaxConnsPerHost", ""},
      {"httpMaxIdleConns", ""},
      {"httpMaxIdleConnsPerHost", ""},
      {"httpIdleConnTimeout", ""},
      {"tlsAuth", ""},
      {"tlsAuthWithCACert", ""},
      {"tlsSkipVerify", ""},
      {"serverName", R"("tlsAuthWithCACert":true,)"},
      {"sigV4Auth", ""},
      {"sigV4Region", R"("sigV4Auth":true,)"},
      {"sigV4AssumeRoleArn", R"("sigV4Auth":true,)"},
      {"sigV4AuthType", R"("sigV4Auth":true,)"},
      {"sigV4ExternalId", R"("sigV4Auth":true,)"},
      {"sigV4Profile", R"("sigV4Auth":true,)"},
      {"sigv4Service", R"("sigV4Auth":true,)"},
      {"httpHeaderName1", ""},
      {"enableSecureSocksProxy", ""},
      {"secureSocksProxyUsername", R"("enableSecureSocksProxy":true,)"},
      {"keepAlive", R"("enableSecureSocksProxy":true,)"},
      {"forwardOrvellaUserHeader", ""},
      {"httpMethod", ""},
      {"timeInterval", ""},
      {"queryTimeout", ""},
      {"customQueryParameters", ""},
      {"maxSamplesProcessedWarningThreshold", ""},
      {"maxSamplesProcessedErrorThreshold", ""},
      {"queryStatsEnabled", ""},
      {"prometheusType", ""},
      {"prometheusVersion", ""},
      {"cacheLevel", ""},
      {"incrementalQuerying", ""},
      {"incrementalQueryOverlapWindow", ""},
      {"seriesLimit", ""},
      {"exemplarTraceIdDestinations", ""},
      {"authType", ""},
      {"defaultRegion", ""},
      {"manageAlerts", ""},
  };
  // 100,002 bytes of JSON, since the quotes are part of the text.
  const std::string long_text = "\"" + std::string(100000, 'x') + "\"";
  // Raw JSON fragments, pasted unquoted after the key; those meant as strings carry their own
  // quotes. For some keys a fragment has the right type (true for a switch, say), so success is a
  // valid outcome too. With 46 keys and 15 values the loop below covers 690 settings.
  const std::vector<std::string> values = {
      "123",
      "\"text\"",
      "true",
      "null",
      "[]",
      "{}",
      "1e308",
      "-1e308",
      "-1",
      "0.5",
      "\"\\u0000\"",
      long_text,
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
      "\"-5s\"",
      "\"99999999999999999999h\""};
  std::set<std::string> messages;
  int answered = 0;
  for (const auto& [key, gate] : keys) {
    for (const std::string& value : values) {
      // The gate brings its own trailing comma. For basicAuthUser and 123 this gives
      // {"basicAuth":true,"basicAuthUser":123}; with an empty gate the key stands alone.
      const std::string json = "{" + gate + "\"" + key + "\":" + value + "}";
      // Cut to 200 characters so that the 100,000-character value doesn't flood a failure message.
      SCOPED_TRACE(json.substr(0, 200));
      auto pc = Settings(json, {{"httpHeaderValue1", "v"}});
      // One clock covers both calls: the health check and the query together must finish within
      // the 10 s checked below.
      Clock::time_point start = Clock::now();
      pluginv2::CheckHealthResponse health;
      grpc::Status st = plugin_->CheckHealth(HealthRequest(pc), &health, seconds(20));
      // Bad settings must not fail the RPC itself. They are to be reported inside the reply, as a
      // status other than OK with a message that isn't empty.
      ASSERT_TRUE(st.ok()) << st.error_message();
      if (health.status() != pluginv2::CheckHealthResponse::OK) {
        EXPECT_FALSE(health.message().empty());
        // The set merges messages that share their first 110 characters, so an error repeated over
        // many settings is printed once.
        messages.insert(health.message().substr(0, 110));
      }
      pluginv2::QueryDataResponse res;
      // Reuses pc, and with it the update time, so the query runs against the same settings the
      // health check saw.
      st = plugin_->QueryData(QueryRequest(pc, {RangeQuery("A", "up")}), &res, seconds(20));
      std::string err = FirstError(st, res);
      if (err.empty()) {
        // A query without an error must still have an entry for its ref; an empty response would
        // otherwise pass as success.
        EXPECT_EQ(res.responses().count("A"), 1u);
      } else {
        messages.insert(err.substr(0, 110));
      }
      EXPECT_LT(Clock::now() - start, seconds(10));
      // Ends the test at once, because after a crash the remaining settings would all fail and
      // hide the one that caused it.
      ASSERT_TRUE(plugin_->Alive()) << plugin_->process().StderrTail();
      ++answered;
    }
  }
  std::printf("%d settings answered; the distinct errors:\n", answered);
  for (const std::string& m : messages) std::printf("  %s\n", m.c_str());
}

// Query models and host query fields with huge, negative and wrongly typed values: each query
// is answered, with frames or an error, within 10 s.
TEST_F(HostileInputTest, QueriesWithHugeOrNegativeNumbers) {
  // Rows fill the fields from the left and leave the rest at these defaults: a window of 420,000
  // ms, or seven steps of 60,000 ms.
  struct Case {
    std::string model;  // the model JSON
    int64_t from_ms = 1700000000000, to_ms = 1700000420000;
    int64_t interval_ms = 60000, max_data_points = 1000;
  };
  // Without the opening brace and with a trailing comma, so a row adds both ends: the first
  // becomes {"expr":"up","refId":"A","range":true,"intervalMs":-1}.
  const std::string base = R"("expr":"up","refId":"A",)";
  // The first rows vary the model, down to JSON that isn't an object and an empty string; the
  // later ones keep a plain model and vary the host's fields. Several values sit at or past
  // integer limits: 1e19 is above the int64 maximum of about 9.22e18, and the span from INT64_MIN
  // to INT64_MAX doesn't fit in an int64. The last row asks for 1,000,000,000 points over 9e15 ms,
  // which is 9,000,000 ms a point against an interval of 1 ms.
  const std::vector<Case> cases = {
      {"{" + base + R"("range":true,"intervalMs":-1})"},
      {"{" + base + R"("range":true,"intervalMs":1e308})"},
      {"{" + base + R"("range":true,"intervalMs":-1e308})"},
      {"{" + base + R"("range":true,"maxDataPoints":-5})"},
      {"{" + base + R"("range":true,"maxDataPoints":1e19})"},
      {"{" + base + R"("range":true,"interval":"-5s"})"},
      {"{" + base + R"("range":true,"interval":"99999999999999999999h"})"},
      {"{" + base + R"("range":true,"interval":"1ns"})"},
      {"{" + base + R"("range":true,"intervalFactor":-1})"},
      {"{" + base + R"("range":true,"intervalFactor":1e308})"},
      {"{" + base + R"("range":true,"utcOffsetSec":1e300})"},
      {"{" + base + R"("range":true,"utcOffsetSec":-9223372036854775808})"},
      {"{" + base + R"("range":"yes","instant":5,"exemplar":"no"})"},
      {"{" + base + R"("range":true,"exemplar":true,"instant":true,"legendFormat":123})"},
      {"{" + base + R"("range":true,"format":7,"queryType":[1]})"},
      {R"({"expr":5,"range":true,"refId":"A"})"},
      {R"({"expr":null,"refId":"A"})"},
      {R"([1,2,3])"},
      {R"("just text")"},
      {""},
      {"{" + base + R"("range":true})", 1700000420000, 1700000000000},  // from after to
      {"{" + base + R"("range":true})", -9000000000000000, 9000000000000000},
      {"{" + base + R"("range":true})", INT64_MIN, INT64_MAX},
      {"{" + base + R"("range":true})", 0, 0},
      {"{" + base + R"("range":true})", 1700000000000, 1700000420000, 1, 1},
      {"{" + base + R"("range":true})", 1700000000000, 1700000420000, INT64_MAX, INT64_MIN},
      {"{" + base + R"("range":true})", 1700000000000, 1700000420000, -1, -1},
      {"{" + base + R"("range":true})", 0, 9000000000000000, 1, 1000000000},
  };
  std::set<std::string> messages;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " from " + std::to_string(c.from_ms) + " to " + std::to_string(c.to_ms) +
                 " interval " + std::to_string(c.interval_ms) + " points " +
                 std::to_string(c.max_data_points));
    // The host's fields are set on the message, apart from the model JSON, so a row can make
    // either one absurd while the other stays ordinary.
    pluginv2::DataQuery q = HostQuery("A", c.model);
    q.mutable_timerange()->set_fromepochms(c.from_ms);
    q.mutable_timerange()->set_toepochms(c.to_ms);
    q.set_intervalms(c.interval_ms);
    q.set_maxdatapoints(c.max_data_points);
    Clock::time_point start = Clock::now();
    pluginv2::QueryDataResponse res;
    grpc::Status st = plugin_->QueryData(QueryRequest(Settings("{}"), {q}), &res, seconds(20));
    EXPECT_LT(Clock::now() - start, seconds(10));
    std::string err = FirstError(st, res);
    if (!err.empty()) messages.insert(err.substr(0, 110));
    // An error stored under "A" counts as an answer; a missing entry doesn't. When the RPC fails
    // as a whole there is no entry to expect, and only its message is kept.
    if (st.ok()) {
      EXPECT_EQ(res.responses().count("A"), 1u);
    }
    ASSERT_TRUE(plugin_->Alive()) << plugin_->process().StderrTail();
  }
  std::printf("the distinct errors:\n");
  for (const std::string& m : messages) std::printf("  %s\n", m.c_str());
}

// 10,000 queries in one request: every one is answered.
TEST_F(HostileInputTest, TenThousandQueriesInOneRequest) {
  constexpr int kQueries = 10000;
  std::vector<pluginv2::DataQuery> queries;
  // The refs must differ, Q0 to Q9999: responses are keyed by ref, so duplicates would merge and
  // the size check below would fail.
  for (int i = 0; i < kQueries; ++i) queries.push_back(RangeQuery("Q" + std::to_string(i), "up"));
  pluginv2::QueryDataResponse res;
  Clock::time_point start = Clock::now();
  grpc::Status st =
      plugin_->QueryData(QueryRequest(Settings("{}"), std::move(queries)), &res, seconds(120));
  // Printed only. The time limit of this test is the 120 s given to the call.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(res.responses_size(), kQueries);
  int clean = 0;
  // Adds 1 for a response that has no error and at least one frame. These queries are well formed,
  // so unlike in the other tests an error isn't accepted as an answer.
  for (const auto& [ref, r] : res.responses()) clean += r.error().empty() && r.frames_size() > 0;
  EXPECT_EQ(clean, kQueries);
  std::printf("%d queries answered in %.1f s\n", kQueries, secs);
}

// A 1 MB PromQL expression, flat and deeply nested, with and without ad-hoc filters (which make
// the plugin parse the expression): answered, never a crash.
TEST_F(HostileInputTest, MegabytePromQL) {
  // Each round adds 5 bytes to the first 2, so the loop stops after 209,715 rounds at 1,048,577
  // bytes, a chain of 209,716 operands without nesting.
  std::string flat = "up";
  while (flat.size() < (1 << 20)) flat += " + up";
  // 524,288 parentheses on each side make 1,048,578 bytes with the "up" between them, about the
  // same size as the flat expression but as deep as it can be.
  const int depth = 1 << 19;
  std::string nested = std::string(depth, '(') + "up" + std::string(depth, ')');
  // A single label name of 1 MiB. The quotes are written with a backslash because the expression
  // is pasted into a JSON string below; decoded, it ends in ="x"}. The other two expressions hold
  // nothing that needs escaping.
  std::string braces = "up{" + std::string(1 << 20, 'a') + "=\\\"x\\\"}";
  std::set<std::string> messages;
  for (const std::string* expr : {&flat, &nested, &braces}) {
    for (bool filters : {false, true}) {
      // The first 20 characters are enough to tell the three expressions apart.
      SCOPED_TRACE(expr->substr(0, 20) + (filters ? " with filters" : ""));
      std::string model = R"({"refId":"A","range":true,"expr":")" + *expr + "\"";
      if (filters) {
        model += R"(,"adhocFilters":[{"key":"job","operator":"equals","value":"api"}])";
      }
      model += "}";
      pluginv2::QueryDataResponse res;
      Clock::time_point start = Clock::now();
      grpc::Status st = plugin_->QueryData(QueryRequest(Settings("{}"), {HostQuery("A", model)}),
                                           &res, seconds(60));
      // Only time and survival are checked here; a result and an error are equally acceptable,
      // since a parser may refuse such depth or length.
      EXPECT_LT(Clock::now() - start, seconds(30));
      std::string err = FirstError(st, res);
      if (!err.empty()) messages.insert(err.substr(0, 110));
      ASSERT_TRUE(plugin_->Alive()) << plugin_->process().StderrTail();
    }
  }
  std::printf("the distinct errors:\n");
  for (const std::string& m : messages) std::printf("  %s\n", m.c_str());
}

// Invalid UTF-8 inside the query JSON, the settings and a suggestions body: answered with an
// error or a result.
TEST_F(HostileInputTest, InvalidUTF8) {
  // 0xff and 0xfe occur nowhere in UTF-8, 0xc3 needs a continuation byte but is followed by "(",
  // and ed a0 80 would encode the surrogate U+D800. None of the bytes is a quote or backslash, so
  // a JSON string around them still ends where it should.
  const std::string bad = "\xff\xfe\xc3(\xed\xa0\x80";  // bytes, a cut sequence, a surrogate
  std::set<std::string> messages;
  // The bytes go into the expression, two other string values and a key. In the last model they
  // stand outside any string, so that one is broken as JSON as well.
  const std::vector<std::string> models = {
      R"({"refId":"A","range":true,"expr":"up{job=\")" + bad + R"(\"}"})",
      R"({"refId":"A","range":true,"expr":"up","legendFormat":")" + bad + "\"}",
      R"({"refId":"A","range":true,"expr":"up","interval":")" + bad + "\"}",
      "{\"refId\":\"A\",\"" + bad + "\":1,\"expr\":\"up\"}",
      R"({"refId":"A","range":true,"expr":"up",)" + bad + "}",
  };
  for (const std::string& model : models) {
    SCOPED_TRACE(model);
    pluginv2::QueryDataResponse res;
    grpc::Status st = plugin_->QueryData(QueryRequest(Settings("{}"), {HostQuery("A", model)}),
                                         &res, seconds(20));
    std::string err = FirstError(st, res);
    if (!err.empty()) messages.insert(err.substr(0, 110));
    ASSERT_TRUE(plugin_->Alive()) << plugin_->process().StderrTail();
  }
  // Four string values and, last, a key.
  const std::vector<std::string> settings = {
      R"({"timeInterval":")" + bad + "\"}",
      R"({"httpHeaderName1":")" + bad + "\"}",
      R"({"customQueryParameters":"a=)" + bad + "\"}",
      R"({"httpMethod":")" + bad + "\"}",
      "{\"" + bad + "\":true}",
  };
  for (const std::string& json : settings) {
    SCOPED_TRACE(json);
    pluginv2::CheckHealthResponse health;
    grpc::Status st = plugin_->CheckHealth(
        HealthRequest(Settings(json, {{"httpHeaderValue1", "v"}})), &health, seconds(20));
    // As with the wrongly typed settings, the RPC must succeed and the complaint belongs in the
    // health status, but here a failure doesn't end the loop.
    EXPECT_TRUE(st.ok()) << st.error_message();
    if (health.status() != pluginv2::CheckHealthResponse::OK) {
      messages.insert(health.message().substr(0, 110));
    }
    ASSERT_TRUE(plugin_->Alive()) << plugin_->process().StderrTail();
  }
  {
    // The bytes appear in both the label name and the query list. Any status is accepted, and the
    // replies aren't examined; a crash caused by this request is left for TearDown() to notice.
    std::vector<pluginv2::CallResourceResponse> replies;
    grpc::Status st = plugin_->CallResource(
        ResourceRequest(Settings("{}"), "suggestions", "POST",
                        R"({"labelName":")" + bad + R"(","queries":[")" + bad + "\"]}"),
        &replies, seconds(20));
    if (!st.ok()) messages.insert(st.error_message().substr(0, 110));
  }
  std::printf("the distinct errors:\n");
  for (const std::string& m : messages) std::printf("  %s\n", m.c_str());
}

}  // namespace
}  // namespace tarnix::testing
