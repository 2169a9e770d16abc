/*
 * Renders a frame as an aligned plain-text table for people to read. FrameTable first writes the
 * frame's name, row count, metadata and field configs, and meanwhile gathers the cells column by
 * column, with ValueText turning each value into text. Only when all cells are known can it
 * measure the columns and print them line by line.
 */
#include "data/table_text.h"

#include <algorithm>

#include "base/format.h"
#include "data/json_text.h"

namespace tarnix::data {

namespace {

// Display width of a UTF-8 text (code points).
size_t Width(const std::string& s) {
  // Counts the bytes that do not continue a sequence: "é" is two bytes, 0xC3 0xA9, and counts 1.
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return "null";
        } else if constexpr (kIsNullableElement<X>) {
          if (!x) return "null";
          // Wraps the inner value again and recurses, so a nullable element prints just like its
          // plain type.
          return ValueText(Value(*x));
        } else if constexpr (std::is_same_v<X, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, Time>) {
          return base::FormatRFC3339Nano(x);
        } else if constexpr (std::is_same_v<X, RawJSON>) {
          return x.bytes;
        } else if constexpr (std::is_same_v<X, EnumItemIndex>) {
          return std::to_string(static_cast<uint16_t>(x));
        } else if constexpr (std::is_same_v<X, float> || std::is_same_v<X, double>) {
          return base::FormatFloat(x, 'g', -1, std::is_same_v<X, float> ? 32 : 64);
        } else if constexpr (std::is_same_v<X, int8_t>) {
          return std::to_string(static_cast<int>(x));
        } else if constexpr (std::is_same_v<X, uint8_t>) {
          return std::to_string(static_cast<unsigned>(x));
        } else {
          return std::to_string(x);
        }
      },
      v);
}

std::string FrameTable(const Frame& frame, size_t max_rows) {
  std::string out;
  out += "Frame name=" + base::Quote(frame.name) + " refId=" + base::Quote(frame.ref_id);
  auto rows = frame.RowLen();
  // When the row count fails, its message takes the count's place and the table below has headers
  // only.
  out += rows.ok() ? " rows=" + std::to_string(*rows) : " (" + rows.error().Message() + ")";
  out += '\n';
  if (frame.meta) {
    auto meta = frame.meta->ToJSON();
    out += "  meta: " + (meta.ok() ? *meta : meta.error().Message()) + "\n";
  }
  size_t n = frame.fields.size();
  std::vector<std::vector<std::string>> cols(n);
  for (size_t i = 0; i < n; i++) {
    const Field* f = frame.fields[i].get();
    if (!f) {
      cols[i] = {"<nil>", "", ""};
      continue;
    }
    cols[i].push_back(f->name);
    cols[i].push_back(FieldTypeString(f->Type()));
    cols[i].push_back(f->labels ? f->labels->String() : "");
    // Written straight to the output, so config lines stand above the table, whose cells are still
    // being collected.
    if (f->config) {
      std::string cfg;
      if (f->config->AppendJSON(cfg).ok())
        out += "  config of " + base::Quote(f->name) + ": " + cfg + "\n";
    }
  }
  size_t shown = rows.ok() ? std::min(*rows, max_rows) : 0;
  for (size_t r = 0; r < shown; r++) {
    for (size_t i = 0; i < n; i++) {
      if (frame.fields[i]) cols[i].push_back(ValueText(frame.fields[i]->At(r)));
    }
  }
  std::vector<size_t> width(n, 0);
  for (size_t i = 0; i < n; i++) {
    for (const auto& c : cols[i]) width[i] = std::max(width[i], Width(c));
  }
  size_t lines = n ? cols[0].size() : 0;
  for (size_t l = 0; l < lines; l++) {
    std::string line;
    for (size_t i = 0; i < n; i++) {
      // A null field has three header cells and no data, so its column continues with blanks.
      const std::string& c = l < cols[i].size() ? cols[i][l] : "";
      line += (i ? " | " : "") + c;
      // The width is the maximum over these same cells, so the difference cannot go below zero.
      // The last column is not padded.
      if (i + 1 < n) line.append(width[i] - Width(c), ' ');
    }
    out += line + '\n';
    if (l == 2) {
      std::string rule;
      for (size_t i = 0; i < n; i++) rule += (i ? "-+-" : "") + std::string(width[i], '-');
      out += rule + '\n';
    }
  }
  // With 100 rows and max_rows 10 this reports 90 more.
  if (rows.ok() && *rows > shown) {
    out += "... " + std::to_string(*rows - shown) + " more rows\n";
  }
  return out;
}

}  // namespace tarnix::data
