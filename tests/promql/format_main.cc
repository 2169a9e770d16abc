// tarnix-promql-format: the `tarnix-host promql` command as a program of its own, for the
// oracle tests and for use before the host tool links it.
#include "host/promql_cmd.h"

int main(int argc, char** argv) { return tarnix::host::RunPromqlCommand(argc, argv); }
