// Small helpers shared by the Prometheus library: the data source options as a generic JSON
// object, decoding of a compressed response body, and starting a trace span. Pure functions
// apart from logging and the spans they start; thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/records.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "httpclient/http.h"
#include "log/log.h"
#include "tracing/trace.h"

namespace tarnix::prometheus::client {

// The settings' JSON options as a JSON object (a map from text to any JSON value). Anything
// that is not a JSON object, also empty bytes, fails with "error unmarshalling JSONData: %w".
base::Result<base::JSON> GetJsonData(const config::DataSourceInstanceSettings& settings);

// The whole body decoded by its content encoding: "" (as is), "br", "gzip" or "deflate" (raw
// DEFLATE). Any other encoding fails with "unexpected encoding type %q"; read and decompression
// errors are returned instead of the data. The body itself is not closed.
base::Result<std::string> Decode(std::string_view encoding, httpclient::Body& body,
                                 const log::LoggerSharedPtr& logger = nullptr);

// The function that ends a span started by StartTrace (does nothing without a tracer).
using EndSpanFunc = std::function<void()>;

// Starts a span `name` with `attributes` as a child of the context's span and returns the
// context that carries it and the function that ends it. Without a tracer the context is
// returned unchanged with an end function that does nothing.
std::pair<base::Context, EndSpanFunc> StartTrace(const base::Context& ctx,
                                                 const tracing::TracerSharedPtr& tracer,
                                                 std::string_view name,
                                                 tracing::Attributes attributes = {});

}  // namespace tarnix::prometheus::client
