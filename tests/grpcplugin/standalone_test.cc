// The standalone and dummy locator modes of the packaged plugin, end to end: the package is
// written by scripts/make-dist.sh into a scratch folder, the packaged executable is started by
// hand with "-standalone" from the folder above "dist", found through its address file and
// queried against the real local Prometheus; a copy started as the host starts it points the
// host at the standalone server. Every process here runs a copy of the executable of its own.
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend.grpc.pb.h"
#include "common/prometheus_fixture.h"
#include "common/skip_or_fail.h"
#include "plugin_child.h"

namespace tarnix::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kTimeout = seconds(20);
constexpr char kExecutable[] = "tarnix-plugin_linux_amd64";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A scratch folder W holding the package in W/dist.
class PackagedPlugin {
 public:
  base::Error Make() {
    char path[] = "/tmp/tarnix-standalone-e2e-XXXXXX";
    if (::mkdtemp(path) == nullptr) return base::Error::New("mkdtemp");
    root_ = path;
    std::string cmd = "bash '" TARNIX_SOURCE_DIR "/scripts/make-dist.sh' '" TARNIX_BINARY_DIR
                      "' '" +
                      dist() + "' > '" + root_ + "/make-dist.log' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      return base::Error::New("make-dist.sh failed: " + ReadFile(root_ + "/make-dist.log"));
    }
    return base::Error();
  }
  ~PackagedPlugin() {
    if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
  }
  const std::string& root() const { return root_; }
  std::string dist() const { return root_ + "/dist"; }
  std::string executable() const { return dist() + "/" + kExecutable; }

 private:
  std::string root_;
};

class StandaloneE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(TARNIX_BINARY_DIR "/bin/tarnix-plugin", X_OK) != 0) {
      TARNIX_SKIP_OR_FAIL("not built: tarnix-plugin");
    }
    base::Error err = package_.Make();
    ASSERT_TRUE(err.ok()) << err.Message();
  }

  // The packaged executable started by hand with "-standalone" from the package's parent.
  std::unique_ptr<Child> StartServer() {
    ChildOptions o;
    o.executable = package_.executable();
    o.args = {"-standalone"};
    o.cwd = package_.root();
    auto child = Child::Start(o);
    EXPECT_TRUE(child.ok()) << child.error().Message();
    return child.ok() ? std::move(child).value() : nullptr;
  }

  // Waits until the address and process ID files name `pid` and the server serves; the
  // address.
  std::string WaitForFiles(pid_t pid, Child& server) {
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string address = ReadFile(package_.dist() + "/standalone.txt");
      std::string pid_text = ReadFile(package_.dist() + "/pid.txt");
      if (!address.empty() && pid_text == std::to_string(pid)) {
        // The files are written before the server ends other copies of the executable; a copy
        // started before that step is over would be ended too, so wait until it serves.
        server.WaitForStderr("\"plugin address\"", kTimeout);
        return address;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    std::optional<int> ended = server.Wait(milliseconds(0));
    ADD_FAILURE() << "no address and pid files for " << pid << " ("
                  << (ended ? "ended with wait status " + std::to_string(*ended) : "running")
                  << "); log: " << server.Stderr();
    return "";
  }

  // A started copy as the host starts it: cookie set, no flags.
  std::unique_ptr<Child> StartAsHost(std::vector<std::pair<std::string, std::string>> env = {}) {
    ChildOptions o;
    o.executable = package_.executable();
    o.cwd = package_.root();
    o.env = {{"orvella_plugin_type", "datasource"},
             {"PLUGIN_PROTOCOL_VERSIONS", "2"},
             {"PLUGIN_UNIX_SOCKET_DIR", package_.root()}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    auto child = Child::Start(o);
    EXPECT_TRUE(child.ok()) << child.error().Message();
    return child.ok() ? std::move(child).value() : nullptr;
  }

  PackagedPlugin package_;
};

pluginv2::PluginContext Context(const std::string& url) {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid("orvella-tarnix-datasource");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(1);
  ds->set_uid("standalone");
  ds->set_url(url);
  ds->set_jsondata(R"({"timeInterval":"60s"})");
  return pc;
}

// CheckHealth over `address`, retried until the server answers.
pluginv2::CheckHealthResponse Health(const std::string& address, const std::string& url) {
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  auto stub = pluginv2::Diagnostics::NewStub(channel);
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = Context(url);
  pluginv2::CheckHealthResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kTimeout);
  ctx.set_wait_for_ready(true);
  grpc::Status st = stub->CheckHealth(&ctx, req, &resp);
  EXPECT_TRUE(st.ok()) << address << ": " << st.error_message();
  return resp;
}

// The JSON log entries with message `message` in `text`.
std::vector<nlohmann::json> Entries(const std::string& text, const std::string& message) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("@message", "") == message) out.push_back(j);
  }
  return out;
}

// A plain log line: "2006/01/02 15:04:05 <message>".
bool HasLineLog(const std::string& text, const std::string& message) {
  std::regex re("(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " +
                std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n");
  return std::regex_search(text, re);
}

TEST_F(StandaloneE2ETest, ServesThroughTheAddressFileAndHostCopiesPointAtIt) {
  std::string error;
  PrometheusFixture* prom = SharedPrometheus(&error);
  if (prom == nullptr) TARNIX_SKIP_OR_FAIL("no Prometheus: " << error);

  auto server = StartServer();
  ASSERT_TRUE(server);
  const std::string address = WaitForFiles(server->pid(), *server);
  ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  for (const char* name : {"/standalone.txt", "/pid.txt"}) {
    struct stat st;
    ASSERT_EQ(::stat((package_.dist() + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }

  // The host side: health and a range query over the address of the file.
  auto health = Health(address, prom->base_url());
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::OK) << health.message();
  {
    auto stub =
        pluginv2::Data::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = Context(prom->base_url());
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_maxdatapoints(100);
    q->set_intervalms(60000);
    q->mutable_timerange()->set_fromepochms(prom->data_start() * 1000);
    q->mutable_timerange()->set_toepochms((prom->data_start() + 600) * 1000);
    q->set_json(R"j({"refId":"A","expr":"sum by (job) (up)","range":true})j");
    pluginv2::QueryDataResponse res;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kTimeout);
    grpc::Status st = stub->QueryData(&ctx, req, &res);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(res.responses().count("A"), 1u);
    EXPECT_EQ(res.responses().at("A").error(), "");
    EXPECT_EQ(res.responses().at("A").frames_size(), 2);  // jobs api and web
  }

  // A copy started as the host starts it hands the host the standalone address and idles.
  auto locator = StartAsHost();
  ASSERT_TRUE(locator);
  std::optional<std::string> line = locator->FirstStdoutLine(kTimeout);
  ASSERT_TRUE(line) << locator->Stderr();
  EXPECT_EQ(*line, "1|2|tcp|" + address + "|grpc");
  // The log line may reach its pipe after the handshake line reached stdout.
  locator->WaitForStderr("Running dummy plugin locator", kTimeout);
  auto entries = Entries(locator->Stderr(), "Running dummy plugin locator");
  ASSERT_EQ(entries.size(), 1u) << locator->Stderr();
  EXPECT_EQ(entries[0].value("addr", ""), address);
  EXPECT_EQ(entries[0].value("pid", ""), std::to_string(server->pid()));
  EXPECT_EQ(Health(line->substr(8, address.size()), prom->base_url()).status(),
            pluginv2::CheckHealthResponse::OK);
  EXPECT_FALSE(locator->Wait(milliseconds(0)));
  locator.reset();

  // What the server logged, and an interrupt that stops it and removes the files.
  const std::string log = server->Stderr();
  auto created = Entries(log, "Creating standalone address and pid files");
  ASSERT_EQ(created.size(), 1u) << log;
  EXPECT_EQ(created[0].value("dir", ""), package_.dist());
  auto caps = Entries(log, "Standalone plugin server");
  ASSERT_EQ(caps.size(), 1u) << log;
  EXPECT_EQ(caps[0]["capabilities"],
            nlohmann::json::parse(R"(["diagnostics","resources","data","stream"])"));
  ASSERT_EQ(::kill(server->pid(), SIGINT), 0);
  std::optional<int> status = server->Wait(kTimeout);
  ASSERT_TRUE(status) << "still serving after SIGINT";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(Exists(package_.dist() + "/standalone.txt"));
  EXPECT_FALSE(Exists(package_.dist() + "/pid.txt"));
  EXPECT_EQ(Entries(server->Stderr(), "Cleaning up standalone address and pid files").size(), 1u);
  EXPECT_EQ(Entries(server->Stderr(), "Plugin server exited").size(), 1u);
}

// A second standalone server ends the first copy of the same executable, and only that: a
// process that merely has the executable's name on its command line lives on.
TEST_F(StandaloneE2ETest, SecondServerEndsTheFirstCopyOnly) {
  auto first = StartServer();
  ASSERT_TRUE(first);
  WaitForFiles(first->pid(), *first);

  ChildOptions decoy_options;
  decoy_options.executable = "/bin/sh";
  decoy_options.args = {"-c", "while :; do sleep 0.2; done", package_.executable()};
  auto decoy = Child::Start(decoy_options);
  ASSERT_TRUE(decoy.ok());

  auto second = StartServer();
  ASSERT_TRUE(second);
  const std::string address = WaitForFiles(second->pid(), *second);
  std::optional<int> status = first->Wait(kTimeout);
  ASSERT_TRUE(status) << "the first server still runs";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  EXPECT_TRUE(HasLineLog(second->Stderr(), "Killing process: " + std::to_string(first->pid())))
      << second->Stderr();
  EXPECT_FALSE((*decoy)->Wait(milliseconds(0))) << "the decoy was ended";

  // The second serves, and SIGTERM stops it as SIGINT does.
  EXPECT_EQ(Health(address, "http://127.0.0.1:1").status(), pluginv2::CheckHealthResponse::ERROR);
  ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
  status = second->Wait(kTimeout);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(Exists(package_.dist() + "/standalone.txt"));
  EXPECT_FALSE(Exists(package_.dist() + "/pid.txt"));
}

pid_t DeadPID() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st;
  ::waitpid(pid, &st, 0);
  return pid;
}

// The mode checks that fall back to normal serving, and the address variable.
TEST_F(StandaloneE2ETest, ModeChecksAndFallbacks) {
  struct Case {
    const char* name;
    bool standalone_flag;
    std::string cwd;                 // empty: the package's parent
    std::string address_file;        // written next to the executable when not empty
    std::string pid_file;            // likewise
    std::optional<std::string> env;  // the address variable
    std::string line_log;            // expected "Error: ..." line, empty for none
    std::string first_line;          // expected handshake line; "unix" for normal serving
  };
  char empty_dir[] = "/tmp/tarnix-standalone-empty-XXXXXX";
  ASSERT_NE(::mkdtemp(empty_dir), nullptr);
  const std::string dead = std::to_string(DeadPID());
  const std::vector<Case> cases = {
      {"flag without a plugin.json", true, empty_dir, "", "", std::nullopt,
       "Error: plugin directory not found for plugin ID: orvella-tarnix-datasource", "unix"},
      {"address file of a server that is gone", false, "", "127.0.0.1:1", dead, std::nullopt,
       "Error: standalone server is not running", "unix"},
      {"unparsable process ID", false, "", "127.0.0.1:1", "12ab", std::nullopt,
       "Error: could not parse pid: parsing \"12ab\": invalid syntax", "unix"},
      {"address file without a process ID file", false, "", "127.0.0.1:7", "", std::nullopt, "",
       "1|2|tcp|127.0.0.1:7|grpc"},
      {"the variable wins over the file", false, "", "127.0.0.1:7", "", "127.0.0.1:5555", "",
       "1|2|tcp|127.0.0.1:5555|grpc"},
      {"the variable set but empty", false, "", "127.0.0.1:7", "", "", "Error: address is empty",
       "unix"},
      {"empty address file", false, "", " \n", "", std::nullopt, "", "unix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"/standalone.txt", "/pid.txt"}) ::unlink((package_.dist() + f).c_str());
    if (!c.address_file.empty()) {
      std::ofstream(package_.dist() + "/standalone.txt") << c.address_file;
    }
    if (!c.pid_file.empty()) {
      std::ofstream(package_.dist() + "/pid.txt") << c.pid_file;
    }
    ChildOptions o;
    o.executable = package_.executable();
    o.cwd = c.cwd.empty() ? package_.root() : c.cwd;
    if (c.standalone_flag) o.args = {"-standalone"};
    o.env = {{"orvella_plugin_type", "datasource"}, {"PLUGIN_UNIX_SOCKET_DIR", package_.root()}};
    if (c.env) o.env.emplace_back("OV_PLUGIN_GRPC_ADDRESS_ORVELLA_TARNIX_DATASOURCE", *c.env);
    auto child = Child::Start(o);
    ASSERT_TRUE(child.ok());
    std::optional<std::string> line = (*child)->FirstStdoutLine(kTimeout);
    ASSERT_TRUE(line) << (*child)->Stderr();
    if (c.first_line == "unix") {
      EXPECT_EQ(line->rfind("1|2|unix|" + package_.root() + "/plugin", 0), 0u) << *line;
    } else {
      EXPECT_EQ(*line, c.first_line);
    }
    const std::string err = (*child)->Stderr();
    if (c.line_log.empty()) {
      EXPECT_EQ(err.find("Error: "), std::string::npos) << err;
    } else {
      EXPECT_TRUE(HasLineLog(err, c.line_log)) << err;
    }
    // Normal serving never touches the files of a standalone server.
    if (!c.address_file.empty()) {
      EXPECT_TRUE(Exists(package_.dist() + "/standalone.txt"));
    }
  }
  ::rmdir(empty_dir);
}

}  // namespace
}  // namespace tarnix::testing
