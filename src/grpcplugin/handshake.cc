/*
 * Reads and writes the small text values through which host and plugin agree on a connection.
 * Number parsing is strict and shared: the version list and both version fields of the handshake
 * line go through ParseInt, so they accept the same spellings. On the plugin's side a version list
 * is parsed, one version is chosen from it, and the result can be formatted as a line; Parse takes
 * such a line apart again.
 */
#include "grpcplugin/handshake.h"

#include <algorithm>
#include <climits>

#include "base/base64.h"
#include "base/format.h"
#include "grpcplugin/tls.h"

namespace tarnix::grpcplugin {

HandshakeConfig DefaultHandshakeConfig() {
  return HandshakeConfig{2, "orvella_plugin_type", "datasource"};
}

base::Result<int> ParseInt(std::string_view text) {
  auto fail = [&](const char* why) {
    return base::Error::New(base::Sprintf("parsing %q: %s", text, why));
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail("invalid syntax");
  long long v = 0;
  // Once the value is too large, digits stop being accumulated, which keeps v far from
  // overflowing. The scan still goes on, so a bad character further along is reported as invalid
  // syntax rather than as out of range.
  bool range = false;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    if (!range) {
      v = v * 10 + (c - '0');
      // The limit is one above INT_MAX because the sign is applied later: "-2147483648" reaches
      // 2147483648 here and becomes INT_MIN, while the same digits without the minus fail the
      // check after the loop.
      if (v > static_cast<long long>(INT_MAX) + 1) range = true;
    }
  }
  if (negative) v = -v;
  if (range || v > INT_MAX || v < INT_MIN) return fail("value out of range");
  return static_cast<int>(v);
}

base::Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return base::Error::New(base::Sprintf("parsing %q: not a boolean", text));
}

namespace {

// Optional sign and decimal digits, of any length.
bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

ProtocolVersionList ParseProtocolVersions(std::string_view list) {
  ProtocolVersionList out;
  // Without this return an empty list would yield one empty item and report it as invalid.
  if (list.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view item = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    base::Result<int> v = ParseInt(item);
    if (v.ok()) {
      out.versions.push_back(*v);
    } else if (!IsDecimalInteger(item)) {
      out.invalid.emplace_back(item);
    }
    // An integer too large for any version is well-formed; it just matches nothing.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

int ChooseProtocolVersion(const std::vector<int>& host_versions, const std::vector<int>& offered,
                          int fallback) {
  std::vector<int> host = host_versions;
  // Sorting through reverse iterators gives descending order, so the first match is the highest
  // common version. Host {1,3,2} with offered {1,2} tries 3, then returns 2; host {5} with the
  // same offer falls through to the maximum, 2.
  std::sort(host.rbegin(), host.rend());
  for (int v : host) {
    if (std::find(offered.begin(), offered.end(), v) != offered.end()) return v;
  }
  if (offered.empty()) return fallback;
  return *std::max_element(offered.begin(), offered.end());
}

std::string HandshakeLine::Format() const {
  // Fields are joined without escaping, so network, address and protocol must not contain '|'. An
  // empty certificate still leaves its separator, which keeps the field count at six.
  std::string line = base::Sprintf("%d|%d|%s|%s|%s|%s", core_version, app_version, network, address,
                                   protocol, base::Base64RawStdEncode(server_cert_der));
  if (multiplex) line += "|true";
  return line;
}

base::Result<HandshakeLine> HandshakeLine::Parse(std::string_view line) {
  // The newline has to go before the carriage return, since "\r\n" ends in '\n'. Otherwise the
  // last field would keep the '\r' and fail to match "true" or to decode.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t bar = line.find('|', start);
    if (bar == std::string_view::npos) {
      // The rest after the last bar is a field even when empty: "1|2|unix|/tmp/p|grpc|" gives six
      // fields, the last one being the empty certificate.
      parts.push_back(line.substr(start));
      break;
    }
    parts.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
  if (parts.size() < 6 || parts.size() > 7) {
    return base::Error::New(base::Sprintf(
        "unrecognized handshake line %q: want 6 or 7 fields separated by \"|\", got %d", line,
        parts.size()));
  }
  HandshakeLine out;
  base::Result<int> core = ParseInt(parts[0]);
  if (!core.ok()) {
    return errors::Errorf("invalid core protocol version %q in handshake line: %w", parts[0],
                          core.error());
  }
  base::Result<int> app = ParseInt(parts[1]);
  if (!app.ok()) {
    return errors::Errorf("invalid application protocol version %q in handshake line: %w", parts[1],
                          app.error());
  }
  out.core_version = *core;
  out.app_version = *app;
  out.network = std::string(parts[2]);
  out.address = std::string(parts[3]);
  out.protocol = std::string(parts[4]);
  if (!parts[5].empty()) {
    base::Result<std::string> der = base::Base64StdDecode(parts[5]);
    if (!der.ok()) {
      return errors::Errorf("invalid server certificate in handshake line: %w", der.error());
    }
    out.server_cert_der = std::move(der).value();
  }
  if (parts.size() == 7) {
    // The field is either absent or exactly "true"; "false" is an error too, so multiplex stays
    // false only by leaving the field out.
    if (parts[6] != "true") {
      return base::Error::New(
          base::Sprintf("invalid multiplexing field %q in handshake line", parts[6]));
    }
    out.multiplex = true;
  }
  return out;
}

}  // namespace tarnix::grpcplugin
