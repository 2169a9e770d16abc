/*
 * Runs a Prometheus process for tests and talks to it over HTTP. Start fills a temporary folder,
 * forks the server and polls it through Get until it answers; Query goes through the same Get, so
 * it needs a successful Start first. The folder, port and process id are the state shared between
 * the calls, and the destructor uses the folder and the id to undo whatever part of Start was
 * reached.
 */
#include "local_prometheus.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"

namespace tarnix::prometheus::testing {
namespace {

// Binds to port 0 so that the kernel picks an unused loopback port, then reads the choice back
// with getsockname. Gives 0 if either call fails.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// libcurl may deliver one body in several pieces, hence the append. Returning less than size * n
// would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string Escape(const std::string& s) {
  CURL* curl = curl_easy_init();
  char* e = curl_easy_escape(curl, s.data(), static_cast<int>(s.size()));
  std::string out = e;
  curl_free(e);
  curl_easy_cleanup(curl);
  return out;
}

}  // namespace

LocalPrometheus::~LocalPrometheus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // waitpid gives 0 while the child still runs, so this waits up to 100 * 50 ms = 5 s after
    // SIGTERM.
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // If the loop has already reaped the child, this call gives -1 instead of 0 and SIGKILL is
    // skipped.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) {
    // The error_code overload reports failures without throwing, which matters inside a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

base::Error LocalPrometheus::Start(const std::string& openmetrics) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/tarnix-prom-XXXXXX";
  if (!::mkdtemp(tmpl)) return errors::New("mkdtemp failed");
  // Set before the steps that can fail, so that the destructor also removes the folder after an
  // early return.
  dir_ = tmpl;
  const std::string data = dir_ + "/data";
  {
    // Both streams are temporaries, closed at the end of their statements, so promtool finds
    // complete files.
    std::ofstream(dir_ + "/input.om") << openmetrics;
    std::ofstream(dir_ + "/prometheus.yml") << "global:\n  scrape_interval: 15s\n";
  }
  const std::string backfill = "promtool tsdb create-blocks-from openmetrics " + dir_ +
                               "/input.om " + data + " > " + dir_ + "/backfill.log 2>&1";
  if (std::system(backfill.c_str()) != 0) return errors::New("promtool backfill failed");

  port_ = FreePort();
  const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
  const std::string config = "--config.file=" + dir_ + "/prometheus.yml";
  const std::string storage = "--storage.tsdb.path=" + data;
  const std::string log = dir_ + "/prometheus.log";
  pid_ = ::fork();
  // The child sends its output to the log and becomes the server. If execl fails, _exit ends it
  // without running the parent's exit handlers, and the polling loop below notices the exit.
  if (pid_ == 0) {
    FILE* f = std::fopen(log.c_str(), "w");
    if (f) {
      ::dup2(fileno(f), 1);
      ::dup2(fileno(f), 2);
    }
    ::execl("/usr/bin/prometheus", "prometheus", config.c_str(), storage.c_str(), listen.c_str(),
            "--storage.tsdb.retention.time=3650d", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) return errors::New("fork failed");
  for (int i = 0; i < 600; ++i) {
    base::Result<std::string> ready = Get("/-/ready");
    if (ready.ok()) return {};
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped here, so the destructor must not signal or wait for this id
      // again.
      pid_ = -1;
      return errors::New("prometheus exited; see " + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return errors::New("prometheus did not become ready");
}

base::Result<std::string> LocalPrometheus::Get(const std::string& path_and_query) const {
  CURL* curl = curl_easy_init();
  std::string body;
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps proxy settings from the environment from diverting loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  // The transfer result comes first, since the status code stays 0 when no response arrived.
  if (rc != CURLE_OK) return errors::New(curl_easy_strerror(rc));
  if (code != 200) return errors::New("HTTP " + std::to_string(code) + ": " + body);
  return body;
}

base::Result<base::Json> LocalPrometheus::Query(const std::string& expr,
                                                int64_t unix_seconds) const {
  // The expression is escaped because PromQL uses characters such as braces, quotes and + that
  // have to be encoded in a URL.
  TARNIX_ASSIGN_OR_RETURN(std::string body, Get("/api/v1/query?query=" + Escape(expr) +
                                                "&time=" + std::to_string(unix_seconds)));
  TARNIX_ASSIGN_OR_RETURN(base::Json doc, base::ParseJson(body));
  return doc["data"]["result"];
}

}  // namespace tarnix::prometheus::testing
