/*
 * Compares URL origins and strips credential headers by name. SameOrigin relies on EffectivePort
 * to fill in default ports, and RemoveCredentialHeaders applies IsCredentialHeader to the names in
 * the header map.
 */
#include "httpclient/redirect.h"

#include "base/http_header.h"

namespace tarnix::httpclient {

namespace {

std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

// An https URL with port 443 and one with no port give the same result; for schemes other than
// http and https a missing port stays empty.
std::string EffectivePort(const URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = std::string(DefaultPort(u.scheme));
  return port;
}

}  // namespace

bool SameOrigin(const URL& a, const URL& b) {
  return base::EqualFoldAscii(a.scheme, b.scheme) &&
         base::EqualFoldAscii(a.Hostname(), b.Hostname()) && EffectivePort(a) == EffectivePort(b);
}

bool IsCredentialHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Authorization", "Proxy-Authorization", "Cookie",
                                                "Cookie2", "X-Id-Token"};
  for (std::string_view n : kNames) {
    if (base::EqualFoldAscii(name, n)) return true;
  }
  constexpr std::string_view kAmz = "X-Amz-";
  return name.size() >= kAmz.size() && base::EqualFoldAscii(name.substr(0, kAmz.size()), kAmz);
}

void RemoveCredentialHeaders(Header& header) {
  Header::Map& fields = header.map();
  for (auto it = fields.begin(); it != fields.end();) {
    // erase returns the following element, so the iterator stays valid and no field is skipped.
    it = IsCredentialHeader(it->first) ? fields.erase(it) : std::next(it);
  }
}

}  // namespace tarnix::httpclient
