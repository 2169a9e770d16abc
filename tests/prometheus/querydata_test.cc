// The query executor against canned replies of a loopback HTTP server: annotation of results,
// error replies, bad bodies, naming, concurrency of queries and sub-requests, and cancellation.
#include "prometheus/querydata/querydata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "config/error_source.h"
#include "data/field.h"
#include "httpclient/default_middlewares.h"
#include "httpclient/provider.h"
#include "httpclient/test_server.h"
#include "prometheus/querydata/naming.h"

namespace tarnix::prometheus::querydata {
namespace {

using tarnix::testing::Reply;
using tarnix::testing::ServerRequest;
using tarnix::testing::TestServer;
using namespace std::chrono_literals;

// Start of the range that MakeQuery gives its queries, in whole seconds since the epoch. The
// canned replies repeat the number as a literal, because a raw string cannot refer to the
// constant.
constexpr int64_t kFrom = 1700000000;

// One series with two samples. The text "NaN" has to arrive as a NaN value in a row of its own,
// not as a missing row.
const char kMatrixReply[] =
    R"({"status":"success","data":{"resultType":"matrix","result":[)"
    R"({"metric":{"__name__":"up","job":"api"},"values":[[1700000000,"1"],[1700000060,"NaN"]]}]}})";
// The series has no __name__ label, so its value field has nothing to be renamed after. Its time
// has a fraction, which must survive the conversion to milliseconds.
const char kVectorReply[] = R"({"status":"success","data":{"resultType":"vector","result":[)"
                            R"({"metric":{"job":"api"},"value":[1700000060.5,"+Inf"]}]}})";
const char kEmptyMatrix[] = R"({"status":"success","data":{"resultType":"matrix","result":[]}})";

// The "query" parameter of a request, from its form body or its URL.
std::string QueryParam(const ServerRequest& r) {
  // The executor may send the query as a POST form or in the URL, and the handlers should not have
  // to care which. Text that does not parse gives "", which the handlers below answer with their
  // default reply.
  auto q = httpclient::ParseQuery(r.method == "POST" ? r.body : r.query);
  return q.ok() ? q->Get("query") : "";
}

// The model goes in as raw text and is not checked here, so a test can also hand over broken JSON.
// The range of 3600 s and the 100 points decide the step that the tests expect, so changing either
// one changes the expected "Step: 30s" texts.
backend::DataQuery MakeQuery(const std::string& ref_id, const std::string& model) {
  backend::DataQuery q;
  q.ref_id = ref_id;
  q.max_data_points = 100;
  q.interval = 60s;
  q.time_range.from = base::FromUnixNanos(kFrom * 1000000000);
  q.time_range.to = base::FromUnixNanos((kFrom + 3600) * 1000000000);
  q.json = model;
  return q;
}

// The expression is pasted between JSON quotes without escaping, so it must not contain a quote or
// a backslash.
backend::DataQuery Range(const std::string& ref_id, const std::string& expr) {
  return MakeQuery(ref_id, R"({"range":true,"expr":")" + expr + "\"}");
}

// Tests call Start before Executor, because the server's URL is copied into the settings while the
// executor is being built. A server started later would not be seen by it.
class QueryDataTest : public ::testing::Test {
 protected:
  using Handler = std::function<Reply(const ServerRequest&)>;

  void Start(Handler h) { server_ = std::make_unique<TestServer>(std::move(h)); }

  // The executor is built through the real transport options and HTTP client, so the tests cover
  // the client's time-outs and limits as well as the decoding of replies.
  std::shared_ptr<QueryData> Executor(const std::string& json_data = "{}",
                                      base::Duration client_timeout = 10s) {
    config::DataSourceInstanceSettings s;
    s.id = 7;
    // Without Start there is no server, and the URL names a loopback port on which the transport
    // failure test expects nobody to listen.
    s.url = server_ ? server_->url() : "http://127.0.0.1:1";
    s.json_data = json_data;
    auto opts = client::CreateTransportOptions(base::Context(), s, log::DefaultLogger());
    // EXPECT rather than ASSERT, since gtest's fatal assertions work only in functions that return
    // void.
    EXPECT_TRUE(opts.ok()) << opts.error().Message();
    httpclient::TimeoutOptions t = httpclient::DefaultTimeouts();
    // Replaces just the overall time-out and keeps the other defaults. Tests with stalling servers
    // depend on this value to bound their running time.
    t.timeout = client_timeout;
    opts->timeouts = t;
    auto c = httpclient::NewProvider()->New(*opts);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    auto qd = QueryData::New(*c, config::FeatureToggles(), s, log::DefaultLogger());
    EXPECT_TRUE(qd.ok()) << qd.error().Message();
    return *qd;
  }

  static backend::QueryDataRequest Request(std::vector<backend::DataQuery> queries,
                                           std::string concurrency = "") {
    backend::QueryDataRequest req;
    req.queries = std::move(queries);
    config::ConfigMap cfg;
    // An empty string leaves the key out altogether, so the tests can tell a setting that is
    // absent from one that is present but not a number.
    if (!concurrency.empty()) cfg["OV_CONCURRENT_QUERY_COUNT"] = concurrency;
    req.plugin_context.orvella_config = config::OrvellaCfg(cfg);
    return req;
  }

  // Null until Start is called, which Executor uses to choose its URL.
  std::unique_ptr<TestServer> server_;
};

// The content type is JSON even when a test passes HTML or an empty body, so those cases turn on
// the status and the body, not on the header.
Reply JSON(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

TEST_F(QueryDataTest, EmptyResultIsOneAnnotatedFrame) {
  Start([](const ServerRequest&) { return JSON(kEmptyMatrix); });
  auto res = Executor()->Execute(base::Context(), Request({Range("A", "up")}));
  ASSERT_EQ(res.responses.count("A"), 1u);
  const backend::DataResponse& r = res.responses["A"];
  ASSERT_TRUE(r.error.ok()) << r.error.Message();
  // Success leaves the status at 0; it is not set to 200.
  EXPECT_EQ(r.status.code(), 0);
  ASSERT_EQ(r.frames.size(), 1u);
  const data::Frame& f = *r.frames[0];
  EXPECT_TRUE(f.fields.empty());
  ASSERT_TRUE(f.meta);
  // One hour over 100 points: 36 s, rounded to 30 s.
  EXPECT_EQ(f.meta->executed_query_string, "Expr: up\nStep: 30s");
  // The same 30 s step as in the query string, in milliseconds.
  EXPECT_EQ(f.meta->custom["calculatedMinStep"], 30000);
}

TEST_F(QueryDataTest, SeriesAreNamedAndAnnotated) {
  // One query that is both range and instant is sent as two requests. The path tells them apart:
  // the instant one gets the vector, the other the matrix.
  Start([](const ServerRequest& r) {
    return JSON(r.path == "/api/v1/query" ? kVectorReply : kMatrixReply);
  });
  auto q = MakeQuery("A", R"({"range":true,"instant":true,"expr":"up","legendFormat":"{{job}}"})");
  auto res = Executor()->Execute(base::Context(), Request({q}));
  const backend::DataResponse& r = res.responses["A"];
  ASSERT_TRUE(r.error.ok()) << r.error.Message();
  ASSERT_EQ(r.frames.size(), 2u);  // instant and range, in the order they finished
  // The frames come in no fixed order, so they are recognised by their resultType and counted, not
  // addressed by index.
  int matrix = 0, vector = 0;
  for (const auto& f : r.frames) {
    ASSERT_EQ(f->fields.size(), 2u);
    // The instant frame carries the step as its interval too, although it holds a single sample.
    EXPECT_EQ(f->fields[0]->config->interval, 30000);
    EXPECT_EQ(f->fields[1]->config->display_name_from_ds, "api");
    if (f->meta->custom["resultType"] == "matrix") {
      ++matrix;
      EXPECT_EQ(f->fields[1]->name, "up");  // renamed after __name__
      ASSERT_EQ(f->Rows(), 2u);
      EXPECT_EQ(base::UnixMillis(std::get<base::Time>(f->At(0, 1))), 1700000060000);
      // NaN does not compare equal to itself, so EXPECT_EQ could not check this value.
      EXPECT_TRUE(std::isnan(f->FloatAt(1, 1).value()));
    } else {
      ++vector;
      EXPECT_EQ(f->fields[1]->name, "Value");
      EXPECT_EQ(f->FloatAt(1, 0).value(), INFINITY);
      // 1700000060.5 s times 1000: the half second is kept.
      EXPECT_EQ(base::UnixMillis(std::get<base::Time>(f->At(0, 0))), 1700000060500);
    }
  }
  EXPECT_EQ(matrix, 1);
  EXPECT_EQ(vector, 1);
  // Only the first frame carries the executed query string.
  EXPECT_EQ(r.frames[0]->meta->executed_query_string, "Expr: up\nStep: 30s");
}

TEST_F(QueryDataTest, ErrorReplies) {
  // With its tags the page is 3026 bytes long, well over the 1024 bytes of it that the error
  // message may quote.
  std::string html = "<html><body>" + std::string(3000, 'x') + "</body></html>";
  // The expression of each query selects its reply, so a single request can mix several kinds of
  // failure with a query that succeeds.
  Start([&](const ServerRequest& r) {
    std::string q = QueryParam(r);
    if (q == "html") return JSON(html, 500);
    if (q == "bad") {
      return JSON(R"({"status":"error","errorType":"bad_data","error":"x"})", 400);
    }
    if (q == "unavailable") {
      return JSON(R"({"status":"error","errorType":"unavailable","error":"busy"})", 503);
    }
    if (q == "gone") return JSON("", 404);
    return JSON(kEmptyMatrix);
  });
  auto qd = Executor();
  auto res = qd->Execute(
      base::Context(),
      Request({Range("html", "html"), Range("bad", "bad"), Range("unavailable", "unavailable"),
               MakeQuery("__healthcheck__", R"({"instant":true,"expr":"gone"})"),
               Range("fine", "fine"), MakeQuery("parse", R"({"expr":)")}));
  // An error reply in the Prometheus JSON format passes on its HTTP status, such as 400 or 503.
  // The HTML page with status 500 and the empty 404 leave the status at 0, and their code shows up
  // in the message alone. The health check query is also the one that returns no frame; the other
  // failures still return one.
  struct Want {
    const char* ref;
    std::string error;
    int status;
    size_t frames;
  } wants[] = {
      {"html", "unexpected response with status code 500: " + html.substr(0, 1024), 0, 1},
      {"bad", "bad_data: x", 400, 1},
      {"unavailable", "unavailable: busy", 503, 1},
      {"__healthcheck__", "404 Not Found", 0, 0},
      {"fine", "", 0, 1},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.ref);
    ASSERT_EQ(res.responses.count(w.ref), 1u);
    const backend::DataResponse& r = res.responses[w.ref];
    EXPECT_EQ(r.error.Message(), w.error);
    EXPECT_EQ(r.status.code(), w.status);
    EXPECT_EQ(r.frames.size(), w.frames);
    // The error source is compared for the ordinary failed queries; the health check entry is left
    // out of this comparison.
    if (!w.error.empty() && std::string(w.ref) != "__healthcheck__") {
      EXPECT_EQ(r.error_source, config::kErrorSourceDownstream);
    }
  }
  // The unexpected reply's frame carries the executed query string.
  EXPECT_EQ(res.responses["html"].frames[0]->meta->executed_query_string, "Expr: html\nStep: 30s");
  // A model that does not decode fails alone, with the parser's downstream error.
  const backend::DataResponse& p = res.responses["parse"];
  // rfind with position 0 finds a match only at the very start, so this is a prefix test. The rest
  // of the message comes from the JSON parser and is not pinned down.
  EXPECT_EQ(p.error.Message().rfind("error unmarshaling query: ", 0), 0u) << p.error.Message();
  EXPECT_TRUE(config::IsDownstreamError(p.error));
  EXPECT_TRUE(p.frames.empty());
}

TEST_F(QueryDataTest, TransportFailureIsBadGateway) {
  // Nothing listens on the data source URL.
  auto res = Executor()->Execute(base::Context(), Request({Range("A", "up")}));
  const backend::DataResponse& r = res.responses["A"];
  EXPECT_FALSE(r.error.ok());
  // There is no HTTP reply whose status could be passed on, so the response reports 502 instead.
  EXPECT_EQ(r.status.code(), 502);
  EXPECT_EQ(r.error_source, config::kErrorSourceDownstream);
}

// Replies that must fail their own query and nothing else, well within the client's deadline.
TEST_F(QueryDataTest, BadBodiesFailOnlyTheirQuery) {
  // The limit must be larger than the other bodies. The stall and drop bodies are the longest of
  // them, at a little over 2000 bytes, so the huge body is the one that exceeds it.
  constexpr int64_t kLimit = 4096;
  // Ends right after a complete first sample. A decoder that handed out what it had read so far
  // would show that sample, which the check on the frames' fields would catch.
  const std::string good_prefix =
      R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{"a":"b"},"values":[[1700000000,"1"])";
  Start([&](const ServerRequest& r) {
    std::string q = QueryParam(r);
    Reply reply = JSON("");
    if (q == "truncated") {
      reply.body = good_prefix;
    } else if (q == "html200") {
      reply.body = "<html>oops</html>";
    } else if (q == "nan_text") {
      // Well-formed JSON whose second sample value is not a number, so the failure comes from
      // converting the value and not from the syntax.
      reply.body = good_prefix + R"(,[1700000060,"abc"]]}]}})";
    } else if (q == "huge") {
      // Grows by 17 bytes a round until it passes 40,960 bytes, ten times the limit. The JSON is
      // valid once closed, so size is the one thing wrong with it.
      std::string body = good_prefix;
      while (body.size() < 10 * kLimit) body += R"(,[1700000060,"1"])";
      reply.body = body + "]}]}}";
    } else if (q == "stall") {
      // The blanks are legal JSON whitespace, so the body would decode if it arrived whole. They
      // leave plenty unsent at the point where the server stops, and the client's time-out has to
      // end the wait.
      reply.body = good_prefix + std::string(2000, ' ') + "]}]}}";
      reply.stall_after = static_cast<int64_t>(good_prefix.size());
    } else if (q == "drop") {
      // The same body, but the connection closes part-way. In the truncated case above, by
      // contrast, the server sends all it was given and the JSON itself is unfinished.
      reply.body = good_prefix + std::string(2000, ' ') + "]}]}}";
      reply.close_after = static_cast<int64_t>(good_prefix.size());
    } else {
      reply.body = kMatrixReply;
    }
    return reply;
  });
  // The stalled reply lasts until this time-out, so it must stay well below the 5 s bound checked
  // after Execute. The helper's default of 10 s would break that bound.
  auto qd = Executor("{}", 1500ms);
  // The response limit travels in the context of the call, not in the executor's settings.
  base::Context ctx = httpclient::WithResponseLimit(base::Context(), kLimit);
  const char* bad[] = {"truncated", "html200", "nan_text", "huge", "stall", "drop"};
  // The good query shares the request with the six bad ones, so an error that spread from one
  // query to another would show here.
  std::vector<backend::DataQuery> queries = {Range("good", "good")};
  for (const char* b : bad) queries.push_back(Range(b, b));
  auto start = std::chrono::steady_clock::now();
  auto res = qd->Execute(ctx, Request(queries));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  const backend::DataResponse& good = res.responses["good"];
  ASSERT_TRUE(good.error.ok()) << good.error.Message();
  ASSERT_EQ(good.frames.size(), 1u);
  EXPECT_EQ(good.frames[0]->Rows(), 2u);
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    ASSERT_EQ(res.responses.count(b), 1u);
    const backend::DataResponse& r = res.responses[b];
    EXPECT_FALSE(r.error.ok());
    EXPECT_EQ(r.error_source, config::kErrorSourceDownstream);
    // Never a partly decoded series: the failed query holds only the empty frame.
    for (const auto& f : r.frames) EXPECT_TRUE(f->fields.empty());
  }
  EXPECT_EQ(res.responses["html200"].error.Message().rfind(
                "response from prometheus couldn't be parsed. it is non-json: ", 0),
            0u)
      << res.responses["html200"].error.Message();
  EXPECT_NE(res.responses["huge"].error.Message().find("response body too large"),
            std::string::npos)
      << res.responses["huge"].error.Message();
}

TEST_F(QueryDataTest, ExemplarFailureLeavesOtherResults) {
  Start([](const ServerRequest& r) {
    // The exemplar request alone fails. Its error must not become the error of the whole query,
    // because the range request still delivers data.
    if (r.path == "/api/v1/query_exemplars") return JSON("boom", 500);
    return JSON(kMatrixReply);
  });
  auto q = MakeQuery("A", R"({"range":true,"exemplar":true,"expr":"up"})");
  auto res = Executor()->Execute(base::Context(), Request({q}));
  const backend::DataResponse& r = res.responses["A"];
  EXPECT_TRUE(r.error.ok()) << r.error.Message();
  EXPECT_EQ(r.status.code(), 0);
  // The range frame, and the exemplar reply's empty frame.
  ASSERT_GE(r.frames.size(), 1u);
  // The comparison adds 1 for a frame with rows and 0 for an empty one, so the check holds
  // wherever the exemplar's empty frame lies and even if there is none.
  size_t with_rows = 0;
  for (const auto& f : r.frames) with_rows += f->Rows() > 0;
  EXPECT_EQ(with_rows, 1u);
  // An alerting request never runs the exemplar query.
  auto req = Request({q});
  req.headers["FromAlert"] = "true";
  // The server has already counted the requests of the first Execute, so the difference is what
  // matters: one range request and no exemplar request.
  size_t before = server_->requests();
  (void)Executor()->Execute(base::Context(), req);
  EXPECT_EQ(server_->requests() - before, 1);
}

TEST_F(QueryDataTest, SameRefIDKeepsOneEntry) {
  Start([](const ServerRequest& r) {
    // The delay fixes which query finishes last. The concurrency of "2" in the request matters as
    // well: the fast query has to run beside the slow one, since one at a time their order of
    // finishing would follow their order of starting.
    if (QueryParam(r) == "slow") std::this_thread::sleep_for(200ms);
    return JSON(kMatrixReply);
  });
  auto res =
      Executor()->Execute(base::Context(), Request({Range("A", "slow"), Range("A", "fast")}, "2"));
  ASSERT_EQ(res.responses.size(), 1u);
  // The slow one finished last.
  EXPECT_EQ(res.responses["A"].frames[0]->meta->executed_query_string, "Expr: slow\nStep: 30s");
}

// Counts requests in flight and remembers the highest count.
struct InFlight {
  std::atomic<int> now{0};
  std::atomic<int> max{0};
  // Holds each request for the given time so that parallel ones overlap. The count drops before
  // the reply is returned, so a request that the client sends after receiving this reply is not
  // counted together with it.
  Reply Serve(std::chrono::milliseconds d) {
    int n = ++now;
    int m = max.load();
    // Raises max to n unless it is already as high. A failed exchange loads the current value into
    // m: with n = 3 and m = 1, if another thread stores 2 first, m becomes 2 and the loop tries
    // again. It stops once 3 is stored or a value of at least 3 is found.
    while (n > m && !max.compare_exchange_weak(m, n)) {
    }
    std::this_thread::sleep_for(d);
    --now;
    return JSON(kEmptyMatrix);
  }
};

TEST_F(QueryDataTest, ConcurrencyFollowsHostConfiguration) {
  InFlight inflight;
  Start([&](const ServerRequest&) { return inflight.Serve(60ms); });
  auto qd = Executor();
  struct Case {
    std::string count;
    int queries;
    int want_max;
  } cases[] = {{"1", 3, 1}, {"", 12, 10}, {"x", 12, 10}, {"3", 12, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // Reset between calls to Execute, when the replies of the previous case have come back, so
    // that a case does not inherit an earlier maximum.
    inflight.max = 0;
    std::vector<backend::DataQuery> qs;
    for (int i = 0; i < c.queries; ++i) qs.push_back(Range("q" + std::to_string(i), "up"));
    auto res = qd->Execute(base::Context(), Request(qs, c.count));
    EXPECT_EQ(res.responses.size(), static_cast<size_t>(c.queries));
    // An exact match: a lower maximum would mean that the allowed concurrency was not used.
    EXPECT_EQ(inflight.max.load(), c.want_max);
  }
  // The sub-requests of one query run at once.
  inflight.max = 0;
  auto q = MakeQuery("A", R"({"range":true,"instant":true,"exemplar":true,"expr":"up"})");
  (void)qd->Execute(base::Context(), Request({q}));
  // Range, instant and exemplar make three requests at once although the request holds a single
  // query.
  EXPECT_EQ(inflight.max.load(), 3);
}

TEST_F(QueryDataTest, CancellationStopsOutgoingRequests) {
  // The two kinds of stall cover both places where a client can wait: for the headers, and in the
  // middle of the body after 20 bytes.
  Start([](const ServerRequest& r) {
    Reply reply = JSON(kMatrixReply);
    if (QueryParam(r) == "headers") {
      reply.stall_before_headers = true;
    } else {
      reply.stall_after = 20;
    }
    return reply;
  });
  // At 60 s the client's own time-out lies far beyond the 2 s checked below, so a quick return
  // must come from the cancellation.
  auto qd = Executor("{}", 60s);
  auto [ctx, cancel] = base::Context().WithCancel();
  // The init capture is needed because C++17 does not allow a structured binding to be captured
  // directly.
  std::thread canceller([cancel = cancel] {
    // Gives the requests time to reach the server and stall before the context is cancelled.
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = qd->Execute(ctx, Request({Range("A", "headers"), Range("B", "body"),
                                       MakeQuery("C", R"({"instant":true,"expr":"body"})")}));
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, which may leave the function early; destroying a thread that
  // is still joinable would end the whole program.
  canceller.join();
  EXPECT_LT(took, 2s);
  for (const char* ref : {"A", "B", "C"}) {
    SCOPED_TRACE(ref);
    ASSERT_EQ(res.responses.count(ref), 1u);
    EXPECT_FALSE(res.responses[ref].error.ok());
    // A cancelled request counts as a downstream error, the same class as a failure of the server.
    EXPECT_TRUE(config::IsDownstreamError(res.responses[ref].error))
        << res.responses[ref].error.Message();
  }
}

// A field with one row, for tests that care about labels and names but not about the data.
std::unique_ptr<data::Field> Value(data::Labels labels) {
  return data::NewField("Value", std::move(labels), std::vector<double>{1});
}

TEST(NamingTest, GetName) {
  // A placeholder without a matching label becomes empty text, and an unclosed "{{" stays as it
  // is. With no legend the name is built from the labels, ordered by their finished text and not
  // by key: a1="x" precedes a="y" because '1' sorts before '='. "__auto" gives an empty name when
  // there are labels and the expression when there are none.
  struct Case {
    const char* legend;
    data::Labels labels;
    std::string want;
  } cases[] = {
      {"{{job}} - {{ instance }}", {{"job", "api"}, {"instance", "a:1"}}, "api - a:1"},
      {"{{missing}}", {{"job", "api"}}, ""},
      {"__auto", {{"job", "api"}}, ""},
      {"__auto", {}, "sum(x)"},
      {"",
       {{"__name__", "up"}, {"job", "api"}, {"a1", "x"}, {"a", "y"}},
       R"(up{a1="x", a="y", job="api"})"},
      {"", {{"__name__", "up"}}, "up"},
      {"", {}, "sum(x)"},
      {"", {{"q", "a\"b\\c\n"}}, R"({q="a\"b\\c\n"})"},
      {"{}", {{"job", "api"}}, "sum(x)"},
      {"x{{job}}y{{ job}}{{", {{"job", "j"}}, "xjyj{{"},
      {"{{ }}", {{"job", "j"}}, ""},  // the lazy group takes the blank
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    models::Query q;
    q.expr = "sum(x)";
    // The expression stays the same in each case, so a result of "sum(x)" shows that GetName fell
    // back to it.
    q.legend_format = c.legend;
    EXPECT_EQ(GetName(q, *Value(c.labels)), c.want);
  }
}

TEST(NamingTest, MetadataOfFrames) {
  models::Query q;
  q.expr = "up";
  // A step that is not a whole number of seconds: the interval must read 1500 and the query string
  // 1.5s, so neither may round.
  q.step = 1500ms;
  data::Frame f;
  f.fields.push_back(data::NewField("Time", std::nullopt, std::vector<base::Time>{}));
  f.fields.push_back(Value({{"__name__", "up"}, {"job", "api"}}));
  AddMetadataToMultiFrame(q, f);
  EXPECT_EQ(f.fields[0]->config->interval, 1500);
  // The display name carries the labels, while the field's own name, checked next, is the bare
  // metric name.
  EXPECT_EQ(f.fields[1]->config->display_name_from_ds, R"(up{job="api"})");
  EXPECT_EQ(f.fields[1]->name, "up");
  // Heatmap cells keep their field names; frames with fewer than two fields get only a meta.
  data::Frame h;
  // The meta is optional, so it has to exist before its type can be set.
  h.meta.emplace();
  h.meta->type = data::kFrameTypeHeatmapCells;
  h.fields.push_back(data::NewField("xMax", std::nullopt, std::vector<base::Time>{}));
  h.fields.push_back(
      data::NewField("yMin", data::Labels{{"__name__", "h"}}, std::vector<double>{}));
  AddMetadataToMultiFrame(q, h);
  EXPECT_EQ(h.fields[1]->name, "yMin");
  // Keeping the field name does not stop the display name from being set.
  EXPECT_EQ(h.fields[1]->config->display_name_from_ds, "h");
  data::Frame e;
  // A frame with no fields and no meta: the call has to create the meta and must not reach for a
  // first or second field.
  AddMetadataToMultiFrame(q, e);
  EXPECT_TRUE(e.meta.has_value());
  EXPECT_EQ(ExecutedQueryString(q), "Expr: up\nStep: 1.5s");
}

}  // namespace
}  // namespace tarnix::prometheus::querydata
