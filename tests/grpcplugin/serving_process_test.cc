// The data-source entry as a process: flags, build-information mode, serving through the
// handshake and the shutdown sequence.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "backend.grpc.pb.h"
#include "base/json.h"
#include "host/host_lib.h"
#include "serving_fixture.h"

namespace tarnix {
namespace {

const std::string kPlugin = std::string(TARNIX_BINARY_DIR) + "/tests/bin/serving_test_plugin";

// The outcome of one finished run; status is an exit code, or -1 when the process did not exit
// normally.
struct ProcessRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the plugin with `args` (no cookie, so serving would fail fast) and collects its output.
ProcessRun RunPlugin(const std::string& args) {
  char tmpl[] = "/tmp/tarnix-proc-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // The shell splits args into words and sends the two streams to separate files, so the tests can
  // tell which stream a message went to.
  std::string cmd =
      "env -u orvella_plugin_type " + kPlugin + " " + args + " >" + dir + "/out 2>" + dir + "/err";
  ProcessRun r;
  int raw = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit code: on Linux an exit with 2 arrives as 512
  // and WEXITSTATUS turns it back into 2.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  r.out = slurp(dir + "/out");
  r.err = slurp(dir + "/err");
  // Both files have been read into r by now, so the directory can go.
  std::system(("rm -rf " + dir).c_str());
  return r;
}

TEST(ServingProcess, Flags) {
  ProcessRun version = RunPlugin("-version");
  EXPECT_EQ(version.status, 0);
  std::ifstream vf(std::string(TARNIX_SOURCE_DIR) + "/VERSION");
  std::string expected;
  std::getline(vf, expected);
  // getline drops the newline, so it is added back; the comparison is exact and fails on any extra
  // output.
  EXPECT_EQ(version.out, expected + "\n");

  ProcessRun info = RunPlugin("--buildinfo");
  EXPECT_EQ(info.status, 0);
  auto doc = base::ParseJSON(info.out);
  ASSERT_TRUE(doc.ok()) << info.out;
  EXPECT_EQ((*doc)["pluginID"], "orvella-tarnix-datasource");
  // The raw text is checked because the lookup by key above says nothing about member order. rfind
  // with position 0 matches only at the start, making it a prefix test.
  EXPECT_EQ(info.out.rfind("{\"time\":", 0), 0u) << "members keep the record's order: " << info.out;
  EXPECT_EQ(info.out.back(), '\n');

  ProcessRun bad = RunPlugin("-nope");
  EXPECT_EQ(bad.status, 2);
  // The prefix stops after "Usage of ", leaving the program name that follows unchecked.
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -nope\nUsage of ", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("  -standalone\n    \tshould this run standalone\n"), std::string::npos);

  ProcessRun help = RunPlugin("-h");
  // Asking for help prints the usage on standard error like a bad flag does, but ends with 0
  // instead of 2.
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("  -version\n    \tprint version and exit\n"), std::string::npos);

  ProcessRun bad_value = RunPlugin("-version=maybe");
  EXPECT_EQ(bad_value.status, 2);
  EXPECT_EQ(bad_value.err.rfind("invalid boolean value \"maybe\" for -version: parse error\n", 0),
            0u);
}

TEST(ServingProcess, ServesQueriesAndShutsDownWithTracingClosed) {
  host::PluginProcessOptions opts;
  opts.executable = kPlugin;
  // Tracing on (towards a closed port) so that shutting it down is logged.
  opts.env = {{"OV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:1"}};
  auto p = host::PluginProcess::Start(opts);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto& plugin = **p;
  // Starting the process must not create a data source instance; no request has been sent at this
  // point.
  EXPECT_TRUE(plugin.StderrText().find("Datasource instance created") == std::string::npos);

  auto data = pluginv2::Data::NewStub(plugin.channel());
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = testing_support::TestPluginContext();
  testing_support::AddQuery(req, "A", "{}");
  grpc::ClientContext ctx;
  pluginv2::QueryDataResponse resp;
  // The call blocks until the reply is in, so resp can be examined directly; its entry is keyed by
  // the ref id "A" given to AddQuery.
  ASSERT_TRUE(data->QueryData(&ctx, req, &resp).ok());
  ASSERT_EQ(resp.responses().at("A").frames_size(), 1);
  // The log travels through a different pipe than the reply, so its line may show up later and has
  // to be waited for.
  EXPECT_TRUE(plugin.WaitForStderr("Plugin Request Completed", std::chrono::seconds(10)));

  EXPECT_TRUE(plugin.Shutdown(std::chrono::seconds(20)).ok());
  ASSERT_TRUE(plugin.exit_status());
  EXPECT_TRUE(plugin.exit_status()->exited);
  EXPECT_EQ(plugin.exit_status()->code, 0);
  // The log is taken after Shutdown so that it includes the lines written while stopping.
  std::string log = plugin.StderrText();
  size_t exited = log.find("\"@message\":\"Plugin server exited\"");
  size_t closing = log.find("\"@message\":\"Closing tracing\"");
  EXPECT_NE(exited, std::string::npos) << log;
  // This check is needed besides the order test below: npos is the largest size_t, so a missing
  // closing line would still compare as later than exited.
  EXPECT_NE(closing, std::string::npos) << log;
  EXPECT_LT(exited, closing);
  EXPECT_NE(log.find("\"@message\":\"Serving plugin\""), std::string::npos);
}

}  // namespace
}  // namespace tarnix
