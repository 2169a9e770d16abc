// A real Prometheus server for tests: backfills an OpenMetrics text into a temporary storage
// folder with promtool, starts /usr/bin/prometheus on 127.0.0.1 with a free port and answers
// instant queries. The server is stopped (and the folder removed) when the object is destroyed.
// Not thread-safe; one object per test suite.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace tarnix::prometheus::testing {

class LocalPrometheus {
 public:
  LocalPrometheus() = default;
  ~LocalPrometheus();
  LocalPrometheus(const LocalPrometheus&) = delete;
  LocalPrometheus& operator=(const LocalPrometheus&) = delete;

  // Backfills `openmetrics` (ending with "# EOF") and starts the server; waits until it is
  // ready (at most about 60 s).
  base::Error Start(const std::string& openmetrics);
  // The "result" of an instant query at `unix_seconds`.
  base::Result<base::Json> Query(const std::string& expr, int64_t unix_seconds) const;

 private:
  base::Result<std::string> Get(const std::string& path_and_query) const;

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarnix::prometheus::testing
