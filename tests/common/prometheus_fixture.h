// A real local Prometheus server for tests: deterministic OpenMetrics data backfilled with
// `promtool tsdb create-blocks-from openmetrics`, then `prometheus` started on 127.0.0.1 with a
// free port and long retention. The server is stopped and its files removed when the fixture
// is destroyed.
//
// Sharing: starting a server takes a second or two, so a test program should start one and use
// it for all its cases: SharedPrometheus() starts it on first use and stops it at process exit.
// Note that ctest runs every discovered GoogleTest case in a process of its own, so cases that
// need the server are best grouped into a few TESTs (table-driven) rather than many.
//
// Thread-safety: a PrometheusFixture may be read from several threads; HTTPGet/HTTPPostForm are
// thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnix::testing {

struct HTTPResponse {
  int status = 0;  // HTTP status code
  std::string body;
};

// A plain HTTP GET (no redirects, 30 s time-out). Errors are transport failures.
base::Result<HTTPResponse> HTTPGet(const std::string& url);
// A POST of a form (application/x-www-form-urlencoded; keys and values are encoded here).
base::Result<HTTPResponse> HTTPPostForm(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& form);
// Percent-encoding of a query parameter value.
std::string URLQueryEscape(const std::string& s);

struct PrometheusOptions {
  // OpenMetrics text to backfill (must end with "# EOF"); empty for DefaultOpenMetrics().
  std::string openmetrics;
  // Contents of rule files to load (each written to a file of its own).
  std::vector<std::string> rule_files;
  // Extra command-line flags, e.g. "--enable-feature=promql-experimental-functions".
  std::vector<std::string> extra_flags;
  // How long to wait for /-/ready.
  int ready_timeout_ms = 60000;
};

class PrometheusFixture {
 public:
  // Start of the default data: 2026-01-01T00:00:00Z.
  static constexpr int64_t kDataStart = 1767225600;
  // End of the default data (two hours later, inclusive).
  static constexpr int64_t kDataEnd = kDataStart + 2 * 3600;
  // Resolution of the default data.
  static constexpr int64_t kDataStep = 60;

  // The default data set, samples every kDataStep seconds from kDataStart to kDataEnd:
  //   http_requests_total{job="api"|"web",instance="a:80"|"b:80",code="200"|"500"} (counter)
  //   node_temperature_celsius{job="node",zone="1".."3"} (gauge)
  //   http_request_duration_seconds{job="api"|"web"} (histogram, le 0.1 0.25 0.5 1 2.5 +Inf)
  //   up{job="api"|"web",instance="a:80"|"b:80"} (gauge, 0 or 1)
  //   job:http_requests:rate5m{job="api"|"web"} (gauge)
  static std::string DefaultOpenMetrics();

  static base::Result<std::unique_ptr<PrometheusFixture>> Start(PrometheusOptions options = {});
  ~PrometheusFixture();
  PrometheusFixture(const PrometheusFixture&) = delete;
  PrometheusFixture& operator=(const PrometheusFixture&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& base_url() const { return base_url_; }
  int64_t data_start() const { return data_start_; }
  int64_t data_end() const { return data_end_; }
  // The server's log so far (for failure messages).
  std::string Log() const;

 private:
  PrometheusFixture() = default;
  void Stop();

  std::string dir_;
  std::string base_url_;
  pid_t pid_ = -1;
  int64_t data_start_ = kDataStart;
  int64_t data_end_ = kDataEnd;
};

// The process-wide server with the default data, started on first use (nullptr and a message
// on failure, e.g. when prometheus is not installed). Stopped at process exit.
PrometheusFixture* SharedPrometheus(std::string* error = nullptr);

}  // namespace tarnix::testing
