/*
 * Sends calls through an in-process gRPC server and checks the spans that the tracing interceptor
 * and the HTTP client helpers leave in an in-memory exporter. The fixture installs a global
 * provider and a default tracer before a test and clears both afterwards, so interceptor, handler
 * and helpers write to the same exporter. A call's trace context travels from client metadata
 * through the interceptor to the handler, whose span must become a child of the server span.
 */
#include "tracing/instrumentation.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "tracing/setup.h"

namespace tarnix::tracing {
namespace {

namespace otlp = opentelemetry::proto::collector::trace::v1;

// A service whose handler starts a span in the call's trace context.
class HandlerService final : public otlp::TraceService::Service {
 public:
  // Ends its own span before returning, so the handler span reaches the exporter ahead of the
  // server span around it. The metadata key "fail" selects the error path, which lets one handler
  // serve both outcomes.
  grpc::Status Export(grpc::ServerContext* sc, const otlp::ExportTraceServiceRequest*,
                      otlp::ExportTraceServiceResponse*) override {
    base::Context ctx = ServerCallContext(base::Context(), *sc);
    auto [c, span] = DefaultTracer()->Start(ctx, "handler");
    span->End();
    if (sc->client_metadata().count("fail")) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "broken");
    }
    return grpc::Status::OK;
  }
};

class InstrumentationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TracerProviderOptions o;
    o.processor = std::make_shared<SimpleSpanProcessor>(exporter_);
    provider_ = SdkTracerProvider::Create(std::move(o));
    InitGlobalTracerProvider(provider_, TraceContextPropagator());
    SetDefaultTracer(NewTenantTracer(provider_->GetTracer("test")));
  }
  void TearDown() override {
    // These globals outlive the fixture; clearing them keeps a later test from writing to this
    // one's exporter.
    InitGlobalTracerProvider(nullptr, nullptr);
    SetDefaultTracer(nullptr);
  }
  std::shared_ptr<InMemorySpanExporter> exporter_ = std::make_shared<InMemorySpanExporter>();
  std::shared_ptr<SdkTracerProvider> provider_;
};

// Returns a pointer into attrs, so the result is usable only while attrs lives; nullptr means the
// key is absent.
const KeyValue* Find(const Attributes& attrs, std::string_view key) {
  for (const auto& kv : attrs)
    if (kv.key == key) return &kv;
  return nullptr;
}

TEST_F(InstrumentationTest, ServerSpanPerCallChildOfIncomingContext) {
  HandlerService service;
  grpc::ServerBuilder b;
  int port = 0;
  // Port 0 lets the system pick a free port. BuildAndStart stores the choice in port, so the
  // channel can only be created after it.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&service);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  creators.push_back(NewServerTracingInterceptorFactory());
  b.experimental().SetInterceptorCreators(std::move(creators));
  auto server = b.BuildAndStart();
  auto stub = otlp::TraceService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  for (bool fail : {false, true}) {
    grpc::ClientContext cc;
    cc.AddMetadata("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
    if (fail) cc.AddMetadata("fail", "1");
    otlp::ExportTraceServiceRequest req;
    otlp::ExportTraceServiceResponse resp;
    grpc::Status st = stub->Export(&cc, req, &resp);
    EXPECT_EQ(st.ok(), !fail);
  }
  // Shutdown waits for running calls to finish. A client can receive its status before the server
  // span has ended, so reading the spans earlier could miss one.
  server->Shutdown();

  auto spans = exporter_->Spans();
  ASSERT_EQ(spans.size(), 4u);
  for (int call = 0; call < 2; ++call) {
    // Spans are stored in the order they end: call 0 owns indexes 0 and 1, call 1 owns 2 and 3,
    // handler first.
    const SpanData& handler = spans[2 * call];
    const SpanData& server_span = spans[2 * call + 1];
    EXPECT_EQ(handler.name, "handler");
    EXPECT_EQ(server_span.name, "opentelemetry.proto.collector.trace.v1.TraceService/Export");
    EXPECT_EQ(server_span.kind, SpanKind::kServer);
    EXPECT_EQ(server_span.span_context.trace_id().Hex(), "0af7651916cd43dd8448eb211c80319c");
    EXPECT_EQ(server_span.parent_span_id.Hex(), "b7ad6b7169203331");
    EXPECT_TRUE(server_span.parent_remote);
    EXPECT_EQ(handler.parent_span_id, server_span.span_context.span_id());
    EXPECT_EQ(Find(server_span.attributes, "rpc.system")->value, AttributeValue("grpc"));
    EXPECT_EQ(Find(server_span.attributes, "rpc.service")->value,
              AttributeValue("opentelemetry.proto.collector.trace.v1.TraceService"));
    EXPECT_EQ(Find(server_span.attributes, "rpc.method")->value, AttributeValue("Export"));
  }
  // Index 1 is the server span of the successful call and index 3 that of the failed one; 13 is
  // the numeric value of INTERNAL.
  EXPECT_EQ(Find(spans[1].attributes, "rpc.grpc.status_code")->value, AttributeValue(0));
  EXPECT_EQ(spans[1].status_code, StatusCode::kUnset);
  EXPECT_EQ(Find(spans[3].attributes, "rpc.grpc.status_code")->value, AttributeValue(13));
  EXPECT_EQ(spans[3].status_code, StatusCode::kError);
  EXPECT_EQ(spans[3].status_description, "broken");
}

// Covers a request that got no response: the error becomes an event and a fixed description, and
// no status code attribute is written.
TEST_F(InstrumentationTest, HTTPClientSpanOnError) {
  std::multimap<std::string, std::string> headers;
  HTTPHeaderCarrier carrier(headers);
  auto [ctx, span] = StartHTTPClientSpan(base::Context(), nullptr, {}, carrier);
  EXPECT_EQ(headers.count("Traceparent"), 1u);
  HTTPClientOutcome o;
  o.method = "POST";
  o.url = "http://x/api";
  o.error = errors::New("connection refused");
  EndHTTPClientSpan(span, o);
  auto spans = exporter_->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].status_description, "request failed");
  EXPECT_EQ(spans[0].events.size(), 1u);
  EXPECT_EQ(Find(spans[0].attributes, "http.status_code"), nullptr);
  EXPECT_EQ(Find(spans[0].attributes, "http.method")->value, AttributeValue("POST"));
}

}  // namespace
}  // namespace tarnix::tracing
