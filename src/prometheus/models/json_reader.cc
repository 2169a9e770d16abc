/*
 * Copies members of one JSON object into typed C++ fields. The typed readers go through Find,
 * which resolves the key and hides nulls, and report a wrong type through Mismatch, which builds
 * the message and hands it to Fail. Reading does not stop at an error, so a caller reads its
 * fields and then checks error() before using them.
 */
#include "prometheus/models/json_reader.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/format.h"

namespace tarnix::prometheus::models::internal {
namespace {

using base::JSON;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, so bytes above 127 are made
    // unsigned first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

const char* KindName(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::string:
      return "string";
    case JSON::value_t::boolean:
      return "bool";
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float:
      return "number";
    case JSON::value_t::array:
      return "array";
    case JSON::value_t::object:
      return "object";
    default:
      return "null";
  }
}

const JSON* ObjectReader::Find(std::string_view key) const {
  // Noted before the lookup, so keys missing from the object are recorded too; the search keeps
  // the list free of duplicates and in order of first use.
  if (keys_ != nullptr && std::find(keys_->begin(), keys_->end(), key) == keys_->end()) {
    keys_->emplace_back(key);
  }
  auto it = object_.find(key);
  // An exact key settles the lookup even when its value is null: with "expr" null and "Expr" set,
  // the result is nullptr.
  if (it != object_.end()) return it->is_null() ? nullptr : &*it;
  // Among several keys that differ only in case, the first in the object's iteration order wins.
  for (auto m = object_.begin(); m != object_.end(); ++m) {
    if (EqualFold(m.key(), key)) return m->is_null() ? nullptr : &*m;
  }
  return nullptr;
}

void ObjectReader::String(std::string_view key, std::string& out) {
  if (const JSON* v = Find(key)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      Mismatch(key, *v, "string");
    }
  }
}

void ObjectReader::Bool(std::string_view key, bool& out) {
  if (const JSON* v = Find(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      Mismatch(key, *v, "bool");
    }
  }
}

void ObjectReader::Int64(std::string_view key, int64_t& out) {
  if (const JSON* v = Find(key)) ReadInt64(key, *v, out);
}

void ObjectReader::Double(std::string_view key, double& out) {
  if (const JSON* v = Find(key)) {
    if (v->is_number()) {
      out = v->get<double>();
    } else {
      Mismatch(key, *v, "float64");
    }
  }
}

void ObjectReader::StringList(std::string_view key, std::vector<std::string>& out) {
  if (const JSON* v = Find(key)) ReadStringList(key, *v, out);
}

void ObjectReader::ReadInt64(std::string_view key, const JSON& v, int64_t& out) {
  // is_number_integer() is also true for unsigned values, which need the range check below. A
  // float such as 5.0 is a mismatch.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
  } else if (v.is_number_unsigned() &&
             v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
  } else {
    Mismatch(key, v, "int64");
  }
}

void ObjectReader::ReadStringList(std::string_view key, const JSON& v,
                                  std::vector<std::string>& out) {
  if (!v.is_array()) return Mismatch(key, v, "[]string");
  // Collected in a local list, so a mismatch part way leaves `out` as it was. A null element
  // becomes an empty string.
  std::vector<std::string> list;
  for (const JSON& item : v) {
    if (item.is_null()) {
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(item.get<std::string>());
    } else {
      return Mismatch(key, item, "string");
    }
  }
  out = std::move(list);
}

void ObjectReader::Fail(base::Error err) {
  if (error_.ok()) error_ = std::move(err);
}

void ObjectReader::Mismatch(std::string_view key, const JSON& v, std::string_view type) {
  Fail(errors::New(base::Sprintf("json: cannot unmarshal %s into field %s.%s of type %s",
                                 KindName(v), record_, key, type)));
}

}  // namespace tarnix::prometheus::models::internal
