// tarnix-plugin: the data source plugin that the host starts. It hands the plugin ID and the
// data source factory to the data-source entry, which parses the flags, sets up profiling and
// tracing, and serves the host until it is told to stop.
//
// Exit status: 0 when the host stopped the server (or a standalone server was stopped by a
// signal), 1 when serving could not begin (the error's text is then written as one error-level
// entry of the default logger). The process ends at once after that, whatever gRPC still holds.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "grpcplugin/datasource.h"
#include "grpcplugin/process.h"
#include "grpcplugin/serve.h"
#include "log/log.h"
#include "plugin/datasource.h"
#include "prometheus/instrumentation/request_counter.h"

namespace {

using namespace tarnix;

// Test hook only: the handshake tests set these to have the plugin write to its (captured)
// standard output and standard error once serving has begun.
void WriteTestOutput() {
  for (auto [name, fd] : {std::pair{"TARNIX_TEST_STDOUT_TEXT", STDOUT_FILENO},
                          std::pair{"TARNIX_TEST_STDERR_TEXT", STDERR_FILENO}}) {
    const char* text = std::getenv(name);
    if (text == nullptr) continue;
    std::string_view rest(text);
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  grpcplugin::SetServingHook(WriteTestOutput);
  // Registered at start, so that the first metrics collection already lists it.
  prometheus::instrumentation::RequestCounter();
  base::Error err = grpcplugin::Manage(tarnix::plugin::kPluginID, tarnix::plugin::NewDatasource,
                                       grpcplugin::EntryOptions{}, args);
  if (!err.ok()) {
    log::DefaultLogger()->Error(err.Message());
    grpcplugin::ExitProcess(1);
  }
  grpcplugin::ExitProcess(0);
}
