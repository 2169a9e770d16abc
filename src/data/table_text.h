// A readable text rendering of a frame for terminals: a header with the frame's name, refId
// and metadata, then the fields as aligned columns (name, type, labels) and their rows.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "data/frame.h"

namespace tarnix::data {

// The text of one element: numbers in shortest form, times in RFC 3339 (UTC), "null".
std::string ValueText(const Value& v);

// The frame as a table; at most max_rows rows are printed (a last line tells how many more).
std::string FrameTable(const Frame& frame, size_t max_rows = 100);

}  // namespace tarnix::data
