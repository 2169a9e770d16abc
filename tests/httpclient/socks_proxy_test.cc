// The secure SOCKS proxy dialer against Debian's microsocks (SOCKS5 with user/password),
// behind stunnel4 for the TLS 1.3 mutual-authentication leg.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <type_traits>

#include "common/skip_or_fail.h"
#include "config/error_source.h"
#include "httpclient/provider.h"
#include "httpclient/proxy/secure_socks_proxy.h"
#include "httpclient/test_certs.h"
#include "httpclient/test_server.h"
#include "metrics/registry.h"

// Sends requests through a real SOCKS5 proxy and checks routing, error marking and dial counts.
// The suite starts microsocks and, in front of it, stunnel, both as child processes on loopback
// ports; a TLS client goes through stunnel to microsocks to the target, a plain one straight to
// microsocks. Both processes, their ports and the certificates are shared by the suite's tests,
// which run only if both ports answered during setup. Dials are observed through the process-wide
// metrics registry, so tests compare counts before and after. The setup rules at the end need
// neither process.
extern char** environ;

namespace tarnix::httpclient {
namespace {

using testing::Reply;
using testing::ServerRequest;
using testing::TestServer;

// Asks the kernel for a port by binding to port 0 and reading back the number it chose. The socket
// is closed again before returning, so a child process can bind the port, or a test can use it as
// one where nobody listens.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Polls until something accepts a connection on the port, giving up after 200 tries 25 ms apart,
// about 5 seconds. Needed because Spawn returns before the child has opened its listening socket.
bool WaitListening(int port) {
  for (int i = 0; i < 200; ++i) {
    // A new socket for each try: after a failed connect, the state of the old one is unspecified.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Starts a program found through PATH, with its output discarded, and returns its pid, or -1 if it
// could not be started. A pid says nothing about readiness; WaitListening settles that.
pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlives the call, and the array has to end
  // with a null pointer. The cast only satisfies the C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Stops a child and waits until it is gone, so none is left behind as a zombie. The guard matters:
// a failed Spawn yields -1, and kill with -1 signals every process the user may signal, with 0 the
// whole process group.
void Kill(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
}

class SocksProxyTest : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test. microsocks is given the same user and password that
  // ProxyOpts sends, so the two must be changed together.
  static void SetUpTestSuite() {
    ca_ = new testing::TestCa("Proxy CA");
    testing::Pem server = ca_->Issue("localhost", {"DNS:localhost", "IP:127.0.0.1"}, false);
    client_ = new testing::Pem(ca_->Issue("tarnix-proxy-client", {}, true));
    socks_port_ = FreePort();
    socks_pid_ = Spawn({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port_), "-u",
                        "ds-uid", "-P", "secret"});
    tls_port_ = FreePort();
    std::string cert = testing::WriteTempFile("stunnel-cert.pem", server.cert);
    std::string key = testing::WriteTempFile("stunnel-key.pem", server.key);
    std::string cafile = testing::WriteTempFile("stunnel-ca.pem", ca_->ca().cert);
    // Running in the foreground keeps stunnel under the pid that Spawn returned, which Kill needs.
    // verifyChain with requireCert turns away clients whose certificate does not chain to the test
    // CA, so passing the TLS leg proves that the client presented its own.
    std::string conf = testing::WriteTempFile(
        "stunnel.conf",
        "foreground = yes\npid =\n[socks]\naccept = 127.0.0.1:" + std::to_string(tls_port_) +
            "\nconnect = 127.0.0.1:" + std::to_string(socks_port_) + "\ncert = " + cert +
            "\nkey = " + key + "\nCAfile = " + cafile +
            "\nverifyChain = yes\nrequireCert = yes\nsslVersionMin = TLSv1.3\n");
    stunnel_pid_ = Spawn({"stunnel4", conf});
    // Evaluated left to right, so a program that failed to start does not cost the waiting time
    // for its port.
    ready_ = socks_pid_ > 0 && stunnel_pid_ > 0 && WaitListening(socks_port_) &&
             WaitListening(tls_port_);
  }
  static void TearDownTestSuite() {
    Kill(stunnel_pid_);
    Kill(socks_pid_);
  }
  void SetUp() override {
    // The outcome was settled once in SetUpTestSuite, so no test waits for the ports again.
    if (!ready_) TARNIX_SKIP_OR_FAIL("microsocks/stunnel4 did not start");
  }

  static proxy::Options ProxyOpts(bool insecure) {
    proxy::Options o;
    o.enabled = true;
    // DialCount filters on this name; changing it here alone would make every count 0.
    o.datasource_name = "socks-ds";
    o.datasource_type = "prometheus";
    o.auth = proxy::AuthOptions{"ds-uid", "secret"};
    proxy::ClientCfg cfg;
    if (insecure) {
      cfg.proxy_address = "127.0.0.1:" + std::to_string(socks_port_);
      cfg.allow_insecure = true;
      // Deliberately not a certificate. Without allow_insecure a bad root fails the setup, as
      // SetupRules shows, so success here proves that the roots are not read in plain mode.
      cfg.root_cas_vals = {"not a certificate"};
    } else {
      cfg.proxy_address = "127.0.0.1:" + std::to_string(tls_port_);
      // Must match a name in the certificate issued to stunnel above.
      cfg.server_name = "localhost";
      cfg.root_cas_vals = {ca_->ca().cert};
      cfg.client_cert_val = client_->cert;
      cfg.client_key_val = client_->key;
    }
    o.client_cfg = cfg;
    return o;
  }

  static testing::TestCa* ca_;
  static testing::Pem* client_;
  static int socks_port_, tls_port_;
  static pid_t socks_pid_, stunnel_pid_;
  static bool ready_;
};
testing::TestCa* SocksProxyTest::ca_;
testing::Pem* SocksProxyTest::client_;
int SocksProxyTest::socks_port_;
int SocksProxyTest::tls_port_;
pid_t SocksProxyTest::socks_pid_;
pid_t SocksProxyTest::stunnel_pid_;
bool SocksProxyTest::ready_;

// Number of dials recorded so far for this suite's data source with the given result code: 0 if
// there is no such series yet, -1 if the registry cannot be read. The count covers the whole
// process, so only differences are meaningful.
double DialCount(const std::string& code) {
  auto families = metrics::DefaultRegistry().Gather();
  if (!families.ok()) return -1;
  for (const auto& f : *families) {
    if (f.name != "orvella_secure_socks_requests_duration") continue;
    for (const auto& m : f.metrics) {
      // Reset for each series, because code and data source must match on the same one.
      bool c = false, d = false;
      for (const auto& [k, v] : m.labels) {
        c = c || (k == "code" && v == code);
        d = d || (k == "datasource" && v == "socks-ds");
      }
      if (c && d) return static_cast<double>(m.sample_count);
    }
  }
  return 0;
}

TEST_F(SocksProxyTest, RequestsPassThroughTheTLSProxy) {
  TestServer target([](const ServerRequest& r) {
    Reply rep;
    rep.body = "via proxy " + r.path;
    return rep;
  });
  for (bool insecure : {true, false}) {
    SCOPED_TRACE(insecure ? "plain TCP" : "TLS");
    Options opts;
    opts.proxy_options = ProxyOpts(insecure);
    auto client = New(opts);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    // Taken anew for each mode; otherwise the second pass would also count the dial of the first.
    double before = DialCount("0");
    for (int i = 0; i < 3; ++i) {
      auto resp = (*client)->Get(base::Context(), target.url() + "/x" + std::to_string(i));
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      // Reading the body to its end and closing it frees the connection for the next request, on
      // which the single dial expected below depends.
      auto body = ReadAll(*(*resp)->body);
      (*resp)->body->Close();
      ASSERT_TRUE(body.ok()) << body.error().Message();
      EXPECT_EQ(*body, "via proxy /x" + std::to_string(i));
    }
    // Keep-alive through the tunnel: one dial for the three requests.
    EXPECT_EQ(DialCount("0") - before, 1);
  }
}

TEST_F(SocksProxyTest, RefusedTargetIsCodeFiveAndDownstream) {
  // The port has been released again, so microsocks itself is reached but its connection to the
  // target is refused. It reports that as SOCKS5 reply 5, which becomes the code label.
  int dead = FreePort();
  Options opts;
  opts.proxy_options = ProxyOpts(false);
  auto client = New(opts);
  ASSERT_TRUE(client.ok());
  double before = DialCount("5");
  auto resp = (*client)->Get(base::Context(), "http://127.0.0.1:" + std::to_string(dead) + "/");
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Message().find("connection refused"), std::string::npos)
      << resp.error().Message();
  EXPECT_TRUE(config::HasErrorSource(resp.error(), config::kErrorSourceDownstream));
  EXPECT_EQ(DialCount("5") - before, 1);
}

TEST_F(SocksProxyTest, WrongPasswordFailsTheDial) {
  proxy::Options o = ProxyOpts(true);
  o.auth->password = "wrong";
  auto dialer = proxy::New(o)->NewSecureSocksProxyContextDialer();
  ASSERT_TRUE(dialer.ok());
  // The dialer is used without an HTTP client, so the error comes straight from the handshake.
  // SOCKS5 authenticates before the target is named, so nothing has to listen on port 9.
  auto conn = (*dialer)->Dial("tcp", "127.0.0.1:9");
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().Message().find("username/password authentication failed"),
            std::string::npos)
      << conn.error().Message();
}

// Client configuration for the setup tests, with roots given as PEM text or as file paths. Both
// real proxies are left out: the address is a fixed loopback port.
proxy::ClientCfg Cfg(std::vector<std::string> root_vals, std::vector<std::string> root_files,
                     bool insecure = false) {
  proxy::ClientCfg c;
  c.root_cas_vals = std::move(root_vals);
  c.root_cas = std::move(root_files);
  c.proxy_address = "127.0.0.1:1";
  c.allow_insecure = insecure;
  return c;
}

TEST(SocksSetupTest, SetupRules) {
  // Enabled without a client configuration: the transport is left alone.
  proxy::Options no_cfg;
  // Being enabled is not enough: without client_cfg the proxy counts as off, and configuring a
  // transport succeeds without touching its dialer.
  no_cfg.enabled = true;
  TransportOptions t;
  EXPECT_FALSE(proxy::New(no_cfg)->SecureSocksProxyEnabled());
  EXPECT_TRUE(proxy::New(no_cfg)->ConfigureSecureSocksHTTPProxy(t).ok());
  EXPECT_FALSE(t.dial_context);

  testing::TestCa ca;
  testing::Pem pem = ca.Issue("c", {}, true);
  struct Case {
    const char* name;
    proxy::ClientCfg cfg;
    std::string err;
  } cases[] = {
      {"key as root", Cfg({pem.key}, {}), "instantiating tls dialer: root ca is invalid"},
      {"no roots", Cfg({}, {}), "instantiating tls dialer: one or more root ca are required"},
      {"unreadable root file", Cfg({}, {"/nonexistent/ca.pem"}),
       "instantiating tls dialer: open /nonexistent/ca.pem: no such file or directory"},
  };
  // The roots are loaded while the client is being built, so a bad one fails New itself and not
  // the first request. The text is compared whole, prefix included.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    proxy::Options o;
    o.enabled = true;
    o.client_cfg = tc.cfg;
    Options opts;
    opts.proxy_options = o;
    auto client = New(opts);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Message(), tc.err);
  }

  // An enabled proxy sets the dialer of the options a transport is made with. The shared
  // default transport's options are fixed, so it never dials through the proxy.
  proxy::Options ok;
  ok.enabled = true;
  // No roots are given, which is accepted only because allow_insecure is set; the "no roots" case
  // above fails without it.
  ok.client_cfg = Cfg({}, {}, true);
  TransportOptions proxied;
  EXPECT_TRUE(proxy::New(ok)->ConfigureSecureSocksHTTPProxy(proxied).ok());
  EXPECT_TRUE(static_cast<bool>(proxied.dial_context));
  // Checked at compile time: should options() ever return something modifiable, this test no
  // longer builds.
  static_assert(std::is_const_v<std::remove_reference_t<decltype(DefaultTransport().options())>>);
  EXPECT_FALSE(static_cast<bool>(DefaultTransport().options().dial_context));

  // An already cancelled context returns the cancellation without dialling.
  auto dialer = proxy::New(ok)->NewSecureSocksProxyContextDialer();
  ASSERT_TRUE(dialer.ok());
  // Cancelled before the dial starts, so the error has to be the cancellation and not the refused
  // connection that the same dialer reports below.
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  auto conn = (*dialer)->DialContext(ctx, "tcp", "127.0.0.1:2");
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(errors::Is(conn.error(), base::Canceled()));

  // A proxy that is not there: the dial error is marked downstream.
  auto refused = (*dialer)->Dial("tcp", "127.0.0.1:2");
  // What fails is the connection to the proxy address set in Cfg, not to the target passed to
  // Dial.
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(config::HasErrorSource(refused.error(), config::kErrorSourceDownstream));
}

}  // namespace
}  // namespace tarnix::httpclient
