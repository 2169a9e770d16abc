/*
 * Answers pprof requests over HTTP for the running process, from reading environment variables to
 * sending gzip-compressed profiles. SetupProfiler reads the configuration, builds a ProfileHandler
 * and starts an HTTPServer whose callback hands requests to ProfileHandler::Handle, which picks a
 * method by the path after the prefix. CPU and heap requests follow the same route: obtain legacy
 * data from gperftools or tcmalloc, convert it with pprof.h, compress it and return it as an
 * attachment. Profiler and the server callback share the handler and an atomic stop flag, which a
 * CPU profile polls so that Profiler::Stop can cut it short.
 */
#include "tracing/profiling.h"

#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "tracing/pprof.h"

namespace tarnix::tracing {
namespace {

// An empty EnvLookup falls back to the process environment. An absent result means unset, which
// callers treat differently from a variable set to "".
std::optional<std::string> Lookup(const EnvLookup& env, const std::string& name) {
  return env ? env(name) : ProcessEnv(name);
}

// A decimal integer with an optional sign; nothing else.
base::Result<int64_t> Atoi(const std::string& s) {
  // The copy without its sign serves only the digit check; strtoll then parses the original, so
  // "-5" gives -5. Checking first matters because strtoll by itself accepts leading blanks and
  // stops quietly at trailing text: " 7", "7s", "+" and "" are refused here.
  std::string digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.erase(0, 1);
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) return errors::Errorf("parsing %q: not an integer", s);
  // strtoll reports overflow through errno and does not clear it on success, so a stale ERANGE
  // would reject a good number.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return errors::Errorf("parsing %q: integer out of range", s);
  return static_cast<int64_t>(v);
}

HTTPResponse Text(int status, std::string body) {
  HTTPResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers["X-Content-Type-Options"] = "nosniff";
  return r;
}

HTTPResponse NotSupported(std::string_view name) {
  HTTPResponse r = Text(501, base::Sprintf("profile %q is not supported by this process\n", name));
  // Marks the response as coming from a pprof endpoint, so that Go's pprof tool can show its text
  // to the user.
  r.headers["X-Go-Pprof"] = "1";
  return r;
}

HTTPResponse ProfileFile(std::string data, const char* filename) {
  HTTPResponse r;
  r.content_type = "application/octet-stream";
  r.headers["Content-Disposition"] = base::Sprintf("attachment; filename=%q", filename);
  r.headers["X-Content-Type-Options"] = "nosniff";
  r.body = std::move(data);
  return r;
}

// A file that cannot be opened yields "". Reading to the end of the stream, not by file size, also
// suits /proc files, which report size 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// tcmalloc's MallocExtension, when tcmalloc is the process's allocator (found at run time so
// that the build does not replace the allocator).
MallocExtension* Tcmalloc() {
  using InstanceFn = MallocExtension* (*)();
  // The string is the mangled name of MallocExtension::instance(). The static runs dlsym once, on
  // first use; when no loaded object exports the symbol, fn stays null and callers get nullptr.
  static InstanceFn fn =
      reinterpret_cast<InstanceFn>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return fn ? fn() : nullptr;
}

}  // namespace

ProfilingConfig ReadProfilingConfig(std::string_view plugin_id, const EnvLookup& env,
                                    const log::Logger& logger) {
  ProfilingConfig cfg;
  // The older variable holds a plugin id, not a boolean, and wins whenever it is set: with the
  // value "a", plugin "b" stays off even if OV_PLUGIN_PROFILING_ENABLED is "true".
  if (auto old = Lookup(env, "OV_PLUGINS_PROFILER")) {
    logger.Warn(
        "Use of OV_PLUGINS_PROFILER environment variable is deprecated and won't be supported in "
        "the future. Please use OV_PLUGIN_PROFILING_ENABLED instead.");
    cfg.enabled = *old == plugin_id;
  } else {
    cfg.enabled = Lookup(env, "OV_PLUGIN_PROFILING_ENABLED").value_or("") == "true";
  }
  // Returning here leaves the port and rates at their defaults and keeps a disabled plugin from
  // logging about variables it does not use.
  if (!cfg.enabled) return cfg;
  if (auto old_port = Lookup(env, "OV_PLUGINS_PROFILER_PORT")) {
    logger.Warn(
        "Use of OV_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be "
        "supported in the future. Please use OV_PLUGIN_PROFILING_PORT instead.");
    // A variable that is set but empty replaces the default "6060" with "", which SetupProfiler
    // turns into "0".
    cfg.port = *old_port;
  } else if (auto port = Lookup(env, "OV_PLUGIN_PROFILING_PORT")) {
    cfg.port = *port;
  }
  // Pairs each variable with the field it fills. Unset or empty leaves the default 0; unparsable
  // text is logged and also gives 0, so a bad rate does not stop the endpoint from starting.
  for (auto [name, out] : {std::pair{"OV_PLUGIN_PROFILING_BLOCK_RATE", &cfg.block_rate},
                           std::pair{"OV_PLUGIN_PROFILING_MUTEX_RATE", &cfg.mutex_rate}}) {
    auto v = Lookup(env, name);
    if (!v || v->empty()) continue;
    auto parsed = Atoi(*v);
    if (parsed.ok()) {
      *out = *parsed;
    } else {
      logger.Error("Failed to parse environment variable as integer", "envVar", name, "error",
                   parsed.error());
      *out = 0;
    }
  }
  return cfg;
}

std::shared_ptr<Profiler> SetupProfiler(std::string_view plugin_id,
                                        const ProfilerOptions& options) {
  log::LoggerSharedPtr logger = options.logger ? options.logger : log::DefaultLogger();
  ProfilingConfig cfg = ReadProfilingConfig(plugin_id, options.env, *logger);
  if (!cfg.enabled) return nullptr;
  logger->Info("Profiling enabled", "port", cfg.port, "blockProfileRate", cfg.block_rate,
               "mutexProfileRate", cfg.mutex_rate);
  auto profiler = std::shared_ptr<Profiler>(new Profiler);
  profiler->handler_ = std::make_shared<ProfileHandler>();
  // A negative mutex rate is stored as 0, while the block rate is stored as given.
  profiler->handler_->SetRates(cfg.block_rate, cfg.mutex_rate >= 0 ? cfg.mutex_rate : 0);
  // The callback captures these two shared pointers and not the Profiler: the Profiler owns the
  // server, so capturing it would form a cycle and its destructor would not run.
  auto handler = profiler->handler_;
  auto stopping = profiler->stopping_;
  // Port "0" lets the system choose a free port.
  auto server = HTTPServer::Start(
      options.host, cfg.port.empty() ? "0" : cfg.port, [handler, stopping](const HTTPRequest& req) {
        return handler->Handle(req, [stopping] { return stopping->load(); });
      });
  // server_ is still null here, so the destructor of the discarded Profiler skips Stop.
  if (!server.ok()) {
    logger->Error("Error Running profiler", "error", server.error());
    return nullptr;
  }
  profiler->server_ = std::move(*server);
  // The endpoint serves until the process exits (deliberately never destroyed).
  static auto* keep = new std::shared_ptr<Profiler>;
  // Guards the kept pointer against concurrent set-ups. A later call replaces it, and the earlier
  // Profiler is then stopped by its destructor unless a caller still holds it.
  static std::mutex keep_mu;
  {
    std::lock_guard<std::mutex> lock(keep_mu);
    *keep = profiler;
  }
  return profiler;
}

HTTPResponse ProfileHandler::Handle(const HTTPRequest& req, const std::function<bool()>& stopping) {
  constexpr std::string_view kPrefix = "/debug/pprof/";
  if (req.path.rfind(kPrefix, 0) != 0) return Text(404, "404 page not found\n");
  std::string name = req.path.substr(kPrefix.size());
  if (name.empty()) return Index();
  if (name == "cmdline") return Text(200, ReadFile("/proc/self/cmdline"));
  if (name == "profile") return CpuProfile(req, stopping);
  if (name == "symbol") return Symbol(req);
  if (name == "heap" || name == "delta_heap") return Heap();
  // Known profile names without a source here get 501 and unknown names 404, so a client can tell
  // the two apart.
  if (name == "trace" || name == "delta_block" || name == "delta_mutex" || name == "block" ||
      name == "mutex" || name == "goroutine" || name == "threadcreate" || name == "allocs") {
    return NotSupported(name);
  }
  return Text(404, "Unknown profile\n");
}

HTTPResponse ProfileHandler::Index() const {
  HTTPResponse r;
  r.content_type = "text/html; charset=utf-8";
  bool heap = Tcmalloc() != nullptr;
  r.body =
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "<p>/debug/pprof/</p>\n"
      "<p>Profiles in the pprof format (gzip-compressed protocol buffers):</p>\n<ul>\n"
      "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile; add ?seconds=N</li>\n";
  r.body += heap ? "<li><a href=\"heap\">heap</a>, <a href=\"delta_heap\">delta_heap</a>: "
                   "sampled in-use memory (tcmalloc)</li>\n"
                 : "<li>heap, delta_heap: not available (the allocator is not tcmalloc)</li>\n";
  r.body +=
      "<li><a href=\"cmdline\">cmdline</a>: the command line, NUL-separated</li>\n"
      "<li><a href=\"symbol\">symbol</a>: address lookup (POST 0x... addresses joined by +)</li>\n"
      "<li>trace, delta_block, delta_mutex: not supported by this process</li>\n";
  r.body += base::Sprintf("</ul>\n<p>block profile rate %d, mutex profile fraction %d</p>\n",
                          block_rate_, mutex_rate_);
  r.body += "</body></html>\n";
  return r;
}

HTTPResponse ProfileHandler::CpuProfile(const HTTPRequest& req,
                                        const std::function<bool()>& stopping) {
  int64_t seconds = 30;
  auto parsed = Atoi(req.QueryValue("seconds"));
  // Zero, negative or malformed values keep the default: "5" profiles for 5 seconds, "0" and "abc"
  // for 30.
  if (parsed.ok() && *parsed > 0) seconds = *parsed;
  // gperftools has one profiler per process. A second request is refused at once instead of
  // waiting behind the first, and the lock is held until the result has been converted.
  std::unique_lock<std::mutex> lock(cpu_mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    HTTPResponse r = Text(500, "Could not enable CPU profiling: cpu profiling already in use\n");
    r.headers["X-Go-Pprof"] = "1";
    return r;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnix-cpu-XXXXXX";
  // mkstemp replaces the X characters in place, so path afterwards holds the real name. The
  // descriptor is closed because ProfilerStart opens the file by name.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return Text(500, "Could not enable CPU profiling: cannot create a temporary file\n");
  ::close(fd);
  base::Time start = base::Now();
  // This can fail even with cpu_mu_ held, for example when other code in the process has already
  // started the profiler.
  if (!ProfilerStart(path.c_str())) {
    ::unlink(path.c_str());
    return Text(500, "Could not enable CPU profiling: cpu profiling already in use\n");
  }
  // The steady clock keeps the deadline independent of wall-clock changes. Sleeping in 20 ms steps
  // bounds how long a stop request goes unnoticed.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end && !(stopping && stopping())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Must come before the file is read: stopping flushes the remaining samples to it.
  ProfilerStop();
  // Measured, not taken from the request, because a stop can end the profile early.
  base::Duration duration = base::Now() - start;
  std::string legacy = ReadFile(path);
  ::unlink(path.c_str());
  auto profile = CpuProfileToPprof(legacy, base::UnixNanos(start), duration.count());
  if (!profile.ok())
    return Text(500, "Could not convert CPU profile: " + profile.error().Message());
  return ProfileFile(Gzip(*profile), "profile");
}

HTTPResponse ProfileHandler::Heap() const {
  MallocExtension* ext = Tcmalloc();
  // tcmalloc samples allocations only with a positive sampling parameter. Unset, "0" or
  // non-numeric text (atoll gives 0) is answered with 501, not with a profile lacking data.
  const char* sampling = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  if (ext == nullptr || sampling == nullptr || std::atoll(sampling) <= 0) {
    return NotSupported("heap");
  }
  std::string sample;
  ext->GetHeapSample(&sample);
  auto profile = HeapSampleToPprof(sample, base::UnixNanos(base::Now()));
  if (!profile.ok())
    return Text(500, "Could not convert heap profile: " + profile.error().Message());
  return ProfileFile(Gzip(*profile), "heap");
}

HTTPResponse ProfileHandler::Symbol(const HTTPRequest& req) const {
  // pprof only checks whether this number is nonzero, meaning that symbols are available; it is
  // not a count of the lines below.
  std::string out = "num_symbols: 1\n";
  std::string input = req.method == "POST" ? req.body : req.query;
  size_t pos = 0;
  while (pos < input.size()) {
    size_t plus = input.find('+', pos);
    std::string word =
        input.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
    pos = plus == std::string::npos ? input.size() : plus + 1;
    // Base 0 accepts 0x-prefixed hex as well as decimal. Text that does not parse gives 0 and is
    // skipped, so "0x10+zz+0x20" looks up two addresses; those without a symbol produce no line.
    uint64_t addr = std::strtoull(word.c_str(), nullptr, 0);
    if (addr == 0) continue;
    std::string name = SymbolName(static_cast<uintptr_t>(addr));
    if (!name.empty()) out += base::Sprintf("%#x %s\n", addr, name);
  }
  return Text(200, out);
}

}  // namespace tarnix::tracing
