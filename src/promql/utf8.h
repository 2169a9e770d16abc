// UTF-8 helpers (an invalid byte decodes as U+FFFD of width 1), used by
// the lexer and the string decoder. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnix::promql {

inline constexpr int32_t kRuneError = 0xFFFD;

// Decodes the first rune of a non-empty `s`; *width receives its length in bytes.
int32_t DecodeRune(std::string_view s, int* width);
// Appends the UTF-8 encoding of `r` (U+FFFD for an invalid code point).
void AppendRune(std::string& out, int32_t r);
// Printable code points: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintRune(int32_t r);

}  // namespace tarnix::promql
