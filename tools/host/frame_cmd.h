// `tarnix-host frame ...`: converts and shows data frames. Reads frame JSON documents (one
// document, several documents one after another, or a JSON array of documents) or an Arrow
// IPC file on standard input, and writes them as Arrow IPC files (--to arrow: the file on
// standard output, or one file per frame in --out DIR), as JSON (--to json), or prints a
// readable table of each frame (--show). Not thread-safe (uses the given streams).
#pragma once

#include <iosfwd>

namespace tarnix::host {

// argv[0] is "frame". Returns the process exit status (0 ok, 1 failure, 2 usage).
int RunFrameCommand(int argc, char** argv);
// The same over explicit streams (for tests).
int RunFrameCommand(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace tarnix::host
