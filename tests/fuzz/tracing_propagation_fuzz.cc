// Feeds arbitrary header values to the trace context, baggage and Jaeger extractors, and checks
// that what they accept injects back into headers they accept again.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "tracing/propagation.h"

using namespace tarnix::tracing;

// Splits the input at its first newline: the text before it becomes traceparent and uber-trace-id,
// the text after it tracestate and baggage. A composite of three propagators extracts a context
// from these headers and injects it into an empty map. A valid span context must come back with
// the same IDs, and parsed baggage must keep its entry count when formatted and parsed again;
// otherwise the process traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\n');
  std::string first = input.substr(0, cut);
  // Without a newline `cut` is npos and `cut + 1` wraps to 0, which would repeat the whole input
  // here.
  std::string second = cut == std::string::npos ? "" : input.substr(cut + 1);
  std::map<std::string, std::string> headers{{"traceparent", first},
                                             {"tracestate", second},
                                             {"baggage", second},
                                             {"uber-trace-id", first}};
  HTTPHeaderMapCarrier in(headers);
  auto all =
      CompositePropagator({JaegerPropagator(), TraceContextPropagator(), BaggagePropagator()});
  tarnix::base::Context ctx = all->Extract(tarnix::base::Context(), in);
  SpanContext sc = SpanContextFromContext(ctx);
  std::map<std::string, std::string> out;
  HTTPHeaderMapCarrier w(out);
  all->Inject(ctx, w);
  if (sc.IsValid()) {
    HTTPHeaderMapCarrier again(out);
    SpanContext back =
        SpanContextFromContext(TraceContextPropagator()->Extract(tarnix::base::Context(), again));
    if (!(back.trace_id() == sc.trace_id()) || !(back.span_id() == sc.span_id())) __builtin_trap();
  }
  auto parsed = ParseBaggage(second);
  if (parsed.ok()) {
    auto reparsed = ParseBaggage(FormatBaggage(*parsed));
    if (!reparsed.ok() || reparsed->size() != parsed->size()) __builtin_trap();
  }
  return 0;
}
