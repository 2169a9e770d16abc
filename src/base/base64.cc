/*
 * Turns bytes into Base64 text and back, six bits per character. Both encoders share Encode and
 * differ only in padding. The decoder strips padding first and can therefore read the output of
 * either.
 */
#include "base/base64.h"

#include <cstdint>

#include "base/format.h"

namespace tarnix::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Encode(std::string_view data, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts through uint8_t keep bytes of 0x80 and above from sign-extending into the other
    // bits.
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                 uint32_t(uint8_t(data[i + 2]));
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two left-over bytes give two or three characters: "M" (77) gives the values 19 and
    // 16, so "TQ", padded to "TQ==".
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64StdEncode(std::string_view data) { return Encode(data, true); }

std::string Base64RawStdEncode(std::string_view data) { return Encode(data, false); }

Result<std::string> Base64StdDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character past a full group carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return Error::New("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = DecodeChar(text[i]);
    if (v < 0) return Error::New(Sprintf("illegal base64 data at input byte %d", i));
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // At most 12 bits are pending here, so older ones may shift out of acc. "TQ" gives 19 * 64 +
    // 16 = 1232, and 1232 >> 4 = 77 is "M"; the last four bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace tarnix::base
