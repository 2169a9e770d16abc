/*
 * Splits URL text into decoded and raw parts, writes them back as text or as a request target, and
 * resolves references against a base. ParseURL cuts the text from the outside in: fragment,
 * scheme, query, authority, then path. A path is held decoded, with its original encoding beside
 * it only when the default escaping would not reproduce it; the writers get their path through
 * EscapedPath, which chooses between the two. ResolveReference parses the reference with ParseURL
 * and fills in what it lacks from the base.
 */
#include "httpclient/url.h"

#include <cctype>
#include <vector>

#include "base/format.h"
#include "httpclient/escape.h"

namespace tarnix::httpclient {

using base::Error;
using internal::Escape;
using internal::EscapeMode;
using internal::Unescape;

namespace {

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Removes "." and ".." segments (RFC 3986 section 5.2.4).
std::string RemoveDotSegments(const std::string& path) {
  if (path.empty()) return path;
  std::vector<std::string> out;
  size_t i = 0;
  bool leading = path[0] == '/';
  if (leading) i = 1;
  bool trailing = false;
  // The bound is inclusive so that a final slash yields one last empty segment: "/a/" becomes "a"
  // and "", which join to "/a/" again.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      // At the root there is nothing to pop, so "/../a" gives "/a".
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
  // A path ending in a dot segment names a directory and keeps its slash: "/a/b/.." gives "/a/".
  if (trailing && (res.empty() || res.back() != '/')) res += "/";
  return res;
}

}  // namespace

std::string URL::Hostname() const {
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    return end == std::string::npos ? host.substr(1) : host.substr(1, end - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string URL::Port() const {
  size_t start = 0;
  if (!host.empty() && host[0] == '[') {
    start = host.find(']');
    if (start == std::string::npos) return "";
  }
  // The search starts at the closing bracket, so the colons inside "[::1]:80" are passed over and
  // the result is "80".
  size_t colon = host.find(':', start);
  return colon == std::string::npos ? "" : host.substr(colon + 1);
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty()) {
    auto dec = Unescape(raw_path, false);
    // The kept encoding counts only while it still decodes to `path`; after a change to `path`
    // alone, the new path is escaped instead.
    if (dec.ok() && *dec == path) return raw_path;
  }
  return Escape(path, EscapeMode::kPath);
}

std::string URL::RequestUri() const {
  std::string out = EscapedPath();
  if (out.empty()) out = "/";
  if (!raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  return out;
}

QueryValues URL::Query() const {
  auto q = ParseQuery(raw_query);
  if (q.ok()) return *q;
  // A malformed query still yields the pairs that parse; the bad ones are skipped.
  QueryValues values;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // With "a=1&b;c=2&d" the middle part is dropped, leaving "a" as "1" and "d" as an empty text.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto k = Unescape(part.substr(0, eq), true);
    auto v = Unescape(eq == std::string_view::npos ? "" : part.substr(eq + 1), true);
    if (k.ok() && v.ok()) values.Add(*k, *v);
  }
  return values;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!scheme.empty() || !host.empty() || has_user) {
    out += "//";
    if (has_user) {
      out += Escape(user, EscapeMode::kUserInfo);
      // An empty password is written without its colon, so "u:@h" comes back as "u@h".
      if (!password.empty()) {
        out.push_back(':');
        out += Escape(password, EscapeMode::kUserInfo);
      }
      out.push_back('@');
    }
    out += host;
  }
  std::string p = EscapedPath();
  // Without this slash a relative path would run into the host name and be read as part of it.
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

Result<URL> ParseURL(std::string_view text) {
  URL u;
  std::string_view rest = text;
  // The query and host are stored undecoded, so raw control bytes such as line breaks are refused
  // before anything is split.
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return errors::New("parse " + base::Quote(text) +
                         ": net/url: invalid control character in URL");
    }
  }
  // The fragment goes first because it may itself contain "?", ":" or "/", which would mislead the
  // later cuts.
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
    // Digits and "+", "-", "." may follow the first letter of a scheme but not begin it.
    if (i > 0 &&
        (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      ++i;
      continue;
    }
    break;
  }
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
    // The last "@" ends the user information, so "a@b@h" has user "a@b" and host "h".
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      u.has_user = true;
      // The first colon separates user from password; later colons belong to the password.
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
    if (!authority.empty() && authority[0] == '[' &&
        authority.find(']') == std::string_view::npos) {
      return errors::New("parse " + base::Quote(text) + ": missing ']' in host");
    }
    u.host = std::string(authority);
    // Validate the port.
    std::string port = u.Port();
    // Port() returns everything after the first colon outside brackets, so an IPv6 address without
    // brackets fails here: "::1" gives the port text ":1". An empty port, as in "h:", passes.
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
  // "/a%2Fb" decodes to "/a/b"; if escaping that does not give the same text back, the original
  // stays in `raw_path` so the encoded slash is not lost.
  if (Escape(u.path, EscapeMode::kPath) == u.raw_path) u.raw_path.clear();
  return u;
}

Result<URL> URL::ResolveReference(std::string_view ref_text) const {
  TARNIX_ASSIGN_OR_RETURN(URL ref, ParseURL(ref_text));
  // Starting from the reference means its fragment is the one kept, and the base's is never
  // inherited.
  URL out = ref;
  if (ref.scheme.empty()) out.scheme = scheme;
  // A reference with its own authority, such as "//h/x", borrows at most the scheme; the base's
  // user and password are not carried over to it.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.has_user) {
    out.path = RemoveDotSegments(ref.path);
    out.raw_path.clear();
    return out;
  }
  out.host = host;
  out.user = user;
  out.password = password;
  out.has_user = has_user;
  if (ref.path.empty() && ref.raw_path.empty()) {
    out.path = path;
    out.raw_path = raw_path;
    // An empty reference keeps the base's query, while "?y=2" replaces it and keeps the path.
    if (ref.raw_query.empty()) out.raw_query = raw_query;
    return out;
  }
  if (!ref.path.empty() && ref.path[0] == '/') {
    out.path = RemoveDotSegments(ref.path);
  } else {
    std::string base_path = path;
    size_t slash = base_path.rfind('/');
    // The last segment of the base path is replaced: "/a/b" with "c" gives "/a/c", and an empty
    // base path gives "/c".
    std::string merged =
        slash == std::string::npos ? "/" + ref.path : base_path.substr(0, slash + 1) + ref.path;
    if (merged.empty() || merged[0] != '/') merged = "/" + merged;
    out.path = RemoveDotSegments(merged);
  }
  out.raw_path.clear();
  return out;
}

std::string URLErrorOp(std::string_view method) {
  // Lowering the whole word first turns "POST" into "Post" once the first letter is raised.
  std::string m = ToLower(method);
  if (m.empty()) return "Get";
  m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

}  // namespace tarnix::httpclient
