/*
 * Checks how trace context and baggage are read from and written to request headers. Most tests
 * wrap a plain header container in a carrier, let a propagator extract into a context, and inspect
 * the result or inject it into a second carrier. Carriers hold references to their containers, so
 * injected headers show up directly in the local maps. The last test changes the process-wide
 * propagator and relies on no earlier test having set it.
 */
#include "tracing/propagation.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "tracing/trace.h"

namespace tarnix::tracing {
namespace {

// A composite reports its members in order. A single propagator reports none, so its own name is
// returned as a list of one.
std::vector<std::string> Names(const TextMapPropagatorConstSharedPtr& p) {
  std::vector<std::string> out;
  auto members = PropagatorMembers(p);
  if (members.empty()) return {PropagatorName(p)};
  for (const auto& m : members) out.push_back(PropagatorName(m));
  return out;
}

TEST(Propagators, ListCases) {
  struct Case {
    std::string list;
    std::vector<std::string> names;
  };
  // Empty entries are skipped, and a list with nothing left falls back to trace context plus
  // baggage. The order of the names is kept, because it decides which member extracts last.
  const Case cases[] = {
      {"", {"tracecontext", "baggage"}},
      {",,,", {"tracecontext", "baggage"}},
      {"w3c", {"tracecontext"}},
      {"jaeger", {"jaeger"}},
      {"jaeger,w3c", {"jaeger", "tracecontext"}},
      {"w3c,,jaeger", {"tracecontext", "jaeger"}},
  };
  for (const Case& c : cases) {
    auto p = NewTextMapPropagator(c.list);
    ASSERT_TRUE(p.ok()) << c.list;
    EXPECT_EQ(Names(*p), c.names) << c.list;
  }
  // One unknown name rejects the whole list, even though "w3c" before it is valid.
  auto bad = NewTextMapPropagator("w3c,b3");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unsupported OpenTelemetry propagator: \"b3\"");
  // Names aren't trimmed, so a leading space makes a known name unknown; the quotes in the message
  // make the space visible.
  EXPECT_EQ(NewTextMapPropagator(" w3c").error().Message(),
            "unsupported OpenTelemetry propagator: \" w3c\"");
}

const char kTraceparent[] = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

TEST(TraceContext, ExtractInjectRoundTrip) {
  // The header is spelled "Traceparent" here and "traceparent" in other tests; the lookup must
  // ignore case. The space after the comma in tracestate must be gone after parsing.
  std::multimap<std::string, std::string> in{{"Traceparent", kTraceparent},
                                             {"tracestate", "congo=t61rcWkgMzE, rojo=00f067"}};
  HTTPHeaderCarrier reader(in);
  base::Context ctx = TraceContextPropagator()->Extract(base::Context(), reader);
  SpanContext sc = SpanContextFromContext(ctx);
  ASSERT_TRUE(sc.IsValid());
  EXPECT_TRUE(sc.IsRemote());
  EXPECT_TRUE(sc.IsSampled());
  EXPECT_EQ(sc.trace_id().Hex(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(sc.trace_state(), "congo=t61rcWkgMzE,rojo=00f067");

  // The old entry differs from the written key only in case. Injecting must replace it, otherwise
  // the map would hold two traceparent headers with different values.
  std::map<std::string, std::string> out{{"TRACEPARENT", "stale"}};
  HTTPHeaderMapCarrier writer(out);
  TraceContextPropagator()->Inject(ctx, writer);
  EXPECT_EQ(out,
            (std::map<std::string, std::string>{{"Traceparent", kTraceparent},
                                                {"Tracestate", "congo=t61rcWkgMzE,rojo=00f067"}}));
}

TEST(TraceContext, InvalidHeadersAreIgnored) {
  // Each entry breaks one rule of the header. None of them may raise an error; extraction just
  // leaves a context without a valid span context.
  const char* bad[] = {
      "",
      "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331",       // short
      "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01",    // upper case
      "00-00000000000000000000000000000000-b7ad6b7169203331-01",    // zero trace ID
      "00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01",    // zero span ID
      "ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",    // forbidden version
      "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-x",  // v00 with extra part
      "00_0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
      "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-0g",
  };
  for (const char* h : bad) {
    std::map<std::string, std::string> in{{"traceparent", h}};
    HTTPHeaderMapCarrier c(in);
    EXPECT_FALSE(
        SpanContextFromContext(TraceContextPropagator()->Extract(base::Context(), c)).IsValid())
        << h;
  }
  // A later version may carry more fields; an invalid tracestate is dropped, not fatal.
  std::map<std::string, std::string> in{
      {"traceparent", "01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00-extra"},
      {"tracestate", "BAD KEY=1"}};
  HTTPHeaderMapCarrier c(in);
  SpanContext sc = SpanContextFromContext(TraceContextPropagator()->Extract(base::Context(), c));
  EXPECT_TRUE(sc.IsValid());
  // The flags field is 00, so the context is valid and unsampled at once; the two properties are
  // independent.
  EXPECT_FALSE(sc.IsSampled());
  EXPECT_EQ(sc.trace_state(), "");
}

TEST(Jaeger, ExtractAndInject) {
  struct Case {
    std::string header;
    std::string trace_id;  // "" = invalid
    bool sampled;
  };
  // The header has four fields: trace ID, span ID, parent and flags. Short trace IDs are padded
  // with zeros on the left, so "abc" becomes 29 zeros followed by abc. Flags 3 has the sampled bit
  // and the debug bit set. The colons may arrive percent-encoded as %3A. Rejected are a missing
  // field, a trace ID of 33 digits, a span ID that isn't hex and a trace ID of zero.
  const Case cases[] = {
      {"0af7651916cd43dd8448eb211c80319c:b7ad6b7169203331:0:1", "0af7651916cd43dd8448eb211c80319c",
       true},
      {"8448eb211c80319c:b7ad6b7169203331:0:0", "00000000000000008448eb211c80319c", false},
      {"abc:1:0:3", "00000000000000000000000000000abc", true},  // debug implies sampled
      {"0af7651916cd43dd8448eb211c80319c%3Ab7ad6b7169203331%3A0%3A1",
       "0af7651916cd43dd8448eb211c80319c", true},
      {"0af7651916cd43dd8448eb211c80319c:b7ad6b7169203331:0", "", false},
      {"10af7651916cd43dd8448eb211c80319c:b7ad6b7169203331:0:1", "", false},
      {"0af7651916cd43dd8448eb211c80319c:xyz:0:1", "", false},
      {"0:b7ad6b7169203331:0:1", "", false},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> in{{"Uber-Trace-Id", c.header}};
    HTTPHeaderMapCarrier carrier(in);
    base::Context ctx = JaegerPropagator()->Extract(base::Context(), carrier);
    SpanContext sc = SpanContextFromContext(ctx);
    if (c.trace_id.empty()) {
      EXPECT_FALSE(sc.IsValid()) << c.header;
      // The remaining checks need a valid context, so rejected headers stop here.
      continue;
    }
    ASSERT_TRUE(sc.IsValid()) << c.header;
    EXPECT_EQ(sc.trace_id().Hex(), c.trace_id);
    EXPECT_EQ(sc.IsSampled(), c.sampled) << c.header;
  }
  SpanContext sc(*TraceID::FromHex("0af7651916cd43dd8448eb211c80319c"),
                 *SpanID::FromHex("b7ad6b7169203331"), kTraceFlagsSampled, "", false);
  std::multimap<std::string, std::string> out;
  HTTPHeaderCarrier w(out);
  JaegerPropagator()->Inject(ContextWithRemoteSpanContext(base::Context(), sc), w);
  // The third field is written as 0, and sampled becomes a final 1.
  EXPECT_EQ(out.find("Uber-Trace-Id")->second,
            "0af7651916cd43dd8448eb211c80319c:b7ad6b7169203331:0:1");
}

TEST(Baggage, ParseFormatAndPropagate) {
  // Spaces around members and properties are dropped, and %20 in a value is decoded to a space.
  // Properties are kept as one string, split off at the first semicolon.
  auto b = ParseBaggage("userId=alice, serverNode = DF%2028 ;p1;p2=x,isProduction=false");
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->size(), 3u);
  EXPECT_EQ((*b)[1].key, "serverNode");
  EXPECT_EQ((*b)[1].value, "DF 28");
  EXPECT_EQ((*b)[1].properties, "p1;p2=x");
  // Formatting encodes the space again but doesn't restore the optional whitespace, so the text
  // differs from the input while the meaning is the same.
  EXPECT_EQ(FormatBaggage(*b), "userId=alice,serverNode=DF%2028;p1;p2=x,isProduction=false");
  // One malformed member fails the whole parse: no equals sign, a space inside the key, or a
  // percent sign not followed by two hex digits.
  EXPECT_FALSE(ParseBaggage("novalue").ok());
  EXPECT_FALSE(ParseBaggage("k=v,bad key=1").ok());
  EXPECT_FALSE(ParseBaggage("k=%zz").ok());

  std::map<std::string, std::vector<std::string>> in{{"baggage", {"a=1,b=2"}}};
  HTTPHeaderListCarrier c(in);
  base::Context ctx = BaggagePropagator()->Extract(base::Context(), c);
  EXPECT_EQ(BaggageFromContext(ctx).size(), 2u);
  std::map<std::string, std::vector<std::string>> out;
  HTTPHeaderListCarrier w(out);
  BaggagePropagator()->Inject(ctx, w);
  EXPECT_EQ(out["Baggage"], std::vector<std::string>{"a=1,b=2"});
}

TEST(Composite, InjectsAllAndExtractsInOrder) {
  auto p = *NewTextMapPropagator("jaeger,w3c");
  // The fields follow the member order given in the list, here Jaeger before the W3C headers.
  EXPECT_EQ(p->Fields(), (std::vector<std::string>{"uber-trace-id", "traceparent", "tracestate"}));
  // Both present: the later member (W3C) wins.
  std::map<std::string, std::string> in{{"uber-trace-id", "1111111111111111:2222222222222222:0:1"},
                                        {"traceparent", kTraceparent}};
  HTTPHeaderMapCarrier c(in);
  SpanContext sc = SpanContextFromContext(p->Extract(base::Context(), c));
  EXPECT_EQ(sc.trace_id().Hex(), "0af7651916cd43dd8448eb211c80319c");
  std::map<std::string, std::string> out;
  HTTPHeaderMapCarrier w(out);
  p->Inject(ContextWithRemoteSpanContext(base::Context(), sc), w);
  // The two headers are one per format. The context has an empty trace state, so no third header
  // is written for it.
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(out["Traceparent"], kTraceparent);
}

TEST(Carriers, GRPCMetadataReaderIsCaseInsensitive) {
  // grpc::string_ref doesn't own its characters, so these strings must outlive the metadata map
  // and the reader.
  std::string k1 = "traceparent", v1 = kTraceparent, k2 = "other", v2 = "x";
  std::multimap<grpc::string_ref, grpc::string_ref> md{{k1, v1}, {k2, v2}};
  GRPCMetadataReader r(md);
  EXPECT_EQ(r.Get("TraceParent"), kTraceparent);
  EXPECT_EQ(r.Get("missing"), "");
  // The order comes from the multimap, which sorts its keys: "other" precedes "traceparent".
  EXPECT_EQ(r.Keys(), (std::vector<std::string>{"other", "traceparent"}));
  SpanContext sc = SpanContextFromContext(TraceContextPropagator()->Extract(base::Context(), r));
  EXPECT_TRUE(sc.IsValid());
}

TEST(Global, DefaultPropagatorDoesNothing) {
  std::map<std::string, std::string> out;
  HTTPHeaderMapCarrier w(out);
  // Must run before the first SetTextMapPropagator call, since it checks the initial state of the
  // global.
  GetTextMapPropagator()->Inject(base::Context(), w);
  EXPECT_TRUE(out.empty());
  SetTextMapPropagator(TraceContextPropagator());
  EXPECT_EQ(PropagatorName(GetTextMapPropagator()), "tracecontext");
  // Setting null leaves a usable propagator without members and also undoes the change for tests
  // that run later in this process.
  SetTextMapPropagator(nullptr);
  EXPECT_EQ(PropagatorMembers(GetTextMapPropagator()).size(), 0u);
}

}  // namespace
}  // namespace tarnix::tracing
