// The middleware contract, the default chain and its members, against the loopback server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/net_error.h"
#include "config/config.h"
#include "config/endpoint.h"
#include "config/error_source.h"
#include "config/useragent.h"
#include "httpclient/default_middlewares.h"
#include "httpclient/provider.h"
#include "httpclient/test_server.h"
#include "log/log.h"
#include "metrics/registry.h"
#include "tracing/propagation.h"
#include "tracing/sdk.h"
#include "tracing/trace.h"

namespace tarnix::httpclient {
namespace {

using testing::Reply;
using testing::ServerRequest;
using testing::TestServer;

// A middleware that appends its name to `trace` on the way in.
MiddlewareConstSharedPtr Recorder(std::string name, std::shared_ptr<std::vector<std::string>> trace,
                                  bool named = true) {
  // The lambdas hold `name`, `trace` and `next` by value because they run after Recorder has
  // returned. Pushing before next->RoundTrip makes the trace read from the outermost middleware
  // inwards.
  MiddlewareFunction fn = [name, trace](const Options&, RoundTripperSharedPtr next) {
    return MakeRoundTripper([name, trace, next](Request& req) {
      trace->push_back(name);
      return next->RoundTrip(req);
    });
  };
  return named ? NamedMiddlewareFunc(name, fn) : MakeMiddleware(fn);
}

RoundTripperSharedPtr OkTransport(std::shared_ptr<std::vector<std::string>> trace, int status = 200,
                                  std::string body = "ok") {
  // Ends a chain without a network. A null `trace` is allowed and records nothing; otherwise "T"
  // marks the point where the request has passed the middlewares.
  return MakeRoundTripper([trace, status, body](Request&) -> Result<ResponsePtr> {
    if (trace) trace->push_back("T");
    auto resp = std::make_unique<Response>();
    resp->status_code = status;
    resp->body = StringBody(body);
    resp->content_length = static_cast<int64_t>(body.size());
    return resp;
  });
}

TEST(CompositionTest, FirstIsOutermostAndNamesAreUnique) {
  auto trace = std::make_shared<std::vector<std::string>>();
  MiddlewareList list = {Recorder("A", trace), Recorder("B", trace), Recorder("C", trace)};
  Options opts;
  opts.middlewares = list;
  auto rt = RoundTripperFromMiddlewares(list, OkTransport(trace), opts);
  ASSERT_TRUE(rt.ok());
  Request req;
  ASSERT_TRUE((*rt)->RoundTrip(req).ok());
  // "T" comes last because a middleware records its name before it calls the next one.
  EXPECT_EQ(*trace, (std::vector<std::string>{"A", "B", "C", "T"}));

  auto final_rt = OkTransport(nullptr);
  // With an empty list the result is the given transport itself, not a wrapper around it, hence
  // the comparison of pointers.
  auto same = RoundTripperFromMiddlewares({}, final_rt, Options());
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->get(), final_rt.get());

  Options dup;
  // The two "x" entries are separated by an unnamed one, so the duplicate has to be found across
  // the list and not just between neighbours.
  dup.middlewares =
      MiddlewareList{Recorder("x", trace), Recorder("y", trace, false), Recorder("x", trace)};
  auto failed = RoundTripperFromMiddlewares(*dup.middlewares, final_rt, dup);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "middleware with name x already exists");
  // The same error comes out of New, so a duplicate name is reported when the client is made,
  // before a request is sent.
  auto client = New(dup);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Message(), "middleware with name x already exists");
}

TEST(CompositionTest, ContextualListsAccumulate) {
  auto trace = std::make_shared<std::vector<std::string>>();
  auto a = Recorder("a", trace);
  auto b = Recorder("b", trace);
  base::Context first = WithContextualMiddleware(base::Context(), {a});
  base::Context second = WithContextualMiddleware(first, {b});
  // Checked after `second` was derived: `first` still holds just {a}, so adding to a context
  // leaves its parent as it was.
  EXPECT_EQ(ContextualMiddlewareFromContext(first), (MiddlewareList{a}));
  EXPECT_EQ(ContextualMiddlewareFromContext(second), (MiddlewareList{a, b}));
  EXPECT_TRUE(ContextualMiddlewareFromContext(base::Context()).empty());
}

// Server that echoes nothing and records requests.
Reply Ok(const ServerRequest&) {
  Reply r;
  r.body = "ok";
  return r;
}

// Takes the request by value and moves that copy into Do, so a caller's request can be reused. The
// body is read to its end and closed even when the read fails, and that failure is returned as the
// result.
Result<std::string> Send(Client& c, Request req) {
  TARNIX_ASSIGN_OR_RETURN(ResponsePtr resp, c.Do(std::move(req)));
  auto body = ReadAll(*resp->body);
  resp->body->Close();
  return body;
}

TEST(DefaultChainTest, RecordedRequestShowsEveryMiddleware) {
  TestServer server(Ok);
  Options opts;
  opts.labels = {{"datasource_type", "prometheus"}, {"datasource_uid", "u1"}};
  opts.basic_auth = BasicAuthOptions{"user", "pass"};
  opts.header.Add("X-Custom-Id", "a");
  // The request below carries the same header with another value, which shows whether a configured
  // header replaces or joins it. The configured Host likewise differs from the server's address.
  opts.header.Add("X-Replaced", "configured");
  opts.header.Add("Host", "prom.example:9090");
  auto client = New(opts);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  EXPECT_EQ((*client)->timeout(), std::chrono::seconds(30));

  // The contextual middleware runs inside UserAgent and BasicAuth: it sees their headers.
  auto seen = std::make_shared<std::vector<std::string>>();
  // Records two entries per request, first the User-Agent and then the Authorization, which is the
  // order the checks on `seen` rely on.
  MiddlewareConstSharedPtr ctx_mw =
      MakeMiddleware([seen](const Options&, RoundTripperSharedPtr next) {
        return MakeRoundTripper([seen, next](Request& req) {
          seen->push_back(req.header.Get("User-Agent"));
          seen->push_back(req.header.Get("Authorization"));
          req.header.Set("X-Contextual", "yes");
          return next->RoundTrip(req);
        });
      });
  // The user agent is added to the context that already has the middleware, so `ctx` carries both.
  // This must happen before Request::New, which is given the finished context.
  base::Context ctx = WithContextualMiddleware(base::Context(), {ctx_mw});
  ctx = config::useragent::WithUserAgent(ctx, config::UserAgent("12.1.0", "linux", "amd64"));
  auto req = Request::New(ctx, "GET", server.url() + "/api/v1/query?query=up");
  ASSERT_TRUE(req.ok());
  req->header.Set("X-Replaced", "original");
  auto body = Send(**client, *req);
  ASSERT_TRUE(body.ok()) << body.error().Message();

  ServerRequest got = server.last();
  EXPECT_EQ(got.Header("Authorization"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(got.Header("X-Custom-Id"), "a");
  // Comparing the full list of values shows that "original" is gone and not merely followed by
  // "configured".
  EXPECT_EQ(got.HeaderValues("X-Replaced"), (std::vector<std::string>{"configured"}));
  EXPECT_EQ(got.Header("Host"), "prom.example:9090");
  // The configured Host takes the place of the one derived from the URL; a second Host header
  // would make the request invalid.
  EXPECT_EQ(got.HeaderValues("Host").size(), 1u);
  EXPECT_EQ(got.Header("X-Contextual"), "yes");
  std::string ua = got.Header("User-Agent");
  // rfind with position 0 equals 0 exactly when the string starts with the prefix, so what follows
  // the slash is left open.
  EXPECT_EQ(ua.rfind("Orvella/12.1.0 (linux; amd64) orvella-tarnix-datasource/", 0), 0u) << ua;
  ASSERT_EQ(seen->size(), 2u);
  // What the contextual middleware saw is what the server received, so nothing further in changes
  // the header.
  EXPECT_EQ((*seen)[0], ua);
  EXPECT_EQ((*seen)[1], "Basic dXNlcjpwYXNz");

  // Without a host user agent: "Orvella" and the suffix.
  auto plain = Request::New(base::Context(), "GET", server.url() + "/");
  ASSERT_TRUE(Send(**client, *plain).ok());
  EXPECT_EQ(server.last().Header("User-Agent").rfind("Orvella orvella-tarnix-datasource/", 0), 0u);
}

TEST(DefaultChainTest, TraceContextIsInjected) {
  TestServer server(Ok);
  // The propagator is set apart from the client and before the request goes out. It isn't reset at
  // the end of the test.
  tracing::SetTextMapPropagator(tracing::TraceContextPropagator());
  auto trace_id = tracing::TraceID::FromHex("0af7651916cd43dd8448eb211c80319c");
  auto span_id = tracing::SpanID::FromHex("b7ad6b7169203331");
  ASSERT_TRUE(trace_id && span_id);
  base::Context ctx = tracing::ContextWithRemoteSpanContext(
      base::Context(),
      tracing::SpanContext(*trace_id, *span_id, tracing::kTraceFlagsSampled, "", true));
  auto client = New(Options{});
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(Send(**client, *Request::New(ctx, "GET", server.url() + "/")).ok());
  std::string traceparent = server.last().Header("Traceparent");
  // Looks for the trace id alone. The span id in the header may be that of a client span started
  // under the remote parent, so it isn't compared.
  EXPECT_NE(traceparent.find("0af7651916cd43dd8448eb211c80319c"), std::string::npos) << traceparent;
}

// A recorded client span carries the connection phases as events: a fresh connection has a
// connect phase, the second request on the same pooled connection reports reuse instead.
TEST(DefaultChainTest, ConnectionPhasesAreSpanEvents) {
  TestServer server(Ok);
  auto exporter = std::make_shared<tracing::InMemorySpanExporter>();
  tracing::TracerProviderOptions o;
  // The simple processor exports a span as it ends, so the spans can be read right after the
  // requests without a flush.
  o.processor = std::make_shared<tracing::SimpleSpanProcessor>(exporter);
  auto provider = tracing::SdkTracerProvider::Create(std::move(o));
  Options opts;
  // The list holds the tracing middleware alone, bound to this provider's tracer, so the recorded
  // spans come from the two requests below.
  opts.middlewares = MiddlewareList{TracingMiddleware(provider->GetTracer("test"))};
  auto client = New(opts);
  ASSERT_TRUE(client.ok());
  // Send drains and closes the body, which lets the connection go back to the pool. Without that
  // the second request could need a new connection and the reuse check would fail.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(Send(**client, *Request::New(base::Context(), "GET", server.url() + "/")).ok());

  auto spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> names;
    bool reused = false;
    // Names are collected in event order, and the comparison below is on whole lists, so a
    // missing, extra or misplaced event fails the test.
    for (const auto& e : spans[i].events) {
      names.push_back(e.name);
      // `reused` stays false when the event is absent or its attribute isn't true; the list of
      // names catches the first case.
      if (e.name == "http.connection") {
        ASSERT_EQ(e.attributes.size(), 1u);
        reused = e.attributes[0].value == tracing::AttributeValue(true);
      }
    }
    EXPECT_EQ(reused, i == 1);
    // The first span has five events. The second has three, as a reused connection needs no name
    // lookup and no connect.
    std::vector<std::string> want =
        i == 0 ? std::vector<std::string>{"http.connection", "http.dns_done", "http.connect_done",
                                          "http.wrote_request", "http.first_response_byte"}
               : std::vector<std::string>{"http.connection", "http.wrote_request",
                                          "http.first_response_byte"};
    EXPECT_EQ(names, want);
  }
}

// Basic auth and the user agent fill in headers that are absent. This differs from configured
// headers, which replace a value the request already has.
TEST(DefaultChainTest, ExistingHeadersAreKept) {
  TestServer server(Ok);
  Options opts;
  opts.basic_auth = BasicAuthOptions{"user", "pass"};
  auto client = New(opts);
  ASSERT_TRUE(client.ok());
  auto req = Request::New(base::Context(), "GET", server.url() + "/");
  req->header.Set("Authorization", "Bearer token");
  req->header.Set("User-Agent", "mine/1");
  ASSERT_TRUE(Send(**client, *req).ok());
  EXPECT_EQ(server.last().Header("Authorization"), "Bearer token");
  EXPECT_EQ(server.last().Header("User-Agent"), "mine/1");
}

TEST(DefaultChainTest, EmptyListMeansNoMiddlewares) {
  TestServer server(Ok);
  Options opts;
  // An empty list that is set differs from an unset one, which gives the default chain. Basic auth
  // is still configured here, to show that without its middleware the option has no effect.
  opts.middlewares = MiddlewareList{};
  opts.basic_auth = BasicAuthOptions{"user", "pass"};
  auto client = New(opts);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(Send(**client, *Request::New(base::Context(), "GET", server.url() + "/")).ok());
  EXPECT_FALSE(server.last().HasHeader("Authorization"));
  // The transport adds no User-Agent of its own either.
  EXPECT_FALSE(server.last().HasHeader("User-Agent"));
}

// ---- response limit -----------------------------------------------------------------------

class ResponseLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A limit in the environment of the test run would otherwise reach the clients made below. It
    // must go before NewClient, because the middleware reads it when it is made.
    unsetenv("OV_DATAPROXY_RESPONSE_LIMIT");
    server_ = std::make_unique<TestServer>([](const ServerRequest& r) {
      Reply rep;
      // The path carries the size: for "/5000", substr(1) gives "5000" and the server generates
      // 5000 bytes.
      rep.generated_size = std::atoll(r.path.substr(1).c_str());
      // Chunked framing sends no length up front, so the limit has to be found by counting bytes.
      // With chunks of 700, seven make 4900, and a limit of 5000 falls inside the eighth.
      rep.framing = Reply::Framing::kChunked;
      rep.chunk_size = 700;
      return rep;
    });
  }
  ClientSharedPtr NewClient(int64_t own_limit = 0) {
    Options opts;
    opts.labels = {{"datasource_uid", "uid-1"}, {"datasource_name", "prom"}};
    // The limit is the sole middleware, so nothing else touches the body or the error. An own
    // limit of 0 means that the middleware has none itself.
    opts.middlewares = MiddlewareList{ResponseLimitMiddleware(own_limit)};
    auto c = New(opts);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  // Reads /<size> and returns (bytes read, error).
  std::pair<int64_t, base::Error> ReadSize(Client& c, int64_t size, base::Context ctx = {}) {
    auto resp = c.Get(ctx, server_->url() + "/" + std::to_string(size));
    // -1 keeps a request that failed before its body apart from a body of zero bytes.
    if (!resp.ok()) return {-1, resp.error()};
    int64_t total = 0;
    char buf[4096];
    base::Error err;
    for (;;) {
      ReadResult r = (*resp)->body->Read(buf, sizeof buf);
      // The count is added before the error is looked at, since a Read may deliver its last bytes
      // together with an error.
      total += static_cast<int64_t>(r.n);
      if (!r.err.ok()) {
        // The end of the body is the normal way out and leaves `err` ok; other errors are handed
        // to the caller with the bytes read so far.
        if (!errors::Is(r.err, base::Eof())) err = r.err;
        break;
      }
    }
    (*resp)->body->Close();
    return {total, err};
  }
  std::unique_ptr<TestServer> server_;
};

TEST_F(ResponseLimitTest, ExactlyAtAndOneOverTheLimit) {
  auto c = NewClient(5000);
  // A body of exactly the limit passes: 5000 bytes arrive and the end of the body isn't taken for
  // an excess.
  auto [n, err] = ReadSize(*c, 5000);
  EXPECT_EQ(n, 5000);
  EXPECT_TRUE(err.ok()) << err.Message();

  // Capture the log to see the warning once.
  char path[] = "/tmp/tarnix-httpclient-log-XXXXXX";
  int fd = mkstemp(path);
  // The log goes to the file just for the one oversized read. The old descriptor is restored
  // before the first check, because a failing ASSERT leaves the function at once and would leave
  // the log redirected.
  int old = log::SetOutputFd(fd);
  auto [n2, err2] = ReadSize(*c, 5001);
  log::SetOutputFd(old);
  // Of 5001 bytes the first 5000 are still delivered; the error comes in place of the last one.
  EXPECT_EQ(n2, 5000);
  ASSERT_FALSE(err2.ok());
  EXPECT_EQ(err2.Message(), "error: http: response body too large, response limit is set to: 5000");
  // The message names the limit, yet the error still matches ErrBodyTooLarge, so callers can test
  // for it without comparing text.
  EXPECT_TRUE(errors::Is(err2, ErrBodyTooLarge()));
  // Opens the file again by its path, which starts reading at the beginning; the offset of `fd` is
  // behind what the log wrote.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string logged = ss.str();
  ::close(fd);
  unlink(path);
  size_t first = logged.find("downstream response body exceeded limit");
  ASSERT_NE(first, std::string::npos) << logged;
  // Searching on from first + 1 finds nothing, so the warning was written once although the body
  // took several reads.
  EXPECT_EQ(logged.find("downstream response body exceeded limit", first + 1), std::string::npos);
  EXPECT_NE(logged.find("\"datasource_uid\":\"uid-1\""), std::string::npos);
  EXPECT_NE(logged.find("\"limit_bytes\":5000"), std::string::npos);
}

TEST_F(ResponseLimitTest, OverrideBeatsHostLimitBeatsEnvBeatsOwn) {
  auto c = NewClient(0);
  base::Context host = config::ContextWithOrvellaConfig(
      base::Context(), config::OrvellaCfg(config::ConfigMap{{"OV_RESPONSE_LIMIT", "1000"}}));
  // The limit comes from the request's context, so one client can serve requests with different
  // limits.
  EXPECT_EQ(ReadSize(*c, 5000, host).first, 1000);
  // `overridden` still contains the host limit of 1000. All 5000 bytes arrive, so the override
  // replaces that limit and the smaller of the two doesn't win.
  base::Context overridden = WithResponseLimit(host, 104857600);
  auto [n, err] = ReadSize(*c, 5000, overridden);
  EXPECT_EQ(n, 5000);
  EXPECT_TRUE(err.ok());
  // Unset everywhere: no limit.
  EXPECT_EQ(ReadSize(*c, 200000).first, 200000);
  // The environment limit is read when the middleware is made.
  setenv("OV_DATAPROXY_RESPONSE_LIMIT", "5000", 1);
  // The variable exists just while this client is made. The client keeps the 5000 after it is
  // unset, while `c`, made earlier, still reads 6000 bytes in full.
  auto env_client = NewClient(0);
  unsetenv("OV_DATAPROXY_RESPONSE_LIMIT");
  EXPECT_EQ(ReadSize(*env_client, 6000).first, 5000);
  EXPECT_EQ(ReadSize(*c, 6000).first, 6000);
}

TEST(BodyWrapperTest, SwitchingProtocolsIsNotWrapped) {
  Options opts;
  // The type label matters: without it the metrics middleware exports nothing, and an untouched
  // body would prove little.
  opts.labels = {{"datasource_type", "prometheus"}};
  Body* inner = nullptr;
  auto final_rt = MakeRoundTripper([&inner](Request&) -> Result<ResponsePtr> {
    auto resp = std::make_unique<Response>();
    resp->status_code = 101;
    resp->body = StringBody("upgrade");
    // Keeps the address of the body for comparison. The pointer stays valid because the response,
    // which owns the body, lives until the end of the test.
    inner = resp->body.get();
    return resp;
  });
  // Both members act on bodies of ordinary responses, and "upgrade" with 7 bytes is over the limit
  // of 1. Getting `inner` back therefore depends on the status 101.
  MiddlewareList list = {DataSourceMetricsMiddleware(), ResponseLimitMiddleware(1)};
  auto rt = RoundTripperFromMiddlewares(list, final_rt, opts);
  ASSERT_TRUE(rt.ok());
  Request req;
  auto resp = (*rt)->RoundTrip(req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->body.get(), inner);
}

TEST(BodyWrapperTest, CountBytesReaderReportsOnClose) {
  int64_t seen = -1;
  BodyPtr b = CountBytesReader(StringBody("hello world"), [&seen](int64_t n) { seen = n; });
  // The buffer takes 4 of the 11 bytes. Close then reports 4, the bytes read and not the size of
  // the body; until then `seen` keeps its -1.
  char buf[4];
  ReadResult r = b->Read(buf, sizeof buf);
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(seen, -1);
  b->Close();
  EXPECT_EQ(seen, 4);
}

// ---- metrics ------------------------------------------------------------------------------

// The value of one series of a family, or -1 when absent.
double Series(const std::string& family,
              const std::vector<std::pair<std::string, std::string>>& want, bool count = false) {
  auto families = metrics::DefaultRegistry().Gather();
  if (!families.ok()) return -1;
  for (const auto& f : *families) {
    if (f.name != family) continue;
    for (const auto& m : f.metrics) {
      // A series matches when it has each wanted pair; its further labels are ignored. The first
      // match is returned without summing, so `want` must be narrow enough to pick out one series.
      bool match = true;
      for (const auto& [k, v] : want) {
        bool found = false;
        for (const auto& [lk, lv] : m.labels) found = found || (lk == k && lv == v);
        match = match && found;
      }
      // For a family that collects samples `count` selects how many were taken; otherwise the
      // plain value is returned.
      if (match) return count ? static_cast<double>(m.sample_count) : m.value;
    }
  }
  return -1;
}

TEST(MetricsTest, CountedAndSized) {
  TestServer server([](const ServerRequest&) {
    Reply r;
    r.body = std::string(3000, 'm');
    return r;
  });
  Options opts;
  opts.labels = {{"datasource_type", "my-type 2"}};
  auto client = New(opts);
  ASSERT_TRUE(client.ok());
  for (int i = 0; i < 3; ++i) {
    auto req = Request::New(base::Context(), "POST", server.url() + "/", "q");
    ASSERT_TRUE(Send(**client, *req).ok());
  }
  // The values differ from the input: "my-type 2" loses its hyphen and gets an underscore for the
  // space, and "POST" is written in lower case.
  std::vector<std::pair<std::string, std::string>> labels = {
      {"datasource_type", "mytype_2"},
      {"code", "200"},
      {"method", "post"},
      {"secure_socks_ds_proxy_enabled", "false"}};
  EXPECT_EQ(Series("plugins_datasource_request_total", labels), 3);
  // Durations vary from run to run, so the number of samples is checked and not their value.
  EXPECT_EQ(Series("plugins_datasource_request_duration_seconds", labels, true), 3);
  std::vector<std::pair<std::string, std::string>> size_labels = {{"datasource_type", "mytype_2"}};
  EXPECT_EQ(Series("plugins_datasource_response_size_bytes", size_labels, true), 3);
  // Three responses of 3000 bytes leave 3000 here and not 9000, so this series isn't a running
  // total, unlike the sample count above.
  EXPECT_EQ(Series("plugins_datasource_response_size", size_labels), 3000);
  // 0 and not -1: the series exists and has returned to zero now that the three requests are
  // finished.
  EXPECT_EQ(Series("plugins_datasource_request_in_flight", size_labels), 0);

  // No "datasource_type": nothing is exported for the client.
  Options unlabelled;
  auto quiet = New(unlabelled);
  ASSERT_TRUE(quiet.ok());
  ASSERT_TRUE(Send(**quiet, *Request::New(base::Context(), "GET", server.url() + "/")).ok());
  // Looks for an empty type as well, which is how a client without the label would show up if it
  // were counted.
  EXPECT_EQ(Series("plugins_datasource_request_total", {{"datasource_type", ""}}), -1);
}

// The endpoint label is the endpoint of the host call the request is made for, "" outside one.
TEST(MetricsTest, EndpointOfTheHostCall) {
  TestServer server([](const ServerRequest&) { return Reply{}; });
  Options opts;
  // This type is used by no other test in the file, so the counts in the default registry start
  // from nothing.
  opts.labels = {{"datasource_type", "endpoint-test"}};
  auto client = New(opts);
  ASSERT_TRUE(client.ok());
  // Sets the endpoint directly in the context, without a handler chain, so the metrics middleware
  // is tested on its own.
  base::Context in_call = config::WithEndpoint(base::Context(), config::kEndpointQueryData);
  ASSERT_TRUE(Send(**client, *Request::New(in_call, "GET", server.url() + "/")).ok());
  ASSERT_TRUE(Send(**client, *Request::New(in_call, "GET", server.url() + "/")).ok());
  ASSERT_TRUE(Send(**client, *Request::New(base::Context(), "GET", server.url() + "/")).ok());
  EXPECT_EQ(Series("plugins_datasource_request_total",
                   {{"datasource_type", "endpointtest"}, {"endpoint", "queryData"}}),
            2);
  EXPECT_EQ(Series("plugins_datasource_request_total",
                   {{"datasource_type", "endpointtest"}, {"endpoint", ""}}),
            1);
}

// Digits are kept inside a name but dropped at its start: "1abc" gives "abc", while "a1_B" is
// unchanged. When nothing remains, as with "---", the result is an error that quotes the input.
TEST(MetricsTest, SanitizeLabelName) {
  struct Case {
    std::string in, out, err;
  } cases[] = {
      {"my-type 2", "mytype_2", ""},
      {"1abc", "abc", ""},
      {"prometheus", "prometheus", ""},
      {"a1_B", "a1_B", ""},
      {"", "", "label name cannot be empty"},
      {"---", "", "label name only contains invalid chars: \"---\""},
  };
  for (const auto& tc : cases) {
    auto got = SanitizeLabelName(tc.in);
    // An empty `err` marks a case that must succeed; for the others `out` isn't looked at.
    if (tc.err.empty()) {
      ASSERT_TRUE(got.ok()) << tc.in;
      EXPECT_EQ(*got, tc.out);
    } else {
      ASSERT_FALSE(got.ok()) << tc.in;
      EXPECT_EQ(got.error().Message(), tc.err);
    }
  }
}

// ---- error source -------------------------------------------------------------------------

TEST(ErrorSourceTest, TransportFailuresAreDownstreamAndStatusesAreNot) {
  TestServer server([](const ServerRequest& r) {
    Reply rep;
    if (r.path == "/500") rep.status = 500;
    // No headers arrive, so Get itself fails. With /slow-body the headers and 10 of 100000 bytes
    // arrive first, so Get succeeds and the failure shows up while the body is read.
    if (r.path == "/stall") rep.stall_before_headers = true;
    if (r.path == "/slow-body") {
      rep.generated_size = 100000;
      rep.stall_after = 10;
    }
    return rep;
  });
  Options opts;
  TimeoutOptions to = DefaultTimeouts();
  // Short enough to keep the stalled requests quick. The limit also covers reading the body, which
  // the /slow-body case relies on.
  to.timeout = std::chrono::milliseconds(300);
  opts.timeouts = to;
  auto client = New(opts);
  ASSERT_TRUE(client.ok());

  auto timed_out = (*client)->Get(base::Context(), server.url() + "/stall");
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(config::HasErrorSource(timed_out.error(), config::kErrorSourceDownstream))
      << timed_out.error().Message();
  // A time-out maps to 504, while the refused connection further down maps to 502.
  EXPECT_EQ(config::StatusFromError(timed_out.error()), 504);

  auto five_hundred = (*client)->Get(base::Context(), server.url() + "/500");
  // A status of 500 is still a response: Get succeeds and it is left to the caller to judge the
  // status.
  ASSERT_TRUE(five_hundred.ok());
  EXPECT_EQ((*five_hundred)->status_code, 500);
  (*five_hundred)->body->Close();

  // A refused connection is marked too.
  int dead = [] {
    // Starting and stopping a server yields a port that was just in use and has no listener left,
    // so a connection to it is refused.
    TestServer s(Ok);
    int p = s.port();
    s.Stop();
    return p;
  }();
  auto refused = (*client)->Get(base::Context(), "http://127.0.0.1:" + std::to_string(dead) + "/");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(config::HasErrorSource(refused.error(), config::kErrorSourceDownstream));
  EXPECT_EQ(config::StatusFromError(refused.error()), 502);

  // Time-out and cancellation in the middle of a body are downstream failures.
  auto slow = (*client)->Get(base::Context(), server.url() + "/slow-body");
  // The headers must have arrived, otherwise the test would repeat the /stall case and not reach
  // the body.
  ASSERT_TRUE(slow.ok());
  auto body = ReadAll(*(*slow)->body);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(config::IsDownstreamHTTPError(body.error())) << body.error().Message();

  Options no_timeout;
  TimeoutOptions none = DefaultTimeouts();
  // A duration of 0 switches the time-out off, so the cancellation below is what ends the read.
  none.timeout = base::Duration(0);
  no_timeout.timeouts = none;
  auto c2 = New(no_timeout);
  auto [ctx, cancel] = base::Context().WithCancel();
  auto slow2 = (*c2)->Get(ctx, server.url() + "/slow-body");
  ASSERT_TRUE(slow2.ok());
  // The init-capture copies `cancel`, because a structured binding can't be captured by name
  // before C++20. The thread starts after Get has returned, and its 100 ms give ReadAll time to
  // block on the stalled body.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto body2 = ReadAll(*(*slow2)->body);
  // Joined before the checks: a failing ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the process.
  t.join();
  ASSERT_FALSE(body2.ok());
  EXPECT_TRUE(config::IsDownstreamHTTPError(body2.error())) << body2.error().Message();
}

}  // namespace
}  // namespace tarnix::httpclient
