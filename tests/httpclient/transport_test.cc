// The libcurl transport and the client against the loopback test server.
#include "httpclient/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <tuple>

#include "base/net_error.h"
#include "httpclient/client.h"
#include "httpclient/test_certs.h"
#include "httpclient/test_server.h"

namespace tarnix::httpclient {
namespace {

using testing::Reply;
using testing::ServerRequest;
using testing::TestServer;

// Base settings that the tests copy and then change in one or two fields. The time limits are long
// and the idle pool is large, so neither should decide a result unless a test sets its own value.
TransportOptions TestOptions() {
  TransportOptions o;
  o.dial_timeout = std::chrono::seconds(10);
  o.tls_handshake_timeout = std::chrono::seconds(10);
  o.max_idle_conns = 100;
  o.max_idle_conns_per_host = 100;
  o.idle_conn_timeout = std::chrono::seconds(90);
  return o;
}

std::shared_ptr<Transport> NewTransport(TransportOptions o = TestOptions()) {
  return std::make_shared<Transport>(std::move(o));
}

// Reads the whole body and closes it even when reading failed, then returns the text or the read
// error. If Get itself fails, the macro returns early and *out is left alone. The response handed
// back through out has a closed body, so callers look only at its status and headers.
Result<std::string> Fetch(Client& c, const std::string& url, ResponsePtr* out = nullptr) {
  TARNIX_ASSIGN_OR_RETURN(ResponsePtr resp, c.Get(base::Context(), url));
  auto body = ReadAll(*resp->body);
  resp->body->Close();
  if (out) *out = std::move(resp);
  return body;
}

// The same text must arrive whichever way the server marks its end: by length, by chunks, by
// closing, or compressed. Pieces of 1000 bytes split the uncompressed body into 100 full writes
// and one of 3 bytes, so the client has to join many reads.
TEST(TransportTest, BodiesInEveryFraming) {
  TestServer server([](const ServerRequest& r) {
    Reply rep;
    rep.body = std::string(100000, 'x') + "end";
    if (r.path == "/chunked") rep.framing = Reply::Framing::kChunked;
    if (r.path == "/close") rep.framing = Reply::Framing::kClose;
    if (r.path == "/gzip") rep.gzip = true;
    rep.chunk_size = 1000;
    return rep;
  });
  auto t = NewTransport();
  Client c(t, std::chrono::seconds(30));
  for (std::string path : {"/fixed", "/chunked", "/close", "/gzip"}) {
    SCOPED_TRACE(path);
    ResponsePtr resp;
    auto body = Fetch(c, server.url() + path, &resp);
    ASSERT_TRUE(body.ok()) << body.error().Message();
    EXPECT_EQ(*body, std::string(100000, 'x') + "end");
    EXPECT_EQ(resp->status_code, 200);
    EXPECT_EQ(resp->status, "200 OK");
    if (path == "/fixed") {
      // 100000 times 'x' plus the three letters of "end".
      EXPECT_EQ(resp->content_length, 100003);
    }
    if (path == "/chunked" || path == "/gzip") {
      // A chunked reply does not announce its length, and for gzip the announced length counts
      // compressed bytes, which would be wrong for the text the caller reads; both are reported as
      // -1.
      EXPECT_EQ(resp->content_length, -1);
    }
    if (path == "/gzip") {
      // The test never asks for compression, so the Accept-Encoding header came from the client
      // side. It then has to hide the encoding again: the body is plain, the Content-Encoding
      // header is gone and only the flag tells.
      EXPECT_TRUE(resp->uncompressed);
      EXPECT_FALSE(resp->header.Has("Content-Encoding"));
      EXPECT_EQ(server.last().Header("Accept-Encoding"), "gzip");
    }
  }
}

// Fetch reads each body to its end, which leaves the connection usable for the next request. Both
// sides are checked: the server counts accepted connections and the transport counts those it
// opened.
TEST(TransportTest, SequentialRequestsReuseOneConnection) {
  TestServer server([](const ServerRequest&) {
    Reply rep;
    rep.body = "ok";
    return rep;
  });
  auto t = NewTransport();
  Client c(t, std::chrono::seconds(30));
  for (int i = 0; i < 100; ++i) {
    auto body = Fetch(c, server.url() + "/x");
    ASSERT_TRUE(body.ok()) << body.error().Message();
    ASSERT_EQ(*body, "ok");
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(t->ConnectionsOpened(), 1);
}

// A port with nothing listening (bound, then closed).
int DeadPort() {
  TestServer s([](const ServerRequest&) { return Reply(); });
  int port = s.port();
  // Stopped explicitly, so the listening socket is closed before the caller learns the port.
  s.Stop();
  return port;
}

// One failure has to answer to three types: the URL error names the request, the network error
// names the step, and the errno error carries the system's code. Callers can then pick the level
// they need without reading the message.
TEST(TransportTest, ConnectionRefusedIsTypedAndWrapped) {
  auto t = NewTransport();
  Client c(t, std::chrono::seconds(30));
  std::string url = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/x";
  auto resp = c.Get(base::Context(), url);
  ASSERT_FALSE(resp.ok());
  const auto* ue = errors::As<base::URLError>(resp.error());
  ASSERT_NE(ue, nullptr);
  EXPECT_EQ(ue->op(), "Get");
  const auto* op = errors::As<base::NetOpError>(resp.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op(), "dial");
  const auto* en = errors::As<base::ErrnoError>(resp.error());
  ASSERT_NE(en, nullptr);
  EXPECT_EQ(en->code(), ECONNREFUSED);
  EXPECT_NE(resp.error().Message().find("connect: connection refused"), std::string::npos)
      << resp.error().Message();
}

TEST(TransportTest, UnknownHostIsNameNotFound) {
  auto t = NewTransport();
  Client c(t, std::chrono::seconds(30));
  // The .invalid top-level domain is reserved and never exists, so the lookup fails on any machine
  // with a well-behaved resolver.
  auto resp = c.Get(base::Context(), "http://no-such-host.invalid/x");
  ASSERT_FALSE(resp.ok());
  const auto* dns = errors::As<base::DnsError>(resp.error());
  ASSERT_NE(dns, nullptr) << resp.error().Message();
  EXPECT_TRUE(dns->not_found());
}

// The two ways a server can hang up must stay distinct. With no reply at all, Get fails with a
// plain end of file; with a reply cut short, Get succeeds and the error appears only while the
// body is read.
TEST(TransportTest, EarlyCloseAndEmptyReply) {
  TestServer server([](const ServerRequest& r) {
    Reply rep;
    rep.body = std::string(10000, 'y');
    if (r.path == "/nothing") rep.close_without_reply = true;
    // The header still announces 10000 bytes, so the client can tell that half of them are
    // missing.
    if (r.path == "/partial") rep.close_after = 5000;
    return rep;
  });
  auto t = NewTransport();
  Client c(t, std::chrono::seconds(30));
  auto none = c.Get(base::Context(), server.url() + "/nothing");
  ASSERT_FALSE(none.ok());
  const auto* op = errors::As<base::NetOpError>(none.error());
  ASSERT_NE(op, nullptr) << none.error().Message();
  // Checks the error inside the network error, not the whole chain.
  EXPECT_TRUE(errors::Is(op->err(), base::Eof()));

  auto partial = c.Get(base::Context(), server.url() + "/partial");
  ASSERT_TRUE(partial.ok()) << partial.error().Message();
  auto body = ReadAll(*(*partial)->body);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(errors::Is(body.error(), base::UnexpectedEof())) << body.error().Message();
}

// The 200 ms header limit is far below the client's 30 seconds, and the message is checked too, so
// the test shows which of the two limits fired. The stalled server thread is released when the
// server is destroyed.
TEST(TransportTest, ResponseHeaderTimeout) {
  TestServer server([](const ServerRequest&) {
    Reply rep;
    rep.stall_before_headers = true;
    return rep;
  });
  TransportOptions o = TestOptions();
  o.response_header_timeout = std::chrono::milliseconds(200);
  auto t = NewTransport(o);
  Client c(t, std::chrono::seconds(30));
  auto resp = c.Get(base::Context(), server.url() + "/");
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Timeout());
  EXPECT_NE(resp.error().Message().find("timeout awaiting response headers"), std::string::npos);
}

// The server sends the headers and 1000 bytes of an announced 1 MiB and then goes silent. Get
// therefore succeeds in both halves, and the time limit or the cancellation has to interrupt a
// body read that would otherwise never end.
TEST(TransportTest, ClientTimeoutAndCancellationMidBody) {
  TestServer server([](const ServerRequest&) {
    Reply rep;
    rep.generated_size = 1 << 20;
    rep.stall_after = 1000;
    return rep;
  });
  auto t = NewTransport();
  {
    // The limit covers the whole exchange, body included, and does not end when Get returns.
    Client c(t, std::chrono::milliseconds(300));
    auto resp = c.Get(base::Context(), server.url() + "/");
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    auto body = ReadAll(*(*resp)->body);
    ASSERT_FALSE(body.ok());
    EXPECT_TRUE(body.error().Timeout());
    EXPECT_TRUE(errors::Is(body.error(), base::DeadlineExceeded()));
  }
  {
    // Zero sets no time limit for the client, which leaves the cancellation as the only way out.
    Client c(t, base::Duration(0));
    auto [ctx, cancel] = base::Context().WithCancel();
    auto resp = c.Get(ctx, server.url() + "/");
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    // The init-capture copies the function under its own name, since C++17 lambdas cannot capture
    // a structured binding directly.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel();
    });
    auto body = ReadAll(*(*resp)->body);
    // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(body.ok());
    EXPECT_TRUE(errors::Is(body.error(), base::Canceled())) << body.error().Message();
  }
}

// Here the reply never starts, so the cancellation must interrupt Get itself. The error still
// comes wrapped in the URL error, like other failures of Get.
TEST(TransportTest, CancelledBeforeHeaders) {
  TestServer server([](const ServerRequest&) {
    Reply rep;
    rep.stall_before_headers = true;
    return rep;
  });
  auto t = NewTransport();
  Client c(t, base::Duration(0));
  auto [ctx, cancel] = base::Context().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto resp = c.Get(ctx, server.url() + "/");
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(errors::Is(resp.error(), base::Canceled()));
  EXPECT_NE(errors::As<base::URLError>(resp.error()), nullptr);
}

// The end of a context wakes every wait of a request: before the headers also when the
// context has a deadline far away, and while the request waits for a per-host slot.
TEST(TransportTest, CancellationWakesEveryWait) {
  TestServer server([](const ServerRequest& r) {
    Reply rep;
    if (r.path == "/stall") rep.stall_before_headers = true;
    if (r.path == "/hold") {
      rep.generated_size = 1 << 20;
      rep.stall_after = 1000;
    }
    return rep;
  });
  TransportOptions o = TestOptions();
  // With one connection per host, a single unfinished response makes every later request to the
  // server wait.
  o.max_conns_per_host = 1;
  auto t = NewTransport(o);
  Client c(t, base::Duration(0));
  // Holds the only slot of the host until the end of the test.
  auto held = c.Get(base::Context(), server.url() + "/hold");
  ASSERT_TRUE(held.ok()) << held.error().Message();

  struct Case {
    const char* name;
    bool deadline;
  } cases[] = {{"waiting for a slot", false}, {"waiting for a slot, with a deadline", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Context parent;
    // Starts as a function that does nothing, so the call after the request works whether or not
    // the case has a deadline.
    base::CancelFunc cancel_parent = [] {};
    // The new context is derived from the current parent first and then takes its place, so the
    // cancel context below inherits the deadline.
    if (tc.deadline) std::tie(parent, cancel_parent) = parent.WithTimeout(std::chrono::hours(1));
    auto [ctx, cancel] = parent.WithCancel();
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel();
    });
    // The server would answer this path at once, so the request can only be held up by the missing
    // slot. The expected error is Canceled in both cases; the deadline of one hour must not change
    // it.
    auto resp = c.Get(ctx, server.url() + "/");
    canceller.join();
    cancel_parent();
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(errors::Is(resp.error(), base::Canceled())) << resp.error().Message();
  }
  (*held)->body->Close();

  // With the slot free, a stalled request under a distant deadline ends when cancelled.
  auto [parent, cancel_parent] = base::Context().WithTimeout(std::chrono::hours(1));
  auto [ctx, cancel] = parent.WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  // The slot is free now, so this request reaches the server and the wait under test is the one
  // for the reply headers.
  auto resp = c.Get(ctx, server.url() + "/stall");
  canceller.join();
  cancel_parent();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(errors::Is(resp.error(), base::Canceled())) << resp.error().Message();
}

TEST(TransportTest, MaxConnsPerHostLimitsConnections) {
  TestServer server([](const ServerRequest&) {
    Reply rep;
    rep.body = "slow";
    // The delay makes the four requests overlap. Sharing one connection, they run one after
    // another and take at least 200 ms together, well inside the client's limit.
    rep.delay_before_headers = std::chrono::milliseconds(50);
    return rep;
  });
  TransportOptions o = TestOptions();
  o.max_conns_per_host = 1;
  auto t = NewTransport(o);
  Client c(t, std::chrono::seconds(30));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Threads only count successes; the expectations run after the joins, when the total is
      // final.
      if (Fetch(c, server.url() + "/").ok()) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(server.connections(), 1);
}

// The number in the path is the count of redirects still to come: "/3" points to "/2", and "/0"
// answers with a body. "/10" therefore needs exactly ten hops and succeeds, while "/11" needs one
// more and must fail.
TEST(TransportTest, RedirectsAreFollowedAtMostTen) {
  TestServer server([](const ServerRequest& r) {
    Reply rep;
    int n = std::atoi(r.path.substr(1).c_str());
    if (n > 0) {
      rep.status = 302;
      // The Location holds a path without a host, so the client has to resolve it against the
      // current URL.
      rep.headers.push_back({"Location", "/" + std::to_string(n - 1)});
    } else {
      rep.body = "landed " + r.method;
    }
    return rep;
  });
  auto t = NewTransport();
  Client c(t, std::chrono::seconds(30));
  auto ok = Fetch(c, server.url() + "/10");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, "landed GET");
  auto too_many = c.Get(base::Context(), server.url() + "/11");
  ASSERT_FALSE(too_many.ok());
  EXPECT_NE(too_many.error().Message().find("stopped after 10 redirects"), std::string::npos);
}

// Checks what reached the server against what the caller set. Repeated headers must stay separate
// and in order, and the query must stay part of the target.
TEST(TransportTest, RequestIsSentAsGiven) {
  TestServer server([](const ServerRequest&) { return Reply(); });
  auto t = NewTransport();
  Client c(t, std::chrono::seconds(30));
  auto req = Request::New(base::Context(), "POST", server.url() + "/p?q=1", "a=b");
  ASSERT_TRUE(req.ok());
  req->header.Add("X-Multi", "1");
  req->header.Add("X-Multi", "2");
  // Changes only the Host header; the connection still goes to the address in the URL.
  req->host = "example.org";
  auto resp = c.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  (*resp)->body->Close();
  ServerRequest got = server.last();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/p?q=1");
  EXPECT_EQ(got.body, "a=b");
  EXPECT_EQ(got.Header("Host"), "example.org");
  EXPECT_EQ(got.HeaderValues("X-Multi"), (std::vector<std::string>{"1", "2"}));
  // By default libcurl adds an Accept header, and a form Content-Type for a POST body. The caller
  // set neither, so neither may appear.
  EXPECT_FALSE(got.HasHeader("Accept"));
  EXPECT_FALSE(got.HasHeader("Content-Type"));
  EXPECT_FALSE(got.HasHeader("Expect"));
}

// One pooled handle serves every request here, so each must carry exactly its own headers, and
// no request (with or without a body, large or not) may ask for 100-continue.
TEST(TransportTest, ReusedHandleSendsEachRequestsOwnHeaders) {
  TestServer server([](const ServerRequest&) { return Reply(); });
  auto t = NewTransport();
  Client c(t, std::chrono::seconds(30));
  // At 2 MiB the body is large enough for libcurl to ask for 100-continue unless it is told not
  // to.
  const std::string big(2 * 1024 * 1024, 'b');
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
  };
  // The order matters: requests with a body are followed by ones without, and X-A appears, goes
  // away and returns with other values, so anything left over from an earlier request shows up.
  const std::vector<Case> cases = {
      {"GET", {{"X-A", "1"}}, std::nullopt}, {"POST", {{"X-B", "2"}}, big},
      {"DELETE", {}, std::nullopt},          {"PUT", {{"X-A", "3"}, {"X-C", "4"}}, big},
      {"GET", {{"X-A", "1"}}, std::nullopt}, {"GET", {{"X-A", "5"}}, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& cs = cases[i];
    SCOPED_TRACE(i);
    auto req = Request::New(base::Context(), cs.method, server.url() + "/h", cs.body);
    ASSERT_TRUE(req.ok());
    for (const auto& [name, value] : cs.headers) req->header.Add(name, value);
    auto resp = c.Do(*req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    (*resp)->body->Close();
    ServerRequest got = server.last();
    EXPECT_EQ(got.method, cs.method);
    EXPECT_EQ(got.body, cs.body.value_or(""));
    EXPECT_FALSE(got.HasHeader("Expect"));
    for (const char* name : {"X-A", "X-B", "X-C"}) {
      // Stays empty when the case does not set this header, which matches what Header returns for
      // a header that was not sent. A leftover value fails the comparison.
      std::string want;
      for (const auto& [n, v] : cs.headers) {
        if (n == name) want = v;
      }
      EXPECT_EQ(got.Header(name), want) << name;
    }
  }
  // Without this check the test could pass by opening a new connection each time, and reuse would
  // not be tested at all.
  EXPECT_EQ(t->ConnectionsOpened(), 1);
}

// Creates the certificates once for the whole suite, as the tests only read them. The second CA
// signs none of them, which makes it the untrusted root in the failure cases.
class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testing::TestCa();
    other_ca_ = new testing::TestCa("Other CA");
    server_pem_ =
        new testing::Pem(ca_->Issue("localhost", {"DNS:localhost", "IP:127.0.0.1"}, false));
    // Issued for client authentication. Its common name is what the server reports back as
    // client_cert_subject.
    client_pem_ = new testing::Pem(ca_->Issue("tarnix-client", {}, true));
  }
  static testing::TestCa* ca_;
  static testing::TestCa* other_ca_;
  static testing::Pem* server_pem_;
  static testing::Pem* client_pem_;
};
testing::TestCa* TLSTest::ca_;
testing::TestCa* TLSTest::other_ca_;
testing::Pem* TLSTest::server_pem_;
testing::Pem* TLSTest::client_pem_;

// Trust is checked in both directions: the client verifies the server against the given root, and
// the server demands a client certificate from the same CA. The name in the reply proves that the
// certificate was presented and not merely configured.
TEST_F(TLSTest, VerifiesWithGivenRootsAndPresentsClientCertificate) {
  testing::ServerTLS tls{server_pem_->cert, server_pem_->key, ca_->ca().cert};
  TestServer server(
      [](const ServerRequest& r) {
        Reply rep;
        rep.body = "hello " + r.client_cert_subject;
        return rep;
      },
      &tls);
  TransportOptions o = TestOptions();
  TLSConfig cfg;
  cfg.root_cas = ca_->ca().cert;
  cfg.client_certificate = client_pem_->cert;
  cfg.client_key = client_pem_->key;
  o.tls_client_config = cfg;
  auto t = NewTransport(o);
  Client c(t, std::chrono::seconds(30));
  auto body = Fetch(c, server.url() + "/");
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(*body, "hello tarnix-client");

  // Without a client certificate the server refuses the handshake.
  TransportOptions o2 = TestOptions();
  TLSConfig no_cert;
  no_cert.root_cas = ca_->ca().cert;
  o2.tls_client_config = no_cert;
  auto t2 = NewTransport(o2);
  Client c2(t2, std::chrono::seconds(30));
  // With TLS 1.3 the client can finish its side of the handshake before the refusal arrives, so
  // the failure may surface at different steps. Only the fact that Get fails is checked.
  EXPECT_FALSE(c2.Get(base::Context(), server.url() + "/").ok());
}

// Each case breaks one thing only, either the root or the name, so the reason reported can be tied
// to it. Callers can tell the two apart by type and reason, without parsing text.
TEST_F(TLSTest, VerificationFailuresAreCertificateErrors) {
  testing::ServerTLS tls{server_pem_->cert, server_pem_->key, ""};
  TestServer server([](const ServerRequest&) { return Reply(); }, &tls);
  struct Case {
    const char* name;
    std::string roots;
    std::string server_name;
    base::CertificateError::Reason reason;
  } cases[] = {
      {"unknown authority", other_ca_->ca().cert, "",
       base::CertificateError::Reason::kUnknownAuthority},
      {"name mismatch", ca_->ca().cert, "wrong.example",
       base::CertificateError::Reason::kHostnameMismatch},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TransportOptions o = TestOptions();
    TLSConfig cfg;
    cfg.root_cas = tc.roots;
    cfg.server_name = tc.server_name;
    o.tls_client_config = cfg;
    // A new transport for each case, so no connection made under other TLS settings can be reused.
    auto t = NewTransport(o);
    Client c(t, std::chrono::seconds(30));
    auto resp = c.Get(base::Context(), server.url() + "/");
    ASSERT_FALSE(resp.ok());
    const auto* ce = errors::As<base::CertificateError>(resp.error());
    ASSERT_NE(ce, nullptr) << resp.error().Message();
    EXPECT_EQ(ce->reason(), tc.reason) << resp.error().Message();
  }
  // Skipping verification accepts the unknown authority.
  TransportOptions o = TestOptions();
  TLSConfig skip;
  skip.insecure_skip_verify = true;
  // The wrong root stays configured, so success here can come only from skipping the verification.
  skip.root_cas = other_ca_->ca().cert;
  o.tls_client_config = skip;
  auto t = NewTransport(o);
  Client c(t, std::chrono::seconds(30));
  EXPECT_TRUE(Fetch(c, server.url() + "/").ok());
}

// The certificate names only prom.internal while the URL holds an IP address, so verification
// succeeds only if the configured name replaces the one from the URL.
TEST_F(TLSTest, ServerNameSelectsTheVerifiedName) {
  testing::Pem named = ca_->Issue("prom.internal", {"DNS:prom.internal"}, false);
  testing::ServerTLS tls{named.cert, named.key, ""};
  TestServer server(
      [](const ServerRequest& r) {
        Reply rep;
        // Sends the received Host header back, so the test can see it in the body.
        rep.body = r.Header("Host");
        return rep;
      },
      &tls);
  TransportOptions o = TestOptions();
  TLSConfig cfg;
  cfg.root_cas = ca_->ca().cert;
  cfg.server_name = "prom.internal";
  o.tls_client_config = cfg;
  auto t = NewTransport(o);
  Client c(t, std::chrono::seconds(30));
  auto body = Fetch(c, server.url() + "/");
  ASSERT_TRUE(body.ok()) << body.error().Message();
  // The configured name affects the TLS layer only; the Host header still carries the address and
  // port of the URL.
  EXPECT_EQ(*body, "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(TLSTest, VersionLimits) {
  testing::ServerTLS tls{server_pem_->cert, server_pem_->key, ""};
  TestServer server([](const ServerRequest&) { return Reply(); }, &tls);
  TransportOptions o = TestOptions();
  TLSConfig cfg;
  cfg.root_cas = ca_->ca().cert;
  // 0x0304 is the protocol's own number for TLS 1.3. With both limits equal, this is the only
  // version the client may offer; the server sets no limits of its own.
  cfg.min_version = 0x0304;
  cfg.max_version = 0x0304;
  o.tls_client_config = cfg;
  auto t = NewTransport(o);
  Client c(t, std::chrono::seconds(30));
  EXPECT_TRUE(Fetch(c, server.url() + "/").ok());
}

}  // namespace
}  // namespace tarnix::httpclient
