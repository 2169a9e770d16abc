// The AWS Signature Version 4 signer for HTTP requests: builds the canonical request (method,
// normalised and URI-encoded path, sorted and encoded query, the signed headers in lower case
// with trimmed values), the string to sign and the derived signing key, and sets
// "Authorization", "X-Amz-Date" and, for temporary credentials, "X-Amz-Security-Token" on
// the request. Signers are immutable and thread-safe; a request is changed by one thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/credentials.h"
#include "base/error.h"
#include "base/format.h"
#include "httpclient/http.h"

namespace tarnix::aws {

struct SignerOptions {
  // Sign the path as sent, without normalisation and the second encoding (Amazon S3).
  bool disable_uri_path_escaping = false;
};
using SignerOptionFunc = std::function<void(SignerOptions&)>;

// The SHA-256 of the empty input, as lower-case hex.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class Signer {
 public:
  explicit Signer(std::vector<SignerOptionFunc> options = {});

  // Signs `req` for `service` in `region` at `signing_time`, covering `payload_hash` (lower
  // case hex SHA-256 of the body). Headers already on the request are signed too, except
  // "User-Agent", "Authorization", "Expect" and "X-Amzn-Trace-Id". Fails for empty
  // credentials, an empty service or region.
  base::Error SignHTTP(const Credentials& credentials, httpclient::Request& req,
                       std::string_view payload_hash, std::string_view service,
                       std::string_view region, base::Time signing_time,
                       const std::vector<SignerOptionFunc>& per_call = {}) const;

 private:
  SignerOptions options_;
};

// ---- the parts of a signature, for tests and fuzzing ----------------------------------------

// Lower-case hex SHA-256.
std::string HexSHA256(std::string_view data);
// RFC 3986 encoding of every byte outside A-Z a-z 0-9 - _ . ~ (and '/' kept when
// `keep_slash`), with upper-case hex digits.
std::string URIEncode(std::string_view s, bool keep_slash);
// The canonical URI of an escaped path: dot segments and empty segments removed and each
// segment encoded again; with `disable_escaping` the escaped path as it is ("/" when empty).
std::string CanonicalURI(std::string_view escaped_path, bool disable_escaping);
// The canonical query of a raw query text: pairs decoded ("+" is a blank), encoded strictly
// and sorted by name, then value.
std::string CanonicalQuery(std::string_view raw_query);
// A header value trimmed, with runs of blanks inside collapsed to one.
std::string CanonicalHeaderValue(std::string_view value);
// 20240501T120000Z
std::string FormatAmzDate(base::Time t);

}  // namespace tarnix::aws
