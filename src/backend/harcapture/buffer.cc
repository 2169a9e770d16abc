/*
 * Records HTTP exchanges as HAR entries while they run. Record starts an entry from the request,
 * sends the request and wraps the response body, so the entry is usually completed later, by the
 * reading or closing of that body. Complete counts the payload and appends the entry under mu_.
 * The two HAR calls take the list under the same lock but write the document outside it, after
 * draining the compressor, whose worker may still be rewriting chunks.
 */
#include "backend/harcapture/buffer.h"

#include <algorithm>
#include <chrono>

#include "backend/harcapture/capture_body.h"
#include "backend/harcapture/document.h"

namespace tarnix::backend::harcapture {

Buffer::Buffer(BufferOptions options)
    : max_body_bytes_(options.max_body_bytes > 0 ? options.max_body_bytes : kDefaultMaxBodyBytes),
      max_total_bytes_(options.max_total_bytes > 0 ? options.max_total_bytes
                                                   : kDefaultMaxTotalBytes),
      redaction_(options.secret_headers) {}

std::pair<std::string, bool> Buffer::DrainRequestBody(const httpclient::Request& req) const {
  // The request body is held whole in the request, so the round trip still sends all of it.
  if (!req.has_body || req.body.empty()) return {std::string(), false};
  auto limit = static_cast<size_t>(max_body_bytes_);
  if (req.body.size() > limit) return {req.body.substr(0, limit), true};
  return {req.body, false};
}

EntryPtr Buffer::StartEntry(const httpclient::Request& req, std::string_view body, bool cut,
                            bool withheld) const {
  auto e = std::make_unique<Entry>();
  redaction_.SetRequest(*e, req);
  e->has_request_body = req.has_body && !req.body.empty();
  RecordedBody& b = e->request_body;
  b.length = static_cast<int64_t>(body.size());
  b.cut = cut;
  b.withheld = withheld;
  b.bytes = CapturedBytes(body.size(), &compressor_);
  // A withheld body still records its length and cut flag, but none of its bytes reach the entry
  // or the scanner.
  if (!withheld) {
    b.bytes.Append(body);
    b.scanner.Feed(body);
  }
  return e;
}

void Buffer::AddEntry(const httpclient::Request& req, std::string_view request_body,
                      bool request_cut, const httpclient::Response* response,
                      std::string_view response_body, bool response_cut, const base::Error& err,
                      base::Time start, base::Duration duration) {
  EntryPtr e = StartEntry(req, request_body, request_cut, false);
  e->started = start;
  e->time = duration;
  if (response != nullptr) {
    redaction_.SetResponse(*e, *response);
    auto keep = std::min<size_t>(response_body.size(), static_cast<size_t>(max_body_bytes_));
    e->response_body.bytes = CapturedBytes(keep, &compressor_);
    e->response_body.bytes.Append(response_body.substr(0, keep));
    e->response_body.scanner.Feed(response_body.substr(0, keep));
    e->response_body.length = static_cast<int64_t>(keep);
    e->response_body.cut = response_cut || keep < response_body.size();
  }
  if (!err.ok()) e->comment = "transport error: " + err.Message();
  Complete(std::move(e));
}

void Buffer::Complete(EntryPtr entry) {
  // The text lengths are measured outside the lock: only the count and the list are shared.
  int64_t payload = CompleteBodies(*entry);
  EntrySharedPtr shared(std::move(entry));
  std::unique_lock<std::mutex> lock(mu_);
  // A dropped payload does not raise retained_, so a smaller one can still fit later: with 250 of
  // 256 MiB used, a payload of 10 MiB is dropped and a following one of 5 MiB is kept. The entry
  // itself is listed either way.
  if (retained_ + payload > max_total_bytes_) {
    shared->payload_dropped = true;
  } else {
    retained_ += payload;
  }
  entries_.push_back(shared);
  if (shared->payload_dropped) {
    lock.unlock();
    // The compressor may still hold chunks of these bodies.
    compressor_.Drain();
    shared->request_body.bytes.Release();
    shared->response_body.bytes.Release();
  }
}

size_t Buffer::Len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

base::Result<std::string> Buffer::ToHARString() const {
  std::vector<EntrySharedPtr> entries;
  {
    // Copying the shared pointers keeps the entries alive, so other exchanges can go on completing
    // while the document is written without the lock.
    std::lock_guard<std::mutex> lock(mu_);
    entries = entries_;
  }
  compressor_.Drain();
  return WriteDocument(entries);
}

base::Result<std::string> Buffer::TakeHARString() {
  std::vector<EntrySharedPtr> entries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The swap leaves an empty list behind, so an exchange that completes later is not part of
    // what is written and freed here.
    entries.swap(entries_);
  }
  compressor_.Drain();
  return WriteDocumentReleasing(entries);
}

base::Result<httpclient::ResponsePtr> Buffer::Record(httpclient::Request& req,
                                                     httpclient::RoundTripper& send) {
  bool withheld = httpclient::HasCredentialBodies(req.context);
  // The request keeps its whole body (the round trip sends all of it); the entry copies at
  // most the body limit of it, as DrainRequestBody would capture it.
  std::string_view body = req.has_body ? std::string_view(req.body) : std::string_view();
  bool cut = body.size() > static_cast<size_t>(max_body_bytes_);
  EntryPtr e = StartEntry(req, body.substr(0, static_cast<size_t>(max_body_bytes_)), cut, withheld);
  e->started = base::Now();
  auto start = std::chrono::steady_clock::now();
  base::Result<httpclient::ResponsePtr> result = send.RoundTrip(req);
  // This also covers a successful result that holds a null response; its entry gets no transport
  // error comment.
  if (!result.ok() || !*result) {
    e->time = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
    if (!result.ok()) e->comment = "transport error: " + result.error().Message();
    Complete(std::move(e));
    return result;
  }
  httpclient::Response& resp = **result;
  redaction_.SetResponse(*e, resp);
  e->response_body.withheld = withheld;
  // With the default limit, an announced 10 MiB is passed on as 10 MiB and CapturedBytes makes a
  // first chunk of 4 MiB + 1 byte. Without a positive length it starts at 16 KiB.
  if (resp.content_length > 0) {
    // The announced length sizes the first chunk only (bounded by CapturedBytes).
    e->response_body.bytes = CapturedBytes(
        static_cast<size_t>(std::min(resp.content_length, max_body_bytes_ + 1)), &compressor_);
  } else {
    e->response_body.bytes = CapturedBytes(0, &compressor_);
  }
  if (!resp.body) {
    e->time = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
    Complete(std::move(e));
    return result;
  }
  // From here the body owns the entry and completes it. It also shares ownership of this buffer,
  // which must therefore already be held by a shared_ptr, or shared_from_this throws. Passing
  // start makes the entry's time include the reading of the body.
  resp.body =
      std::make_unique<CaptureBody>(std::move(resp.body), std::move(e), shared_from_this(), start);
  return result;
}

}  // namespace tarnix::backend::harcapture
