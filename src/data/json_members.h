// Writing JSON object members one by one (internal to the data module's record encoders).
// Not thread-safe; used on a stack by one encoder.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include "base/error.h"
#include "data/json_text.h"

namespace tarnix::data::jsontext {

class Members {
 public:
  Members(std::string& out, bool* first) : out_(out), first_(first) {}

  void Key(std::string_view k) {
    if (!*first_) out_ += ',';
    *first_ = false;
    AppendString(out_, k);
    out_ += ':';
  }
  void Str(std::string_view k, std::string_view v) {
    if (v.empty()) return;
    Key(k);
    AppendString(out_, v);
  }
  void StrAlways(std::string_view k, std::string_view v) {
    Key(k);
    AppendString(out_, v);
  }
  void Bool(std::string_view k, bool v) {
    Key(k);
    out_ += v ? "true" : "false";
  }
  void Int(std::string_view k, int64_t v) {
    Key(k);
    AppendInt(out_, v);
  }
  // A float64 member in record style; fails for NaN and infinities.
  base::Error Float(std::string_view k, double v) {
    if (!std::isfinite(v)) {
      return base::Error::New(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN"
                                                                          : v > 0       ? "+Inf"
                                                                                        : "-Inf"));
    }
    Key(k);
    AppendFloat(out_, v, 64, FloatStyle::kRecord);
    return {};
  }
  base::Error Value(std::string_view k, const base::JSON& v) {
    Key(k);
    return AppendValue(out_, v);
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool* first_;
};

}  // namespace tarnix::data::jsontext
