// HAR capture end to end: the shipped plugin, started as the host starts it, runs a query
// against the real local Prometheus with a data source whose every secret setting holds a
// canary; the HAR document returned under the reserved refId is read back with a JSON parser
// and checked member by member, and no canary appears anywhere in it.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "aws/fake_aws.h"
#include "backend.grpc.pb.h"
#include "common/prometheus_fixture.h"
#include "common/skip_or_fail.h"
#include "data/arrow.h"
#include "host/host_lib.h"

namespace tarnix::host {
namespace {

using tarnix::testing::PrometheusFixture;

std::string PluginPath() { return TARNIX_BINARY_DIR "/bin/tarnix-plugin"; }

// Every secret a data source can hold, each a text that appears nowhere else.
constexpr const char* kBasicAuthPassword = "canary-basic-password-7f3a";
constexpr const char* kHeaderValue = "canary-header-value-91c2";
constexpr const char* kURLPassword = "canary-url-password-52d8";
constexpr const char* kAccessKey = "AKIDCANARY4E6B";
constexpr const char* kSecretKey = "canary-secret-key-0b7e";
constexpr const char* kSessionToken = "canary-session-token-c41d";

class HARCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(PluginPath().c_str(), X_OK) != 0) {
      TARNIX_SKIP_OR_FAIL("not built: " << PluginPath());
    }
    std::string error;
    prom_ = tarnix::testing::SharedPrometheus(&error);
    if (prom_ == nullptr) TARNIX_SKIP_OR_FAIL("no Prometheus: " << error);
    PluginProcessOptions o;
    o.executable = PluginPath();
    // The SigV4 credentials (with a session token) come from the plugin's environment.
    o.env = {{"AWS_ACCESS_KEY_ID", kAccessKey},
             {"AWS_SECRET_ACCESS_KEY", kSecretKey},
             {"AWS_SESSION_TOKEN", kSessionToken},
             {"AWS_CONFIG_FILE", "/nonexistent"},
             {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
             {"AWS_EC2_METADATA_DISABLED", "true"},
             {"AWS_ENDPOINT_URL_STS", aws_.url()}};
    auto p = PluginProcess::Start(std::move(o));
    ASSERT_TRUE(p.ok()) << p.error().Message();
    plugin_ = std::move(p).value();
    data_ = pluginv2::Data::NewStub(plugin_->channel());
  }
  void TearDown() override {
    if (plugin_) plugin_->Stop();
  }

  // A data source on the local Prometheus with basic authentication, a secure header, SigV4 and
  // a password in its URL.
  pluginv2::PluginContext Context(const std::string& uid, const std::string& extra_json = "",
                                  bool sigv4 = true) {
    pluginv2::PluginContext pc;
    pc.set_orgid(1);
    pc.set_pluginid("orvella-tarnix-datasource");
    pc.set_pluginversion("0.1.0");
    pc.mutable_user()->set_login("admin");
    auto* ds = pc.mutable_datasourceinstancesettings();
    ds->set_id(7);
    ds->set_uid(uid);
    ds->set_name("prom");
    std::string url = prom_->base_url();
    url.insert(url.find("://") + 3, std::string("canary-user:") + kURLPassword + "@");
    ds->set_url(url);
    ds->set_basicauthenabled(true);
    ds->set_basicauthuser("canary-user");
    ds->set_jsondata(
        std::string(R"({"httpMethod":"GET","httpHeaderName1":"X-Canary-Header","sigV4Auth":)") +
        (sigv4 ? "true" : "false") + ",");
    ds->set_jsondata(ds->jsondata() + R"("sigV4AuthType":"default","sigV4Region":"eu-west-1")" +
                     extra_json + "}");
    ds->set_lastupdatedms(1000);
    auto& secure = *ds->mutable_decryptedsecurejsondata();
    secure["basicAuthPassword"] = kBasicAuthPassword;
    secure["httpHeaderValue1"] = kHeaderValue;
    return pc;
  }

  pluginv2::QueryDataRequest Request(const pluginv2::PluginContext& pc, const std::string& expr,
                                     const std::string& trigger) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = pc;
    if (!trigger.empty()) (*req.mutable_headers())["X-Orvella-HAR-Capture"] = trigger;
    pluginv2::DataQuery* q = req.add_queries();
    q->set_refid("A");
    q->set_maxdatapoints(100);
    q->set_intervalms(60000);
    q->mutable_timerange()->set_fromepochms(prom_->data_start() * 1000);
    q->mutable_timerange()->set_toepochms((prom_->data_start() + 600) * 1000);
    q->set_json(nlohmann::json({{"expr", expr}, {"range", true}, {"refId", "A"}}).dump());
    return req;
  }

  pluginv2::QueryDataResponse Query(const pluginv2::QueryDataRequest& req) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    pluginv2::QueryDataResponse res;
    grpc::Status st = data_->QueryData(&ctx, req, &res);
    EXPECT_TRUE(st.ok()) << st.error_message() << "\n" << plugin_->StderrTail();
    return res;
  }

  // The HAR text of the reserved response `ref_id`, or "" when there is none.
  static std::string HARText(const pluginv2::QueryDataResponse& res, const std::string& ref_id) {
    auto it = res.responses().find(ref_id);
    if (it == res.responses().end()) return "";
    EXPECT_EQ(it->second.frames_size(), 1);
    if (it->second.frames_size() != 1) return "";
    auto frame = data::UnmarshalArrow(it->second.frames(0));
    EXPECT_TRUE(frame.ok()) << frame.error().Message();
    if (!frame.ok()) return "";
    EXPECT_EQ(frame->name, ref_id);
    EXPECT_TRUE(frame->fields.empty());
    if (!frame->meta || !frame->meta->custom.is_object()) return "";
    EXPECT_FALSE(frame->meta->custom.contains("queryError"));
    return frame->meta->custom.value("har", std::string());
  }

  // One query through a data source with every secret set, its recording checked member by
  // member.
  void CheckRecording(bool sigv4);

  aws::testing::FakeAWS aws_;
  PrometheusFixture* prom_ = nullptr;
  std::unique_ptr<PluginProcess> plugin_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
};

// The value of the header `name` (any case) in a HAR name/value list; "" when absent.
std::string Find(const nlohmann::json& list, const std::string& name) {
  for (const auto& p : list) {
    std::string n = p.at("name");
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return p.at("value");
  }
  return "";
}

TEST_F(HARCaptureTest, QueryReturnsTheRecordingWithEverySecretRedacted) {
  for (bool sigv4 : {true, false}) {
    SCOPED_TRACE(sigv4 ? "SigV4" : "basic authentication");
    CheckRecording(sigv4);
  }
}

void HARCaptureTest::CheckRecording(bool sigv4) {
  const std::string expr = "sum by (job) (up)";
  pluginv2::QueryDataResponse res = Query(Request(Context("har-ds", "", sigv4), expr, "true"));
  ASSERT_EQ(res.responses().count("A"), 1u);
  EXPECT_EQ(res.responses().at("A").error(), "");
  ASSERT_EQ(res.responses().count("__har__har-ds"), 1u);
  const std::string har_text = HARText(res, "__har__har-ds");
  ASSERT_FALSE(har_text.empty());

  // No canary anywhere: not in the document, not in any byte of the reply.
  std::string wire;
  ASSERT_TRUE(res.SerializeToString(&wire));
  for (const char* canary :
       {kBasicAuthPassword, kHeaderValue, kURLPassword, kSecretKey, kSessionToken}) {
    EXPECT_EQ(har_text.find(canary), std::string::npos) << canary;
    EXPECT_EQ(wire.find(canary), std::string::npos) << canary;
  }

  auto har = nlohmann::json::parse(har_text, nullptr, false);
  ASSERT_FALSE(har.is_discarded());
  const auto& log = har.at("log");
  EXPECT_EQ(log.at("version"), "1.2");
  EXPECT_EQ(log.at("creator"),
            nlohmann::json({{"name", "orvella-plugin-framework"}, {"version", "1.0"}}));
  const auto& entries = log.at("entries");
  ASSERT_EQ(entries.size(), 1u) << har_text.substr(0, 2000);
  const auto& e = entries[0];

  EXPECT_TRUE(std::regex_match(e.at("startedDateTime").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")))
      << e.at("startedDateTime");
  ASSERT_TRUE(e.at("time").is_number());
  EXPECT_GT(e.at("time").get<double>(), 0);
  EXPECT_EQ(e.at("cache"), nlohmann::json::object());
  EXPECT_EQ(e.at("timings"), nlohmann::json({{"send", 0}, {"wait", e.at("time")}, {"receive", 0}}));
  EXPECT_FALSE(e.contains("comment"));
  EXPECT_FALSE(e.contains("_query"));

  const auto& rq = e.at("request");
  EXPECT_EQ(rq.at("method"), "GET");
  std::string url = rq.at("url");
  std::string host = prom_->base_url().substr(prom_->base_url().find("://") + 3);
  EXPECT_EQ(url.rfind("http://canary-user:REDACTED@" + host + "/api/v1/query_range?", 0), 0u)
      << url;
  EXPECT_EQ(rq.at("httpVersion"), "HTTP/1.1");
  std::map<std::string, std::string> query;
  for (const auto& p : rq.at("queryString")) query[p.at("name")] = p.at("value");
  EXPECT_EQ(query["query"], expr);
  EXPECT_EQ(query["start"], std::to_string(prom_->data_start()));
  EXPECT_EQ(query["end"], std::to_string(prom_->data_start() + 600));
  EXPECT_FALSE(query["step"].empty());
  const auto& headers = rq.at("headers");
  EXPECT_EQ(Find(headers, "Authorization"), "REDACTED");
  EXPECT_EQ(Find(headers, "X-Canary-Header"), "REDACTED");
  if (sigv4) {
    EXPECT_EQ(Find(headers, "X-Amz-Security-Token"), "REDACTED");
    EXPECT_FALSE(Find(headers, "X-Amz-Date").empty());
  }
  EXPECT_NE(Find(headers, "User-Agent").find("orvella-tarnix-datasource"), std::string::npos);
  EXPECT_EQ(rq.at("cookies"), nlohmann::json::array());
  EXPECT_FALSE(rq.contains("postData"));
  EXPECT_EQ(rq.at("bodySize"), 0);
  EXPECT_EQ(rq.at("headersSize"), -1);

  const auto& rs = e.at("response");
  EXPECT_EQ(rs.at("status"), 200);
  EXPECT_EQ(rs.at("statusText"), "200 OK");
  EXPECT_EQ(rs.at("httpVersion").get<std::string>().rfind("HTTP/", 0), 0u);
  EXPECT_EQ(Find(rs.at("headers"), "Content-Type"), "application/json");
  EXPECT_EQ(rs.at("cookies"), nlohmann::json::array());
  EXPECT_EQ(rs.at("redirectURL"), "");
  EXPECT_EQ(rs.at("headersSize"), -1);
  const auto& content = rs.at("content");
  EXPECT_EQ(content.at("mimeType"), "application/json");
  EXPECT_FALSE(content.contains("encoding"));
  std::string text = content.at("text");
  EXPECT_EQ(content.at("size"), text.size());
  EXPECT_EQ(rs.at("bodySize"), text.size());
  // The body is the server's reply to the same query, byte for byte.
  auto direct = tarnix::testing::HTTPGet(prom_->base_url() + url.substr(url.find("/api/")));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(text, direct->body);
}

TEST_F(HARCaptureTest, OnlyTheExactTriggerCaptures) {
  for (const char* trigger : {"", "True", "1", "yes"}) {
    SCOPED_TRACE(trigger);
    pluginv2::QueryDataResponse res = Query(Request(Context("har-ds"), "up", trigger));
    EXPECT_EQ(res.responses().size(), 1u);
    EXPECT_EQ(res.responses().count("A"), 1u);
  }
  // Without a UID the reserved refId is the bare prefix.
  pluginv2::QueryDataResponse res = Query(Request(Context(""), "up", "true"));
  EXPECT_EQ(res.responses().count("__har__"), 1u);
  EXPECT_FALSE(HARText(res, "__har__").empty());
}

// tarnix-host query --har FILE: the recording of the reply is written to FILE, and the table
// shows the query alone.
TEST_F(HARCaptureTest, HostWritesTheRecordingToAFile) {
  std::string dir = std::filesystem::temp_directory_path() / "tarnix-har-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string har = dir + "/query.har", out = dir + "/out";
  std::string cmd =
      std::string(TARNIX_BINARY_DIR) + "/bin/tarnix-host query --plugin " + PluginPath() +
      " --url " + prom_->base_url() + " --from " + std::to_string(prom_->data_start() * 1000) +
      " --to " + std::to_string((prom_->data_start() + 600) * 1000) +
      " --secret httpHeaderValue1=" + kHeaderValue +
      " --option httpHeaderName1=X-Canary-Header --har " + har + " up >" + out + " 2>&1";
  int status = std::system(cmd.c_str());
  std::ifstream out_file(out), har_file(har);
  std::string printed((std::istreambuf_iterator<char>(out_file)), {});
  std::string text((std::istreambuf_iterator<char>(har_file)), {});
  std::filesystem::remove_all(dir);
  ASSERT_EQ(status, 0) << printed;
  EXPECT_EQ(printed.find("__har__"), std::string::npos) << printed;
  EXPECT_EQ(text.find(kHeaderValue), std::string::npos);
  auto doc = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << text.substr(0, 500);
  EXPECT_EQ(doc["log"]["version"], "1.2");
  ASSERT_EQ(doc["log"]["entries"].size(), 1u);
  const auto& e = doc["log"]["entries"][0];
  EXPECT_EQ(Find(e["request"]["headers"], "X-Canary-Header"), "REDACTED");
  EXPECT_EQ(e["response"]["status"], 200);
}

// With keys from the secure settings and an assumed role, the call's STS exchange is recorded
// too (signed with the configured keys), with its bodies kept out: they carry credentials.
TEST_F(HARCaptureTest, TheAWSCallsOfTheQueryAreRecordedWithoutTheirCredentials) {
  auto pc = Context("har-sts", R"(,"sigV4AssumeRoleArn":"arn:aws:iam::123456789012:role/reader")");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_jsondata(
      std::string(ds->jsondata()).replace(ds->jsondata().find("\"default\""), 9, "\"keys\""));
  auto& secure = *ds->mutable_decryptedsecurejsondata();
  secure["sigV4AccessKey"] = kAccessKey;
  secure["sigV4SecretKey"] = kSecretKey;
  secure["sigV4SessionToken"] = kSessionToken;
  pluginv2::QueryDataResponse res = Query(Request(pc, "up", "true"));
  ASSERT_EQ(res.responses().count("A"), 1u);
  EXPECT_EQ(res.responses().at("A").error(), "");
  EXPECT_EQ(aws_.assume_role_calls.load(), 1);
  const std::string har_text = HARText(res, "__har__har-sts");
  ASSERT_FALSE(har_text.empty());
  // Neither the configured secrets nor the issued ones ("secret-…", "token-…" of the fake STS).
  for (const std::string& canary :
       {std::string(kBasicAuthPassword), std::string(kHeaderValue), std::string(kURLPassword),
        std::string(kSecretKey), std::string(kSessionToken), std::string("secret-"),
        std::string("token-")}) {
    EXPECT_EQ(har_text.find(canary), std::string::npos) << canary;
  }
  auto har = nlohmann::json::parse(har_text, nullptr, false);
  ASSERT_FALSE(har.is_discarded());
  const auto& entries = har["log"]["entries"];
  ASSERT_EQ(entries.size(), 2u) << har_text.substr(0, 3000);
  // The STS call completes first: the query is sent once the role's credentials are there.
  const auto& sts = entries[0];
  EXPECT_EQ(sts["request"]["method"], "POST");
  EXPECT_EQ(sts["request"]["url"].get<std::string>().rfind(aws_.url(), 0), 0u);
  EXPECT_EQ(Find(sts["request"]["headers"], "Authorization"), "REDACTED");
  EXPECT_EQ(Find(sts["request"]["headers"], "X-Amz-Security-Token"), "REDACTED");
  EXPECT_EQ(sts["request"]["postData"]["text"], "REDACTED");
  EXPECT_EQ(sts["response"]["status"], 200);
  EXPECT_EQ(sts["response"]["content"]["text"], "REDACTED");
  EXPECT_GT(sts["response"]["content"]["size"].get<int64_t>(), 0);
  const auto& query = entries[1];
  EXPECT_NE(query["request"]["url"].get<std::string>().find("/api/v1/query_range?"),
            std::string::npos);
  EXPECT_EQ(Find(query["request"]["headers"], "X-Amz-Security-Token"), "REDACTED");
  EXPECT_EQ(query["response"]["status"], 200);
}

}  // namespace
}  // namespace tarnix::host
