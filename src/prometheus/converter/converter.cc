/*
 * Turns a Prometheus-style JSON reply into data frames in one forward pass over a JSONStream.
 * Envelope walks the top-level members, Data chooses the decoder for the result type, and that
 * decoder fills typed columns and wraps them in frames. The sample helpers return only their own
 * errors while reader errors stay in the stream, so their callers must check both. Members may
 * come in varying order: a result met before its type is kept as bytes, and statistics and notices
 * are attached once the frames exist.
 */
#include "prometheus/converter/converter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "config/error_source.h"
#include "data/field.h"
#include "data/frame.h"
#include "data/frame_meta.h"
#include "data/labels.h"
#include "data/vector.h"
#include "prometheus/converter/decimal.h"

namespace tarnix::prometheus::converter {

namespace {

using backend::DataResponse;
using base::Error;
using data::Field;
using data::Frame;
using data::FrameMeta;
using data::FrameSharedPtr;
using data::Labels;
using data::Notice;
using data::NoticeSeverity;
using data::Time;

using TimeVector = data::PlainVector<Time>;
using FloatVector = data::PlainVector<double>;
using StringVector = data::PlainVector<std::string>;
using Int8Vector = data::PlainVector<int8_t>;
using JSONVector = data::PlainVector<data::RawJSON>;

// The response carries no frames. Callers pass an empty source where the failure is not attributed
// to either side.
DataResponse ErrorResponse(Error err, config::ErrorSource source) {
  DataResponse r;
  r.error = std::move(err);
  r.error_source = std::move(source);
  return r;
}

DataResponse Downstream(Error err) {
  return ErrorResponse(std::move(err), config::kErrorSourceDownstream);
}

// The decoding of a sample value: decimal and exponent forms, "NaN", "+Inf" and "-Inf" (any
// letter case, also "Infinity"), an optional leading sign.
bool ParseSampleValue(std::string_view s, double& out) {
  // A true result settles the value at once; a text the short parser declines goes through the
  // full parsing below.
  if (internal::ParseShortDecimal(s, out)) return true;
  std::string_view t = s;
  bool plus = false;
  // std::from_chars accepts no leading plus, so it is removed here. The check for a second sign is
  // needed because "+-5" would otherwise parse as -5.
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    plus = true;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) return false;
  }
  if (t.empty()) return false;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // The whole text must be consumed, so "1.5x" is refused.
  if (ptr != t.data() + t.size()) return false;
  // This code covers both overflow and underflow, and strtod tells them apart: "1e999" gives
  // infinity and is refused, while "1e-999" gives 0 and is accepted.
  if (ec == std::errc::result_out_of_range) {
    std::string copy(t);
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return false;  // too large for a double
    out = v;
    return true;
  }
  if (ec != std::errc()) return false;
  // NaN never carries a sign in the forms accepted.
  if (std::isnan(out) && (plus || t[0] == '-')) return false;
  return true;
}

Error SampleValueError(std::string_view s) {
  return errors::Errorf("unable to parse sample value %q", s);
}

// Seconds since the epoch as a JSON number -> the instant of the whole milliseconds. Instants
// beyond the range of the time columns (years before 1678 or after 2262) are clamped to it.
Time TimeFromFloat(double seconds) {
  // Truncation goes towards zero: 1.2345 s is 1234.5 ms and becomes 1234, and -1.2345 s becomes
  // -1234.
  double ms = std::trunc(seconds * 1000.0);
  constexpr double kMaxMs = 9223372036854.0;  // int64 nanoseconds / 1e6
  // The comparisons are negated on purpose of NaN, which fails every comparison: it lands on the
  // lower bound here, and the cast to int64_t below stays defined.
  if (!(ms > -kMaxMs)) ms = -kMaxMs;
  if (!(ms < kMaxMs)) ms = kMaxMs;
  return base::FromUnixMillis(static_cast<int64_t>(ms));
}

// Accepts a whole decimal integer with an optional sign. Empty, partly numeric and out-of-range
// texts return false, and so does "+-5", which from_chars alone would take as -5 once the plus is
// gone.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which limit was passed.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// An overflowing product has no zero factor, so comparing the signs gives its direction: unlike
// signs clamp to the minimum, like signs to the maximum.
int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
  }
  return r;
}

// A log timestamp text: nanoseconds since the epoch, or whole seconds (10 digits) followed by
// nanoseconds. Sums beyond the range of the time columns are clamped to it.
base::Result<Time> LogTimestamp(std::string_view text) {
  int64_t ns = 0;
  // Up to 18 characters, or 19 starting with "1", are read as plain nanoseconds:
  // "1700000000000000000" is 1700000000 s. Other texts, and those that do not parse as a whole,
  // fall through to the split form.
  if ((text.size() < 19 || (text.size() == 19 && text[0] == '1')) && ParseInt64(text, ns)) {
    return base::FromUnixNanos(ns);
  }
  // The first ten characters are seconds and the rest is nanoseconds: "17000000005000000000"
  // splits into 1700000000 s and 5000000000 ns, which gives 1700000005 s. A half that does not
  // parse counts as 0, so only texts shorter than ten characters reach the error below.
  if (text.size() > 9) {
    int64_t secs = 0, nanos = 0;
    if (!ParseInt64(text.substr(0, 10), secs)) secs = 0;
    if (!ParseInt64(text.substr(10), nanos)) nanos = 0;
    return base::FromUnixNanos(SaturatingAdd(SaturatingMul(secs, 1000000000), nanos));
  }
  return errors::Errorf("unexpected time format '%v' in response. response may have been truncated",
                        text);
}

base::JSON ResultTypeCustom(const char* type) {
  base::JSON custom = base::JSON::object();
  custom["resultType"] = type;
  return custom;
}

// The text of a generic value placed into a text column: a string as it is, anything else as
// its compact JSON text.
std::string ValueText(const base::JSON& v) {
  if (v.is_string()) return v.get<std::string>();
  return base::WriteJSON(v);
}

// The cast is unchecked: the caller must know that the field was built with exactly this vector
// type, or the behaviour is undefined.
template <class V>
V& Column(Field& f) {
  return static_cast<V&>(*f.vector());
}

std::unique_ptr<Field> NewColumn(std::string name, std::optional<Labels> labels,
                                 std::unique_ptr<data::Vector> v) {
  return std::make_unique<Field>(std::move(name), std::move(labels), std::move(v));
}

// The samples of one native-histogram series: one entry per bucket of every sample.
struct HistogramInfo {
  // The five stores grow in step, so index i in each of them belongs to the same bucket.
  // HistogramSample must append to all or to none.
  data::internal::Store<Time> times;
  data::internal::Store<double> y_mins;
  data::internal::Store<double> y_maxes;
  data::internal::Store<double> counts;
  data::internal::Store<int8_t> y_layouts;
};

// Moves the samples out instead of copying them, so each store can be turned into a column only
// once.
template <class T>
std::unique_ptr<data::PlainVector<T>> VectorFrom(data::internal::Store<T>& store) {
  auto v = std::make_unique<data::PlainVector<T>>();
  v->Storage() = std::move(store);
  return v;
}

// Decodes one reply. Each operation returns an error response or leaves `failed` unset.
class Decoder {
 public:
  explicit Decoder(JSONStream& it) : it_(it) {}

  DataResponse Envelope();

 private:
  DataResponse Data();
  // Result and the decoders behind it take the stream as a parameter instead of using it_, because
  // Data may hand them a second stream over saved bytes.
  DataResponse Result(JSONStream& it, const std::string& result_type,
                      const std::vector<std::string>& flags);
  DataResponse Series(JSONStream& it, bool vector);
  DataResponse Scalar(JSONStream& it);
  DataResponse StringResult(JSONStream& it);
  DataResponse Streams(JSONStream& it, bool categorized);
  DataResponse ArrayData();
  // A [time, "value"] pair. Returns an error that is not the reader's (the reader's is sticky).
  static Error TimeValuePair(JSONStream& it, Time& t, double& v);
  static Error HistogramSample(JSONStream& it, HistogramInfo& h);
  void LabelsOrExemplars(DataResponse& rsp, FrameSharedPtr& pairs_frame);
  static void AttachStats(DataResponse& rsp, const base::JSON& stats);
  static Error Notices(JSONStream& it, NoticeSeverity severity, std::vector<Notice>& out);

  // Held by reference: the stream must outlive the decoder, and its position is shared by the
  // methods that read through it.
  JSONStream& it_;
};

// Reads one pair and leaves the reader behind its closing bracket: [1.5, "2"] sets t to 1500 ms
// and v to 2. An OK return is not yet success, since a reader failure shows only in it.Error(); t
// and v may be used only when both are OK.
Error Decoder::TimeValuePair(JSONStream& it, Time& t, double& v) {
  if (!it.ReadArray()) {
    // ReadArray also returns false at a regular end of the array, so a missing element has to be
    // turned into a reader error here. An error already present is kept.
    if (it.Error().ok()) it.ReportError("read sample", "expected a [time, value] pair");
    return {};
  }
  double seconds = it.ReadFloat64();
  if (!it.ReadArray()) {
    if (it.Error().ok()) it.ReportError("read sample", "expected a [time, value] pair");
    return {};
  }
  std::string_view text = it.ReadStringAsSlice();
  // Checked before parsing, so that a failed read is not reported as a bad sample value.
  if (!it.Error().ok()) return {};
  if (!ParseSampleValue(text, v)) return SampleValueError(text);
  t = TimeFromFloat(seconds);
  // This call is expected to return false, which steps over the closing bracket. A third element,
  // as in [1.5, "2", 3], is an error.
  if (it.ReadArray()) return errors::New("expected to be done");
  return {};
}

// Appends one row per bucket to h, and all rows of a sample share its time. A sample without
// buckets adds no rows. Errors are split as in TimeValuePair: bad values are returned, reader
// failures stay in the stream.
Error Decoder::HistogramSample(JSONStream& it, HistogramInfo& h) {
  if (!it.ReadArray()) {
    if (it.Error().ok()) it.ReportError("read histogram", "expected a [time, histogram] pair");
    return {};
  }
  Time t = TimeFromFloat(it.ReadFloat64());
  if (!it.ReadArray()) {
    if (it.Error().ok()) it.ReportError("read histogram", "expected a [time, histogram] pair");
    return {};
  }
  for (;;) {
    std::string_view key = it.ReadObjectField();
    // An empty key marks the end of the object, and it also comes back after a failure, hence the
    // second check after the loop.
    if (!it.Error().ok() || key.empty()) break;
    if (key != "buckets") {
      it.Skip();
      continue;
    }
    while (it.ReadArray()) {
      // [boundary rule, lower, upper, count]
      double bounds[3] = {0, 0, 0};
      int8_t rule = 0;
      // Element 0 is the boundary rule and elements 1 to 3 go to bounds[i - 1]: [0, "1", "2", "5"]
      // gives rule 0, lower bound 1, upper bound 2 and count 5.
      for (int i = 0; i < 4; i++) {
        if (!it.ReadArray()) {
          if (it.Error().ok())
            it.ReportError("read histogram", "expected a bucket of four elements");
          return {};
        }
        if (i == 0) {
          rule = it.ReadInt8();
        } else {
          std::string_view text = it.ReadStringAsSlice();
          if (!it.Error().ok()) return {};
          if (!ParseSampleValue(text, bounds[i - 1])) return SampleValueError(text);
        }
        if (!it.Error().ok()) return {};
      }
      if (it.ReadArray()) return errors::New("expected close array");
      if (!it.Error().ok()) return {};
      // The rows are stored only once the bucket has been read completely, so a failure halfway
      // cannot leave the five stores with different lengths.
      h.times.push_back(t);
      h.y_layouts.push_back(rule);
      h.y_mins.push_back(bounds[0]);
      h.y_maxes.push_back(bounds[1]);
      h.counts.push_back(bounds[2]);
    }
    if (!it.Error().ok()) return {};
  }
  if (!it.Error().ok()) return {};
  if (it.ReadArray()) return errors::New("expected to be done");
  return {};
}

// Builds one frame per series, for a matrix as well as for a vector; the flag only changes the
// frame type and the recorded result type. The first failure discards the frames built so far,
// because a fresh error response is returned.
DataResponse Decoder::Series(JSONStream& it, bool vector) {
  DataResponse rsp;
  // Length of the last plain series, reserved for the next one, which saves regrowing the columns
  // when the series are equally long.
  size_t hint = 0;
  const char* result_type = vector ? "vector" : "matrix";
  while (it.ReadArray()) {
    Labels labels;
    auto times = std::make_unique<TimeVector>();
    auto values = std::make_unique<FloatVector>();
    times->Storage().reserve(hint);
    values->Storage().reserve(hint);
    std::optional<HistogramInfo> hist;
    Error err;
    for (;;) {
      std::string_view key = it.ReadObjectField();
      if (!it.Error().ok() || key.empty()) break;
      if (key == "metric") {
        it.ReadStringMap(labels);
      } else if (key == "value") {
        Time t;
        double v = 0;
        err = TimeValuePair(it, t, v);
        // Both error channels must be clear before the sample is stored, since t and v may be
        // unset otherwise.
        if (err.ok() && it.Error().ok()) {
          times->Storage().push_back(t);
          values->Storage().push_back(v);
        }
      } else if (key == "values") {
        auto& ts = times->Storage();
        auto& vs = values->Storage();
        while (it.ReadArray()) {
          Time t;
          double v = 0;
          err = TimeValuePair(it, t, v);
          if (!err.ok() || !it.Error().ok()) break;
          ts.push_back(t);
          vs.push_back(v);
        }
      } else if (key == "histogram") {
        // Created on first use, so that "histogram" and "histograms" members of one series add to
        // the same rows.
        if (!hist) hist.emplace();
        err = HistogramSample(it, *hist);
      } else if (key == "histograms") {
        if (!hist) hist.emplace();
        while (it.ReadArray()) {
          err = HistogramSample(it, *hist);
          if (!err.ok() || !it.Error().ok()) break;
        }
      } else {
        it.Skip();
      }
      // The inner loops only break on a failure; it is turned into a response here. The helper's
      // own error comes first, then the reader's below.
      if (!err.ok()) return Downstream(err);
      if (!it.Error().ok()) break;
    }
    if (!it.Error().ok()) return Downstream(it.Error());

    auto frame = std::make_shared<Frame>();
    FrameMeta meta;
    // The presence of a histogram member selects the heatmap layout, even if it held no buckets.
    if (hist) {
      frame->fields.push_back(NewColumn("xMax", labels, VectorFrom<Time>(hist->times)));
      frame->fields.push_back(NewColumn("yMin", labels, VectorFrom<double>(hist->y_mins)));
      frame->fields.push_back(NewColumn("yMax", labels, VectorFrom<double>(hist->y_maxes)));
      frame->fields.push_back(NewColumn("count", labels, VectorFrom<double>(hist->counts)));
      // The labels are moved only into the last column; the four columns before it need them
      // intact and take copies.
      frame->fields.push_back(
          NewColumn("yLayout", std::move(labels), VectorFrom<int8_t>(hist->y_layouts)));
      meta.type = data::kFrameTypeHeatmapCells;
    } else {
      // Must be read before the next line moves the time column away.
      hint = times->Len();
      frame->fields.push_back(NewColumn("Time", std::nullopt, std::move(times)));
      frame->fields.push_back(NewColumn("Value", std::move(labels), std::move(values)));
      meta.type = vector ? data::kFrameTypeNumericMulti : data::kFrameTypeTimeSeriesMulti;
      meta.type_version = {0, 1};
      meta.custom = ResultTypeCustom(result_type);
    }
    frame->meta = std::move(meta);
    rsp.frames.push_back(std::move(frame));
  }
  if (!it.Error().ok()) return Downstream(it.Error());
  return rsp;
}

// Gives a single frame with one row. Both error channels of TimeValuePair are checked before the
// values are used.
DataResponse Decoder::Scalar(JSONStream& it) {
  Time t;
  double v = 0;
  Error err = TimeValuePair(it, t, v);
  // Failures of the scalar decoder carry no error source.
  if (!err.ok()) return ErrorResponse(err, {});
  if (!it.Error().ok()) return ErrorResponse(it.Error(), {});
  auto times = std::make_unique<TimeVector>();
  times->Append(t);
  auto values = std::make_unique<FloatVector>();
  values->Append(v);
  auto frame = std::make_shared<Frame>();
  frame->fields.push_back(NewColumn("Time", std::nullopt, std::move(times)));
  // The value column has a label set that is present but empty, while the time column has none at
  // all.
  frame->fields.push_back(NewColumn("Value", Labels{}, std::move(values)));
  FrameMeta meta;
  meta.type = data::kFrameTypeNumericMulti;
  meta.type_version = {0, 1};
  meta.custom = ResultTypeCustom("scalar");
  frame->meta = std::move(meta);
  DataResponse rsp;
  rsp.frames.push_back(std::move(frame));
  return rsp;
}

// Works like the scalar decoder, but the second element is kept as text and is not parsed. Since
// it returns a response and not an error, missing elements are reported to the reader and returned
// in the same step.
DataResponse Decoder::StringResult(JSONStream& it) {
  if (!it.ReadArray()) {
    if (it.Error().ok()) it.ReportError("read string", "expected a [time, text] pair");
    return Downstream(it.Error());
  }
  Time t = TimeFromFloat(it.ReadFloat64());
  if (!it.ReadArray()) {
    if (it.Error().ok()) it.ReportError("read string", "expected a [time, text] pair");
    return Downstream(it.Error());
  }
  std::string text = it.ReadString();
  if (!it.Error().ok()) return Downstream(it.Error());
  // A true result means a surplus third element. A false one can be the regular end or a failure,
  // which the next check separates.
  if (it.ReadArray()) return Downstream(errors::New("expected to be done"));
  if (!it.Error().ok()) return Downstream(it.Error());
  auto times = std::make_unique<TimeVector>();
  times->Append(t);
  auto values = std::make_unique<StringVector>();
  values->Append(std::move(text));
  auto frame = std::make_shared<Frame>();
  frame->fields.push_back(NewColumn("Time", std::nullopt, std::move(times)));
  frame->fields.push_back(NewColumn("Value", Labels{}, std::move(values)));
  FrameMeta meta;
  meta.type = data::kFrameTypeTimeSeriesMulti;
  meta.custom = ResultTypeCustom("string");
  frame->meta = std::move(meta);
  DataResponse rsp;
  rsp.frames.push_back(std::move(frame));
  return rsp;
}

// Collects the entries of all streams in one frame, one row per log line. The columns must grow in
// step: each entry adds one value to every column, and the label type column exists only in the
// categorized form.
DataResponse Decoder::Streams(JSONStream& it, bool categorized) {
  auto labels_col = std::make_unique<JSONVector>();
  auto times = std::make_unique<TimeVector>();
  auto lines = std::make_unique<StringVector>();
  auto ts_col = std::make_unique<StringVector>();
  std::unique_ptr<JSONVector> types_col;
  if (categorized) types_col = std::make_unique<JSONVector>();

  while (it.ReadArray()) {
    Labels stream_labels;
    // Stands in for the labels until a "stream" member has been read. Entries use the labels known
    // at that moment, so "stream" has to precede "values" for them to apply.
    std::string labels_json = "{}";
    for (;;) {
      std::string_view key = it.ReadObjectField();
      if (!it.Error().ok() || key.empty()) break;
      if (key == "stream") {
        // Cleared first, so that a repeated "stream" member replaces the earlier labels and does
        // not mix with them.
        stream_labels.clear();
        it.ReadStringMap(stream_labels);
        // Rendered once per stream and reused for each of its entries in the plain form.
        labels_json = stream_labels.ToJSON();
        continue;
      }
      // Unlike the series decoder, which skips unknown members, this one treats them as an error.
      if (key != "values") {
        it.ReportError("read stream", "unexpected key " + base::Quote(key));
        break;
      }
      while (it.ReadArray()) {
        // [timestamp text, line] or, categorized, [timestamp text, line, {parsed, metadata}].
        if (!it.ReadArray()) break;
        std::string ts = it.ReadString();
        if (!it.ReadArray()) break;
        std::string line = it.ReadString();
        Labels merged, label_types;
        if (categorized) {
          if (!it.ReadArray()) break;
          Labels parsed, metadata;
          for (;;) {
            std::string_view k = it.ReadObjectField();
            if (!it.Error().ok() || k.empty()) break;
            if (k == "parsed") {
              it.ReadStringMap(parsed);
            } else if (k == "structuredMetadata") {
              it.ReadStringMap(metadata);
            } else {
              it.ReportError("read stream entry", "unexpected key " + base::Quote(k));
            }
          }
          // Later sources override earlier ones, in the order stream labels, structured metadata,
          // parsed labels. If "level" is "info" in the stream and "error" among the parsed labels,
          // the merged value is "error" and its type is "P".
          merged = stream_labels;
          for (const auto& [k, v] : stream_labels) label_types[k] = "I";
          for (const auto& [k, v] : metadata) {
            merged[k] = v;
            label_types[k] = "S";
          }
          for (const auto& [k, v] : parsed) {
            merged[k] = v;
            label_types[k] = "P";
          }
        }
        if (!it.Error().ok()) break;
        // Another element means the entry is longer than its form allows, for example a third
        // element when the labels are not categorized.
        if (it.ReadArray()) {
          it.ReportError("read stream entry", "expected the end of the entry");
          break;
        }
        if (!it.Error().ok()) break;
        auto t = LogTimestamp(ts);
        if (!t.ok()) return Downstream(t.error());
        times->Append(*t);
        lines->Append(std::move(line));
        // The original text is kept next to the converted time. It is moved only now because
        // LogTimestamp above still needed it.
        ts_col->Append(std::move(ts));
        if (categorized) {
          labels_col->Append(data::RawJSON(merged.ToJSON()));
          types_col->Append(data::RawJSON(label_types.ToJSON()));
        } else {
          labels_col->Append(data::RawJSON(labels_json));
        }
      }
      // Reader errors while stepping through the entries carry no error source.
      if (!it.Error().ok()) return ErrorResponse(it.Error(), {});
    }
    if (!it.Error().ok()) break;
  }
  if (!it.Error().ok()) return Downstream(it.Error());

  auto frame = std::make_shared<Frame>();
  frame->fields.push_back(NewColumn("__labels", std::nullopt, std::move(labels_col)));
  frame->fields.push_back(NewColumn("Time", std::nullopt, std::move(times)));
  frame->fields.push_back(NewColumn("Line", std::nullopt, std::move(lines)));
  frame->fields.push_back(NewColumn("TS", std::nullopt, std::move(ts_col)));
  if (categorized) {
    frame->fields.push_back(NewColumn("__labelTypes", std::nullopt, std::move(types_col)));
  }
  frame->meta = FrameMeta{};
  DataResponse rsp;
  rsp.frames.push_back(std::move(frame));
  return rsp;
}

// One object of array data: the exemplar frame of its "exemplars" (appended to the response),
// or its other members as (name, text) pairs appended to the shared pairs frame.
void Decoder::LabelsOrExemplars(DataResponse& rsp, FrameSharedPtr& pairs_frame) {
  JSONStream& it = it_;
  // Held aside until the object ends, because "seriesLabels" may come after "exemplars".
  Labels series_labels;
  FrameSharedPtr exemplar_frame;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (;;) {
    std::string_view key = it.ReadObjectField();
    if (!it.Error().ok() || key.empty()) break;
    if (key == "seriesLabels") {
      it.ReadStringMap(series_labels);
    } else if (key == "exemplars") {
      // Created once per object, so a repeated "exemplars" member adds rows to the same frame.
      if (!exemplar_frame) {
        exemplar_frame = std::make_shared<Frame>();
        exemplar_frame->fields.push_back(
            NewColumn("Time", std::nullopt, std::make_unique<TimeVector>()));
        exemplar_frame->fields.push_back(
            NewColumn("Value", std::nullopt, std::make_unique<FloatVector>()));
        FrameMeta meta;
        meta.custom = ResultTypeCustom("exemplar");
        exemplar_frame->meta = std::move(meta);
      }
      Frame& f = *exemplar_frame;
      // These references stay valid while label columns are added to f.fields, because the list
      // holds its fields by pointer.
      auto& times = Column<TimeVector>(*f.fields[0]);
      auto& values = Column<FloatVector>(*f.fields[1]);
      while (it.ReadArray()) {
        size_t j = times.Len();  // rows of the exemplars before this one
        // Both are optional so that a missing member can be told from a real value; a missing
        // value becomes NaN below.
        std::optional<double> value;
        std::optional<Time> ts;
        for (;;) {
          std::string_view k = it.ReadObjectField();
          if (!it.Error().ok() || k.empty()) break;
          if (k == "labels") {
            for (;;) {
              std::string_view name_view = it.ReadObjectField();
              if (!it.Error().ok() || name_view.empty()) break;
              std::string name(name_view);
              std::string label_value = it.ReadString();
              if (!it.Error().ok()) break;
              // Label columns follow "Time" and "Value".
              StringVector* col = nullptr;
              for (size_t fi = 2; fi < f.fields.size(); fi++) {
                if (f.fields[fi]->name == name) {
                  col = &Column<StringVector>(*f.fields[fi]);
                  break;
                }
              }
              if (col == nullptr) {
                // A label first met in a later exemplar starts with one filler row for each
                // earlier one. If it first appears in the third exemplar, j is 2 and its value
                // lands on row 2.
                auto v = std::make_unique<StringVector>(j);
                col = v.get();
                f.fields.push_back(NewColumn(std::move(name), std::nullopt, std::move(v)));
              }
              if (col->Len() > j) {
                (*col)[j] = std::move(label_value);  // a repeated label: the later one wins
              } else {
                col->Append(std::move(label_value));
              }
            }
          } else if (k == "value") {
            std::string_view text = it.ReadStringAsSlice();
            if (!it.Error().ok()) break;
            double v = 0;
            if (!ParseSampleValue(text, v)) {
              it.ReportError("read exemplar", "unable to parse value " + base::Quote(text));
              break;
            }
            value = v;
          } else if (k == "timestamp") {
            double seconds = it.ReadFloat64();
            if (!it.Error().ok()) break;
            ts = TimeFromFloat(seconds);
          } else {
            // An unknown member is not fatal: it is skipped and noted on the frame. The text is
            // built before Skip, while the key is still at hand.
            std::string text = "unable to parse key: " + std::string(k) + " in response body";
            it.Skip();
            f.AppendNotices({Notice{NoticeSeverity::kError, std::move(text), "", {}}});
          }
        }
        if (!it.Error().ok()) break;
        // Every column gets exactly one row per exemplar, also when a member was missing.
        times.Append(ts.value_or(Time()));
        values.Append(value.value_or(std::numeric_limits<double>::quiet_NaN()));
        // Fills up the label columns that this exemplar did not mention, so that the next one
        // again finds j rows everywhere.
        for (size_t fi = 2; fi < f.fields.size(); fi++) {
          auto& col = Column<StringVector>(*f.fields[fi]);
          if (col.Len() < j + 1) col.Extend(j + 1 - col.Len());
        }
      }
    } else {
      // Copied into an own string before the reader moves on to the value.
      std::string name(key);
      base::JSON v = it.Read();
      if (!it.Error().ok()) break;
      pairs.emplace_back(std::move(name), ValueText(v));
    }
    if (!it.Error().ok()) break;
  }
  // After a reader error nothing of this object is added to the response, so columns of unequal
  // length are never handed out. ArrayData sees the same error and reports it.
  if (!it.Error().ok()) return;

  if (exemplar_frame) {
    // The series labels belong to the value column, which is always at index 1 of this frame.
    exemplar_frame->fields[1]->labels = std::move(series_labels);
    rsp.frames.push_back(std::move(exemplar_frame));
    return;
  }
  if (pairs.empty()) return;
  // The frame is placed in the response when the first pairs arrive. The caller's pointer refers
  // to the same frame, so later objects add their rows to it there.
  if (!pairs_frame) {
    pairs_frame = std::make_shared<Frame>();
    rsp.frames.push_back(pairs_frame);
  }
  Frame& f = *pairs_frame;
  // Rows of the objects before this one (all columns are of equal length between objects). A
  // column first met here is pre-filled for those rows, so that every value stays on the row
  // of the object it came from.
  size_t rows = f.fields.empty() ? 0 : f.fields[0]->Len();
  // Usually ends as rows + 1, but a name repeated within one object appends twice: with 2 rows
  // before, that column grows to 4 and the others are filled up to match.
  size_t longest = rows;
  for (auto& [name, text] : pairs) {
    auto [field, idx] = f.FieldByName(name);
    if (field == nullptr) {
      f.fields.push_back(NewColumn(name, std::nullopt, std::make_unique<StringVector>(rows)));
      field = f.fields.back().get();
    }
    auto& col = Column<StringVector>(*field);
    col.Append(std::move(text));
    longest = std::max(longest, col.Len());
  }
  // Restores equal lengths for the next object. After {"a":"1"} and {"b":"2"}, column b has a
  // filler on row 0 and "2" on row 1, while column a has "1" on row 0 and a filler on row 1.
  for (auto& field : f.fields) {
    auto& col = Column<StringVector>(*field);
    if (col.Len() < longest) col.Extend(longest - col.Len());
  }
}

// Handles data that is a plain array. Strings and other simple values become rows of one "Value"
// column, so ["a", 5, null] gives the texts "a", "5" and "null"; objects are passed on and may add
// frames of their own.
DataResponse Decoder::ArrayData() {
  JSONStream& it = it_;
  DataResponse rsp;
  auto value_col = std::make_unique<StringVector>();
  FrameSharedPtr pairs_frame;
  while (it.ReadArray()) {
    switch (it.WhatIsNext()) {
      case JSONValueType::kString:
        value_col->Append(it.ReadString());
        break;
      case JSONValueType::kObject:
        LabelsOrExemplars(rsp, pairs_frame);
        break;
      default: {
        base::JSON v = it.Read();
        if (it.Error().ok()) value_col->Append(ValueText(v));
        break;
      }
    }
    if (!it.Error().ok()) break;
  }
  if (!it.Error().ok()) return Downstream(it.Error());
  // Added last, so this frame follows those made from objects. An empty array gives a response
  // without frames.
  if (value_col->Len() > 0) {
    auto frame = std::make_shared<Frame>();
    frame->fields.push_back(NewColumn("Value", std::nullopt, std::move(value_col)));
    rsp.frames.push_back(std::move(frame));
  }
  return rsp;
}

// Chooses the decoder by the exact type name. The reader must stand at the start of the result
// value, be it in the main stream or in saved bytes.
DataResponse Decoder::Result(JSONStream& it, const std::string& result_type,
                             const std::vector<std::string>& flags) {
  if (result_type == "matrix") return Series(it, false);
  if (result_type == "vector") return Series(it, true);
  if (result_type == "scalar") return Scalar(it);
  if (result_type == "string") return StringResult(it);
  if (result_type == "streams") {
    // Only flags read before the result is decoded are seen here.
    bool categorized = std::find(flags.begin(), flags.end(), "categorize-labels") != flags.end();
    return Streams(it, categorized);
  }
  it.Skip();
  return ErrorResponse(errors::Errorf("unknown result type: %s", result_type), {});
}

void Decoder::AttachStats(DataResponse& rsp, const base::JSON& stats) {
  // A result without frames still needs a carrier for the statistics. Otherwise only the first
  // frame receives them.
  if (rsp.frames.empty()) rsp.frames.push_back(std::make_shared<Frame>("Query statistics"));
  Frame& first = *rsp.frames.front();
  if (!first.meta) first.meta = FrameMeta{};
  // Starts from the existing custom object, so that a "resultType" already recorded there
  // survives.
  base::JSON custom = first.meta->custom.is_object() ? first.meta->custom : base::JSON::object();
  custom["stats"] = stats;
  first.meta->custom = std::move(custom);
  // The raw statistics are stored whatever their shape. The display value is added only if the
  // path samples.totalQueryableSamples leads to a number; {"samples":{"totalQueryableSamples":42}}
  // adds the value 42.
  if (!stats.is_object()) return;
  auto samples = stats.find("samples");
  if (samples == stats.end() || !samples->is_object()) return;
  auto total = samples->find("totalQueryableSamples");
  if (total == samples->end() || !total->is_number()) return;
  data::QueryStat stat;
  stat.display_name = "Total queryable samples";
  stat.value = total->get<double>();
  first.meta->stats.push_back(std::move(stat));
}

// Reads the "data" member. An array goes to ArrayData; an object is walked member by member and
// its result is decoded as soon as both the type and the result are known.
DataResponse Decoder::Data() {
  JSONStream& it = it_;
  JSONValueType next = it.WhatIsNext();
  if (next == JSONValueType::kArray) return ArrayData();
  if (next != JSONValueType::kObject) {
    if (!it.Error().ok()) return Downstream(it.Error());
    return ErrorResponse(errors::New("expected object type"), {});
  }
  std::string result_type;
  bool type_known = false;
  std::string pending_result;  // a "result" met before its "resultType"
  bool pending = false;
  // Kept until the object ends, because the frame that carries the statistics may not exist yet.
  std::optional<base::JSON> stats;
  std::vector<std::string> flags;
  DataResponse rsp;
  for (;;) {
    std::string_view key = it.ReadObjectField();
    if (!it.Error().ok()) return Downstream(it.Error());
    if (key.empty()) break;
    if (key == "resultType") {
      result_type = it.ReadString();
      if (!it.Error().ok()) return Downstream(it.Error());
      type_known = true;
      if (pending) {
        // The second stream reads from pending_result, so the bytes must stay untouched until
        // Result returns. Its reader errors do not show in the main stream; they arrive only
        // through the returned response.
        JSONStream sub(pending_result);
        rsp = Result(sub, result_type, flags);
        pending = false;
        // Swapping with an empty string releases the memory of a possibly large result, which
        // clear() need not do.
        std::string().swap(pending_result);
        if (!rsp.error.ok()) return rsp;
      }
    } else if (key == "result") {
      if (type_known) {
        // With the type known, the result is decoded directly from the main stream without an
        // intermediate copy.
        rsp = Result(it, result_type, flags);
        if (!rsp.error.ok()) return rsp;
      } else {
        // Saves the raw text of the value and moves past it; decoding waits for "resultType".
        pending_result = it.SkipAndReturnBytes();
        if (!it.Error().ok()) return Downstream(it.Error());
        pending = true;
      }
    } else if (key == "stats") {
      stats = it.Read();
      if (!it.Error().ok()) return Downstream(it.Error());
    } else if (key == "encodingFlags") {
      while (it.ReadArray()) {
        flags.push_back(it.ReadString());
        if (!it.Error().ok()) break;
      }
      if (!it.Error().ok()) return Downstream(it.Error());
    } else {
      it.Skip();
      if (!it.Error().ok()) return Downstream(it.Error());
    }
  }
  // A saved result whose type never came is given up here, since nothing tells how to decode it.
  if (!type_known) return Downstream(errors::New("no resultType found"));
  if (stats) AttachStats(rsp, *stats);
  return rsp;
}

Error Decoder::Notices(JSONStream& it, NoticeSeverity severity, std::vector<Notice>& out) {
  // This program's choice for a value that is not an array of strings: a single string is one
  // notice, null is none, anything else is a reader error.
  if (it.WhatIsNext() == JSONValueType::kString) {
    out.push_back(Notice{severity, it.ReadString(), "", {}});
    return it.Error();
  }
  while (it.ReadArray()) {
    std::string text = it.ReadString();
    if (!it.Error().ok()) break;
    out.push_back(Notice{severity, std::move(text), "", {}});
  }
  return it.Error();
}

// Reads the top-level object and assembles the final response. An error inside "data" returns at
// once, so members after it are not read; status and notices are evaluated only after the last
// member.
DataResponse Decoder::Envelope() {
  JSONStream& it = it_;
  std::string status, error_text, error_type;
  std::vector<Notice> warnings, infos;
  DataResponse rsp;
  for (;;) {
    std::string_view key = it.ReadObjectField();
    // Only a failure to read a member name gets this wording. Failures inside a member's value are
    // returned as they are.
    if (!it.Error().ok()) {
      return Downstream(errors::Errorf(
          "response from prometheus couldn't be parsed. it is non-json: %w", it.Error()));
    }
    if (key.empty()) break;
    if (key == "status") {
      status = it.ReadString();
      if (!it.Error().ok()) return Downstream(it.Error());
    } else if (key == "data") {
      rsp = Data();
      if (!rsp.error.ok()) return rsp;
    } else if (key == "error") {
      error_text = it.ReadString();
      if (!it.Error().ok()) return Downstream(it.Error());
    } else if (key == "errorType") {
      error_type = it.ReadString();
      if (!it.Error().ok()) return Downstream(it.Error());
    } else if (key == "warnings") {
      Error err = Notices(it, NoticeSeverity::kWarning, warnings);
      if (!err.ok()) return Downstream(err);
    } else if (key == "infos") {
      Error err = Notices(it, NoticeSeverity::kInfo, infos);
      if (!err.ok()) return Downstream(err);
    } else {
      it.Skip();
      if (!it.Error().ok()) {
        // Unlike the other failures, this one keeps the frames decoded so far and sets the error
        // beside them.
        rsp.error = it.Error();
        rsp.error_source = {};
        return rsp;
      }
    }
  }
  // Judged after the loop because "error" and "errorType" may follow "status". Type "bad_data"
  // with text "parse error" gives "bad_data: parse error", and frames already decoded are dropped.
  if (status == "error") {
    return ErrorResponse(errors::Errorf("%s: %s", error_type, error_text), {});
  }
  std::vector<Notice> notices = std::move(warnings);
  notices.insert(notices.end(), infos.begin(), infos.end());
  if (!notices.empty()) {
    // Without frames the notices would have no place to go, so an empty frame is made to hold
    // them.
    if (rsp.frames.empty()) rsp.frames.push_back(std::make_shared<Frame>("Warnings"));
    // Each frame gets the complete list, warnings first and then infos, so it is found whichever
    // frame is looked at.
    for (auto& frame : rsp.frames) {
      if (!frame->meta) frame->meta = FrameMeta{};
      frame->meta->notices = notices;
    }
  }
  return rsp;
}

}  // namespace

// The other two overloads build a stream over their input and end here. The decoder lives for this
// one call and keeps nothing between replies.
DataResponse ReadPrometheusStyleResult(JSONStream& stream) { return Decoder(stream).Envelope(); }

DataResponse ReadPrometheusStyleResult(httpclient::Body& body, const Options& options) {
  JSONStream stream(body, options.buffer_size);
  return ReadPrometheusStyleResult(stream);
}

// The text is read in place through a view, so it must stay valid until the call returns.
DataResponse ReadPrometheusStyleResult(std::string_view body) {
  JSONStream stream(body);
  return ReadPrometheusStyleResult(stream);
}

}  // namespace tarnix::prometheus::converter
