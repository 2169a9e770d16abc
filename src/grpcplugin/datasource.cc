/*
 * Turns the process arguments into one of three outcomes: usage text and an exit status, build
 * information, or a served data source. Flags are parsed first, because the first two outcomes end
 * the process before profiling, tracing or the instance manager exist. For serving, the profiler
 * and tracer are set up, the factory is wrapped in a manager, and the call then lasts as long as
 * the serving layer runs.
 */
#include "grpcplugin/datasource.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>

#include "base/json.h"
#include "config/buildinfo.h"
#include "grpcplugin/handshake.h"
#include "grpcplugin/line_log.h"
#include "grpcplugin/manager.h"
#include "grpcplugin/process.h"
#include "log/log.h"
#include "tracing/profiling.h"
#include "tracing/setup.h"

namespace tarnix::grpcplugin {

using base::Error;

namespace {

// The member pointer lets one table drive both the usage text and the parser; a new flag needs a
// bool in Flags and a row here.
struct FlagDef {
  const char* name;
  const char* help;
  bool Flags::*field;
};

// Sorted by name, as the usage text lists them.
const FlagDef kFlags[] = {
    {"buildinfo", "print build info and exit", &Flags::buildinfo},
    {"standalone", "should this run standalone", &Flags::standalone},
    {"version", "print version and exit", &Flags::version},
};

// Starts from a fresh result, so flags accepted before the bad one are dropped.
FlagParse Failure(std::string_view program, const std::string& message) {
  FlagParse out;
  out.exit_code = 2;
  out.output = message + "\n" + FlagUsage(program);
  return out;
}

}  // namespace

std::string FlagUsage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const FlagDef& f : kFlags) {
    out += "  -" + std::string(f.name) + "\n    \t" + f.help + "\n";
  }
  return out;
}

FlagParse ParseFlags(std::string_view program, const std::vector<std::string>& args) {
  FlagParse out;
  for (const std::string& arg : args) {
    // A lone "-" counts as a non-flag argument and ends parsing, as does an empty string.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string name = arg.substr(dashes);
    // Catches a third dash and a missing name: "---x" leaves "-x", and "-=true" leaves "=true".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure(program, "bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // "--version=false" has become "version=false" here; it splits at index 7 into the name
    // "version" and the value "false". An empty value, as in "-version=", still counts as given
    // and goes to ParseBool.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const FlagDef* def = nullptr;
    for (const FlagDef& f : kFlags) {
      if (name == f.name) def = &f;
    }
    if (def == nullptr) {
      // Checked only after the table lookup fails, so a table row named "h" or "help" would take
      // precedence.
      if (name == "h" || name == "help") {
        FlagParse help;
        help.exit_code = 0;
        help.output = FlagUsage(program);
        return help;
      }
      return Failure(program, "flag provided but not defined: -" + name);
    }
    bool v = true;
    if (value) {
      base::Result<bool> parsed = ParseBool(*value);
      if (!parsed.ok()) {
        return Failure(program, "invalid boolean value " + base::Quote(*value) + " for -" + name +
                                    ": parse error");
      }
      v = *parsed;
    }
    // A repeated flag overwrites the earlier setting: "-version -version=false" ends up false.
    out.flags.*(def->field) = v;
  }
  return out;
}

int RunBuildInfoMode(const Flags& flags) {
  base::Result<config::buildinfo::Info> info = config::buildinfo::GetBuildInfo();
  if (!info.ok()) {
    Error err = errors::Errorf("get build info: %w", info.error());
    WriteLineLog(err.Message());
    return 1;
  }
  // The version wins when both flags are set.
  std::string text = flags.version ? info->version : info->MarshalJSON();
  WriteAllTo(STDOUT_FILENO, text + "\n");
  return 0;
}

Error Manage(std::string_view plugin_id, backend::instancemgmt::InstanceFactoryFunc factory,
             EntryOptions options, const std::vector<std::string>& args) {
  PrepareProcess();
  std::string program = args.empty() ? std::string("plugin") : args.front();
  std::vector<std::string> rest;
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());
  FlagParse parsed = ParseFlags(program, rest);
  // Tests whether a status is present, not its value: help carries status 0 and must still end the
  // process.
  if (parsed.exit_code) {
    WriteAllTo(STDERR_FILENO, parsed.output);
    std::exit(*parsed.exit_code);
  }
  if (parsed.flags.buildinfo || parsed.flags.version) std::exit(RunBuildInfoMode(parsed.flags));

  // The profiler serves for the life of the process.
  static std::shared_ptr<tracing::Profiler> profiler;
  profiler = tracing::SetupProfiler(plugin_id);

  tracing::SetupOptions tracing_options;
  tracing_options.build_info = []() -> base::Result<tracing::BuildInfo> {
    // A failed read is returned to the tracer setup as an error; here it does not end the process
    // as it does in build-information mode.
    TARNIX_ASSIGN_OR_RETURN(auto info, config::buildinfo::GetBuildInfo());
    return tracing::BuildInfo{info.plugin_id, info.version};
  };
  if (Error err = tracing::SetupTracer(plugin_id, options.tracing_attributes, tracing_options);
      !err.ok()) {
    return errors::Errorf("setup tracer: %w", err);
  }

  auto manager =
      std::make_shared<Manager>(backend::instancemgmt::NewInstanceManager(std::move(factory)));
  ServeOpts opts;
  // One manager fills these five handler slots, so they share the same instances. The three
  // handlers from options are passed on as given and may be null.
  opts.check_health_handler = manager;
  opts.call_resource_handler = manager;
  opts.query_data_handler = manager;
  opts.query_chunked_data_handler = manager;
  opts.stream_handler = manager;
  opts.admission_handler = options.admission_handler;
  opts.conversion_handler = options.conversion_handler;
  opts.query_conversion_handler = options.query_conversion_handler;
  opts.grpc_settings = options.grpc_settings;
  return ManageServing(plugin_id, std::move(opts), parsed.flags.standalone);
}

}  // namespace tarnix::grpcplugin
