/*
 * Keeps query parameters in a sorted map and converts them from and to text. ParseQuery splits the
 * string into pairs, unescapes both halves and stores them through Add, so repeated names keep
 * their order; Encode walks the same map and escapes names and values again.
 */
#include "httpclient/query_values.h"

#include "httpclient/escape.h"

namespace tarnix::httpclient {

using base::Error;
using internal::Unescape;

std::string QueryValues::Get(std::string_view name) const {
  auto it = map_.find(std::string(name));
  // The vector can be empty, since map() lets callers edit it, so front() needs the check.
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

Result<QueryValues> ParseQuery(std::string_view query) {
  QueryValues values;
  Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    // Without a '&', amp is npos and substr takes the whole rest; the next line then empties
    // query, which ends the loop.
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    if (part.find(';') != std::string_view::npos) {
      if (first.ok()) first = errors::New("invalid semicolon separator in query");
      continue;
    }
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    // "a" without '=' gives the name "a" and an empty value, like "a=".
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto ku = Unescape(k, true);
    if (!ku.ok()) {
      if (first.ok()) first = ku.error();
      continue;
    }
    auto vu = Unescape(v, true);
    if (!vu.ok()) {
      if (first.ok()) first = vu.error();
      continue;
    }
    values.Add(*ku, *vu);
  }
  // One bad pair discards the good ones: the caller gets values or an error, not both.
  if (!first.ok()) return first;
  return values;
}

}  // namespace tarnix::httpclient
