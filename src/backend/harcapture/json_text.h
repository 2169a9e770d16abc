// The JSON text forms of the recording: escaping of texts (with "<", ">", "&", U+2028, U+2029
// and U+FFFD as \u escapes and each invalid UTF-8 byte as \ufffd), the encoded length of a text
// without writing it, and the same for a captured body whose sequences may be split between
// chunks. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/harcapture/captured_bytes.h"

namespace tarnix::backend::harcapture {

// Appends `s` as a JSON string (with the quotes).
void AppendJSONText(std::string& out, std::string_view s);
// The length AppendJSONText would append for `s`.
int64_t JSONTextLength(std::string_view s);

// What one pass over a captured body finds.
struct BodyScan {
  bool valid_utf8 = true;
  int64_t json_length = 2;  // of the body as a JSON string, when valid_utf8
};
BodyScan ScanBody(const CapturedBytes& body);

// The same scan, fed with the bytes of a body piece by piece as they arrive (a sequence may be
// split between pieces). Not thread-safe.
class TextScanner {
 public:
  void Feed(std::string_view piece);
  // The scan of everything fed.
  BodyScan Finish();

 private:
  std::string carry_;  // an unfinished sequence at the end of the last piece
  BodyScan scan_;
};

// Appends a body that was found to be valid UTF-8 as a JSON string.
void AppendJSONBody(std::string& out, const CapturedBytes& body);
// The same, freeing each chunk of the body once it is written.
void AppendJSONBodyConsuming(std::string& out, CapturedBytes& body);

// The length of the standard Base64 form (padded) of `n` bytes.
inline int64_t Base64Length(int64_t n) { return (n + 2) / 3 * 4; }

}  // namespace tarnix::backend::harcapture
