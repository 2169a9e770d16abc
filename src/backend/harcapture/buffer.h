// Buffer: the recording of one QueryData call's HTTP exchanges and its HAR document. As the
// call's exchange recorder it sees every exchange of the call at the transport: the request as
// sent, and the response body while the caller reads it (the caller gets every byte, in order,
// and the body's own end). An exchange becomes an entry when its response body ends (end of
// body, read error or close; a body closed early is read on to the body limit first), and
// entries are kept in the order they were completed. Payloads beyond the total limit are
// dropped.
//
// Thread-safety: the exchanges of one call may run in parallel; the entry list and the retained
// count are guarded by one mutex, which Len and ToHARString take too.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/harcapture/chunk_compressor.h"
#include "backend/harcapture/entry.h"
#include "base/result.h"
#include "httpclient/exchange_recorder.h"

namespace tarnix::backend::harcapture {

inline constexpr int64_t kDefaultMaxBodyBytes = int64_t{64} << 20;
inline constexpr int64_t kDefaultMaxTotalBytes = int64_t{256} << 20;

struct BufferOptions {
  // The bytes kept of one body (0: the default).
  int64_t max_body_bytes = kDefaultMaxBodyBytes;
  // The payload kept over all entries (0: the default).
  int64_t max_total_bytes = kDefaultMaxTotalBytes;
  // Header names (any case) whose values are secrets, besides the fixed list.
  std::set<std::string> secret_headers;
};

class Buffer : public httpclient::ExchangeRecorder, public std::enable_shared_from_this<Buffer> {
 public:
  explicit Buffer(BufferOptions options = {});

  int64_t max_body_bytes() const { return max_body_bytes_; }
  int64_t max_total_bytes() const { return max_total_bytes_; }
  const Redaction& redaction() const { return redaction_; }

  // The request body as captured (at most max_body_bytes) and whether it was cut. The request
  // keeps its whole body.
  std::pair<std::string, bool> DrainRequestBody(const httpclient::Request& req) const;

  // Adds the entry of a finished exchange: `response` may be null (then `err` is the transport
  // failure); the bodies are given as captured.
  void AddEntry(const httpclient::Request& req, std::string_view request_body, bool request_cut,
                const httpclient::Response* response, std::string_view response_body,
                bool response_cut, const base::Error& err, base::Time start,
                base::Duration duration);

  // Appends a completed entry, counting its payload against the total limit.
  void Complete(EntryPtr entry);

  // The number of entries.
  size_t Len() const;
  // The HAR document of the entries so far.
  base::Result<std::string> ToHARString() const;
  // The HAR document, freeing the captured bodies as they are written; the buffer holds no
  // entries afterwards.
  base::Result<std::string> TakeHARString();

  base::Result<httpclient::ResponsePtr> Record(httpclient::Request& req,
                                               httpclient::RoundTripper& send) override;

 private:
  // A new entry with the request members and the request body of `req`.
  EntryPtr StartEntry(const httpclient::Request& req, std::string_view body, bool cut,
                      bool withheld) const;

  const int64_t max_body_bytes_;
  const int64_t max_total_bytes_;
  const Redaction redaction_;

  mutable std::mutex mu_;
  std::vector<EntrySharedPtr> entries_;  // Guarded by mu_.
  int64_t retained_ = 0;                 // Guarded by mu_.
  // Holds large bodies compressed; declared last so that its worker is joined before the
  // entries whose chunks it may hold are destroyed.
  mutable ChunkCompressor compressor_;
};
using BufferSharedPtr = std::shared_ptr<Buffer>;

}  // namespace tarnix::backend::harcapture
