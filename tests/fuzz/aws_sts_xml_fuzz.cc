// Fuzzes the reading of STS replies: credentials documents and error documents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "aws/sts_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto creds = tarnix::aws::ParseSTSCredentialsXML(text);
  if (creds.ok() && creds->access_key_id.empty()) __builtin_trap();
  (void)tarnix::aws::ParseSTSErrorXML(text);
  return 0;
}
