// Header: the HTTP header map of requests and responses, canonical header name -> ordered list
// of values. A plain value type; a Header is not synchronised and belongs to one exchange.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnix::httpclient {

// An HTTP header map. The accessors canonicalise the names they are given ("content-type" is
// stored as "Content-Type").
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  Header() = default;
  Header(std::initializer_list<std::pair<const std::string, std::vector<std::string>>> init);

  // The first value under `name`, or "".
  std::string Get(std::string_view name) const;
  // All values under `name` (empty when none).
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces the values under `name` with `value`.
  void Set(std::string_view name, std::string value);
  // Appends `value` under `name`.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  // Direct access to the map (keys must be canonical).
  Map& map() { return map_; }
  const Map& map() const { return map_; }

  bool operator==(const Header& other) const { return map_ == other.map_; }

 private:
  Map map_;
};

}  // namespace tarnix::httpclient
