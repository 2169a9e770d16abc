// The Prometheus project's PromQL grammar (npm @prometheus-io/lezer-promql, installed in
// tests/tools/node) as a syntax oracle for tests: LezerParse runs tests/tools/node/promql_check.mjs
// under node once for a list of expressions and tells, for each, whether its syntax tree is free
// of error nodes. Header-only; each call starts its own node process and is thread-safe.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tarnix::testing {

struct LezerVerdict {
  bool ok = false;
  int error_at = -1;  // byte offset of the first error node
};

// Whether node and the grammar package are there (false: *why says what is missing).
inline bool HaveLezerPromql(std::string* why) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    *why = "node is not installed";
    return false;
  }
  std::string pkg =
      std::string(TARNIX_SOURCE_DIR) + "/tests/tools/node/node_modules/@prometheus-io/lezer-promql";
  if (access(pkg.c_str(), F_OK) != 0) {
    *why = "@prometheus-io/lezer-promql is missing (scripts/install-deps.sh installs it)";
    return false;
  }
  return true;
}

// One verdict per expression, in order; nullopt (with *error set) when node fails.
inline std::optional<std::vector<LezerVerdict>> LezerParse(const std::vector<std::string>& exprs,
                                                           std::string* error) {
  char path[] = "/tmp/tarnix-lezer-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    *error = "mkstemp failed";
    return std::nullopt;
  }
  close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    // Invalid UTF-8 cannot go through JSON; such texts are replaced, and a test should not
    // send them.
    out << nlohmann::json(exprs).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string cmd = std::string("node ") + TARNIX_SOURCE_DIR +
                    "/tests/tools/node/promql_check.mjs " + path + " 2>&1";
  std::string reply;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) reply.append(buf, n);
    int rc = pclose(p);
    unlink(path);
    if (rc != 0) {
      *error = "promql_check.mjs failed: " + reply.substr(0, 2000);
      return std::nullopt;
    }
  } else {
    unlink(path);
    *error = "cannot start node";
    return std::nullopt;
  }
  nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
  if (!j.is_array() || j.size() != exprs.size()) {
    *error = "unexpected reply: " + reply.substr(0, 2000);
    return std::nullopt;
  }
  std::vector<LezerVerdict> out;
  for (const auto& v : j) out.push_back({v.value("ok", false), v.value("at", -1)});
  return out;
}

}  // namespace tarnix::testing
