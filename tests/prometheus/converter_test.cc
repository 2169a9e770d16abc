// The response converter on replies written after the Prometheus HTTP API documentation: every
// result type, native histograms, exemplars, streams, statistics, notices, the key orders a
// server may send, and broken replies. Every reply is also decoded through a body that hands
// out one byte per read, which must give the same response.
#include "prometheus/converter/converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/net_error.h"
#include "config/error_source.h"
#include "prometheus/converter_support.h"

namespace tarnix::prometheus::converter {
namespace {

using backend::DataResponse;
using prometheus::testing::ChunkedBody;
using prometheus::testing::ResponseText;

// ---- replies from the API documentation -----------------------------------------------------

constexpr const char* kMatrix = R"({
   "status" : "success",
   "data" : {
      "resultType" : "matrix",
      "result" : [
         {
            "metric" : {"__name__" : "up", "job" : "prometheus", "instance" : "localhost:9090"},
            "values" : [[ 1435781430.781, "1" ], [ 1435781445.781, "1" ], [ 1435781460.781, "1" ]]
         },
         {
            "metric" : {"__name__" : "up", "job" : "node", "instance" : "localhost:9091"},
            "values" : [[ 1435781430.781, "0" ], [ 1435781445.781, "0" ], [ 1435781460.781, "1" ]]
         }
      ]
   }
})";

// An instant result: each series has one "value" pair instead of a "values" list, so each frame
// gets a single row.
constexpr const char* kVector = R"({
   "status" : "success",
   "data" : {
      "resultType" : "vector",
      "result" : [
         {"metric" : {"__name__" : "up", "job" : "prometheus", "instance" : "localhost:9090"},
          "value": [ 1435781451.781, "1" ]},
         {"metric" : {"__name__" : "up", "job" : "node", "instance" : "localhost:9100"},
          "value" : [ 1435781451.781, "0" ]}
      ]
   }
})";

// Here "data" is an array and there is no resultType, so the kind of reply has to be recognised
// from its shape. The second series has two exemplars with the same label name, which share one
// column.
constexpr const char* kExemplars = R"({
    "status": "success",
    "data": [
        {
            "seriesLabels": {"__name__": "test_exemplar_metric_total", "instance": "localhost:8090",
                             "job": "prometheus", "service": "bar"},
            "exemplars": [
                {"labels": {"trace_id": "EpTxMJ40fUus7aGY"}, "value": "6", "timestamp": 1600096945.479}
            ]
        },
        {
            "seriesLabels": {"__name__": "test_exemplar_metric_total", "instance": "localhost:8090",
                             "job": "prometheus", "service": "foo"},
            "exemplars": [
                {"labels": {"trace_id": "Olp9XHlq763ccsfa"}, "value": "19", "timestamp": 1600096955.479},
                {"labels": {"trace_id": "hCtjygkIHwAN9vs4"}, "value": "20", "timestamp": 1600096965.489}
            ]
        }
    ]
})";

// A native histogram sample: [time, {count, sum, buckets: [[rule, lower, upper, count]...]}].
constexpr const char* kHistogramVector = R"({"status":"success","data":{"resultType":"vector",
  "result":[{"metric":{"__name__":"rpc_seconds","job":"api"},
  "histogram":[1700000000.5,{"count":"10","sum":"3.25","buckets":[
    [1,"-0.001","0.001","2"],[0,"0.5","1","3"],[3,"1","2","5"]]}]}]}})";

// ---- helpers --------------------------------------------------------------------------------

DataResponse Decode(std::string_view reply) { return ReadPrometheusStyleResult(reply); }

// The chunk limits what one body read returns, while the buffer is the converter's own size. A
// chunk of 1 makes tokens arrive byte by byte, and a buffer of 64 is shorter than the replies, so
// it has to be refilled.
DataResponse DecodeChunked(const std::string& reply, size_t chunk, size_t buffer = 1024) {
  ChunkedBody body(reply, chunk);
  return ReadPrometheusStyleResult(body, Options{buffer});
}

// These three accessors need a field of the matching value type and an index below its length.
int64_t Ms(const data::Field& f, size_t i) { return base::UnixMillis(f.Values<base::Time>()[i]); }
double F(const data::Field& f, size_t i) { return f.Values<double>()[i]; }
const std::string& S(const data::Field& f, size_t i) { return f.Values<std::string>()[i]; }

// A frame without metadata and one whose custom value is null both give an empty text, so a check
// can compare directly. Otherwise the JSON keys come out sorted, whatever their order in the
// reply.
std::string CustomText(const data::Frame& f) {
  return f.meta && !f.meta->custom.is_null() ? base::WriteJSON(f.meta->custom) : "";
}

// ---- the cases ------------------------------------------------------------------------------

struct Case {
  const char* name;
  std::string reply;
  // An ASSERT inside this function returns from the function only, so the remaining cases still
  // run after a failure.
  std::function<void(const DataResponse&)> check;
};

// Shared by two tests: DocumentedReplies runs the checks, and StreamingGivesSameResponse uses the
// replies alone. A case added here is therefore covered from memory and through small body reads.
std::vector<Case> Cases() {
  std::vector<Case> cases;

  cases.push_back({"matrix", kMatrix, [](const DataResponse& r) {
                     ASSERT_TRUE(r.error.ok()) << r.error.Message();
                     ASSERT_EQ(r.frames.size(), 2u);
                     const data::Frame& f = *r.frames[0];
                     EXPECT_EQ(f.name, "");
                     ASSERT_EQ(f.fields.size(), 2u);
                     EXPECT_EQ(f.fields[0]->name, "Time");
                     // The time field has no label set at all, which differs from the present but
                     // empty set that a series with "metric":{} gets on its value field.
                     EXPECT_FALSE(f.fields[0]->labels.has_value());
                     EXPECT_EQ(f.fields[1]->name, "Value");
                     // Labels print sorted by name: the reply gives job before instance, and the
                     // text has them the other way round.
                     EXPECT_EQ(f.fields[1]->labels->String(),
                               "__name__=up, instance=localhost:9090, job=prometheus");
                     EXPECT_EQ(r.frames[1]->fields[1]->labels->String(),
                               "__name__=up, instance=localhost:9091, job=node");
                     ASSERT_EQ(f.fields[0]->Len(), 3u);
                     // The decimal seconds become whole milliseconds: 1435781430.781 gives
                     // 1435781430781.
                     EXPECT_EQ(Ms(*f.fields[0], 0), 1435781430781);
                     EXPECT_EQ(Ms(*f.fields[0], 2), 1435781460781);
                     // Reads the second series, whose samples are "0", "0" and "1", so values
                     // taken from the first series would be noticed.
                     EXPECT_EQ(F(*r.frames[1]->fields[1], 1), 0.0);
                     EXPECT_EQ(F(*r.frames[1]->fields[1], 2), 1.0);
                     EXPECT_EQ(f.meta->type.String(), "timeseries-multi");
                     EXPECT_EQ(f.meta->type_version, (data::FrameTypeVersion{0, 1}));
                     EXPECT_EQ(CustomText(f), R"({"resultType":"matrix"})");
                     // The reply says nothing about the query it answers, so the converter leaves
                     // the reference empty.
                     EXPECT_TRUE(f.ref_id.empty());
                   }});

  cases.push_back({"vector", kVector, [](const DataResponse& r) {
                     ASSERT_TRUE(r.error.ok()) << r.error.Message();
                     ASSERT_EQ(r.frames.size(), 2u);
                     for (const auto& f : r.frames) {
                       ASSERT_EQ(f->fields.size(), 2u);
                       EXPECT_EQ(f->fields[0]->Len(), 1u);
                       EXPECT_EQ(Ms(*f->fields[0], 0), 1435781451781);
                       // Instant samples are typed as numeric, although each frame has a time
                       // column just like a range result.
                       EXPECT_EQ(f->meta->type.String(), "numeric-multi");
                       EXPECT_EQ(f->meta->type_version, (data::FrameTypeVersion{0, 1}));
                       EXPECT_EQ(CustomText(*f), R"({"resultType":"vector"})");
                     }
                     EXPECT_EQ(F(*r.frames[0]->fields[1], 0), 1.0);
                     EXPECT_EQ(r.frames[1]->fields[1]->labels->at("instance"), "localhost:9100");
                   }});

  cases.push_back({"empty vector",
                   R"({"status":"success","data":{"resultType":"vector","result":[]}})",
                   [](const DataResponse& r) {
                     EXPECT_TRUE(r.error.ok());
                     // An empty result is a success with no frames at all, not a frame with zero
                     // rows.
                     EXPECT_TRUE(r.frames.empty());
                     EXPECT_TRUE(r.error_source.empty());
                   }});

  // Sample values in every form a server writes, and sub-millisecond times (truncated).
  cases.push_back(
      {"sample value forms",
       R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"values":[
         [1.0009,"NaN"],[2,"+Inf"],[3,"-Inf"],[4,"1e-3"],[5,"-2.5E+2"],[6,"0.1"],
         [-1.5,"1.7976931348623157e+308"],[1435781451.7819,"5e-324"]]}]}})",
       [](const DataResponse& r) {
         ASSERT_TRUE(r.error.ok()) << r.error.Message();
         ASSERT_EQ(r.frames.size(), 1u);
         const data::Field& t = *r.frames[0]->fields[0];
         const data::Field& v = *r.frames[0]->fields[1];
         EXPECT_TRUE(v.labels.has_value() && v.labels->empty());
         // 1.0009 s is 1000.9 ms and is cut to 1000, not rounded to 1001.
         EXPECT_EQ(Ms(t, 0), 1000);
         EXPECT_TRUE(std::isnan(F(v, 0)));
         EXPECT_EQ(F(v, 1), std::numeric_limits<double>::infinity());
         EXPECT_EQ(F(v, 2), -std::numeric_limits<double>::infinity());
         EXPECT_EQ(F(v, 3), 0.001);
         EXPECT_EQ(F(v, 4), -250.0);
         EXPECT_EQ(F(v, 5), 0.1);
         // Times before 1970 are valid: -1.5 s becomes -1500 ms.
         EXPECT_EQ(Ms(t, 6), -1500);
         // This is the largest finite double, and 5e-324 below is the smallest positive one. Both
         // must come through exactly, without being taken for overflow or underflow.
         EXPECT_EQ(F(v, 6), 1.7976931348623157e308);
         EXPECT_EQ(Ms(t, 7), 1435781451781);
         EXPECT_EQ(F(v, 7), 5e-324);
       }});

  cases.push_back(
      {"scalar",
       R"({"status":"success","data":{"resultType":"scalar","result":[1435781451.781,"2"]}})",
       [](const DataResponse& r) {
         ASSERT_TRUE(r.error.ok()) << r.error.Message();
         ASSERT_EQ(r.frames.size(), 1u);
         const data::Frame& f = *r.frames[0];
         EXPECT_EQ(Ms(*f.fields[0], 0), 1435781451781);
         EXPECT_EQ(F(*f.fields[1], 0), 2.0);
         // A scalar has no metric in the reply, yet its value field gets a present, empty label
         // set like that of a series without labels.
         EXPECT_TRUE(f.fields[1]->labels.has_value() && f.fields[1]->labels->empty());
         EXPECT_EQ(f.meta->type.String(), "numeric-multi");
         EXPECT_EQ(f.meta->type_version, (data::FrameTypeVersion{0, 1}));
         EXPECT_EQ(CustomText(f), R"({"resultType":"scalar"})");
       }});

  cases.push_back(
      {"string",
       R"({"status":"success","data":{"resultType":"string","result":[1435781451.781,"a \"b\" \u00e9"]}})",
       [](const DataResponse& r) {
         ASSERT_TRUE(r.error.ok()) << r.error.Message();
         ASSERT_EQ(r.frames.size(), 1u);
         const data::Frame& f = *r.frames[0];
         EXPECT_EQ(Ms(*f.fields[0], 0), 1435781451781);
         EXPECT_EQ(S(*f.fields[1], 0), "a \"b\" \xc3\xa9");
         EXPECT_EQ(f.meta->type.String(), "timeseries-multi");
         // A string result has a type but no type version, unlike the float results, which carry
         // version 0.1.
         EXPECT_TRUE(f.meta->type_version.IsZero());
         EXPECT_EQ(CustomText(f), R"({"resultType":"string"})");
       }});

  cases.push_back({"native histogram vector", kHistogramVector, [](const DataResponse& r) {
                     ASSERT_TRUE(r.error.ok()) << r.error.Message();
                     ASSERT_EQ(r.frames.size(), 1u);
                     const data::Frame& f = *r.frames[0];
                     ASSERT_EQ(f.fields.size(), 5u);
                     const char* names[] = {"xMax", "yMin", "yMax", "count", "yLayout"};
                     // The sample becomes five parallel columns with one row for each of its three
                     // buckets. The labels are repeated on all five columns, the time column xMax
                     // included.
                     for (size_t i = 0; i < 5; i++) {
                       EXPECT_EQ(f.fields[i]->name, names[i]);
                       EXPECT_EQ(f.fields[i]->labels->String(), "__name__=rpc_seconds, job=api");
                       EXPECT_EQ(f.fields[i]->Len(), 3u);
                     }
                     // The rows of one sample repeat its time, so the third bucket also has
                     // 1700000000.5 s.
                     EXPECT_EQ(Ms(*f.fields[0], 2), 1700000000500);
                     // A bucket is [rule, lower, upper, count]. The first one,
                     // [1,"-0.001","0.001","2"], puts -0.001 in yMin and its rule 1 in yLayout.
                     // The count column holds the count of the bucket and not the total of 10.
                     EXPECT_EQ(F(*f.fields[1], 0), -0.001);
                     EXPECT_EQ(F(*f.fields[2], 1), 1.0);
                     EXPECT_EQ(F(*f.fields[3], 2), 5.0);
                     EXPECT_EQ(f.fields[4]->Values<int8_t>()[0], 1);
                     EXPECT_EQ(f.fields[4]->Values<int8_t>()[2], 3);
                     EXPECT_EQ(f.meta->type.String(), "heatmap-cells");
                     EXPECT_TRUE(f.meta->type_version.IsZero());
                     // Unlike the float results, a histogram frame carries no resultType in its
                     // custom metadata.
                     EXPECT_TRUE(f.meta->custom.is_null());
                   }});

  // A matrix series of two histogram samples: one row per bucket of every sample; float
  // samples of the same series are dropped; the next float series is a plain frame.
  cases.push_back({"native histogram matrix",
                   R"({"status":"success","data":{"resultType":"matrix","result":[
         {"metric":{"le":"x"},"values":[[1,"7"]],"histograms":[
           [10,{"count":"3","buckets":[[0,"0","1","1"],[0,"1","2","2"]],"sum":"2"}],
           [20,{"buckets":[[2,"0","1","4"],[2,"1","2","5"]]}]]},
         {"metric":{},"values":[[30,"1"]]}]}})",
                   [](const DataResponse& r) {
                     ASSERT_TRUE(r.error.ok()) << r.error.Message();
                     ASSERT_EQ(r.frames.size(), 2u);
                     const data::Frame& h = *r.frames[0];
                     ASSERT_EQ(h.fields.size(), 5u);
                     // Two samples of two buckets make four rows: rows 0 and 1 have the time 10 s,
                     // rows 2 and 3 have 20 s. The dropped float sample at 1 s adds none.
                     ASSERT_EQ(h.fields[0]->Len(), 4u);
                     EXPECT_EQ(Ms(*h.fields[0], 1), 10000);
                     EXPECT_EQ(Ms(*h.fields[0], 2), 20000);
                     // Row 3 is the second bucket of the second sample, [2,"1","2","5"]. That
                     // sample has neither count nor sum, so a histogram must decode without them.
                     EXPECT_EQ(F(*h.fields[3], 3), 5.0);
                     EXPECT_EQ(h.fields[4]->Values<int8_t>()[3], 2);
                     EXPECT_EQ(r.frames[1]->meta->type.String(), "timeseries-multi");
                     // A single row shows that no buckets of the preceding series carry over into
                     // the next frame.
                     EXPECT_EQ(r.frames[1]->fields[0]->Len(), 1u);
                   }});

  cases.push_back({"exemplars", kExemplars, [](const DataResponse& r) {
                     ASSERT_TRUE(r.error.ok()) << r.error.Message();
                     ASSERT_EQ(r.frames.size(), 2u);
                     const data::Frame& a = *r.frames[0];
                     const data::Frame& b = *r.frames[1];
                     // The reply contains no resultType; the converter supplies "exemplar" itself
                     // and leaves the frame type empty.
                     EXPECT_EQ(CustomText(a), R"({"resultType":"exemplar"})");
                     EXPECT_TRUE(a.meta->type.empty());
                     // The columns are the time, the value and one text column for the label name
                     // trace_id.
                     ASSERT_EQ(a.fields.size(), 3u);
                     EXPECT_EQ(a.fields[2]->name, "trace_id");
                     EXPECT_EQ(a.fields[1]->labels->at("service"), "bar");
                     EXPECT_EQ(Ms(*a.fields[0], 0), 1600096945479);
                     EXPECT_EQ(F(*a.fields[1], 0), 6.0);
                     ASSERT_EQ(b.fields[0]->Len(), 2u);
                     // The second exemplar reuses the trace_id column, so its text is on row 1 and
                     // no further column appears.
                     EXPECT_EQ(S(*b.fields[2], 1), "hCtjygkIHwAN9vs4");
                     EXPECT_EQ(Ms(*b.fields[0], 1), 1600096965489);
                     EXPECT_EQ(b.fields[1]->labels->at("service"), "foo");
                   }});

  // Exemplars whose label sets differ: a column first met at exemplar j holds j empty texts
  // before its value; columns missing from an exemplar get an empty text. The series labels
  // may come after the exemplars. An unknown exemplar key becomes an error notice.
  cases.push_back(
      {"exemplar label columns",
       R"({"status":"success","data":[{"exemplars":[
           {"labels":{"a":"1"},"value":"1","timestamp":1},
           {"labels":{"b":"2","Time":"t"},"value":"2","timestamp":2,"extra":{"x":[1]}},
           {"labels":{"a":"3"},"value":"3","timestamp":3}],
          "seriesLabels":{"job":"j"}}]})",
       [](const DataResponse& r) {
         ASSERT_TRUE(r.error.ok()) << r.error.Message();
         ASSERT_EQ(r.frames.size(), 1u);
         const data::Frame& f = *r.frames[0];
         // Time and value come first, then one column for each label name in the order in which it
         // was first met: a, b and Time.
         ASSERT_EQ(f.fields.size(), 5u);
         // The series labels reach the value field although they arrive after the exemplars, so
         // they cannot be fixed when the first exemplar is read.
         EXPECT_EQ(f.fields[1]->labels->String(), "job=j");
         auto rows = f.RowLen();
         ASSERT_TRUE(rows.ok()) << rows.error().Message();
         // The columns must all end at three rows, including b and Time, which have a value in the
         // second exemplar only.
         EXPECT_EQ(*rows, 3u);
         EXPECT_EQ(f.fields[2]->name, "a");
         EXPECT_EQ(S(*f.fields[2], 0), "1");
         // The second exemplar has no label a, so its row gets an empty text. Without it the "3"
         // of the third exemplar would move up to row 1.
         EXPECT_EQ(S(*f.fields[2], 1), "");
         EXPECT_EQ(S(*f.fields[2], 2), "3");
         EXPECT_EQ(f.fields[3]->name, "b");
         // The column b starts at the second exemplar, so it gets one empty text for the row
         // before, then "2", then an empty text for the last row.
         EXPECT_EQ(S(*f.fields[3], 0), "");
         EXPECT_EQ(S(*f.fields[3], 1), "2");
         EXPECT_EQ(S(*f.fields[3], 2), "");
         EXPECT_EQ(f.fields[4]->name, "Time");  // a label column, apart from the time column
         EXPECT_EQ(S(*f.fields[4], 1), "t");
         // The unknown key is reported on the frame and does not fail the reply; its nested value
         // is skipped whole, so the third exemplar still decodes.
         ASSERT_EQ(f.meta->notices.size(), 1u);
         EXPECT_EQ(f.meta->notices[0].severity, data::NoticeSeverity::kError);
         EXPECT_EQ(f.meta->notices[0].text, "unable to parse key: extra in response body");
       }});

  // Array data of label values (strings and other values) and of series objects.
  cases.push_back({"array data",
                   R"({"status":"success","data":["a",{"__name__":"up","job":"x"},1.5,
                       {"__name__":"up","instance":"i","n":null},true,{"job":"y"},"b"]})",
                   [](const DataResponse& r) {
                     ASSERT_TRUE(r.error.ok()) << r.error.Message();
                     // The elements are split by kind: objects go to a frame of label columns,
                     // other values to a frame with one text column. Each frame keeps the order of
                     // its own elements, but their position in the mixed array is lost.
                     ASSERT_EQ(r.frames.size(), 2u);
                     const data::Frame& pairs = *r.frames[0];
                     EXPECT_FALSE(pairs.meta.has_value());
                     // The three objects use four different names, so the columns are __name__,
                     // job, instance and n, in the order first met.
                     ASSERT_EQ(pairs.fields.size(), 4u);
                     auto rows = pairs.RowLen();
                     ASSERT_TRUE(rows.ok());
                     EXPECT_EQ(*rows, 3u);
                     EXPECT_EQ(pairs.fields[0]->name, "__name__");
                     // The third object has no __name__, and its cell is padded with an empty
                     // text.
                     EXPECT_EQ(S(*pairs.fields[0], 2), "");
                     EXPECT_EQ(pairs.fields[1]->name, "job");
                     EXPECT_EQ(S(*pairs.fields[1], 0), "x");
                     EXPECT_EQ(S(*pairs.fields[1], 2), "y");
                     // A column first seen at the second object keeps its value on that row.
                     EXPECT_EQ(pairs.fields[2]->name, "instance");
                     EXPECT_EQ(S(*pairs.fields[2], 0), "");
                     EXPECT_EQ(S(*pairs.fields[2], 1), "i");
                     // A JSON null becomes the text "null", which keeps it apart from the empty
                     // text of a missing label.
                     EXPECT_EQ(S(*pairs.fields[3], 1), "null");
                     const data::Frame& values = *r.frames[1];
                     ASSERT_EQ(values.fields.size(), 1u);
                     EXPECT_EQ(values.fields[0]->name, "Value");
                     ASSERT_EQ(values.fields[0]->Len(), 4u);
                     EXPECT_EQ(S(*values.fields[0], 0), "a");
                     // Numbers and booleans are stored as their JSON text, since the column holds
                     // strings.
                     EXPECT_EQ(S(*values.fields[0], 1), "1.5");
                     EXPECT_EQ(S(*values.fields[0], 2), "true");
                     EXPECT_EQ(S(*values.fields[0], 3), "b");
                   }});

  cases.push_back({"streams",
                   R"({"status":"success","data":{"resultType":"streams","result":[
         {"stream":{"job":"a","app":"x"},"values":[["1700000000123456789","line 1"],["1700000001000000000","line 2"]]},
         {"values":[["123","no labels"]]},
         {"values":[["2700000000123456789","seconds and nanos"],["abcdefghijkl","unparsable parts"],
           ["9999999999000000000","past the last instant"]]}]}})",
                   [](const DataResponse& r) {
                     ASSERT_TRUE(r.error.ok()) << r.error.Message();
                     // The streams share one frame instead of getting one each: their 2, 1 and 3
                     // entries make six rows, and the labels of a stream are repeated on its rows.
                     ASSERT_EQ(r.frames.size(), 1u);
                     const data::Frame& f = *r.frames[0];
                     ASSERT_EQ(f.fields.size(), 4u);
                     EXPECT_EQ(f.fields[0]->name, "__labels");
                     EXPECT_EQ(f.fields[3]->name, "TS");
                     ASSERT_TRUE(f.meta.has_value());
                     ASSERT_EQ(f.fields[0]->Len(), 6u);
                     const auto& labels = f.fields[0]->Values<data::RawJSON>();
                     // The labels are written as JSON with sorted keys, so app comes before job
                     // although the reply has them the other way round.
                     EXPECT_EQ(labels[0].bytes, R"({"app":"x","job":"a"})");
                     // A stream without a "stream" object gets an empty one and does not inherit
                     // the labels of the stream before it.
                     EXPECT_EQ(labels[2].bytes, "{}");
                     const auto& times = f.fields[1]->Values<base::Time>();
                     EXPECT_EQ(base::UnixNanos(times[0]), 1700000000123456789);
                     // A short run of digits is taken as plain nanoseconds, so "123" is 123 ns
                     // after the epoch.
                     EXPECT_EQ(base::UnixNanos(times[2]), 123);
                     // 19 digits not starting with 1: ten digits of seconds, then nanoseconds.
                     EXPECT_EQ(base::UnixNanos(times[3]), 2700000000123456789);
                     // The twelve letters do not parse as a number and end at the epoch without an
                     // error, while the shorter "12x" in BrokenReplies fails the reply.
                     EXPECT_EQ(base::UnixNanos(times[4]), 0);
                     // A sum past the last instant the time columns hold is clamped to it.
                     EXPECT_EQ(base::UnixNanos(times[5]), std::numeric_limits<int64_t>::max());
                     EXPECT_EQ(S(*f.fields[2], 1), "line 2");
                     // The TS column keeps the timestamp text as it was received, next to the
                     // converted time.
                     EXPECT_EQ(S(*f.fields[3], 0), "1700000000123456789");
                   }});

  cases.push_back(
      {"categorized streams",
       R"({"status":"success","data":{"encodingFlags":["categorize-labels"],"resultType":"streams","result":[
         {"stream":{"job":"a","level":"info"},"values":[
           ["1700000000000000001","l1",{"structuredMetadata":{"trace":"t1","level":"warn"},"parsed":{"level":"error","p":"v"}}],
           ["1700000000000000002","l2",{}]]}]}})",
       [](const DataResponse& r) {
         ASSERT_TRUE(r.error.ok()) << r.error.Message();
         ASSERT_EQ(r.frames.size(), 1u);
         const data::Frame& f = *r.frames[0];
         // The categorize-labels flag adds a fifth column that tells for each label where it came
         // from.
         ASSERT_EQ(f.fields.size(), 5u);
         EXPECT_EQ(f.fields[4]->name, "__labelTypes");
         const auto& labels = f.fields[0]->Values<data::RawJSON>();
         const auto& types = f.fields[4]->Values<data::RawJSON>();
         EXPECT_EQ(labels[0].bytes, R"({"job":"a","level":"error","p":"v","trace":"t1"})");
         EXPECT_EQ(types[0].bytes, R"({"job":"I","level":"P","p":"P","trace":"S"})");
         // The second entry brings an empty object and falls back to the stream labels, so the
         // merge for the first line must not change the set shared by the stream.
         EXPECT_EQ(labels[1].bytes, R"({"job":"a","level":"info"})");
         EXPECT_EQ(types[1].bytes, R"({"job":"I","level":"I"})");
       }});

  cases.push_back(
      {"stats",
       R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,"1"]}],
         "stats":{"timings":{"evalTotalTime":0.01},"samples":{"totalQueryableSamples":42,"peakSamples":3}}}})",
       [](const DataResponse& r) {
         ASSERT_TRUE(r.error.ok()) << r.error.Message();
         ASSERT_EQ(r.frames.size(), 1u);
         const data::Frame& f = *r.frames[0];
         // The statistics are copied whole into the custom metadata next to resultType, with keys
         // sorted at each level: samples moves before timings.
         EXPECT_EQ(
             CustomText(f),
             R"({"resultType":"vector","stats":{"samples":{"peakSamples":3,"totalQueryableSamples":42},"timings":{"evalTotalTime":0.01}}})");
         // Only the total of queryable samples is also lifted into the list of display statistics;
         // peakSamples stays in the custom metadata alone.
         ASSERT_EQ(f.meta->stats.size(), 1u);
         EXPECT_EQ(f.meta->stats[0].display_name, "Total queryable samples");
         EXPECT_EQ(f.meta->stats[0].value, 42.0);
       }});

  cases.push_back(
      {"stats without frames",
       R"({"status":"success","data":{"resultType":"matrix","result":[],"stats":{"samples":{"totalQueryableSamples":"x"}}}})",
       [](const DataResponse& r) {
         ASSERT_TRUE(r.error.ok()) << r.error.Message();
         // An empty matrix gives no frame that could hold the statistics, so one without fields is
         // made to carry them.
         ASSERT_EQ(r.frames.size(), 1u);
         EXPECT_EQ(r.frames[0]->name, "Query statistics");
         EXPECT_TRUE(r.frames[0]->fields.empty());
         EXPECT_EQ(CustomText(*r.frames[0]),
                   R"({"stats":{"samples":{"totalQueryableSamples":"x"}}})");
         // The total is the text "x" here, not a number. It stays in the custom metadata, but no
         // display statistic is made from it and the reply does not fail.
         EXPECT_TRUE(r.frames[0]->meta->stats.empty());
       }});

  cases.push_back({"warnings and infos on frames",
                   R"({"status":"success","infos":["i1"],"data":{"resultType":"matrix","result":[
                       {"metric":{"a":"1"},"values":[[1,"1"]]},{"metric":{"a":"2"},"values":[[1,"2"]]}]},
                       "warnings":["w1","w2"]})",
                   [](const DataResponse& r) {
                     ASSERT_TRUE(r.error.ok()) << r.error.Message();
                     ASSERT_EQ(r.frames.size(), 2u);
                     for (const auto& f : r.frames) {
                       // Both frames get the full list of two warnings and one info. The lists
                       // stand outside "data", and the warnings come after it, so notices can be
                       // attached only once the whole reply is read.
                       ASSERT_EQ(f->meta->notices.size(), 3u);
                       // Warnings come before infos although the reply sends the infos first.
                       EXPECT_EQ(f->meta->notices[0].severity, data::NoticeSeverity::kWarning);
                       EXPECT_EQ(f->meta->notices[0].text, "w1");
                       EXPECT_EQ(f->meta->notices[1].text, "w2");
                       EXPECT_EQ(f->meta->notices[2].severity, data::NoticeSeverity::kInfo);
                       EXPECT_EQ(f->meta->notices[2].text, "i1");
                       EXPECT_TRUE(f->meta->notices[2].link.empty());
                     }
                   }});

  cases.push_back(
      {"warnings without frames",
       R"({"status":"success","warnings":["w1"],"data":{"resultType":"vector","result":[]}})",
       [](const DataResponse& r) {
         ASSERT_TRUE(r.error.ok()) << r.error.Message();
         // With no result frames the warning would have nowhere to go, so a frame without fields
         // carries it.
         ASSERT_EQ(r.frames.size(), 1u);
         EXPECT_EQ(r.frames[0]->name, "Warnings");
         EXPECT_TRUE(r.frames[0]->fields.empty());
         ASSERT_EQ(r.frames[0]->meta->notices.size(), 1u);
         EXPECT_EQ(r.frames[0]->meta->notices[0].text, "w1");
         EXPECT_EQ(r.frames[0]->meta->notices[0].severity, data::NoticeSeverity::kWarning);
       }});

  cases.push_back(
      {"error envelope",
       R"({"status":"error","errorType":"bad_data","error":"parse error","data":{"resultType":"vector","result":[{"metric":{},"value":[1,"1"]}]}})",
       [](const DataResponse& r) {
         // The message joins the error type and the error text with a colon, and the source is
         // left empty rather than set to downstream.
         EXPECT_EQ(r.error.Message(), "bad_data: parse error");
         EXPECT_TRUE(r.error_source.empty());
         // The envelope holds a valid vector, but the error takes precedence and the decoded frame
         // is not returned.
         EXPECT_TRUE(r.frames.empty());
       }});

  // Unknown keys anywhere are skipped; white space and escapes in keys are allowed.
  cases.push_back(
      {"unknown keys",
       " \n{\"x\":{\"deep\":[1,{\"a\":[]},\"s\\\"\"]},\"st\\u0061tus\" : \"success\","
       "\"data\":{\"other\":[true,false,null],\"resultType\":\"vector\",\"result\":[{\"y\":-0.5e3,"
       "\"metric\":{\"a\":\"\\u00e9\\ud83d\\ude00\"},\"value\":[1,\"2\"]}]}}\n",
       [](const DataResponse& r) {
         ASSERT_TRUE(r.error.ok()) << r.error.Message();
         ASSERT_EQ(r.frames.size(), 1u);
         // The surrogate pair d83d de00 must be combined into one four-byte UTF-8 character, F0 9F
         // 98 80. Encoding the halves one by one would give invalid UTF-8.
         EXPECT_EQ(r.frames[0]->fields[1]->labels->at("a"), "\xc3\xa9\xf0\x9f\x98\x80");
       }});
  return cases;
}

// Decodes from memory and checks the content. The streaming test compares only with this path, so
// a mistake common to both would be noticed here.
TEST(ConverterTest, DocumentedReplies) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    DataResponse r = Decode(c.reply);
    c.check(r);
  }
}

// The same reply read one byte per body read, through the smallest buffer and through the
// usual one, gives the same response as reading it from memory.
TEST(ConverterTest, StreamingGivesSameResponse) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // The comparison text holds the error, its source and the JSON of the frames, so a difference
    // in metadata or labels shows as well as one in the values.
    std::string want = ResponseText(Decode(c.reply));
    EXPECT_EQ(ResponseText(DecodeChunked(c.reply, 1, 64)), want);
    EXPECT_EQ(ResponseText(DecodeChunked(c.reply, 1, 1024)), want);
    // Seven does not divide 64, so body reads and buffer ends do not line up, and tokens are split
    // at other places than with single bytes.
    EXPECT_EQ(ResponseText(DecodeChunked(c.reply, 7, 64)), want);
  }
}

// The type decides how a result is decoded, so a result that arrives first has to be held until
// the type is known. The second pair also moves "data" ahead of "status".
TEST(ConverterTest, ResultBeforeResultTypeDecodesTheSame) {
  struct Pair {
    const char* usual;
    const char* swapped;
  };
  const Pair pairs[] = {
      {kMatrix,
       R"({"status":"success","data":{"result":[
         {"metric":{"__name__":"up","job":"prometheus","instance":"localhost:9090"},
          "values":[[1435781430.781,"1"],[1435781445.781,"1"],[1435781460.781,"1"]]},
         {"metric":{"__name__":"up","job":"node","instance":"localhost:9091"},
          "values":[[1435781430.781,"0"],[1435781445.781,"0"],[1435781460.781,"1"]]}],
         "resultType":"matrix"}})"},
      {kHistogramVector,
       R"({"data":{"result":[{"metric":{"__name__":"rpc_seconds","job":"api"},
         "histogram":[1700000000.5,{"count":"10","sum":"3.25","buckets":[
         [1,"-0.001","0.001","2"],[0,"0.5","1","3"],[3,"1","2","5"]]}]}],"resultType":"vector"},
         "status":"success"})"},
      {R"({"status":"success","data":{"resultType":"scalar","result":[1,"2"]}})",
       R"({"status":"success","data":{"result":[1,"2"],"resultType":"scalar"}})"},
      // Flags given before the type take effect on a result held until the type is known.
      {R"({"data":{"encodingFlags":["categorize-labels"],"resultType":"streams","result":[{"values":[["1","l",{"parsed":{"a":"b"}}]]}]}})",
       R"({"data":{"result":[{"values":[["1","l",{"parsed":{"a":"b"}}]]}],"encodingFlags":["categorize-labels"],"resultType":"streams"}})"},
  };
  for (const Pair& p : pairs) {
    DataResponse usual = Decode(p.usual);
    // Without this check two replies that failed with the same error would count as equal.
    ASSERT_TRUE(usual.error.ok()) << usual.error.Message();
    EXPECT_EQ(ResponseText(Decode(p.swapped)), ResponseText(usual)) << p.swapped;
    // The held matrix result is longer than the 64-byte buffer, so it has to survive several
    // refills before it is decoded.
    EXPECT_EQ(ResponseText(DecodeChunked(p.swapped, 1, 64)), ResponseText(usual)) << p.swapped;
  }
}

// Replies that must fail: the error text, whether it is downstream, and never a frame.
TEST(ConverterTest, BrokenReplies) {
  // Expected when the top level is not a JSON object, as with HTML, an array or no body at all,
  // and also when the reply ends inside a top-level key.
  const std::string kNonJSON = "response from prometheus couldn't be parsed. it is non-json: ";
  struct Bad {
    const char* name;
    std::string reply;
    std::string error_prefix;  // the error text starts with it
    // True expects the source "downstream", false expects it empty. The kind of result matters:
    // the same unparsable sample text is downstream in a vector but not in a scalar.
    bool downstream;
  };
  const Bad cases[] = {
      {"html page", "<html><body>502 Bad Gateway</body></html>", kNonJSON, true},
      {"empty body", "", kNonJSON, true},
      {"top-level array", "[1,2]", kNonJSON, true},
      {"cut in a key", R"({"status":"success","da)", kNonJSON, true},
      {"value not a number",
       R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,"abc"]}]}})",
       "unable to parse sample value \"abc\"", true},
      {"value with trailing text",
       R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,"1.5x"]}]}})",
       "unable to parse sample value \"1.5x\"", true},
      {"time not a number",
       R"({"status":"success","data":{"resultType":"matrix","result":[{"values":[["1","1"]]}]}})",
       "ReadFloat64: expect number", true},
      {"cut in a series",
       R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"values":[[1,"1"],[2,)",
       "ReadStringAsSlice: unexpected EOF", true},
      {"status not a string", R"({"status":1})", "ReadString: expect string", true},
      {"no resultType", R"({"status":"success","data":{"result":[]}})", "no resultType found",
       true},
      {"data a string", R"({"status":"success","data":"x"})", "expected object type", false},
      {"unknown result type",
       R"({"status":"success","data":{"resultType":"foo","result":[1,{"a":2}]}})",
       "unknown result type: foo", false},
      {"scalar not a number",
       R"({"status":"success","data":{"resultType":"scalar","result":[1,"x"]}})",
       "unable to parse sample value \"x\"", false},
      {"bucket of five elements",
       R"({"data":{"resultType":"vector","result":[{"histogram":[1,{"buckets":[[0,"1","2","3","4"]]}]}]}})",
       "expected close array", true},
      {"histogram sample of three elements",
       R"({"data":{"resultType":"vector","result":[{"histogram":[1,{"buckets":[]},3]}]}})",
       "expected to be done", true},
      {"bucket rule out of range",
       R"({"data":{"resultType":"vector","result":[{"histogram":[1,{"buckets":[[300,"1","2","3"]]}]}]}})",
       "ReadInt8: overflow", true},
      {"log timestamp", R"({"data":{"resultType":"streams","result":[{"values":[["12x","l"]]}]}})",
       "unexpected time format '12x' in response. response may have been truncated", true},
      {"unknown stream key", R"({"data":{"resultType":"streams","result":[{"labels":{}}]}})",
       "read stream: unexpected key \"labels\"", true},
      {"stream entry not strings",
       R"({"data":{"resultType":"streams","result":[{"values":[[1,"l"]]}]}})",
       "ReadString: expect string", false},
      {"exemplar value", R"({"data":[{"exemplars":[{"value":"v","timestamp":1}]}]})",
       "read exemplar: unable to parse value \"v\"", true},
      {"trailing comma", R"({"status":"success","data":{"resultType":"vector","result":[],}})",
       "ReadObjectField: expect '\"' after ','", true},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    // The chunk 0 is a marker for decoding from memory. It must not reach ChunkedBody, which would
    // then return zero bytes with no error and make no progress.
    for (size_t chunk : {size_t(0), size_t(1)}) {
      DataResponse r = chunk == 0 ? Decode(c.reply) : DecodeChunked(c.reply, chunk, 64);
      // Compares the start of the message only, since the full text may go on with details. A
      // message shorter than the prefix fails too.
      EXPECT_EQ(r.error.Message().substr(0, c.error_prefix.size()), c.error_prefix)
          << r.error.Message();
      EXPECT_EQ(r.error_source.value(), c.downstream ? "downstream" : "");
      // Several of these replies break after "data" was opened, and one only after the whole
      // result; what was decoded up to then must still be dropped.
      EXPECT_TRUE(r.frames.empty());
    }
  }
}

// A failure while dropping an unknown top-level key keeps what was decoded before it.
TEST(ConverterTest, BadUnknownTopLevelKeyKeepsFrames) {
  DataResponse r = Decode(
      R"({"data":{"resultType":"vector","result":[{"metric":{},"value":[1,"1"]}]},"x":[1,})");
  EXPECT_FALSE(r.error.ok());
  EXPECT_TRUE(r.error_source.empty());
  // Unlike the replies in BrokenReplies, this one returns an error and a frame together, so the
  // presence of frames alone does not mean success.
  EXPECT_EQ(r.frames.size(), 1u);
}

// Every cut-short prefix of a reply fails cleanly (no frames); only the whole reply decodes.
TEST(ConverterTest, EveryTruncationFails) {
  for (const char* reply : {kMatrix, kExemplars, kHistogramVector}) {
    std::string text(reply);
    // The last brace closes the outer object. The loop tries the lengths from 0 up to the one that
    // lacks only this brace, and the final check then includes it.
    size_t last = text.find_last_of('}');
    for (size_t n = 0; n < last + 1; n++) {
      DataResponse r = DecodeChunked(text.substr(0, n), 3, 64);
      ASSERT_FALSE(r.error.ok()) << "prefix of " << n << " bytes decoded";
      // The source must be downstream wherever the cut falls, from the empty prefix to the one
      // that lacks only the final brace.
      EXPECT_EQ(r.error_source.value(), "downstream") << n << ": " << r.error.Message();
      EXPECT_TRUE(r.frames.empty()) << n;
    }
    EXPECT_TRUE(DecodeChunked(text.substr(0, last + 1), 3, 64).error.ok());
  }
}

// A body that fails mid-way: the read error stays inspectable inside the reply's error.
TEST(ConverterTest, BodyReadErrorMidway) {
  // The same error value goes into the body and is looked for in the result, which shows that the
  // converter wraps the read error instead of replacing it with text.
  base::Error failure = base::UnexpectedEof();
  std::string text(kMatrix);
  // The failure comes before the first byte, just after the brace that opens "data", in the
  // middle, and when only the final newline and brace are missing.
  for (size_t at : {size_t(0), size_t(40), text.size() / 2, text.size() - 2}) {
    ChunkedBody body(text, 5, at, failure);
    DataResponse r = ReadPrometheusStyleResult(body);
    ASSERT_FALSE(r.error.ok()) << at;
    EXPECT_TRUE(errors::Is(r.error, failure)) << r.error.Message();
    // This text separates a failed read from a reply that is merely cut short, which ends without
    // a read error.
    EXPECT_NE(r.error.Message().find("reading the body"), std::string::npos) << r.error.Message();
    EXPECT_EQ(r.error_source.value(), "downstream");
    EXPECT_TRUE(r.frames.empty());
  }
}

// The reply is pulled in buffer-sized reads, not gathered first.
TEST(ConverterTest, ReadsTheBodyInBufferSizedPieces) {
  std::string reply =
      R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"values":[)";
  for (int i = 0; i < 5000; i++) {
    if (i) reply += ",";
    reply += "[" + std::to_string(1700000000 + i) + ".5,\"" + std::to_string(i) + "\"]";
  }
  reply += "]}]}}";
  // The chunk of 1 MiB is larger than the whole reply, so the body fills whatever is asked for,
  // and the number of reads reflects the sizes the converter requests.
  ChunkedBody body(reply, 1 << 20);
  DataResponse r = ReadPrometheusStyleResult(body, Options{1024});
  ASSERT_TRUE(r.error.ok()) << r.error.Message();
  ASSERT_EQ(r.frames[0]->fields[0]->Len(), 5000u);
  EXPECT_EQ(F(*r.frames[0]->fields[1], 4999), 4999.0);
  // The last sample is at 1700000000 + 4999 + 0.5 s, that is 1700004999500 ms, so the loop checks
  // that nothing is lost across the many refills.
  EXPECT_EQ(Ms(*r.frames[0]->fields[0], 4999), 1700004999500);
  // The reply is about 109 KB, so pieces of at most 1024 bytes need at least 106 reads. Gathering
  // the body in a few large reads would fall below that.
  EXPECT_GE(body.reads(), reply.size() / 1024);
}

}  // namespace
}  // namespace tarnix::prometheus::converter
