#include "prometheus/converter/converter.h"

namespace tarnix::prometheus::converter {

backend::DataResponse ReadPrometheusStyleResult(JSONStream&) {
  backend::DataResponse r;
  r.error = base::Error::New("not implemented yet");
  return r;
}
backend::DataResponse ReadPrometheusStyleResult(httpclient::Body& body, const Options& options) {
  JSONStream s(body, options.buffer_size);
  return ReadPrometheusStyleResult(s);
}
backend::DataResponse ReadPrometheusStyleResult(std::string_view body) {
  JSONStream s(body);
  return ReadPrometheusStyleResult(s);
}

}  // namespace tarnix::prometheus::converter
