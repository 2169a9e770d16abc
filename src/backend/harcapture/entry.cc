/*
 * Fills an entry from a request and a response, replacing secret values while copying so that
 * those values are not stored in the entry's lists. SetRequest and SetResponse pass headers, query
 * and cookies through small readers that append name and value pairs, with Redaction deciding by
 * lower-cased name what is secret. CompleteBodies comes last, after the scanners have seen the
 * kept bytes, and fixes how each body will be written and how long its JSON text is. The setters
 * append to the lists, so each should run once per entry.
 */
#include "backend/harcapture/entry.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "backend/harcapture/json_text.h"
#include "httpclient/escape.h"

namespace tarnix::backend::harcapture {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold for
  // bytes from 0x80 on.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Names are compared after lower-casing, so an entry with a capital letter would never match. Keep
// the array size in step with the list: a spare slot would be an empty name.
constexpr std::array<std::string_view, 7> kSecretHeaders = {
    "authorization",        "proxy-authorization",     "cookie", "set-cookie", "x-api-key",
    "x-amz-security-token", "x-aws-ec2-metadata-token"};

constexpr std::array<std::string_view, 11> kSecretQueryNames = {
    "api_key",   "apikey",          "api-key",          "access_token",         "token", "sig",
    "signature", "x-amz-signature", "x-amz-credential", "x-amz-security-token", "key"};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Text that cannot be unescaped is kept as it stands, so a malformed query still gets recorded.
std::string Unescaped(std::string_view s) {
  auto r = httpclient::QueryUnescape(s);
  return r.ok() ? std::move(r).value() : std::string(s);
}

// The query pairs in their order, and the raw query with the secret values redacted.
void ReadQuery(std::string_view raw, std::vector<NameValue>& pairs, std::string& redacted) {
  redacted.clear();
  size_t start = 0;
  // The bound includes raw.size() so that a trailing separator is kept: for "a=1&" the last round
  // sees an empty part and still writes the "&".
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view part =
        raw.substr(start, amp == std::string_view::npos ? raw.npos : amp - start);
    // The test of start covers a leading "&", where redacted is still empty in the second round.
    // Thus "a=1&&token=x" becomes "a=1&&token=REDACTED", with two pairs and both separators.
    if (!redacted.empty() || start > 0) redacted.push_back('&');
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string_view raw_name = part.substr(0, eq);
      std::string name = Unescaped(raw_name);
      std::string value = eq == std::string_view::npos ? "" : Unescaped(part.substr(eq + 1));
      // The decoded name is tested, so "%74oken" counts as "token", while the raw spelling goes
      // back into the URL. A secret name without "=" gains "=REDACTED".
      if (Redaction::SecretQueryName(name)) {
        value = std::string(kRedacted);
        redacted.append(raw_name);
        redacted.push_back('=');
        redacted.append(kRedacted);
      } else {
        redacted.append(part);
      }
      pairs.push_back({std::move(name), std::move(value)});
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

// The cookie names of a "Cookie" header value ("a=1; b=2").
void ReadRequestCookies(std::string_view value, std::vector<NameValue>& out) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t semi = value.find(';', start);
    std::string_view part =
        Trim(value.substr(start, semi == std::string_view::npos ? value.npos : semi - start));
    if (!part.empty()) {
      std::string_view name = Trim(part.substr(0, part.find('=')));
      if (!name.empty()) out.push_back({std::string(name), std::string(kRedacted)});
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
}

// The cookie name of a "Set-Cookie" header value ("a=1; Path=/").
void ReadResponseCookie(std::string_view value, std::vector<NameValue>& out) {
  std::string_view first = value.substr(0, value.find(';'));
  size_t eq = first.find('=');
  // Without "=" before the first ";" there is no cookie name to record.
  if (eq == std::string_view::npos) return;
  std::string_view name = Trim(first.substr(0, eq));
  if (!name.empty()) out.push_back({std::string(name), std::string(kRedacted)});
}

// A header with several values gives one pair per value, and the secrecy of the name applies to
// each of them.
void ReadHeaders(const Redaction& r, const httpclient::Header& header,
                 std::vector<NameValue>& out) {
  for (const auto& [name, values] : header) {
    bool secret = r.SecretHeader(name);
    for (const std::string& v : values) {
      out.push_back({name, secret ? std::string(kRedacted) : v});
    }
  }
}

void CompleteBody(RecordedBody& b) {
  if (b.withheld) {
    // The marker is plain ASCII, so it is written as text. Its length is 10: eight letters and two
    // quotes. The scanner is not asked, as the bytes are not kept.
    b.utf8 = true;
    b.text_json_length = JSONTextLength(kRedacted);
    return;
  }
  BodyScan scan = b.scanner.Finish();
  b.utf8 = scan.valid_utf8;
  // Binary bytes are written as quoted Base64: 4 bytes give 8 characters, so the length is 10.
  b.text_json_length =
      scan.valid_utf8 ? scan.json_length : 2 + Base64Length(static_cast<int64_t>(b.bytes.size()));
}

}  // namespace

Redaction::Redaction(const std::set<std::string>& extra_headers) {
  for (const std::string& h : extra_headers) extra_headers_.insert(Lower(h));
}

bool Redaction::SecretHeader(std::string_view name) const {
  std::string lower = Lower(name);
  if (std::find(kSecretHeaders.begin(), kSecretHeaders.end(), lower) != kSecretHeaders.end()) {
    return true;
  }
  return extra_headers_.count(lower) > 0;
}

bool Redaction::SecretQueryName(std::string_view name) {
  std::string lower = Lower(name);
  return std::find(kSecretQueryNames.begin(), kSecretQueryNames.end(), lower) !=
         kSecretQueryNames.end();
}

void Redaction::SetRequest(Entry& e, const httpclient::Request& req) const {
  e.method = req.method;
  // A provisional value, replaced by SetResponse when the response names its protocol.
  e.http_version = "HTTP/1.1";
  // Works on a copy, because the password and query are overwritten before the URL is put together
  // and the request itself must stay unchanged.
  httpclient::URL url = req.url;
  if (url.has_user && !url.password.empty()) url.password = std::string(kRedacted);
  std::string redacted_query;
  ReadQuery(url.raw_query, e.query_string, redacted_query);
  url.raw_query = std::move(redacted_query);
  e.url = url.String();
  ReadHeaders(*this, req.header, e.request_headers);
  for (const std::string& v : req.header.Values("Cookie")) ReadRequestCookies(v, e.request_cookies);
  e.request_mime_type = req.header.Get("Content-Type");
}

void Redaction::SetResponse(Entry& e, const httpclient::Response& resp) const {
  e.has_response = true;
  e.status = resp.status_code;
  e.status_text = resp.status;
  e.response_http_version = resp.proto;
  if (!resp.proto.empty()) e.http_version = resp.proto;
  ReadHeaders(*this, resp.header, e.response_headers);
  for (const std::string& v : resp.header.Values("Set-Cookie")) {
    ReadResponseCookie(v, e.response_cookies);
  }
  e.content_mime_type = resp.header.Get("Content-Type");
  e.redirect_url = resp.header.Get("Location");
}

// A text body "hi\n" counts 6 (two letters, a two-character escape and the quotes) and a binary
// one of 4 bytes counts 10, giving 16. A missing body adds nothing.
int64_t CompleteBodies(Entry& e) {
  int64_t payload = 0;
  if (e.has_request_body) {
    CompleteBody(e.request_body);
    payload += e.request_body.text_json_length;
  }
  if (e.has_response) {
    CompleteBody(e.response_body);
    payload += e.response_body.text_json_length;
  }
  return payload;
}

}  // namespace tarnix::backend::harcapture
