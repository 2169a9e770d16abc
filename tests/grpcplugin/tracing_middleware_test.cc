// The request span of the handler chain, seen through the real gRPC stack: the default tracer is
// replaced by one that records into memory before the in-process server builds its chain.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "serving_fixture.h"
#include "tracing/sdk.h"
#include "tracing/setup.h"

namespace tarnix {
namespace {

using testing_support::AddQuery;
using testing_support::InProcessServer;
using testing_support::TestPluginContext;
using tracing::AttributeValue;
using tracing::SpanData;
using tracing::StatusCode;

std::optional<AttributeValue> Attr(const SpanData& span, const std::string& key) {
  for (const auto& kv : span.attributes) {
    if (kv.key == key) return kv.value;
  }
  return std::nullopt;
}

class TracingMiddlewareTest : public ::testing::Test {
 protected:
  TracingMiddlewareTest() {
    tracing::TracerProviderOptions options;
    options.processor = std::make_shared<tracing::SimpleSpanProcessor>(exporter_);
    provider_ = tracing::SdkTracerProvider::Create(std::move(options));
    tracing::SetDefaultTracer(tracing::NewTenantTracer(provider_->GetTracer("test")));
    server_ = std::make_unique<InProcessServer>();
    data_ = pluginv2::Data::NewStub(server_->channel());
  }
  ~TracingMiddlewareTest() override {
    data_.reset();
    server_.reset();
    tracing::SetDefaultTracer(nullptr);
  }

  static pluginv2::QueryDataRequest Request(
      const pluginv2::PluginContext& pc = TestPluginContext()) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = pc;
    return req;
  }

  grpc::Status Query(const pluginv2::QueryDataRequest& req, grpc::ClientContext* ctx = nullptr) {
    grpc::ClientContext own;
    if (ctx == nullptr) ctx = &own;
    pluginv2::QueryDataResponse resp;
    return data_->QueryData(ctx, req, &resp);
  }

  // The one request span of the chain.
  SpanData RequestSpan() {
    std::vector<SpanData> spans = exporter_->Spans();
    std::vector<SpanData> named;
    for (const SpanData& s : spans) {
      if (s.name == "sdk.queryData") named.push_back(s);
    }
    EXPECT_EQ(named.size(), 1u) << spans.size() << " spans";
    return named.empty() ? SpanData() : named.front();
  }

  std::shared_ptr<tracing::InMemorySpanExporter> exporter_ =
      std::make_shared<tracing::InMemorySpanExporter>();
  std::shared_ptr<tracing::SdkTracerProvider> provider_;
  std::unique_ptr<InProcessServer> server_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
};

TEST_F(TracingMiddlewareTest, SuccessfulCallCarriesTheCallersAndTheOutcome) {
  pluginv2::QueryDataRequest req = Request();
  AddQuery(req, "A", "{}");
  grpc::ClientContext ctx;
  ctx.AddMetadata("tenantid", "tenant-1");
  ASSERT_TRUE(Query(req, &ctx).ok());

  SpanData span = RequestSpan();
  EXPECT_EQ(Attr(span, "plugin_id"), AttributeValue("orvella-tarnix-datasource"));
  EXPECT_EQ(Attr(span, "org_id"), AttributeValue(int64_t{3}));
  EXPECT_EQ(Attr(span, "datasource_name"), AttributeValue("Prom 7"));
  EXPECT_EQ(Attr(span, "datasource_uid"), AttributeValue("uid-7"));
  EXPECT_EQ(Attr(span, "user"), AttributeValue("Alice"));
  EXPECT_EQ(Attr(span, "tenant_id"), AttributeValue("tenant-1"));
  EXPECT_EQ(Attr(span, "request_status"), AttributeValue("ok"));
  EXPECT_EQ(Attr(span, "status_source"), AttributeValue("plugin"));
  EXPECT_EQ(span.status_code, StatusCode::kUnset);
  EXPECT_TRUE(span.events.empty());
  EXPECT_GE(span.end_time, span.start_time);
}

TEST_F(TracingMiddlewareTest, FailedCallMarksTheSpanAndRecordsTheError) {
  // The instance cannot be built and the error names no source: the call fails.
  pluginv2::QueryDataRequest req = Request(TestPluginContext(8, 1000, R"({"fail":"plugin"})"));
  AddQuery(req, "A", "{}");
  grpc::Status st = Query(req);
  ASSERT_FALSE(st.ok());

  SpanData span = RequestSpan();
  EXPECT_EQ(Attr(span, "request_status"), AttributeValue("error"));
  EXPECT_EQ(Attr(span, "status_source"), AttributeValue("plugin"));
  EXPECT_EQ(span.status_code, StatusCode::kError);
  EXPECT_EQ(span.status_description, st.error_message());
  ASSERT_EQ(span.events.size(), 1u);
  EXPECT_EQ(span.events[0].name, "exception");
  bool has_message = false;
  for (const auto& kv : span.events[0].attributes) {
    if (kv.key == "exception.message") {
      has_message = true;
      EXPECT_EQ(kv.value, AttributeValue(st.error_message()));
    }
  }
  EXPECT_TRUE(has_message);
}

TEST_F(TracingMiddlewareTest, FailedQueriesWithoutCallErrorLeaveTheSpanStatusUnset) {
  // A downstream failure to build the instance becomes the response of the first query.
  pluginv2::QueryDataRequest req = Request(TestPluginContext(9, 1000, R"({"fail":"downstream"})"));
  AddQuery(req, "A", "{}");
  ASSERT_TRUE(Query(req).ok());

  SpanData span = RequestSpan();
  EXPECT_EQ(Attr(span, "request_status"), AttributeValue("error"));
  EXPECT_EQ(Attr(span, "status_source"), AttributeValue("downstream"));
  EXPECT_EQ(span.status_code, StatusCode::kUnset);
  EXPECT_TRUE(span.events.empty());
}

TEST_F(TracingMiddlewareTest, HostCancellationIsCancelledWithAnErrorStatus) {
  pluginv2::QueryDataRequest req = Request();
  AddQuery(req, "A", R"({"mode":"slow"})");
  grpc::ClientContext ctx;
  std::thread canceller([&] {
    server_->WaitForLogs("Plugin Request Started");
    ctx.TryCancel();
  });
  grpc::Status st = Query(req, &ctx);
  canceller.join();
  ASSERT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  // The span ends on the server after the client has seen the cancellation.
  for (int i = 0; i < 1000 && exporter_->Spans().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  SpanData span = RequestSpan();
  EXPECT_EQ(Attr(span, "request_status"), AttributeValue("cancelled"));
  EXPECT_EQ(Attr(span, "status_source"), AttributeValue("downstream"));
  EXPECT_EQ(span.status_code, StatusCode::kError);
  EXPECT_EQ(span.status_description, "context canceled");
  ASSERT_EQ(span.events.size(), 1u);
  EXPECT_EQ(span.events[0].name, "exception");
}

TEST_F(TracingMiddlewareTest, UserWithoutDataSourceSettings) {
  pluginv2::PluginContext pc = TestPluginContext();
  pc.clear_datasourceinstancesettings();
  pluginv2::QueryDataRequest req = Request(pc);
  AddQuery(req, "A", "{}");
  (void)Query(req);

  SpanData span = RequestSpan();
  EXPECT_FALSE(Attr(span, "datasource_name"));
  EXPECT_FALSE(Attr(span, "datasource_uid"));
  EXPECT_EQ(Attr(span, "user"), AttributeValue("Alice"));
  EXPECT_EQ(Attr(span, "plugin_id"), AttributeValue("orvella-tarnix-datasource"));
}

}  // namespace
}  // namespace tarnix
