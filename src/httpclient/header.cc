/*
 * Implements the header map on top of canonical names: each accessor that takes a name converts it
 * first, so lookups ignore the case the caller used.
 */
#include "httpclient/header.h"

#include "base/http_header.h"

namespace tarnix::httpclient {

namespace {

// One shared empty list lets Values return a reference even when the name is missing.
const std::vector<std::string>& EmptyValues() {
  static const std::vector<std::string> empty;
  return empty;
}

}  // namespace

// Going through Add merges names that differ only in case, and a name with an empty list leaves no
// entry.
Header::Header(std::initializer_list<std::pair<const std::string, std::vector<std::string>>> init) {
  for (const auto& [k, vs] : init) {
    for (const auto& v : vs) Add(k, v);
  }
}

// An absent header and one with an empty first value both give ""; Has tells them apart.
std::string Header::Get(std::string_view name) const {
  const auto& vs = Values(name);
  return vs.empty() ? std::string() : vs.front();
}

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

}  // namespace tarnix::httpclient
