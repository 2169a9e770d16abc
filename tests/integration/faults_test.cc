// Each fault of the list once, through the shipped plugin: every query is answered with the
// right error within its deadline, the host's cancel stops the outgoing request within 100 ms
// (measured at the server), and the plugin serves on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "common/skip_or_fail.h"
#include "integration/canned_server.h"
#include "integration/fault_cases.h"

namespace tarnix::testing {
namespace {

TEST(FaultsTest, EachFaultIsAnsweredInTimeAndThePluginServesOn) {
  if (::access(ShippedPluginPath().c_str(), X_OK) != 0) {
    TARNIX_SKIP_OR_FAIL("not built: " << ShippedPluginPath());
  }
  CannedServer good(1);
  auto plugin = PluginClient::Start();
  ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
  ASSERT_EQ((*plugin)->ServesOn(good.url()), "");
  // What one more data source instance holds open (its client's pooled descriptors), to tell
  // instances from leaks below.
  ProcessFigures before = ReadProcessFigures((*plugin)->pid());
  constexpr int kInstances = 10;
  for (int i = 0; i < kInstances; ++i) {
    pluginv2::QueryDataResponse res;
    grpc::Status st = (*plugin)->QueryData(
        QueryRequest(DataSourceContext(good.url(), "{}", 2000 + i), {RangeQuery("A", "up")}), &res,
        std::chrono::seconds(10));
    ASSERT_EQ(FirstError(st, res), "");
  }
  ProcessFigures with_instances = ReadProcessFigures((*plugin)->pid());
  const int64_t per_instance = (with_instances.fds - before.fds + kInstances - 1) / kInstances;

  std::vector<FaultOutcome> outcomes = RunFaultCases(**plugin, good.url());
  std::printf("%s", FaultTable(outcomes).c_str());
  for (const FaultOutcome& o : outcomes) {
    SCOPED_TRACE(o.name);
    EXPECT_TRUE(o.held) << o.why << " error: " << o.error;
  }
  // Nothing of the faults stays behind but the instances of their data sources (one each).
  ProcessFigures after = ReadProcessFigures((*plugin)->pid());
  const int64_t allowed = with_instances.fds + per_instance * static_cast<int64_t>(outcomes.size());
  EXPECT_LE(after.fds, allowed) << "before " << with_instances.fds << ", after " << after.fds
                                << ", " << per_instance << " per instance";
}

}  // namespace
}  // namespace tarnix::testing
