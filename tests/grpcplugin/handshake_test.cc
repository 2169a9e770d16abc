// End-to-end tests of the plugin handshake: they start the real tarnix-plugin executable the
// way the host does (through the host stand-in's PluginProcess) and check what the host sees.
#include <fcntl.h>
#include <grp.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend.grpc.pb.h"
#include "base/base64.h"
#include "common/skip_or_fail.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpcplugin/tls.h"
#include "host/host_lib.h"
#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_stdio.grpc.pb.h"

namespace tarnix::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each test starts the plugin with its own options and compares its exit status, output or service
// answers with fixed expectations. Tests of a good start go through MustStart and then call
// services over the channel of the process. Tests of a failing start use Spawn and run the
// handshake as a second step, because they still need the process object after the failure.
// LogLines turns standard error into JSON entries for both kinds. This limit bounds the handshake
// and is also the one most waits and calls pass on.
constexpr milliseconds kTimeout = seconds(20);

// Returns a new value on every call, so a test can change the cookie, socket or TLS settings
// without affecting another test.
PluginProcessOptions Options() {
  PluginProcessOptions o;
  o.executable = TARNIX_BINARY_DIR "/bin/tarnix-plugin";
  o.handshake_timeout = kTimeout;
  return o;
}

// Every test drives the real executable; a partial build without it skips them.
class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Takes the path from Options(), the same source the tests use, so the file checked here is
    // the file they start.
    if (::access(Options().executable.c_str(), X_OK) != 0) {
      TARNIX_SKIP_OR_FAIL("not built: " << Options().executable);
    }
  }
};

// Reports a failed start through ADD_FAILURE, because the fatal ASSERT macros work only in
// functions that return void. The result is then null, so a caller has to assert the pointer
// before using it.
std::unique_ptr<PluginProcess> MustStart(PluginProcessOptions options) {
  auto p = PluginProcess::Start(std::move(options));
  if (!p.ok()) ADD_FAILURE() << p.error().Message();
  return p.ok() ? std::move(p).value() : nullptr;
}

// The JSON log lines of the plugin's standard error (other text is skipped).
std::vector<nlohmann::json> LogLines(const std::string& stderr_text) {
  std::vector<nlohmann::json> out;
  size_t start = 0;
  while (start < stderr_text.size()) {
    size_t end = stderr_text.find('\n', start);
    // A last line without a newline runs to the end of the text; `start` then becomes size + 1 and
    // the loop ends.
    if (end == std::string::npos) end = stderr_text.size();
    std::string line = stderr_text.substr(start, end - start);
    // Parsing begins at the first brace, so text in front of an entry is dropped: from `abc
    // {"a":1}` only the object is read.
    size_t brace = line.find('{');
    if (brace != std::string::npos) {
      // With exceptions turned off, a broken or half-written entry comes back as a discarded value
      // and is skipped instead of ending the test with a parse error.
      auto j = nlohmann::json::parse(line.substr(brace), nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    start = end + 1;
  }
  return out;
}

// A fatal failure in here returns from this helper only; the calling test records it and goes on
// with its next statement.
void ExpectHealthy(PluginProcess& p) {
  auto health = p.HealthCheck("plugin", kTimeout);
  ASSERT_TRUE(health.ok()) << health.error().Message();
  EXPECT_EQ(*health, "SERVING");
}

TEST_F(HandshakeTest, CookieMissingOrWrong) {
  const std::string kText =
      "This binary is a plugin. These are not meant to be executed directly.\n"
      "Please execute the program that consumes these plugins, which will\n"
      "load any plugins automatically\n";
  // The null pointer stands for a variable that is not set at all. Its cast gives the braced list
  // a single element type, which the loop needs to deduce it.
  for (const char* cookie : {static_cast<const char*>(nullptr), "", "Datasource", "app"}) {
    SCOPED_TRACE(cookie ? cookie : "(unset)");
    PluginProcessOptions o = Options();
    if (cookie == nullptr) {
      o.set_cookie = false;
    } else {
      o.env.emplace_back("orvella_plugin_type", cookie);
    }
    // Spawn and Handshake are separate calls because the handshake has to fail here, and the
    // process object must outlive that failure for its exit status and output to be read.
    auto p = PluginProcess::Spawn(o);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    base::Error err = (*p)->Handshake();
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Message().find("exit status 1"), std::string::npos) << err.Message();
    ASSERT_TRUE((*p)->exit_status());
    EXPECT_TRUE((*p)->exit_status()->exited);
    EXPECT_EQ((*p)->exit_status()->code, 1);
    EXPECT_EQ((*p)->stdout_text(), "");
    // The cookie text, after at most the JSON log lines written before the handshake.
    std::string err_text = (*p)->StderrText();
    // Guards the subtractions below: with a text shorter than kText the unsigned difference would
    // wrap around to a huge position.
    ASSERT_GE(err_text.size(), kText.size());
    EXPECT_EQ(err_text.substr(err_text.size() - kText.size()), kText);
    std::string before = err_text.substr(0, err_text.size() - kText.size());
    // Compares the number of parsed entries with the number of newlines. Two log lines give 2 and
    // 2, while a plain text line between them would give 2 and 3.
    EXPECT_EQ(LogLines(before).size(),
              static_cast<size_t>(std::count(before.begin(), before.end(), '\n')))
        << before;
  }
}

TEST_F(HandshakeTest, ProtocolVersionsFromHost) {
  struct Case {
    std::string versions;
    std::string stderr_text;  // expected on stderr, empty for none
  };
  for (const Case& c : std::vector<Case>{
           {"1", ""},
           {"2", ""},
           {"1,3", ""},
           // Each message is a line of its own: the log line after it stays whole.
           {"x,2", "server sent invalid plugin version \"x\"\n{\"@level\""},
           {"2, 3,",
            "server sent invalid plugin version \" 3\"\nserver sent invalid plugin "
            "version \"\"\n{"},
       }) {
    SCOPED_TRACE(c.versions);
    PluginProcessOptions o = Options();
    o.protocol_versions = c.versions;
    auto p = MustStart(o);
    ASSERT_TRUE(p);
    // The result is version 2 for every list, also for "1" and "1,3", which do not contain it: the
    // plugin falls back to its own version instead of refusing the start.
    EXPECT_EQ(p->handshake().app_version, 2);
    ExpectHealthy(*p);
    if (c.stderr_text.empty()) {
      EXPECT_EQ(p->StderrText().find("invalid plugin version"), std::string::npos);
    } else {
      EXPECT_NE(p->StderrText().find(c.stderr_text), std::string::npos) << p->StderrText();
    }
    // Every other line of standard error is a whole JSON log entry.
    const std::string text = p->StderrText();
    // `end` has no value at first, but each pass sets it before the step expression reads it. The
    // `continue` below also goes through that step, so a skipped line still moves the loop
    // forward.
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (line.rfind("server sent invalid plugin version ", 0) == 0) continue;
      // Parses from the first character of the line, unlike LogLines, so text stuck in front of an
      // entry fails here. A discarded parse is not an object either, so broken JSON fails too.
      EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object()) << line;
    }
  }
}

TEST_F(HandshakeTest, PlainLineAndControlServices) {
  auto p = MustStart(Options());
  ASSERT_TRUE(p);
  const std::string& line = p->raw_handshake_line();
  // The line ends in a separator because the certificate field is there but empty. The multiplex
  // field is left out altogether rather than written as "false".
  EXPECT_EQ(line, "1|2|unix|" + p->socket_path() + "|grpc|");
  EXPECT_FALSE(p->handshake().multiplex);
  // The socket is in the host's directory and named plugin<digits>.
  std::string dir_prefix = p->socket_dir() + "/plugin";
  // Has to be fatal: the substr below cuts at the length of this prefix and would give a wrong
  // part, or throw, for a path that does not begin with it.
  ASSERT_EQ(p->socket_path().rfind(dir_prefix, 0), 0u) << p->socket_path();
  std::string digits = p->socket_path().substr(dir_prefix.size());
  // Checked on its own, since the search for a non-digit also finds nothing in an empty string.
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
  struct stat st;
  ASSERT_EQ(::stat(p->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  for (const char* service : {"plugin", ""}) {
    auto health = p->HealthCheck(service, kTimeout);
    ASSERT_TRUE(health.ok()) << health.error().Message();
    EXPECT_EQ(*health, "SERVING") << service;
  }

  // The plugin's own Diagnostics service is registered beside the control services; a health
  // check without a data source is answered with the instance management's error.
  auto diagnostics = pluginv2::Diagnostics::NewStub(p->channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kTimeout);
  pluginv2::CheckHealthRequest req;
  pluginv2::CheckHealthResponse resp;
  // The call itself succeeds. The missing settings are reported inside the response, as status
  // ERROR with a message, and not as a failed RPC.
  ASSERT_TRUE(diagnostics->CheckHealth(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(resp.message(), "data source instance settings cannot be nil");

  // The broker accepts a stream and answers a knock for a connection it never offered.
  auto broker = plugin::GRPCBroker::NewStub(p->channel());
  grpc::ClientContext bctx;
  bctx.set_deadline(std::chrono::system_clock::now() + kTimeout);
  auto stream = broker->StartStream(&bctx);
  plugin::ConnInfo knock;
  knock.set_service_id(7);
  knock.mutable_knock()->set_knock(true);
  ASSERT_TRUE(stream->Write(knock));
  plugin::ConnInfo reply;
  // The deadline on `bctx` also ends this read, so a broker that never answers makes the test fail
  // instead of hang.
  ASSERT_TRUE(stream->Read(&reply));
  // The reply repeats the ID of the knock, which ties the refusal to the request it belongs to.
  EXPECT_EQ(reply.service_id(), 7u);
  EXPECT_FALSE(reply.knock().ack());
  EXPECT_FALSE(reply.knock().error().empty());
  // Tells the plugin that no further messages follow, so its side of the stream can end and Finish
  // can return the final status.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());

  // "plugin address" is logged at debug level with the network and the address.
  bool found = false;
  for (const auto& j : LogLines(p->StderrText())) {
    // value() returns the given default for a missing key, so an entry without "@message" is
    // passed over.
    if (j.value("@message", "") == "plugin address") {
      found = true;
      EXPECT_EQ(j.value("@level", ""), "debug");
      EXPECT_EQ(j.value("network", ""), "unix");
      EXPECT_EQ(j.value("address", ""), p->socket_path());
    }
  }
  EXPECT_TRUE(found) << p->StderrText();
}

TEST_F(HandshakeTest, MultiplexFieldForAnyNonEmptyValue) {
  for (const char* value : {"false", "true", "1"}) {
    SCOPED_TRACE(value);
    PluginProcessOptions o = Options();
    o.multiplex = value;
    auto p = MustStart(o);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->handshake().multiplex);
    // The text written is "true" whatever value was set, even "false". The certificate field
    // before it stays empty, hence two separators in a row.
    EXPECT_EQ(p->raw_handshake_line(), "1|2|unix|" + p->socket_path() + "|grpc||true");
    ExpectHealthy(*p);
  }
}

// Opens a separate channel to the plugin's socket that trusts only the certificate from the
// handshake line. With a non-null `client` it presents that certificate and key; with null it
// offers none, so the two ways of being refused can be tried apart.
std::shared_ptr<grpc::Channel> TLSChannel(const PluginProcess& p,
                                          const grpcplugin::GeneratedCertificate* client) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = grpcplugin::CertificateDerToPem(p.handshake().server_cert_der);
  if (client != nullptr) {
    tls.pem_private_key = client->key_pem;
    tls.pem_cert_chain = client->cert_pem;
  }
  grpc::ChannelArguments args;
  // The target is a socket path, which no certificate name matches. The override has the peer's
  // certificate checked against "localhost" instead, the DNS name generated certificates carry.
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel("unix:" + p.socket_path(), grpc::SslCredentials(tls), args);
}

// Gives false alike for a refused connection, a passed deadline and a status other than SERVING.
// It shows that a channel does not get through, but not why.
bool HealthOver(std::shared_ptr<grpc::Channel> channel) {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(5));
  grpc::health::v1::HealthCheckRequest req;
  req.set_service("plugin");
  grpc::health::v1::HealthCheckResponse resp;
  return stub->Check(&ctx, req, &resp).ok() &&
         resp.status() == grpc::health::v1::HealthCheckResponse::SERVING;
}

TEST_F(HandshakeTest, MutualTLS) {
  PluginProcessOptions o = Options();
  o.client_cert = true;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->handshake().server_cert_der.empty());
  // The sixth field is unpadded standard Base64 of the DER certificate.
  std::string field = p->raw_handshake_line().substr(p->raw_handshake_line().rfind('|') + 1);
  EXPECT_EQ(field, base::Base64RawStdEncode(p->handshake().server_cert_der));
  EXPECT_EQ(field.find('='), std::string::npos);
  ExpectHealthy(*p);  // over the host's mutual TLS channel

  // Clients without the host's certificate are turned away.
  auto stranger = grpcplugin::GenerateCertificate();
  // The stranger's certificate comes from GenerateCertificate like any other, so a well-formed
  // certificate alone must not be enough to get in.
  ASSERT_TRUE(stranger.ok());
  EXPECT_FALSE(HealthOver(TLSChannel(*p, &*stranger)));
  EXPECT_FALSE(HealthOver(TLSChannel(*p, nullptr)));
  EXPECT_FALSE(HealthOver(
      grpc::CreateChannel("unix:" + p->socket_path(), grpc::InsecureChannelCredentials())));
  // The refused attempts must leave the server and the host's own channel working.
  ExpectHealthy(*p);

  bool logged = false;
  for (const auto& j : LogLines(p->StderrText())) {
    if (j.value("@message", "") == "configuring server automatic mTLS") {
      // Each matching entry overwrites the result, so with several of them the level of the last
      // one decides.
      logged = j.value("@level", "") == "debug";
    }
  }
  EXPECT_TRUE(logged) << p->StderrText();
}

// A start that fails before the handshake line: nothing on standard output, exit status 1,
// the handshake layer's entry `layer_message` with "error" = `error_text` (a prefix when
// `error_text` ends in "*"), and the program entry's one error-level entry with the returned
// error's text as its message.
void ExpectFailedStart(PluginProcess& p, const std::string& layer_message, const std::string& wrap,
                       std::string error_text) {
  // Has to run first: the output and the exit status checked below are those of a process whose
  // handshake has already failed.
  base::Error err = p.Handshake();
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(p.stdout_text(), "");
  ASSERT_TRUE(p.exit_status());
  EXPECT_TRUE(p.exit_status()->exited);
  EXPECT_EQ(p.exit_status()->code, 1);
  // Only a star at the very end is a marker. From "open /tmp/x/plugin*: *" the last one is removed
  // and the one after "plugin" stays as literal text. A lone "*" leaves an empty prefix, which
  // matches any error text.
  bool prefix = !error_text.empty() && error_text.back() == '*';
  if (prefix) error_text.pop_back();
  auto matches = [&](const std::string& text, const std::string& expected) {
    return prefix ? text.rfind(expected, 0) == 0 : text == expected;
  };
  const std::string entry_text = wrap + ": " + error_text;
  // Waits for the program entry before anything is counted, as it may arrive after the handshake
  // has failed. The ": " in the pattern tells it from the layer's entry, whose message in these
  // tests is `wrap` alone, followed by the closing quote.
  ASSERT_TRUE(p.WaitForStderr("\"@message\":\"" + wrap + ": ", kTimeout)) << p.StderrText();
  int layer_entries = 0, entry_lines = 0;
  for (const auto& j : LogLines(p.StderrText())) {
    const std::string message = j.value("@message", "");
    if (message == layer_message) {
      ++layer_entries;
      EXPECT_EQ(j.value("@level", ""), "error");
      if (j.contains("error")) {
        EXPECT_TRUE(matches(j.value("error", ""), error_text)) << j.dump();
      }
    } else if (matches(message, entry_text)) {
      ++entry_lines;
      EXPECT_EQ(j.value("@level", ""), "error");
    }
  }
  // Exact counts catch an error that is logged twice as well as one that is not logged.
  EXPECT_EQ(layer_entries, 1) << p.StderrText();
  EXPECT_EQ(entry_lines, 1) << p.StderrText();
}

// A client certificate that does not parse could never verify the host: the start fails.
TEST_F(HandshakeTest, UnreadableClientCertificateFailsTheStart) {
  PluginProcessOptions o = Options();
  o.client_cert = true;
  o.env.emplace_back("PLUGIN_CLIENT_CERT", "not a certificate");
  auto spawned = PluginProcess::Spawn(o);
  ASSERT_TRUE(spawned.ok());
  // The first star opens the result and the second the pointer in it. `spawned` keeps owning the
  // process, so it has to live as long as this reference is used.
  PluginProcess& p = **spawned;
  ExpectFailedStart(p, "client cert provided but failed to parse",
                    "client cert provided but failed to parse", "*");
  for (const auto& j : LogLines(p.StderrText())) {
    if (j.value("@message", "") == "client cert provided but failed to parse") {
      // The entry repeats the value the plugin received, which shows that the variable added
      // above, and no usable certificate, reached it.
      EXPECT_EQ(j.value("cert", ""), "not a certificate");
    }
  }
}

// Socket directories that cannot take the socket file.
TEST_F(HandshakeTest, UnwritableSocketDirectoryFailsTheStart) {
  char base[] = "/tmp/tarnix-sockdir-XXXXXX";
  ASSERT_NE(::mkdtemp(base), nullptr);
  const std::string root(base);
  const std::string file = root + "/a-file";
  // Only the existence of the file matters, so it is closed at once. A failed open gives -1, and
  // closing that fails as well and trips the assertion.
  ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  const std::string read_only = root + "/read-only";
  // Mode 0500 lets the owner list and enter the directory but not create a file in it.
  ASSERT_EQ(::mkdir(read_only.c_str(), 0500), 0);
  // One directory does not exist, and the other path is a regular file, so nothing can be created
  // below either of them, whoever runs the test.
  std::vector<std::string> dirs = {root + "/missing", file};
  // Permissions do not hold back the superuser.
  if (::geteuid() != 0) dirs.push_back(read_only);
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    PluginProcessOptions o = Options();
    o.socket_dir = dir;
    auto spawned = PluginProcess::Spawn(o);
    ASSERT_TRUE(spawned.ok());
    // The star after "plugin" is part of the expected text. The one at the end leaves the system's
    // reason open, since it differs from one directory to the next.
    ExpectFailedStart(**spawned, "plugin init error", "plugin init error",
                      "open " + dir + "/plugin*: *");
  }
  ::unlink(file.c_str());
  ::rmdir(read_only.c_str());
  ::rmdir(base);
}

TEST_F(HandshakeTest, SocketGroup) {
  // Uses the group the test itself runs in, because an unprivileged process may hand its files
  // only to groups it belongs to.
  const gid_t gid = ::getgid();
  struct group* g = ::getgrgid(gid);
  ASSERT_NE(g, nullptr);
  // Gives the same group once as a number and once by name; both forms must lead to the same ID on
  // the socket file.
  for (const std::string& group : {std::to_string(gid), std::string(g->gr_name)}) {
    SCOPED_TRACE(group);
    PluginProcessOptions o = Options();
    o.socket_group = group;
    auto p = MustStart(o);
    ASSERT_TRUE(p);
    struct stat st;
    ASSERT_EQ(::stat(p->socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, gid);
    // The mask removes the file type bits from st_mode and keeps the permissions: 0660 lets owner
    // and group connect and shuts out all others.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    ExpectHealthy(*p);
  }
}

TEST_F(HandshakeTest, UnknownSocketGroupFailsTheStart) {
  PluginProcessOptions o = Options();
  o.socket_group = "no-such-group-tarnix";
  auto spawned = PluginProcess::Spawn(o);
  ASSERT_TRUE(spawned.ok());
  // The expected text has no star at its end, so the "error" value is compared in full.
  ExpectFailedStart(**spawned, "plugin init error", "plugin init error",
                    "failed to find gid from \"no-such-group-tarnix\": group: unknown group "
                    "no-such-group-tarnix");
}

// A socket path longer than a Unix socket address holds cannot be listened on. Everything on
// standard error is still a JSON log line, the gRPC library's own report included.
TEST_F(HandshakeTest, UnlistenableSocketPathLogsOnlyJSONLines) {
  char base[] = "/tmp/tarnix-longdir-XXXXXX";
  ASSERT_NE(::mkdtemp(base), nullptr);
  // The directory path alone has 26 + 1 + 100 = 127 characters, more than the 108 bytes a Unix
  // socket address holds on Linux. The last component stays below the 255 byte limit for a file
  // name, so mkdir still accepts it.
  const std::string dir = std::string(base) + "/" + std::string(100, 'd');
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  PluginProcessOptions o = Options();
  o.socket_dir = dir;
  auto spawned = PluginProcess::Spawn(o);
  ASSERT_TRUE(spawned.ok());
  PluginProcess& p = **spawned;
  ExpectFailedStart(p, "plugin init error", "plugin init error", "listen unix *");
  const std::string text = p.StderrText();
  size_t lines = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // Stricter than LogLines: each line has to end in a newline and be an object from its first
    // character on.
    ASSERT_NE(end, std::string::npos) << "unterminated: " << text.substr(start);
    std::string line = text.substr(start, end - start);
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object()) << line;
    ++lines;
    start = end + 1;
  }
  // An empty text would run through the loop above without a single check.
  EXPECT_GE(lines, 1u);
  ::rmdir(dir.c_str());
  ::rmdir(base);
}

TEST_F(HandshakeTest, ShutdownRemovesSocketAndExitsZero) {
  auto p = MustStart(Options());
  ASSERT_TRUE(p);
  // Stdio and broker streams still open while the host stops the server do not hold it up.
  auto stdio = plugin::GRPCStdio::NewStub(p->channel());
  // Neither this context nor `bctx` gets a deadline, so the client does not end the two streams by
  // itself while the plugin shuts down.
  grpc::ClientContext sctx;
  auto reader = stdio->StreamStdio(&sctx, google::protobuf::Empty());
  auto broker = plugin::GRPCBroker::NewStub(p->channel());
  grpc::ClientContext bctx;
  auto broker_stream = broker->StartStream(&bctx);
  plugin::ConnInfo info;
  info.set_service_id(1);
  info.set_network("unix");
  info.set_address("/tmp/host-side");
  ASSERT_TRUE(broker_stream->Write(info));
  std::string socket = p->socket_path();
  struct stat st;
  // Shows that the socket file exists beforehand; without this a wrong path would satisfy the
  // check after the shutdown.
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  base::Error err = p->Shutdown(kTimeout);
  EXPECT_TRUE(err.ok()) << err.Message();
  ASSERT_TRUE(p->exit_status());
  EXPECT_TRUE(p->exit_status()->exited);
  EXPECT_EQ(p->exit_status()->code, 0);
  EXPECT_NE(::stat(socket.c_str(), &st), 0) << "socket file still there";
  plugin::StdioData chunk;
  // Reads until the stream reports its end, so no unread message is left when Finish collects the
  // status. That status is not checked, as a stopping server may end a stream with an error.
  while (reader->Read(&chunk)) {
  }
  reader->Finish();
  while (broker_stream->Read(&info)) {
  }
  broker_stream->Finish();
}

TEST_F(HandshakeTest, InterruptsAreIgnoredAndCounted) {
  auto p = MustStart(Options());
  ASSERT_TRUE(p);
  ExpectHealthy(*p);
  // Each signal is sent only after the entry for the previous one has appeared. A second SIGINT
  // that arrives while the first is still pending is merged with it, and the count would then stay
  // at 1.
  for (int count = 1; count <= 2; ++count) {
    ASSERT_EQ(::kill(p->pid(), SIGINT), 0);
    std::string needle = "\"count\":" + std::to_string(count);
    ASSERT_TRUE(p->WaitForStderr(needle, kTimeout)) << p->StderrText();
  }
  std::vector<int64_t> counts;
  for (const auto& j : LogLines(p->StderrText())) {
    if (j.value("@message", "") == "plugin received interrupt signal, ignoring") {
      EXPECT_EQ(j.value("@level", ""), "trace");
      // The typed default makes value() return an int64_t. An entry without a count adds 0 and so
      // fails the comparison below.
      counts.push_back(j.value("count", int64_t{0}));
    }
  }
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 2}));
  // The zero timeout makes this a check and not a wait: the process must still be running after
  // both interrupts.
  EXPECT_FALSE(p->Wait(milliseconds(0)));
  ExpectHealthy(*p);
}

TEST_F(HandshakeTest, StdioReachesTheHostInChunks) {
  std::string out_text, err_text = "written to stderr after the handshake\n";
  // Numbered lines make lost, repeated or swapped output show up in the final comparison, which a
  // run of equal characters would hide.
  for (int i = 0; out_text.size() < 3000; ++i) out_text += "line " + std::to_string(i) + "\n";
  PluginProcessOptions o = Options();
  o.env.emplace_back("TARNIX_TEST_STDOUT_TEXT", out_text);
  o.env.emplace_back("TARNIX_TEST_STDERR_TEXT", err_text);
  auto p = MustStart(o);
  ASSERT_TRUE(p);

  auto stub = plugin::GRPCStdio::NewStub(p->channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kTimeout);
  auto reader = stub->StreamStdio(&ctx, google::protobuf::Empty());
  std::string got_out, got_err;
  size_t out_chunks = 0;
  plugin::StdioData chunk;
  // Stops as soon as both texts are complete. The stream stays open after them, so one more Read
  // would block until the deadline.
  while ((got_out.size() < out_text.size() || got_err.size() < err_text.size()) &&
         reader->Read(&chunk)) {
    ASSERT_FALSE(chunk.data().empty());
    ASSERT_LE(chunk.data().size(), 1024u);
    if (chunk.channel() == plugin::StdioData::STDOUT) {
      got_out += chunk.data();
      ++out_chunks;
    } else {
      ASSERT_EQ(chunk.channel(), plugin::StdioData::STDERR);
      got_err += chunk.data();
    }
  }
  // Ends the still open stream from this side, so that Finish does not wait for the plugin to
  // close it. Its status is ignored, since a cancelled call does not end with OK.
  ctx.TryCancel();
  reader->Finish();
  EXPECT_EQ(got_out, out_text);
  EXPECT_EQ(got_err, err_text);
  // Follows from the limit of 1024 bytes a chunk: the text has at least 3000 bytes, and two chunks
  // carry at most 2048.
  EXPECT_GE(out_chunks, 3u);
  // The real standard output carried only the handshake line; the log stays on the real
  // standard error and captured output does not.
  EXPECT_EQ(p->stdout_text(), p->raw_handshake_line() + "\n");
  EXPECT_EQ(p->StderrText().find("written to stderr"), std::string::npos);
  ExpectHealthy(*p);
}

// Output that nobody streams must not stall the plugin, even beyond what a pipe holds.
TEST_F(HandshakeTest, UnreadStdioDoesNotStallThePlugin) {
  PluginProcessOptions o = Options();
  // A Linux pipe holds 65536 bytes by default, so 100000 bytes on each stream cannot just sit in
  // the pipe.
  o.env.emplace_back("TARNIX_TEST_STDOUT_TEXT", std::string(100000, 'o'));
  o.env.emplace_back("TARNIX_TEST_STDERR_TEXT", std::string(100000, 'e'));
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  ExpectHealthy(*p);
  base::Error err = p->Shutdown(kTimeout);
  EXPECT_TRUE(err.ok()) << err.Message();
}

// Lists the server's services through server reflection (grpc.reflection.v1alpha), with
// hand-encoded messages: the request sets list_services (field 7) to "".
std::string ReflectionServiceList(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kTimeout);
  auto call =
      stub.PrepareCall(&ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &cq);
  // Makes one asynchronous operation behave like a blocking call: it starts the operation and
  // waits for the queue to return it. Only one operation is pending at a time, so the returned tag
  // needs no comparison.
  auto step = [&](auto&& op) {
    void* tag = nullptr;
    bool ok = false;
    op(reinterpret_cast<void*>(1));
    return cq.Next(&tag, &ok) && ok;
  };
  // Collects the serialized response without decoding it. Protobuf stores strings as plain bytes,
  // so a caller can search the result for service names. It stays empty when a step fails.
  std::string out;
  // The length is passed along because the second byte is zero; a string built from the literal
  // alone would end before it.
  grpc::Slice slice(std::string("\x3a\x00", 2));
  grpc::ByteBuffer request(&slice, 1), response;
  // The steps depend on each other in this order, and the first one that fails skips the rest.
  if (step([&](void* t) { call->StartCall(t); }) &&
      step([&](void* t) { call->Write(request, t); }) &&
      step([&](void* t) { call->WritesDone(t); }) &&
      step([&](void* t) { call->Read(&response, t); })) {
    std::vector<grpc::Slice> slices;
    if (response.Dump(&slices).ok()) {
      for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  grpc::Status status;
  step([&](void* t) { call->Finish(&status, t); });
  // A completion queue has to be shut down and then drained before it is destroyed; Next returns
  // false once nothing is left in it.
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  return out;
}

TEST_F(HandshakeTest, ReflectionListsControlAndPluginServices) {
  auto p = MustStart(Options());
  ASSERT_TRUE(p);
  std::string list = ReflectionServiceList(p->channel());
  for (const char* service : {"grpc.health.v1.Health", "plugin.GRPCBroker", "plugin.GRPCController",
                              "plugin.GRPCStdio", "pluginv2.Diagnostics"}) {
    // Looks for each name in the undecoded response, so further services in the list do not fail
    // the test.
    EXPECT_NE(list.find(service), std::string::npos) << service << " in " << list;
  }
}

}  // namespace
}  // namespace tarnix::host
