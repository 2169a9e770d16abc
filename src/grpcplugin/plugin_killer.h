// Ending the other running copies of the plugin before a standalone server starts serving (an
// earlier standalone server, or copies the host started). Only processes of the same user whose
// running executable is the plugin's executable file in the plugin directory are ended: a
// process that merely mentions the name on its command line is left alone.
// Functions only; thread-safe, though meant for start-up.
#pragma once

#include <string>

namespace tarnix::grpcplugin {

// Reads the executable name from the plugin.json of `dir` (FindPluginExecutable), finds the
// candidates with "pgrep -f <name>", and ends with SIGKILL each one, other than this process,
// whose executable is `dir`/<name> or `dir`/<name>_<os>_<arch>, writing the line log "Killing
// process: <pid>" (a failure: "Error: <error>"). A missing name is reported on standard output
// as "missing executable in plugin.json (standalone)", a failure of pgrep (also when nothing
// matches) as "error running pgrep: <error> (<name>)"; neither stops the caller.
void FindAndKillCurrentPlugin(const std::string& dir);

// The platform suffix of executables in a plugin package: "_linux_amd64", "_linux_arm64", ...
std::string PlatformSuffix();

}  // namespace tarnix::grpcplugin
