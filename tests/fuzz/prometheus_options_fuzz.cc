// Prometheus data source options from arbitrary JSON options text: reading must never crash,
// and options that were read must be valid (method GET or POST, defaults applied).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "prometheus/models/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnix::config::DataSourceInstanceSettings settings;
  settings.json_data.assign(reinterpret_cast<const char*>(data), size);
  auto opts = tarnix::prometheus::models::ParsePromOptions(settings);
  if (!opts.ok()) return 0;
  if (opts->http_method != "GET" && opts->http_method != "POST") std::abort();
  if (!opts->Validate().ok()) std::abort();
  return 0;
}
