// The parser and printer against the Prometheus project's own PromQL grammar (npm
// @prometheus-io/lezer-promql under node), the syntax oracle for Prometheus 3 forms that the
// 2.42 server of the other oracle tests cannot judge:
//  - every plain line of corpus3.txt is accepted, prints stably, and both the line and its
//    printed form are read by the grammar without error nodes; every "bad: " line is refused;
//  - every expression of corpus.txt that the parser accepts prints to a text the grammar reads.
// Left out of the grammar check, because the parser keeps them for 2.x servers: calls of a
// function only older servers know (holt_winters, renamed in Prometheus 3), and selectors of a
// metric named offset written bare, which 2.42 reads and prints that way and the grammar reads
// as the keyword.
#include <gtest/gtest.h>

#include "common/lezer_promql.h"
#include "common/skip_or_fail.h"
#include "promql/corpus.h"
#include "promql/parser.h"
#include "promql/printer.h"

namespace tarnix::promql {
namespace {

using tarnix::testing::LezerParse;
using testing::CorpusCase;
using testing::LoadCorpus;
using testing::Unescape;

bool KeptForOlderServers(const Expr& e) {
  bool found = false;
  Inspect(e, [&](const Expr& n, std::span<const Expr* const>) {
    if (const auto* c = n.As<Call>(); c && c->func->older) found = true;
    if (const auto* vs = n.As<VectorSelector>(); vs && vs->name == "offset") found = true;
  });
  return found;
}

struct Checked {
  std::string text;
  std::string what;  // where it comes from, for the failure message
};

// Runs the grammar over every text and reports each one it does not read.
void ExpectGrammarReads(const std::vector<Checked>& items) {
  std::vector<std::string> texts;
  for (const Checked& c : items) texts.push_back(c.text);
  std::string error;
  auto verdicts = LezerParse(texts, &error);
  ASSERT_TRUE(verdicts.has_value()) << error;
  for (size_t i = 0; i < items.size(); i++) {
    EXPECT_TRUE((*verdicts)[i].ok) << items[i].what << ": grammar error at byte "
                                   << (*verdicts)[i].error_at << " of " << items[i].text;
  }
}

class LezerOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!tarnix::testing::HaveLezerPromql(&why)) TARNIX_SKIP_OR_FAIL(why);
  }
};

TEST_F(LezerOracleTest, Prometheus3CorpusIsReadByTheGrammar) {
  std::vector<CorpusCase> corpus = LoadCorpus(TARNIX_SOURCE_DIR "/tests/promql/corpus3.txt");
  std::vector<Checked> items;
  int good = 0, bad = 0;
  for (const CorpusCase& c : corpus) {
    std::string where = "corpus3.txt:" + std::to_string(c.line);
    if (c.text.rfind("bad: ", 0) == 0) {
      std::string text = c.text.substr(5);
      if (text.rfind("esc: ", 0) == 0) text = Unescape(text.substr(5));
      auto e = ParseExpr(text);
      EXPECT_FALSE(e.ok()) << where << ": accepted " << text << " as " << Print(**e);
      bad++;
      continue;
    }
    auto e = ParseExpr(c.text);
    ASSERT_TRUE(e.ok()) << where << ": " << e.error().Message();
    good++;
    std::string printed = Print(**e);
    auto again = ParseExpr(printed);
    ASSERT_TRUE(again.ok()) << where << ": " << printed << ": " << again.error().Message();
    EXPECT_EQ(Print(**again), printed) << where;
    items.push_back({c.text, where});
    items.push_back({printed, where + " printed"});
  }
  EXPECT_GT(good, 80);
  EXPECT_GE(bad, 30);
  ExpectGrammarReads(items);
}

TEST_F(LezerOracleTest, PrintedFormsOfTheClassicCorpusAreReadByTheGrammar) {
  std::vector<Checked> items;
  for (const CorpusCase& c : LoadCorpus()) {
    auto e = ParseExpr(c.text);
    if (!e.ok() || KeptForOlderServers(**e)) continue;
    items.push_back({Print(**e), "corpus.txt:" + std::to_string(c.line) + " printed"});
  }
  ASSERT_GT(items.size(), 300u);
  ExpectGrammarReads(items);
}

}  // namespace
}  // namespace tarnix::promql
