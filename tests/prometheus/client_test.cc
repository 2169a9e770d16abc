// The Prometheus API client against a loopback HTTP server: the shapes of range, instant,
// exemplar and resource requests for both methods, the two middlewares, the transport options,
// and the decoding of compressed bodies.
#include "prometheus/client/client.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <string>

#include "httpclient/provider.h"
#include "httpclient/test_server.h"

namespace tarnix::prometheus::client {
namespace {

using tarnix::testing::Reply;
using tarnix::testing::ServerRequest;
using tarnix::testing::TestServer;

// Sends requests through a real HTTP client to the fixture's loopback server and compares what
// that server received, so the request assertions describe the wire rather than internal state.
// RangeQuery supplies the shared query and PlainClient the transport; Send joins them, runs one
// call and returns the last request the server saw. Tests that expect a failed or locally answered
// call build the Client themselves and look at the server's request count. The later tests call
// the transport, settings, decoding and tracing functions directly, with no server behind them.
models::Query RangeQuery() {
  models::Query q;
  q.expr = "rate(x[5m])";
  q.step = std::chrono::milliseconds(1500);
  q.start = base::FromUnixNanos(1700000001LL * 1000000000);  // a multiple of 1.5 s
  // The end lies 299.25 s after the start, which is 199.5 steps. Aligned down it becomes start +
  // 199 * 1.5 s = 1700000299.5, while an instant query keeps 1700000300.25.
  q.end = base::FromUnixNanos(1700000300LL * 1000000000 + 250000000);
  q.ref_id = "A";
  // The flag stays set for instant and exemplar calls too, so these tests show that the endpoint
  // follows from the method called on the client and not from this field.
  q.range_query = true;
  return q;
}

// Uses EXPECT because the fatal ASSERT form returns without a value and so does not compile in a
// function that returns one. Even an empty list is assigned, so the middleware option is set
// rather than left at its default.
httpclient::ClientSharedPtr PlainClient(httpclient::MiddlewareList middlewares = {}) {
  httpclient::Options opts;
  opts.middlewares = std::move(middlewares);
  auto c = httpclient::New(opts);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return std::move(c).value();
}

// GoogleTest builds a new fixture object for each test, so the server's request count starts fresh
// and can be compared with exact numbers such as 0 or 1.
class ClientTest : public ::testing::Test {
 protected:
  // The status is left at the default of Reply, which the GET half of
  // ForceHttpGetAnswersPostLocally sees as 200.
  TestServer server_{[](const ServerRequest&) {
    Reply r;
    r.body = "{}";
    return r;
  }};

  // The status and content of the response are not checked here. When the call fails before
  // anything is sent, last() does not describe this call, so the failed EXPECT is the message to
  // read first.
  ServerRequest Send(
      const std::string& method, const std::string& base_path,
      const std::function<base::Result<httpclient::ResponsePtr>(const Client&)>& call,
      httpclient::MiddlewareList middlewares = {}, std::string timeout = "") {
    // The base path is appended as plain text, so a case may add a query to it, as in
    // "/prom/?x=1&start=9".
    Client c(PlainClient(std::move(middlewares)), method, server_.url() + base_path,
             std::move(timeout));
    auto res = call(c);
    EXPECT_TRUE(res.ok()) << res.error().Message();
    // EXPECT does not leave the function, so the result is tested again before it is dereferenced.
    // The body is closed unread because only the request matters.
    if (res.ok()) (void)(*res)->body->Close();
    return server_.last();
  }
};

// One row is one call. The expected parameters stand in want_body for both methods, and the loop
// compares them with the body for POST and with the query string for GET. Keys are expected in
// sorted order.
TEST_F(ClientTest, QueryRequestShapes) {
  const base::Context ctx;
  const models::Query q = RangeQuery();
  struct Case {
    const char* name;
    std::string method;
    std::string base_path;
    std::string timeout;
    int kind;  // 0 range, 1 instant, 2 exemplar
    std::string want_method;
    std::string want_path;
    std::string want_query;
    std::string want_body;
  } cases[] = {
      // The range is aligned to the step: the start is a multiple of 1.5 s, the end is cut down.
      {"post range", "POST", "", "30s", 0, "POST", "/api/v1/query_range", "",
       "end=1700000299.5&query=rate%28x%5B5m%5D%29&start=1700000001&step=1.5&timeout=30s"},
      {"get range keeps base query", "GET", "/prom/?x=1&start=9", "", 0, "GET",
       "/prom/api/v1/query_range", "",
       "end=1700000299.5&query=rate%28x%5B5m%5D%29&start=1700000001&step=1.5&x=1"},
      {"post instant uses unaligned end", "POST", "/prom", "1m", 1, "POST", "/prom/api/v1/query",
       "", "query=rate%28x%5B5m%5D%29&time=1700000300.25&timeout=1m"},
      {"get exemplars without timeout", "GET", "/a/../b//", "1m", 2, "GET",
       "/b/api/v1/query_exemplars", "",
       "end=1700000299.5&query=rate%28x%5B5m%5D%29&start=1700000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRequest got = Send(
        c.method, c.base_path,
        [&](const Client& client) {
          if (c.kind == 0) return client.QueryRange(ctx, q);
          if (c.kind == 1) return client.QueryInstant(ctx, q);
          return client.QueryExemplars(ctx, q);
        },
        {}, c.timeout);
    EXPECT_EQ(got.method, c.want_method);
    // The path is cleaned while joining: "/a/../b//" arrives as /b before the endpoint, and the
    // trailing slash of "/prom/" does not produce a double slash.
    EXPECT_EQ(got.path, c.want_path);
    if (c.want_method == "POST") {
      EXPECT_EQ(got.body, c.want_body);
      EXPECT_EQ(got.query, "");
      // A server takes form parameters from a body only when this content type announces them.
      EXPECT_EQ(got.Header("Content-Type"), "application/x-www-form-urlencoded");
      // The resend marker is never written on the wire.
      EXPECT_FALSE(got.HasHeader("Idempotency-Key"));
    } else {
      // In the second row start=9 from the base URL gives way to the start of the query, while
      // x=1, which no query parameter claims, is kept. The exemplar row sets a timeout of 1m yet
      // expects neither timeout nor step.
      EXPECT_EQ(got.query, c.want_body);
      EXPECT_EQ(got.body, "");
    }
  }
}

// Trailing zeros are dropped, and the decimal point with them. The sign belongs to the whole
// value: -1500000000 ns is "-1.5", not -2 with a positive fraction.
TEST(ClientFormatTest, SecondsAndSteps) {
  EXPECT_EQ(FormatUnixSeconds(base::FromUnixNanos(1700000000LL * 1000000000)), "1700000000");
  EXPECT_EQ(FormatUnixSeconds(base::FromUnixNanos(1700000000LL * 1000000000 + 500000000)),
            "1700000000.5");
  EXPECT_EQ(FormatUnixSeconds(base::FromUnixNanos(-1500000000)), "-1.5");
  EXPECT_EQ(FormatStepSeconds(std::chrono::seconds(20)), "20");
  EXPECT_EQ(FormatStepSeconds(std::chrono::milliseconds(500)), "0.5");
  EXPECT_EQ(FormatStepSeconds(std::chrono::hours(1)), "3600");
  // A base URL without a path gives the endpoint below the root; a relative one fails.
  EXPECT_EQ(JoinURL("http://h:1", "api/v1/query")->String(), "http://h:1/api/v1/query");
  EXPECT_EQ(JoinURL("http://h:1/a/", "api/v1/query")->String(), "http://h:1/a/api/v1/query");
  EXPECT_FALSE(JoinURL("not a url", "api").ok());
  // "%zz" is not a valid percent escape, so the base cannot be parsed although its scheme and host
  // are fine.
  EXPECT_FALSE(JoinURL("http://h:1/%zz", "api").ok());
}

// The bracket of the IPv6 host is not closed. The constructor takes the text without reporting
// anything, so the error first appears in the result of the query call.
TEST_F(ClientTest, InvalidBaseURLFailsBeforeSending) {
  Client c(PlainClient(), "POST", "http://[::1", "");
  auto res = c.QueryRange(base::Context(), RangeQuery());
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(server_.requests(), 0);
}

// Two methods meet here: the one the client is configured with and the one of the incoming
// request. POST goes out only when both are POST; the other combinations in the table become GET.
TEST_F(ClientTest, ResourceRequests) {
  struct Case {
    const char* name;
    std::string client_method;
    std::string host_method;
    std::string url;
    std::string body;
    std::string want_method;
    std::string want_query;
    std::string want_body;
  } cases[] = {
      // With method GET the client never sends POST: body parameters join the query string.
      {"post becomes get", "GET", "POST", "/api/v1/series?match%5B%5D=up&b=1", "match%5B%5D=x&a=2",
       "GET", "a=2&b=1&match%5B%5D=up&match%5B%5D=x", ""},
      {"unparsable body is ignored", "GET", "POST", "/api/v1/labels?z=1", "a=%zz", "GET", "z=1",
       ""},
      {"host get stays get", "POST", "GET", "/api/v1/labels?start=1", "", "GET", "start=1", ""},
      {"post passes body and raw query", "POST", "POST", "/api/v1/labels?b=2&a=1", "x=1", "POST",
       "b=2&a=1", "x=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend::CallResourceRequest req;
    req.method = c.host_method;
    req.url = c.url;
    // Takes the text between the leading slash and the '?'. For "/api/v1/labels?z=1" the '?' is at
    // 14, so 13 characters from index 1 give "api/v1/labels". The URLs in this table all contain a
    // '?', which this length needs.
    req.path = c.url.substr(1, c.url.find('?') - 1);
    req.body = c.body;
    req.headers["accept-encoding"] = {"gzip", "br"};
    ServerRequest got = Send(c.client_method, "/base", [&](const Client& client) {
      return client.QueryResource(base::Context(), req);
    });
    EXPECT_EQ(got.method, c.want_method);
    EXPECT_EQ(got.path, "/base/" + req.path);
    // Merged parameters are sorted by key, and for an equal key the value from the URL comes
    // before the one from the body, hence match[] up and then x. A passed-through POST keeps its
    // raw order b=2&a=1.
    EXPECT_EQ(got.query, c.want_query);
    EXPECT_EQ(got.body, c.want_body);
    // The header was given under a lower-case name with the values gzip and br; looked up by its
    // usual spelling, it yields gzip.
    EXPECT_EQ(got.Header("Accept-Encoding"), "gzip");
  }
}

TEST_F(ClientTest, CustomQueryParameters) {
  struct Case {
    const char* name;
    std::string params;
    double warn = 0;
    double err = 0;
    bool stats = false;
    std::string path;  // resource path with query
    std::string want_query;
  } cases[] = {
      {"appended after existing values", "a=1&a=2", 0, 0, false, "/api/v1/labels?a=0",
       "a=0&a=1&a=2"},
      {"stats on query endpoint", "", 0, 0, true, "/api/v1/query?q=1", "q=1&stats=all"},
      {"stats on range endpoint", "", 0, 0, true, "/api/v1/query_range", "stats=all"},
      {"no stats on labels", "", 0, 0, true, "/api/v1/labels", ""},
      {"thresholds", "", 1000000, 0.5, false, "/api/v1/query",
       "max_samples_processed_error_threshold=0.5&max_samples_processed_warning_threshold=1000000"},
      {"unparsable parameters skip everything", "a=%zz", 10, 0, true, "/api/v1/query?q=1", "q=1"},
      {"inactive", "", 0, 0, false, "/api/v1/query?b=1&a=2", "b=1&a=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::PromOptions opts;
    opts.custom_query_parameters = c.params;
    opts.max_samples_processed_warning_threshold = c.warn;
    opts.max_samples_processed_error_threshold = c.err;
    opts.query_stats_enabled = c.stats;
    backend::CallResourceRequest req;
    req.method = "GET";
    req.url = c.path;
    // Some rows have no query. For them npos as the length takes everything after the slash.
    req.path = c.path.substr(
        1, c.path.find('?') == std::string::npos ? std::string::npos : c.path.find('?') - 1);
    ServerRequest got =
        Send("POST", "",
             [&](const Client& client) { return client.QueryResource(base::Context(), req); },
             {CustomQueryParameters(opts, log::DefaultLogger())});
    // A threshold of 0 adds no parameter. In the row with "a=%zz" the warning threshold of 10 and
    // the statistics flag are dropped as well, yet the request still goes out. With nothing to
    // add, b=1&a=2 keeps its order.
    EXPECT_EQ(got.query, c.want_query);
  }
  // POST requests get the parameters in the URL, not the body.
  models::PromOptions opts;
  opts.custom_query_parameters = "tenant=t1";
  ServerRequest got =
      Send("POST", "",
           [&](const Client& client) { return client.QueryRange(base::Context(), RangeQuery()); },
           {CustomQueryParameters(opts, nullptr)});
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.query, "tenant=t1");
  EXPECT_EQ(got.body.find("tenant"), std::string::npos);
}

// The refusal is an ordinary response with status 405 and an empty, readable body, not an error
// result, so a caller has to look at the status to notice it.
TEST_F(ClientTest, ForceHttpGetAnswersPostLocally) {
  Client c(PlainClient({ForceHttpGet()}), "POST", server_.url(), "");
  auto res = c.QueryRange(base::Context(), RangeQuery());
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ((*res)->status_code, 405);
  EXPECT_EQ(httpclient::ReadAll(*(*res)->body).value(), "");
  EXPECT_EQ(server_.requests(), 0);
  // Every other method goes through.
  Client g(PlainClient({ForceHttpGet()}), "GET", server_.url(), "");
  auto ok = g.QueryRange(base::Context(), RangeQuery());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->status_code, 200);
  (void)(*ok)->body->Close();
  // Both clients share one server, so a count of 1 covers the GET alone.
  EXPECT_EQ(server_.requests(), 1);
}

TEST(TransportOptionsTest, MiddlewaresAndErrors) {
  // Lists the names in the order of the middlewares, so the comparisons pin the order as well as
  // the membership.
  auto names = [](const httpclient::Options& o) {
    std::vector<std::string> out;
    for (const auto& m : *o.middlewares) out.push_back(httpclient::NameOf(*m).value_or("?"));
    return out;
  };
  config::DataSourceInstanceSettings s;
  s.url = "http://127.0.0.1:9";
  // Surrounding blanks and lower case are accepted: " get " selects GET and so adds
  // force-http-get.
  s.json_data = R"({"httpMethod":" get "})";
  auto get = CreateTransportOptions(base::Context(), s, log::DefaultLogger());
  ASSERT_TRUE(get.ok()) << get.error().Message();
  EXPECT_EQ(names(*get),
            (std::vector<std::string>{"prom-custom-query-parameters", "force-http-get"}));
  EXPECT_TRUE(get->forward_http_headers);

  // Empty settings are accepted here and do not force GET, whereas GetJsonData rejects the same
  // empty text.
  s.json_data = "";
  auto post = CreateTransportOptions(base::Context(), s, log::DefaultLogger());
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(names(*post), (std::vector<std::string>{"prom-custom-query-parameters"}));

  s.json_data = R"({"httpMethod":"put"})";
  auto bad = CreateTransportOptions(base::Context(), s, log::DefaultLogger());
  ASSERT_FALSE(bad.ok());
  // The message shows "PUT" for the input "put", so the value is put in upper case before it is
  // checked.
  EXPECT_EQ(bad.error().Message(),
            "error reading settings: invalid httpMethod \"PUT\": must be GET or POST");

  s.json_data = "[1]";
  bad = CreateTransportOptions(base::Context(), s, log::DefaultLogger());
  ASSERT_FALSE(bad.ok());
  // A search with rfind from position 0 can match only at the start, so this is a prefix test that
  // leaves the wording of the underlying JSON error open.
  EXPECT_EQ(bad.error().Message().rfind("error getting HTTP options: ", 0), 0u)
      << bad.error().Message();
}

TEST(GetJsonDataTest, ObjectsOnly) {
  config::DataSourceInstanceSettings s;
  s.json_data = R"({"httpMethod":"GET","n":1.5,"o":{"a":[1]}})";
  auto j = GetJsonData(s);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["n"], 1.5);
  EXPECT_EQ((*j)["o"]["a"][0], 1);
  // "[1]" and the quoted string are valid JSON but not objects, so they must fail just like the
  // empty and the cut-off text.
  for (const char* bad : {"", "[1]", "{", "\"x\""}) {
    s.json_data = bad;
    auto r = GetJsonData(s);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message().rfind("error unmarshalling JSONData: ", 0), 0u) << bad;
  }
}

// The window bits choose the container: 16 + MAX_WBITS writes a gzip header and trailer, and a
// negative value writes a raw deflate stream with no wrapper.
std::string Gzip(const std::string& in, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // The 64 extra bytes leave room for the gzip header and trailer, so that a single deflate call
  // with Z_FINISH can complete.
  std::string out(compressBound(in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = in.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The size n goes both ways: it holds the capacity on entry and the compressed length on return,
// to which the string is then cut.
std::string Brotli(const std::string& in) {
  size_t n = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(n, '\0');
  BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

TEST(DecodeTest, Encodings) {
  std::string text;
  // Gives about 500 KB of repetitive text that compresses well, so a decoder that stopped after
  // one buffer of output would fail the comparison.
  for (int i = 0; i < 20000; ++i) text += "{\"status\":\"success\"," + std::to_string(i) + "}";
  struct Case {
    const char* encoding;
    std::string body;
    std::string want;        // when it succeeds
    std::string want_error;  // prefix, when it fails
  } cases[] = {
      {"", text, text, ""},
      {"gzip", Gzip(text, 16 + MAX_WBITS), text, ""},
      {"deflate", Gzip(text, -MAX_WBITS), text, ""},
      {"br", Brotli(text), text, ""},
      {"gzip", "not gzip at all", "", "gzip: invalid header"},
      {"gzip", Gzip(text, 16 + MAX_WBITS).substr(0, 100), "", "unexpected EOF"},
      {"br", Brotli(text).substr(0, 50), "", "unexpected EOF"},
      {"zstd", "x", "", "unexpected encoding type \"zstd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    auto body = httpclient::StringBody(c.body);
    // "deflate" stands for a raw stream here. The gzip body cut to 100 bytes still has a valid
    // header and so fails with an unexpected end, not as an invalid header.
    auto r = Decode(c.encoding, *body);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message().rfind(c.want_error, 0), 0u) << r.error().Message();
    }
  }
}

TEST(StartTraceTest, WithoutTracerChangesNothing) {
  base::Context ctx;
  // With no tracer the returned context keeps the span of the one passed in, and the returned end
  // function can still be called.
  auto [got, end] = StartTrace(ctx, nullptr, "x");
  EXPECT_EQ(tracing::SpanFromContext(got), tracing::SpanFromContext(ctx));
  end();
}

}  // namespace
}  // namespace tarnix::prometheus::client
