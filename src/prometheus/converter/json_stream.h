// A pull-streaming JSON reader: it reads a JSON text front to back through a small buffer,
// from a streaming HTTP body or from text in memory, and hands out one token at a time
// (object keys, strings, numbers, array elements) without building a document tree. The first
// failure (bad syntax, a value of an unexpected type, a body read error, a cut-short body) is
// kept as a sticky error: every later operation returns a zero value and leaves it unchanged.
// Not thread-safe: a reader belongs to one decoding on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "httpclient/http.h"

namespace tarnix::prometheus::converter {

// The kind of the next JSON value.
enum class JSONValueType { kInvalid, kString, kNumber, kNil, kBool, kArray, kObject };

class JSONStream {
 public:
  // Reads `body` through a buffer of `buffer_size` bytes (at least 64). The body must outlive
  // the reader; it is not closed.
  explicit JSONStream(httpclient::Body& body, size_t buffer_size = 1024);
  // Reads `text`, which must outlive the reader; nothing is copied.
  explicit JSONStream(std::string_view text);

  JSONStream(const JSONStream&) = delete;
  JSONStream& operator=(const JSONStream&) = delete;

  // The next key of the current object, entering the object when positioned before it; ""
  // at the end of the object (also on error). The view stays valid until the next call.
  std::string_view ReadObjectField();
  // The next element of the current array, entering the array when positioned before it:
  // true when an element follows, false at the end of the array (also on error).
  bool ReadArray();
  // A JSON string, unescaped.
  std::string ReadString();
  // The bytes between the quotes of a JSON string, escapes left as they are. The view stays
  // valid until the next call.
  std::string_view ReadStringAsSlice();
  // A JSON number as a double (correctly rounded).
  double ReadFloat64();
  // A JSON integer in the range of a signed 8-bit value.
  int8_t ReadInt8();
  // The kind of the next value, without consuming it.
  JSONValueType WhatIsNext();
  // Any value, as a generic JSON value (numbers become doubles).
  base::Json Read();
  // Skips the next value.
  void Skip();
  // Skips the next value and returns its bytes exactly as they stood in the text.
  std::string SkipAndReturnBytes();
  // An object of string values into `out` (entries added, later keys replacing earlier).
  void ReadStringMap(std::map<std::string, std::string>& out);

  // The sticky error (empty while reading succeeds).
  const base::Error& Error() const { return error_; }
  // Sets the sticky error (kept when one is already set) to "<operation>: <message>" with the
  // position of the reader.
  void ReportError(std::string_view operation, std::string_view message);

 private:
  // Makes at least `n` bytes available from head_ (fewer only at the end of the input);
  // returns the number available.
  size_t Fill(size_t n);
  // Loads more input, keeping [head_, tail_); false at the end of the input or on error.
  bool LoadMore();
  // The next non-space byte (not consumed), or 0 at the end of the input / on error.
  char NextToken();
  // Consumes the next non-space byte.
  char ReadToken();
  bool Expect(char want, std::string_view operation);
  void SkipString();
  void SkipNumberOrLiteral();
  void SkipNested();
  // Reads a string token into scratch_ (raw: escapes kept) and returns a view of it.
  std::string_view ReadStringToken(bool raw, std::string_view operation);
  std::string_view ReadNumberToken(std::string_view operation);
  base::Json ReadValue(int depth);
  void Fail(base::Error err);

  httpclient::Body* body_ = nullptr;
  std::string buffer_;  // owned storage when reading a body
  const char* buf_ = nullptr;
  size_t head_ = 0;  // next unread byte
  size_t tail_ = 0;  // end of the loaded bytes
  size_t consumed_ = 0;  // bytes dropped from the front of the buffer so far
  bool eof_ = false;
  // Capture of SkipAndReturnBytes across buffer loads.
  std::string* capture_ = nullptr;
  size_t capture_from_ = 0;
  // Nesting of objects/arrays entered by ReadObjectField/ReadArray: true after the first
  // member/element of the innermost container was handed out.
  std::string scratch_;
  std::string container_state_;
  base::Error error_;
};

}  // namespace tarnix::prometheus::converter
