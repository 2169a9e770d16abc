// Low-level JSON text writing shared by the frame encoders: strings, the float text forms,
// integers, and generic JSON values. Pure functions appending to a caller's string;
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tarnix::data::jsontext {

// A JSON string literal. '"', '\\' and control characters are escaped, as are '<', '>', '&'
// and U+2028/U+2029; invalid UTF-8 bytes become U+FFFD.
void AppendString(std::string& out, std::string_view s);

// Float text forms. All use the shortest decimal that reads back to the same value (of float32
// when bits is 32) and expect a finite value.
enum class FloatStyle {
  // Frame data: plain for 0 and 1e-6 <= |v| < 1e21, else exponent with at least two digits
  // (1e-07, 1.5e+21).
  kFrameData,
  // Metadata records: as kFrameData, but a negative exponent drops its leading zero (1e-7).
  kRecord,
  // ConfFloat64: plain when the decimal exponent is in [-4, 5] (100, 123456, 1.234567e+06,
  // 1e-05).
  kConf,
};
void AppendFloat(std::string& out, double v, int bits, FloatStyle style);
// The same into a buffer of at least kMaxFloatText bytes; returns the end of the text.
inline constexpr size_t kMaxFloatText = 48;
char* WriteFloat(char* p, double v, int bits, FloatStyle style);

// Decimal integers into a buffer of at least 20 (unsigned) or 21 (signed) bytes; return the end.
char* WriteUint(char* p, uint64_t v);
char* WriteInt(char* p, int64_t v);

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

// A JSON value as compact text, object keys in ascending order. Fails for NaN and infinite
// numbers ("json: unsupported value: NaN").
base::Error AppendValue(std::string& out, const base::Json& v);

// The JSON text of a finite float64 in record style (what a metadata value shows).
std::string FloatText(double v);

}  // namespace tarnix::data::jsontext
