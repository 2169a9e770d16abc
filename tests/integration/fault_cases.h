// The fault list run against a started plugin: each case stands up a misbehaving loopback
// server (or none), sends one range query through the plugin, and checks that the query is
// answered with the expected error within its budget and that the plugin serves on. The host
// cancelling a call is measured at the server: the time from the cancel to the close of the
// outgoing connection. Shared by the fault test and the soak program; one controlling thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "integration/plugin_harness.h"

namespace tarnix::testing {

struct FaultOutcome {
  std::string name;
  std::string want;   // the text the error must contain
  std::string error;  // the error the query was answered with
  int status = 0;     // the query's status and error source
  std::string error_source;
  std::chrono::milliseconds elapsed{0};
  std::chrono::milliseconds budget{0};
  // For the cancel case: from the cancel to the close seen by the server (-1: never seen), and
  // requests that reached the server after the cancel.
  std::chrono::milliseconds stop_latency{-1};
  int64_t late_requests = 0;
  std::string serves_on;  // "" when a good query succeeded afterwards
  bool held = false;      // everything above as required
  std::string why;        // what did not hold
};

// Runs every fault case once against `plugin`; `good_url` is a server that answers well (for
// the serving-on check).
std::vector<FaultOutcome> RunFaultCases(PluginClient& plugin, const std::string& good_url);

// The outcomes as a text table.
std::string FaultTable(const std::vector<FaultOutcome>& outcomes);

}  // namespace tarnix::testing
