/*
 * Pins down how the JSON of a panel query is decoded into a QueryModel and written back. The
 * decoding tests separate what is tolerated (odd formats, unknown keys, other letter case, null)
 * from type mismatches, which must fail. The writing tests fix the exact text, including key order
 * and which values are left out, and the last one feeds that text through the decoder again to tie
 * both directions together.
 */
#include "prometheus/models/model.h"

#include <gtest/gtest.h>

namespace tarnix::prometheus::models {
namespace {

using base::JSON;

// An unusable format falls back to "time_series" instead of failing. Names must match exactly, so
// "Table" falls back, while the integers 2 and 3 select table and heatmap. 2.5 is not truncated to
// 2 and also falls back.
TEST(PromQueryFormatTest, DecodingNeverFails) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {R"("table")", "table"},
      {R"("heatmap")", "heatmap"},
      {R"("time_series")", "time_series"},
      {R"("Table")", "time_series"},
      {R"("")", "time_series"},
      {"2", "table"},
      {"3", "heatmap"},
      {"1", "time_series"},
      {"2.5", "time_series"},
      {"true", "time_series"},
      {"null", "time_series"},
      {"[2]", "time_series"},
      {R"({"a":1})", "time_series"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodePromQueryFormat(JSON::parse(c.json)), c.want) << c.json;
    // The same value inside a whole query must not make the query fail either.
    base::Result<QueryModel> m = DecodeQueryModel(std::string(R"({"format":)") + c.json + "}");
    ASSERT_TRUE(m.ok()) << c.json;
  }
  // The fallback applies to a format that is present; without the key the field stays empty.
  EXPECT_EQ(DecodeQueryModel("{}")->format, "");
}

// Uses a value different from the default for the checked keys, so that a key that is not read
// shows up. Some inputs are deliberately of a second accepted shape: maxDataPoints is a numeric
// string and datasource a bare string. The unknown nested key must be ignored.
TEST(QueryModelTest, DecodesEveryKey) {
  base::Result<QueryModel> m = DecodeQueryModel(R"({
    "expr": "up", "format": "table", "range": true, "instant": true, "exemplar": true,
    "editorMode": "code", "intervalFactor": 3, "legendFormat": "{{job}}",
    "scopes": [{"title": "t", "defaultPath": ["a", "b"],
                "filters": [{"key": "env", "value": "prod", "operator": "equals"}]}],
    "adhocFilters": [{"key": "pod", "value": "", "values": ["a", "b"], "operator": "one-of"}],
    "groupByKeys": ["job"], "refId": "B", "maxDataPoints": "500", "intervalMs": 1500.5,
    "datasource": "abc", "hide": true, "utcOffsetSec": -3600, "interval": "1m",
    "unknownKey": {"nested": [1, 2]}})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->expr, "up");
  EXPECT_EQ(m->format, "table");
  EXPECT_TRUE(m->range && m->instant && m->exemplar && m->common.hide);
  EXPECT_EQ(m->editor_mode, "code");
  EXPECT_EQ(m->interval_factor, 3);
  EXPECT_EQ(m->legend_format, "{{job}}");
  ASSERT_EQ(m->scopes.size(), 1u);
  EXPECT_EQ(m->scopes[0].title, "t");
  EXPECT_EQ(m->scopes[0].default_path, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m->scopes[0].filters, (std::vector<ScopeFilter>{{"env", "prod", {}, "equals"}}));
  EXPECT_EQ(m->adhoc_filters, (std::vector<ScopeFilter>{{"pod", "", {"a", "b"}, "one-of"}}));
  EXPECT_EQ(m->group_by_keys, std::vector<std::string>{"job"});
  EXPECT_EQ(m->common.ref_id, "B");
  EXPECT_EQ(m->common.max_data_points, 500);
  // intervalMs keeps its fraction in the model; turning it into whole milliseconds is left to
  // later steps.
  EXPECT_EQ(m->common.interval_ms, 1500.5);
  ASSERT_TRUE(m->common.datasource.has_value());
  // A bare string datasource is taken as the uid and leaves the type empty.
  EXPECT_EQ(m->common.datasource->uid, "abc");
  EXPECT_EQ(m->common.datasource->type, "");
  EXPECT_EQ(m->utc_offset_sec, -3600);
  EXPECT_EQ(m->interval, "1m");
}

TEST(QueryModelTest, LenientDecoding) {
  // Keys match without regard to case when there is no exact key; null leaves the default.
  base::Result<QueryModel> m =
      DecodeQueryModel(R"({"EXPR":"up","Range":true,"legendFormat":null,"groupByKeys":null})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->expr, "up");
  EXPECT_TRUE(m->range);
  EXPECT_EQ(m->legend_format, "");
  // The exact key wins over a case-insensitive one.
  EXPECT_EQ(DecodeQueryModel(R"({"Expr":"a","expr":"b"})")->expr, "b");
  // A top-level null decodes like a query without keys, whereas a top-level array is an error (see
  // TypeMismatchesFail).
  EXPECT_TRUE(DecodeQueryModel("null").ok());
}

// Leniency ends at the value types: an integer field refuses 1.5, and a boolean refuses "true".
// Numeric strings are accepted for maxDataPoints but not for intervalMs, and "12x" fails because
// the whole string has to be a number. Wrong types nested in filters and scopes fail the whole
// query as well.
TEST(QueryModelTest, TypeMismatchesFail) {
  const char* cases[] = {
      R"({"expr": 1})",
      R"({"instant": "true"})",
      R"({"intervalFactor": 1.5})",
      R"({"utcOffsetSec": "3600"})",
      R"({"adhocFilters": {"key": "a"}})",
      R"({"adhocFilters": [{"key": 1}]})",
      R"({"scopes": [{"filters": "x"}]})",
      R"({"groupByKeys": [1]})",
      R"({"maxDataPoints": true})",
      R"({"maxDataPoints": "12x"})",
      R"({"datasource": 5})",
      R"({"intervalMs": "15"})",
      R"([1])",
  };
  for (const char* json : cases) EXPECT_FALSE(DecodeQueryModel(json).ok()) << json;
  // These two fields accept more than one JSON type, so their messages list the accepted types.
  EXPECT_EQ(DecodeQueryModel(R"({"maxDataPoints": true})").error().Message(),
            "expected number or string for maxDataPoints");
  EXPECT_EQ(DecodeQueryModel(R"({"datasource": 5})").error().Message(),
            "expected string or object");
}

// expr is written even when empty. Other values at their defaults disappear, so range = false and
// max_data_points = 0 leave no trace in the second text.
TEST(QueryModelTest, WritingOmitsEmptyValuesExceptExpr) {
  EXPECT_EQ(WriteQueryModel(QueryModel{}), R"({"expr":""})");

  QueryModel m;
  m.common.ref_id = "A";
  m.expr = "1+1";
  m.instant = true;
  m.range = false;
  m.common.interval_ms = 1000;
  m.common.max_data_points = 0;
  EXPECT_EQ(WriteQueryModel(m), R"({"expr":"1+1","instant":true,"refId":"A","intervalMs":1000})");
}

TEST(QueryModelTest, WritesKeysInModelOrderAndReadsBack) {
  QueryModel m;
  m.format = "table";
  m.expr = "sum(x) > 1 < 2";
  m.range = true;
  m.instant = true;
  m.exemplar = true;
  m.editor_mode = "builder";
  m.interval_factor = 2;
  m.legend_format = "{{a}}";
  m.scopes = {ScopeSpec{"s", {"p"}, {ScopeFilter{"env", "prod", {}, "equals"}}}};
  m.adhoc_filters = {ScopeFilter{"pod", "", {"a", "b"}, "one-of"}};
  m.group_by_keys = {"job"};
  m.common.ref_id = "A";
  m.common.time_range = backend::QueryTimeRange{"now-6h", "now"};
  m.common.datasource = backend::DataSourceRef{"prometheus", "uid1", ""};
  m.common.datasource_id = 7;
  m.common.query_type = "qt";
  m.common.max_data_points = 100;
  m.common.interval_ms = 15000;
  m.common.hide = true;
  m.utc_offset_sec = 7200;
  m.interval = "1m";
  const std::string text = WriteQueryModel(m);
  EXPECT_EQ(text,
            R"({"format":"table","expr":"sum(x) \u003e 1 \u003c 2","range":true,"instant":true,)"
            R"("exemplar":true,"editorMode":"builder","intervalFactor":2,"legendFormat":"{{a}}",)"
            R"("scopes":[{"title":"s","defaultPath":["p"],"filters":[{"key":"env","value":"prod",)"
            R"("operator":"equals"}]}],"adhocFilters":[{"key":"pod","value":"","values":["a","b"],)"
            R"("operator":"one-of"}],"groupByKeys":["job"],"refId":"A",)"
            R"("timeRange":{"from":"now-6h","to":"now"},"datasource":{"type":"prometheus",)"
            R"("uid":"uid1"},"datasourceId":7,"queryType":"qt","maxDataPoints":100,)"
            R"("intervalMs":15000,"hide":true,"utcOffsetSec":7200,"interval":"1m"})");
  base::Result<QueryModel> back = DecodeQueryModel(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Writing the decoded model again must give the same text, so a key lost or changed while
  // reading would show here.
  EXPECT_EQ(WriteQueryModel(*back), text);
}

}  // namespace
}  // namespace tarnix::prometheus::models
