// The HAR capture handler middleware. A QueryData call whose header map holds
// "X-Orvella-HAR-Capture" = "true" (exact key, exact value) runs with a capture Buffer as its
// exchange recorder; when the call made HTTP exchanges, the HAR document of them is added to the
// reply as one more DataResponse under the reserved refId ("__har__" followed by the data
// source UID when there is one), whose frame's meta custom value holds {"har": document} and,
// when the call failed, "queryError". A failed call then succeeds, and its failure is the error
// of the reserved response. Every other operation passes through.
//
// Thread-safety: the middleware holds nothing; each call has its own buffer.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "backend/handler.h"
#include "config/settings.h"

namespace tarnix::backend::harcapture {

// The request header entry that asks for a capture, and the value it must have.
inline constexpr std::string_view kCaptureHeader = "X-Orvella-HAR-Capture";
inline constexpr std::string_view kCaptureValue = "true";
inline constexpr std::string_view kReservedRefIDPrefix = "__har__";

HandlerMiddlewareSharedPtr NewHARCaptureMiddleware();

// "__har__" + the data source UID when the plugin context has settings with a UID, else
// "__har__".
std::string ReservedRefID(const config::PluginContext& pc);

// The names of the headers the data source's secure settings configure (the jsonData values of
// "httpHeaderName<N>"), whose values are secrets.
std::set<std::string> SecureHeaderNames(const config::PluginContext& pc);

}  // namespace tarnix::backend::harcapture
