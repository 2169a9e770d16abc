// `tarnix-host promql ...`: PromQL tools on the command line. `promql format EXPR...` prints the
// canonical text of each expression (or, without EXPR, of each line of standard input); an
// expression that does not parse prints its parse error on standard error and makes the exit
// status 1. Not thread-safe (uses the standard streams).
#pragma once

namespace tarnix::host {

// argv[0] is "promql", argv[1] the subcommand. Returns the process exit status.
int RunPromqlCommand(int argc, char** argv);

}  // namespace tarnix::host
