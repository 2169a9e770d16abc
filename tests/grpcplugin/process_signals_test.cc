// The shipped plugin executable under the process events a host can cause: a termination
// signal, a closed standard error, a restrictive or permissive umask, and a stop after a large
// reply. Each test starts build/bin/tarnix-plugin the way the host does.
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backend.grpc.pb.h"
#include "common/skip_or_fail.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpcplugin/handshake.h"
#include "host/host_lib.h"
#include "httpclient/test_server.h"
#include "plugin_child.h"

namespace tarnix::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kTimeout = seconds(20);

std::string PluginPath() { return TARNIX_BINARY_DIR "/bin/tarnix-plugin"; }

PluginProcessOptions Options() {
  PluginProcessOptions o;
  o.executable = PluginPath();
  o.handshake_timeout = kTimeout;
  return o;
}

class ProcessSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(PluginPath().c_str(), X_OK) != 0) {
      TARNIX_SKIP_OR_FAIL("not built: " << PluginPath());
    }
  }
};

bool Healthy(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kTimeout);
  grpc::health::v1::HealthCheckRequest req;
  req.set_service("plugin");
  grpc::health::v1::HealthCheckResponse resp;
  return stub->Check(&ctx, req, &resp).ok() &&
         resp.status() == grpc::health::v1::HealthCheckResponse::SERVING;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// SIGTERM stops serving like the host's Shutdown: the socket file is removed from the shared
// socket directory and the process ends promptly with status 0.
TEST_F(ProcessSignalsTest, TerminationRemovesTheSocketAndExits) {
  auto started = PluginProcess::Start(Options());
  ASSERT_TRUE(started.ok()) << started.error().Message();
  PluginProcess& p = **started;
  const std::string socket = p.socket_path();
  ASSERT_TRUE(Exists(socket));
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  std::optional<ExitStatus> status = p.Wait(seconds(5));
  ASSERT_TRUE(status) << "still running 5 s after SIGTERM";
  EXPECT_TRUE(status->exited) << status->String();
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(Exists(socket)) << "socket file left behind: " << socket;
  EXPECT_NE(p.StderrText().find("plugin received termination signal, stopping"), std::string::npos)
      << p.StderrText();
}

// Without a socket group the socket is for its owner only, whatever the umask; with a group
// it is also the group's (0660).
TEST_F(ProcessSignalsTest, SocketModeDoesNotFollowTheUmask) {
  struct Case {
    mode_t umask;
    bool group;
    mode_t want;
  };
  for (const Case& c : {Case{0000, false, 0600}, Case{0022, false, 0600}, Case{0077, false, 0600},
                        Case{0000, true, 0660}, Case{0077, true, 0660}}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask << " group " << c.group);
    PluginProcessOptions o = Options();
    if (c.group) o.socket_group = std::to_string(::getgid());
    // The child inherits the umask in force when it is started.
    mode_t old = ::umask(c.umask);
    auto started = PluginProcess::Start(o);
    ::umask(old);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    struct stat st;
    ASSERT_EQ(::stat((*started)->socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_TRUE(Healthy((*started)->channel()));
  }
}

// A host that closes its end of the plugin's standard error must not kill the plugin with the
// next log line.
TEST_F(ProcessSignalsTest, ClosedStandardErrorDoesNotEndThePlugin) {
  char dir[] = "/tmp/tarnix-sigpipe-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  tarnix::testing::ChildOptions o;
  o.executable = PluginPath();
  o.env = {{"orvella_plugin_type", "datasource"},
           {"PLUGIN_PROTOCOL_VERSIONS", "2"},
           {"PLUGIN_UNIX_SOCKET_DIR", dir}};
  auto child = tarnix::testing::Child::Start(o);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  std::optional<std::string> line = (*child)->FirstStdoutLine(kTimeout);
  ASSERT_TRUE(line) << (*child)->Stderr();
  auto handshake = grpcplugin::HandshakeLine::Parse(*line);
  ASSERT_TRUE(handshake.ok()) << handshake.error().Message();
  auto channel =
      grpc::CreateChannel("unix:" + handshake->address, grpc::InsecureChannelCredentials());
  ASSERT_TRUE(Healthy(channel));

  (*child)->CloseStderr();
  // Each interrupt is logged (trace level) on the standard error that is now closed.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::kill((*child)->pid(), SIGINT), 0);
    std::this_thread::sleep_for(milliseconds(50));
  }
  // A call logs too; the plugin answers it and goes on serving.
  EXPECT_TRUE(Healthy(channel));
  auto diagnostics = pluginv2::Diagnostics::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kTimeout);
  pluginv2::CheckHealthRequest req;
  pluginv2::CheckHealthResponse resp;
  EXPECT_TRUE(diagnostics->CheckHealth(&ctx, req, &resp).ok());
  std::optional<int> status = (*child)->Wait(milliseconds(0));
  EXPECT_FALSE(status) << "ended: " << (WIFSIGNALED(*status) ? strsignal(WTERMSIG(*status)) : "");
  ::kill((*child)->pid(), SIGTERM);
  EXPECT_TRUE((*child)->Wait(seconds(5)));
  child->reset();
  ::rmdir(dir);
}

// After a reply of several megabytes the process still ends promptly after Shutdown (a
// deadline well below the ten seconds that gRPC's own library shutdown can take, not a
// performance measure).
TEST_F(ProcessSignalsTest, ShutdownAfterALargeReplyEndsPromptly) {
  constexpr int64_t kBodySize = 8 << 20;
  tarnix::testing::TestServer server([](const tarnix::testing::ServerRequest&) {
    tarnix::testing::Reply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.generated_size = kBodySize;
    return r;
  });
  auto started = PluginProcess::Start(Options());
  ASSERT_TRUE(started.ok()) << started.error().Message();
  PluginProcess& p = **started;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto channel = grpc::CreateCustomChannel("unix:" + p.socket_path(),
                                           grpc::InsecureChannelCredentials(), args);
  auto resource = pluginv2::Resource::NewStub(channel);
  pluginv2::CallResourceRequest req;
  auto* pc = req.mutable_plugincontext();
  pc->set_orgid(1);
  pc->set_pluginid("orvella-tarnix-datasource");
  auto* ds = pc->mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("big");
  ds->set_url(server.url());
  ds->set_jsondata("{}");
  req.set_path("api/v1/labels");
  req.set_method("GET");
  req.set_url("/api/datasources/uid/big/resources/api/v1/labels");
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kTimeout);
  auto reader = resource->CallResource(&ctx, req);
  size_t body = 0;
  pluginv2::CallResourceResponse r;
  while (reader->Read(&r)) body += r.body().size();
  grpc::Status st = reader->Finish();
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(body, static_cast<size_t>(kBodySize));

  auto begin = std::chrono::steady_clock::now();
  base::Error err = p.Shutdown(kTimeout);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(err.ok()) << err.Message();
  ASSERT_TRUE(p.exit_status());
  EXPECT_TRUE(p.exit_status()->exited);
  EXPECT_EQ(p.exit_status()->code, 0);
  EXPECT_LT(took, seconds(3)) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  // The end of serving is still logged before the process ends.
  EXPECT_NE(p.StderrText().find("\"@message\":\"Plugin server exited\""), std::string::npos);
}

}  // namespace
}  // namespace tarnix::host
