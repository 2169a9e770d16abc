#include "tracing/setup.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "tracing/capture_logger.h"
#include "tracing/instrumentation.h"
#include "tracing/samplers.h"
#include "tracing/test_collector.h"

namespace tarnix::tracing {
namespace {

using testing::CaptureLogger;
using testing::TestCollector;

struct Env {
  std::map<std::string, std::string> vars;
  EnvLookup Lookup() const {
    return [vars = vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

class SetupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    (void)CloseTracing(logger_);
    InitGlobalTracerProvider(nullptr, nullptr);
    SetDefaultTracer(nullptr);
  }
  base::Error Setup(const Env& env, Attributes custom = {}) {
    SetupOptions o;
    o.env = env.Lookup();
    o.logger = logger_;
    o.build_info = [this]() -> base::Result<BuildInfo> {
      if (!build_info_error_.empty()) return errors::New(build_info_error_);
      return BuildInfo{"orvella-tarnix-datasource", build_version_};
    };
    o.batch.schedule_delay = std::chrono::milliseconds(50);
    return SetupTracer("orvella-tarnix-datasource", custom, o);
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : logger_->Lines()) out.push_back(l.message);
    return out;
  }

  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  std::string build_version_ = "1.2.3";
  std::string build_info_error_;
};

std::vector<std::string> Names() {
  auto p = GetTextMapPropagator();
  auto members = PropagatorMembers(p);
  if (members.empty()) return {PropagatorName(p)};
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(PropagatorName(m));
  return out;
}

std::string SamplerDescription() {
  auto* p = dynamic_cast<SdkTracerProvider*>(GetTracerProvider().get());
  return p ? p->sampler().Description() : "noop";
}

TEST_F(SetupTest, NoVariablesGivesNoopAndW3cOnly) {
  ASSERT_TRUE(Setup(Env{}).ok());
  EXPECT_NE(dynamic_cast<NoopTracerProvider*>(GetTracerProvider().get()), nullptr);
  EXPECT_EQ(PropagatorName(GetTextMapPropagator()), "tracecontext");
  EXPECT_TRUE(logger_->Lines().empty());
  auto [ctx, span] = DefaultTracer()->Start(base::Context(), "x");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_TRUE(CloseTracing(logger_).ok());
  EXPECT_TRUE(logger_->Lines().empty());  // nothing to close
}

TEST_F(SetupTest, EmptyAddressStillReadsTheRestButStaysOff) {
  ASSERT_TRUE(Setup(Env{{{"OV_INSTANCE_OTLP_ADDRESS", ""}}}).ok());
  EXPECT_NE(dynamic_cast<NoopTracerProvider*>(GetTracerProvider().get()), nullptr);
  ASSERT_EQ(Messages(),
            std::vector<std::string>{"Could not parse sampler param to float, defaulting to 1.0"});
}

TEST_F(SetupTest, AddressOnlyGivesConstOneAndOneWarning) {
  TestCollector collector;
  ASSERT_TRUE(Setup(Env{{{"OV_INSTANCE_OTLP_ADDRESS", collector.address()}}}).ok());
  EXPECT_EQ(SamplerDescription(),
            "ParentBased{root:AlwaysOnSampler,remoteParentSampled:AlwaysOnSampler,"
            "remoteParentNotSampled:AlwaysOffSampler,localParentSampled:AlwaysOnSampler,"
            "localParentNotSampled:AlwaysOffSampler}");
  EXPECT_EQ(Names(), (std::vector<std::string>{"tracecontext", "baggage"}));
  auto lines = logger_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, log::Level::kWarn);
  EXPECT_EQ(lines[0].message, "Could not parse sampler param to float, defaulting to 1.0");
  EXPECT_EQ(lines[0].Arg("samplerParam"), "");
  EXPECT_EQ(lines[0].Arg("error"), "parsing \"\": not a number");
  EXPECT_EQ(lines[1].message, "Tracing enabled");
  EXPECT_EQ(lines[1].level, log::Level::kInfo);
  EXPECT_EQ(lines[2].message, "Tracing configuration");
  EXPECT_EQ(lines[2].level, log::Level::kDebug);
  EXPECT_EQ(lines[2].Arg("samplerParam"), "1");
  EXPECT_EQ(lines[2].Arg("samplerType"), "");
  EXPECT_EQ(lines[2].Arg("samplerRemoteServiceName"), "");
}

// The parameter is read as a float64; anything else becomes 1.0 with a warning.
TEST(ReadTracingConfigTest, SamplerParamParsing) {
  struct Case {
    std::string param;
    double want;
    std::string error;  // of the warning; empty: no warning
  };
  const Case cases[] = {
      {"0.25", 0.25, ""},
      {"+2", 2, ""},
      {".5", 0.5, ""},
      {"1e-1", 0.1, ""},
      {"0x1p-2", 0.25, ""},
      {"-Inf", -std::numeric_limits<double>::infinity(), ""},
      {"abc", 1, "parsing \"abc\": not a number"},
      {" 1", 1, "parsing \" 1\": not a number"},
      {"\v1", 1, "parsing \"\\v1\": not a number"},
      {"\r1", 1, "parsing \"\\r1\": not a number"},
      {"0x1", 1, "parsing \"0x1\": not a number"},
      {"1e400", 1, "parsing \"1e400\": number out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    Env env{
        {{"OV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:1"}, {"OV_INSTANCE_OTLP_SAMPLER_PARAM", c.param}}};
    CaptureLogger logger;
    TracingConfig cfg = ReadTracingConfig(env.Lookup(), logger);
    EXPECT_EQ(cfg.sampler_param, c.want);
    auto lines = logger.Lines();
    if (c.error.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].Arg("samplerParam"), c.param);
      EXPECT_EQ(lines[0].Arg("error"), c.error);
    }
  }
}

TEST_F(SetupTest, SetUpErrors) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string error;
  };
  const Case cases[] = {
      {{{"OV_INSTANCE_OTLP_SAMPLER_TYPE", "const"}, {"OV_INSTANCE_OTLP_SAMPLER_PARAM", "0.5"}},
       "new trace provider: new otel SamplerType: invalid Param for const SamplerType - must be "
       "0 or 1: 0.500000"},
      {{{"OV_INSTANCE_OTLP_SAMPLER_TYPE", "sometimes"}},
       "new trace provider: new otel SamplerType: invalid SamplerType type: sometimes"},
      {{{"OV_INSTANCE_OTLP_PROPAGATION", "w3c,b3"}},
       "new propagator format: unsupported OpenTelemetry propagator: \"b3\""},
  };
  for (const Case& c : cases) {
    Env env{c.vars};
    env.vars["OV_INSTANCE_OTLP_ADDRESS"] = "127.0.0.1:1";
    base::Error err = Setup(env);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_NE(dynamic_cast<NoopTracerProvider*>(GetTracerProvider().get()), nullptr);
  }
}

TEST_F(SetupTest, SamplerTypesAndRemoteServiceName) {
  Env env{{{"OV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:1"},
           {"OV_INSTANCE_OTLP_SAMPLER_TYPE", "remote"},
           {"OV_INSTANCE_OTLP_SAMPLER_PARAM", "0.25"},
           {"OV_INSTANCE_OTLP_SAMPLER_REMOTE_URL", "http://127.0.0.1:1/sampling"},
           {"OV_INSTANCE_OTLP_PROPAGATION", "jaeger,w3c"}}};
  build_info_error_ = "no build info";
  ASSERT_TRUE(Setup(env).ok());
  EXPECT_NE(SamplerDescription().find("root:JaegerRemoteSampler{TraceIDRatioBased{0.25}}"),
            std::string::npos);
  EXPECT_EQ(Names(), (std::vector<std::string>{"jaeger", "tracecontext"}));
  auto lines = logger_->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message, "Failed to get build info");
  EXPECT_EQ(lines[0].level, log::Level::kDebug);
  EXPECT_EQ(lines[1].message, "Could not get build info for remote sampler service name");
  EXPECT_EQ(lines[1].level, log::Level::kWarn);
  EXPECT_EQ(lines[1].Arg("error"), "no build info");
  EXPECT_EQ(lines[3].Arg("samplerRemoteServiceName"), "orvella-plugin");
  EXPECT_EQ(lines[3].Arg("propagation"), "jaeger,w3c");
  EXPECT_EQ(lines[3].Arg("samplerParam"), "0.25");
}

std::string Str(const opentelemetry::proto::common::v1::AnyValue& v) {
  if (v.has_string_value()) return v.string_value();
  if (v.has_int_value()) return std::to_string(v.int_value());
  if (v.has_bool_value()) return v.bool_value() ? "true" : "false";
  if (v.has_double_value()) return base::FormatFloat(v.double_value(), 'g', -1);
  std::string out;
  for (const auto& x : v.array_value().values()) out += "[" + x.string_value() + "]";
  return out;
}

template <class Kvs>
std::map<std::string, std::string> AttrMap(const Kvs& kvs) {
  std::map<std::string, std::string> m;
  for (const auto& kv : kvs) m[kv.key()] = Str(kv.value());
  return m;
}

TEST_F(SetupTest, ExportsTracedOperationToCollector) {
  TestCollector collector;
  build_version_ = "";
  Env env{{{"OV_INSTANCE_OTLP_ADDRESS", collector.address()},
           {"OV_INSTANCE_OTLP_SAMPLER_PARAM", "1"},
           {"OV_PLUGIN_VERSION", "9.9.9"}}};
  ASSERT_TRUE(Setup(env, {{"deployment", "test"}}).ok());

  // A call arriving with a remote parent, a request span and an outgoing HTTP span.
  std::map<std::string, std::string> incoming{
      {"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}};
  HTTPHeaderMapCarrier in(incoming);
  base::Context call = GetTextMapPropagator()->Extract(base::Context(), in);
  call = WithTenantID(call, "tenant-7");
  StartOptions opts;
  opts.attributes = {{"plugin_id", "p"}, {"org_id", int64_t{1}}};
  auto [req_ctx, req] = DefaultTracer()->Start(call, "sdk.queryData", opts);
  std::map<std::string, std::string> out_headers;
  HTTPHeaderMapCarrier out(out_headers);
  auto [http_ctx, http] = StartHTTPClientSpan(req_ctx, nullptr, {{"datasource_uid", "u1"}}, out);
  EXPECT_EQ(out_headers["Traceparent"].substr(0, 36), "00-0af7651916cd43dd8448eb211c80319c-");
  EXPECT_EQ(out_headers["Traceparent"].substr(36, 16), http->GetSpanContext().span_id().Hex());
  HTTPClientOutcome outcome;
  outcome.method = "GET";
  outcome.url = "http://prom/api/v1/query";
  outcome.has_response = true;
  outcome.status_code = 404;
  outcome.content_length = 12;
  EndHTTPClientSpan(http, outcome);
  Error(req, errors::New("query failed"));
  req->End();
  ASSERT_TRUE(CloseTracing(logger_).ok());  // flushes

  auto spans = collector.WaitForSpans(2);
  ASSERT_EQ(spans.size(), 2u);
  const auto& h = spans[0].span;
  const auto& r = spans[1].span;
  EXPECT_EQ(r.name(), "sdk.queryData");
  EXPECT_EQ(h.name(), "HTTP Outgoing Request");
  EXPECT_EQ(h.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(r.trace_id(),
            std::string("\x0a\xf7\x65\x19\x16\xcd\x43\xdd\x84\x48\xeb\x21\x1c\x80\x31\x9c", 16));
  EXPECT_EQ(r.parent_span_id(), std::string("\xb7\xad\x6b\x71\x69\x20\x33\x31", 8));
  EXPECT_EQ(r.flags(), 0x301u);  // sampled, parent is remote
  EXPECT_EQ(h.parent_span_id(), r.span_id());
  EXPECT_EQ(h.trace_id(), r.trace_id());
  EXPECT_EQ(AttrMap(r.attributes()),
            (std::map<std::string, std::string>{
                {"plugin_id", "p"}, {"org_id", "1"}, {"tenant_id", "tenant-7"}}));
  EXPECT_EQ(r.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(r.status().message(), "query failed");
  ASSERT_EQ(r.events_size(), 1);
  EXPECT_EQ(AttrMap(r.events(0).attributes())["exception.message"], "query failed");
  EXPECT_EQ(AttrMap(h.attributes()),
            (std::map<std::string, std::string>{{"datasource_uid", "u1"},
                                                {"http.url", "http://prom/api/v1/query"},
                                                {"http.method", "GET"},
                                                {"http.content_length", "12"},
                                                {"http.status_code", "404"},
                                                {"tenant_id", "tenant-7"}}));
  EXPECT_EQ(h.status().message(), "error with HTTP status code 404");
  auto res = AttrMap(spans[0].resource.attributes());
  EXPECT_EQ(res["service.name"], "orvella-tarnix-datasource");
  EXPECT_EQ(res["service.version"], "9.9.9");
  EXPECT_EQ(res["deployment"], "test");
  EXPECT_EQ(res["telemetry.sdk.language"], "cpp");
  EXPECT_TRUE(res.count("process.runtime.description"));
  EXPECT_EQ(spans[0].scope, "orvella-tarnix-datasource");
  auto messages = Messages();
  EXPECT_EQ(messages.back(), "Closing tracing");
}

TEST_F(SetupTest, ShutdownIsBoundedWhenCollectorIsDown) {
  // Nothing listens on the address: the final export fails fast, shutdown still returns.
  Env env{{{"OV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:1"}, {"OV_INSTANCE_OTLP_SAMPLER_PARAM", "1"}}};
  ASSERT_TRUE(Setup(env).ok());
  for (int i = 0; i < 10; ++i) {
    auto [ctx, span] = DefaultTracer()->Start(base::Context(), "s");
    span->End();
  }
  auto start = std::chrono::steady_clock::now();
  (void)CloseTracing(logger_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

}  // namespace
}  // namespace tarnix::tracing
