/*
 * Text, hash and JSON forms of a label set. The writers walk the underlying map in ascending name
 * order, so sets with equal pairs give equal output whatever order they were filled in.
 */
#include "data/labels.h"

#include "data/json_read.h"
#include "data/json_text.h"

namespace tarnix::data {

std::string Fingerprint::String() const {
  static const char kHex[] = "0123456789abcdef";
  std::string s(16, '0');
  // The highest four bits land in s[0] and leading zeros stay: 0xab prints as fourteen zeros, then
  // "ab".
  for (int i = 15; i >= 0; i--) s[15 - i] = kHex[(value >> (i * 4)) & 15];
  return s;
}

std::string Labels::String() const {
  std::string s;
  for (const auto& [k, v] : *this) {
    if (!s.empty()) s += ", ";
    s += k;
    s += '=';
    s += v;
  }
  return s;
}

data::Fingerprint Labels::Fingerprint() const {
  constexpr uint64_t kOffset = 0xcbf29ce484222325ULL;
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t h = kOffset;
  if (empty()) return {h};
  auto mix = [&](const std::string& s) {
    // Bytes are read as unsigned, since sign extension of values from 0x80 up would alter the
    // hash's high bits.
    for (unsigned char b : s) h = (h * kPrime) ^ b;
    // The end marker keeps a=bc and ab=c from hashing the same byte sequence.
    h = (h * kPrime) ^ 0xff;
  };
  for (const auto& [k, v] : *this) {
    mix(k);
    mix(v);
  }
  return {h};
}

bool Labels::Contains(const Labels& other) const {
  for (const auto& [k, v] : other) {
    auto it = find(k);
    if (it == end() || it->second != v) return false;
  }
  return true;
}

void Labels::AppendJSON(std::string& out) const {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : *this) {
    if (!first) out += ',';
    first = false;
    jsontext::AppendString(out, k);
    out += ':';
    jsontext::AppendString(out, v);
  }
  out += '}';
}

std::string Labels::ToJSON() const {
  std::string s;
  AppendJSON(s);
  return s;
}

base::Result<Labels> Labels::FromJSON(const base::JSON& j) {
  Labels l;
  if (j.is_null()) return l;
  if (!j.is_object()) return jsonread::TypeError(j, "Labels");
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Unlike a null document, a null label value is an error.
    if (!it.value().is_string()) return jsonread::TypeError(it.value(), "string");
    l.emplace(it.key(), it.value().get<std::string>());
  }
  return l;
}

}  // namespace tarnix::data
