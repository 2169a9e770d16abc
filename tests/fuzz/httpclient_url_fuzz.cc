// Fuzzes URL parsing, reference resolution and query parsing of the HTTP client.
#include <cstddef>
#include <cstdint>
#include <string>

#include "httpclient/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The first line is the URL; the rest serves as both reference and query. Without a newline,
  // substr takes the whole input and the rest stays empty.
  size_t split = text.find('\n');
  std::string first = text.substr(0, split);
  std::string second = split == std::string::npos ? "" : text.substr(split + 1);
  auto url = tarnix::httpclient::ParseURL(first);
  if (url.ok()) {
    (void)url->String();
    (void)url->RequestUri();
    (void)url->Hostname();
    (void)url->Port();
    (void)url->Query().Encode();
    auto resolved = url->ResolveReference(second);
    if (resolved.ok()) (void)resolved->String();
  }
  // Runs even when the URL was refused, so query parsing does not depend on a valid first line.
  auto q = tarnix::httpclient::ParseQuery(second);
  if (q.ok()) (void)q->Encode();
  return 0;
}
