// Entry: one recorded HTTP exchange, with every secret already replaced by "REDACTED", and the
// Redaction rules that build it from a request and a response. An entry is filled by the one
// exchange that owns it and read only once it is complete; Redaction is immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/harcapture/captured_bytes.h"
#include "backend/harcapture/json_text.h"
#include "base/error.h"
#include "base/format.h"
#include "httpclient/request.h"
#include "httpclient/response.h"

namespace tarnix::backend::harcapture {

inline constexpr std::string_view kRedacted = "REDACTED";

struct NameValue {
  std::string name;
  std::string value;
};

// A body as recorded: its bytes (at most the body limit) and how it was seen.
struct RecordedBody {
  CapturedBytes bytes;
  // The captured length (also when the bytes are kept out of the recording).
  int64_t length = 0;
  // The body was longer than the limit or its reading failed.
  bool cut = false;
  // The bytes are not kept: the body carries credentials.
  bool withheld = false;
  // Sees the kept bytes as they arrive.
  TextScanner scanner;
  // Filled in when the entry completes: valid UTF-8, and the JSON length of its text.
  bool utf8 = true;
  int64_t text_json_length = 2;
};

struct Entry {
  base::Time started{};
  base::Duration time{0};
  std::string comment;

  std::string method;
  std::string url;
  std::string http_version;
  std::vector<NameValue> request_headers;
  std::vector<NameValue> query_string;
  std::vector<NameValue> request_cookies;
  bool has_request_body = false;
  std::string request_mime_type;
  RecordedBody request_body;

  bool has_response = false;
  int status = 0;
  std::string status_text;
  std::string response_http_version;
  std::vector<NameValue> response_headers;
  std::vector<NameValue> response_cookies;
  std::string content_mime_type;
  std::string redirect_url;
  RecordedBody response_body;

  // The bodies' texts were dropped because the buffer's total limit was reached.
  bool payload_dropped = false;
};
using EntryPtr = std::unique_ptr<Entry>;
using EntrySharedPtr = std::shared_ptr<Entry>;

// Which values are secrets. Header values are redacted by lower-cased name (request and
// response): "authorization", "proxy-authorization", "cookie", "set-cookie", "x-api-key",
// "x-amz-security-token", "x-aws-ec2-metadata-token", plus the names given. Query values are
// redacted by lower-cased name: "api_key", "apikey", "api-key", "access_token", "token", "sig",
// "signature", "x-amz-signature", "x-amz-credential", "x-amz-security-token", "key". A URL's
// password and every cookie value are redacted too.
class Redaction {
 public:
  Redaction() = default;
  // `extra_headers`: further header names (any case) whose values are secrets.
  explicit Redaction(const std::set<std::string>& extra_headers);

  bool SecretHeader(std::string_view name) const;
  static bool SecretQueryName(std::string_view name);

  // The request members of `e` from `req` as it is sent.
  void SetRequest(Entry& e, const httpclient::Request& req) const;
  // The response members of `e` (not the body).
  void SetResponse(Entry& e, const httpclient::Response& resp) const;

 private:
  std::set<std::string> extra_headers_;  // lower case
};

// Completes the body members (UTF-8 check and text length, from what the scanners saw) and
// returns the entry's payload: the JSON lengths of the texts of both bodies.
int64_t CompleteBodies(Entry& e);

}  // namespace tarnix::backend::harcapture
