// A response body that decompresses a gzip stream while it is read, so that a long reply never
// sits whole in memory: each Read inflates only what the caller asks for, pulling compressed
// bytes from the wrapped body as needed. Concatenated gzip members are read one after another.
//
// Thread-safety: like every body, one reader at a time.
#pragma once

#include "base/result.h"
#include "httpclient/http.h"

namespace tarnix::prometheus::resource {

// Reads the gzip header of `body` at once (the errors "EOF" for an empty body,
// "unexpected EOF" for a cut header and "gzip: invalid header" for other data) and returns a
// body whose reads deliver the decompressed data. Closing it closes `body`.
base::Result<httpclient::BodyPtr> NewGzipBody(httpclient::BodyPtr body);

}  // namespace tarnix::prometheus::resource
