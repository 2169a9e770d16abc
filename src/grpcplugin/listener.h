// The plugin's Unix domain socket: choosing a fresh path in the host's socket directory and
// handing the socket file to the host's group. Functions only; thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnix::grpcplugin {

// Reserves a fresh path "plugin<random digits>" in `dir` (the system's scratch directory,
// $TMPDIR or /tmp, when `dir` is empty): creates the file exclusively, closes and deletes it,
// and returns the path for the socket.
base::Result<std::string> NewSocketPath(std::string_view dir);

// The group ID named by `group`: a decimal group ID as it is, otherwise a group name looked up
// in the group database. Errors: "failed to find gid from %q: %w" for an unknown name, "failed
// to parse %q group's gid as an integer: %w".
base::Result<gid_t> LookupGroupID(std::string_view group);

// Gives the file at `path` to group `gid` and sets its permission bits to `mode`.
base::Error SetGroupWritable(const std::string& path, gid_t gid, mode_t mode);

}  // namespace tarnix::grpcplugin
