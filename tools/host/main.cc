// tarnix-host: stands in for the dashboard host. Starts a plugin executable the way the host
// does, performs the handshake and issues calls, printing what comes back. The plugin is always
// stopped before this program ends (also on errors, SIGINT and SIGTERM).
//
// Exit status: 0 when the command succeeded, 1 when it failed, 2 for a usage error.
#include <grpcpp/client_context.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "config/buildinfo.h"
#include "host/calls.h"
#include "host/frame_cmd.h"
#include "host/host_lib.h"
#ifdef TARNIX_HOST_WITH_PROMQL
#include "host/promql_cmd.h"
#endif
#include "plugin/grpc_stdio.grpc.pb.h"

namespace {

using namespace tarnix;
using std::chrono::milliseconds;

// Parses the command line into one Flags object, turns the texts into checked values, and only
// then starts the child, so a usage error ends with status 2 before a plugin process exists. CLI11
// writes straight into the fields of Flags, and the map from subcommand to runner decides which
// function gets the connected PluginProcess. A runner prints its results and returns the exit
// status, which main keeps while it stops the plugin. Two groups of work skip this path: "frame"
// and, when built in, "promql" go to parsers of their own and start no plugin from here.
constexpr const char* kProgram = "tarnix-host";

// A usage error: one line, and where to read more.
struct UsageError {
  // Holds just the problem. The catch block in main puts "error: " before it and "; see
  // tarnix-host COMMAND --help" after it, so the text needs no final full stop or newline.
  std::string message;
};

// CLI11 keeps references to these fields, so the object must stay in place until parsing is over.
// The subcommands share it: "--raw" of query, resource, health and metrics sets the same call.raw,
// which works because one run has one subcommand.
struct Flags {
  host::PluginProcessOptions plugin;
  // The two texts are what the user typed. After parsing, main converts them into timeout and
  // duration below, defaults included: "10s" becomes 10000 ms and replaces the initial value
  // there.
  std::string timeout_text = "10s";
  std::string duration_text = "5s";
  // Raw KEY=VALUE entries, which main splits into plugin.env once they have been checked.
  std::vector<std::string> env;
  std::vector<std::string> plugin_args;
  milliseconds timeout{10000};
  milliseconds duration{5000};
  host::CallOptions call;
  // Filled from call by PrepareCall before the child starts, and only for the data source calls;
  // the other runners must not rely on it.
  host::PreparedCall prepared;
};

// Returns the status 1 so that callers can write "return Fail(...)". Usage errors do not come
// through here, as they need status 2.
int Fail(const std::string& message) {
  std::cerr << kProgram << ": " << message << "\n";
  return 1;
}

// Start has already read and checked the line, so this only prints the parsed fields and then
// makes one real call over the channel.
int Handshake(host::PluginProcess& p, const Flags& flags) {
  const grpcplugin::HandshakeLine& line = p.handshake();
  std::cout << "handshake: " << p.raw_handshake_line() << "\n"
            << "core protocol version: " << line.core_version << "\n"
            << "application protocol version: " << line.app_version << "\n"
            << "network: " << line.network << "\n"
            << "address: " << line.address << "\n"
            << "protocol: " << line.protocol << "\n"
            << "server certificate: "
            << (line.server_cert_der.empty()
                    ? std::string("none (plain gRPC)")
                    : std::to_string(line.server_cert_der.size()) + " bytes DER (mutual TLS)")
            << "\n"
            << "multiplexing: " << (line.multiplex ? "true" : "absent") << "\n";
  base::Result<std::string> health = p.HealthCheck("plugin", flags.timeout);
  if (!health.ok()) return Fail(health.error().Message());
  std::cout << "health: " << *health << std::endl;
  // A health call that works but reports another status is still a failure of the command:
  // "NOT_SERVING" is printed and gives 1.
  return *health == "SERVING" ? 0 : 1;
}

int Stdio(host::PluginProcess& p, const Flags& flags) {
  auto stub = plugin::GRPCStdio::NewStub(p.channel());
  grpc::ClientContext context;
  // The deadline is what ends a stream that the plugin keeps open, so it comes from --duration and
  // not from --timeout.
  context.set_deadline(std::chrono::system_clock::now() + flags.duration);
  google::protobuf::Empty request;
  auto reader = stub->StreamStdio(&context, request);
  plugin::StdioData chunk;
  while (reader->Read(&chunk)) {
    // Chunks not marked STDERR go to standard output. The length is passed on explicitly, so zero
    // bytes in the data survive, and the flush after each chunk shows output as it arrives.
    FILE* out = chunk.channel() == plugin::StdioData::STDERR ? stderr : stdout;
    std::fwrite(chunk.data().data(), 1, chunk.data().size(), out);
    std::fflush(out);
  }
  grpc::Status status = reader->Finish();
  // Running into the deadline is the normal end after --duration, so it counts as success. A
  // stream that the plugin closes earlier with an OK status also gives 0.
  if (!status.ok() && status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
    return Fail("StreamStdio failed: " + status.error_message());
  }
  return 0;
}

int Shutdown(host::PluginProcess& p, const Flags& flags) {
  std::string socket = p.socket_path();
  base::Error err = p.Shutdown(flags.timeout);
  if (!err.ok()) return Fail(err.Message());
  struct stat st;
  // The check comes while p is still alive, before its destructor removes a temporary socket
  // directory. A missing file here therefore shows the plugin's own clean-up. A path that can
  // still be read makes the command fail even though the plugin ended with status 0.
  bool gone = ::stat(socket.c_str(), &st) != 0;
  std::cout << "shutdown: plugin ended with " << p.exit_status()->String() << "\n"
            << "socket removed: " << (gone ? "yes" : "no") << std::endl;
  return gone ? 0 : 1;
}

// The shared runner of the data source calls. It is not told the command name: what to call is
// carried by flags.prepared, which main must have filled first.
int RunCallCommand(host::PluginProcess& p, const Flags& flags) {
  return host::RunCall(flags.prepared, p, flags.timeout, std::cout, std::cerr);
}

// Options that take a value which may begin with "-" ("--from -1h"): joined into one argument
// before parsing, so that the value is not read as a flag.
std::vector<std::string> JoinDashValues(int argc, char** argv) {
  static const char* const kTakesDashValue[] = {"--from", "--to", "--ds-id", "--org-id"};
  std::vector<std::string> out;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool joined = false;
    for (const char* name : kTakesDashValue) {
      // Joins only when the next argument starts with one dash and has more after it. "--from -1h"
      // becomes "--from=-1h", while "--from --to" stays two arguments, so a forgotten value does
      // not swallow the next flag, and a lone "-" is left as it is. The option must match exactly,
      // so "--from-alert" is not affected.
      if (a == name && i + 1 < argc && argv[i + 1][0] == '-' && argv[i + 1][1] != '-' &&
          argv[i + 1][1] != '\0') {
        // The ++i consumes the value, so the outer loop does not add it a second time.
        out.push_back(a + "=" + argv[++i]);
        joined = true;
        break;
      }
    }
    if (!joined) out.push_back(std::move(a));
  }
  return out;
}

// The flags every command that starts a plugin takes.
void AddPluginFlags(CLI::App* cmd, Flags& f) {
  // main stores the default path in this field before parsing, and leaving the flag out keeps it.
  cmd->add_option("--plugin", f.plugin.executable,
                  "plugin executable (default: tarnix-plugin beside this program)");
  cmd->add_flag("--client-cert", f.plugin.client_cert,
                "use automatic mutual TLS with a generated client certificate");
  cmd->add_option("--timeout", f.timeout_text,
                  "time-out of the start-up (handshake and connecting) and of each call, "
                  "such as 3s or 500ms (default 10s)");
  cmd->add_option("--protocol-versions", f.plugin.protocol_versions,
                  "PLUGIN_PROTOCOL_VERSIONS (default 2)");
  cmd->add_option("--socket-dir", f.plugin.socket_dir,
                  "PLUGIN_UNIX_SOCKET_DIR (default: a fresh temporary directory)");
  cmd->add_option("--socket-group", f.plugin.socket_group, "PLUGIN_UNIX_SOCKET_GROUP");
  cmd->add_option("--multiplex", f.plugin.multiplex, "PLUGIN_MULTIPLEX_GRPC");
  // A vector option in CLI11 would otherwise go on taking the words that follow. With one value
  // per flag, "query --env A=1 up" leaves "up" to be the expression.
  cmd->add_option("--env", f.env, "extra environment variable KEY=VALUE for the plugin")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  cmd->add_flag("--verbose", f.plugin.forward_stderr,
                "copy the plugin's log (its standard error) to ours");
  cmd->add_option("--plugin-arg", f.plugin_args, "argument passed to the plugin (repeatable)")
      ->allow_extra_args(false);
}

// The flags of the data source calls (health, query, resource, metrics).
void AddCallFlags(CLI::App* cmd, host::CallOptions& o) {
  cmd->add_option("--url", o.url, "data source URL, such as http://127.0.0.1:9090");
  cmd->add_option("--ds-id", o.ds_id, "data source ID (default 1)");
  cmd->add_option("--ds-uid", o.ds_uid, "data source UID (default tarnix-host)");
  cmd->add_option("--ds-name", o.ds_name, "data source name (default tarnix-host)");
  cmd->add_option("--json", o.json_file, "data source JSON options from a file")->type_name("FILE");
  // The callback records that the option was given at all, so that an explicit "{}" can be told
  // from the default. The captured o refers to the caller's CallOptions, not to something local to
  // this function, so it is still valid when parsing runs the callback later.
  cmd->add_option("--json-data", o.json_data, "data source JSON options (default {})")
      ->type_name("TEXT")
      ->each([&o](const std::string&) { o.json_given = true; });
  cmd->add_option("--option", o.options,
                  "one data source JSON option KEY=VALUE (repeatable; VALUE is read as JSON "
                  "when it is JSON, else as text), such as httpMethod=GET")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  cmd->add_option("--secure", o.secure_file,
                  "decrypted secure JSON options: a file holding a JSON object of texts")
      ->type_name("FILE");
  cmd->add_option("--secret", o.secret_texts,
                  "one decrypted secure JSON entry KEY=VALUE (repeatable; wins over --secure). "
                  "Secret values are never printed.")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  cmd->add_option("--basic-auth", o.basic_auth_user,
                  "basic authentication on, with this user (the password is the secret "
                  "basicAuthPassword)")
      ->type_name("USER");
  cmd->add_option("--config", o.config_texts,
                  "host configuration entry KEY=VALUE, such as OV_RESPONSE_LIMIT=1000 "
                  "(repeatable)")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  cmd->add_option("--header", o.header_texts,
                  "request header NAME=VALUE (repeatable): forwarded as \"http_\" + NAME for "
                  "query and health, a plain HTTP header for resource")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false);
  cmd->add_flag("--from-alert", o.from_alert,
                "mark a query or health request as coming from alerting (FromAlert=true)");
  cmd->add_option("--tenant-id", o.tenant_id, "tenant ID, sent as the gRPC metadata \"tenantid\"");
  cmd->add_option("--plugin-id", o.plugin_id, "plugin ID (default orvella-tarnix-datasource)");
  cmd->add_option("--org-id", o.org_id, "organisation ID (default 1)");
  cmd->add_option("--user", o.user_login, "the signed-in user (default admin)");
  cmd->add_option("--user-agent", o.user_agent, "the host's user agent");
  cmd->add_flag("--show-request", o.show_request,
                "print the request message first (secrets redacted)");
}

// Added on top of AddCallFlags for the "query" command only; both write to the same CallOptions.
// The range and membership checks below fail inside app.parse, so a bad value ends with status 2.
void AddQueryFlags(CLI::App* cmd, host::CallOptions& o) {
  cmd->add_option("expr", o.exprs,
                  "PromQL expressions, one query each (refIds A, B, ...); or give "
                  "--query-json");
  cmd->add_flag("--instant", o.instant, "run the expressions as instant queries (default range)");
  cmd->add_option("--step", o.step, "query step (the minimum interval), such as 15s");
  cmd->add_option("--legend", o.legend, "legend format of the expressions, such as {{job}}");
  cmd->add_option("--query-json", o.query_jsons,
                  "a query's JSON model (repeatable: one query each)")
      ->type_name("TEXT")
      ->allow_extra_args(false);
  cmd->add_option("--ref-id", o.ref_ids,
                  "refId of the next query (repeatable, in order; default the model's "
                  "\"refId\", else A, B, ...)")
      ->allow_extra_args(false);
  cmd->add_option("--query-type", o.query_type, "query type of every query");
  cmd->add_option("--from", o.from,
                  "start of the time range: RFC 3339, now, now-1h, -1h, ... or epoch "
                  "milliseconds (default now-1h)");
  cmd->add_option("--to", o.to, "end of the time range (default now)");
  // Zero passes this check, and a negative number is refused.
  cmd->add_option("--max-data-points", o.max_data_points, "maximum data points (default 1000)")
      ->check(CLI::NonNegativeNumber);
  cmd->add_option("--interval-ms", o.interval_ms,
                  "interval in milliseconds (default: the step, else the range / max data "
                  "points)")
      ->check(CLI::NonNegativeNumber);
  // The match is case-sensitive: "arrow" is accepted and "Arrow" is a usage error.
  cmd->add_option("--format", o.format, "frame format to ask the plugin for: arrow or json")
      ->check(CLI::IsMember({"arrow", "json"}));
  cmd->add_option("--output", o.output,
                  "how to print the reply: table (default) or json (the host's JSON frame "
                  "documents)")
      ->check(CLI::IsMember({"table", "json"}));
  cmd->add_flag("--chart", o.chart, "draw the time series as a terminal line chart");
  // Both bounds are allowed: 10 and 1000 pass, 9 and 1001 do not.
  cmd->add_option("--chart-width", o.chart_width, "chart width in characters (default 72)")
      ->check(CLI::Range(10, 1000));
  cmd->add_option("--chart-height", o.chart_height, "chart height in lines (default 16)")
      ->check(CLI::Range(3, 200));
  cmd->add_option("--rows", o.rows, "rows printed per frame (default 20)");
  cmd->add_flag("--raw", o.raw,
                "write the frames exactly as received (Arrow IPC or JSON bytes) to standard "
                "output; refused when that is a terminal");
}

}  // namespace

int main(int argc, char** argv) {
  // Commands that hand their arguments to their own parsers.
  if (argc >= 2 && std::string(argv[1]) == "frame")
    return host::RunFrameCommand(argc - 1, argv + 1);
#ifdef TARNIX_HOST_WITH_PROMQL
  // The shifted arguments make the command word the callee's argv[0]: "tarnix-host promql format
  // up" arrives with argc 3 and "promql" first. This has to come before CLI11 sees the arguments,
  // since the command is not registered with app.
  if (argc >= 2 && std::string(argv[1]) == "promql") {
    return host::RunPromqlCommand(argc - 1, argv + 1);
  }
#endif

  Flags flags;
  flags.plugin.executable = host::DefaultPluginPath();
  CLI::App app{"tarnix-host: starts a plugin the way the dashboard host does and issues its calls.",
               kProgram};
  {
    // Missing build information must not stop the tool, so the version then reads "unknown".
    base::Result<config::buildinfo::Info> info = config::buildinfo::GetBuildInfo();
    app.set_version_flag("--version",
                         std::string(kProgram) + " " + (info.ok() ? info->version : "unknown"));
  }
  // Exactly one subcommand is required, which lets the code below look for a single chosen one.
  app.require_subcommand(1);
  app.footer(
      "Also: frame (convert and show data frames: frame --help), promql (promql format EXPR).\n"
      "Exit status: 0 ok, 1 failure (a call failed or reported failure), 2 usage error.");

  using Run = std::function<int(host::PluginProcess&, const Flags&)>;
  // Keyed by the subcommand object. The pointers stay valid because app owns its subcommands and
  // outlives the lookup at the end of main.
  std::map<CLI::App*, Run> runs;
  // Registers a command together with its runner and the common plugin flags. It returns the
  // subcommand so that the caller can add the options peculiar to it.
  auto plugin_cmd = [&](const char* name, const char* help, Run run) {
    CLI::App* cmd = app.add_subcommand(name, help);
    AddPluginFlags(cmd, flags);
    runs[cmd] = std::move(run);
    return cmd;
  };
  plugin_cmd("handshake", "print the handshake line and the health of the \"plugin\" service",
             Handshake);
  plugin_cmd("stdio", "print what the plugin writes to its standard output and error", Stdio)
      ->add_option("--duration", flags.duration_text, "how long to stream (default 5s)");
  plugin_cmd("shutdown", "stop the plugin through plugin.GRPCController/Shutdown", Shutdown);
  // The names and help texts come from the calls library, so a call listed there becomes a
  // subcommand without a change here, unless it needs flags of its own.
  for (const auto& [name, help] : host::CallCommandHelp()) {
    CLI::App* cmd = plugin_cmd(name.c_str(), help.c_str(), RunCallCommand);
    AddCallFlags(cmd, flags.call);
    if (name == "query") AddQueryFlags(cmd, flags.call);
    if (name == "resource") {
      cmd->add_option("path", flags.call.path,
                      "resource path, may end in ?query (such as api/v1/labels?match[]=up)");
      cmd->add_option("--path", flags.call.path, "the resource path (as the argument)");
      cmd->add_option("--method", flags.call.method, "HTTP method (default GET)");
      cmd->add_option("--body", flags.call.body, "request body");
      cmd->add_flag("--raw", flags.call.raw, "write the body bytes exactly as received");
    }
    if (name == "health" || name == "metrics") {
      cmd->add_flag("--raw", flags.call.raw, "print the reply message in protobuf text form");
    }
  }

  auto known = [&](const char* name) {
    // With a filter, get_subcommands goes through the registered commands; without one it returns
    // those found by parsing, and nothing has been parsed yet.
    for (const CLI::App* cmd : app.get_subcommands([](CLI::App*) { return true; })) {
      if (cmd->get_name() == name) return true;
    }
    return false;
  };
  // Checked before parsing so that the message can quote the mistyped word. A first argument that
  // starts with a dash, such as --help, is left to CLI11.
  if (argc >= 2 && argv[1][0] != '-' && !known(argv[1])) {
    std::cerr << "error: unknown command " << base::Quote(argv[1]) << "; see " << kProgram
              << " --help\n";
    return 2;
  }
  std::vector<std::string> args = JoinDashValues(argc, argv);
  std::reverse(args.begin(), args.end());  // the order CLI11 reads a vector in
  CLI::App* chosen = nullptr;
  try {
    app.parse(args);
    for (auto& [cmd, run] : runs) {
      if (cmd->parsed()) chosen = cmd;
    }
    if (chosen == nullptr) throw UsageError{"no command given"};
    std::string name = chosen->get_name();
    // Turns a bad duration into a usage error that names its flag. It throws, so it must be called
    // inside this try block.
    auto duration = [&](const std::string& flag, const std::string& text, milliseconds* out) {
      base::Result<milliseconds> d = host::ParseDurationFlag(text);
      if (!d.ok()) throw UsageError{flag + ": " + d.error().Message()};
      *out = *d;
    };
    duration("--timeout", flags.timeout_text, &flags.timeout);
    // Converted for every command, although only "stdio" offers the flag; elsewhere the default
    // "5s" goes through.
    duration("--duration", flags.duration_text, &flags.duration);
    for (const std::string& kv : flags.env) {
      // Splits at the first "=", so "A=b=c" sets A to "b=c" and "A=" sets A to an empty value.
      // "=x" has no name and is refused.
      size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) {
        throw UsageError{"--env needs KEY=VALUE, not " + base::Quote(kv)};
      }
      flags.plugin.env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    flags.plugin.args = flags.plugin_args;
    // The same limit is used again for the calls and for the final Stop. It bounds each of these
    // waits by itself, so a whole run can take longer than --timeout.
    flags.plugin.handshake_timeout = flags.timeout;
    if (host::IsCallCommand(name)) {
      // Done before the child starts, so that bad call options are reported as a usage error and
      // not as a failed call.
      base::Result<host::PreparedCall> prepared = host::PrepareCall(name, flags.call);
      if (!prepared.ok()) throw UsageError{prepared.error().Message()};
      flags.prepared = std::move(prepared).value();
      // Frame bytes may be binary and could upset a terminal. The check is limited to "query";
      // --raw of the other commands may print to a terminal.
      if (flags.prepared.raw && name == "query" && ::isatty(STDOUT_FILENO)) {
        throw UsageError{"--raw writes frame bytes; redirect standard output to a file or pipe"};
      }
    }
  } catch (const CLI::CallForHelp&) {
    // The help and version exceptions derive from ParseError, so their handlers must stand before
    // the general one, or --help would end with status 2. chosen is not yet set here, as parse
    // threw first, so the command is taken from what CLI11 had parsed; with none, the general help
    // is shown.
    CLI::App* sub = nullptr;
    for (CLI::App* cmd : app.get_subcommands()) sub = cmd;
    std::cout << (sub != nullptr ? sub->help() : app.help());
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::cout << app.version() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    CLI::App* sub = nullptr;
    for (CLI::App* cmd : app.get_subcommands()) sub = cmd;
    std::string see = std::string(kProgram) + (sub ? " " + sub->get_name() : "") + " --help";
    std::cerr << "error: " << e.what() << "; see " << see << "\n";
    return 2;
  } catch (const UsageError& e) {
    // Here parsing has succeeded, so chosen names the command, except when the error is that no
    // command was given.
    std::string see = std::string(kProgram) + (chosen ? " " + chosen->get_name() : "") + " --help";
    std::cerr << "error: " << e.message << "; see " << see << "\n";
    return 2;
  }

  // Installed before the child exists, so that an interrupt during the start-up also cleans up.
  host::InstallChildCleanupOnSignals();
  base::Result<std::unique_ptr<host::PluginProcess>> started =
      host::PluginProcess::Start(flags.plugin);
  if (!started.ok()) return Fail(started.error().Message());
  std::unique_ptr<host::PluginProcess> plugin = std::move(started).value();
  // The status is kept while the plugin is stopped, so a failed command still reaches Stop and the
  // caller still gets its result.
  int status = runs[chosen](*plugin, flags);
  plugin->Stop(flags.timeout);
  return status;
}
