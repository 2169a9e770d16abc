// tarnix-host's call subcommands end to end: the real executable starts the test plugin, sends
// the requests built from its options and prints the replies; the tests check what it prints
// and its exit status.
#include "host/calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/chart.h"

namespace tarnix::host {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kHost = std::string(TARNIX_BINARY_DIR) + "/bin/tarnix-host";
const std::string kPlugin = std::string(TARNIX_BINARY_DIR) + "/tests/bin/host_test_plugin";

struct HostRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tarnix-host-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs tarnix-host with `args` (the test plugin unless --plugin is among them).
HostRun Host(std::vector<std::string> args) {
  TempDir dir;
  bool has_plugin = false;
  for (const auto& a : args) has_plugin |= a == "--plugin";
  std::string cmd = ShellQuote(kHost);
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  if (!has_plugin) cmd += " --plugin " + ShellQuote(kPlugin);
  cmd += " >" + dir.path() + "/out 2>" + dir.path() + "/err";
  HostRun r;
  int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = Slurp(dir.path() + "/out");
  r.err = Slurp(dir.path() + "/err");
  return r;
}

std::string Describe(const HostRun& r) {
  return "exit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

TEST(HostQuery, TwoQueriesOneFailingPrintsStatusErrorSourceAndFrameTable) {
  HostRun r = Host({"query", "--query-json", R"({"mode":"series","rows":2})", "--query-json",
                    R"({"mode":"fail"})", "--from", "2024-05-01T12:00:00Z", "--to",
                    "2024-05-01T13:00:00Z", "--max-data-points", "120"});
  // A failed query makes the exit status 1; the other one is still printed.
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("responses: 2\n"));
  EXPECT_THAT(r.out, HasSubstr("refId A\n  status: 200\n  frames: 1 (arrow)\n"
                               "  Frame name=\"series\" refId=\"A\" rows=2\n"));
  // Field names, types and labels, then the rows (interval: one hour / 120 points = 30 s).
  EXPECT_THAT(r.out, HasSubstr("time"));
  EXPECT_THAT(r.out, HasSubstr("job=tarnix"));
  EXPECT_THAT(r.out, HasSubstr("2024-05-01T12:00:00Z"));
  EXPECT_THAT(r.out, HasSubstr("2024-05-01T12:00:30Z"));
  EXPECT_THAT(r.out, HasSubstr("| 1.5"));
  EXPECT_THAT(r.out, HasSubstr("refId B\n  status: 500\n  error: query failed\n"
                               "  error source: plugin\n  frames: 0 (arrow)\n"));
  EXPECT_EQ(r.out.find("refId A"), r.out.find("refId")) << "queries print in request order";
}

TEST(HostQuery, JSONFramesDownstreamErrorsAndRowLimit) {
  HostRun r = Host({"query", "--format", "json", "--rows", "1", "--ref-id", "S", "--query-json",
                    R"({"mode":"series","rows":4})", "--query-json", R"({"mode":"downstream"})"});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("refId S\n  status: 200\n  frames: 1 (json)\n"));
  EXPECT_THAT(r.out, HasSubstr("... 3 more rows"));
  EXPECT_THAT(r.out, HasSubstr("refId B\n  status: 500\n  error: server said no\n"
                               "  error source: downstream\n"));

  HostRun ok = Host({"query", "--query-json", R"({"refId":"mine"})"});
  EXPECT_EQ(ok.status, 0) << Describe(ok);
  EXPECT_THAT(ok.out, HasSubstr("refId mine\n  status: 200\n"));
}

TEST(HostQuery, FailedCallPrintsCodeMessageAndErrorSource) {
  HostRun r = Host({"query", "--query-json", R"({"mode":"callerror"})"});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_THAT(r.err, HasSubstr("tarnix-host: QueryData failed: Unknown (2): cannot reach the "
                               "server\nerror source: downstream\n"));
}

// The series side by side, the SVG picture of them, and a HAR capture: summarised when the
// reply carries one (and kept out of the query results), one line saying so when it does not.
TEST(HostQuery, WideTableSVGAndHARCapture) {
  TempDir dir;
  const std::string svg = dir.path() + "/chart.svg", har = dir.path() + "/query.har";
  HostRun r = Host({"query", "--query-json", R"({"mode":"series","rows":3,"har":true})", "--from",
                    "2024-05-01T12:00:00Z", "--to", "2024-05-01T13:00:00Z", "--max-data-points",
                    "120", "--ds-uid", "u1", "--output", "wide", "--svg", svg, "--har", har});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("refId A: status 200, 1 frame\n\n"
                               "Time                 | series {job=tarnix}\n"
                               "---------------------+--------------------\n"
                               "2024-05-01T12:00:00Z |                 0.5\n"
                               "2024-05-01T12:00:30Z |                 1.5\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("refId __har__")));
  EXPECT_THAT(r.out, HasSubstr("SVG chart: 1 series, written to " + svg));
  EXPECT_THAT(Slurp(svg), HasSubstr("<path class=\"series\" data-name=\"series {job=tarnix}\""));
  EXPECT_THAT(r.out, HasSubstr("HAR capture: 1 exchange, written to " + har +
                               "\n"
                               "  GET  200     12.5 ms      4321 B  "
                               "/api/v1/query_range?query=up&step=15\n"));
  EXPECT_THAT(Slurp(har), HasSubstr("\"creator\":{\"name\":\"orvella-plugin-framework\""));

  HostRun none = Host({"query", "--query-json", R"({"mode":"series"})", "--har", har});
  ASSERT_EQ(none.status, 0) << Describe(none);
  EXPECT_THAT(none.out, HasSubstr("HAR capture: not available in this build"));
}

// The request carries what the options say; secrets travel to the plugin but are never printed.
TEST(HostQuery, RequestIsBuiltFromTheOptionsAndSecretsStayHidden) {
  TempDir dir;
  std::string json_file = dir.path() + "/options.json";
  std::ofstream(json_file) << R"({"httpMethod":"POST"})";
  std::string secure_file = dir.path() + "/secure.json";
  std::ofstream(secure_file) << R"({"password":"file-secret-41","token":"overridden-9"})";
  // clang-format off
  std::vector<std::string> args = {
      "query",
      "--url", "http://127.0.0.1:9090", "--ds-id", "7", "--ds-uid", "prom-uid",
      "--ds-name", "Prom", "--json", json_file, "--secure", secure_file,
      "--secret", "token=flag-secret-42", "--basic-auth", "alice",
      "--config", "OV_RESPONSE_LIMIT=1000",
      "--config", "OV_PLUGIN_APP_CLIENT_SECRET=config-secret-43",
      "--header", "X-Dashboard=d1", "--header", "Authorization=Bearer header-secret-44",
      "--user", "bob", "--org-id", "3", "--from-alert", "--tenant-id", "tenant-8",
      "--ref-id", "E", "--query-type", "range", "--max-data-points", "500",
      "--interval-ms", "15000", "--from", "2024-05-01T12:00:00.5+02:00", "--to", "1714566000000",
      "--rows", "100", "--query-json", R"({"mode":"echo","expr":"up"})", "--show-request"};
  // clang-format on
  HostRun r = Host(args);
  ASSERT_EQ(r.status, 0) << Describe(r);
  // The echo frame's rows: "key | value" with the key column padded.
  std::map<std::string, std::string> echoed;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t bar = line.find(" | ");
    if (bar == std::string::npos) continue;
    std::string key = line.substr(0, bar);
    key.erase(0, key.find_first_not_of(' '));
    key.erase(key.find_last_not_of(' ') + 1);
    echoed[key] = line.substr(bar + 3);
  }
  std::map<std::string, std::string> want = {
      {"orgId", "3"},
      {"tenant", "tenant-8"},
      {"header.FromAlert", "true"},
      {"pluginId", "orvella-tarnix-datasource"},
      {"user", "bob"},
      {"userAgent", "Orvella/11.0.0 (linux; amd64)"},
      {"ds.id", "7"},
      {"ds.uid", "prom-uid"},
      {"ds.name", "Prom"},
      {"ds.url", "http://127.0.0.1:9090"},
      {"ds.basicAuthUser", "alice"},
      {"ds.jsonData", R"({"httpMethod":"POST"})"},
      {"ds.secretKeys", "password,token"},
      {"config.OV_RESPONSE_LIMIT", "1000"},
      {"config.OV_PLUGIN_APP_CLIENT_SECRET", "16 bytes"},
      {"header.http_Authorization", "23 bytes"},
      {"header.http_X-Dashboard", "d1"},
      {"format", "arrow"},
      {"query.refId", "E"},
      {"query.queryType", "range"},
      {"query.maxDataPoints", "500"},
      {"query.interval", "15s"},
      {"query.from", "2024-05-01T10:00:00.5Z"},
      {"query.to", "2024-05-01T12:20:00Z"},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(echoed[key], value) << key << "\n" << r.out;
  // The query model gets the common properties as the host sends them.
  EXPECT_THAT(r.out,
              HasSubstr(R"("datasource":{"type":"orvella-tarnix-datasource","uid":"prom-uid"})"));
  EXPECT_THAT(r.out, HasSubstr(R"("intervalMs":15000,"maxDataPoints":500,"mode":"echo")"));
  EXPECT_THAT(r.out, HasSubstr(R"("refId":"E")"));
  // The request echo names the secret keys and redacts the values.
  EXPECT_THAT(r.out, HasSubstr("secret keys: password token\n"));
  EXPECT_THAT(r.out, HasSubstr("[redacted]"));
  EXPECT_THAT(r.out, HasSubstr("OV_RESPONSE_LIMIT"));

  // --raw writes the frame bytes as received (an Arrow IPC file); --output json the host's JSON
  // document of the reply.
  std::vector<std::string> raw_args = args;
  raw_args.push_back("--raw");
  HostRun raw = Host(raw_args);
  ASSERT_EQ(raw.status, 0) << Describe(raw);
  EXPECT_EQ(raw.out.substr(0, 6), "ARROW1");
  std::vector<std::string> json_args = args;
  json_args.insert(json_args.end(), {"--output", "json"});
  HostRun json = Host(json_args);
  ASSERT_EQ(json.status, 0) << Describe(json);
  EXPECT_THAT(json.out, HasSubstr(R"({"results":{"E":{"status":200,"frames":[{"schema":)"));
  for (const HostRun* run : {&r, &raw, &json}) {
    for (const char* secret : {"file-secret-41", "flag-secret-42", "overridden-9",
                               "config-secret-43", "header-secret-44"}) {
      EXPECT_THAT(run->out + run->err, Not(HasSubstr(secret)));
    }
  }
}

TEST(HostHealth, OkAndErrorResults) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {{"health", "--url", "http://prom:9090", "--secret", "apiKey=health-secret-45", "--header",
        "X-Trace=t1"},
       0,
       {"status: OK\nmessage: all good\ndetails:\n", "\"url\": \"http://prom:9090\"",
        "\"X-Trace\": [", "\"apiKey\""}},
      // Over mutual TLS with a generated client certificate.
      {{"health", "--client-cert"}, 0, {"status: OK\n"}},
      {{"health", "--json-data", R"({"health":"error"})"},
       1,
       {"status: ERROR\nmessage: the server is down - health check failed\ndetails:\n",
        "\"verdict\": \"bad\""}},
      {{"health", "--json-data", R"({"health":"error"})", "--raw"},
       1,
       {"status: ERROR\n", "jsonDetails: \"{\\\"verdict\\\":\\\"bad\\\"}\"\n"}},
  };
  for (const Case& c : cases) {
    HostRun r = Host(c.args);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    for (const std::string& w : c.want) EXPECT_THAT(r.out, HasSubstr(w)) << Describe(r);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("health-secret-45")));
  }
}

TEST(HostResource, StreamedEchoedMissingAndRaw) {
  HostRun stream = Host({"resource", "--path", "stream"});
  EXPECT_EQ(stream.status, 0) << Describe(stream);
  EXPECT_EQ(stream.out,
            "status: 200\nheaders:\n  Content-Type: text/plain\n"
            "body (29 bytes in 3 messages):\npart one\npart two\npart three\n");

  HostRun raw = Host({"resource", "--path", "stream", "--raw"});
  EXPECT_EQ(raw.status, 0) << Describe(raw);
  EXPECT_EQ(raw.out, "part one\npart two\npart three\n");

  HostRun echo =
      Host({"resource", "--url", "http://prom", "--path", "echo?match[]=up", "--method", "POST",
            "--body", "a=1", "--header", "X-Thing=one", "--header", "X-Thing=two"});
  EXPECT_EQ(echo.status, 0) << Describe(echo);
  for (const char* want :
       {"status: 200\n", "  Content-Type: application/json\n", "\"method\": \"POST\"",
        "\"path\": \"echo\"", "\"url\": \"echo?match[]=up\"", "\"body\": \"a=1\"",
        "\"dsUrl\": \"http://prom\"", "\"X-Thing\": [\n      \"one\",\n      \"two\"\n"}) {
    EXPECT_THAT(echo.out, HasSubstr(want));
  }

  HostRun missing = Host({"resource", "--path", "nothing/here"});
  EXPECT_EQ(missing.status, 1) << Describe(missing);
  EXPECT_THAT(missing.out, HasSubstr("status: 404\nbody (30 bytes in 1 message):\n"
                                     "no such resource: nothing/here\n"));
}

TEST(HostMetrics, PrintsTheExpositionText) {
  HostRun r = Host({"metrics"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_THAT(r.out, HasSubstr("# TYPE grpc_server_started_total counter\n"));
  EXPECT_THAT(r.out, HasSubstr("grpc_method=\"CollectMetrics\""));

  HostRun raw = Host({"metrics", "--raw"});
  EXPECT_EQ(raw.status, 0) << Describe(raw);
  EXPECT_THAT(raw.out, HasSubstr("metrics {\n  prometheus: \"# HELP "));
}

// Bad options are found before a plugin starts (the plugin path does not exist).
TEST(HostOptions, BadOptionsGiveUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"query", "--nope"},
       "error: The following argument was not expected: --nope; see "
       "tarnix-host query --help\n"},
      {{"query", "--query-json"}, "--query-json: 1 required TEXT missing"},
      {{"query"}, "query needs a PromQL expression (or a --query-json"},
      {{"query", "--query-json", "{not json"},
       "--query-json number 1: line 1, column 3: invalid character 'o'"},
      {{"query", "--query-json", "[1]"}, "--query-json number 1 is not a JSON object"},
      {{"query", "up", "--from", "yesterday"}, "--from: bad time \"yesterday\""},
      {{"query", "up", "--to", "now-1x"}, "--to: bad relative time"},
      {{"query", "up", "--step", "fast"}, "--step: bad duration \"fast\""},
      {{"query", "up", "--format", "xml"}, "--format: xml not in {arrow,json}"},
      {{"query", "up", "--output", "yaml"}, "--output: yaml not in {table,wide,json}"},
      {{"query", "--query-json", "{}", "--ref-id", "A", "--query-json", "{}", "--ref-id", "A"},
       "duplicate refId \"A\""},
      {{"query", "up", "--max-data-points", "many"}, "--max-data-points"},
      {{"query", "up", "--timeout=3x"}, "--timeout: invalid duration \"3x\""},
      {{"health", "--json-data", "[1]"}, "must be a JSON object"},
      {{"health", "--json-data", "{\n\"a\": tru}"},
       "--json-data: line 2, column 9: invalid character '}'"},
      {{"health", "--secure", "/nonexistent/secure.json"},
       "--secure: cannot read /nonexistent/secure.json: No such file or directory"},
      {{"health", "--secret", "leaked-secret-46"}, "--secret needs KEY=VALUE; see"},
      {{"health", "--option", "novalue"}, "--option needs KEY=VALUE, not \"novalue\""},
      {{"bogus"}, "error: unknown command \"bogus\"; see tarnix-host --help\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--plugin", "/nonexistent/plugin"});
    HostRun r = Host(args);
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_THAT(r.err, HasSubstr(c.want)) << Describe(r);
    EXPECT_THAT(r.err, Not(HasSubstr("leaked-secret-46")));
    EXPECT_THAT(r.err, Not(HasSubstr("/nonexistent/plugin"))) << "no plugin was started";
  }

  // Usage errors are one line, not the whole usage text.
  HostRun bad = Host({"query", "--plugin", "/nonexistent/plugin", "--nope"});
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;

  HostRun help = Host({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* want :
       {"  query ", "  health ", "  resource ", "  metrics ", "frame ", "promql "}) {
    EXPECT_THAT(help.out, HasSubstr(want));
  }
  // Every subcommand has its own help (exit 0), and the program its version.
  HostRun query_help = Host({"query", "--help"});
  EXPECT_EQ(query_help.status, 0);
  for (const char* want : {"--query-json TEXT", "--secret KEY=VALUE", "--raw", "--chart",
                           "--output", "--step", "--timeout"}) {
    EXPECT_THAT(query_help.out, HasSubstr(want));
  }
  for (const char* cmd : {"health", "resource", "metrics", "handshake", "stdio", "shutdown"}) {
    HostRun h = Host({cmd, "--help"});
    EXPECT_EQ(h.status, 0) << cmd << Describe(h);
    EXPECT_THAT(h.out, HasSubstr("--plugin")) << cmd;
  }
  HostRun version = Host({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, ::testing::StartsWith("tarnix-host "));
}

TEST(HostOptions, PluginThatExitsEarlyGivesAClearError) {
  TempDir dir;
  std::string script = dir.path() + "/early.sh";
  std::ofstream(script) << "#!/bin/sh\necho 'cannot start: no configuration' >&2\nexit 3\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  HostRun r = Host({"health", "--plugin", script});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_THAT(r.err, HasSubstr("exit status 3"));
  EXPECT_THAT(r.err, HasSubstr("cannot start: no configuration"));
  EXPECT_EQ(r.out, "");

  // A plugin that goes away in the middle of a call.
  HostRun crash = Host({"query", "--query-json", R"({"mode":"crash"})"});
  EXPECT_EQ(crash.status, 1) << Describe(crash);
  EXPECT_THAT(crash.err, HasSubstr("tarnix-host: QueryData failed: Unavailable (14)"));
  EXPECT_THAT(crash.err, HasSubstr("the plugin ended during the call: exit status 7\n"));
  EXPECT_THAT(crash.err, HasSubstr("giving up mid-call"));
}

TEST(HostQuery, ExpressionArgumentsStepAndChart) {
  HostRun r = Host({"query", "up", "--instant", "--step", "15s", "--legend", "{{job}}", "--from",
                    "-1h", "--to", "now", "--chart", "--show-request"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // The expression becomes the query model the dashboard sends.
  EXPECT_THAT(r.out, HasSubstr(R"(\"expr\":\"up\")"));
  EXPECT_THAT(r.out, HasSubstr(R"(\"instant\":true)"));
  EXPECT_THAT(r.out, HasSubstr(R"(\"interval\":\"15s\")"));
  EXPECT_THAT(r.out, HasSubstr(R"(\"intervalMs\":15000)"));
  EXPECT_THAT(r.out, HasSubstr(R"(\"legendFormat\":\"{{job}}\")"));
  // The frame table, then the chart with its legend.
  EXPECT_THAT(r.out, HasSubstr("refId A\n"));
  EXPECT_THAT(r.out, HasSubstr(" UTC\n  * series {job=tarnix}\n"));
}

TEST(HostQuery, ShowRequestHidesTheURLPassword) {
  HostRun r =
      Host({"health", "--url", "http://alice:url-secret-47@127.0.0.1:9/p", "--show-request"});
  EXPECT_THAT(r.out, HasSubstr("http://alice:[redacted]@127.0.0.1:9/p"));
  // (The test plugin itself echoes the URL in its health details, after the request.)
  std::string request = r.out.substr(0, r.out.find("\nstatus:"));
  EXPECT_THAT(request + r.err, Not(HasSubstr("url-secret-47")));
}

TEST(HostChart, SmallFrameGolden) {
  ChartSeries a{"up {job=\"a\"}", {{0, 0}, {60000, 1}, {120000, 2}, {180000, 3}}};
  ChartSeries b{"down", {{0, 3}, {60000, std::nan("")}, {180000, 0}}};
  ChartOptions options;
  options.width = 20;
  options.height = 4;
  EXPECT_EQ(TerminalChart({a, b}, options),
            "3 |+                ***\n"
            "2 |          *******   \n"
            "  |    ******          \n"
            "0 |****               +\n"
            "  +--------------------\n"
            "  1970-01-01 00:00:00 1970-01-01 00:03:00 UTC\n"
            "  * up {job=\"a\"}\n"
            "  + down\n");
  EXPECT_EQ(TerminalChart({}, options), "(no points to chart)\n");
}

TEST(HostOptions, TimeFlags) {
  base::Time now = base::FromUnixMillis(1714564800000);  // 2024-05-01T12:00:00Z
  struct Case {
    std::string text;
    std::string want;  // RFC 3339, or "" for an error
  };
  std::vector<Case> cases = {
      {"now", "2024-05-01T12:00:00Z"},
      {"now-1h", "2024-05-01T11:00:00Z"},
      {"now-1h30m", "2024-05-01T10:30:00Z"},
      {"now+250ms", "2024-05-01T12:00:00.25Z"},
      {"now-2d", "2024-04-29T12:00:00Z"},
      {"now-1w", "2024-04-24T12:00:00Z"},
      {"2024-02-29T23:59:59.123456789Z", "2024-02-29T23:59:59.123456789Z"},
      {"2024-05-01T14:00:00+02:00", "2024-05-01T12:00:00Z"},
      {"1969-12-31T23:00:00-01:00", "1970-01-01T00:00:00Z"},
      {"1714564800123", "2024-05-01T12:00:00.123Z"},
      {"now-", ""},
      {"now-1", ""},
      {"now-h", ""},
      {"2023-02-29T00:00:00Z", ""},
      {"2024-05-01T12:00:00", ""},
      {"2024-05-01 12:00:00Z", ""},
      {"2024-13-01T12:00:00Z", ""},
      {"2024-05-01T12:00:00.Z", ""},
      {"12abc", ""},
  };
  for (const Case& c : cases) {
    auto t = ParseTimeFlag(c.text, now);
    if (c.want.empty()) {
      EXPECT_FALSE(t.ok()) << c.text;
    } else {
      ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
      EXPECT_EQ(base::FormatRFC3339Nano(*t), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace tarnix::host
