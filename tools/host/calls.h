// The host's calls as tarnix-host subcommands: `health` (Diagnostics/CheckHealth), `query`
// (Data/QueryData), `resource` (Resource/CallResource) and `metrics`
// (Diagnostics/CollectMetrics). A request is built from command-line options the way the
// dashboard host builds it (plugin context with the data source settings, secrets and host
// configuration; forwarded headers; queries with time range and limits), sent over the
// plugin's gRPC channel, and the reply is printed readably (statuses, errors, error sources,
// frames as tables) or, with --raw, exactly.
//
// Secret values (decrypted secure JSON, credentials in headers and host configuration) are
// never printed: echoes of a request show "[redacted]" in their place.
//
// The functions are meant for one controlling thread; they share no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "host/host_lib.h"

namespace tarnix::host {

// What the call options say, as given on the command line.
struct CallOptions {
  // Plugin context.
  std::string plugin_id = "orvella-tarnix-datasource";
  int64_t org_id = 1;
  std::string user_login = "admin";
  std::string user_agent = "Orvella/11.0.0 (linux; amd64)";
  // Data source settings.
  std::string url;
  int64_t ds_id = 1;
  std::string ds_uid = "tarnix-host";
  std::string ds_name = "tarnix-host";
  std::string basic_auth_user;  // non-empty: basic authentication on with this user
  std::string json_file;        // --json FILE
  std::string json_data;        // --json-data TEXT
  bool json_given = false;
  std::vector<std::string> options;       // --option KEY=VALUE (JSON options)
  std::string secure_file;                // --secure FILE
  std::vector<std::string> secret_texts;  // --secret KEY=VALUE
  std::vector<std::string> config_texts;  // --config KEY=VALUE
  std::vector<std::string> header_texts;  // --header NAME=VALUE
  bool from_alert = false;                // --from-alert
  std::string tenant_id;                  // --tenant-id: gRPC metadata
  // Queries.
  std::vector<std::string> exprs;  // PromQL expressions, one query each
  bool instant = false;
  std::string step;
  std::string legend;
  std::string from = "now-1h";
  std::string to = "now";
  int64_t max_data_points = 1000;
  int64_t interval_ms = -1;  // -1: the step, else the range / max data points (at least 1)
  std::vector<std::string> ref_ids;
  std::vector<std::string> query_jsons;
  std::string query_type;
  std::string format = "arrow";
  // Resource.
  std::string path;
  std::string method = "GET";
  std::string body;
  // Output.
  std::string output = "table";  // table, wide or json
  bool chart = false;
  std::string svg_file;          // --svg FILE: the series as an SVG line chart
  std::string har_file;          // --har FILE: ask for a HAR capture, write it there, summarise it
  bool collect_metrics = false;  // --collect-metrics: the plugin's metrics after the reply
  int chart_width = 72;
  int chart_height = 16;
  size_t rows = 20;
  bool raw = false;
  bool show_request = false;
};

// The call subcommands: "health", "query", "resource", "metrics".
bool IsCallCommand(const std::string& command);
// One line of help per call subcommand (name, text), for the usage text.
std::vector<std::pair<std::string, std::string>> CallCommandHelp();

// A request ready to send: the wire message in serialised form plus what printing needs.
struct PreparedCall {
  std::string command;
  std::string request_bytes;  // the serialised request message
  std::string request_text;   // its protobuf text form with secrets redacted
  std::vector<std::string> secret_keys;
  std::string tenant_id;  // sent as the "tenantid" metadata when not empty
  size_t rows = 20;
  bool raw = false;
  bool show_request = false;
  std::string output = "table";
  bool chart = false;
  std::string svg_file;
  std::string svg_title;
  std::string har_file;
  bool collect_metrics = false;
  int chart_width = 72;
  int chart_height = 16;
};

// Reads the files, checks the options and builds the request message. Errors are usage
// errors (exit status 2).
base::Result<PreparedCall> PrepareCall(const std::string& command, const CallOptions& options);

// Sends the call over the plugin's channel and prints the reply on `out` (failures on
// `err`). Exit status: 0 when the call succeeded and the reply reports success (every query
// without error; health OK; resource status below 400), else 1.
int RunCall(const PreparedCall& call, PluginProcess& plugin, std::chrono::milliseconds timeout,
            std::ostream& out, std::ostream& err);

// Parses a time option: RFC 3339 (2024-05-01T12:00:00Z, fractions and offsets allowed),
// "now", "now-1h" / "now+30m" (units ms, s, m, h, d, w; several may follow each other as in
// "now-1h30m"), or a number of milliseconds since the Unix epoch.
base::Result<base::Time> ParseTimeFlag(const std::string& text, base::Time now);

}  // namespace tarnix::host
