// A logger that keeps its lines in memory for assertions. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace tarnix::tracing::testing {

struct LoggedLine {
  log::Level level;
  std::string message;
  // Keys and printed values, alternating.
  std::vector<std::string> args;
  // Scans the even positions for the key, and the first of duplicate keys wins. The i + 1 bound
  // keeps a trailing key without a value from being read past the end. The marker tells an absent
  // key from an empty value.
  std::string Arg(const std::string& key) const {
    for (size_t i = 0; i + 1 < args.size(); i += 2)
      if (args[i] == key) return args[i + 1];
    return "<missing>";
  }
};

class CaptureLogger : public log::Logger {
 public:
  // Values are printed before the lock is taken, so the mutex covers only the append. The method
  // is const, hence the mutable members.
  void Log(log::Level level, std::string_view message, const log::Args& args) const override {
    LoggedLine line{level, std::string(message), {}};
    for (const log::Value& v : args) line.args.push_back(v.Printed());
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
  }
  bool Enabled(log::Level) const override { return true; }
  log::Level Level() const override { return log::Level::kDebug; }
  log::LoggerSharedPtr WithArgs(log::Args) const override { return nullptr; }
  log::LoggerSharedPtr FromContext(const base::Context&) const override { return nullptr; }

  // Returns a copy, so assertions can walk it while other threads keep logging.
  std::vector<LoggedLine> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<LoggedLine> lines_;
};

}  // namespace tarnix::tracing::testing
