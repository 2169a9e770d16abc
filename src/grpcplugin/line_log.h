// Plain log lines on standard error, for the messages of the process that are not structured
// log entries (build-information failures, standalone mode): the local date and time in the
// form "2006/01/02 15:04:05", a blank, the message and a newline. Thread-safe (one write each).
#pragma once

#include <string>
#include <string_view>

namespace tarnix::grpcplugin {

// The local date and time that opens a plain log line.
std::string LogDateTime();

// Writes "<date time> <message>\n" on standard error in one write.
void WriteLineLog(std::string_view message);

// Writes all of `text` on `fd` (interrupted writes are resumed; a failure drops the rest).
void WriteAllTo(int fd, std::string_view text);

}  // namespace tarnix::grpcplugin
