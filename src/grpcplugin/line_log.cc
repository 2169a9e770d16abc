/*
 * Builds a complete log line in memory and then hands it to a write loop, so that normally a
 * single system call carries the whole line.
 */
#include "grpcplugin/line_log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace tarnix::grpcplugin {

std::string LogDateTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void WriteAllTo(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of zero also ends the loop; retrying it could spin forever. A short write just
    // moves text forward.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteLineLog(std::string_view message) {
  std::string line = LogDateTime();
  line += ' ';
  line += message;
  line += '\n';
  WriteAllTo(STDERR_FILENO, line);
}

}  // namespace tarnix::grpcplugin
