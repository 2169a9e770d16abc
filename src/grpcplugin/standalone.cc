/*
 * Settles at start-up whether the process is a standalone server or a locator that points a host
 * at one, and runs the locator. Both checks ask the same environment variable first; the server
 * side then falls back to a free loopback port, the locator side to the address file. A failed
 * check ends in an empty result, so the caller can go on to another way of serving. No state is
 * kept between calls.
 */
#include "grpcplugin/standalone.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/format.h"
#include "base/net_error.h"
#include "base/result.h"
#include "grpcplugin/handshake.h"
#include "grpcplugin/line_log.h"
#include "grpcplugin/plugin_dir.h"
#include "grpcplugin/standalone_files.h"

namespace tarnix::grpcplugin {
namespace {

// Keeps an unset variable apart from an empty one: unset gives nothing, so callers fall back,
// while "" counts as an answer.
std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A port that was free a moment ago on the loopback interface. The server listens on the
// loopback interface only: the plugin's services carry no authentication of their own.
base::Result<std::string> FreeLoopbackAddress() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoErr(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port; getsockname below overwrites addr with the choice.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The error is built before close, which could change errno.
    base::Error err =
        base::Error::Make<base::NetOpError>("listen", "tcp", "127.0.0.1:0", base::ErrnoErr(errno));
    ::close(fd);
    return err;
  }
  ::close(fd);
  // sin_port is in network byte order; without ntohs, a little-endian machine would print port
  // 8080 (0x1F90) as 36895 (0x901F).
  return base::Sprintf("127.0.0.1:%d", static_cast<int>(ntohs(addr.sin_port)));
}

std::string WorkingDirectory() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return ".";
  // getcwd ends the path with a NUL inside the larger buffer; without this cut the padding would
  // stay part of the string.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

base::Result<std::string> ExecutableDir() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no terminator and truncates silently, so a result that fills the buffer may be
  // incomplete and counts as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) {
    return base::Error::New("cannot find executable path");
  }
  buf.resize(static_cast<size_t>(n));
  size_t slash = buf.rfind('/');
  if (slash == std::string::npos) return base::Error::New("cannot find executable path");
  // "/opt/p/plugin" gives "/opt/p"; for "/plugin" the slash is at 0, where substr would give an
  // empty string.
  return slash == 0 ? std::string("/") : buf.substr(0, slash);
}

// The "standalone.txt file not found" case: not enabled, nothing to report.
constexpr char kNoAddressFile[] = "standalone.txt file not found";

// Finds the address first, then checks the process ID file, even when the address came from the
// environment.
base::Result<ClientModeSettings> ResolveClientMode(std::string_view plugin_id) {
  TARNIX_ASSIGN_OR_RETURN(std::string dir, ExecutableDir());
  ClientModeSettings out;
  if (std::optional<std::string> env = LookupEnv(StandaloneAddressEnv(plugin_id))) {
    out.address = *env;
  } else {
    base::Result<std::optional<std::string>> text =
        ReadTrimmedFile(JoinPath(dir, kStandaloneAddressFile));
    if (!text.ok()) return errors::Errorf("read standalone file: %w", text.error());
    if (!*text || (*text)->empty()) return base::Error::New(kNoAddressFile);
    out.address = **text;
  }
  // Reached with an empty address only from the environment, since the file branch has already
  // returned for empty text.
  if (out.address.empty()) return base::Error::New("address is empty");

  base::Result<std::optional<std::string>> pid_text =
      ReadTrimmedFile(JoinPath(dir, kStandalonePIDFile));
  if (!pid_text.ok()) return errors::Errorf("read pid file: %w", pid_text.error());
  // With no process ID there is nothing to check: the address is accepted and pid stays 0.
  if (!*pid_text || (*pid_text)->empty()) return out;
  base::Result<int> pid = ParseInt(**pid_text);
  if (!pid.ok()) return errors::Errorf("could not parse pid: %w", pid.error());
  // Zero and negative numbers would name process groups, not the server.
  if (*pid <= 0 || ::kill(*pid, 0) != 0) {
    // Signal 0 delivers nothing; kill only tests whether the process exists and may be signalled.
    return base::Error::New("standalone server is not running");
  }
  out.pid = *pid;
  return out;
}

}  // namespace

std::string StandaloneAddressEnv(std::string_view plugin_id) {
  std::string name = "OV_PLUGIN_GRPC_ADDRESS_";
  for (char c : plugin_id) {
    // "my-app" ends as "MY_APP". The cast matters because toupper is undefined for negative values
    // other than EOF, which a plain char can hold.
    name.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return name;
}

std::optional<ServerModeSettings> ServerModeEnabled(std::string_view plugin_id,
                                                    bool standalone_flag) {
  if (!standalone_flag) return std::nullopt;
  base::Result<std::string> dir = FindPluginDir(StandaloneStartDir(WorkingDirectory()), plugin_id);
  if (!dir.ok()) {
    WriteLineLog(base::Sprintf("Error: %s", dir.error().Message()));
    return std::nullopt;
  }
  ServerModeSettings out;
  out.dir = *dir;
  // An empty value is taken as well and no port is sought; GracefulStandaloneServe then refuses it
  // with an error.
  if (std::optional<std::string> env = LookupEnv(StandaloneAddressEnv(plugin_id))) {
    out.address = *env;
  } else {
    base::Result<std::string> address = FreeLoopbackAddress();
    if (!address.ok()) {
      WriteLineLog(base::Sprintf("Error: %s",
                                 errors::Errorf("get free port: %w", address.error()).Message()));
      return std::nullopt;
    }
    out.address = *address;
  }
  return out;
}

std::optional<ClientModeSettings> ClientModeEnabled(std::string_view plugin_id) {
  base::Result<ClientModeSettings> settings = ResolveClientMode(plugin_id);
  if (settings.ok()) return *settings;
  // The match is by message text, so ResolveClientMode must return this constant unwrapped for the
  // ordinary case to stay silent.
  if (settings.error().Message() != kNoAddressFile) {
    WriteLineLog(base::Sprintf("Error: %s", settings.error().Message()));
  }
  return std::nullopt;
}

void RunDummyPluginLocator(std::string_view address, int interval_seconds) {
  WriteAllTo(STDOUT_FILENO, base::Sprintf("1|2|tcp|%s|grpc\n", address));
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(interval_seconds));
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    WriteAllTo(STDOUT_FILENO, base::Sprintf("[%s] using address: %s\n", when, address));
  }
}

}  // namespace tarnix::grpcplugin
