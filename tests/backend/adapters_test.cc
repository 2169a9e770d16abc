/*
 * Runs the gRPC adapters over a real connection: the adapter tests wrap fake or absent handlers in
 * adapters, register those on an in-process server and call it through generated client stubs. The
 * test thread sets a fake handler's answer and server threads read it, so a mutex guards what they
 * share. Checks are made on what the client receives: status codes, messages, error details and
 * reply fields. Handlers and adapters are declared before the server, so they outlive it. The last
 * test needs no server and drives the chunked data writer through a callback that collects its
 * messages.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend.grpc.pb.h"
#include "backend/admission_adapter.h"
#include "backend/call_context.h"
#include "backend/call_interceptor.h"
#include "backend/chunked_data_writer_impl.h"
#include "backend/conversion_adapter.h"
#include "backend/data_adapter.h"
#include "backend/diagnostics_adapter.h"
#include "backend/grpc_status.h"
#include "backend/resource_adapter.h"
#include "backend/stream_adapter.h"
#include "data/arrow.h"
#include "data/field.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace tarnix::backend {
namespace {

using base::Error;

// A field with a name and an empty vector of the type.
std::unique_ptr<data::Field> TestField(const char* name, data::FieldType type) {
  auto f = std::make_unique<data::Field>();
  f->name = name;
  // The vector starts with length 0; rows come later through the frame's AppendRowValues, which
  // takes one value for each field, in field order and of the field's own type.
  f->SetVector(data::NewVector(type, 0));
  return f;
}

// A QueryData handler that answers with what the test set. The test thread sets the answer
// while the server's threads read it.
class FakeQueryData : public QueryDataHandler {
 public:
  using Fn =
      std::function<base::Result<QueryDataResponse>(const base::Context&, const QueryDataRequest&)>;
  void Set(Fn fn) {
    std::lock_guard<std::mutex> lock(mu_);
    fn_ = std::move(fn);
  }
  base::Result<QueryDataResponse> QueryData(const base::Context& ctx,
                                            const QueryDataRequest& req) override {
    // The function is copied under the lock and run after the lock is released, so a handler that
    // blocks, as the one in the cancellation test does, holds up neither Set nor other calls. Set
    // has to come before the first call, because calling an empty std::function throws.
    Fn fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn = fn_;
    }
    return fn(ctx, req);
  }

 private:
  std::mutex mu_;
  Fn fn_;  // Guarded by mu_.
};

// A CheckHealth handler that answers with what the test set (set from the test thread, read
// on the server's threads).
class FakeHealth : public CheckHealthHandler {
 public:
  void Set(CheckHealthResult result) {
    std::lock_guard<std::mutex> lock(mu_);
    result_ = std::move(result);
  }
  base::Result<CheckHealthResult> CheckHealth(const base::Context&,
                                              const CheckHealthRequest&) override {
    // The return value is copied from result_ while the lock is still held, so a concurrent Set
    // can't change it halfway through.
    std::lock_guard<std::mutex> lock(mu_);
    return result_;
  }

 private:
  std::mutex mu_;
  CheckHealthResult result_;  // Guarded by mu_.
};

// An in-process server on a loopback ephemeral port with the given services.
class Server {
 public:
  // The services are borrowed, not owned: gRPC keeps the raw pointers, so they must live until the
  // server has shut down.
  explicit Server(std::vector<grpc::Service*> services) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. gRPC stores the chosen one in port_ while the
    // server starts, which is why the channel can be created only after BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    for (auto* s : services) builder.RegisterService(s);
    server_ = builder.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }
  // Calls still running get up to 5 seconds to finish; after that gRPC cancels them.
  ~Server() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5)); }
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Bounds a call to 30 seconds, so that a handler that hangs makes the test fail instead of
// stalling it. It has to run before the call starts, and a ClientContext serves a single call, so
// every call here makes its own.
void Deadline(grpc::ClientContext& c) {
  c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
}

// The error source the host would read from a failed call's details ("" when there is none).
std::string ErrorSourceDetail(const grpc::Status& st) {
  if (st.error_details().empty()) return "";
  // The details of a gRPC status hold a serialized google.rpc.Status by convention. Its code and
  // message must agree with the outer status; 2 is the number of UNKNOWN.
  google::rpc::Status rpc;
  EXPECT_TRUE(rpc.ParseFromString(st.error_details()));
  EXPECT_EQ(rpc.code(), 2);
  EXPECT_EQ(rpc.message(), st.error_message());
  for (const auto& any : rpc.details()) {
    google::rpc::ErrorInfo info;
    // Details are Any messages and UnpackTo returns false for a different type, so other kinds of
    // detail are skipped and the first ErrorInfo decides.
    if (any.UnpackTo(&info)) {
      EXPECT_EQ(info.reason(), "");
      EXPECT_EQ(info.domain(), "");
      // An ErrorInfo that lacks the entry is not reported as "no source": at() requires the key to
      // exist.
      return info.metadata().at("errorSource");
    }
  }
  return "";
}

// A handler's error reaches the client as UNKNOWN with its message unchanged, while the error
// source travels apart from it in the details. A wrapped cancellation counts as downstream without
// being marked, and still arrives as UNKNOWN rather than CANCELLED. A plain error yields no
// source.
TEST(AdaptersTest, QueryDataErrorCarriesErrorSourceDetail) {
  auto handler = std::make_shared<FakeQueryData>();
  DataSDKAdapter data(handler, nullptr);
  Server server({&data});
  auto stub = pluginv2::Data::NewStub(server.channel());

  struct Case {
    const char* name;
    Error err;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"marked downstream", config::DownstreamErrorf("prometheus said no: %w", errors::New("x")),
       "downstream"},
      {"cancelled", errors::Errorf("query: %w", base::Canceled()), "downstream"},
      {"marked plugin", config::PluginError(errors::New("bug")), "plugin"},
      {"unmarked", errors::New("plain failure"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda holds c by reference and runs on a server thread; the blocking call below ends
    // before the loop moves on to the next case.
    handler->Set([&](const base::Context&, const QueryDataRequest&) {
      return base::Result<QueryDataResponse>(c.err);
    });
    grpc::ClientContext ctx;
    Deadline(ctx);
    pluginv2::QueryDataRequest req;
    pluginv2::QueryDataResponse reply;
    grpc::Status st = stub->QueryData(&ctx, req, &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), c.err.Message());
    EXPECT_EQ(ErrorSourceDetail(st), c.source);
  }
}

// Uses one server for two answers in turn: first a valid frame for each query, then a response
// whose conversion fails after the handler itself has succeeded.
TEST(AdaptersTest, QueryDataSuccessAndConversionFailure) {
  auto handler = std::make_shared<FakeQueryData>();
  DataSDKAdapter data(handler, nullptr);
  Server server({&data});
  auto stub = pluginv2::Data::NewStub(server.channel());

  handler->Set([](const base::Context&, const QueryDataRequest& req) {
    QueryDataResponse resp;
    for (const auto& q : req.queries) {
      auto frame = std::make_shared<data::Frame>("f");
      frame->fields.push_back(TestField("v", data::FieldType::kInt64));
      // The literal is int64_t to match the kInt64 field; a plain 42 would be an int.
      frame->AppendRowValues(int64_t{42});
      resp.responses[q.ref_id].frames.push_back(frame);
    }
    return base::Result<QueryDataResponse>(std::move(resp));
  });
  grpc::ClientContext ctx;
  Deadline(ctx);
  pluginv2::QueryDataRequest req;
  req.add_queries()->set_refid("A");
  req.add_queries()->set_refid("B");
  pluginv2::QueryDataResponse reply;
  ASSERT_TRUE(stub->QueryData(&ctx, req, &reply).ok());
  ASSERT_EQ(reply.responses_size(), 2);
  // The handler set neither status nor error, and the conversion turns that into 200.
  EXPECT_EQ(reply.responses().at("B").status(), 200);
  ASSERT_EQ(reply.responses().at("B").frames_size(), 1);
  // The handler left the frame's ref_id empty. The conversion fills it in from the response key,
  // so the decoded frame says "B".
  EXPECT_EQ(data::UnmarshalArrow(reply.responses().at("B").frames(0))->ref_id, "B");

  handler->Set([](const base::Context&, const QueryDataRequest&) {
    QueryDataResponse resp;
    // One null frame fails the whole call. The entry for "B" has nothing wrong with it, yet the
    // client gets no responses at all.
    resp.responses["A"].frames.push_back(nullptr);
    resp.responses["B"];
    return base::Result<QueryDataResponse>(std::move(resp));
  });
  grpc::ClientContext ctx2;
  Deadline(ctx2);
  pluginv2::QueryDataResponse reply2;
  grpc::Status st = stub->QueryData(&ctx2, req, &reply2);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "frame can not be nil");
  EXPECT_EQ(reply2.responses_size(), 0);
}

TEST(AdaptersTest, ClientCancellationReachesTheHandler) {
  auto handler = std::make_shared<FakeQueryData>();
  // Both flags are written on a server thread and read on others, hence atomics. They are declared
  // before the server because the handler refers to them.
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> started{false};
  handler->Set([&](const base::Context& ctx, const QueryDataRequest&) {
    started = true;
    // The 20 seconds are shorter than the client's 30 second deadline, so if the cancellation
    // never arrived, the handler would give up by itself with "not cancelled" before the deadline
    // could end the context.
    bool done = ctx.WaitFor(std::chrono::seconds(20));
    saw_cancel = done && errors::Is(ctx.Err(), base::Canceled());
    return base::Result<QueryDataResponse>(!ctx.Err().ok() ? ctx.Err()
                                                           : errors::New("not cancelled"));
  });
  DataSDKAdapter data(handler, nullptr);
  Server server({&data});
  auto stub = pluginv2::Data::NewStub(server.channel());
  grpc::ClientContext ctx;
  Deadline(ctx);
  std::thread canceller([&] {
    // Waits up to 2000 x 5 ms = 10 s for the handler to start, since a call cancelled earlier
    // might never reach it. After that it cancels anyway, so that the test ends.
    for (int i = 0; i < 2000 && !started; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.TryCancel();
  });
  pluginv2::QueryDataRequest req;
  pluginv2::QueryDataResponse reply;
  grpc::Status st = stub->QueryData(&ctx, req, &reply);
  // The thread uses ctx and started by reference, and destroying a std::thread that is still
  // joinable would terminate the program.
  canceller.join();
  // The client sees CANCELLED as soon as its own side gives up, possibly before the handler has
  // noticed; that is why saw_cancel is polled rather than checked at once.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  // The handler returns once the cancellation has been noticed.
  for (int i = 0; i < 2000 && !saw_cancel; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(saw_cancel);
}

// Adapters accept null handlers, and the answer depends on the kind of call: the two streaming
// calls succeed with a single message carrying 501, the health check reports OK, and
// SubscribeStream fails with UNIMPLEMENTED.
TEST(AdaptersTest, MissingHandlers) {
  DataSDKAdapter data(nullptr, nullptr);
  ResourceSDKAdapter resource(nullptr);
  DiagnosticsSDKAdapter diagnostics(nullptr, nullptr);
  StreamSDKAdapter stream(nullptr);
  Server server({&data, &resource, &diagnostics, &stream});

  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto reader = pluginv2::Data::NewStub(server.channel())
                      ->QueryChunkedData(&ctx, pluginv2::QueryChunkedDataRequest());
    std::vector<pluginv2::QueryChunkedDataResponse> got;
    // Read returns false once the stream has ended, and only then does Finish give the final
    // status. The 501 is inside the message, so the call itself still ends OK.
    pluginv2::QueryChunkedDataResponse m;
    while (reader->Read(&m)) got.push_back(m);
    EXPECT_TRUE(reader->Finish().ok());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status(), 501);
    EXPECT_EQ(got[0].refid(), "");
  }
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    auto reader = pluginv2::Resource::NewStub(server.channel())
                      ->CallResource(&ctx, pluginv2::CallResourceRequest());
    std::vector<pluginv2::CallResourceResponse> got;
    pluginv2::CallResourceResponse m;
    while (reader->Read(&m)) got.push_back(m);
    EXPECT_TRUE(reader->Finish().ok());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code(), 501);
  }
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    pluginv2::CheckHealthResponse reply;
    ASSERT_TRUE(pluginv2::Diagnostics::NewStub(server.channel())
                    ->CheckHealth(&ctx, pluginv2::CheckHealthRequest(), &reply)
                    .ok());
    EXPECT_EQ(reply.status(), pluginv2::CheckHealthResponse::OK);
    EXPECT_EQ(reply.message(), "");
  }
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    pluginv2::SubscribeStreamResponse reply;
    grpc::Status st = pluginv2::Stream::NewStub(server.channel())
                          ->SubscribeStream(&ctx, pluginv2::SubscribeStreamRequest(), &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "not implemented");
  }
}

TEST(AdaptersTest, HealthStatusAndMetrics) {
  auto health = std::make_shared<FakeHealth>();
  // A registry of its own keeps other metrics out of the output, which is compared as a whole
  // further down.
  metrics::Registry registry;
  auto counter = metrics::NewCounter({"", "", "tarnix_test_calls_total", "Calls.", {}});
  registry.MustRegister(counter);
  counter->Inc();
  // Interceptors see every call; this one turns programming errors into a status of its own.
  AdapterOptions options;
  // The interceptor refers to seen_mu and seen from server threads, so both are declared before
  // the server.
  std::mutex seen_mu;
  std::vector<std::string> seen;  // Guarded by seen_mu (written on the server's threads).
  options.interceptors.push_back(
      [&](const CallInfo& info, const base::Context& ctx, const CallNext& next) {
        {
          // The lock covers only the append and is released before next runs, so it is never held
          // during a call. Recording first also means that a call that fails is still listed.
          std::lock_guard<std::mutex> lock(seen_mu);
          seen.emplace_back(info.full_method);
        }
        try {
          // The try block has to enclose next, because the exception comes out of the call that
          // next runs.
          return next(ctx);
        } catch (const base::Panic& p) {
          return grpc::Status(grpc::StatusCode::UNKNOWN, std::string("recovered: ") + p.what());
        }
      });
  DiagnosticsSDKAdapter diagnostics(health, &registry, options);
  Server server({&diagnostics});
  auto stub = pluginv2::Diagnostics::NewStub(server.channel());

  health->Set(CheckHealthResult{HealthStatus::kError, "down", R"({"a":1})"});
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    pluginv2::CheckHealthResponse reply;
    ASSERT_TRUE(stub->CheckHealth(&ctx, pluginv2::CheckHealthRequest(), &reply).ok());
    EXPECT_EQ(reply.status(), pluginv2::CheckHealthResponse::ERROR);
    EXPECT_EQ(reply.message(), "down");
    EXPECT_EQ(reply.jsondetails(), R"({"a":1})");
  }
  // The value 9 has no protobuf counterpart. Converting it throws base::Panic, which the
  // interceptor above turns into a status with "recovered: " in front of the message.
  health->Set(CheckHealthResult{static_cast<HealthStatus>(9), "down", R"({"a":1})"});
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    pluginv2::CheckHealthResponse reply;
    grpc::Status st = stub->CheckHealth(&ctx, pluginv2::CheckHealthRequest(), &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "recovered: unsupported protobuf health status type in sdk");
  }
  {
    grpc::ClientContext ctx;
    Deadline(ctx);
    pluginv2::CollectMetricsResponse reply;
    ASSERT_TRUE(stub->CollectMetrics(&ctx, pluginv2::CollectMetricsRequest(), &reply).ok());
    // The counter was incremented once before the server started, so the sample reads 1.
    EXPECT_EQ(reply.metrics().prometheus(),
              "# HELP tarnix_test_calls_total Calls.\n# TYPE tarnix_test_calls_total counter\n"
              "tarnix_test_calls_total 1\n");
  }
  // The calls were made one after another, so their order is fixed. CheckHealth appears twice
  // because the call that ended in the panic was recorded too.
  std::lock_guard<std::mutex> lock(seen_mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"/pluginv2.Diagnostics/CheckHealth",
                                            "/pluginv2.Diagnostics/CheckHealth",
                                            "/pluginv2.Diagnostics/CollectMetrics"}));
}

TEST(ChunkedDataWriterTest, JSONSchemaOnlyOnceAndRequiredIDs) {
  std::vector<pluginv2::QueryChunkedDataResponse> sent;
  // The callback stands in for the stream: it keeps each message and returns an empty Error, which
  // means success.
  ChunkedDataWriterImpl writer(DataFrameFormat::kJson,
                               [&sent](const pluginv2::QueryChunkedDataResponse& m) {
                                 sent.push_back(m);
                                 return Error();
                               });
  data::Frame frame("f");
  frame.fields.push_back(TestField("v", data::FieldType::kFloat64));
  frame.AppendRowValues(2.5);
  base::Context ctx;
  // Both IDs are checked before anything is sent, so the two rejected calls leave the list empty.
  EXPECT_EQ(writer.WriteFrame(ctx, "", "f1", frame).Message(), "missing refID identifier");
  EXPECT_EQ(writer.WriteFrame(ctx, "A", "", frame).Message(), "missing frame identifier");
  EXPECT_TRUE(sent.empty());
  // The same pair of IDs twice, then a new frame ID: messages 0 and 2 carry the schema, while
  // message 1 carries only the data. A reader has to remember the schema for each frame ID.
  ASSERT_TRUE(writer.WriteFrame(ctx, "A", "f1", frame).ok());
  ASSERT_TRUE(writer.WriteFrame(ctx, "A", "f1", frame).ok());
  ASSERT_TRUE(writer.WriteFrame(ctx, "A", "f2", frame).ok());
  ASSERT_EQ(sent.size(), 3u);
  // WriteFrame writes the ref ID into the caller's frame, which is why it can't take a const one.
  EXPECT_EQ(frame.ref_id, "A");
  EXPECT_NE(sent[0].frame().find("\"schema\""), std::string::npos);
  EXPECT_EQ(sent[1].frame().find("\"schema\""), std::string::npos);
  EXPECT_NE(sent[1].frame().find("\"data\""), std::string::npos);
  EXPECT_NE(sent[2].frame().find("\"schema\""), std::string::npos);
  EXPECT_EQ(sent[0].status(), 200);
  EXPECT_EQ(sent[0].format(), pluginv2::JSON);
  EXPECT_EQ(sent[0].frameid(), "f1");

  // An error travels as a message of its own, with ref ID, status and text but no frame.
  ASSERT_TRUE(writer.WriteError(ctx, "B", config::Status(502), errors::New("bad gateway")).ok());
  EXPECT_EQ(sent.back().refid(), "B");
  EXPECT_EQ(sent.back().status(), 502);
  EXPECT_EQ(sent.back().error(), "bad gateway");
  EXPECT_TRUE(sent.back().frame().empty());
}

}  // namespace
}  // namespace tarnix::backend
