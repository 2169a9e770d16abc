// The data source object on its own: its options, the SigV4 service hook and the per-call
// middlewares it puts into the context.
#include "plugin/datasource.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "httpclient/default_middlewares.h"
#include "httpclient/middleware.h"

namespace tarnix::plugin {
namespace {

// Only the JSON text varies between cases; the id and the URL are fixed values that no assertion
// looks at.
config::DataSourceInstanceSettings Settings(const std::string& json) {
  config::DataSourceInstanceSettings s;
  s.id = 1;
  s.url = "http://127.0.0.1:1";
  s.json_data = json;
  return s;
}

TEST(DatasourceTest, Options) {
  struct Case {
    std::string json;
    bool forward;
    // Empty means creation must succeed; otherwise it is the text the error message must begin
    // with.
    std::string error;
  };
  const Case cases[] = {
      {"", false, ""},
      {"{}", false, ""},
      {R"({"forwardOrvellaUserHeader":true})", true, ""},
      {R"({"forwardOrvellaUserHeader":false})", false, ""},
      {R"({"forwardOrvellaUserHeader":"true"})", false,
       "the field 'forwardOrvellaUserHeader' should be a bool"},
      {"{broken", false, "error unmarshalling JSONData: "},
      {"[]", false, "error unmarshalling JSONData: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto inst = NewDatasource(base::Context(), Settings(c.json));
    if (!c.error.empty()) {
      ASSERT_FALSE(inst.ok());
      // rfind with position 0 can match only at the start, so the JSON cases fix the prefix and
      // leave the parser's own detail after it open.
      EXPECT_EQ(inst.error().Message().rfind(c.error, 0), 0u) << inst.error().Message();
      continue;
    }
    ASSERT_TRUE(inst.ok()) << inst.error().Message();
    // The result holds a pointer to a more general type, and forward_user() is reached through
    // Datasource, so the cast is asserted before it is used.
    auto* ds = dynamic_cast<Datasource*>(inst->get());
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->forward_user(), c.forward);
  }
}

TEST(DatasourceTest, SigV4ServiceHook) {
  struct Case {
    std::string json;
    std::string service;
  };
  // A missing, empty or non-string service falls back to "aps" without an error, unlike the
  // forward option above, where a value of the wrong type makes creation fail.
  const Case cases[] = {
      {"{}", "aps"},
      {R"({"sigv4Service":""})", "aps"},
      {R"({"sigv4Service":12})", "aps"},
      {R"({"sigv4Service":"es"})", "es"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    httpclient::Options opts;
    opts.sigv4 = httpclient::SigV4Config{};
    ASSERT_TRUE(ExtendClientOptions(base::Context(), Settings(c.json), &opts, nullptr).ok());
    EXPECT_EQ(opts.sigv4->service, c.service);
  }
  // Without SigV4 nothing changes, and the options are not even read.
  httpclient::Options plain;
  EXPECT_TRUE(ExtendClientOptions(base::Context(), Settings("{broken"), &plain, nullptr).ok());
  EXPECT_FALSE(plain.sigv4);
  // The same broken JSON fails once SigV4 is set, which shows that the success above came from not
  // parsing it.
  httpclient::Options signed_opts;
  signed_opts.sigv4 = httpclient::SigV4Config{};
  EXPECT_FALSE(
      ExtendClientOptions(base::Context(), Settings("{broken"), &signed_opts, nullptr).ok());
}

// Sends one request through the context's per-call middlewares to a final round tripper that
// records the request and answers with `body`.
struct Outcome {
  httpclient::Header header;
  // Starts as a successful empty string, and stays so if the round trip itself fails; Send reports
  // that failure separately.
  base::Result<std::string> body = std::string();
};
Outcome Send(const base::Context& ctx, const std::string& preset_user, size_t body_size) {
  Outcome out;
  auto final = httpclient::MakeRoundTripper([&](httpclient::Request& req) {
    // Copied at the innermost point of the chain, so it holds the headers as the middlewares left
    // them.
    out.header = req.header;
    auto res = std::make_unique<httpclient::Response>();
    res->status_code = 200;
    res->body = httpclient::StringBody(std::string(body_size, 'x'));
    return base::Result<httpclient::ResponsePtr>(std::move(res));
  });
  httpclient::Options opts;
  auto rt = httpclient::RoundTripperFromMiddlewares(
      httpclient::ContextualMiddlewareFromContext(ctx), final, opts);
  EXPECT_TRUE(rt.ok());
  auto req = httpclient::Request::New(ctx, "GET", "http://127.0.0.1:1/api/v1/labels");
  EXPECT_TRUE(req.ok());
  // Set before the chain runs, so the middlewares meet a header that is already there.
  if (!preset_user.empty()) req->header.Set("X-Orvella-User", preset_user);
  auto res = (*rt)->RoundTrip(*req);
  EXPECT_TRUE(res.ok());
  // An oversized body shows up here and not in RoundTrip: with a limit of 1000, a body of 1001
  // bytes still gives an ok response, and reading it gives the error.
  if (res.ok()) out.body = httpclient::ReadAll(*(*res)->body);
  return out;
}

TEST(DatasourceTest, PerCallMiddlewares) {
  struct Case {
    bool forward;
    std::string header_name;  // as the host wrote it; empty: none sent
    std::string preset;       // a value the outgoing request already has
    std::string want;
  };
  // A value already on the request wins over the host's "alice", the host's spelling of the name
  // does not matter, and with forwarding off nothing is added.
  const Case cases[] = {
      {true, "x-orvella-user", "", "alice"},
      {true, "X-Orvella-User", "", "alice"},
      {true, "X-Orvella-User", "set-before", "set-before"},
      {true, "", "", ""},
      {false, "X-Orvella-User", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header_name + " forward=" + std::to_string(c.forward));
    Datasource ds(nullptr, c.forward, nullptr);
    backend::HTTPHeaders headers;
    if (!c.header_name.empty()) headers[c.header_name] = {"alice"};
    auto ctx = ds.ContextualMiddlewares(base::Context(), &headers);
    auto list = httpclient::ContextualMiddlewareFromContext(ctx);
    // At least two, since the list may hold more than the pair checked by position below; asserted
    // because both are indexed.
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(httpclient::NameOf(*list[0]), "response-limit");
    EXPECT_EQ(httpclient::NameOf(*list[1]), "sigv4");
    Outcome out = Send(ctx, c.preset, 10);
    EXPECT_EQ(out.header.Get("X-Orvella-User"), c.want);
    // Get yields a single value, so a second one added beside "set-before" would pass the check
    // above; the count catches it.
    EXPECT_LE(out.header.Values("X-Orvella-User").size(), 1u);
  }

  // The host's response limit applies to each call's requests.
  Datasource ds(nullptr, false, nullptr);
  // The limit is in the context before the middlewares are added, and Send uses the resulting
  // context for both the chain and the request.
  auto ctx = config::ContextWithOrvellaConfig(
      base::Context(), config::OrvellaCfg(config::ConfigMap{{"OV_RESPONSE_LIMIT", "1000"}}));
  ctx = ds.ContextualMiddlewares(ctx, nullptr);
  // The limit is inclusive: exactly 1000 bytes pass and 1001 fail.
  EXPECT_TRUE(Send(ctx, "", 1000).body.ok());
  Outcome over = Send(ctx, "", 1001);
  ASSERT_FALSE(over.body.ok());
  EXPECT_EQ(over.body.error().Message(),
            "error: http: response body too large, response limit is set to: 1000");
}

}  // namespace
}  // namespace tarnix::plugin
