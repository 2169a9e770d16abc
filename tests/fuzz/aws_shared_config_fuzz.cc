// Fuzzes the parser of the shared AWS config and credentials files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "aws/shared_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto kind :
       {tarnix::aws::SharedFileKind::kConfig, tarnix::aws::SharedFileKind::kCredentials}) {
    auto parsed = tarnix::aws::ParseSharedFile(text, kind, "fuzz");
    // Errors name the line, never its text.
    if (!parsed.ok() && parsed.error().Message().size() > 200) __builtin_trap();
  }
  return 0;
}
