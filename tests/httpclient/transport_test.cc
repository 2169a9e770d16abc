// The libcurl transport and the client against the loopback test server.
#include "httpclient/transport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "base/net_error.h"
#include "httpclient/client.h"
#include "httpclient/test_certs.h"
#include "httpclient/test_server.h"

namespace tarnix::httpclient {
namespace {

using testing::Reply;
using testing::ServerRequest;
using testing::TestServer;

std::shared_ptr<Transport> NewTransport() {
  auto t = std::make_shared<Transport>();
  t->dial_timeout = std::chrono::seconds(10);
  t->tls_handshake_timeout = std::chrono::seconds(10);
  t->max_idle_conns = 100;
  t->max_idle_conns_per_host = 100;
  t->idle_conn_timeout = std::chrono::seconds(90);
  return t;
}

Result<std::string> Fetch(Client& c, const std::string& url, ResponsePtr* out = nullptr) {
  TARNIX_ASSIGN_OR_RETURN(ResponsePtr resp, c.Get(base::Context(), url));
  auto body = ReadAll(*resp->body);
  resp->body->Close();
  if (out) *out = std::move(resp);
  return body;
}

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
      EXPECT_EQ(resp->content_length, 100003);
    }
    if (path == "/chunked" || path == "/gzip") {
      EXPECT_EQ(resp->content_length, -1);
    }
    if (path == "/gzip") {
      EXPECT_TRUE(resp->uncompressed);
      EXPECT_FALSE(resp->header.Has("Content-Encoding"));
      EXPECT_EQ(server.last().Header("Accept-Encoding"), "gzip");
    }
  }
}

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

}  // namespace
}  // namespace tarnix::httpclient
