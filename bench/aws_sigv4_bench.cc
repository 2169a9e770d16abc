// SigV4 signing cost. BM_SignQuery signs a typical query request (a URL with a 200-character
// PromQL expression, six headers, no body) through the signing round tripper with cached
// credentials; BM_ChainKeepAlive is the reference, one whole keep-alive request through the
// client chain to a loopback server, unsigned and signed. BM_AssumeRoleRequests sends 10,000
// signed requests with assume-role credentials and reports the STS calls made.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include "aws/fake_aws.h"
#include "aws/sigv4_middleware.h"
#include "config/config.h"
#include "httpclient/provider.h"
#include "httpclient/test_server.h"
#include "log/log.h"

namespace tarnix::aws {
namespace {

// The string is built once, on the first call, so later URL building does not repeat that work.
const std::string& PromQL() {
  static const std::string q = [] {
    std::string s =
        "sum by (job, instance) (rate(http_requests_total{job=~\"api|web|worker\",code!~\"5..\","
        "handler=\"/api/v1/query_range\"}[5m])) / ignoring (code) group_left sum by (job, "
        "instance) (rate(http_requests_total[5m]))";
    // Fixes the length at 200 characters whatever the literal's own length, cutting a longer text
    // and padding a shorter one with spaces. The count is taken before escaping, so the query
    // parameter in the URL comes out longer.
    s.resize(200, ' ');
    return s;
  }();
  return q;
}

std::string QueryURL(const std::string& base) {
  return base +
         "/workspaces/ws-1234/api/v1/query_range?query=" + httpclient::QueryEscape(PromQL()) +
         "&start=1700000000&end=1700003600&step=15";
}

httpclient::SigV4Config Keys() {
  httpclient::SigV4Config v;
  v.auth_type = "keys";
  v.access_key = "AKIDEXAMPLE";
  v.secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  v.region = "us-east-1";
  v.service = "aps";
  return v;
}

base::Context HostContext() {
  return config::ContextWithOrvellaConfig(base::Context(), config::OrvellaCfg(config::ConfigMap{}));
}

// The static initializer runs once per process, so each benchmark can call this first without
// opening another descriptor. The descriptor stays open because the logger keeps writing to it.
void QuietLogs() {
  static bool done = [] {
    log::SetOutputFd(open("/dev/null", O_WRONLY));
    return true;
  }();
  (void)done;
}

void BM_SignQuery(benchmark::State& state) {
  QuietLogs();
  httpclient::Options opts;
  opts.sigv4 = Keys();
  auto mw = NewSigV4Middleware(NewConfigProvider());
  // Stands in for the network: it ends the chain at once with an empty response pointer, so the
  // loop measures signing and not transport.
  auto next = httpclient::MakeRoundTripper(
      [](httpclient::Request&) -> base::Result<httpclient::ResponsePtr> {
        return httpclient::ResponsePtr();
      });
  auto rt = mw->CreateMiddleware(opts, next);
  auto base_req = httpclient::Request::New(
      HostContext(), "GET", QueryURL("https://aps-workspaces.us-east-1.amazonaws.com"));
  base_req->header.Set("User-Agent", "Orvella/11.0.0 (linux; amd64)");
  base_req->header.Set("Accept", "application/json");
  base_req->header.Set("Accept-Encoding", "gzip");
  base_req->header.Set("Traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  base_req->header.Set("X-Orvella-Org-Id", "1");
  base_req->header.Set("X-Custom", "value");
  for (auto _ : state) {
    // Each iteration signs a fresh copy. Reusing one request would pass the headers set by the
    // previous signing into the next. The copy itself is part of the measured time.
    httpclient::Request req = *base_req;
    auto r = rt->RoundTrip(req);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel("url " + std::to_string(base_req->url.RequestUri().size()) + " bytes");
}
BENCHMARK(BM_SignQuery);

// Argument 0 runs unsigned and 1 signed. Both install the same middleware and differ only in
// whether the options carry a SigV4 configuration, so the gap between the two is the cost of
// signing within a whole request.
void BM_ChainKeepAlive(benchmark::State& state) {
  QuietLogs();
  tarnix::testing::TestServer server([](const tarnix::testing::ServerRequest&) {
    tarnix::testing::Reply r;
    r.body = "{\"status\":\"success\",\"data\":{\"resultType\":\"matrix\",\"result\":[]}}";
    return r;
  });
  httpclient::Options opts;
  if (state.range(0) == 1) opts.sigv4 = Keys();
  auto client = httpclient::New(opts);
  base::Context ctx = httpclient::WithContextualMiddleware(
      HostContext(), {NewSigV4Middleware(NewConfigProvider())});
  std::string url = QueryURL(server.url());
  for (auto _ : state) {
    auto resp = (*client)->Get(ctx, url);
    if (!resp.ok()) {
      state.SkipWithError(resp.error().Message().c_str());
      break;
    }
    (void)httpclient::ReadAll(*(*resp)->body);
    (void)(*resp)->body->Close();
  }
  state.SetLabel(state.range(0) == 1 ? "signed" : "unsigned");
}
// Real time is used because the request is partly served on other threads, which the CPU time of
// the benchmark thread would not show.
BENCHMARK(BM_ChainKeepAlive)->Arg(0)->Arg(1)->UseRealTime();

void BM_AssumeRoleRequests(benchmark::State& state) {
  QuietLogs();
  testing::FakeAWS aws;
  tarnix::testing::TestServer server([](const tarnix::testing::ServerRequest&) {
    tarnix::testing::Reply r;
    r.body = "{}";
    return r;
  });
  ConfigProviderOptions po;
  // Sends STS traffic to the local fake and turns off the EC2 metadata lookup, so credentials come
  // only from the keys above and the assumed role.
  po.env =
      MapEnvironment({{"AWS_ENDPOINT_URL_STS", aws.url()}, {"AWS_EC2_METADATA_DISABLED", "true"}});
  // One provider is shared by all the middlewares created below. Creating it inside the loop would
  // discard whatever it keeps between requests and change the STS count.
  auto provider = NewConfigProvider(po);
  httpclient::Options opts;
  auto v = Keys();
  v.assume_role_arn = "arn:aws:iam::123456789012:role/prometheus";
  opts.sigv4 = v;
  auto client = httpclient::New(opts);
  std::string url = QueryURL(server.url());
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      // A new call context per 50 requests, as the data source object makes per host call.
      static thread_local base::Context ctx;
      // True at i = 0, 50, 100 and so on, which gives 200 contexts for 10,000 requests. Since i =
      // 0 qualifies, the context is set before its first use.
      if (i % 50 == 0) {
        ctx = httpclient::WithContextualMiddleware(HostContext(), {NewSigV4Middleware(provider)});
      }
      auto resp = (*client)->Get(ctx, url);
      if (!resp.ok()) {
        state.SkipWithError(resp.error().Message().c_str());
        return;
      }
      (void)(*resp)->body->Close();
      ++sent;
    }
  }
  state.counters["requests"] = static_cast<double>(sent);
  state.counters["sts_calls"] = aws.assume_role_calls.load();
}
// Exactly one iteration, so the counters are totals for a single batch of 10,000 requests.
BENCHMARK(BM_AssumeRoleRequests)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnix::aws

namespace tarnix::aws {
namespace {

// The signer alone (canonical request, key derivation, headers), for comparison.
void BM_SignerOnly(benchmark::State& state) {
  auto base_req = httpclient::Request::New(
      base::Context(), "GET", QueryURL("https://aps-workspaces.us-east-1.amazonaws.com"));
  Credentials c{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", "", {}};
  Signer signer;
  // Taken once, so every iteration signs for the same moment and the clock read stays out of the
  // loop.
  base::Time t = base::Now();
  for (auto _ : state) {
    httpclient::Request req = *base_req;
    auto e = signer.SignHTTP(c, req, kEmptyPayloadHash, "aps", "us-east-1", t);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_SignerOnly);

}  // namespace
}  // namespace tarnix::aws

BENCHMARK_MAIN();
