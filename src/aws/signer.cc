/*
 * Signs HTTP requests with AWS Signature Version 4. SignHTTP sets the date and token headers,
 * writes the request in canonical form, hashes it into a string to sign, and signs that with a key
 * derived from secret, day, region and service. The canonical helpers fix one spelling for path,
 * query and header values, since signer and verifier must arrive at identical bytes. Digests run
 * through one context per thread, and the last derived key is cached per thread, so no locks are
 * taken here for either. Parts of the request that were signed must not change afterwards.
 */
#include "aws/signer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <utility>

namespace tarnix::aws {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

void AppendHex(std::string& out, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
}

// The characters that stay as they are in canonical text. Explicit ranges keep the result
// independent of the locale, unlike isalnum.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendURIEncoded(std::string& out, std::string_view s, bool keep_slash) {
  // Iterating as unsigned char matters: a byte such as 0xC3 held in a signed char would give a
  // negative table index after the shift. It becomes "%C3" here.
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    }
  }
}

// Returns -1 for a character that is not a hex digit, which QueryCanonical uses to recognise
// malformed escapes.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query text ("+" is a blank, malformed escapes stay literal) and encodes it again
// strictly, in one pass.
std::string QueryCanonical(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '+') {
      out += "%20";
      continue;
    }
    // Both digits must be present. "%2f" decodes to "/" and comes out as "%2F", "%41" becomes "A",
    // and the incomplete "%4" has its percent sign encoded, giving "%254".
    if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      c = static_cast<unsigned char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    }
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char enc[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
      out.append(enc, 3);
    }
  }
  return out;
}

using Digest = std::array<unsigned char, 32>;

// SHA-256 through one fetched digest and a context per thread: no look-up of the algorithm
// (and its locks) per digest.
const EVP_MD* Sha256() {
  // The static is initialised once, even with several threads arriving together, and the fetched
  // digest is kept for the life of the process.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Calls go Begin, then Add as often as needed, then End. Begin starts afresh, which lets one
// context serve many digests in turn.
class DigestContext {
 public:
  DigestContext() : ctx_(EVP_MD_CTX_new()) {}
  ~DigestContext() { EVP_MD_CTX_free(ctx_); }
  void Begin() { EVP_DigestInit_ex(ctx_, Sha256(), nullptr); }
  void Add(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  void Add(std::string_view s) { Add(s.data(), s.size()); }
  Digest End() {
    Digest out;
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

DigestContext& ThreadDigest() {
  // A thread has one context, so digests can't be interleaved: a Begin discards whatever is in
  // progress. Each user must reach End before calling something that also hashes.
  thread_local DigestContext ctx;
  return ctx;
}

Digest Sha256Of(std::string_view data) {
  DigestContext& d = ThreadDigest();
  d.Begin();
  d.Add(data);
  return d.End();
}

// HMAC-SHA256 (RFC 2104) with a key of at most one block (64 bytes).
Digest Hmac(std::string_view key, std::string_view data) {
  unsigned char k[64] = {0};
  // A key longer than 64 bytes is replaced by its 32-byte digest; a shorter one is padded by the
  // zeros already in k. The key's digest uses the same thread context, so it has to be complete
  // before the inner hash begins.
  if (key.size() > sizeof k) {
    Digest kd = Sha256Of(key);
    std::memcpy(k, kd.data(), kd.size());
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  unsigned char pad[64];
  DigestContext& d = ThreadDigest();
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  d.Begin();
  d.Add(pad, sizeof pad);
  d.Add(data);
  Digest inner = d.End();
  // The outer pad is built from the unchanged k, and the inner digest has been copied out before
  // Begin reuses the context.
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  d.Begin();
  d.Add(pad, sizeof pad);
  d.Add(inner.data(), inner.size());
  Digest out = d.End();
  // Both buffers hold key material (pad is the key under XOR), so they are wiped with a call that
  // the compiler won't drop as a dead store.
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  return out;
}

// The view doesn't own the bytes; the digest must outlive it.
std::string_view View(const Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// Expects a lower-cased name. Leaving out "authorization" also keeps the signature of an earlier
// signing from entering the new one when a request is signed again.
bool IgnoredHeader(std::string_view lower) {
  return lower == "authorization" || lower == "user-agent" || lower == "expect" ||
         lower == "x-amzn-trace-id";
}

// Changes ASCII letters only, whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The derived signing key of one day, region and service. The last one derived on this thread
// is kept (with a digest of the secret it came from), as requests in a row share it.
Digest SigningKey(std::string_view secret_key, std::string_view date, std::string_view region,
                  std::string_view service) {
  struct Entry {
    Digest secret_digest{};
    std::string scope;
    Digest key{};
  };
  thread_local Entry last;
  // The cache compares a digest of the secret, so the secret itself is not kept between calls, and
  // new credentials for the same scope don't get the old key.
  Digest secret_digest = Sha256Of(secret_key);
  std::string scope;
  scope.reserve(date.size() + region.size() + service.size() + 2);
  scope.append(date).push_back('/');
  scope.append(region).push_back('/');
  scope.append(service);
  // An empty scope marks an entry not yet filled; a real one has at least its two slashes.
  if (!last.scope.empty() && last.scope == scope && last.secret_digest == secret_digest) {
    return last.key;
  }
  std::string secret = "AWS4";
  secret += secret_key;
  // The order is fixed: day, region, service and the closing constant, each result being the key
  // of the next step. Changing one input changes everything after it.
  Digest k = Hmac(secret, date);
  // This buffer is a second copy of the secret and is wiped as soon as the first step has used it.
  OPENSSL_cleanse(secret.data(), secret.size());
  k = Hmac(View(k), region);
  k = Hmac(View(k), service);
  k = Hmac(View(k), "aws4_request");
  last.secret_digest = secret_digest;
  last.scope = std::move(scope);
  last.key = k;
  return k;
}

}  // namespace

std::string HexSHA256(std::string_view data) {
  Digest md = Sha256Of(data);
  std::string out;
  // Two lower-case digits for each of the 32 bytes.
  out.reserve(64);
  AppendHex(out, md.data(), md.size());
  return out;
}

std::string URIEncode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size() + 8);
  AppendURIEncoded(out, s, keep_slash);
  return out;
}

std::string CanonicalURI(std::string_view escaped_path, bool disable_escaping) {
  // In this mode the path is used exactly as given: dot segments and double slashes stay, and
  // nothing is encoded again.
  if (disable_escaping) {
    if (escaped_path.empty()) return "/";
    return std::string(escaped_path);
  }
  if (escaped_path.empty()) return "/";
  // Remove empty and dot segments.
  std::vector<std::string_view> segs;
  size_t start = 0;
  // Cuts at each slash and keeps a stack of segments: "/a/../b//c" pushes "a", pops it at "..",
  // and ends as "/b/c". A ".." with nothing to pop is dropped.
  while (start <= escaped_path.size()) {
    size_t slash = escaped_path.find('/', start);
    if (slash == std::string_view::npos) slash = escaped_path.size();
    std::string_view seg = escaped_path.substr(start, slash - start);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out = "/";
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) out.push_back('/');
    // The path is already escaped and is encoded once more, so its percent signs are escaped too:
    // "/a%20b" becomes "/a%2520b".
    AppendURIEncoded(out, segs[i], false);
  }
  std::string_view last = escaped_path;
  // A path that ends in a slash or a dot segment names a directory and keeps a final slash:
  // "/a/b/.." gives "/a/". With no segments left, out is already "/" and gets no second one.
  // back() is valid because the empty path returned earlier.
  bool trailing =
      last.back() == '/' || (last.size() >= 2 && last.substr(last.size() - 2) == "/.") ||
      (last.size() >= 3 && last.substr(last.size() - 3) == "/..") || last == "." || last == "..";
  if (trailing && !segs.empty()) out.push_back('/');
  return out;
}

std::string CanonicalQuery(std::string_view raw_query) {
  if (raw_query.empty()) return "";
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= raw_query.size()) {
    size_t amp = raw_query.find('&', start);
    if (amp == std::string_view::npos) amp = raw_query.size();
    std::string_view pair = raw_query.substr(start, amp - start);
    if (!pair.empty()) {
      // Without "=", eq is npos, so the whole text is the name and the value is empty: "acl"
      // becomes "acl=". Only the first "=" splits, and later ones are encoded as "%3D".
      size_t eq = pair.find('=');
      std::string_view k = pair.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      pairs.emplace_back(QueryCanonical(k), QueryCanonical(v));
    }
    start = amp + 1;
  }
  // Sorting comes after encoding because the order is that of the encoded bytes, by name and then
  // by value: "b=2&a=3&a=1" gives "a=1&a=3&b=2".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out.push_back('&');
    out += pairs[i].first;
    out.push_back('=');
    out += pairs[i].second;
  }
  return out;
}

std::string CanonicalHeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool pending_space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A run of blanks is remembered and written as one space only when another character
      // follows. Leading blanks are dropped because out is still empty, trailing ones because
      // nothing follows: "  a   b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

std::string FormatAmzDate(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  // duration_cast rounds toward zero, so a time before the epoch with a fraction needs one second
  // less: -1.5 s is cut to -1 and corrected to -2.
  if (t.time_since_epoch().count() < 0 && std::chrono::duration_cast<std::chrono::seconds>(
                                              t.time_since_epoch()) != t.time_since_epoch()) {
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  // Always UTC, from gmtime_r. SignHTTP relies on the first eight characters being the day.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Signer::Signer(std::vector<SignerOptionFunc> options) {
  for (auto& f : options) {
    if (f) f(options_);
  }
}

base::Error Signer::SignHTTP(const Credentials& credentials, httpclient::Request& req,
                             std::string_view payload_hash, std::string_view service,
                             std::string_view region, base::Time signing_time,
                             const std::vector<SignerOptionFunc>& per_call) const {
  // The per-call options work on a copy and run after the signer's own, so they win for this call
  // and leave the signer unchanged.
  SignerOptions opts = options_;
  for (auto& f : per_call) {
    if (f) f(opts);
  }
  // These checks come before the first header is set, so a rejected call leaves the request
  // untouched.
  if (!credentials.HasKeys()) return base::Error::New("sigv4: credentials are empty");
  if (service.empty()) return base::Error::New("sigv4: the service name is empty");
  if (region.empty()) return base::Error::New("sigv4: the region is empty");

  std::string amz_date = FormatAmzDate(signing_time);
  // A view into amz_date, which must stay unmodified while date is in use. Taking the day from the
  // same text keeps the scope and the X-Amz-Date header in agreement.
  std::string_view date = std::string_view(amz_date).substr(0, 8);
  req.header.Set("X-Amz-Date", amz_date);
  // Date and token are set before the headers are collected, so both are signed. The Del removes a
  // token left by an earlier signing with temporary credentials.
  if (!credentials.session_token.empty()) {
    req.header.Set("X-Amz-Security-Token", credentials.session_token);
  } else {
    req.header.Del("X-Amz-Security-Token");
  }

  std::string host = req.host.empty() ? req.url.host : req.host;
  // The scheme's default port is left out of the signed host: "a.test:443" over https is signed as
  // "a.test", while "a.test:8443" keeps its port.
  if ((req.url.scheme == "http" && host.size() > 3 && host.ends_with(":80")) ||
      (req.url.scheme == "https" && host.size() > 4 && host.ends_with(":443"))) {
    host.resize(host.rfind(':'));
  }

  // Signed headers: host, the request's headers (lower-cased, sorted) and the body length.
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(req.header.size() + 2);
  headers.emplace_back("host", host);
  bool has_length = false;
  for (const auto& [name, values] : req.header) {
    std::string lower = Lower(name);
    if (IgnoredHeader(lower)) continue;
    if (lower == "content-length") has_length = true;
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) joined.push_back(',');
      // Several values of one header become a single line, each cleaned first: "a  b" and "c" give
      // "a b,c".
      joined += CanonicalHeaderValue(values[i]);
    }
    headers.emplace_back(std::move(lower), std::move(joined));
  }
  // Adds the length of a non-empty body when the request has no such header yet, so it is covered
  // by the signature.
  if (!has_length && req.has_body && !req.body.empty()) {
    headers.emplace_back("content-length", std::to_string(req.body.size()));
  }
  std::sort(headers.begin(), headers.end());

  std::string canonical;
  canonical.reserve(512 + req.url.raw_query.size() * 2);
  canonical += req.method;
  canonical.push_back('\n');
  canonical += CanonicalURI(req.url.EscapedPath(), opts.disable_uri_path_escaping);
  canonical.push_back('\n');
  canonical += CanonicalQuery(req.url.raw_query);
  canonical.push_back('\n');
  std::string signed_headers;
  // One loop writes the header lines and the list of names, which keeps both in the same sorted
  // order.
  for (const auto& [name, value] : headers) {
    canonical += name;
    canonical.push_back(':');
    canonical += value;
    canonical.push_back('\n');
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += name;
  }
  // Each header line already ends in a newline, so this one makes the blank line that closes the
  // header block.
  canonical.push_back('\n');
  canonical += signed_headers;
  canonical.push_back('\n');
  // Taken as the caller passed it; it is neither computed from nor compared with the body here.
  canonical += payload_hash;

  std::string scope;
  scope.reserve(64);
  // The same day, region and service go into the key derivation below, so the scope named in the
  // header describes the key that was used.
  scope.append(date).append("/").append(region).append("/").append(service).append("/aws4_request");

  std::string to_sign = "AWS4-HMAC-SHA256\n";
  to_sign += amz_date;
  to_sign.push_back('\n');
  to_sign += scope;
  to_sign.push_back('\n');
  to_sign += HexSHA256(canonical);

  Digest sig =
      Hmac(View(SigningKey(credentials.secret_access_key, date, region, service)), to_sign);

  std::string auth;
  auth.reserve(200);
  auth += "AWS4-HMAC-SHA256 Credential=";
  auth += credentials.access_key_id;
  auth.push_back('/');
  auth += scope;
  auth += ", SignedHeaders=";
  auth += signed_headers;
  auth += ", Signature=";
  AppendHex(auth, sig.data(), sig.size());
  // Set last, when all signed parts are final; it replaces the value of an earlier signing.
  req.header.Set("Authorization", std::move(auth));
  return base::Error();
}

}  // namespace tarnix::aws
