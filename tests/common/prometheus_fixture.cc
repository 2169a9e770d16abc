/*
 * Provides a small HTTP client and runs a real Prometheus server for tests. Start makes a
 * temporary directory, writes the OpenMetrics text, has promtool turn it into storage blocks,
 * writes the configuration, and only then forks the server and polls it until it is ready. The
 * fixture owns the directory and the child process, so an early return from Start cleans up
 * through the destructor. SharedPrometheus keeps one such fixture for the whole process.
 */
#include "common/prometheus_fixture.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace tarnix::testing {
namespace {

// libcurl may call this several times for one body, so it appends. Returning any count other than
// the one received would make libcurl abort the transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void GlobalCurlInit() {
  // Global setup has to happen once, before any handle is made; call_once makes threads that
  // arrive together wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sends a GET when post_body is null and a POST otherwise. Any HTTP status, 500 included, is a
// successful result; only a failed transfer gives an error.
base::Result<HTTPResponse> Perform(const std::string& url, const std::string* post_body) {
  GlobalCurlInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return base::Error::New("curl_easy_init failed");
  HTTPResponse resp;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, which do not mix with threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Ignores proxy settings from the environment, which could otherwise divert requests for
  // 127.0.0.1.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &resp.body);
  if (post_body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the data, so the body must stay alive and
    // unchanged until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    return base::Error::New("GET " + url + ": " + curl_easy_strerror(rc));
  }
  resp.status = static_cast<int>(status);
  return resp;
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
  return static_cast<bool>(f);
}

// A file that cannot be opened reads as an empty string, so callers can put the result straight
// into a message.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a program to completion with its output in `log`; returns the exit status (-1 when it
// could not run).
int RunProgram(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stream buffers copied from
    // the test process; 127 is the shell's status for a command not found.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  // A program killed by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binding to port 0 lets the kernel choose a port, and getsockname tells which. The socket is
// closed again, so the port is not reserved for the caller. Returns -1 on failure.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Writes one OpenMetrics line of series, value and time, with the time in whole seconds.
void AppendSample(std::string& out, const std::string& series, const std::string& value,
                  int64_t ts) {
  out += series;
  out += ' ';
  out += value;
  out += ' ';
  out += std::to_string(ts);
  out += '\n';
}

}  // namespace

std::string URLQueryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: bytes from 0x80 up would be negative as plain char and give a bad
  // index into hex. "a b/c" becomes "a+b%2Fc".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

base::Result<HTTPResponse> HTTPGet(const std::string& url) { return Perform(url, nullptr); }

base::Result<HTTPResponse> HTTPPostForm(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& form) {
  std::string body;
  for (const auto& [k, v] : form) {
    if (!body.empty()) body.push_back('&');
    body += URLQueryEscape(k);
    body.push_back('=');
    body += URLQueryEscape(v);
  }
  return Perform(url, &body);
}

std::string PrometheusFixture::DefaultOpenMetrics() {
  std::string out;
  // 7200 s in steps of 60 s make 120 steps; the loops include both ends, so each series gets 121
  // samples.
  const int64_t steps = (kDataEnd - kDataStart) / kDataStep;
  const char* jobs[] = {"api", "web"};
  const char* instances[] = {"a:80", "b:80"};
  const char* codes[] = {"200", "500"};

  out += "# HELP http_requests Requests served.\n# TYPE http_requests counter\n";
  int k = 0;
  for (const char* job : jobs) {
    for (const char* inst : instances) {
      for (const char* code : codes) {
        // Numbers the series from 1 to 8 and sets the slope: series k grows by k per minute. The
        // third, for api on b:80 with code 200, ends at 360 and has a rate of 0.05 per second.
        k++;
        std::string series = std::string("http_requests_total{job=\"") + job + "\",instance=\"" +
                             inst + "\",code=\"" + code + "\"}";
        for (int64_t i = 0; i <= steps; i++) {
          AppendSample(out, series, std::to_string(i * k), kDataStart + i * kDataStep);
        }
      }
    }
  }

  out += "# HELP node_temperature_celsius Temperature.\n# TYPE node_temperature_celsius gauge\n";
  for (int zone = 1; zone <= 3; zone++) {
    std::string series =
        "node_temperature_celsius{job=\"node\",zone=\"" + std::to_string(zone) + "\"}";
    for (int64_t i = 0; i <= steps; i++) {
      // Counting in half degrees keeps the text exact without any float formatting. Zone 1 starts
      // at 42, written "21", and the next sample is 43, written "21.5".
      int64_t half_degrees = 40 + 2 * zone + (i * zone) % 10;
      std::string v = std::to_string(half_degrees / 2) + (half_degrees % 2 ? ".5" : "");
      AppendSample(out, series, v, kDataStart + i * kDataStep);
    }
  }

  out +=
      "# HELP http_request_duration_seconds Latency.\n"
      "# TYPE http_request_duration_seconds histogram\n";
  const char* les[] = {"0.1", "0.25", "0.5", "1", "2.5", "+Inf"};
  for (int j = 0; j < 2; j++) {
    std::string labels = std::string("job=\"") + jobs[j] + "\"";
    for (int64_t i = 0; i <= steps; i++) {
      int64_t ts = kDataStart + i * kDataStep;
      for (int b = 0; b < 6; b++) {
        // Buckets are cumulative, so the values grow with b, and the "+Inf" bucket must equal the
        // count: b = 5 gives i * 6 * (j + 1), the same as the _count line below.
        AppendSample(out,
                     "http_request_duration_seconds_bucket{" + labels + ",le=\"" + les[b] + "\"}",
                     std::to_string(i * (b + 1) * (j + 1)), ts);
      }
      AppendSample(out, "http_request_duration_seconds_sum{" + labels + "}",
                   std::to_string(i * 2 * (j + 1)), ts);
      AppendSample(out, "http_request_duration_seconds_count{" + labels + "}",
                   std::to_string(i * 6 * (j + 1)), ts);
    }
  }

  out += "# HELP up Target health.\n# TYPE up gauge\n";
  for (const char* job : jobs) {
    for (const char* inst : instances) {
      std::string series = std::string("up{job=\"") + job + "\",instance=\"" + inst + "\"}";
      // Only web on b:80 changes: it is 1 for the first hour (i below 60) and 0 from then to the
      // end.
      bool flaps = std::strcmp(job, "web") == 0 && std::strcmp(inst, "b:80") == 0;
      for (int64_t i = 0; i <= steps; i++) {
        AppendSample(out, series, flaps && i >= steps / 2 ? "0" : "1", kDataStart + i * kDataStep);
      }
    }
  }

  out +=
      "# HELP job:http_requests:rate5m Recorded request rate.\n"
      "# TYPE job:http_requests:rate5m gauge\n";
  for (int j = 0; j < 2; j++) {
    std::string series = std::string("job:http_requests:rate5m{job=\"") + jobs[j] + "\"}";
    for (int64_t i = 0; i <= steps; i++) {
      AppendSample(out, series, j == 0 ? "1.5" : "3", kDataStart + i * kDataStep);
    }
  }
  // The format requires this end marker as the last line.
  out += "# EOF\n";
  return out;
}

base::Result<std::unique_ptr<PrometheusFixture>> PrometheusFixture::Start(
    PrometheusOptions options) {
  std::unique_ptr<PrometheusFixture> f(new PrometheusFixture());
  char tmpl[] = "/tmp/tarnix-prometheus-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return base::Error::New("mkdtemp failed");
  // mkdtemp has replaced the X's in tmpl by now. dir_ is set only after it succeeded, as the
  // destructor deletes whatever dir_ names.
  f->dir_ = tmpl;
  const std::string data = f->dir_ + "/data.om";
  const std::string tsdb = f->dir_ + "/tsdb";
  const std::string log = f->dir_ + "/prometheus.log";
  if (!WriteFile(data, options.openmetrics.empty() ? DefaultOpenMetrics() : options.openmetrics)) {
    return base::Error::New("cannot write " + data);
  }
  int rc = RunProgram({"promtool", "tsdb", "create-blocks-from", "openmetrics", data, tsdb},
                      f->dir_ + "/promtool.log");
  if (rc != 0) {
    return base::Error::New("promtool create-blocks-from failed (status " + std::to_string(rc) +
                            "): " + ReadFile(f->dir_ + "/promtool.log"));
  }
  // No scrape targets are configured, so the server has the backfilled samples and whatever the
  // given rules add.
  std::string config = "global:\n  scrape_interval: 1h\n  evaluation_interval: 1h\n";
  if (!options.rule_files.empty()) {
    config += "rule_files:\n";
    for (size_t i = 0; i < options.rule_files.size(); i++) {
      std::string path = f->dir_ + "/rules" + std::to_string(i) + ".yml";
      if (!WriteFile(path, options.rule_files[i])) return base::Error::New("cannot write " + path);
      config += "- " + path + "\n";
    }
  }
  const std::string config_path = f->dir_ + "/prometheus.yml";
  if (!WriteFile(config_path, config)) return base::Error::New("cannot write " + config_path);

  // The free port may be taken by someone else before the server binds it: retry a few times.
  for (int attempt = 0; attempt < 3; attempt++) {
    int port = FreePort();
    if (port <= 0) return base::Error::New("no free port");
    // The sample times are fixed dates, so the long retention keeps the server from dropping the
    // blocks as they age.
    std::vector<std::string> argv = {"prometheus",
                                     "--config.file=" + config_path,
                                     "--storage.tsdb.path=" + tsdb,
                                     "--storage.tsdb.retention.time=100y",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                     "--log.level=warn"};
    for (const auto& flag : options.extra_flags) argv.push_back(flag);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return base::Error::New("fork failed");
    if (pid == 0) {
      // The server must not outlive the test program.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, no death signal would come; a changed parent
      // id reveals that case.
      if (getppid() != parent) _exit(1);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    // Stored before the first wait, so that a return from here on lets the destructor stop the
    // server.
    f->pid_ = pid;
    f->base_url_ = "http://127.0.0.1:" + std::to_string(port);
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.ready_timeout_ms);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        // waitpid has collected the child and its id may be reused, so Stop must not signal it any
        // more.
        f->pid_ = -1;
        break;
      }
      auto r = HTTPGet(f->base_url_ + "/-/ready");
      if (r.ok() && r->status == 200) return f;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!exited) {
      // The log is read while the message is built, before the return destroys f and deletes the
      // directory.
      return base::Error::New("prometheus did not become ready: " + f->Log());
    }
    // Only a port clash is worth another attempt with a new port; a bad flag or rule file would
    // fail the same way again.
    if (f->Log().find("address already in use") == std::string::npos) break;
  }
  return base::Error::New("prometheus exited: " + f->Log());
}

std::string PrometheusFixture::Log() const { return ReadFile(dir_ + "/prometheus.log"); }

// Asks the server to end, checks every 20 ms for up to 10 s, then kills it. Either way the child
// is collected, and pid_ is reset so that a second call does nothing.
void PrometheusFixture::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }
}

PrometheusFixture::~PrometheusFixture() {
  // The server must be gone before its directory is removed, since it still writes there. The
  // error_code form of remove_all reports failures without throwing, which a destructor must not
  // do.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

PrometheusFixture* SharedPrometheus(std::string* error) {
  static std::once_flag once;
  static std::unique_ptr<PrometheusFixture> shared;
  static std::string start_error;
  // A failed start is not tried again: later calls return nullptr with the same message. The
  // static pointer is destroyed at normal process exit, and that stops the server.
  std::call_once(once, [] {
    auto f = PrometheusFixture::Start();
    if (f.ok()) {
      shared = std::move(*f);
    } else {
      start_error = f.error().Message();
    }
  });
  // On success this sets the caller's string to empty.
  if (error != nullptr) *error = start_error;
  return shared.get();
}

}  // namespace tarnix::testing
