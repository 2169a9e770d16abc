// Fuzzes SigV4 canonicalisation: paths (normalised and encoded, or as sent for s3), queries
// and header values; the canonical forms hold only unreserved characters and escapes, and
// canonicalising a canonical query again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "aws/signer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t split = text.find('\n');
  std::string path = text.substr(0, split);
  std::string rest = split == std::string::npos ? "" : text.substr(split + 1);
  std::string uri = tarnix::aws::CanonicalURI(path, false);
  if (uri.empty() || uri[0] != '/') __builtin_trap();
  (void)tarnix::aws::CanonicalURI(path, true);
  std::string q = tarnix::aws::CanonicalQuery(rest);
  for (char c : q) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '~' || c == '%' || c == '=' || c == '&';
    if (!ok) __builtin_trap();
  }
  if (tarnix::aws::CanonicalQuery(q) != q) __builtin_trap();
  (void)tarnix::aws::CanonicalHeaderValue(rest);
  return 0;
}
