/*
 * Holds the value types behind an HTTP request: headers, query values, URLs, in-memory bodies and
 * the request itself. Request::New checks the method, has ParseUrl split and decode the address,
 * and attaches the context and optional body. Url keeps the path decoded, plus its original
 * spelling when default escaping would not reproduce it, and the query as raw text that Query
 * decodes on demand. Escape and Unescape underlie both the parsing and the writing of URLs, so a
 * change to their character sets alters what String and RequestUri produce.
 */
#include "httpclient/http.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/base64.h"
#include "base/format.h"
#include "base/http_header.h"
#include "base/net_error.h"

namespace tarnix::httpclient {

namespace {

// The static list outlives every caller, so Values can hand out a reference when a name is
// missing.
const std::vector<std::string>& EmptyValues() {
  static const std::vector<std::string> empty;
  return empty;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Call it after IsHex has accepted the character; other input gives a meaningless number. For
// example 'c' gives 99 - 97 + 10 = 12.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

enum class EscapeMode { kQueryComponent, kPathSegment, kPath, kUserInfo };

// Decides by byte, so each byte of a multi-byte UTF-8 character is judged on its own. Among the
// reserved characters a path escapes just '?', which would start the query, while a query
// component escapes them all, since '&', '=' and '+' have a meaning there.
bool ShouldEscape(unsigned char c, EscapeMode mode) {
  if (std::isalnum(c)) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case EscapeMode::kPath:
          return c == '?';
        case EscapeMode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case EscapeMode::kUserInfo:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case EscapeMode::kQueryComponent:
          return true;
      }
      return true;
    default:
      break;
  }
  if (mode == EscapeMode::kPath) {
    // Go keeps these sub-delimiters unescaped in paths.
    switch (c) {
      case '!':
      case '\'':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// A space becomes '+' in a query component and "%20" elsewhere; a literal '+' in a query component
// becomes "%2B", which keeps the two apart when decoded.
std::string Escape(std::string_view s, EscapeMode mode) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == EscapeMode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Decodes in one pass, so "%2541" gives "%41" and not "A". The first malformed escape fails the
// whole text, and the message quotes at most three characters from the '%'.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return errors::New("invalid URL escape " + base::Quote(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Removes "." and ".." segments (RFC 3986 section 5.2.4).
std::string RemoveDotSegments(const std::string& path) {
  // Segments are collected on a stack that ".." pops; at the root there is nothing to pop, so
  // "/../a" gives "/a". An empty path stays empty.
  if (path.empty()) return path;
  std::vector<std::string> out;
  size_t i = 0;
  bool leading = path[0] == '/';
  if (leading) i = 1;
  bool trailing = false;
  // The loop includes i == size so that a path ending in '/' yields a last empty segment: "/a/"
  // gives "a" and "", which join back to "/a/".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string res = leading ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) res += "/";
    res += out[k];
  }
  // A final "." or ".." names a directory, so "/a/b/.." becomes "/a/" and not "/a".
  if (trailing && (res.empty() || res.back() != '/')) res += "/";
  return res;
}

}  // namespace

// ---- Header --------------------------------------------------------------------------------

Header::Header(std::initializer_list<std::pair<const std::string, std::vector<std::string>>> init) {
  // Add canonicalises each name, so spellings that differ only in case share one list. A name
  // given with no values creates no entry.
  for (const auto& [k, vs] : init) {
    for (const auto& v : vs) Add(k, v);
  }
}

std::string Header::Get(std::string_view name) const {
  const auto& vs = Values(name);
  return vs.empty() ? std::string() : vs.front();
}

// The reference points into the map when the name exists; Set, Add or Del on that name changes or
// invalidates it.
const std::vector<std::string>& Header::Values(std::string_view name) const {
  auto it = map_.find(base::CanonicalHeaderKey(name));
  return it == map_.end() ? EmptyValues() : it->second;
}

bool Header::Has(std::string_view name) const {
  return map_.count(base::CanonicalHeaderKey(name)) > 0;
}

void Header::Set(std::string_view name, std::string value) {
  map_[base::CanonicalHeaderKey(name)] = {std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
  map_[base::CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) { map_.erase(base::CanonicalHeaderKey(name)); }

// ---- Query values ----------------------------------------------------------------------------

std::string QueryValues::Get(std::string_view name) const {
  // Query names are matched exactly, without the canonical form that headers use: "ID" and "id"
  // are two entries.
  auto it = map_.find(std::string(name));
  return it == map_.end() || it->second.empty() ? std::string() : it->second.front();
}
void QueryValues::Set(std::string_view name, std::string value) {
  map_[std::string(name)] = {std::move(value)};
}
void QueryValues::Add(std::string_view name, std::string value) {
  map_[std::string(name)].push_back(std::move(value));
}
void QueryValues::Del(std::string_view name) { map_.erase(std::string(name)); }
bool QueryValues::Has(std::string_view name) const { return map_.count(std::string(name)) > 0; }

// Repeated values repeat the name: "a" with "1" and "2 3" gives "a=1&a=2+3". Each pair writes at
// least '=', so a non-empty output means a separator is due. A name without values writes nothing.
std::string QueryValues::Encode() const {
  std::string out;
  for (const auto& [k, vs] : map_) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

// Empty parts are skipped and a part without '=' gets an empty value, so "a=1&&b" gives a = "1"
// and b = "". Parsing continues after a bad part, but the result is then the first error and not
// the good pairs; Url::Query is the lenient variant.
Result<QueryValues> ParseQuery(std::string_view query) {
  QueryValues values;
  Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // The test runs before decoding, so an escaped "%3B" is accepted as part of a name or value.
    if (part.find(';') != std::string_view::npos) {
      if (!first) first = errors::New("invalid semicolon separator in query");
      continue;
    }
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto ku = Unescape(k, true);
    if (!ku.ok()) {
      if (!first) first = ku.error();
      continue;
    }
    auto vu = Unescape(v, true);
    if (!vu.ok()) {
      if (!first) first = vu.error();
      continue;
    }
    values.Add(*ku, *vu);
  }
  if (first) return first;
  return values;
}

std::string QueryEscape(std::string_view s) { return Escape(s, EscapeMode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, EscapeMode::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// ---- URL -------------------------------------------------------------------------------------

std::string Url::Hostname() const {
  // Brackets mark an IPv6 address whose own colons are not port separators: "[::1]:80" has ']' at
  // index 4, so three characters from index 1 give "::1".
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    return end == std::string::npos ? host.substr(1) : host.substr(1, end - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

// Searches from the closing bracket, so "[::1]:80" gives "80" and "[::1]" gives "". Taking the
// first colon matters to ParseUrl: "h:1:2" gives "1:2", whose colon fails the digit check there.
std::string Url::Port() const {
  size_t start = 0;
  if (!host.empty() && host[0] == '[') {
    start = host.find(']');
    if (start == std::string::npos) return "";
  }
  size_t colon = host.find(':', start);
  return colon == std::string::npos ? "" : host.substr(colon + 1);
}

// The original spelling is used only while it still decodes to path. So "/a%2Fb" keeps its escaped
// slash, and after path is assigned something else the stale raw_path is ignored without having to
// be cleared.
std::string Url::EscapedPath() const {
  if (!raw_path.empty()) {
    auto dec = Unescape(raw_path, false);
    if (dec.ok() && *dec == path) return raw_path;
  }
  return Escape(path, EscapeMode::kPath);
}

// An empty path is sent as "/", since a request target cannot be empty. The query goes out
// undecoded and the fragment is left out.
std::string Url::RequestUri() const {
  std::string out = EscapedPath();
  if (out.empty()) out = "/";
  if (!raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  return out;
}

// Does not report errors: bad pairs are dropped and the rest kept, so "a=1&b=%zz&c=3" yields a and
// c. Use ParseQuery where a malformed query must be noticed.
QueryValues Url::Query() const {
  auto q = ParseQuery(raw_query);
  if (q.ok()) return *q;
  // Keep what parsed, as Go does.
  QueryValues values;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto k = Unescape(part.substr(0, eq), true);
    auto v = Unescape(eq == std::string_view::npos ? "" : part.substr(eq + 1), true);
    if (k.ok() && v.ok()) values.Add(*k, *v);
  }
  return values;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!scheme.empty() || !host.empty() || has_user) {
    out += "//";
    if (has_user) {
      // User and password are stored decoded, so they are escaped again; a raw '@' or ':' would
      // move the boundaries when the text is parsed.
      out += Escape(user, EscapeMode::kUserInfo);
      if (!password.empty()) {
        out.push_back(':');
        out += Escape(password, EscapeMode::kUserInfo);
      }
      out.push_back('@');
    }
    out += host;
  }
  std::string p = EscapedPath();
  // Without this slash a relative path would run into the host: "h" and "x" would read as "hx".
  if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
  out += p;
  if (!raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += Escape(fragment, EscapeMode::kPath);
  }
  return out;
}

// Cuts the text from the outside in: fragment, scheme, query, authority, then path. The order
// matters, since each cut removes characters that would mislead the next one: a '?' in the
// fragment is not a query, and a '/' or '@' in the query does not touch the authority. Errors
// quote the whole input text.
Result<Url> ParseUrl(std::string_view text) {
  Url u;
  std::string_view rest = text;
  // Checked on the whole text first because the query and host are stored without decoding and
  // would otherwise keep such bytes.
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return errors::New("parse " + base::Quote(text) +
                         ": net/url: invalid control character in URL");
    }
  }
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), false);
    if (!frag.ok())
      return errors::New("parse " + base::Quote(text) + ": " + frag.error().Message());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // Scheme.
  size_t i = 0;
  while (i < rest.size()) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (i > 0 &&
        (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      ++i;
      continue;
    }
    break;
  }
  // The run counts as a scheme only when a colon ends it: "a/b:c" stops at '/' and stays a path.
  // Lower-casing makes "HTTP" and "http" equal for later comparisons.
  if (i > 0 && i < rest.size() && rest[i] == ':') {
    u.scheme = ToLower(rest.substr(0, i));
    rest = rest.substr(i + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return errors::New("parse " + base::Quote(text) + ": missing protocol scheme");
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' ends the user information and the first ':' inside it ends the user name, so
    // "u:p@q:r@h" gives user "u", password "p@q:r" and host "h".
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      u.has_user = true;
      size_t colon = userinfo.find(':');
      auto user = Unescape(userinfo.substr(0, colon), false);
      if (!user.ok())
        return errors::New("parse " + base::Quote(text) + ": " + user.error().Message());
      u.user = *user;
      if (colon != std::string_view::npos) {
        auto pw = Unescape(userinfo.substr(colon + 1), false);
        if (!pw.ok())
          return errors::New("parse " + base::Quote(text) + ": " + pw.error().Message());
        u.password = *pw;
      }
    }
    for (char c : authority) {
      if (c == ' ') {
        return errors::New("parse " + base::Quote(text) + ": invalid character " +
                           base::Quote(std::string(1, c)) + " in host name");
      }
    }
    // Port returns "" for an unclosed bracket, so the digit check below would let such a host
    // through.
    if (!authority.empty() && authority[0] == '[' &&
        authority.find(']') == std::string_view::npos) {
      return errors::New("parse " + base::Quote(text) + ": missing ']' in host");
    }
    // Must be set before Port is called, which reads it. The host keeps its brackets and port; an
    // empty port, as in "h:", passes.
    u.host = std::string(authority);
    // Validate the port.
    std::string port = u.Port();
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return errors::New("parse " + base::Quote(text) + ": invalid port " +
                           base::Quote(":" + port) + " after host");
      }
    }
  }
  auto path = Unescape(rest, false);
  if (!path.ok()) return errors::New("parse " + base::Quote(text) + ": " + path.error().Message());
  u.path = *path;
  u.raw_path = std::string(rest);
  // raw_path is kept only when it carries information: "/a%20b" is what Escape produces from "/a
  // b", so it is cleared, while "/a%2Fb" would come back as "/a/b" and is kept.
  if (Escape(u.path, EscapeMode::kPath) == u.raw_path) u.raw_path.clear();
  return u;
}

// Starts from the reference and fills what it lacks from this URL, which is left unchanged. The
// fragment comes from the reference alone, even when that is empty.
Result<Url> Url::ResolveReference(std::string_view ref_text) const {
  TARNIX_ASSIGN_OR_RETURN(Url ref, ParseUrl(ref_text));
  Url out = ref;
  if (ref.scheme.empty()) out.scheme = scheme;
  // A reference with its own scheme, host or user takes no path or query from the base; "//h/x"
  // inherits just the scheme.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.has_user) {
    out.path = RemoveDotSegments(ref.path);
    out.raw_path.clear();
    return out;
  }
  out.host = host;
  out.user = user;
  out.password = password;
  out.has_user = has_user;
  // With no path in the reference, the base path stays, and its query too unless the reference
  // brings one: "?p=2" against "/a?p=1" gives "/a?p=2".
  if (ref.path.empty() && ref.raw_path.empty()) {
    out.path = path;
    out.raw_path = raw_path;
    if (ref.raw_query.empty()) out.raw_query = raw_query;
    return out;
  }
  if (!ref.path.empty() && ref.path[0] == '/') {
    out.path = RemoveDotSegments(ref.path);
  } else {
    // A relative path replaces everything after the base's last slash: "../d" against "/a/b/c"
    // merges to "/a/b/../d" and resolves to "/a/d".
    std::string base_path = path;
    size_t slash = base_path.rfind('/');
    std::string merged =
        slash == std::string::npos ? "/" + ref.path : base_path.substr(0, slash + 1) + ref.path;
    if (merged.empty() || merged[0] != '/') merged = "/" + merged;
    out.path = RemoveDotSegments(merged);
  }
  // The old spelling belongs to the unresolved path; when empty, EscapedPath derives the text from
  // path.
  out.raw_path.clear();
  return out;
}

// ---- Bodies ----------------------------------------------------------------------------------

namespace {

// Serves a string it owns in pieces, with pos_ marking the next unread byte. Not synchronised, so
// one reader at a time.
class StringBodyImpl : public Body {
 public:
  explicit StringBodyImpl(std::string data) : data_(std::move(data)) {}
  ReadResult Read(char* buf, size_t len) override {
    if (closed_) return {0, errors::New("http: read on closed response body")};
    if (len == 0) return {};
    // The end is reported by a separate read after the last data: "abc" read with a 2-byte buffer
    // gives 2 bytes, 1 byte, then Eof.
    if (pos_ >= data_.size()) return {0, base::Eof()};
    size_t n = std::min(len, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  Error Close() override {
    closed_ = true;
    return Error();
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

BodyPtr StringBody(std::string data) { return std::make_unique<StringBodyImpl>(std::move(data)); }

// Collects until Eof, which counts as success; another error discards what was read. The body is
// not closed, and there is no size bound here, so the caller sees to both.
Result<std::string> ReadAll(Body& body) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    ReadResult r = body.Read(buf, sizeof buf);
    // Appended before the error is checked, because a body may return its last bytes together with
    // the error or Eof.
    out.append(buf, r.n);
    if (r.err) {
      if (errors::Is(r.err, base::Eof())) return out;
      return r.err;
    }
  }
}

// ---- Request ---------------------------------------------------------------------------------

Result<Request> Request::New(base::Context ctx, std::string method, std::string_view url,
                             std::optional<std::string> body) {
  if (method.empty()) method = "GET";
  for (char c : method) {
    // Accepts printable ASCII without separators. Bytes from 0x80 up fail on either signedness of
    // char: they are negative and so below ' ', or at least 0x7f.
    if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) {
      return errors::New("net/http: invalid method " + base::Quote(method));
    }
  }
  TARNIX_ASSIGN_OR_RETURN(Url u, ParseUrl(url));
  Request req;
  req.method = std::move(method);
  req.url = std::move(u);
  req.context = std::move(ctx);
  // An empty string still counts as a body and reaches SetBody; only an absent optional skips it.
  if (body) req.SetBody(std::move(*body));
  return req;
}

// Replaces an existing Authorization value. The pair is joined before encoding, so "a" and "b"
// encode "a:b" as "YTpi"; a colon in the user name would shift the split, since the receiver
// divides at the first one.
void Request::SetBasicAuth(std::string_view user, std::string_view password) {
  std::string pair;
  pair.reserve(user.size() + 1 + password.size());
  pair.append(user).append(":").append(password);
  header.Set("Authorization", "Basic " + base::Base64StdEncode(pair));
}

// ---- Misc ------------------------------------------------------------------------------------

std::string UrlErrorOp(std::string_view method) {
  // Gives the method as a capitalised word for error texts: "POST" becomes "Post". An empty method
  // gives "Get", matching the default in Request::New.
  std::string m = ToLower(method);
  if (m.empty()) return "Get";
  m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

}  // namespace tarnix::httpclient
