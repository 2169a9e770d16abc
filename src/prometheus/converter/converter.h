// The response converter: turns the JSON body of a Prometheus query reply into a DataResponse
// of data frames. It reads the reply once, front to back, and decodes every series straight
// into the columns of its frame; nothing of the reply is kept except the frames (and, only
// when a "result" comes before its "resultType", that result's bytes until the type is known).
// Every problem is reported in the response's error, never thrown. Pure functions: calls for
// different replies may run concurrently.
#pragma once

#include <cstddef>
#include <string_view>

#include "backend/records.h"
#include "httpclient/http.h"
#include "prometheus/converter/json_stream.h"

namespace tarnix::prometheus::converter {

struct Options {
  // Size of the read buffer over a streaming body.
  size_t buffer_size = 1024;
};

// Decodes the reply read by `stream`, which stands before the reply's top-level object.
backend::DataResponse ReadPrometheusStyleResult(JSONStream& stream);
// Decodes the reply read from `body` front to back (the body is not closed).
backend::DataResponse ReadPrometheusStyleResult(httpclient::Body& body,
                                                const Options& options = {});
// Decodes a reply held in memory.
backend::DataResponse ReadPrometheusStyleResult(std::string_view body);

}  // namespace tarnix::prometheus::converter
