// What the client never sends: header fields that would split or forge header lines, and the
// credentials of one origin to another origin after a redirect. Clients are built from data
// source settings through the provider's default chain and talk to loopback test servers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/error_source.h"
#include "config/settings.h"
#include "httpclient/default_middlewares.h"
#include "httpclient/provider.h"
#include "httpclient/redirect.h"
#include "httpclient/settings.h"
#include "httpclient/test_server.h"

namespace tarnix::httpclient {
namespace {

using testing::Reply;
using testing::ServerRequest;
using testing::TestServer;
using Secure = std::map<std::string, std::string>;

config::DataSourceInstanceSettings Ds(std::string json, Secure secure = {}) {
  config::DataSourceInstanceSettings s;
  s.uid = "ds-uid";
  s.name = "Prom";
  s.type = "prometheus";
  s.json_data = std::move(json);
  s.decrypted_secure_json_data = std::move(secure);
  return s;
}

// A client for the data source settings, through the provider's default chain.
ClientSharedPtr ClientFor(const config::DataSourceInstanceSettings& ds) {
  auto opts = HTTPClientOptions(ds, base::Context());
  EXPECT_TRUE(opts.ok()) << opts.error().Message();
  if (!opts.ok()) return nullptr;
  auto client = NewProvider()->New(*opts);
  EXPECT_TRUE(client.ok()) << client.error().Message();
  return client.ok() ? *client : nullptr;
}

// A contextual middleware that sets one header on every request (as the header forwarding of
// a host call and the SigV4 signer do).
MiddlewareConstSharedPtr SetsHeader(std::string name, std::string value) {
  return MakeMiddleware([name, value](const Options&, RoundTripperSharedPtr next) {
    return MakeRoundTripper([name, value, next](Request& req) {
      req.header.Set(name, value);
      return next->RoundTrip(req);
    });
  });
}

Result<std::string> Get(Client& c, const base::Context& ctx, const std::string& url,
                        const Header& header = {}) {
  TARNIX_ASSIGN_OR_RETURN(Request req, Request::New(ctx, "GET", url));
  req.header = header;
  TARNIX_ASSIGN_OR_RETURN(ResponsePtr resp, c.Do(std::move(req)));
  auto body = ReadAll(*resp->body);
  resp->body->Close();
  return body;
}

// ---- header fields ---------------------------------------------------------------------------

// A configured or forwarded header whose name is not a token or whose value holds a control
// character (CR and LF above all) fails the request before anything is sent. The error names
// the header, never its value (values are often secrets), and is the user's configuration's:
// error source downstream.
TEST(HeaderFieldTest, MalformedFieldsAreRefusedBeforeSending) {
  TestServer server([](const ServerRequest&) { return Reply{}; });
  struct Case {
    std::string name;
    std::string json;      // jsonData
    Secure secure;         // secure fields
    std::string fwd_name;  // a header set by a contextual middleware ("" none)
    std::string fwd_value;
    std::string named;  // the header the error names
  };
  const std::string injected = "a\r\nX-Injected: yes";
  const Case cases[] = {
      {"configured value with CRLF",
       R"({"httpHeaderName1":"X-Custom"})",
       {{"httpHeaderValue1", injected}},
       "",
       "",
       "X-Custom"},
      {"configured value with LF",
       R"({"httpHeaderName1":"X-Custom"})",
       {{"httpHeaderValue1", "a\nX-Injected: yes"}},
       "",
       "",
       "X-Custom"},
      {"configured value with CR",
       R"({"httpHeaderName1":"X-Custom"})",
       {{"httpHeaderValue1", "a\rb"}},
       "",
       "",
       "X-Custom"},
      {"configured value with NUL",
       R"({"httpHeaderName1":"X-Custom"})",
       {{"httpHeaderValue1", std::string("a\0b", 3)}},
       "",
       "",
       "X-Custom"},
      {"configured name with a space",
       R"({"httpHeaderName1":"X Custom"})",
       {{"httpHeaderValue1", "a"}},
       "",
       "",
       "X Custom"},
      {"configured name with a colon and CRLF",
       R"({"httpHeaderName1":"X-A: b\r\nX-B"})",
       {{"httpHeaderValue1", "a"}},
       "",
       "",
       "X-A: b\\r\\nX-B"},
      {"configured empty name",
       R"({"httpHeaderName1":""})",
       {{"httpHeaderValue1", "a"}},
       "",
       "",
       "\"\""},
      {"configured Host with CRLF",
       R"({"httpHeaderName1":"Host"})",
       {{"httpHeaderValue1", "prom.example\r\nX-Injected: yes"}},
       "",
       "",
       "Host"},
      // A password with CRLF is Base64 in its header; the forwarded login is sent as text.
      {"forwarded value with CRLF",
       R"({"basicAuth":true,"basicAuthUser":"u"})",
       {{"basicAuthPassword", injected}},
       "X-Orvella-User",
       injected,
       "X-Orvella-User"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSharedPtr client = ClientFor(Ds(c.json, c.secure));
    ASSERT_NE(client, nullptr);
    base::Context ctx;
    if (!c.fwd_name.empty()) {
      ctx = WithContextualMiddleware(ctx, {SetsHeader(c.fwd_name, c.fwd_value)});
    }
    auto got = Get(*client, ctx, server.url() + "/api/v1/query");
    ASSERT_FALSE(got.ok()) << "sent";
    std::string msg = got.error().Message();
    EXPECT_NE(msg.find(c.named), std::string::npos) << msg;
    EXPECT_EQ(msg.find("Injected: yes"), std::string::npos) << msg;
    EXPECT_TRUE(config::HasErrorSource(got.error(), config::kErrorSourceDownstream)) << msg;
  }
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(server.connections(), 0);

  // The whole text: the request, then the header and the rule.
  ClientSharedPtr client =
      ClientFor(Ds(R"({"httpHeaderName1":"x-custom"})", {{"httpHeaderValue1", injected}}));
  ASSERT_NE(client, nullptr);
  auto got = Get(*client, base::Context(), server.url() + "/q");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "Get \"" + server.url() +
                "/q\": invalid value for HTTP header \"X-Custom\": control characters such as CR "
                "or LF are not allowed");
  auto bad_name = ClientFor(Ds(R"({"httpHeaderName1":"X Custom"})", {{"httpHeaderValue1", "a"}}));
  ASSERT_NE(bad_name, nullptr);
  got = Get(*bad_name, base::Context(), server.url() + "/q");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "Get \"" + server.url() + "/q\": invalid HTTP header name \"X Custom\"");
}

// Tabs, spaces, empty values and bytes above 0x7f (UTF-8 text) are valid in values, and every
// token character in names.
TEST(HeaderFieldTest, ValidFieldsAreSentAsGiven) {
  TestServer server([](const ServerRequest&) { return Reply{}; });
  ClientSharedPtr client = ClientFor(Ds(
      R"({"httpHeaderName1":"X-Tab","httpHeaderName2":"X-Utf8","httpHeaderName3":"X-Empty",
          "httpHeaderName4":"X-!#$%&'*+.^_`|~09"})",
      {{"httpHeaderValue1", "a\tb c"},
       {"httpHeaderValue2", "gr\xc3\xbc\xc3\x9f"},
       {"httpHeaderValue3", ""},
       {"httpHeaderValue4", "t"}}));
  ASSERT_NE(client, nullptr);
  auto got = Get(*client, base::Context(), server.url() + "/");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ServerRequest r = server.last();
  EXPECT_EQ(r.Header("X-Tab"), "a\tb c");
  EXPECT_EQ(r.Header("X-Utf8"), "gr\xc3\xbc\xc3\x9f");
  EXPECT_TRUE(r.HasHeader("X-Empty"));
  EXPECT_EQ(r.Header("X-Empty"), "");
  EXPECT_EQ(r.Header("X-!#$%&'*+.^_`|~09"), "t");
}

// ---- redirects -------------------------------------------------------------------------------

// The headers that carry the first origin's credentials in these tests.
const char* const kCredentialHeaders[] = {
    "Authorization", "Proxy-Authorization",  "Cookie",    "X-Api-Key",
    "X-Amz-Date",    "X-Amz-Security-Token", "X-Id-Token"};

// A data source with basic auth, a configured secret header and a configured Host; a caller
// header of its own (one plain, the rest credentials) and a signer-like contextual middleware.
struct RedirectFixture {
  TestServer origin{[this](const ServerRequest& r) { return Route(r); }};
  TestServer other_port{[](const ServerRequest&) { return Reply{}; }};
  TestServer other_host{[this](const ServerRequest& r) { return Route(r); }, nullptr, "127.0.0.2"};
  // Path on `origin` or `other_host` -> Location.
  std::map<std::string, std::string> redirects;

  Reply Route(const ServerRequest& r) {
    Reply rep;
    auto it = redirects.find(r.path);
    if (it != redirects.end()) {
      rep.status = 302;
      rep.headers.push_back({"Location", it->second});
    }
    return rep;
  }

  Result<std::string> Fetch(const std::string& path) {
    ClientSharedPtr client = ClientFor(Ds(
        R"({"basicAuth":true,"basicAuthUser":"user","httpHeaderName1":"X-Api-Key",
            "httpHeaderName2":"Host"})",
        {{"basicAuthPassword", "pass"},
         {"httpHeaderValue1", "secret-key"},
         {"httpHeaderValue2", "prom.example"}}));
    if (!client) return errors::New("no client");
    base::Context ctx = WithContextualMiddleware(
        base::Context(), {SetsHeader("X-Amz-Date", "20240101T000000Z"),
                          SetsHeader("X-Amz-Security-Token", "session-token")});
    Header h;
    h.Set("X-Plain", "kept");
    h.Set("Cookie", "session=1");
    h.Set("Proxy-Authorization", "Basic cHJveHk6cHc=");
    h.Set("X-Id-Token", "id-token");
    return Get(*client, ctx, origin.url() + path, h);
  }
};

TEST(RedirectTest, CredentialsStayWithTheirOrigin) {
  RedirectFixture f;
  f.redirects = {
      {"/same", "/landed"},
      {"/host", f.other_host.url() + "/landed"},
      {"/port", f.other_port.url() + "/landed"},
      // Away and back: the request does not regain the credentials it lost.
      {"/away", f.other_host.url() + "/back"},
      {"/back", f.origin.url() + "/landed"},
  };
  struct Case {
    std::string path;
    TestServer* lands;
    bool credentials;
  };
  const Case cases[] = {{"/same", &f.origin, true},
                        {"/host", &f.other_host, false},
                        {"/port", &f.other_port, false},
                        {"/away", &f.origin, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = f.Fetch(c.path);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    for (const ServerRequest& asked : f.origin.recorded()) {
      if (asked.path == c.path) {
        EXPECT_EQ(asked.Header("Authorization"), "Basic dXNlcjpwYXNz");
      }
    }
    ServerRequest r = c.lands->last();
    ASSERT_EQ(r.path, "/landed");
    EXPECT_EQ(r.Header("X-Plain"), "kept");
    EXPECT_FALSE(r.Header("User-Agent").empty());
    for (const char* name : kCredentialHeaders) {
      EXPECT_EQ(r.HasHeader(name), c.credentials) << name;
    }
    if (c.credentials) {
      EXPECT_EQ(r.Header("Authorization"), "Basic dXNlcjpwYXNz");
      EXPECT_EQ(r.Header("X-Api-Key"), "secret-key");
      EXPECT_EQ(r.Header("Host"), "prom.example");
    } else {
      // The configured Host was meant for the first origin too.
      EXPECT_EQ(r.Header("Host"), c.lands->url().substr(std::string("http://").size()));
    }
  }
}

// The origin rule itself: scheme, host (case-insensitively) and port, default ports filled in.
TEST(RedirectTest, SameOrigin) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"http://h:9090/a", "http://h:9090/b?x=1", true},
      {"http://h/a", "http://h:80/b", true},
      {"https://h/a", "https://h:443/b", true},
      {"http://H.example/a", "http://h.EXAMPLE/b", true},
      {"http://u:p@h/a", "http://h/b", true},
      {"http://h/a", "https://h/a", false},
      {"http://h:80/a", "http://h:8080/a", false},
      {"http://h/a", "http://h.example/a", false},
      {"http://127.0.0.1:9/a", "http://127.0.0.2:9/a", false},
      {"http://[::1]:9/a", "http://[::1]:9/b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    auto a = ParseURL(c.a);
    auto b = ParseURL(c.b);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(SameOrigin(*a, *b), c.same);
    EXPECT_EQ(SameOrigin(*b, *a), c.same);
  }
}

}  // namespace
}  // namespace tarnix::httpclient
