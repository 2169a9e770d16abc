// The package a host installs, as scripts/make-dist.sh (make dist) writes it: the files, the
// plugin.json a host reads, the executable named after its "executable" member with the
// platform suffix, and the shared libraries it needs, each of which must come from the Debian
// 12 runtime packages the package's README lists (or what they depend on).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/skip_or_fail.h"

namespace tarnix::testing {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command; its standard output and exit status.
std::pair<std::string, int> RunShell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {"", -1};
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  return {out, WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
}

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

std::string Arch() {
  struct utsname u;
  ::uname(&u);
  std::string m = u.machine;
  return m == "x86_64" ? "amd64" : m == "aarch64" ? "arm64" : m;
}

// The Debian packages that hold `paths`: one dpkg query for all of them, each path tried as
// ldd printed it, below /usr (merged /usr) and resolved. Paths of no package are absent.
std::map<std::string, std::string> OwningPackages(const std::vector<std::string>& paths) {
  std::map<std::string, std::vector<std::string>> candidates;
  std::string args;
  for (const std::string& path : paths) {
    std::vector<std::string>& c = candidates[path];
    c.push_back(path);
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      c.push_back(real);
      std::free(real);
    }
    for (size_t i = 0, n = c.size(); i < n; ++i) {
      if (c[i].rfind("/lib", 0) == 0) c.push_back("/usr" + c[i]);
    }
    for (const std::string& one : c) args += " '" + one + "'";
  }
  // "pkg1, pkg2: /path" per found path.
  std::map<std::string, std::string> owner_of;
  std::istringstream out(RunShell("dpkg -S" + args + " 2>/dev/null").first);
  for (std::string line; std::getline(out, line);) {
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string pkg = line.substr(0, colon);
    pkg = Trim(pkg.substr(0, pkg.find(',')));
    owner_of[line.substr(colon + 2)] = pkg.substr(0, pkg.find(':'));
  }
  std::map<std::string, std::string> result;
  for (const auto& [path, list] : candidates) {
    for (const std::string& one : list) {
      if (auto it = owner_of.find(one); it != owner_of.end()) {
        result[path] = it->second;
        break;
      }
    }
  }
  return result;
}

// The installed packages `roots` depend on, directly or not, themselves included (every
// alternative of a dependency counts).
std::set<std::string> DependencyClosure(const std::vector<std::string>& roots) {
  std::map<std::string, std::vector<std::string>> depends;
  std::istringstream all(
      RunShell("dpkg-query -W -f='${Package}\\t${Depends}, ${Pre-Depends}\\n' 2>/dev/null").first);
  for (std::string line; std::getline(all, line);) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::vector<std::string>& deps = depends[line.substr(0, tab)];
    std::istringstream items(line.substr(tab + 1));
    for (std::string item; std::getline(items, item, ',');) {
      std::istringstream alts(item);
      for (std::string alt; std::getline(alts, alt, '|');) {
        std::string name = Trim(alt.substr(0, alt.find('(')));
        name = name.substr(0, name.find(':'));
        if (!name.empty()) deps.push_back(name);
      }
    }
  }
  std::set<std::string> seen;
  std::vector<std::string> todo = roots;
  while (!todo.empty()) {
    std::string pkg = todo.back();
    todo.pop_back();
    if (!seen.insert(pkg).second) continue;
    for (const std::string& d : depends[pkg]) todo.push_back(d);
  }
  return seen;
}

class DistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(TARNIX_BINARY_DIR "/bin/tarnix-plugin", X_OK) != 0) {
      TARNIX_SKIP_OR_FAIL("not built: tarnix-plugin");
    }
    char path[] = "/tmp/tarnix-dist-XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    root_ = path;
    dist_ = root_ + "/dist";
    auto [out, rc] = MakeDist(dist_);
    ASSERT_EQ(rc, 0) << out;
  }
  void TearDown() override {
    if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
  }
  static std::pair<std::string, int> MakeDist(const std::string& out) {
    return RunShell("bash '" TARNIX_SOURCE_DIR "/scripts/make-dist.sh' '" TARNIX_BINARY_DIR "' '" +
                    out + "' 2>&1");
  }
  std::string root_, dist_;
};

TEST_F(DistTest, FilesAndPluginJSON) {
  auto [listing, rc] = RunShell("LC_ALL=C ls -A '" + dist_ + "'");
  ASSERT_EQ(rc, 0);
  const std::string exe = "tarnix-plugin_linux_" + Arch();
  EXPECT_EQ(listing, "LICENSE\nREADME.md\nplugin.json\n" + exe + "\n");

  auto doc = nlohmann::json::parse(ReadFile(dist_ + "/plugin.json"), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << ReadFile(dist_ + "/plugin.json");
  EXPECT_EQ(doc.value("id", ""), "orvella-tarnix-datasource");
  EXPECT_EQ(doc.value("type", ""), "datasource");
  EXPECT_EQ(doc.value("backend", false), true);
  EXPECT_EQ(doc.value("executable", ""), "tarnix-plugin");
  EXPECT_FALSE(doc.value("name", "").empty());
  const std::string version = Trim(ReadFile(TARNIX_SOURCE_DIR "/VERSION"));
  ASSERT_TRUE(doc.contains("info"));
  EXPECT_EQ(doc["info"].value("version", ""), version);

  // The executable a host picks: "executable" plus the platform suffix, executable by all, the
  // same program as the build's.
  struct stat st;
  ASSERT_EQ(::stat((dist_ + "/" + exe).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto [printed, vrc] = RunShell("'" + dist_ + "/" + exe + "' -version");
  EXPECT_EQ(vrc, 0);
  EXPECT_EQ(printed, version + "\n");
  EXPECT_NE(ReadFile(dist_ + "/LICENSE").find("Copyright (c) 2026 The Tarnix authors"),
            std::string::npos);
  EXPECT_NE(ReadFile(dist_ + "/README.md").find("## Runtime packages"), std::string::npos);
}

// Every shared library resolves to a file of a Debian package in the closure of the README's
// list, and the list names installed runtime (not development) packages.
TEST_F(DistTest, SharedLibrariesComeFromTheListedRuntimePackages) {
  if (::access("/usr/bin/dpkg", X_OK) != 0) TARNIX_SKIP_OR_FAIL("no dpkg: not a Debian system");
  std::vector<std::string> listed;
  {
    std::istringstream readme(ReadFile(dist_ + "/README.md"));
    bool in_section = false;
    for (std::string line; std::getline(readme, line);) {
      if (line.rfind("## ", 0) == 0) in_section = line == "## Runtime packages";
      if (in_section && line.rfind("- `", 0) == 0) {
        listed.push_back(line.substr(3, line.find('`', 3) - 3));
      }
    }
  }
  ASSERT_FALSE(listed.empty());
  for (const std::string& pkg : listed) {
    EXPECT_EQ(pkg.find("-dev"), std::string::npos) << pkg;
    auto [status, rc] = RunShell("dpkg-query -W -f='${Status}' '" + pkg + "' 2>/dev/null");
    EXPECT_EQ(status, "install ok installed") << pkg;
  }
  const std::set<std::string> allowed = DependencyClosure(listed);

  const std::string exe = dist_ + "/tarnix-plugin_linux_" + Arch();
  auto [ldd, rc] = RunShell("ldd '" + exe + "'");
  ASSERT_EQ(rc, 0) << ldd;
  std::istringstream lines(ldd);
  std::vector<std::string> paths;
  for (std::string line; std::getline(lines, line);) {
    line = Trim(line);
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find("not found"), std::string::npos);
    // "libx.so.1 => /lib/x86_64-linux-gnu/libx.so.1 (0x...)" or "/lib64/ld-linux... (0x...)".
    std::string path;
    if (size_t arrow = line.find("=> "); arrow != std::string::npos) {
      path = line.substr(arrow + 3, line.find(' ', arrow + 3) - arrow - 3);
    } else if (line[0] == '/') {
      path = line.substr(0, line.find(' '));
    } else {
      continue;  // the kernel's virtual library
    }
    EXPECT_TRUE(path.rfind("/lib/", 0) == 0 || path.rfind("/lib64/", 0) == 0 ||
                path.rfind("/usr/lib/", 0) == 0)
        << "outside the system's library folders";
    paths.push_back(path);
  }
  const std::map<std::string, std::string> owners = OwningPackages(paths);
  for (const std::string& path : paths) {
    auto it = owners.find(path);
    if (it == owners.end()) {
      ADD_FAILURE() << path << " belongs to no package";
      continue;
    }
    EXPECT_TRUE(allowed.count(it->second))
        << path << " comes from " << it->second << ", not a listed package";
  }
  const size_t libraries = paths.size();
  EXPECT_GT(libraries, 5u);
}

// The script replaces an earlier package but no other folder.
TEST_F(DistTest, OnlyAPackageIsReplaced) {
  auto [again, rc] = MakeDist(dist_);
  EXPECT_EQ(rc, 0) << again;
  const std::string other = root_ + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  std::ofstream(other + "/keep.txt") << "mine";
  auto [refused, rc2] = MakeDist(other);
  EXPECT_NE(rc2, 0);
  EXPECT_NE(refused.find("not replacing it"), std::string::npos) << refused;
  EXPECT_EQ(ReadFile(other + "/keep.txt"), "mine");
}

}  // namespace
}  // namespace tarnix::testing
