/*
 * Checks the text a metrics registry renders, first byte for byte against a golden string and then
 * by piping it to promtool. Populate fills a registry with counters, gauges and histograms, and
 * both tests render that same content through GatherText. A change to Populate therefore has to be
 * matched in kGolden, while the promtool test needs no edit. The remaining tests cover how single
 * numbers are formatted and what a vector without children renders.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

#include "common/skip_or_fail.h"
#include "metrics/metrics.h"
#include "metrics/registry.h"

namespace tarnix::metrics {
namespace {

TEST(FormatValue, GoTextForms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {2.5, "2.5"},
      {0.005, "0.005"},
      {131072, "131072"},
      {1048576, "1.048576e+06"},
      {8589934592.0, "8.589934592e+09"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& tc : cases) EXPECT_EQ(FormatValue(tc.v), tc.want) << tc.v;
}

// A registry with every metric type, labels needing escaping, and histograms.
void Populate(Registry& r) {
  Opts counter;
  counter.ns = "orvella";
  counter.subsystem = "plugin";
  counter.name = "request_total";
  counter.help = "The total amount of plugin requests";
  // Label values are passed in this declared order, status first, but the rendered text sorts
  // labels by name, so endpoint comes first in kGolden.
  auto requests = NewCounterVec(counter, {"status", "endpoint"});
  requests->WithLabelValues("ok", "queryData")->Add(3);
  requests->WithLabelValues("error", "queryData")->Inc();
  requests->WithLabelValues("ok", "callResource")->Inc();

  Opts gauge;
  gauge.name = "plugins_active_instances";
  // Help text escapes the backslash and the newline but leaves double quotes alone. Label values,
  // such as the path below, escape all three.
  gauge.help = "Help with a backslash \\ and a\nnewline and \"quotes\"";
  auto active = NewGauge(gauge);
  active->Set(-2.5);

  Opts odd;
  odd.name = "odd_values";
  odd.help = "Label values that need escaping";
  // A constant label is merged into every series of the vector and sorted along with the variable
  // ones, so zone follows path.
  odd.const_labels = {{"zone", "eu"}};
  auto escaped = NewGaugeVec(odd, {"path"});
  escaped->WithLabelValues("C:\\dir\n\"x\"")->Set(1);
  escaped->WithLabelValues("plain")->Set(std::numeric_limits<double>::infinity());

  HistogramOpts hist;
  hist.ns = "orvella";
  hist.name = "secure_socks_requests_duration";
  hist.help = "Duration of requests to the secure socks proxy";
  auto dial = NewHistogramVec(hist, {"code", "datasource", "datasource_type"});
  // No buckets are set, so the default bounds apply. 0.02 is first counted at le="0.025", 3 at
  // le="5", and 30 only at le="+Inf", which gives cumulative counts of 1, 2 and 3 and a sum of
  // 33.02.
  dial->WithLabelValues("0", "ds", "prometheus")->Observe(0.02);
  dial->WithLabelValues("0", "ds", "prometheus")->Observe(3);
  dial->WithLabelValues("0", "ds", "prometheus")->Observe(30);

  HistogramOpts sizes;
  sizes.name = "response_size_bytes";
  sizes.help = "sizes";
  // Gives the bounds 128, 256 and 512, so the single observation of 200 is counted from le="256"
  // upwards.
  sizes.buckets = ExponentialBuckets(128, 2, 3);
  // The native histogram settings leave no trace in the text format: kGolden has just the classic
  // buckets for this metric.
  sizes.native_histogram_bucket_factor = 1.1;
  sizes.native_histogram_max_bucket_number = 100;
  sizes.native_histogram_min_reset_duration = std::chrono::hours(1);
  auto size = NewHistogram(sizes);
  size->Observe(200);

  // The local handles end with this function, yet the values are rendered later, so the registry
  // has to keep the collectors alive itself.
  r.MustRegister(requests, active, escaped, dial, size);
  // The function is registered last but its family is rendered first, which shows that output
  // follows names and not registration order. Its value, 1e21, prints as 1e+21.
  r.MustRegister(NewCounterFunc(
      [] {
        Opts o;
        o.name = "func_total";
        o.help = "A counter read at collection";
        return o;
      }(),
      [] { return 1e21; }));
}

constexpr const char* kGolden = R"(# HELP func_total A counter read at collection
# TYPE func_total counter
func_total 1e+21
# HELP odd_values Label values that need escaping
# TYPE odd_values gauge
odd_values{path="C:\\dir\n\"x\"",zone="eu"} 1
odd_values{path="plain",zone="eu"} +Inf
# HELP orvella_plugin_request_total The total amount of plugin requests
# TYPE orvella_plugin_request_total counter
orvella_plugin_request_total{endpoint="callResource",status="ok"} 1
orvella_plugin_request_total{endpoint="queryData",status="error"} 1
orvella_plugin_request_total{endpoint="queryData",status="ok"} 3
# HELP orvella_secure_socks_requests_duration Duration of requests to the secure socks proxy
# TYPE orvella_secure_socks_requests_duration histogram
orvella_secure_socks_requests_duration_bucket{code="0",datasource="ds",datasource_type="prometheus",le="0.005"} 0
orvella_secure_socks_requests_duration_bucket{code="0",datasource="ds",datasource_type="prometheus",le="0.01"} 0
orvella_secure_socks_requests_duration_bucket{code="0",datasource="ds",datasource_type="prometheus",le="0.025"} 1
orvella_secure_socks_requests_duration_bucket{code="0",datasource="ds",datasource_type="prometheus",le="0.05"} 1
orvella_secure_socks_requests_duration_bucket{code="0",datasource="ds",datasource_type="prometheus",le="0.1"} 1
orvella_secure_socks_requests_duration_bucket{code="0",datasource="ds",datasource_type="prometheus",le="0.25"} 1
orvella_secure_socks_requests_duration_bucket{code="0",datasource="ds",datasource_type="prometheus",le="0.5"} 1
orvella_secure_socks_requests_duration_bucket{code="0",datasource="ds",datasource_type="prometheus",le="1"} 1
orvella_secure_socks_requests_duration_bucket{code="0",datasource="ds",datasource_type="prometheus",le="2.5"} 1
orvella_secure_socks_requests_duration_bucket{code="0",datasource="ds",datasource_type="prometheus",le="5"} 2
orvella_secure_socks_requests_duration_bucket{code="0",datasource="ds",datasource_type="prometheus",le="10"} 2
orvella_secure_socks_requests_duration_bucket{code="0",datasource="ds",datasource_type="prometheus",le="+Inf"} 3
orvella_secure_socks_requests_duration_sum{code="0",datasource="ds",datasource_type="prometheus"} 33.02
orvella_secure_socks_requests_duration_count{code="0",datasource="ds",datasource_type="prometheus"} 3
# HELP plugins_active_instances Help with a backslash \\ and a\nnewline and "quotes"
# TYPE plugins_active_instances gauge
plugins_active_instances -2.5
# HELP response_size_bytes sizes
# TYPE response_size_bytes histogram
response_size_bytes_bucket{le="128"} 0
response_size_bytes_bucket{le="256"} 1
response_size_bytes_bucket{le="512"} 1
response_size_bytes_bucket{le="+Inf"} 1
response_size_bytes_sum 200
response_size_bytes_count 1
)";

TEST(Exposition, GoldenText) {
  Registry r;
  Populate(r);
  auto text = r.GatherText();
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, kGolden);
}

// A vector with no children must not leave HELP or TYPE lines behind for a family without samples.
TEST(Exposition, EmptyVectorsAndEmptyRegistriesWriteNothing) {
  Registry r;
  Opts o;
  o.name = "unused_total";
  o.help = "h";
  r.MustRegister(NewCounterVec(o, {"a"}));
  auto text = r.GatherText();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "");
}

bool HavePromtool() { return ::access("/usr/bin/promtool", X_OK) == 0; }

// Runs `promtool check metrics` on `text`; returns its exit status and output.
std::pair<int, std::string> Promtool(const std::string& text) {
  // mkstemp replaces the X characters in place, so this must be a writable array. Afterwards it
  // holds the real file name that the command and the unlink use.
  char in_path[] = "/tmp/metrics-in-XXXXXX";
  int in_fd = ::mkstemp(in_path);
  EXPECT_GE(in_fd, 0);
  EXPECT_EQ(::write(in_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(in_fd);
  // A read-mode popen offers no way to feed the command, hence the input file. Standard error is
  // folded into standard output so that complaints reach the returned string.
  std::string cmd = std::string("/usr/bin/promtool check metrics < ") + in_path + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command and returns a wait status, not an exit code. It is decoded below,
  // with -1 standing for a command that did not exit normally.
  int status = ::pclose(p);
  ::unlink(in_path);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Exposition, PromtoolAcceptsTheText) {
  if (!HavePromtool()) TARNIX_SKIP_OR_FAIL("promtool not installed (Debian package prometheus)");
  Registry r;
  Populate(r);
  auto text = r.GatherText();
  ASSERT_TRUE(text.ok());
  auto [status, out] = Promtool(*text);
  EXPECT_EQ(status, 0) << out << "\n" << *text;
  // The output has to be empty as well, so a message printed alongside a zero exit status still
  // fails the test.
  EXPECT_EQ(out, "") << out;

  // The checker really parses: a broken text fails.
  auto [bad_status, bad_out] = Promtool("# TYPE x counter\nx{a=\"unterminated} 1\n");
  EXPECT_NE(bad_status, 0) << bad_out;
}

}  // namespace
}  // namespace tarnix::metrics
