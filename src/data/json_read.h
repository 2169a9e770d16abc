// Helpers for reading records from parsed JSON values with type checks: every mismatch is
// an error value, never an exception. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tarnix::data::jsonread {

// Nesting depth limit of the JSON texts the data module reads.
inline constexpr int kMaxDepth = 512;

// Parses a JSON text whose nesting is at most kMaxDepth deep ("exceeded max depth" beyond).
base::Result<base::JSON> Parse(std::string_view text);
// The same into an order-preserving document (for documents whose key order matters).
base::Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);

// "json: cannot unmarshal <JSON type> into <what>".
base::Error TypeError(const base::JSON& got, std::string_view what);

// Each reads `j` (null leaves the target unchanged) or fails with TypeError.
base::Error Read(const base::JSON& j, std::string* out);
base::Error Read(const base::JSON& j, bool* out);
base::Error Read(const base::JSON& j, double* out);
base::Error Read(const base::JSON& j, int64_t* out);
// An unsigned integer no larger than max.
base::Error ReadUint(const base::JSON& j, uint64_t max, uint64_t* out);
base::Error Read(const base::JSON& j, std::vector<std::string>* out);
base::Error Read(const base::JSON& j, std::map<std::string, base::JSON>* out);

}  // namespace tarnix::data::jsonread
