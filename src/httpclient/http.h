// The HTTP request/response model of the outgoing client: header maps, URLs, request and
// response records, streaming bodies read by pull, and the RoundTripper interface that the
// transport and every middleware implement. Requests and responses belong to one exchange and
// are not shared between threads; RoundTrippers are shared and must be reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tarnix::httpclient {

using base::Error;
using base::Result;

// An HTTP header map: canonical header name -> ordered list of values (Go's http.Header). The
// accessors canonicalise the names they are given.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  Header() = default;
  Header(std::initializer_list<std::pair<const std::string, std::vector<std::string>>> init);

  // The first value under `name`, or "".
  std::string Get(std::string_view name) const;
  // All values under `name` (empty when none).
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces the values under `name` with `value`.
  void Set(std::string_view name, std::string value);
  // Appends `value` under `name`.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  // Direct access to the map (keys must be canonical).
  Map& map() { return map_; }
  const Map& map() const { return map_; }

  bool operator==(const Header& other) const { return map_ == other.map_; }

 private:
  Map map_;
};

// Query parameters (Go's url.Values): name -> ordered values. Encode sorts by name.
class QueryValues {
 public:
  std::string Get(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  std::map<std::string, std::vector<std::string>>& map() { return map_; }
  const std::map<std::string, std::vector<std::string>>& map() const { return map_; }
  // "a=1&b=2" with query escaping, keys sorted.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> map_;
};

// Parses a query string ("a=1&b=%20x"); malformed escapes fail.
Result<QueryValues> ParseQuery(std::string_view query);
// Go's url.QueryEscape / url.PathEscape.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// A parsed absolute or relative URL. `path` is decoded text; `raw_path` keeps the original
// encoding when it differs from the default encoding of `path`.
struct Url {
  std::string scheme;    // lower case, "http" or "https" for requests
  std::string user;      // decoded user name ("" when absent)
  std::string password;  // decoded password
  bool has_user = false;
  std::string host;  // host or host:port (IPv6 in brackets)
  std::string path;
  std::string raw_path;
  std::string raw_query;  // without '?'
  std::string fragment;

  // The host name without port and brackets.
  std::string Hostname() const;
  // The port text ("" when absent).
  std::string Port() const;
  // The path as sent on the wire (escaped) plus "?query" when present.
  std::string RequestUri() const;
  std::string EscapedPath() const;
  QueryValues Query() const;
  std::string String() const;
  // Resolves a reference (a Location header) against this URL (RFC 3986 section 5).
  Result<Url> ResolveReference(std::string_view ref) const;
};

Result<Url> ParseUrl(std::string_view text);

// The outcome of one body read: n bytes were stored; err is base::Eof() at the end of the
// body, another error on failure (n may be > 0 together with an error).
struct ReadResult {
  size_t n = 0;
  Error err;
};

// A streaming body read by pull. Not thread-safe: one reader at a time. Close releases the
// underlying connection; a body must be closed once it is no longer needed.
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

// An outgoing request. Middlewares may change the header, host and URL on their way in.
struct Request {
  std::string method = "GET";
  Url url;
  Header header;
  // When set, sent as the Host header instead of url.host.
  std::string host;
  // The request body; `has_body` distinguishes an absent body from an empty one.
  std::string body;
  bool has_body = false;
  base::Context context;

  // Builds a request; fails on an unparsable URL or an invalid method.
  static Result<Request> New(base::Context ctx, std::string method, std::string_view url,
                             std::optional<std::string> body = std::nullopt);
  void SetBody(std::string b) {
    body = std::move(b);
    has_body = true;
  }
  // The "user:password" of basic authentication when an Authorization header holds it.
  void SetBasicAuth(std::string_view user, std::string_view password);
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto = "HTTP/1.1";
  Header header;
  // The declared length, -1 when unknown.
  int64_t content_length = -1;
  // True when the transport decompressed the body itself.
  bool uncompressed = false;
  BodyPtr body;
  // The request that produced this response (URL and method, for logs and redirects).
  std::shared_ptr<const Request> request;
};
using ResponsePtr = std::unique_ptr<Response>;

// Takes one request and returns a response or an error; the transport is the innermost one.
// Implementations are shared by concurrent requests and must be reentrant.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<ResponsePtr> RoundTrip(Request& req) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// A function usable as a RoundTripper.
class RoundTripperFunc : public RoundTripper {
 public:
  using Func = std::function<Result<ResponsePtr>(Request&)>;
  explicit RoundTripperFunc(Func fn) : fn_(std::move(fn)) {}
  Result<ResponsePtr> RoundTrip(Request& req) override { return fn_(req); }

 private:
  Func fn_;
};

inline RoundTripperPtr MakeRoundTripper(RoundTripperFunc::Func fn) {
  return std::make_shared<RoundTripperFunc>(std::move(fn));
}

// Go's spelling of a method in url.Error texts ("Get", "Post", ...).
std::string UrlErrorOp(std::string_view method);

}  // namespace tarnix::httpclient
