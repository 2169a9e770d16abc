// The pieces of the standalone mode on their own: the address variable's name, the start
// directory, the plugin directory search, the executable name, the address and process ID
// files, and the signal watcher.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grpcplugin/plugin_dir.h"
#include "grpcplugin/signal_watcher.h"
#include "grpcplugin/standalone.h"
#include "grpcplugin/standalone_files.h"

namespace tarnix::grpcplugin {
namespace {

constexpr char kID[] = "orvella-tarnix-datasource";

// A temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char path[] = "/tmp/tarnix-standalone-XXXXXX";
    path_ = ::mkdtemp(path);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& rel, const std::string& text) const {
    std::string full = path_ + "/" + rel;
    for (size_t i = path_.size() + 1; (i = full.find('/', i)) != std::string::npos; ++i) {
      ::mkdir(full.substr(0, i).c_str(), 0755);
    }
    std::ofstream(full) << text;
    return full;
  }
  void Mkdir(const std::string& rel) const { Write(rel + "/.keep", ""); }

 private:
  std::string path_;
};

std::string PluginJSON(const std::string& id, const std::string& executable = "tarnix-plugin") {
  return "{\"id\":\"" + id + "\",\"type\":\"datasource\",\"executable\":\"" + executable + "\"}";
}

TEST(StandaloneTest, AddressVariableName) {
  EXPECT_EQ(StandaloneAddressEnv(kID), "OV_PLUGIN_GRPC_ADDRESS_ORVELLA_TARNIX_DATASOURCE");
  EXPECT_EQ(StandaloneAddressEnv("a-b.c_d"), "OV_PLUGIN_GRPC_ADDRESS_A_B.C_D");
}

TEST(StandaloneTest, StartDirectory) {
  TempDir t;
  t.Mkdir("repo/pkg");
  t.Mkdir("plain");
  t.Mkdir("withdist/dist");
  t.Mkdir("pkgdist/dist");
  t.Mkdir("pkgdist/pkg");
  t.Write("filedist/dist", "not a folder");
  const std::string& p = t.path();
  EXPECT_EQ(StandaloneStartDir(p + "/plain"), p + "/plain");
  EXPECT_EQ(StandaloneStartDir(p + "/repo/pkg"), p + "/repo");
  EXPECT_EQ(StandaloneStartDir(p + "/repo/pkg/"), p + "/repo");
  EXPECT_EQ(StandaloneStartDir(p + "/withdist"), p + "/withdist/dist");
  EXPECT_EQ(StandaloneStartDir(p + "/pkgdist/pkg"), p + "/pkgdist/dist");
  EXPECT_EQ(StandaloneStartDir(p + "/filedist"), p + "/filedist");
}

TEST(StandaloneTest, PluginDirectorySearch) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> dirs;
    std::string want;  // relative to the start; "!" for not found
  };
  const std::vector<Case> cases = {
      {"at the start", {{"plugin.json", PluginJSON(kID)}}, {}, "."},
      {"below, lexical order wins over depth",
       {{"b/plugin.json", PluginJSON(kID)}, {"a/deep/er/plugin.json", PluginJSON(kID)}},
       {},
       "a/deep/er"},
      {"a folder's entries before a later sibling file",
       {{"plugin.json", PluginJSON(kID)}, {"a/plugin.json", PluginJSON(kID)}},
       {},
       "a"},
      {"other plugins, broken and id-less files are skipped",
       {{"a/plugin.json", PluginJSON("other-plugin")},
        {"b/plugin.json", "{not json"},
        {"c/plugin.json", "{\"type\":\"datasource\"}"},
        {"d/plugin.json", "{\"id\":7}"},
        {"e/plugin.json", "{\"id\":\"\"}"},
        {"f/plugin.json", "[\"" + std::string(kID) + "\"]"},
        {"g/plugin.json", PluginJSON(kID)}},
       {},
       "g"},
      {"a folder named plugin.json is not the file",
       {{"z/plugin.json", PluginJSON(kID)}},
       {"a/plugin.json"},
       "z"},
      {"nothing matches", {{"a/plugin.json", PluginJSON("other")}}, {}, "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    for (const auto& [rel, text] : c.files) t.Write(rel, text);
    for (const std::string& d : c.dirs) t.Mkdir(d);
    base::Result<std::string> dir = FindPluginDir(t.path(), kID);
    if (c.want == "!") {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error().Message(),
                "plugin directory not found for plugin ID: orvella-tarnix-datasource");
    } else {
      ASSERT_TRUE(dir.ok()) << dir.error().Message();
      EXPECT_EQ(*dir, c.want == "." ? t.path() : t.path() + "/" + c.want);
    }
  }
}

TEST(StandaloneTest, UnreadableFolderEndsTheSearch) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold back the superuser";
  TempDir t;
  t.Mkdir("a");
  t.Write("b/plugin.json", PluginJSON(kID));
  ASSERT_EQ(::chmod((t.path() + "/a").c_str(), 0), 0);
  base::Result<std::string> dir = FindPluginDir(t.path(), kID);
  ::chmod((t.path() + "/a").c_str(), 0755);
  EXPECT_FALSE(dir.ok());
}

TEST(StandaloneTest, ExecutableName) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;  // "!" + error text for a failure
  };
  const std::vector<Case> cases = {
      {"root", {{"plugin.json", PluginJSON(kID, "gpx_x")}}, "gpx_x"},
      {"root wins",
       {{"plugin.json", PluginJSON(kID, "a")}, {"datasource/plugin.json", PluginJSON(kID, "../b")}},
       "a"},
      {"nested, relative to the root",
       {{"plugin.json", "{\"id\":\"x\"}"}, {"datasource/plugin.json", PluginJSON(kID, "../b")}},
       "b"},
      {"nested outside the root",
       {{"datasource/plugin.json", PluginJSON(kID, "b")}},
       "!datasource should reference executable in root folder"},
      {"empty member",
       {{"plugin.json", PluginJSON(kID, "")}},
       "!plugin.json is missing: executable"},
      {"not a text",
       {{"plugin.json", "{\"executable\":1}"}},
       "!plugin.json is missing: executable"},
      {"no files", {}, "!open *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    for (const auto& [rel, text] : c.files) t.Write(rel, text);
    base::Result<std::string> name = FindPluginExecutable(t.path());
    if (c.want[0] == '!') {
      ASSERT_FALSE(name.ok()) << *name;
      std::string want = c.want.substr(1);
      if (want.back() == '*') {
        EXPECT_EQ(name.error().Message().rfind(want.substr(0, want.size() - 1), 0), 0u)
            << name.error().Message();
      } else {
        EXPECT_EQ(name.error().Message(), want);
      }
    } else {
      ASSERT_TRUE(name.ok()) << name.error().Message();
      EXPECT_EQ(*name, c.want);
    }
  }
}

TEST(StandaloneTest, AddressAndProcessIDFiles) {
  TempDir t;
  // A permissive umask does not widen the files.
  mode_t old = ::umask(0);
  ASSERT_TRUE(CreateStandaloneAddressFile("127.0.0.1:4321", t.path()).ok());
  ASSERT_TRUE(CreateStandalonePIDFile(98765, t.path()).ok());
  ::umask(old);
  for (const char* name : {kStandaloneAddressFile, kStandalonePIDFile}) {
    struct stat st;
    ASSERT_EQ(::stat((t.path() + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  auto address = ReadTrimmedFile(t.path() + "/standalone.txt");
  ASSERT_TRUE(address.ok());
  EXPECT_EQ(address->value_or("?"), "127.0.0.1:4321");
  auto pid = ReadTrimmedFile(t.path() + "/pid.txt");
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(pid->value_or("?"), "98765");
  // Rewriting replaces the contents; reading trims white space.
  ASSERT_TRUE(CreateStandaloneAddressFile("  :9 \n", t.path()).ok());
  EXPECT_EQ(ReadTrimmedFile(t.path() + "/standalone.txt")->value_or("?"), ":9");
  // Nothing but the two files is left in the folder.
  EXPECT_EQ(std::system(("test $(ls -A '" + t.path() + "' | wc -l) -eq 2").c_str()), 0);

  ASSERT_TRUE(CleanupStandaloneAddressFile(t.path()).ok());
  ASSERT_TRUE(CleanupStandalonePIDFile(t.path()).ok());
  EXPECT_FALSE(ReadTrimmedFile(t.path() + "/standalone.txt")->has_value());
  // Already gone: no error.
  EXPECT_TRUE(CleanupStandaloneAddressFile(t.path()).ok());
  EXPECT_TRUE(CleanupStandalonePIDFile(t.path()).ok());
  EXPECT_FALSE(CreateStandaloneAddressFile("x", t.path() + "/missing").ok());
}

TEST(StandaloneTest, SignalWatcherDeliversAndRestores) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;
  {
    auto watcher = SignalWatcher::Start([&](int signal) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(signal);
      cv.notify_all();
    });
    ASSERT_TRUE(watcher.ok()) << watcher.error().Message();
    // One watcher at a time.
    EXPECT_FALSE(SignalWatcher::Start([](int) {}).ok());
    (*watcher)->Add(SIGUSR1, /*ignore_after=*/false);
    (*watcher)->Add(SIGUSR2, /*ignore_after=*/true);
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 3; }));
    // The destructor joins the watcher's thread.
  }
  std::vector<int> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{SIGUSR1, SIGUSR1, SIGUSR2}));
  struct sigaction sa;
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
  ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
  ::signal(SIGUSR2, SIG_DFL);
  // A new watcher may start once the old one has ended.
  auto again = SignalWatcher::Start([](int) {});
  EXPECT_TRUE(again.ok());
}

}  // namespace
}  // namespace tarnix::grpcplugin
