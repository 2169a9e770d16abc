// Lenient reading of JSON objects into typed fields, shared by the query model and the data
// source options: unknown keys are ignored, a key is matched exactly or else without regard to
// case, null leaves a field unchanged, and the first type mismatch is kept as the error.
// Internal to this module. Thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tarnix::prometheus::models::internal {

// The JSON kind in the words of decoding messages ("string", "number", "bool", ...).
const char* KindName(const base::JSON& v);

class ObjectReader {
 public:
  // `record` names the record in messages ("QueryModel").
  ObjectReader(const base::JSON& object, std::string record)
      : object_(object), record_(std::move(record)) {}

  // The member for `key` (exact, else case-insensitive), or nullptr when absent or null.
  const base::JSON* Find(std::string_view key) const;

  // From now on, appends every key that is looked up to `keys` (once each), so that a caller
  // can list the keys a decoder reads. Not owned; nullptr stops the recording.
  void RecordKeysInto(std::vector<std::string>* keys) { keys_ = keys; }

  void String(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Int64(std::string_view key, int64_t& out);
  void Double(std::string_view key, double& out);
  void StringList(std::string_view key, std::vector<std::string>& out);

  void ReadInt64(std::string_view key, const base::JSON& v, int64_t& out);
  void ReadStringList(std::string_view key, const base::JSON& v, std::vector<std::string>& out);

  // Keeps `err` unless an earlier error is kept.
  void Fail(base::Error err);
  // A type mismatch of member `key` (`type` names the expected type, such as "string" or "int64").
  void Mismatch(std::string_view key, const base::JSON& v, std::string_view type);
  const base::Error& error() const { return error_; }

 private:
  const base::JSON& object_;
  std::string record_;
  base::Error error_;
  std::vector<std::string>* keys_ = nullptr;
};

}  // namespace tarnix::prometheus::models::internal
