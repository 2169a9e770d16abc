// Serve's failures before the handshake, run in child processes (death tests): a service set
// that cannot be registered and a handshake record without a cookie.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "grpcplugin/serve.h"

namespace tarnix::grpcplugin {
namespace {

class BrokenPlugin final : public GRPCPlugin {
 public:
  base::Error GRPCServer(GRPCBroker&, grpc::ServerBuilder&) override {
    return base::Error::New("boom");
  }
};

class PlainPlugin final : public Plugin {};

// Logs to the current fd 2, which the death test captures.
ServeConfig Config(std::shared_ptr<Plugin> plugin, const char* name) {
  ServeConfig config;
  config.handshake_config = DefaultHandshakeConfig();
  config.versioned_plugins[2][name] = std::move(plugin);
  log::LoggerOptions options;
  options.level = log::Level::kTrace;
  options.fd = STDERR_FILENO;
  config.logger = log::NewLoggerWithOptions(options);
  return config;
}

// Ends with status 1 and the returned error's text on fd 2 when Serve fails, else status 0.
void ServeThenExit(ServeConfig config) {
  ::setenv("orvella_plugin_type", "datasource", 1);
  ::setenv("PLUGIN_UNIX_SOCKET_DIR", "/tmp", 1);
  base::Error err = Serve(std::move(config));
  if (err.ok()) std::_Exit(0);
  std::string line = "returned: " + err.Message() + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

class ServeFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ServeFailureTest, RegistrationErrorEndsServing) {
  EXPECT_EXIT(ServeThenExit(Config(std::make_shared<BrokenPlugin>(), "broken")),
              ::testing::ExitedWithCode(1),
              "\"@message\":\"protocol init\".*\"error\":\"error registering \\\\\"broken\\\\\": "
              "boom\".*\nreturned: protocol init: error registering \"broken\": boom\n$");
  EXPECT_EXIT(ServeThenExit(Config(std::make_shared<PlainPlugin>(), "plain")),
              ::testing::ExitedWithCode(1),
              "\"error\":\"\\\\\"plain\\\\\" is not a GRPC-compatible plugin\".*\n"
              "returned: protocol init: \"plain\" is not a GRPC-compatible plugin\n$");
}

TEST_F(ServeFailureTest, HandshakeRecordWithoutCookie) {
  for (int missing = 0; missing < 2; ++missing) {
    ServeConfig config = Config(std::make_shared<PlainPlugin>(), "plain");
    (missing == 0 ? config.handshake_config.magic_cookie_key
                  : config.handshake_config.magic_cookie_value)
        .clear();
    EXPECT_EXIT(ServeThenExit(config), ::testing::ExitedWithCode(1),
                "^Misconfigured ServeConfig given to serve this plugin: no magic cookie\n"
                "key or value was set. Please notify the plugin author and report\n"
                "this as a bug.\n$");
  }
}

}  // namespace
}  // namespace tarnix::grpcplugin
