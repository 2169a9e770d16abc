// The data-source entry of the plugin process: parses the command line ("buildinfo",
// "version", "standalone"), answers the build-information flags, sets up profiling and
// tracing, wraps the data source factory in automatic instance management and serves it.
// Runs once, on the main thread, before anything else touches the process-wide state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/handler.h"
#include "backend/instancemgmt.h"
#include "base/error.h"
#include "grpcplugin/serving.h"
#include "tracing/trace.h"

namespace tarnix::grpcplugin {

// What the program entry may add to the data-source entry.
struct EntryOptions {
  GRPCSettings grpc_settings;
  // Extra attributes of the tracer's resource.
  tracing::Attributes tracing_attributes;
  std::shared_ptr<backend::AdmissionHandler> admission_handler;
  std::shared_ptr<backend::ConversionHandler> conversion_handler;
  std::shared_ptr<backend::QueryConversionHandler> query_conversion_handler;
};

// The flags of the process.
struct Flags {
  bool buildinfo = false;
  bool version = false;
  bool standalone = false;
};

// The outcome of parsing: the flags, or (for -h, -help and bad flags) the text to write on
// standard error and the exit status.
struct FlagParse {
  Flags flags;
  std::optional<int> exit_code;
  std::string output;
};

// The usage text: "Usage of <program>:" and each flag with its help text.
std::string FlagUsage(std::string_view program);
// Parses `args` (without the program name): a flag is written "-name", "--name" or
// "-name=bool"; parsing stops at the first argument that is not a flag or after "--".
// Undefined flags and bad values give exit status 2, "-h" and "-help" status 0.
FlagParse ParseFlags(std::string_view program, const std::vector<std::string>& args);

// Build-information mode: writes the version (with `version`) or the record as compact JSON,
// and a newline, on standard output; status 0. A failure to read the record is written as
// "<local date time> get build info: <error>" on standard error; status 1.
int RunBuildInfoMode(const Flags& flags);

// The data-source entry. `args` holds the process arguments including the program name. Ends
// the process for -h, -help, bad flags and the build-information flags; otherwise returns when
// serving has ended. Errors: "setup tracer: %w" and those of the serving layer.
base::Error Manage(std::string_view plugin_id, backend::instancemgmt::InstanceFactoryFunc factory,
                   EntryOptions options, const std::vector<std::string>& args);

}  // namespace tarnix::grpcplugin
