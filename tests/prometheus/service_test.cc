// The library service in process: routing of resource calls, the pass-through with compressed
// replies, streamed search, suggestions building, the health check against canned servers, and
// the request counter.
#include "prometheus/service.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net_error.h"
#include "config/config.h"
#include "httpclient/test_server.h"
#include "log/log.h"
#include "prometheus/instrumentation/request_counter.h"
#include "prometheus/resource/gzip_body.h"
#include "prometheus/resource/suggestions.h"

namespace tarnix::prometheus {
namespace {

using backend::CallResourceRequest;
using backend::CallResourceResponse;
using tarnix::testing::Reply;
using tarnix::testing::ServerRequest;
using tarnix::testing::TestServer;

// The id is also worked into the uid, so contexts with different ids describe different data
// sources. The host configuration is left empty, so no setting of the host influences these tests.
config::PluginContext Context(const std::string& url, const std::string& json = "{}",
                              int64_t id = 1) {
  auto ds = std::make_shared<config::DataSourceInstanceSettings>();
  ds->id = id;
  ds->uid = "uid-" + std::to_string(id);
  ds->name = "prom";
  ds->url = url;
  ds->json_data = json;
  config::PluginContext pc;
  pc.org_id = 1;
  pc.plugin_id = "orvella-tarnix-datasource";
  pc.data_source_instance_settings = ds;
  pc.orvella_config = config::OrvellaCfg(config::ConfigMap{});
  return pc;
}

// Collects what the service sends to the host.
struct Sent {
  // The sender's lambda captures this, so a Sent must stay where it was created: the sender of a
  // copy would still append to the replies of the original.
  std::vector<CallResourceResponse> replies;
  backend::CallResourceResponseSenderFunc sender{[this](const CallResourceResponse& r) {
    // Keeps a copy of each reply in the order of arrival, which lets the tests check that the
    // headers come before the chunks.
    replies.push_back(r);
    // An empty error means success and lets the service carry on sending.
    return base::Error();
  }};
};

// The url is just the path, without a query string; tests add headers to the returned request
// themselves where they need them.
CallResourceRequest Resource(const config::PluginContext& pc, const std::string& path,
                             const std::string& method = "GET", const std::string& body = "") {
  CallResourceRequest req;
  req.plugin_context = pc;
  req.path = path;
  req.method = method;
  req.url = path;
  req.body = body;
  return req;
}

ServiceSharedPtr NewService() { return Service::New(nullptr, log::NewLogger("logger", "test")); }

// Compresses in a single call. The window_bits argument also selects the wrapper in zlib: adding
// 16 writes a gzip header and trailer, and a negative value writes bare deflate data with neither.
std::string Deflate(const std::string& in, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size for this stream, so one call with Z_FINISH is enough
  // and no loop for more output is needed.
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  // zlib's input pointer is not const by default, hence the cast; deflate reads from it and does
  // not write to it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case, so it is cut to the bytes really written. Left in
  // place, the zero bytes would follow the compressed data.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
std::string Gzip(const std::string& in) { return Deflate(in, 16 + MAX_WBITS); }
// The form sent for the encoding "deflate" in the pass-through test: no zlib header and no
// checksum.
std::string RawDeflate(const std::string& in) { return Deflate(in, -MAX_WBITS); }
std::string Brotli(const std::string& in) {
  // The size goes in as the capacity of the buffer and comes back as the number of bytes written,
  // so the string is resized after the call.
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Compared byte for byte with what reaches the host, so a pass-through that parsed the JSON and
// wrote it out differently would fail.
const std::string kLabels = R"({"status":"success","data":["__name__","job","zone"]})";

TEST(ServiceResourceTest, PassThroughDecodesRepliesAndKeepsStatusAndHeaders) {
  struct Case {
    std::string encoding;
    std::string body;  // as sent
    int status;
    std::string error;  // of the call; empty when it succeeds
  };
  // The 500 case shows that an upstream error status is still a successful call whose body is
  // decoded like any other. The unknown encoding is the one case in which the call itself fails.
  const Case cases[] = {
      {"", kLabels, 200, ""},
      {"gzip", Gzip(kLabels), 200, ""},
      {"deflate", RawDeflate(kLabels), 200, ""},
      {"br", Brotli(kLabels), 200, ""},
      {"gzip", Gzip(kLabels), 500, ""},
      {"zstd", kLabels, 200, "unexpected encoding type \"zstd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding + " " + std::to_string(c.status));
    TestServer server([&](const ServerRequest&) {
      Reply r;
      r.status = c.status;
      r.headers = {{"Content-Type", "application/json"}, {"X-Upstream", "kept"}};
      // An empty encoding sends no Content-Encoding header at all, which differs from sending the
      // header with an empty value.
      if (!c.encoding.empty()) r.headers.emplace_back("Content-Encoding", c.encoding);
      r.body = c.body;
      // Chunked framing makes the upstream reply carry a Transfer-Encoding header, which gives the
      // later check for its absence something to prove.
      r.framing = Reply::Framing::kChunked;
      return r;
    });
    auto service = NewService();
    Sent sent;
    auto req = Resource(Context(server.url()), "api/v1/labels");
    // The value of this request header has to come back as Cache-Control, while the reply's own
    // X-Orvella-Cache turns into "y".
    req.headers["X-Orvella-Cache"] = {"max-age=60"};
    req.headers["Accept-Encoding"] = {c.encoding.empty() ? "identity" : c.encoding};
    base::Error err = service->CallResource(base::Context(), req, sent.sender);
    if (!c.error.empty()) {
      EXPECT_EQ(err.Message(), c.error);
      // A reply that cannot be decoded must not be forwarded in part: the error is returned and
      // the host is sent nothing.
      EXPECT_TRUE(sent.replies.empty());
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.Message();
    ASSERT_EQ(sent.replies.size(), 1u);
    const CallResourceResponse& r = sent.replies[0];
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, kLabels);
    // The host receives the decoded body, so headers that describe the encoded form or its framing
    // would be wrong for it.
    EXPECT_EQ(r.headers.count("Content-Encoding"), 0u);
    EXPECT_EQ(r.headers.count("Content-Length"), 0u);
    EXPECT_EQ(r.headers.count("Transfer-Encoding"), 0u);
    EXPECT_EQ(r.headers.at("X-Upstream"), std::vector<std::string>{"kept"});
    EXPECT_EQ(r.headers.at("X-Orvella-Cache"), std::vector<std::string>{"y"});
    EXPECT_EQ(r.headers.at("Cache-Control"), std::vector<std::string>{"max-age=60"});
    // The caller's Accept-Encoding goes upstream unchanged, even for an encoding that the service
    // cannot decode.
    EXPECT_EQ(server.last().Header("Accept-Encoding"),
              c.encoding.empty() ? "identity" : c.encoding);
  }
}

// Which resource operation serves a path.
TEST(ServiceResourceTest, Routing) {
  // The reply's content hardly matters here; the path recorded by the server shows which operation
  // handled the call.
  TestServer server([](const ServerRequest& r) {
    Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = "{\"path\":\"" + r.path + "\"}";
    return reply;
  });
  auto service = NewService();
  struct Case {
    std::string path;
    std::string upstream_path;
    bool streamed;
  };
  // A search path is streamed with or without its leading slash, but needs a part after "search/";
  // plain "api/v1/search" is passed through. The name "suggestions" matches in either case of its
  // first letter, yet with a leading slash it is passed through as an ordinary path.
  const Case cases[] = {
      {"/api/v1/search/metrics", "/api/v1/search/metrics", true},
      {"api/v1/search/metrics", "/api/v1/search/metrics", true},
      {"api/v1/search", "/api/v1/search", false},
      {"Suggestions", "/api/v1/labels", false},
      {"suggestions", "/api/v1/labels", false},
      {"/suggestions", "/suggestions", false},
      {"api/v1/labels", "/api/v1/labels", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Sent sent;
    // The body "{}" is a valid suggestions request without a label name, which is why those cases
    // end up at the labels path.
    base::Error err = service->CallResource(
        base::Context(), Resource(Context(server.url()), c.path, "POST", "{}"), sent.sender);
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(server.last().path, c.upstream_path);
    ASSERT_FALSE(sent.replies.empty());
    if (c.streamed) {
      // The caller set no Accept-Encoding, so the search operation asks for gzip by itself.
      EXPECT_EQ(server.last().Header("Accept-Encoding"), "gzip");
      EXPECT_EQ(sent.replies[0].headers.at("Content-Type"),
                std::vector<std::string>{"application/x-ndjson; charset=utf-8"});
      // The first reply of a stream carries the status and headers; the data follows in later
      // replies.
      EXPECT_TRUE(sent.replies[0].body.empty());
    } else {
      EXPECT_EQ(sent.replies.size(), 1u);
    }
    // Picks the two suggestions cases, since the last case reaches the same upstream path by
    // pass-through and keeps its POST.
    if (c.upstream_path == "/api/v1/labels" && c.path != "api/v1/labels") {
      // The suggestions lookup goes by GET although the method is POST.
      EXPECT_EQ(server.last().method, "GET");
      EXPECT_EQ(server.last().body, "");
    }
  }
}

TEST(ServiceResourceTest, SearchRepliesAreStreamedInBoundedChunks) {
  struct Case {
    int64_t size;
    bool gzip;
    int status;
    size_t want_body;  // bytes that reach the host
  };
  // The 3 MiB success shows that the 1 MiB cut is confined to error replies. The empty body shows
  // that a reply with the headers is sent even when no data follows.
  const Case cases[] = {
      {40000, false, 200, 40000},
      {40000, true, 200, 40000},
      {3 * 1024 * 1024, false, 200, 3 * 1024 * 1024},
      {2 * 1024 * 1024, false, 500, 1048576},  // error replies are cut at 1 MiB
      {0, false, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.gzip ? " gzip" : "") + " " + std::to_string(c.status));
    std::string body;
    // Each byte is computed from its index, and the whole text is compared further down, not just
    // its length.
    for (int64_t i = 0; i < c.size; ++i) body.push_back(testing::GeneratedByte(i));
    TestServer server([&](const ServerRequest&) {
      Reply r;
      r.status = c.status;
      r.headers = {{"Content-Type", "application/json"}};
      r.body = body;
      // The server does the compressing, so the local body stays plain and can be compared
      // directly with what the host received.
      r.gzip = c.gzip;
      r.framing = Reply::Framing::kChunked;
      r.chunk_size = 10000;
      return r;
    });
    Sent sent;
    base::Error err = NewService()->CallResource(
        base::Context(), Resource(Context(server.url()), "api/v1/search/x"), sent.sender);
    ASSERT_TRUE(err.ok()) << err.Message();
    ASSERT_FALSE(sent.replies.empty());
    std::string got;
    if (c.status == 200) {
      EXPECT_EQ(sent.replies[0].status, 200);
      EXPECT_TRUE(sent.replies[0].body.empty());
      // Starts at 1 because reply 0 holds the headers. For the empty body there are no further
      // replies and the loop does not run.
      for (size_t i = 1; i < sent.replies.size(); ++i) {
        EXPECT_LE(sent.replies[i].body.size(), resource::kSearchChunkSize);
        EXPECT_FALSE(sent.replies[i].body.empty());
        got += sent.replies[i].body;
      }
    } else {
      // An error reply is not streamed: status and body arrive together in a single reply.
      ASSERT_EQ(sent.replies.size(), 1u);
      EXPECT_EQ(sent.replies[0].status, c.status);
      got = sent.replies[0].body;
    }
    // The size is checked first so that a cut in the wrong place shows up as a plain number; for
    // the error case 1048576 of the 2097152 bytes must remain.
    EXPECT_EQ(got.size(), c.want_body);
    EXPECT_EQ(got, body.substr(0, c.want_body));
    EXPECT_EQ(sent.replies[0].headers.count("Content-Encoding"), 0u);
  }
}

TEST(ServiceResourceTest, SearchFailures) {
  // A gzip reply that is not gzip, a refused connection, a sender that fails.
  TestServer bad_gzip([](const ServerRequest&) {
    Reply r;
    r.headers = {{"Content-Encoding", "gzip"}};
    // The header promises gzip but the body is plain text, so the failure arises while the reader
    // is being set up, before any data is decoded.
    r.body = "plain text";
    return r;
  });
  Sent sent;
  base::Error err = NewService()->CallResource(
      base::Context(), Resource(Context(bad_gzip.url()), "api/v1/search/x"), sent.sender);
  EXPECT_EQ(err.Message(), "error creating gzip reader for search response: gzip: invalid header");

  std::string refused_url;
  {
    // The server lives just long enough to supply a loopback URL. Once the block ends it is gone,
    // so a connection to that address should be refused.
    TestServer gone([](const ServerRequest&) { return Reply{}; });
    refused_url = gone.url();
  }
  err = NewService()->CallResource(base::Context(),
                                   Resource(Context(refused_url), "api/v1/search/x"), sent.sender);
  // Only the prefix is compared, because the text of the connection error follows it.
  EXPECT_EQ(err.Message().rfind("error querying search resource: ", 0), 0u) << err.Message();

  TestServer ok([](const ServerRequest&) {
    Reply r;
    r.body = std::string(50000, 'x');
    return r;
  });
  int calls = 0;
  backend::CallResourceResponseSenderFunc failing([&](const CallResourceResponse&) {
    // The first call, which carries the headers, succeeds and the second, with the first data,
    // fails.
    return ++calls == 2 ? errors::New("host went away") : base::Error();
  });
  err = NewService()->CallResource(base::Context(), Resource(Context(ok.url()), "api/v1/search/x"),
                                   failing);
  EXPECT_EQ(err.Message(), "host went away");
  // The sender's error comes back unchanged and ends the stream: there is no third call.
  EXPECT_EQ(calls, 2);
}

TEST(GzipBodyTest, HeaderErrorsAndMembers) {
  struct Case {
    std::string name, data, want, error;
  };
  // A gzip stream may consist of several members in a row, and a reader has to continue into the
  // next one and return their contents joined.
  std::string two = Gzip("first ") + Gzip("second");
  // A source with no bytes at all gives "EOF", while one that ends inside the header or the data
  // gives "unexpected EOF". The gzip header written here is 10 bytes long, so 5 bytes cut it in
  // half, and 15 bytes keep it whole with 5 bytes of compressed data.
  const Case cases[] = {
      {"empty", "", "", "EOF"},
      {"cut header", Gzip("x").substr(0, 5), "", "unexpected EOF"},
      {"not gzip", "hello world, plain", "", "gzip: invalid header"},
      {"two members", two, "first second", ""},
      {"cut data", Gzip(std::string(1000, 'a')).substr(0, 15), "", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = resource::NewGzipBody(httpclient::StringBody(c.data));
    // The header is read when the body is created, so header errors appear here, whereas damage
    // after the header appears when reading. The cut data case must get past this point to reach
    // the second check.
    if (!body.ok()) {
      EXPECT_EQ(body.error().Message(), c.error);
      continue;
    }
    auto all = httpclient::ReadAll(**body);
    if (c.error.empty()) {
      // Fatal, because the next line reads the result.
      ASSERT_TRUE(all.ok()) << all.error().Message();
      EXPECT_EQ(*all, c.want);
    } else {
      ASSERT_FALSE(all.ok());
      EXPECT_EQ(all.error().Message(), c.error);
    }
  }
}

TEST(SuggestionsTest, LookupPathsAndSelectors) {
  auto logger = log::NewLogger("logger", "test");
  struct Case {
    std::string body;
    std::string url;
  };
  // Each expression is reduced to its metric selectors, and the filters are added to each of them:
  // the rate() query loses its function and range and gains env="prod". In the third case "up{"
  // does not parse and is skipped, "b + a" yields two selectors, and the second a is dropped as a
  // duplicate.
  const Case cases[] = {
      {R"j({"labelName":"job","queries":["rate(http_requests_total[$__rate_interval])","up"],
          "adhocFilters":[{"key":"env","operator":"equals","value":"prod"}]})j",
       "/api/v1/label/job/values?match%5B%5D=http_requests_total%7Benv%3D%22prod%22%7D&"
       "match%5B%5D=up%7Benv%3D%22prod%22%7D"},
      {"{}", "/api/v1/labels?"},
      {R"({"queries":["up{", "b + a", "a"]})", "/api/v1/labels?match%5B%5D=a&match%5B%5D=b"},
      // A name that is not a classic identifier is written quoted, as the printer writes it.
      {R"({"queries":["{__name__=~\"node_.*\"}"],"start":"1","end":"2","limit":5})",
       "/api/v1/labels?end=2&limit=5&match%5B%5D=%7B%22node_.%2A%22%7D&start=1"},
      {R"({"labelName":"a/b c","limit":0,
          "scopes":[{"key":"job","operator":"one-of","values":["x","y"]}]})",
       "/api/v1/label/a%2Fb%20c/values?match%5B%5D=%7Bjob%3D~%22x%7Cy%22%7D"},
  };
  // The URLs are compared whole, so the order of parameters counts: they are sorted by name, as in
  // end, limit, match, start, and the selectors are sorted among themselves. A limit of 0 is left
  // out, and a label name is escaped as one path segment, so "a/b c" becomes a%2Fb%20c.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto req = resource::ParseSuggestionRequest(c.body);
    ASSERT_TRUE(req.ok()) << req.error().Message();
    auto lookup = resource::BuildSuggestionLookup(*req, *logger);
    ASSERT_TRUE(lookup.ok()) << lookup.error().Message();
    EXPECT_EQ(lookup->url, c.url);
  }
  // The operator "like" is accepted while parsing and rejected when the filters are turned into
  // matchers, so the error has to come from the second step.
  auto bad =
      resource::ParseSuggestionRequest(R"({"adhocFilters":[{"key":"a","operator":"like"}]})");
  ASSERT_TRUE(bad.ok());
  auto lookup = resource::BuildSuggestionLookup(*bad, *logger);
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(lookup.error().Message().rfind("error converting filters to matchers: ", 0), 0u)
      << lookup.error().Message();
}

// The health check against servers that fail in the ways a real one may.
TEST(ServiceHealthTest, MessagesAndFlavour) {
  // An empty message means that the text is not compared in that case; status and details are
  // compared in each one.
  struct Case {
    std::string name;
    int query_status;
    std::string query_body;
    int buildinfo_status;
    std::string buildinfo_body;
    backend::HealthStatus status;
    std::string message;
    std::string details;
  };
  const std::string ok_query =
      R"({"status":"success","data":{"resultType":"scalar","result":[4,"2"]}})";
  // An empty features object is read as plain Prometheus with the ruler API off.
  const std::string plain = R"({"status":"success","data":{"version":"2.42.0","features":{}}})";
  // A features object with entries marks the other flavour, and the text "true" for
  // ruler_config_api becomes the boolean rulerApiEnabled in the details.
  const std::string halvane =
      R"({"status":"success","data":{"version":"2.9.1","features":{"ruler_config_api":"true"}}})";
  const std::string prom_details =
      R"({"application":"Prometheus","features":{"rulerApiEnabled":false}})";
  const std::string halvane_details =
      R"({"application":"Halvane","features":{"rulerApiEnabled":true}})";
  // The outcome of the query and the build information are kept apart: with a 404 in place of the
  // build information the message is still the one for status 401, and just the details are empty.
  // Build information that does not parse leaves them empty as well.
  const Case cases[] = {
      {"401", 401, "denied", 200, plain, backend::HealthStatus::kError,
       "401 Unauthorized - There was an error returned querying the Prometheus API.", prom_details},
      {"halvane with failing query", 500, "boom", 200, halvane, backend::HealthStatus::kError, "",
       halvane_details},
      {"no build info", 401, "", 404, "", backend::HealthStatus::kError,
       "401 Unauthorized - There was an error returned querying the Prometheus API.", ""},
      {"bad build info", 401, "", 200, "{nope", backend::HealthStatus::kError, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const ServerRequest& r) {
      Reply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      // The check sends two kinds of request; whatever is not the query is answered with the build
      // information.
      if (r.path == "/api/v1/query") {
        reply.status = c.query_status;
        reply.body = c.query_body;
      } else {
        reply.status = c.buildinfo_status;
        reply.body = c.buildinfo_body;
      }
      return reply;
    });
    backend::CheckHealthRequest req;
    req.plugin_context = Context(server.url());
    auto res = NewService()->CheckHealth(base::Context(), req);
    // An unhealthy data source is not an error of the call: the result is present and its status
    // field tells the failure.
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, c.status);
    if (!c.message.empty()) {
      EXPECT_EQ(res->message, c.message);
    }
    EXPECT_EQ(res->json_details, c.details);
    // The health query: an instant query of 1+1 at 4 s after the epoch.
    bool saw_query = false;
    // Looks through the recorded requests instead of the last one, because the build information
    // request also reaches this server.
    for (const auto& r : server.recorded()) {
      if (r.path != "/api/v1/query") continue;
      saw_query = true;
      EXPECT_EQ(r.method, "POST");
      // The plus sign must be escaped as %2B, since a bare plus in a form body stands for a space.
      EXPECT_NE(r.body.find("query=1%2B1"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("time=4"), std::string::npos) << r.body;
    }
    // Without this flag the loop would pass even if no health query had been sent at all.
    EXPECT_TRUE(saw_query);
  }

  // Unreachable: the transport error first, no details.
  std::string refused_url;
  {
    // As in the search test, the server is destroyed at once and just its address is kept, so that
    // the connection is refused.
    TestServer gone([](const ServerRequest&) { return Reply{}; });
    refused_url = gone.url();
  }
  backend::CheckHealthRequest req;
  req.plugin_context = Context(refused_url);
  auto res = NewService()->CheckHealth(base::Context(), req);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, backend::HealthStatus::kError);
  EXPECT_NE(res->message.find("connection refused"), std::string::npos) << res->message;
  EXPECT_NE(res->message.find(" - There was an error returned querying the Prometheus API."),
            std::string::npos);
  EXPECT_EQ(res->json_details, "");

  // An instance that cannot be built.
  req.plugin_context = Context(refused_url, R"({"httpMethod":"PUT"})", 2);
  // The method PUT is rejected while the transport options are built, so the message names that
  // step and not the refused connection.
  res = NewService()->CheckHealth(base::Context(), req);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, backend::HealthStatus::kError);
  EXPECT_EQ(res->message.rfind("error creating transport options: ", 0), 0u) << res->message;
  EXPECT_NE(res->message.find(" - error getting datasource info"), std::string::npos);
}

TEST(ServiceHealthTest, BuildInfoAndHeuristics) {
  struct Case {
    int status;
    std::string body;
    std::string error;
    std::string application;
  };
  // A non-empty features object alone decides for Halvane, even without a version. A 404 has a
  // message of its own, apart from other unexpected statuses. The feature value 1 fails to decode
  // because a number stands where the other replies have strings.
  const Case cases[] = {
      {200, R"({"status":"success","data":{"version":"2.42.0","goVersion":"go1.19"}})", "",
       "Prometheus"},
      {200, R"({"status":"success","data":{"features":{"a":"b"}}})", "", "Halvane"},
      {404, "", "no build info", ""},
      {503, "", "unexpected response 503", ""},
      {200, R"({"data":{"features":{"a":1}}})", "failed to unmarshal JSON: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TestServer server([&](const ServerRequest&) {
      Reply r;
      r.status = c.status;
      r.body = c.body;
      return r;
    });
    auto service = NewService();
    auto info = service->GetBuildInfo(base::Context(), {Context(server.url())});
    // Checked before GetHeuristics is called, because that call could replace the server's last
    // request.
    EXPECT_EQ(server.last().method, "GET");
    EXPECT_EQ(server.last().path, "/api/v1/status/buildinfo");
    auto heuristics = service->GetHeuristics(base::Context(), {Context(server.url())});
    if (c.error.empty()) {
      ASSERT_TRUE(info.ok()) << info.error().Message();
      ASSERT_TRUE(heuristics.ok());
      EXPECT_EQ(heuristics->application, c.application);
    } else {
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.error().Message().rfind(c.error, 0), 0u) << info.error().Message();
      ASSERT_FALSE(heuristics.ok());
      // The heuristics rest on the build information: they fail whenever it fails and repeat its
      // text behind their own prefix.
      EXPECT_EQ(heuristics.error().Message(), "failed to get buildinfo: " + info.error().Message());
    }
  }
}

TEST(RequestCounterTest, ErrorSourceOfQueryDataOutcomes) {
  // Turns pairs of status and failed flag into a response with the entries Q0, Q1 and so on. A set
  // flag adds an error without touching the status.
  auto with = [](std::vector<std::pair<int, bool>> statuses) {
    backend::QueryDataResponse res;
    int i = 0;
    for (auto [status, failed] : statuses) {
      backend::DataResponse r;
      r.status = status;
      if (failed) r.error = errors::New("x");
      res.responses["Q" + std::to_string(i++)] = std::move(r);
    }
    return res;
  };
  struct Case {
    std::vector<std::pair<int, bool>> statuses;
    std::string want;
  };
  // With mixed outcomes "plugin" outranks "database", which outranks "external". The pair 401 and
  // 503 is listed in both orders to show that the position does not matter. A status of 0 counts
  // as no failure, while an error beside a status of 200 still counts as "plugin".
  const Case cases[] = {
      {{{200, false}, {503, false}}, "database"},
      {{{200, false}, {401, false}}, "external"},
      {{{404, false}, {503, false}}, "plugin"},
      {{{503, false}, {401, false}}, "database"},
      {{{401, false}, {503, false}}, "database"},
      {{{200, false}, {0, false}}, "none"},
      {{{200, false}, {200, true}}, "plugin"},
      {{{407, false}, {402, false}}, "external"},
      {{}, "none"},
  };
  for (const Case& c : cases) {
    auto res = with(c.statuses);
    EXPECT_EQ(instrumentation::QueryDataErrorSource(&res, base::Error()), c.want);
  }
  // When the call itself failed there may be no response, so the null pointer must be accepted and
  // the error alone decides.
  EXPECT_EQ(instrumentation::QueryDataErrorSource(nullptr, errors::New("x")), "plugin");

  // No queries: the error, an empty response, and one count of status error, source plugin.
  auto counter = instrumentation::RequestCounter()->WithLabelValues("queryData", "error", "plugin");
  // The counter is reached through a global function and outlives a single service, so the test
  // compares the difference, not the absolute value.
  double before = counter->Value();
  backend::QueryDataRequest req;
  // The address does not matter here: the expected error is about the request, which holds no
  // queries.
  req.plugin_context = Context("http://127.0.0.1:1");
  auto res = NewService()->QueryData(base::Context(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "query contains no queries");
  EXPECT_EQ(counter->Value(), before + 1);
}

}  // namespace
}  // namespace tarnix::prometheus
