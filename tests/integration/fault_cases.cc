/*
 * Runs a table of broken-server cases through one plugin, then a separate case in which the host
 * cancels a call. For each table entry a closure starts the server, one query is timed, the error
 * is taken from the reply, and the server is released before Finish judges the outcome. Finish
 * also queries the good server, so a fault that damages the plugin shows up in the case that
 * caused it. The cases run one after another against the same plugin, and FaultTable prints the
 * collected outcomes.
 */
#include "integration/fault_cases.h"

#include <grpcpp/client_context.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "httpclient/test_certs.h"
#include "httpclient/test_server.h"
#include "integration/fault_server.h"

namespace tarnix::testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The data source time-out of the fault cases, in seconds (the deadline of each query).
constexpr int kTimeoutSeconds = 2;
// Allowed beyond the deadline: the plugin's own work and scheduling on a loaded machine.
constexpr milliseconds kSlack{1500};
// Used for the configured limit and, times ten, for a body of 40960 bytes. The expected error text
// in the case table spells out 4096, so the two must change together.
constexpr int64_t kResponseLimit = 4096;

milliseconds Since(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t);
}

// One row of the table. `server` is a closure, not a running server, so nothing listens until the
// row's turn comes.
struct Case {
  std::string name;
  std::string want;
  // Starts the server (kept alive in `keep`) and returns the data source URL.
  std::function<std::string(std::shared_ptr<void>* keep)> server;
  std::map<std::string, std::string> config;
  // With the constant at 2 this is {"timeout":2}.
  std::string json_data = "{\"timeout\":" + std::to_string(kTimeoutSeconds) + "}";

  // Written out so that a brace list can leave out the config while json_data keeps its default.
  Case(std::string n, std::string w, std::function<std::string(std::shared_ptr<void>*)> s,
       std::map<std::string, std::string> c = {})
      : name(std::move(n)), want(std::move(w)), server(std::move(s)), config(std::move(c)) {}
};

// The fault and size are captured by value because the closure runs after this function has
// returned. The shared_ptr<void> remembers how to destroy a FaultServer, so resetting `keep` runs
// its destructor and thereby Stop.
std::function<std::string(std::shared_ptr<void>*)> Faulty(Fault f, int64_t body_size = 4096) {
  return [f, body_size](std::shared_ptr<void>* keep) {
    auto s = std::make_shared<FaultServer>(f, body_size);
    *keep = s;
    return s->url();
  };
}

// Judges an outcome whose error, times and source are already filled in. It overwrites `why` and
// `held`, so a caller with further checks must append them afterwards and work out `held` again.
void Finish(FaultOutcome& o, PluginClient& plugin, const std::string& good_url) {
  // The follow-up query is tried just when the process is alive; an empty result means it
  // succeeded.
  o.serves_on = plugin.Alive() ? plugin.ServesOn(good_url) : "the plugin ended";
  std::string why;
  if (o.error.find(o.want) == std::string::npos) {
    why += "error lacks \"" + o.want + "\"; ";
  }
  if (o.elapsed > o.budget) why += "over budget; ";
  // The cancel case is exempt by its name, which must stay equal to the one set in RunCancel.
  if (o.name != "host cancels the call" && o.error_source != "downstream") {
    why += "error source \"" + o.error_source + "\", not downstream; ";
  }
  if (!o.serves_on.empty()) why += "not serving on: " + o.serves_on + "; ";
  o.why = why;
  o.held = why.empty();
}

// Cancels a query while the server sits on it, and measures two delays from the cancel: until the
// host's call returns and until the server sees its connection close. Both have a budget of 100
// ms.
FaultOutcome RunCancel(PluginClient& plugin, const std::string& good_url) {
  FaultOutcome o;
  o.name = "host cancels the call";
  o.want = "CANCELLED";
  o.budget = milliseconds(100);
  FaultServer server(Fault::kNoAnswer);
  grpc::ClientContext ctx;
  pluginv2::QueryDataResponse res;
  grpc::Status st;
  // No data source time-out: only the host's cancel ends the call.
  auto req = QueryRequest(DataSourceContext(server.url(), "{}", 501), {RangeQuery("A", "up")});
  // The call blocks, so it needs a thread of its own. It writes `st` and `res` by reference, and
  // these may be read just after the join.
  std::thread call([&] { st = plugin.QueryData(req, &res, std::chrono::seconds(20), &ctx); });
  // Cancelling before the request has arrived would leave no outgoing connection to measure.
  bool arrived = server.WaitForRequests(1, std::chrono::seconds(10));
  std::this_thread::sleep_for(milliseconds(100));
  // The baseline for late requests: if it is 1 and the final count is 2, one request came after
  // the cancel.
  int64_t before = server.requests();
  Clock::time_point cancelled = Clock::now();
  ctx.TryCancel();
  call.join();
  o.elapsed = Since(cancelled);
  o.error = st.ok() ? FirstError(st, res) : std::string("CANCELLED ") + st.error_message();
  // Another failure code loses the "CANCELLED " prefix, so it does not pass as a cancel merely
  // because the call failed.
  if (!st.ok() && st.error_code() != grpc::StatusCode::CANCELLED) o.error = st.error_message();
  // If no close is seen in 2 s, stop_latency keeps its -1, which the check below treats as a
  // failure.
  if (server.WaitForPeerCloses(1, std::chrono::seconds(2))) {
    o.stop_latency = std::chrono::duration_cast<milliseconds>(server.PeerCloses()[0] - cancelled);
  }
  // Leaves time for a retry to reach the server and be counted.
  std::this_thread::sleep_for(milliseconds(300));
  o.late_requests = server.requests() - before;
  server.Stop();
  Finish(o, plugin, good_url);
  if (!arrived) o.why += "the request never reached the server; ";
  if (o.stop_latency < milliseconds(0) || o.stop_latency > o.budget) {
    o.why += "outgoing request not stopped within 100 ms; ";
  }
  if (o.late_requests != 0) o.why += "requests after the cancel; ";
  o.held = o.why.empty();
  return o;
}

}  // namespace

std::vector<FaultOutcome> RunFaultCases(PluginClient& plugin, const std::string& good_url) {
  // Each row gives a name, the text its error must contain and the server to start. The DNS row
  // starts none, as names under .invalid are reserved never to resolve. The trickle row has 1000
  // bytes at about one a second, far beyond the 2 s time-out.
  std::vector<Case> cases = {
      {"server killed mid-body", "unexpected EOF", Faulty(Fault::kKilledMidBody)},
      {"stall after headers", "context deadline exceeded (Client.Timeout",
       Faulty(Fault::kStallAfterHeaders)},
      {"stall after half the body", "context deadline exceeded (Client.Timeout",
       Faulty(Fault::kStallAfterHalfBody)},
      {"connection reset", "connection reset by peer", Faulty(Fault::kReset)},
      {"DNS failure", "no such host",
       [](std::shared_ptr<void>*) { return std::string("http://tarnix-soak.invalid:9090"); }},
      {"TLS: self-signed server", "certificate",
       [](std::shared_ptr<void>* keep) {
         // A server certificate for 127.0.0.1 from a CA the plugin does not trust.
         auto ca = std::make_shared<TestCa>("Untrusted Soak CA");
         Pem leaf = ca->Issue("127.0.0.1", {"IP:127.0.0.1"}, false);
         ServerTLS tls{leaf.cert, leaf.key, ""};
         auto s = std::make_shared<TestServer>(
             [](const ServerRequest& r) {
               Reply reply;
               reply.headers = {{"Content-Type", "application/json"}};
               reply.body = CannedReply(r.path);
               return reply;
             },
             &tls);
         *keep = std::make_shared<std::pair<std::shared_ptr<TestCa>, std::shared_ptr<TestServer>>>(
             ca, s);
         // From here `keep` holds both the CA and the server, so they outlive this closure until
         // the case resets it.
         return s->url();
       }},
      {"reply of 10x the response limit",
       "response limit is set to: 4096",
       Faulty(Fault::kOversized, 10 * kResponseLimit),
       {{"OV_RESPONSE_LIMIT", std::to_string(kResponseLimit)}}},
      {"reply that never ends", "context deadline exceeded (Client.Timeout",
       Faulty(Fault::kNeverEnding)},
      {"slow server at 1 byte/s", "context deadline exceeded (Client.Timeout",
       Faulty(Fault::kTrickle, 1000)},
  };
  std::vector<FaultOutcome> out;
  // Incremented before use, so the nine rows get ids 401 to 409, clear of the 501 of the cancel
  // case.
  int64_t id = 400;
  for (const Case& c : cases) {
    FaultOutcome o;
    o.name = c.name;
    o.want = c.want;
    // 2 s plus 1500 ms of slack gives 3500 ms.
    o.budget = std::chrono::seconds(kTimeoutSeconds) + kSlack;
    std::shared_ptr<void> keep;
    std::string url = c.server(&keep);
    auto req = QueryRequest(DataSourceContext(url, c.json_data, ++id, {}, c.config),
                            {RangeQuery("A", "up")});
    pluginv2::QueryDataResponse res;
    Clock::time_point start = Clock::now();
    // The 20 s limit here is well above the data source time-out, so that the latter is what ends
    // a stalled query.
    grpc::Status st = plugin.QueryData(req, &res, std::chrono::seconds(20));
    o.elapsed = Since(start);
    o.error = FirstError(st, res);
    // Without a response for "A" the source stays empty, and Finish reports it as not downstream.
    if (res.responses().count("A") != 0) {
      o.status = res.responses().at("A").status();
      o.error_source = res.responses().at("A").errorsource();
    }
    // Comes after the time is taken, so that stopping the server does not count as answer time.
    keep.reset();  // stops the server
    Finish(o, plugin, good_url);
    out.push_back(std::move(o));
  }
  out.push_back(RunCancel(plugin, good_url));
  return out;
}

std::string FaultTable(const std::vector<FaultOutcome>& outcomes) {
  std::string t;
  char line[1024];
  std::snprintf(line, sizeof(line), "%-32s %-5s %9s %9s %6s %-10s  %s\n", "fault", "held",
                "answer ms", "budget ms", "status", "source", "error (first 80 characters)");
  t += line;
  for (const FaultOutcome& o : outcomes) {
    std::string err = o.error.substr(0, 80);
    // Line breaks in an error would split its table row.
    for (char& c : err) {
      if (c == '\n') c = ' ';
    }
    std::string answered = std::to_string(o.elapsed.count());
    // The cancel case prints both delays, such as "12/35", or "12/-1" when no close was seen.
    if (o.stop_latency.count() >= 0 || o.name == "host cancels the call") {
      answered = std::to_string(o.elapsed.count()) + "/" + std::to_string(o.stop_latency.count());
    }
    std::snprintf(line, sizeof(line), "%-32s %-5s %9s %9lld %6d %-10s  %s\n", o.name.c_str(),
                  o.held ? "yes" : "NO", answered.c_str(), static_cast<long long>(o.budget.count()),
                  o.status, o.error_source.c_str(), err.c_str());
    t += line;
    if (!o.held) t += "    did not hold: " + o.why + "\n";
  }
  t += "(cancel: host-side answer ms / ms from the cancel to the close seen at the server)\n";
  return t;
}

}  // namespace tarnix::testing
