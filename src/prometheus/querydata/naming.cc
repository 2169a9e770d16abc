/*
 * Turns a query and the labels of its result into what a viewer reads: the series' display name,
 * the executed query text and the metadata of each frame. AddMetadataToMultiFrame drives the
 * naming by asking GetName, which starts from the label text and, depending on the legend format,
 * replaces it with a rendered legend or clears it. An empty name travels back as the sign to set
 * no display name. The one piece of shared state is the compiled legend pattern.
 */
#include "prometheus/querydata/naming.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/format.h"

namespace tarnix::prometheus::querydata {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

void ReplaceFirst(std::string& s, std::string_view what) {
  size_t pos = s.find(what);
  if (pos != std::string::npos) s.erase(pos, what.size());
}

// The pattern is compiled once, even under concurrent first calls, and never deleted, so no
// destructor can run while another thread still matches at exit.
const RE2& LegendPattern() {
  static const RE2* re = new RE2(R"(\{\{\s*(.+?)\s*\}\})");
  return *re;
}

// The legend format with every placeholder replaced by its label's value (nothing for a label
// the field lacks).
std::string ApplyLegendFormat(std::string_view format, const data::Field& field) {
  const RE2& re = LegendPattern();
  std::string out;
  size_t pos = 0;
  re2::StringPiece text(format.data(), format.size());
  re2::StringPiece match;
  // Only the whole match is requested, not the captured group, so the label name is recovered
  // below by cutting the braces and trimming. For the format "{{ job }} up" and job="api", the
  // match "{{ job }}" becomes "job" and the result is "api up".
  while (pos <= format.size() && re.Match(text, pos, format.size(), RE2::UNANCHORED, &match, 1)) {
    size_t start = static_cast<size_t>(match.data() - format.data());
    out.append(format.substr(pos, start - pos));
    std::string m(match.data(), match.size());
    ReplaceFirst(m, "{{");
    ReplaceFirst(m, "}}");
    std::string_view name = TrimSpace(m);
    if (field.labels) {
      auto it = field.labels->find(std::string(name));
      if (it != field.labels->end()) out.append(it->second);
    }
    // Scanning goes on in the format, behind the placeholder, so braces inside an inserted label
    // value are not expanded.
    pos = start + match.size();
    if (match.empty()) ++pos;  // cannot happen with this pattern; guards the loop
  }
  if (pos < format.size()) out.append(format.substr(pos));
  return out;
}

}  // namespace

std::string MetricNameFromLabels(const data::Field& field) {
  std::string metric;
  std::vector<std::string> parts;
  if (field.labels) {
    for (const auto& [k, v] : *field.labels) {
      if (k == "__name__") {
        metric = v;
        continue;
      }
      std::string p = k;
      p.push_back('=');
      base::AppendQuoted(p, v);
      parts.push_back(std::move(p));
    }
  }
  if (parts.empty()) return metric.empty() ? "{}" : metric;
  // Whole texts are compared, not keys: a1="x" comes before a="x" because '1' sorts below '='.
  std::sort(parts.begin(), parts.end());
  std::string out = metric;
  out.push_back('{');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  out.push_back('}');
  return out;
}

std::string GetName(const models::Query& q, const data::Field& field) {
  std::string name = MetricNameFromLabels(field);
  if (q.legend_format == "__auto") {
    // A series without labels keeps "{}" here and so ends up named after the expression below.
    if (field.labels && !field.labels->empty()) name.clear();
  } else if (!q.legend_format.empty()) {
    name = ApplyLegendFormat(q.legend_format, field);
  }
  if (name == "{}") return q.expr;
  return name;
}

std::string ExecutedQueryString(const models::Query& q) {
  return "Expr: " + q.expr + "\nStep: " + base::FormatDuration(q.step);
}

void AddMetadataToMultiFrame(const models::Query& q, data::Frame& frame) {
  // Must come before the early return: ParseResponse dereferences the meta right after this call,
  // also for a frame without fields.
  if (!frame.meta) frame.meta.emplace();
  if (frame.fields.size() < 2 || !frame.fields[0] || !frame.fields[1]) return;
  data::FieldConfig time_config;
  // A step of 15 s is stored as 15000.
  time_config.interval =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(q.step).count());
  frame.fields[0]->config = std::move(time_config);
  data::Field& value = *frame.fields[1];
  std::string name = GetName(q, value);
  if (!name.empty()) {
    data::FieldConfig value_config;
    value_config.display_name_from_ds = std::move(name);
    value.config = std::move(value_config);
  }
  if (frame.meta->type == data::FrameType(data::kFrameTypeHeatmapCells)) return;
  if (value.labels) {
    auto it = value.labels->find("__name__");
    if (it != value.labels->end()) value.name = it->second;
  }
}

}  // namespace tarnix::prometheus::querydata
