// Data source HTTP settings from arbitrary bytes: the JSON options (before the first NUL byte)
// and the secure fields (after it, one "key=value" per line). Reading must never crash; read
// settings must turn into client options, and a header value must come from the secure fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "httpclient/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t nul = text.find('\0');
  const std::string json = text.substr(0, nul);
  std::map<std::string, std::string> secure;
  if (nul != std::string::npos) {
    std::string_view rest(text);
    rest.remove_prefix(nul + 1);
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      size_t eq = line.find('=');
      if (eq != std::string_view::npos) {
        secure[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  // An empty text stands for absent options, as the host sends them.
  auto settings = tarnix::httpclient::ParseHTTPSettings(
      json.empty() ? std::nullopt : std::optional<std::string_view>(json), secure);
  if (!settings.ok()) return 0;
  tarnix::httpclient::Options opts = settings->HTTPClientOptions();
  for (const auto& [name, values] : opts.header) {
    for (const std::string& v : values) {
      bool from_secure = false;
      for (const auto& [k, s] : secure) from_secure |= k.rfind("httpHeaderValue", 0) == 0 && s == v;
      if (!from_secure) std::abort();
    }
  }
  if (opts.basic_auth && !settings->basic_auth_enabled) std::abort();
  return 0;
}
