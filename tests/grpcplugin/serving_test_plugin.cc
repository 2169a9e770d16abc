// A plugin executable built on the serving layer with the test instances: what the process
// tests start through the host stand-in's library.
#include <string>
#include <vector>

#include "grpcplugin/datasource.h"
#include "log/log.h"
#include "serving_test_support.h"

int main(int argc, char** argv) {
  using namespace tarnix;
  std::vector<std::string> args(argv, argv + argc);
  base::Error err = grpcplugin::Manage("orvella-tarnix-datasource", testing_support::TestFactory(),
                                       grpcplugin::EntryOptions{}, args);
  if (!err.ok()) {
    log::DefaultLogger()->Error("Failed to start plugin", "error", err);
    return 1;
  }
  return 0;
}
