/*
 * Picks the proxy for one request from environment values that are read together on first use.
 * ProxyFromEnvironment takes the value for the URL's scheme, asks UseProxy whether the host is
 * exempt, and parses the address last, so a broken address causes no error for exempt hosts.
 * UseProxy walks the exemption list with the lower-cased host, and ParseIp and InCidr handle
 * literal addresses; host names are not resolved.
 */
#include "httpclient/proxy_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/format.h"

namespace tarnix::httpclient {

namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct ProxyEnv {
  std::string http_proxy, https_proxy, no_proxy;
};

// A first variable that is set but empty counts as unset, so the second can still supply the
// value.
std::string EnvFirst(const char* a, const char* b) {
  const char* v = std::getenv(a);
  if (v && *v) return v;
  v = std::getenv(b);
  return v ? v : "";
}

// The function-local static is initialised once, also when threads race to it; changes to the
// environment after that have no effect.
const ProxyEnv& GetProxyEnv() {
  static const ProxyEnv env = [] {
    ProxyEnv e;
    e.http_proxy = EnvFirst("HTTP_PROXY", "http_proxy");
    e.https_proxy = EnvFirst("HTTPS_PROXY", "https_proxy");
    e.no_proxy = EnvFirst("NO_PROXY", "no_proxy");
    return e;
  }();
  return env;
}

// IPv4 fills just the first 4 bytes of out, IPv6 all 16, so the family has to be checked before
// the bytes are read.
bool ParseIp(const std::string& s, unsigned char out[16], int* family) {
  if (inet_pton(AF_INET, s.c_str(), out) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

bool InCidr(const std::string& ip, const std::string& cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  unsigned char a[16], n[16];
  int fa = 0, fn = 0;
  if (!ParseIp(ip, a, &fa) || !ParseIp(cidr.substr(0, slash), n, &fn) || fa != fn) return false;
  int bits = std::atoi(cidr.substr(slash + 1).c_str());
  int total = fa == AF_INET ? 32 : 128;
  if (bits < 0 || bits > total) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((n[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool UseProxy(const std::string& host, const std::string& port, const std::string& no_proxy) {
  std::string h = Lower(host);
  if (h == "localhost") return false;
  unsigned char ip[16];
  int fam = 0;
  if (ParseIp(h, ip, &fam)) {
    if (fam == AF_INET && ip[0] == 127) return false;
    static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (fam == AF_INET6 && std::memcmp(ip, kLoop6, 16) == 0) return false;
  }
  size_t start = 0;
  // With "a,b" start goes 0, 2, 4 and the loop ends past size 3; an empty list gives one empty
  // entry, which is skipped.
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry = Lower(Trim(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (entry.find('/') != std::string::npos) {
      if (InCidr(h, entry)) return false;
      continue;
    }
    std::string entry_host = entry, entry_port;
    size_t colon = entry.rfind(':');
    // A single colon separates a port; an entry with several, such as the IPv6 address "::1",
    // stays whole.
    if (colon != std::string::npos && entry.find(':') == colon) {
      entry_host = entry.substr(0, colon);
      entry_port = entry.substr(colon + 1);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    // "*.example.com" becomes ".example.com", which matches subdomains and example.com itself.
    if (!entry_host.empty() && entry_host[0] == '*') entry_host = entry_host.substr(1);
    if (!entry_host.empty() && entry_host[0] == '.') {
      std::string suffix = entry_host;
      if (h.size() > suffix.size() &&
          h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0)
        return false;
      if (h == suffix.substr(1)) return false;
      continue;
    }
    if (h == entry_host) return false;
    // The leading dot keeps "example.com" from matching "badexample.com".
    std::string dot = "." + entry_host;
    if (h.size() > dot.size() && h.compare(h.size() - dot.size(), dot.size(), dot) == 0)
      return false;
  }
  return true;
}

}  // namespace

Result<std::optional<URL>> ProxyFromEnvironment(const Request& req) {
  const ProxyEnv& env = GetProxyEnv();
  const std::string& raw = req.url.scheme == "https" ? env.https_proxy : env.http_proxy;
  if (raw.empty()) return std::optional<URL>();
  std::string port = req.url.Port();
  if (port.empty()) port = req.url.scheme == "https" ? "443" : "80";
  if (!UseProxy(req.url.Hostname(), port, env.no_proxy)) return std::optional<URL>();
  auto parsed = ParseURL(raw);
  if (!parsed.ok() || parsed->host.empty() ||
      (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "socks5")) {
    auto again = ParseURL("http://" + raw);
    if (!again.ok()) return errors::Errorf("invalid proxy address %q: %v", raw, again.error());
    return std::optional<URL>(*again);
  }
  return std::optional<URL>(*parsed);
}

}  // namespace tarnix::httpclient
