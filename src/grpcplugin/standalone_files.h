// The two files through which a standalone plugin server tells a host-started copy of the
// plugin where to find it: the address file "standalone.txt" (the server's TCP address) and the
// process ID file "pid.txt" (the server's process ID in decimal), both in the plugin directory,
// readable and writable by their owner only. Functions only; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tarnix::grpcplugin {

inline constexpr char kStandaloneAddressFile[] = "standalone.txt";
inline constexpr char kStandalonePIDFile[] = "pid.txt";

// Writes `address` into the address file of `dir` (mode 0600; the file appears complete or not
// at all).
base::Error CreateStandaloneAddressFile(std::string_view address, const std::string& dir);
// Writes `pid` in decimal into the process ID file of `dir` (mode 0600, complete or not at all).
base::Error CreateStandalonePIDFile(int pid, const std::string& dir);
// Delete the files; a missing file is no error.
base::Error CleanupStandaloneAddressFile(const std::string& dir);
base::Error CleanupStandalonePIDFile(const std::string& dir);

// Reads a file of at most `max_size` bytes whole; nothing when it does not exist. Errors name
// the operation and the path ("open <path>: ...", "read <path>: file too large").
base::Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t max_size);

// The contents of the file at `path` with surrounding white space trimmed; nothing when the
// file does not exist. Other failures are errors ("open <path>: <reason>", ...).
base::Result<std::optional<std::string>> ReadTrimmedFile(const std::string& path);

// `dir` + "/" + `name` (no doubled separator).
std::string JoinPath(const std::string& dir, std::string_view name);

}  // namespace tarnix::grpcplugin
