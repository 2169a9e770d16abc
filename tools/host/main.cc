// tarnix-host: stands in for the dashboard host. Starts a plugin executable the way the host
// does, performs the handshake and issues calls, printing what comes back. The plugin is always
// stopped before this program ends (also on errors, SIGINT and SIGTERM).
#include <grpcpp/client_context.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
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

struct Flags {
  host::PluginProcessOptions plugin;
  milliseconds timeout{10000};
  milliseconds duration{5000};
  host::CallOptions call;
  host::PreparedCall prepared;
};

struct Command {
  std::string help;
  std::function<int(host::PluginProcess&, const Flags&)> run;
};

int Fail(const std::string& message) {
  std::cerr << "tarnix-host: " << message << "\n";
  return 1;
}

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
  return *health == "SERVING" ? 0 : 1;
}

int Stdio(host::PluginProcess& p, const Flags& flags) {
  auto stub = plugin::GRPCStdio::NewStub(p.channel());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + flags.duration);
  google::protobuf::Empty request;
  auto reader = stub->StreamStdio(&context, request);
  plugin::StdioData chunk;
  while (reader->Read(&chunk)) {
    FILE* out = chunk.channel() == plugin::StdioData::STDERR ? stderr : stdout;
    std::fwrite(chunk.data().data(), 1, chunk.data().size(), out);
    std::fflush(out);
  }
  grpc::Status status = reader->Finish();
  if (!status.ok() && status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
    return Fail("StreamStdio failed: " + status.error_message());
  }
  return 0;
}

int Shutdown(host::PluginProcess& p, const Flags& flags) {
  std::string socket = p.socket_path();
  if (base::Error err = p.Shutdown(flags.timeout)) return Fail(err.Message());
  struct stat st;
  bool gone = ::stat(socket.c_str(), &st) != 0;
  std::cout << "shutdown: plugin ended with " << p.exit_status()->String() << "\n"
            << "socket removed: " << (gone ? "yes" : "no") << std::endl;
  return gone ? 0 : 1;
}

const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> commands = {
      {"handshake",
       {"print the handshake line and the health of the \"plugin\" service", Handshake}},
      {"stdio",
       {"print what the plugin writes to its standard output and error (--duration)", Stdio}},
      {"shutdown", {"stop the plugin through plugin.GRPCController/Shutdown", Shutdown}},
  };
  static const std::map<std::string, Command> with_calls = [] {
    std::map<std::string, Command> all = commands;
    for (const auto& [name, help] : host::CallCommandHelp()) {
      all[name] = {help, [](host::PluginProcess& p, const Flags& flags) {
                     return host::RunCall(flags.prepared, p, flags.timeout, std::cout, std::cerr);
                   }};
    }
    return all;
  }();
  return with_calls;
}

void Usage(std::ostream& out) {
  out << "usage: tarnix-host <command> [flags] [-- plugin arguments]\n\ncommands:\n";
  for (const auto& [name, command] : Commands()) {
    out << "  " << name << std::string(12 - std::min<size_t>(name.size(), 11), ' ') << command.help
        << "\n";
  }
  out << "  frame       convert frame JSON documents and Arrow files, print them as tables "
         "(frame --help)\n";
#ifdef TARNIX_HOST_WITH_PROMQL
  out << "  promql      PromQL tools: promql format EXPR... (promql --help)\n";
#endif
  out << "\nflags:\n"
         "  --plugin PATH             plugin executable (default: tarnix-plugin beside this "
         "program)\n"
         "  --client-cert             use automatic mutual TLS with a generated client "
         "certificate\n"
         "  --timeout D               handshake and call time-out (default 10s)\n"
         "  --duration D              how long stdio streams (default 5s)\n"
         "  --protocol-versions LIST  PLUGIN_PROTOCOL_VERSIONS (default 2)\n"
         "  --socket-dir DIR          PLUGIN_UNIX_SOCKET_DIR (default: a fresh temporary "
         "directory)\n"
         "  --socket-group GROUP      PLUGIN_UNIX_SOCKET_GROUP\n"
         "  --multiplex VALUE         PLUGIN_MULTIPLEX_GRPC\n"
         "  --env KEY=VALUE           extra environment variable for the plugin (repeatable)\n"
         "  --verbose                 copy the plugin's log (its standard error) to ours\n"
      << host::CallOptionsUsage();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    Usage(args.empty() ? std::cerr : std::cout);
    return args.empty() ? 2 : 0;
  }
  // Commands that do not start a plugin.
  if (args[0] == "frame") return host::RunFrameCommand(argc - 1, argv + 1);
#ifdef TARNIX_HOST_WITH_PROMQL
  if (args[0] == "promql") return host::RunPromqlCommand(argc - 1, argv + 1);
#endif
  auto command = Commands().find(args[0]);
  if (command == Commands().end()) {
    std::cerr << "tarnix-host: unknown command " << base::Quote(args[0]) << "\n\n";
    Usage(std::cerr);
    return 2;
  }

  Flags flags;
  flags.plugin.executable = host::DefaultPluginPath();
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    bool ok = true;
    if (a == "--") {
      flags.plugin.args.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a == "--plugin") {
      ok = value(flags.plugin.executable);
    } else if (a == "--client-cert") {
      flags.plugin.client_cert = true;
    } else if (a == "--verbose") {
      flags.plugin.forward_stderr = true;
    } else if (a == "--timeout" || a == "--duration") {
      ok = value(v);
      if (ok) {
        base::Result<milliseconds> d = host::ParseDurationFlag(v);
        if (!d.ok()) {
          Fail(d.error().Message());
          return 2;
        }
        (a == "--timeout" ? flags.timeout : flags.duration) = *d;
      }
    } else if (a == "--protocol-versions") {
      ok = value(flags.plugin.protocol_versions);
    } else if (a == "--socket-dir") {
      ok = value(flags.plugin.socket_dir);
    } else if (a == "--socket-group") {
      ok = value(flags.plugin.socket_group);
    } else if (a == "--multiplex") {
      ok = value(flags.plugin.multiplex);
    } else if (a == "--env") {
      ok = value(v) && v.find('=') != std::string::npos;
      if (ok) flags.plugin.env.emplace_back(v.substr(0, v.find('=')), v.substr(v.find('=') + 1));
    } else if (host::IsCallCommand(args[0])) {
      std::string error;
      host::FlagParseResult r = host::ParseCallFlag(args, &i, &flags.call, &error);
      if (r == host::FlagParseResult::kBad) {
        std::cerr << "tarnix-host: " << error << "\n";
        return 2;
      }
      if (r == host::FlagParseResult::kNotCallFlag) {
        std::cerr << "tarnix-host: unknown flag " << base::Quote(a) << "\n\n";
        Usage(std::cerr);
        return 2;
      }
    } else {
      std::cerr << "tarnix-host: unknown flag " << base::Quote(a) << "\n\n";
      Usage(std::cerr);
      return 2;
    }
    if (!ok) {
      std::cerr << "tarnix-host: flag " << a << " needs a value\n";
      return 2;
    }
  }
  flags.plugin.handshake_timeout = flags.timeout;
  if (host::IsCallCommand(args[0])) {
    base::Result<host::PreparedCall> prepared = host::PrepareCall(args[0], flags.call);
    if (!prepared.ok()) {
      std::cerr << "tarnix-host: " << args[0] << ": " << prepared.error().Message() << "\n";
      return 2;
    }
    flags.prepared = std::move(prepared).value();
  }

  host::InstallChildCleanupOnSignals();
  base::Result<std::unique_ptr<host::PluginProcess>> started =
      host::PluginProcess::Start(flags.plugin);
  if (!started.ok()) return Fail(started.error().Message());
  std::unique_ptr<host::PluginProcess> plugin = std::move(started).value();
  int status = command->second.run(*plugin, flags);
  plugin->Stop(flags.timeout);
  return status;
}
