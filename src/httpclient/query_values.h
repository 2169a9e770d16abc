// QueryValues: the parameters of a URL query, name -> ordered values, with parsing and
// encoding. A plain value type, not synchronised.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnix::httpclient {

using base::Result;

// Query parameters: name -> ordered values. Encode sorts by name.
class QueryValues {
 public:
  std::string Get(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  std::map<std::string, std::vector<std::string>>& map() { return map_; }
  const std::map<std::string, std::vector<std::string>>& map() const { return map_; }
  // "a=1&b=2" with query escaping, keys sorted.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> map_;
};

// Parses a query string ("a=1&b=%20x"); malformed escapes and ';' separators fail (with the
// first such error).
Result<QueryValues> ParseQuery(std::string_view query);

}  // namespace tarnix::httpclient
