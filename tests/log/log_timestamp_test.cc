// The "@timestamp" member: the local time of the call in the process's time zone, with the zone
// written as Z for UTC and as +hh:mm / -hh:mm otherwise.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "log/log.h"

namespace tarnix::log {
namespace {

// Sets TZ for the scope of one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Logs one line to an in-memory file and returns its "@timestamp".
std::string TimestampOfOneLine() {
  int fd = ::memfd_create("log-timestamp", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  LoggerOptions options;
  options.fd = fd;
  NewLoggerWithOptions(options)->Info("m");
  char buf[4096];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n <= 0) return "";
  return nlohmann::json::parse(std::string(buf, static_cast<size_t>(n)))["@timestamp"];
}

TEST(LogTimestamp, LocalTimeWithZoneOffset) {
  struct Case {
    const char* tz;
    const char* zone;
  };
  for (const Case& c : {Case{"UTC0", "Z"}, Case{"IST-5:30", "+05:30"},
                        Case{"<-0330>3:30", "-03:30"}, Case{"<+14>-14", "+14:00"}}) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone zone(c.tz);
    std::string before = base::FormatLocalMicros(base::Now());
    std::string ts = TimestampOfOneLine();
    std::string after = base::FormatLocalMicros(base::Now());
    // "2024-05-01T12:00:00.123456" then the zone.
    ASSERT_EQ(ts.size(), 26 + std::string(c.zone).size()) << ts;
    EXPECT_EQ(ts.substr(26), c.zone) << ts;
    // The same fixed-width form in the same zone, so text order is time order.
    EXPECT_LE(before, ts);
    EXPECT_LE(ts, after);
  }
}

}  // namespace
}  // namespace tarnix::log
