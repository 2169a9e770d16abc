// The parser and printer against a real Prometheus 2.42 server over the corpus:
//  - the parser accepts exactly what the server accepts, with the same first error text;
//  - the printed text of an accepted expression is accepted by the server and evaluates to the
//    same result as the original, and printing is stable;
//  - the printed text equals the server's own printed form (rules API);
//  - the default (Prometheus 3) dialect accepts all of it and prints the same text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "common/prometheus_fixture.h"
#include "common/skip_or_fail.h"
#include "promql/corpus.h"
#include "promql/parser.h"
#include "promql/printer.h"
#include "promql/utf8.h"

namespace tarnix::promql {
namespace {

using nlohmann::json;
using tarnix::testing::HTTPGet;
using tarnix::testing::HTTPPostForm;
using tarnix::testing::PrometheusFixture;
using testing::CorpusCase;
using testing::LoadCorpus;

// The server of these tests is a Prometheus 2.42: the parser reads its dialect here.
const ParseOptions kServerDialect = ParseOptions::Prometheus2();

struct ServerReply {
  bool parsed = false;  // false: the server reported a parse error
  std::string error;    // the parse error's first line, or an evaluation error
  json data;            // the result of a successful evaluation, normalised
};

// Sorts the series of vector and matrix results so that results compare as sets.
json Normalise(json data) {
  if (data.contains("result") && data["result"].is_array()) {
    auto& r = data["result"];
    std::sort(r.begin(), r.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
  }
  return data;
}

ServerReply Query(const PrometheusFixture& prom, const std::string& expr, int64_t time) {
  ServerReply reply;
  auto resp = HTTPPostForm(prom.base_url() + "/api/v1/query",
                           {{"query", expr}, {"time", std::to_string(time)}});
  if (!resp.ok()) {
    ADD_FAILURE() << "query failed: " << resp.error().Message();
    return reply;
  }
  json j = json::parse(resp->body, nullptr, false);
  if (j.is_discarded()) {
    ADD_FAILURE() << "bad reply: " << resp->body;
    return reply;
  }
  if (j.value("status", "") == "success") {
    reply.parsed = true;
    reply.data = Normalise(j["data"]);
    return reply;
  }
  std::string error = j.value("error", "");
  if (j.value("errorType", "") == "bad_data" && error.find("parse error") != std::string::npos) {
    const std::string prefix = "invalid parameter \"query\": ";
    if (error.rfind(prefix, 0) == 0) error = error.substr(prefix.size());
    reply.error = error.substr(0, error.find('\n'));
    return reply;
  }
  reply.parsed = true;
  reply.error = j.value("errorType", "") + ": " + error;
  return reply;
}

std::string Show(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// What the server's JSON encoder makes of a text: each invalid UTF-8 byte becomes U+FFFD.
std::string AsJSONText(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    int w = 0;
    int32_t r = DecodeRune(std::string_view(s).substr(i), &w);
    if (r == kRuneError && w == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, i, w);
    }
    i += w;
  }
  return out;
}

class PromqlOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    prom_ = tarnix::testing::SharedPrometheus(&error);
    if (prom_ == nullptr) TARNIX_SKIP_OR_FAIL("no Prometheus server: " << error);
  }
  int64_t EvalTime() const { return prom_->data_start() + 3600; }
  PrometheusFixture* prom_ = nullptr;
};

TEST_F(PromqlOracleTest, AcceptsWhatTheServerAcceptsAndPrintsEquivalentText) {
  std::vector<CorpusCase> corpus = LoadCorpus();
  ASSERT_GT(corpus.size(), 300u);
  // The data is there, so that equal results mean something.
  ServerReply probe = Query(*prom_, "sum by (job) (rate(http_requests_total[5m]))", EvalTime());
  ASSERT_EQ(probe.data["result"].size(), 2u) << probe.data.dump();
  int accepted = 0;
  for (const CorpusCase& c : corpus) {
    SCOPED_TRACE("corpus line " + std::to_string(c.line) + ": " + Show(c.text));
    ServerReply server = Query(*prom_, c.text, EvalTime());
    auto ours = ParseExpr(c.text, kServerDialect);
    ASSERT_EQ(ours.ok(), server.parsed)
        << (ours.ok() ? Print(**ours) : ours.error().Message()) << " / server: " << server.error;
    if (!ours.ok()) {
      EXPECT_EQ(AsJSONText(ours.error().Message()), server.error);
      continue;
    }
    accepted++;
    std::string printed = Print(**ours);
    // The Prometheus 3 dialect reads the same tree: 2.x servers keep receiving 2.x text.
    auto p3 = ParseExpr(c.text);
    ASSERT_TRUE(p3.ok()) << p3.error().Message();
    EXPECT_EQ(Print(**p3), printed);
    // Stable: the printed text parses to a tree that prints the same.
    auto again = ParseExpr(printed, kServerDialect);
    ASSERT_TRUE(again.ok()) << printed << ": " << again.error().Message();
    EXPECT_EQ(Print(**again), printed);
    // Same meaning: the server accepts the printed text and gets the same result.
    ServerReply reprinted = Query(*prom_, printed, EvalTime());
    ASSERT_TRUE(reprinted.parsed) << printed << ": " << reprinted.error;
    EXPECT_EQ(reprinted.error, server.error) << printed;
    EXPECT_EQ(reprinted.data, server.data) << printed;
  }
  EXPECT_GT(accepted, 300);
}

// Whether the text can go into a YAML rule file unchanged (valid UTF-8 without control
// characters other than tab and newline).
bool YamlSafe(const std::string& s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
  }
  auto j = json(s);
  try {
    (void)j.dump();
  } catch (const json::exception&) {
    return false;
  }
  return true;
}

// The printed form of a tree with Prometheus's own omission: an empty ignoring () is left out
// together with its group_left/group_right (this printer keeps them, see printer.cc).
bool HasGroupedEmptyIgnoring(const Expr& e) {
  bool found = false;
  Inspect(e, [&](const Expr& n, std::span<const Expr* const>) {
    if (const auto* b = n.As<BinaryExpr>()) {
      const auto& vm = b->vector_matching;
      if (vm && !vm->on && vm->matching_labels.empty() &&
          (vm->card == VectorMatchCardinality::kManyToOne ||
           vm->card == VectorMatchCardinality::kOneToMany)) {
        found = true;
      }
    }
  });
  return found;
}

std::string WithoutGroupedEmptyIgnoring(ExprPtr e) {
  Inspect(*e, [&](Expr& n, std::span<Expr* const>) {
    if (auto* b = n.As<BinaryExpr>()) {
      auto& vm = b->vector_matching;
      if (vm && !vm->on && vm->matching_labels.empty()) {
        vm->card = VectorMatchCardinality::kOneToOne;
        vm->include.clear();
      }
    }
  });
  return Print(*e);
}

// Prometheus prints a +Inf literal on the left of ^ as "+Inf", which reads back as a unary
// plus over the power; this printer writes "Inf" there (see printer.cc).
bool HasInfPowerBase(const Expr& e) {
  bool found = false;
  Inspect(e, [&](const Expr& n, std::span<const Expr* const>) {
    if (const auto* b = n.As<BinaryExpr>(); b && b->op == BinaryOp::kPow) {
      const auto* l = b->lhs->As<NumberLiteral>();
      if (l && std::isinf(l->value) && l->value > 0) found = true;
    }
  });
  return found;
}

// Our text with "Inf ^" written as Prometheus writes it.
std::string WithPlusInfPowerBase(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    bool word_start = i == 0 || !(std::isalnum(static_cast<unsigned char>(s[i - 1])) ||
                                  s[i - 1] == '_' || s[i - 1] == ':');
    if (word_start && s.compare(i, 5, "Inf ^") == 0) out.push_back('+');
    out.push_back(s[i]);
  }
  return out;
}

TEST(PromqlRulesOracleTest, PrintsWhatTheServerPrints) {
  std::vector<CorpusCase> corpus = LoadCorpus();
  std::vector<std::pair<const CorpusCase*, std::string>> cases;
  std::string rules = "groups:\n- name: corpus\n  interval: 1h\n  rules:\n";
  std::set<std::string> seen;
  for (const CorpusCase& c : corpus) {
    auto e = ParseExpr(c.text, kServerDialect);
    if (!e.ok() || !YamlSafe(c.text) || !seen.insert(c.text).second) continue;
    bool inf_power = HasInfPowerBase(**e);
    std::string expected =
        HasGroupedEmptyIgnoring(**e) ? WithoutGroupedEmptyIgnoring(std::move(*e)) : Print(**e);
    if (inf_power) expected = WithPlusInfPowerBase(expected);
    rules += "  - record: r" + std::to_string(cases.size()) + "\n";
    rules += "    expr: " + json(c.text).dump(-1, ' ', false) + "\n";
    cases.emplace_back(&c, expected);
  }
  ASSERT_GT(cases.size(), 300u);
  tarnix::testing::PrometheusOptions options;
  options.openmetrics = "# TYPE up gauge\nup 1 1767225600\n# EOF\n";
  options.rule_files.push_back(rules);
  auto prom = PrometheusFixture::Start(options);
  if (!prom.ok()) TARNIX_SKIP_OR_FAIL("no Prometheus server: " << prom.error().Message());
  auto resp = HTTPGet((*prom)->base_url() + "/api/v1/rules");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  json j = json::parse(resp->body);
  ASSERT_EQ(j["data"]["groups"].size(), 1u) << resp->body.substr(0, 2000) << (*prom)->Log();
  const json& got = j["data"]["groups"][0]["rules"];
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE("corpus line " + std::to_string(cases[i].first->line) + ": " +
                 Show(cases[i].first->text));
    EXPECT_EQ(got[i]["query"].get<std::string>(), cases[i].second);
  }
}

}  // namespace
}  // namespace tarnix::promql
