// Query JSON models and interval texts from arbitrary bytes: decoding and parsing must never
// crash, and a decoded model must write a document that decodes to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "prometheus/gtime/gtime.h"
#include "prometheus/models/model.h"

using namespace tarnix::prometheus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)gtime::ParseIntervalStringToTimeDuration(text);
  (void)gtime::ParseDuration(text);
  tarnix::base::Result<models::QueryModel> m = models::DecodeQueryModel(text);
  if (m.ok()) {
    const std::string written = models::WriteQueryModel(*m);
    tarnix::base::Result<models::QueryModel> again = models::DecodeQueryModel(written);
    if (!again.ok() || models::WriteQueryModel(*again) != written) std::abort();
  }
  return 0;
}
