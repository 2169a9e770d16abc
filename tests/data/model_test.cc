/*
 * Pins down the in-memory data model and its text forms: field types, the typed vectors behind
 * fields, labels, frames, frame metadata and field configuration. The tests build their own values
 * and share no state, so they can run in any order. A base::Panic marks misuse by the caller, such
 * as a wrong element type or an index past the end, while failures that depend on the data come
 * back as a Result or Error with a fixed message. JSON is compared as exact text, so key order,
 * omitted keys and number format are part of the contract.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.h"
#include "data/field_config.h"
#include "data/frame.h"
#include "data/frame_meta.h"
#include "data/json_read.h"
#include "data/test_frames.h"

namespace tarnix::data {
namespace {

using testing::T;

TEST(FieldTypeTest, NamesAndPairs) {
  EXPECT_EQ(ItemTypeString(FieldType::kNullableTime), "*time.Time");
  EXPECT_EQ(ItemTypeString(FieldType::kJSON), "json.RawMessage");
  // 31 is one past the last type. The fallback text here differs from the one FieldTypeString
  // gives for an unknown type below.
  EXPECT_EQ(ItemTypeString(static_cast<FieldType>(31)), "invalid/unsupported type");
  EXPECT_EQ(FieldTypeString(FieldType::kNullableTime), "[]*time.Time");
  EXPECT_EQ(FieldTypeString(FieldType::kFloat64), "[]float64");
  EXPECT_EQ(FieldTypeString(FieldType::kUnknown), "invalid/unsupported");
  // The numbering carries meaning: odd values are the plain types and even values the nullable
  // ones. A new type has to be added as such a pair, or the parity check fails.
  for (int i = 1; i <= 30; i++) {
    auto t = static_cast<FieldType>(i);
    EXPECT_EQ(Nullable(t), i % 2 == 0) << i;
    EXPECT_TRUE(Nullable(NullableType(t)));
    EXPECT_FALSE(Nullable(NonNullableType(t)));
    EXPECT_EQ(NonNullableType(NullableType(t)), NonNullableType(t));
    // Every item text reads back to its type.
    auto [back, ok] = FieldTypeFromItemTypeString(ItemTypeString(t));
    EXPECT_TRUE(ok);
    EXPECT_EQ(back, t);
    // Values 1 to 20 are the numeric types, plain and nullable alike; 21 to 30 are strings, bools,
    // times, JSON and enums.
    EXPECT_EQ(Numeric(t), i <= 20);
  }
  EXPECT_THROW(NullableType(FieldType::kUnknown), base::Panic);
  try {
    NonNullableType(static_cast<FieldType>(40));
  } catch (const base::Panic& p) {
    // The message carries the raw number, since a value outside the enum has no name to print.
    EXPECT_STREQ(p.what(), "unsupported vector ptype: 40");
  }
}

TEST(FieldTypeTest, FromItemTypeString) {
  // Besides the Go-style names, short aliases are read: "double" and "float" both give kFloat64.
  // An unknown text still yields a type, kNullableString, so a caller must look at the flag to
  // tell it from a real match.
  struct Case {
    const char* text;
    FieldType type;
    bool ok;
  } cases[] = {
      {"double", FieldType::kFloat64, true},     {"float", FieldType::kFloat64, true},
      {"int", FieldType::kInt64, true},          {"boolean", FieldType::kBool, true},
      {"time", FieldType::kTime, true},          {"json", FieldType::kJSON, true},
      {"*enum", FieldType::kNullableEnum, true}, {"decimal", FieldType::kNullableString, false},
  };
  for (const auto& c : cases) {
    auto [t, ok] = FieldTypeFromItemTypeString(c.text);
    EXPECT_EQ(t, c.type) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  // The JSON entry point turns the same unknown text into an error instead of falling back to a
  // string type.
  auto r = ParseFieldTypeJSON("decimal");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unknown field type: decimal");
}

TEST(VectorTest, InsertBoundsAndShifts) {
  auto f = NewField("v", {}, std::vector<int64_t>{1, 2, 3});
  f->Insert(3, Value(int64_t{4}));  // i == length appends
  f->Insert(0, Value(int64_t{0}));
  // An insert goes before the element now at that index. From {1,2,3} the steps give {1,2,3,4},
  // then {0,1,2,3,4}, then {0,1,9,2,3,4}.
  f->Insert(2, Value(int64_t{9}));
  std::vector<int64_t> got;
  for (size_t i = 0; i < f->Len(); i++) got.push_back(std::get<int64_t>(f->At(i)));
  EXPECT_EQ(got, (std::vector<int64_t>{0, 1, 9, 2, 3, 4}));
  try {
    // The vector holds six elements, so index 6 would still append and 7 is the first one refused.
    f->Insert(7, Value(int64_t{5}));
    FAIL() << "insert past the end accepted";
  } catch (const base::Panic& p) {
    EXPECT_STREQ(p.what(), "Invalid index; vector length should be greater or equal to that index");
  }
  f->Delete(0);
  EXPECT_EQ(std::get<int64_t>(f->At(0)), 1);
  EXPECT_EQ(f->Len(), 5u);
  // Read before Clear, which drops the elements but must keep the storage for refilling.
  size_t cap = f->Capacity();
  f->Clear();
  EXPECT_EQ(f->Len(), 0u);
  EXPECT_EQ(f->Capacity(), cap);
}

TEST(VectorTest, WrongValueTypesAreRefused) {
  auto plain = NewField("p", {}, std::vector<double>{1});
  auto nullable = NewField("n", {}, std::vector<std::optional<double>>{1.0});
  // The held type must match the element type exactly: a float is not widened to double, and an
  // optional is not unwrapped even when it has a value.
  EXPECT_THROW(plain->Append(Value(1.5f)), base::Panic);
  EXPECT_THROW(plain->Append(Value(std::optional<double>(1.0))), base::Panic);
  EXPECT_THROW(plain->Set(0, Value(std::string("x"))), base::Panic);
  EXPECT_THROW(nullable->Append(Value(1.0)), base::Panic);  // needs the optional element
  EXPECT_THROW(plain->At(1), base::Panic);
  try {
    plain->Set(0, Value(std::string("x")));
  } catch (const base::Panic& p) {
    // The message names the held type first and the expected one second, both in Go spelling, so a
    // double vector is reported as float64.
    EXPECT_STREQ(p.what(), "interface conversion: interface {} is string, not float64");
  }
  // Nil and typed null both append null to a nullable vector; SetConcrete takes plain values.
  nullable->Append(Value());
  nullable->Append(Value(std::optional<double>()));
  nullable->SetConcrete(0, Value(2.0));
  // After the two appends the vector is {2.0, null, null}: SetConcrete replaced the first element
  // and left the others alone.
  EXPECT_TRUE(nullable->NilAt(1));
  EXPECT_TRUE(nullable->NilAt(2));
  EXPECT_EQ(std::get<std::optional<double>>(nullable->At(0)), 2.0);
  // A null gives the zero value together with a false flag. Without the flag, a stored 0.0 and a
  // null look the same.
  auto [zero, ok] = nullable->ConcreteAt(1);
  EXPECT_FALSE(ok);
  EXPECT_EQ(std::get<double>(zero), 0.0);
  EXPECT_EQ(nullable->PointerAt(1), nullptr);
  // The pointer is untyped, so the cast has to name the plain element type, double here, and not
  // the optional around it. A null element gives a null pointer, which must be ruled out before
  // reading.
  EXPECT_EQ(*static_cast<double*>(nullable->PointerAt(0)), 2.0);
  // Typed access to a field of another type is a programming error.
  EXPECT_THROW(plain->Values<float>(), base::Panic);
  plain->Values<double>().Append(3.0);  // typed: only double compiles here
  // One starting element plus this append makes 2, which also shows that the refused appends above
  // left the vector unchanged.
  EXPECT_EQ(plain->Len(), 2u);
}

TEST(VectorTest, ExtendAndNewFieldFromFieldType) {
  // The second argument is a starting length, not a capacity: two elements exist at once, both
  // null for a nullable type.
  auto f = NewFieldFromFieldType(FieldType::kNullableString, 2);
  EXPECT_EQ(f->Type(), FieldType::kNullableString);
  EXPECT_TRUE(f->NilAt(0));
  // Extend takes the number of elements to add, not the new length: 2 + 2 = 4.
  f->Extend(2);
  EXPECT_EQ(f->Len(), 4u);
  EXPECT_TRUE(f->NilAt(3));
  auto t = NewFieldFromFieldType(FieldType::kTime, 1);
  // New elements of a plain time field are the Unix epoch, 0 nanoseconds.
  EXPECT_EQ(base::UnixNanos(std::get<Time>(t->At(0))), 0);
  EXPECT_THROW(NewFieldFromFieldType(FieldType::kUnknown, 1), base::Panic);
  // AppendAll copies elements of the other field.
  auto a = NewField("a", {}, std::vector<std::string>{"x"});
  auto b = NewField("b", {}, std::vector<std::string>{"y", "z"});
  a->AppendAll(*b);
  EXPECT_EQ(a->Len(), 3u);
  EXPECT_EQ(std::get<std::string>(a->At(2)), "z");
}

TEST(FieldTest, FloatAt) {
  auto nf = NewField("n", {}, std::vector<std::optional<double>>{std::nullopt, 2.5});
  auto r = nf->FloatAt(0);
  ASSERT_TRUE(r.ok());
  // FloatAt has no way to return a null, so a null double becomes NaN. NullableFloatAt below keeps
  // it as an empty optional.
  EXPECT_TRUE(std::isnan(*r));
  auto nr = nf->NullableFloatAt(0);
  ASSERT_TRUE(nr.ok());
  EXPECT_FALSE(nr->has_value());
  // The outer star unwraps the Result and the inner one the optional.
  EXPECT_EQ(**nf->NullableFloatAt(1), 2.5);

  auto u = NewField("u", {}, std::vector<uint64_t>{UINT64_MAX});
  // UINT64_MAX is 2^64 - 1, which a double cannot hold; it rounds up to 2^64.
  EXPECT_EQ(*u->FloatAt(0), 18446744073709551616.0);
  auto s = NewField("s", {}, std::vector<std::string>{"1e3", "abc"});
  // Strings are parsed as numbers, exponents included, so a string field can fail in one row and
  // succeed in another.
  EXPECT_EQ(*s->FloatAt(0), 1000);
  EXPECT_EQ(s->FloatAt(1).error().Message(), "parsing \"abc\": not a number");
  auto nb = NewField("b", {}, std::vector<std::optional<bool>>{true, std::nullopt});
  EXPECT_EQ(*nb->FloatAt(0), 1);
  // A null bool reads as 0, unlike the null double above, which reads as NaN. Use NullableFloatAt
  // where false and null must stay apart.
  EXPECT_EQ(*nb->FloatAt(1), 0);
  EXPECT_FALSE(nb->NullableFloatAt(1)->has_value());
  // T takes nanoseconds and FloatAt gives milliseconds: -1500000 ns is -1.5 ms, which becomes -1
  // and not -2.
  auto t = NewField("t", {}, std::vector<Time>{T(-1500000)});
  EXPECT_EQ(*t->FloatAt(0), -1);  // truncated toward zero
  // Enum indexes and raw JSON are refused by type, whatever they hold: even the JSON text 1 is not
  // read as a number.
  auto e = NewField("e", {}, std::vector<EnumItemIndex>{EnumItemIndex{1}});
  EXPECT_FALSE(e->FloatAt(0).ok());
  EXPECT_FALSE(e->NullableFloatAt(0).ok());
  auto j = NewField("j", {}, std::vector<RawJSON>{RawJSON("1")});
  EXPECT_FALSE(j->FloatAt(0).ok());
}

TEST(LabelsTest, TextFingerprintAndSets) {
  // Given with job first on purpose: the text and JSON forms below list labels sorted by name.
  Labels l{{"job", "api"}, {"instance", "x:9090"}};
  EXPECT_EQ(l.String(), "instance=x:9090, job=api");
  EXPECT_EQ(Labels().String(), "");
  EXPECT_EQ(Labels().Fingerprint().value, 0xcbf29ce484222325ULL);
  EXPECT_EQ(Labels().Fingerprint().String(), "cbf29ce484222325");
  // Fingerprints are pinned as literals so that a change to the hashing shows up here. The text
  // form is 16 lower-case hex digits.
  EXPECT_EQ((Labels{{"a", "b"}}).Fingerprint().String(), "2ce55b7ef9db6ad8");
  // Names and values are delimited: moving a byte between them changes the fingerprint.
  EXPECT_NE((Labels{{"ab", "c"}}).Fingerprint(), (Labels{{"a", "bc"}}).Fingerprint());
  // Contains asks for a subset in which both name and value match; Equals further down also
  // refuses a missing label.
  EXPECT_TRUE(l.Contains(Labels{{"job", "api"}}));
  EXPECT_FALSE(l.Contains(Labels{{"job", "web"}}));
  EXPECT_TRUE(l.Equals(l.Copy()));
  EXPECT_FALSE(l.Equals(Labels{{"job", "api"}}));
  EXPECT_EQ(l.ToJSON(), R"({"instance":"x:9090","job":"api"})");
  EXPECT_EQ(Labels().ToJSON(), "{}");
}

TEST(FrameTest, RowLenAndRowOperations) {
  // NewFrame accepts fields of unequal length; the mismatch comes to light when RowLen is asked.
  auto f = NewFrame("f", NewField("a", {}, std::vector<int64_t>{1, 2, 3}),
                    NewField("b", {}, std::vector<int64_t>{1, 2}));
  auto r = f->RowLen();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "frame has different field lengths, field 0 is len 3 but field 1 is len 2");
  f->fields[1] = nullptr;
  EXPECT_EQ(f->RowLen().error().Message(), "frame's field at index 1 is nil");
  // A frame without fields has zero rows and is not an error.
  EXPECT_EQ(*Frame().RowLen(), 0u);

  auto g = NewFrame("g", NewField("t", {}, std::vector<Time>{}),
                    NewField("v", {}, std::vector<std::optional<double>>{}));
  g->AppendRowValues(T(1), std::optional<double>(1.5));
  g->AppendRowValues(T(3), std::optional<double>());
  // The new row goes before row 1, giving (1, 1.5), (2, 2.5), (3, null).
  g->InsertRow(1, {Value(T(2)), Value(std::optional<double>(2.5))});
  EXPECT_EQ(*g->RowLen(), 3u);
  EXPECT_EQ(std::get<std::optional<double>>(g->At(1, 1)), 2.5);
  // The field index comes first and the row second: this is field 1, row 2, the null appended with
  // T(3).
  EXPECT_TRUE(g->NilAt(1, 2));
  g->SetRow(2, {Value(T(4)), Value(std::optional<double>(4.0))});
  auto row = g->RowCopy(2);
  EXPECT_EQ(std::get<Time>(row[0]), T(4));
  g->DeleteRow(0);
  // Row 2 was overwritten before row 0 was deleted, so (2, 2.5) and (4, 4.0) remain.
  EXPECT_EQ(g->Rows(), 2u);
  EXPECT_THROW(g->AppendRowValues(T(5)), base::Panic);  // one value for two fields

  // The predicate sees one field's value but decides for the whole row. A null counts as 0 here,
  // and 2.5 is not above 3, so just (4, 4.0) stays.
  auto filtered = g->FilterRowsByField(1, [](const Value& v) -> base::Result<bool> {
    return std::get<std::optional<double>>(v).value_or(0) > 3;
  });
  ASSERT_TRUE(filtered.ok());
  EXPECT_EQ(filtered->Rows(), 1u);
  EXPECT_EQ(std::get<Time>(filtered->At(0, 0)), T(4));

  EXPECT_EQ(g->SetFieldNames({"x"}).Message(),
            "can not set field names, number of names 1 does not match frame field length 2");
  // A refused call changes nothing: the first field keeps its name although a name for it was
  // given.
  EXPECT_EQ(g->fields[0]->name, "t");
  EXPECT_TRUE(g->SetFieldNames({"x", "y"}).ok());
  EXPECT_EQ(g->FieldByName("y").second, 1);
  // Lookup is case-sensitive, and -1 stands for no match.
  EXPECT_EQ(g->FieldByName("Y").second, -1);
}

TEST(FrameTest, EmptyCopyAndMeta) {
  auto f = NewFrame("f", NewField("v", Labels{{"a", "b"}}, std::vector<double>{1, 2}));
  f->ref_id = "A";
  FieldConfig cfg;
  cfg.unit = "s";
  f->fields[0]->SetConfig(cfg);
  // No metadata is set up first; appending a notice leaves the frame with it.
  f->AppendNotices({{NoticeSeverity::kWarning, "careful", "", InspectType::kNone}});
  ASSERT_TRUE(f->meta.has_value());
  EXPECT_EQ(f->meta->notices.size(), 1u);
  // The copy keeps the identity and shape of the frame (name, ref_id, field types, labels) and
  // leaves out rows, metadata and field configuration.
  Frame c = f->EmptyCopy();
  EXPECT_EQ(c.name, "f");
  EXPECT_EQ(c.ref_id, "A");
  EXPECT_FALSE(c.meta.has_value());
  EXPECT_EQ(c.fields[0]->Len(), 0u);
  EXPECT_EQ(c.fields[0]->Type(), FieldType::kFloat64);
  EXPECT_EQ(c.fields[0]->labels, (Labels{{"a", "b"}}));
  EXPECT_FALSE(c.fields[0]->config.has_value());
}

TEST(FrameTest, TimeSeriesSchema) {
  struct Case {
    std::vector<FieldType> types;
    TimeSeriesType want;
    // Stays 0 when there is no time field at all, so read it after checking the type.
    int time_index;
    std::vector<int> values, factors;
  } cases[] = {
      {{}, TimeSeriesType::kNot, 0, {}, {}},
      {{FieldType::kFloat64}, TimeSeriesType::kNot, 0, {}, {}},
      {{FieldType::kTime, FieldType::kFloat64}, TimeSeriesType::kWide, 0, {1}, {}},
      {{FieldType::kString, FieldType::kNullableTime, FieldType::kFloat64, FieldType::kTime},
       TimeSeriesType::kLong,
       1,
       {2, 3},
       {0}},
      {{FieldType::kTime, FieldType::kBool}, TimeSeriesType::kNot, 0, {}, {1}},
  };
  // The first time field becomes the index and a later one counts as a value, as in the four-field
  // case, where fields 2 and 3 are values. Strings and bools are factors: adding one to time and
  // number turns wide into long, while time with factors alone is no series.
  for (const auto& c : cases) {
    Frame f;
    // Zero rows are enough, because the schema is worked out from field types.
    for (FieldType t : c.types) f.fields.push_back(NewFieldFromFieldType(t, 0));
    auto s = f.TimeSeriesSchema();
    EXPECT_EQ(s.type, c.want);
    EXPECT_EQ(s.time_index, c.time_index);
    EXPECT_EQ(s.value_indices, c.values);
    EXPECT_EQ(s.factor_indices, c.factors);
  }
  EXPECT_EQ(TimeSeriesTypeString(TimeSeriesType::kLong), "long");
}

TEST(FrameMetaTest, TypesAndVersions) {
  EXPECT_TRUE(FrameTypeVersion({1, 0}).Less({0, 5}));
  EXPECT_TRUE(FrameTypeVersion({1, 0}).Greater({0, 5}));
  EXPECT_EQ(FrameTypeVersion({0, 1}).String(), "0.1");
  EXPECT_TRUE(FrameTypeVersion().IsZero());
  FrameType ts = kFrameTypeTimeSeriesMulti;
  EXPECT_TRUE(ts.IsKnownType());
  EXPECT_EQ(ts.Kind(), "timeseries");
  EXPECT_EQ(FrameType(kFrameTypeNumericLong).Kind(), "numeric");
  EXPECT_FALSE(FrameType(kFrameTypeHeatmapCells).IsKnownType());
  EXPECT_TRUE(FrameType(kFrameTypeLogLines).IsLogs());
  EXPECT_EQ(NoticeSeverityString(static_cast<NoticeSeverity>(7)), "");
  EXPECT_EQ(InspectTypeString(InspectType::kStats), "stats");
  EXPECT_EQ(InspectTypeString(static_cast<InspectType>(5)), "");
  EXPECT_EQ(ParseNoticeSeverity("fatal").error().Message(), "unrecognized notice severity fatal");

  FrameMeta m;
  m.executed_query_string = "up";
  // typeVersion is written even when zero, while other unset members are left out.
  EXPECT_EQ(*m.ToJSON(), R"({"typeVersion":[0,0],"executedQueryString":"up"})");
  // NaN has no JSON form, and inside custom data it fails the whole write instead of turning into
  // null.
  m.custom = base::JSON::object({{"nan", std::nan("")}});
  EXPECT_FALSE(m.ToJSON().ok());

  FrameMeta full;
  full.type = kFrameTypeTimeSeriesMulti;
  full.type_version = {0, 1};
  // Keys are given as b, a and expected back as a, b, because custom objects are written in sorted
  // order. Members of the metadata itself keep a fixed order.
  full.custom = base::JSON::parse(R"({"b":1,"a":[true,null,"x"]})");
  QueryStat stat;
  stat.display_name = "bytes";
  stat.value = 1.5;
  full.stats.push_back(stat);
  full.notices.push_back({NoticeSeverity::kError, "bad", "http://x", InspectType::kData});
  full.unique_row_id_fields = {0, 2};
  full.preferred_visualization = kVisTypeGraph;
  std::string text = *full.ToJSON();
  EXPECT_EQ(
      text,
      R"({"type":"timeseries-multi","typeVersion":[0,1],"custom":{"a":[true,null,"x"],"b":1},)"
      R"("stats":[{"displayName":"bytes","value":1.5}],)"
      R"("notices":[{"severity":"error","text":"bad","link":"http://x","inspect":3}],)"
      R"("preferredVisualisationType":"graph","uniqueRowIdFields":[0,2]})");
  // Severity travels as a name and inspect as a number, so reading and writing again must
  // reproduce the text exactly.
  auto back = FrameMeta::FromJSON(base::JSON::parse(text));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back->ToJSON(), text);
  auto bad = FrameMeta::FromJSON(base::JSON::parse(R"({"notices":[{"severity":"loud"}]})"));
  EXPECT_EQ(bad.error().Message(), "unrecognized notice severity loud");
}

TEST(FieldConfigTest, ConfFloat64Texts) {
  // The cases sit on both sides of the switch to exponent form: 123456 and 0.0001 are plain, 1e6
  // and 1e-5 are not. Infinity and NaN have no JSON number and become null.
  struct Case {
    double v;
    const char* text;
  } cases[] = {{100, "100"},
               {0.5, "0.5"},
               {123456, "123456"},
               {1234567, "1.234567e+06"},
               {1e6, "1e+06"},
               {1e-5, "1e-05"},
               {0.0001, "0.0001"},
               {-2.5, "-2.5"},
               {0, "0"},
               {std::numeric_limits<double>::infinity(), "null"},
               {std::nan(""), "null"}};
  for (const auto& c : cases) {
    std::string s;
    ConfFloat64(c.v).AppendJSON(s);
    EXPECT_EQ(s, c.text) << c.v;
  }
  // Null reads as negative infinity, so writing and reading is not symmetric for NaN or positive
  // infinity.
  auto null = ConfFloat64::FromJSON(base::JSON());
  EXPECT_EQ(null->value, -std::numeric_limits<double>::infinity());
}

TEST(FieldConfigTest, JSONFormsAndThresholds) {
  FieldConfig c;
  c.display_name = "Value";
  c.SetDecimals(2).SetMin(0).SetMax(std::numeric_limits<double>::infinity()).SetFilterable(true);
  c.unit = "bytes";
  c.interval = 15000;
  c.thresholds = ThresholdsConfig{
      kThresholdsModeAbsolute,
      {{-std::numeric_limits<double>::infinity(), "green", ""}, {80, "red", "bad"}}};
  // An index of 0 is left out of the written result, as is the missing upper bound of the range
  // mapper, while index 1 is written.
  c.mappings.push_back(ValueMapper{{{"1", {"up", "green", 0}}}});
  c.mappings.push_back(RangeValueMapper{0.5, std::nullopt, {"half", "", 1}});
  c.mappings.push_back(SpecialValueMapper{"null", {"none", "", 0}});
  DataLink link;
  link.title = "t";
  link.url = "http://x/${__value.raw}";
  link.internal = InternalDataLink{};
  link.internal->query = base::JSON::object({{"expr", "up"}});
  link.internal->datasource_uid = "uid";
  // The end is 1.5 s after the epoch, which shows that fractional seconds are written without
  // trailing zeros.
  link.internal->range = TimeRange{T(0), T(1500000000)};
  c.links.push_back(link);
  c.type_config = FieldTypeConfig{EnumFieldConfig{{"a", "b"}, {"red"}, {}, {}}};
  c.custom["z"] = 1;
  c.custom["a"] = "x";
  std::string s;
  ASSERT_TRUE(c.AppendJSON(s).ok());
  EXPECT_EQ(s, R"({"displayName":"Value","filterable":true,"unit":"bytes","decimals":2,"min":0,)"
               R"("max":null,"interval":15000,"mappings":[{"type":"value","options":{"1":)"
               R"({"text":"up","color":"green"}}},{"type":"range","options":{"from":0.5,)"
               R"("result":{"text":"half","index":1}}},{"type":"special","options":)"
               R"({"match":"null","result":{"text":"none"}}}],"thresholds":{"mode":"absolute",)"
               R"("steps":[{"value":null,"color":"green"},{"value":80,"color":"red",)"
               R"("state":"bad"}]},"links":[{"title":"t","url":"http://x/${__value.raw}",)"
               R"("internal":{"query":{"expr":"up"},"datasourceUid":"uid","timeRange":)"
               R"({"from":"1970-01-01T00:00:00Z","to":"1970-01-01T00:00:01.5Z"}}}],)"
               R"("type":{"enum":{"text":["a","b"],"color":["red"]}},"custom":{"a":"x","z":1}})");
  auto back = FieldConfig::FromJSON(base::JSON::parse(s));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  std::string again;
  // The comparison removes the 11 characters of the max entry, comma included, from the first
  // text.
  ASSERT_TRUE(back->AppendJSON(again).ok());
  // "max" reads back absent from null; everything else survives.
  EXPECT_EQ(again, std::string(s).replace(s.find(R"("max":null,)"), 11, ""));
  EXPECT_EQ(back->links[0].internal->range->to, T(1500000000));

  auto t = Threshold::FromJSON(base::JSON::parse(R"({"value":null,"color":"red"})"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->value.value, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(t->color, "red");
  // A value of the wrong JSON type is treated like null and not parsed: "7" does not become 7. An
  // unknown key, in contrast, is an error.
  EXPECT_EQ(Threshold::FromJSON(base::JSON::parse(R"({"value":"7"})"))->value.value,
            -std::numeric_limits<double>::infinity());
  EXPECT_EQ(Threshold::FromJSON(base::JSON::parse(R"({"level":1})")).error().Message(),
            "unexpected field: level");
  EXPECT_EQ(ValueMappingsFromJSON(base::JSON::parse(R"([{"type":"regex","options":{}}])"))
                .error()
                .Message(),
            "unknown mapping type: regex");
  // Unlike min and max, interval has no null form, so a NaN there makes the write fail.
  FieldConfig nan;
  nan.interval = std::nan("");
  std::string ignored;
  EXPECT_FALSE(nan.AppendJSON(ignored).ok());
}

}  // namespace
}  // namespace tarnix::data
