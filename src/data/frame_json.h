// JSON frame documents: {"schema": {...}, "data": {"values": [...], "entities": [...],
// "nanos": [...]}} with NaN and infinities carried in "entities" and sub-millisecond time
// parts in "nanos"; and the reader for the same documents. Documents are written compact.
// Pure functions over frames no other task modifies; thread-safe otherwise.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "data/frame.h"

namespace tarnix::data {

// What a frame document includes.
enum class FrameInclude : int { kAll = 1, kDataOnly = 2, kSchemaOnly = 3 };

// Appends the frame document to *out; with data, fields of unequal lengths fail with
// RowLen's error. Nothing is appended on failure.
base::Error AppendFrameJSON(const Frame& frame, FrameInclude include, std::string* out);
base::Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include);
// The document with schema and data.
base::Result<std::string> MarshalJSON(const Frame& frame);
// A JSON array of frame documents ("frame can not be nil" for a missing frame).
base::Result<std::string> MarshalJSON(const Frames& frames);

// An estimate of the document size (to reserve once).
size_t EstimateJSONSize(const Frame& frame);

// Reads a frame document into *frame. A "schema" replaces the frame's name, refId, metadata
// and fields; "data" fills the fields (a data-only document needs a frame that already has
// its fields). On failure *frame is left unchanged.
base::Error UnmarshalJSON(std::string_view text, Frame* frame);
base::Result<Frame> FrameFromJSON(std::string_view text);
// A JSON array of frame documents (null gives no frames).
base::Result<Frames> UnmarshalFramesJSON(std::string_view text);

}  // namespace tarnix::data
