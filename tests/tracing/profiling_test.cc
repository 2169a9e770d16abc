/*
 * Tests profiling from its environment settings to the served profiles, plus the pprof converters
 * and the polling remote sampler. Settings come from an injected lookup instead of the process
 * environment, and log output goes to a capturing logger whose lines are then compared. The
 * endpoint tests start a profiler on a free port, query it over HTTP with curl and stop it at the
 * end. The converter tests feed hand-built legacy profiles and parse the resulting protobuf.
 */
#include "tracing/profiling.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "perftools/profiles/profile.pb.h"
#include "tracing/capture_logger.h"
#include "tracing/pprof.h"
#include "tracing/samplers.h"

namespace tarnix::tracing {
namespace {

using testing::CaptureLogger;

constexpr char kPlugin[] = "orvella-tarnix-datasource";

// The map is moved into the returned lambda, so the lookup stays valid after the caller's map is
// gone. An unset name gives nullopt, which differs from a variable set to an empty string.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct Fetched {
  // Stays 0 when the transfer itself fails, so a connection error can't be mistaken for an HTTP
  // status.
  long status = 0;
  std::string body;
  std::string content_type;
};

// Curl write callback. It may run several times per response, hence the append, and curl treats a
// return value other than s * n as a failed transfer.
size_t Append(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}

// Performs one blocking request against the local port. A non-empty post turns it into a POST;
// otherwise it is a GET.
Fetched Fetch(int port, const std::string& path, const std::string& post = "") {
  Fetched f;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
  // Curl keeps this pointer without copying the data, so post must stay alive until
  // curl_easy_perform returns.
  if (!post.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.c_str());
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
    char* ct = nullptr;
    // The string belongs to the curl handle and dies with it, so it is copied before the cleanup
    // below.
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) f.content_type = ct;
  }
  curl_easy_cleanup(c);
  return f;
}

TEST(ProfilingConfig, VariableCases) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool enabled;
    std::string port;
    int64_t block;
    std::vector<std::string> messages;
  };
  const std::string kOld =
      "Use of OV_PLUGINS_PROFILER environment variable is deprecated and won't be supported in "
      "the future. Please use OV_PLUGIN_PROFILING_ENABLED instead.";
  const std::string kOldPort =
      "Use of OV_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be supported "
      "in the future. Please use OV_PLUGIN_PROFILING_PORT instead.";
  // The switch is matched exactly: "TRUE" leaves profiling off. The deprecated variables take
  // precedence over the new ones, so with old port 7000 and new port 8000 the result is 7000 plus
  // a deprecation message. A block rate that isn't an integer is logged and read as 0, without
  // turning profiling off.
  const Case cases[] = {
      {{}, false, "6060", 0, {}},
      {{{"OV_PLUGIN_PROFILING_ENABLED", "TRUE"}}, false, "6060", 0, {}},
      {{{"OV_PLUGIN_PROFILING_ENABLED", "true"}}, true, "6060", 0, {}},
      // The old switch naming another plugin wins over the new one.
      {{{"OV_PLUGINS_PROFILER", "other-plugin"}, {"OV_PLUGIN_PROFILING_ENABLED", "true"}},
       false,
       "6060",
       0,
       {kOld}},
      {{{"OV_PLUGINS_PROFILER", kPlugin}}, true, "6060", 0, {kOld}},
      {{{"OV_PLUGIN_PROFILING_ENABLED", "true"},
        {"OV_PLUGINS_PROFILER_PORT", "7000"},
        {"OV_PLUGIN_PROFILING_PORT", "8000"}},
       true,
       "7000",
       0,
       {kOldPort}},
      {{{"OV_PLUGIN_PROFILING_ENABLED", "true"},
        {"OV_PLUGIN_PROFILING_PORT", "8000"},
        {"OV_PLUGIN_PROFILING_BLOCK_RATE", "5"}},
       true,
       "8000",
       5,
       {}},
      {{{"OV_PLUGIN_PROFILING_ENABLED", "true"}, {"OV_PLUGIN_PROFILING_BLOCK_RATE", "abc"}},
       true,
       "6060",
       0,
       {"Failed to parse environment variable as integer"}},
  };
  for (const Case& c : cases) {
    CaptureLogger logger;
    ProfilingConfig cfg = ReadProfilingConfig(kPlugin, Env(c.vars), logger);
    EXPECT_EQ(cfg.enabled, c.enabled);
    // Port and block rate are compared only for enabled configurations; the values listed in the
    // disabled rows are not checked.
    if (cfg.enabled) {
      EXPECT_EQ(cfg.port, c.port);
      EXPECT_EQ(cfg.block_rate, c.block);
    }
    // Comparing the whole list also catches extra messages and a wrong order, not just missing
    // ones.
    std::vector<std::string> messages;
    for (const auto& l : logger.Lines()) messages.push_back(l.message);
    EXPECT_EQ(messages, c.messages);
  }
}

TEST(Profiling, BadBlockRateLogsAndStillStarts) {
  auto logger = std::make_shared<CaptureLogger>();
  ProfilerOptions o;
  // Port 0 asks for a free port, so parallel runs don't collide. The log still reports the
  // configured "0", while profiler->port() gives the port to connect to.
  o.env = Env({{"OV_PLUGIN_PROFILING_ENABLED", "true"},
               {"OV_PLUGIN_PROFILING_PORT", "0"},
               {"OV_PLUGIN_PROFILING_BLOCK_RATE", "abc"},
               {"OV_PLUGIN_PROFILING_MUTEX_RATE", "3"}});
  o.logger = logger;
  auto profiler = SetupProfiler(kPlugin, o);
  ASSERT_NE(profiler, nullptr);
  auto lines = logger->Lines();
  // Exactly two lines in this order: the parse error, then the start message that shows the block
  // rate as 0 and the valid mutex rate as 3.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::kError);
  EXPECT_EQ(lines[0].Arg("envVar"), "OV_PLUGIN_PROFILING_BLOCK_RATE");
  EXPECT_EQ(lines[0].Arg("error"), "parsing \"abc\": not an integer");
  EXPECT_EQ(lines[1].message, "Profiling enabled");
  EXPECT_EQ(lines[1].Arg("port"), "0");
  EXPECT_EQ(lines[1].Arg("blockProfileRate"), "0");
  EXPECT_EQ(lines[1].Arg("mutexProfileRate"), "3");

  Fetched index = Fetch(profiler->port(), "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("profile?seconds=30"), std::string::npos);
  // These endpoints must answer 501 with an explanation, unlike an unknown path, which gives 404.
  for (const char* path :
       {"/debug/pprof/trace", "/debug/pprof/delta_block", "/debug/pprof/delta_mutex"}) {
    Fetched f = Fetch(profiler->port(), path);
    EXPECT_EQ(f.status, 501) << path;
    EXPECT_NE(f.body.find("not supported"), std::string::npos) << path;
  }
  EXPECT_EQ(Fetch(profiler->port(), "/elsewhere").status, 404);
  Fetched cmdline = Fetch(profiler->port(), "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  // The command line holds the program name, so this check depends on the test binary being called
  // profiling_test.
  EXPECT_NE(cmdline.body.find("profiling_test"), std::string::npos);
  // curl_easy_init lives in a shared library: its dynamic symbol names it.
  char addr[32];
  // The "#" flag adds the 0x prefix, giving the same spelling the reply is compared with.
  std::snprintf(addr, sizeof addr, "%#lx", reinterpret_cast<unsigned long>(&curl_easy_init));
  // The address is posted with an offset of 0x1, yet the reply must list the bare address next to
  // the symbol.
  Fetched sym = Fetch(profiler->port(), "/debug/pprof/symbol", std::string(addr) + "+0x1");
  EXPECT_EQ(sym.body, "num_symbols: 1\n" + std::string(addr) + " curl_easy_init\n");
  profiler->Stop();
}

// The deprecated switch names another plugin and so overrides the new one: no profiler is returned
// and the deprecation warning is the only log line.
TEST(Profiling, OffStartsNothing) {
  auto logger = std::make_shared<CaptureLogger>();
  ProfilerOptions o;
  o.env = Env({{"OV_PLUGINS_PROFILER", "other"}, {"OV_PLUGIN_PROFILING_ENABLED", "true"}});
  o.logger = logger;
  EXPECT_EQ(SetupProfiler(kPlugin, o), nullptr);
  ASSERT_EQ(logger->Lines().size(), 1u);
  EXPECT_EQ(logger->Lines()[0].level, log::Level::kWarn);
}

// Keeps a CPU busy until stop is set, checking the flag once per 9999 square roots. The sum is
// returned so that the work has a visible result and can't be optimized away.
double Burn(std::atomic<bool>& stop) {
  double x = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 1; i < 10000; ++i) x += std::sqrt(static_cast<double>(i));
  }
  return x;
}

TEST(Profiling, CpuProfileIsGzippedPprof) {
  ProfilerOptions o;
  o.env = Env({{"OV_PLUGIN_PROFILING_ENABLED", "true"}, {"OV_PLUGIN_PROFILING_PORT", "0"}});
  o.logger = std::make_shared<CaptureLogger>();
  auto profiler = SetupProfiler(kPlugin, o);
  ASSERT_NE(profiler, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<double> sink{0};
  // The load must already be running while the profile is taken, since a CPU profile of an idle
  // process would have few or no samples.
  std::thread burner([&] { sink = Burn(stop); });
  Fetched f = Fetch(profiler->port(), "/debug/pprof/profile?seconds=1");
  // The thread is stopped and joined before the first ASSERT after it: a failing ASSERT returns
  // from the test, and destroying a joinable std::thread terminates the process.
  stop = true;
  burner.join();
  ASSERT_EQ(f.status, 200);
  EXPECT_EQ(f.content_type, "application/octet-stream");
  ASSERT_GE(f.body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(f.body[0]), 0x1f);  // gzip magic
  EXPECT_EQ(static_cast<unsigned char>(f.body[1]), 0x8b);
  auto raw = Gunzip(f.body);
  ASSERT_TRUE(raw.ok());
  perftools::profiles::Profile p;
  ASSERT_TRUE(p.ParseFromString(*raw));
  ASSERT_EQ(p.sample_type_size(), 2);
  // The pprof format requires entry 0 of the string table to be empty; the other strings are
  // referred to by index.
  EXPECT_EQ(p.string_table(0), "");
  EXPECT_EQ(p.string_table(p.sample_type(0).type()), "samples");
  EXPECT_EQ(p.string_table(p.sample_type(1).type()), "cpu");
  EXPECT_EQ(p.string_table(p.sample_type(1).unit()), "nanoseconds");
  EXPECT_GT(p.period(), 0);
  // One second was requested; the bound of half a second leaves room for timing differences.
  EXPECT_GT(p.duration_nanos(), 500000000);
  EXPECT_GT(p.sample_size(), 0);
  EXPECT_GT(p.mapping_size(), 0);
  // Every location a sample names exists.
  std::set<uint64_t> ids;
  for (const auto& l : p.location()) ids.insert(l.id());
  for (const auto& s : p.sample())
    for (uint64_t id : s.location_id()) EXPECT_TRUE(ids.count(id));
  profiler->Stop();
}

TEST(Pprof, HeapSampleConversion) {
  char text[512];
  // A legacy text heap profile with one sample: 2 objects, 1024 bytes in total, sampling rate
  // 524288. Both stack addresses point inside curl_easy_init, a function whose name can be looked
  // up at run time.
  std::snprintf(text, sizeof text,
                "heap profile:    2:   1024 [     2:   1024] @ heap_v2/524288\n"
                "     2:   1024 [     2:   1024] @ %#lx %#lx\n"
                "\nMAPPED_LIBRARIES:\n",
                reinterpret_cast<unsigned long>(&curl_easy_init) + 4,
                reinterpret_cast<unsigned long>(&curl_easy_init) + 8);
  auto raw = HeapSampleToPprof(text, 1);
  ASSERT_TRUE(raw.ok());
  perftools::profiles::Profile p;
  ASSERT_TRUE(p.ParseFromString(*raw));
  ASSERT_EQ(p.sample_size(), 1);
  // Both addresses stay separate locations although they lie in the same function.
  EXPECT_EQ(p.sample(0).location_id_size(), 2);
  // Unsampled: 2 objects of 512 bytes at rate 512 KiB stand for about 2049 objects.
  EXPECT_NEAR(static_cast<double>(p.sample(0).value(0)), 2049, 2);
  EXPECT_EQ(p.string_table(p.function(0).name()), "curl_easy_init");
  EXPECT_FALSE(HeapSampleToPprof("garbage", 1).ok());
}

TEST(Pprof, CpuLegacyFormatErrors) {
  EXPECT_FALSE(CpuProfileToPprof("", 0, 0).ok());
  // The first five words are the header, with the sampling period of 10000 microseconds in the
  // fourth. Then comes one record: count 2, depth 1, address 0x1234.
  std::vector<uintptr_t> words = {0, 3, 0, 10000, 0, 2, 1, 0x1234};  // no trailer
  EXPECT_FALSE(CpuProfileToPprof(std::string_view(reinterpret_cast<const char*>(words.data()),
                                                  words.size() * sizeof(uintptr_t)),
                                 0, 0)
                   .ok());
  // The words 0, 1, 0 end the record list; with them the same data is accepted.
  words.insert(words.end(), {0, 1, 0});
  auto ok = CpuProfileToPprof(std::string_view(reinterpret_cast<const char*>(words.data()),
                                               words.size() * sizeof(uintptr_t)),
                              0, 0);
  ASSERT_TRUE(ok.ok());
  perftools::profiles::Profile p;
  ASSERT_TRUE(p.ParseFromString(*ok));
  ASSERT_EQ(p.sample_size(), 1);
  EXPECT_EQ(p.sample(0).value(0), 2);
  // CPU time is count times period, converted to nanoseconds: 2 * 10000 * 1000 = 20000000.
  EXPECT_EQ(p.sample(0).value(1), 2 * 10000 * 1000);
  EXPECT_EQ(p.location(0).address(), 0x1234u);
}

TEST(RemoteSampler, PollsSamplingServerOverHTTP) {
  std::atomic<int> hits{0};
  std::mutex mu;
  std::string seen_query;
  auto server = HTTPServer::Start("127.0.0.1", "0", [&](const HTTPRequest& req) {
    hits++;
    // The handler can run on a different thread from the test body, so seen_query is guarded by mu
    // on both sides.
    std::lock_guard<std::mutex> lock(mu);
    seen_query = req.QueryValue("service");
    HTTPResponse r;
    r.content_type = "application/json";
    r.body = R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.75}})";
    return r;
  });
  ASSERT_TRUE(server.ok());
  RemoteSamplerOptions o;
  o.service_name = "orvella-plugin";
  o.url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/sampling";
  o.initial_sampler = TraceIDRatioBasedSampler(0.5);
  // A short interval makes the sampler replace its initial ratio of 0.5 soon after it starts.
  o.polling_interval = std::chrono::milliseconds(20);
  RemoteSampler s(o);
  // Waits for the polled ratio to appear, at most 500 * 10 ms, or about 5 seconds, and leaves
  // early once it does.
  for (int i = 0; i < 500 && s.Description().find("0.75") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s.Description(), "JaegerRemoteSampler{TraceIDRatioBased{0.75}}");
  s.Shutdown();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen_query, "orvella-plugin");
}

}  // namespace
}  // namespace tarnix::tracing
