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
  // at the end of the object (also on error). A null reads as an empty object; a member with
  // an empty key is skipped. The view stays valid until the next call.
  std::string_view ReadObjectField();
  // The next element of the current array, entering the array when positioned before it:
  // true when an element follows, false at the end of the array (also on error). A null reads
  // as an empty array.
  bool ReadArray() {
    // The common cases inline: a ',' or ']' right after an element, a '[' right before one.
    if (error_.ok() && head_ + 1 < tail_) {
      char c = buf_[head_];
      if (!want_value_) {
        if (c == ',') {
          head_++;
          want_value_ = true;
          return true;
        }
        if (c == ']') {
          head_++;
          return false;
        }
      } else if (c == '[') {
        char next = buf_[head_ + 1];
        if (next != ']' && next != ' ' && next != '\n' && next != '\t' && next != '\r') {
          head_++;
          return true;
        }
      }
    }
    return ReadArraySlow();
  }
  // A JSON string, unescaped (a null reads as "").
  std::string ReadString();
  // The bytes between the quotes of a JSON string, escapes left as they are. The view stays
  // valid until the next call.
  std::string_view ReadStringAsSlice();
  // A JSON number as a double (correctly rounded).
  double ReadFloat64();
  // A JSON integer in the range of a signed 8-bit value.
  int8_t ReadInt8();
  // The kind of the next value, without consuming it (kInvalid, with the error set, at the end
  // of the input).
  JSONValueType WhatIsNext();
  // Any value, as a generic JSON value (numbers become doubles).
  base::JSON Read();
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
  bool ReadArraySlow();
  // Makes at least `n` bytes available from head_ (fewer only at the end of the input or on
  // error); returns the number available.
  size_t Fill(size_t n);
  // Loads more input, keeping the unread bytes; false at the end of the input or on error.
  bool LoadMore();
  // Skips white space; the next byte (not consumed), or -1 at the end of the input / on error.
  int PeekToken();
  // Fails with "unexpected end of input" (or keeps the read error that ended the input).
  void FailEnd();
  void FailFound(std::string_view expected, int found);
  // The body of a string whose opening quote is consumed: unescaped, or raw (escapes kept).
  std::string_view ReadStringBody(bool raw);
  // A run of number characters (sign, digits, '.', exponent).
  std::string_view ReadNumberText();
  bool ReadLiteral(std::string_view literal);
  base::JSON ReadValue(int depth);
  void SkipValue();
  bool ReadKey(std::string_view& key);
  void Fail(base::Error err);

  httpclient::Body* body_ = nullptr;
  std::string buffer_;  // the storage of buf_ when reading a body
  const char* buf_ = nullptr;
  size_t head_ = 0;      // next unread byte of buf_
  size_t tail_ = 0;      // end of the loaded bytes of buf_
  size_t consumed_ = 0;  // bytes dropped from the front of buffer_ so far
  bool eof_ = false;
  // True when the next token starts a value (at the start, after a key, after '[' or ',' in an
  // array); false after a complete value.
  bool want_value_ = true;
  // While SkipAndReturnBytes runs: where the skipped bytes are gathered, and the first byte of
  // buf_ not yet gathered.
  std::string* capture_ = nullptr;
  size_t capture_from_ = 0;
  const char* op_ = "";  // the public operation running, for error texts
  std::string scratch_;  // tokens that cross a buffer load or hold escapes
  std::string key_;      // a key kept across a buffer load
  base::Error error_;
};

}  // namespace tarnix::prometheus::converter
