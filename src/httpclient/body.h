// Body: a streaming request or response body read by pull, and the helpers over it (a body
// over a text, reading a body whole). A body is not thread-safe: one reader at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace tarnix::httpclient {

using base::Error;
using base::Result;

// The outcome of one body read: n bytes were stored; err is base::Eof() at the end of the
// body, another error on failure (n may be > 0 together with an error).
struct ReadResult {
  size_t n = 0;
  Error err;
};

// A streaming body. Close releases the underlying connection; a body must be closed once it
// is no longer needed.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `len` bytes into `buf`.
  virtual ReadResult Read(char* buf, size_t len) = 0;
  virtual Error Close() = 0;
};
using BodyPtr = std::unique_ptr<Body>;

// A body over an in-memory text.
BodyPtr StringBody(std::string data);
// Reads the whole body into a text (stops at EOF; other errors are returned).
Result<std::string> ReadAll(Body& body);

}  // namespace tarnix::httpclient
