// Process-wide start-up and end of the plugin process.
//
// PrepareProcess runs first, on the main thread: writes to a closed pipe (the host may close its
// end of the plugin's standard error) become failed writes instead of ending the process, and
// the gRPC library is kept initialised until the process ends. The last release of the library
// would join a gRPC executor thread that may be sitting in a poll of up to ten seconds (after a
// large reply it usually is), delaying the end of serving by that long.
//
// ExitProcess ends the process once serving has ended and tracing is closed: it flushes the
// standard streams and exits at once, without running destructors of static objects while the
// gRPC library's threads still run. Nothing is left to release at that point: cached data source
// instances are not disposed at shutdown, the log is written unbuffered, spans were exported
// when tracing was closed.
#pragma once

namespace tarnix::grpcplugin {

// Idempotent; thread-safe.
void PrepareProcess();

// Flushes standard output and standard error and ends the process with `status`.
[[noreturn]] void ExitProcess(int status);

}  // namespace tarnix::grpcplugin
