// Proxies chosen from the standard environment variables (read once per process, so this
// suite runs in a binary of its own).
#include <gtest/gtest.h>
#include <stdlib.h>

#include "httpclient/provider.h"
#include "httpclient/test_server.h"

namespace tarnix::httpclient {
namespace {

using testing::Reply;
using testing::ServerRequest;
using testing::TestServer;

TEST(ProxyEnvTest, HTTPProxyAndNoProxy) {
  TestServer proxy([](const ServerRequest& r) {
    Reply rep;
    rep.body = "proxied " + r.target;
    return rep;
  });
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  setenv("NO_PROXY", "skip.example,.internal", 1);

  auto client = New(Options{});
  ASSERT_TRUE(client.ok());
  auto fetch = [&](const std::string& url) -> std::string {
    auto resp = (*client)->Get(base::Context(), url);
    if (!resp.ok()) return "error: " + resp.error().Message();
    auto body = ReadAll(*(*resp)->body);
    (*resp)->body->Close();
    return body.ok() ? *body : "error";
  };
  EXPECT_EQ(fetch("http://prometheus.example:9090/api/v1/query"),
            "proxied http://prometheus.example:9090/api/v1/query");
  // Hosts named in NO_PROXY and loopback addresses are reached directly.
  EXPECT_NE(fetch("http://skip.example/").rfind("proxied", 0), 0u);
  EXPECT_NE(fetch("http://a.b.internal/").rfind("proxied", 0), 0u);
  TestServer direct([](const ServerRequest&) {
    Reply rep;
    rep.body = "direct";
    return rep;
  });
  EXPECT_EQ(fetch(direct.url() + "/"), "direct");
}

}  // namespace
}  // namespace tarnix::httpclient
