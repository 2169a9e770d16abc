/*
 * Checks the JSON lines that loggers write by pointing them at a descriptor the test owns and
 * reading the bytes back. A test typically logs through CaptureLogger into a Capture and parses
 * Lines() or Only(); where key order or spelling matters it examines the raw text, because the
 * parsed object no longer shows them. The LogOutput tests change process-wide state instead, so
 * they must put the output descriptor, or descriptor 2, back before finishing. Loggers receive a
 * bare descriptor number, so a Capture must outlive the logging into it.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace tarnix::log {
namespace {

using nlohmann::json;

// An in-memory file that captures what a logger writes.
class Capture {
 public:
  // A memfd has no path to clean up and disappears with its last descriptor. The check is an
  // EXPECT because gtest's ASSERT macros cannot be used in a constructor.
  Capture() : fd_(::memfd_create("log-capture", MFD_CLOEXEC)) { EXPECT_GE(fd_, 0); }
  ~Capture() { ::close(fd_); }
  int fd() const { return fd_; }

  // Reads from the start with pread, which leaves the file offset alone. The logger writes through
  // the same descriptor, so moving the offset would misplace its next line.
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      // Zero is the end of the file and a negative count an error; both end the loop with the text
      // read so far.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string text = Text();
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      EXPECT_NE(nl, std::string::npos) << "unterminated line";
      // Without this break an unterminated line would loop forever: npos + 1 wraps to 0 and the
      // scan would start again.
      if (nl == std::string::npos) break;
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

  // The only line written, parsed.
  json Only() const {
    auto lines = Lines();
    EXPECT_EQ(lines.size(), 1u) << Text();
    // EXPECT records a failure but carries on, so an empty capture must leave here before lines[0]
    // is read.
    if (lines.empty()) return json();
    return json::parse(lines[0]);
  }

 private:
  int fd_;
};

// Defaults to debug level and no name. The logger borrows the descriptor of the capture and does
// not keep the Capture alive.
LoggerSharedPtr CaptureLogger(const Capture& c, Args args = {}, Level level = Level::kDebug,
                              std::string name = "") {
  LoggerOptions options;
  options.fd = c.fd();
  options.level = level;
  options.name = std::move(name);
  return NewLoggerWithOptions(options, std::move(args));
}

// Keys of a parsed object in the order they appear in the raw text.
std::vector<std::string> KeysInOrder(const std::string& line) {
  std::vector<std::string> keys;
  // nlohmann's sax parser reports keys in document order.
  struct Sax : json::json_sax_t {
    // A local struct cannot use the enclosing function's variables, so the result vector is
    // reached through a pointer set before parsing.
    std::vector<std::string>* keys;
    int depth = 0;
    // Returning true from a callback tells the parser to continue; values are ignored because only
    // keys matter here.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
      ++depth;
      return true;
    }
    bool key(string_t& k) override {
      // Depth 1 is the outermost object, so {"a":{"b":1}} reports just "a".
      if (depth == 1) keys->push_back(k);
      return true;
    }
    bool end_object() override {
      --depth;
      return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      // Stops the parse and makes sax_parse return false, which fails the check below.
      return false;
    }
  } sax;
  sax.keys = &keys;
  EXPECT_TRUE(json::sax_parse(line, &sax)) << line;
  return keys;
}

TEST(LogLine, NamedPairsComeInKeyOrder) {
  Capture c;
  // The pair given at creation is written after the call's "a", which shows that sorting, not the
  // order of arrival, decides the position.
  CaptureLogger(c, {"logger", "x"})->Info("hello", "a", 1);
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(KeysInOrder(lines[0]),
              testing::ElementsAre("@level", "@message", "@timestamp", "a", "logger"));
  json j = json::parse(lines[0]);
  EXPECT_EQ(j["@level"], "info");
  EXPECT_EQ(j["@message"], "hello");
  EXPECT_EQ(j["a"], 1);
  EXPECT_TRUE(j["a"].is_number_integer());
  EXPECT_EQ(j["logger"], "x");
  // Compact, no blanks between members.
  EXPECT_THAT(lines[0],
              testing::StartsWith(R"({"@level":"info","@message":"hello","@timestamp":")"));
  // The timestamp changes from run to run, so the raw text is pinned only on either side of it.
  EXPECT_THAT(lines[0], testing::EndsWith(R"(","a":1,"logger":"x"})"));
}

TEST(LogLine, KeysSortByteWise) {
  Capture c;
  // The expected order follows byte values: "1" is 0x31, "@" 0x40, "B" 0x42, "_" 0x5f, "a" 0x61,
  // and the two-byte UTF-8 key starts with 0xc3. A locale-aware or case-blind sort would fail
  // here.
  CaptureLogger(c)->Info("m", "b", 1, "B", 2, "_", 3, "1", 4, "a", 5, "\xc3\xa9", 6);
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(KeysInOrder(lines[0]), testing::ElementsAre("1", "@level", "@message", "@timestamp",
                                                          "B", "_", "a", "b", "\xc3\xa9"));
}

// Whether `s` matches `shape`, where '9' stands for any digit and every other byte for itself.
bool MatchesShape(std::string_view s, std::string_view shape) {
  // Equal lengths are required, which also keeps shape[i] in range below.
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // With shape "+99:99", "+02:00" matches, while "+2:00" has already failed on length.
    if (shape[i] == '9' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
  }
  return true;
}

TEST(LogLine, TimestampIsLocalWithMicroseconds) {
  Capture c;
  CaptureLogger(c)->Info("m");
  std::string ts = c.Only()["@timestamp"];
  constexpr std::string_view kShape = "9999-99-99T99:99:99.999999";
  // Must be an ASSERT: a shorter string would make the substr calls below meaningless or throw.
  // Strictly greater also demands some zone suffix.
  ASSERT_GT(ts.size(), kShape.size()) << ts;
  EXPECT_TRUE(MatchesShape(ts.substr(0, kShape.size()), kShape)) << ts;
  std::string zone = ts.substr(kShape.size());
  // UTC may appear as "Z"; otherwise the offset has a sign, two digits, a colon and two digits.
  EXPECT_TRUE(zone == "Z" || MatchesShape(zone, "+99:99") || MatchesShape(zone, "-99:99")) << ts;
}

TEST(LogLine, ModuleOnlyForNamedLoggers) {
  Capture c1, c2;
  CaptureLogger(c1, {}, Level::kDebug, "plugin.x")->Info("m");
  CaptureLogger(c2)->Info("m");
  EXPECT_EQ(c1.Only()["@module"], "plugin.x");
  // An unnamed logger leaves the member out altogether instead of writing an empty string.
  EXPECT_FALSE(c2.Only().contains("@module"));
}

TEST(LogLevels, DefaultLevelIsDebugAndTraceNeedsATraceLogger) {
  Capture c;
  auto logger = CaptureLogger(c);
  EXPECT_EQ(logger->Level(), Level::kDebug);
  logger->Trace("t");
  logger->Debug("d");
  logger->Info("i");
  logger->Warn("w");
  logger->Error("e");
  std::vector<std::string> levels;
  for (const auto& l : c.Lines()) levels.push_back(json::parse(l)["@level"]);
  // Five calls leave four lines, because the trace call is dropped at debug level.
  EXPECT_THAT(levels, testing::ElementsAre("debug", "info", "warn", "error"));

  Capture t;
  auto tracer = CaptureLogger(t, {}, Level::kTrace);
  // A trace logger still reports debug although it writes trace lines, so Level() cannot tell
  // whether Trace produces output.
  EXPECT_EQ(tracer->Level(), Level::kDebug);
  tracer->Trace("t", "k", "v");
  json j = t.Only();
  EXPECT_EQ(j["@level"], "trace");
  EXPECT_EQ(j["k"], "v");
}

TEST(LogLevels, LevelReportsHigherLevels) {
  struct Case {
    Level set, reported;
  } cases[] = {{Level::kNoLevel, Level::kDebug},
               {Level::kInfo, Level::kInfo},
               {Level::kWarn, Level::kWarn},
               {Level::kError, Level::kError}};
  for (const auto& tc : cases) {
    Capture c;
    auto logger = CaptureLogger(c, {}, tc.set);
    EXPECT_EQ(logger->Level(), tc.reported);
    logger->Debug("d");
    logger->Error("e");
    // An unset level acts as debug and keeps both lines. The other cases drop the debug call and
    // keep the error.
    EXPECT_EQ(c.Lines().size(), tc.set == Level::kNoLevel ? 2u : 1u);
  }
  EXPECT_STREQ(LevelName(Level::kWarn), "warn");
  EXPECT_EQ(NewLogger()->Level(), Level::kDebug);
  EXPECT_EQ(DefaultLogger()->Level(), Level::kDebug);
}

TEST(LogPairs, OddArgumentsPutTheLastValueUnderExtraValueAtEnd) {
  Capture c;
  auto logger = CaptureLogger(c);
  logger->Warn("w", "k");
  // Each argument list is completed on its own. If the lists were joined first, "dangling" would
  // take "x" as its value and 2 would become a key.
  logger->With("a", 1, "dangling")->Info("i", "x", 2, 3);
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 2u);
  json w = json::parse(lines[0]);
  EXPECT_EQ(w["EXTRA_VALUE_AT_END"], "k");
  // The four members are level, message, timestamp and the extra value.
  EXPECT_EQ(w.size(), 4u);
  json i = json::parse(lines[1]);
  // The call's dangling value is the later one for the shared key.
  EXPECT_EQ(i["EXTRA_VALUE_AT_END"], 3);
  EXPECT_EQ(i["a"], 1);
  EXPECT_EQ(i["x"], 2);
}

TEST(LogPairs, LoggerPairsFirstAndLaterValuesWin) {
  Capture c;
  auto base = CaptureLogger(c, {"k", "from-new", "only", "n"});
  auto with = base->With("k", "from-with", "w", true);
  // "k" is set three times, at creation, in With and in the call, and the latest wins. The next
  // line repeats the message without it to show that the call's pair was not kept by the logger.
  with->Info("m", "k", "from-call");
  with->Info("m");
  base->Info("m");  // The receiver of With is unchanged.
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 3u);
  json a = json::parse(lines[0]), b = json::parse(lines[1]), d = json::parse(lines[2]);
  EXPECT_EQ(a["k"], "from-call");
  EXPECT_EQ(a["only"], "n");
  EXPECT_EQ(a["w"], true);
  EXPECT_EQ(b["k"], "from-with");
  EXPECT_EQ(d["k"], "from-new");
  EXPECT_FALSE(d.contains("w"));
  // Each key once in the raw text.
  EXPECT_THAT(KeysInOrder(lines[0]),
              testing::ElementsAre("@level", "@message", "@timestamp", "k", "only", "w"));
}

// Has no JSON form of its own but offers String(), whose text is what the logger writes.
struct Named {
  std::string String() const { return "named<1>"; }
};

TEST(LogValues, KeepTheirJSONTypes) {
  Capture c;
  // The keys are given as z, a on purpose; the raw-text check at the end expects them sorted
  // inside nested objects too.
  base::JSON obj = {{"z", 1}, {"a", {1.5, "x"}}};
  // One call carries all the value types, so each key names the kind of value that follows it.
  CaptureLogger(c)->Info(
      "m", "str", std::string("s"), "view", std::string_view("v"), "int", -7, "i64",
      std::numeric_limits<int64_t>::min(), "u64", std::numeric_limits<uint64_t>::max(), "f64", 1.5,
      "f32", 0.1f, "big", 1e21, "small", 1e-7, "bool", false, "err",
      base::Error::New("boom: <bad>"), "noerr", base::Error(), "json", obj, "list",
      std::vector<std::string>{"a", "b"}, "map", std::map<std::string, int>{{"y", 2}}, "stringer",
      Named{}, "dur", std::chrono::milliseconds(1500), "null", nullptr, "char", 'c');
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  json j = json::parse(line);
  EXPECT_EQ(j["str"], "s");
  EXPECT_EQ(j["view"], "v");
  EXPECT_EQ(j["int"], -7);
  EXPECT_EQ(j["i64"], std::numeric_limits<int64_t>::min());
  // The largest uint64 would lose digits if it passed through a double, so this holds only when
  // integers stay integers.
  EXPECT_EQ(j["u64"], std::numeric_limits<uint64_t>::max());
  // Parsing hides how a float was spelled, so the others are checked on the raw text. Widened to
  // double, 0.1f would print as 0.10000000149011612.
  EXPECT_EQ(j["f64"], 1.5);
  EXPECT_EQ(j["bool"], false);
  EXPECT_EQ(j["err"], "boom: <bad>");
  // An Error without a failure becomes JSON null, not an empty string.
  EXPECT_TRUE(j["noerr"].is_null());
  EXPECT_EQ(j["json"], obj);
  EXPECT_EQ(j["list"], json::array({"a", "b"}));
  EXPECT_EQ(j["map"], json({{"y", 2}}));
  EXPECT_EQ(j["stringer"], "named<1>");
  // Durations are written as integer nanoseconds: 1500 ms is 1500 * 1000000 = 1500000000.
  EXPECT_EQ(j["dur"], 1500000000);
  EXPECT_TRUE(j["null"].is_null());
  EXPECT_EQ(j["char"], "c");
  // Float text: shortest float32 form, exponent only outside [1e-6, 1e21).
  EXPECT_THAT(line, testing::HasSubstr(R"("f32":0.1,)"));
  // 1e21 is the first magnitude written with an exponent, since the upper bound is exclusive.
  EXPECT_THAT(line, testing::HasSubstr(R"("big":1e+21,)"));
  // 1e-7 lies below the lower bound of 1e-6 and keeps a one-digit exponent.
  EXPECT_THAT(line, testing::HasSubstr(R"("small":1e-7,)"));
  EXPECT_THAT(line, testing::HasSubstr(R"("json":{"a":[1.5,"x"],"z":1})"));
}

TEST(LogValues, HtmlSensitiveCharactersAreEscaped) {
  Capture c;
  // Puts the three characters in the message, a key, a plain value and a JSON value, since each of
  // these must be escaped.
  CaptureLogger(c)->Info("<b>&</b>", "<k>", "a&b>c", "j", base::JSON("<&>"));
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_EQ(line.find_first_of("<>&"), std::string::npos) << line;
  EXPECT_THAT(line, testing::HasSubstr(R"("@message":"\u003cb\u003e\u0026\u003c/b\u003e")"));
  EXPECT_THAT(line, testing::HasSubstr(R"("\u003ck\u003e":"a\u0026b\u003ec")"));
  json j = json::parse(line);
  // The escapes are ordinary JSON, so a parser gives back the original characters.
  EXPECT_EQ(j["<k>"], "a&b>c");
  EXPECT_EQ(j["j"], "<&>");
}

TEST(LogValues, NonTextKeysUseTheirPrintedForm) {
  Capture c;
  // An integer, a bool, a double and an error each stand where a key is expected; their printed
  // text becomes the member name.
  CaptureLogger(c)->Info("m", 5, "five", true, "t", 2.5, "f", base::Error::New("e"), "err");
  json j = c.Only();
  EXPECT_EQ(j["5"], "five");
  EXPECT_EQ(j["true"], "t");
  EXPECT_EQ(j["2.5"], "f");
  EXPECT_EQ(j["e"], "err");
}

TEST(LogValues, ValueWithoutJSONFormWritesTheWarningLine) {
  Capture c;
  // A function object cannot be turned into JSON.
  std::function<void()> fn = [] {};
  CaptureLogger(c, {"logger", "x"}, Level::kDebug, "mod")
      ->Error("failed", "a", 1, "fn", fn, "z", "later");
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // One such value replaces the whole set of pairs: "a", "z" and the logger's own "logger" are
  // gone, and the built-in members remain beside the warning.
  EXPECT_THAT(KeysInOrder(lines[0]),
              testing::ElementsAre("@level", "@message", "@module", "@timestamp", "@warn"));
  json j = json::parse(lines[0]);
  EXPECT_EQ(j["@level"], "error");
  EXPECT_EQ(j["@message"], "failed");
  EXPECT_EQ(j["@warn"], "logging contained values that don't serialize to json");

  // A shadowed value without JSON form does not matter: only the kept value is written.
  Capture c2;
  CaptureLogger(c2, {"fn", Value::NoJSON("func")})->Info("m", "fn", "text");
  EXPECT_EQ(c2.Only()["fn"], "text");
}

// JSON has no NaN or infinity, and here the whole line is dropped, unlike the warning line written
// for values without a JSON form.
TEST(LogValues, NonFiniteNumbersDropTheLine) {
  double nan = std::nan("");
  double inf = std::numeric_limits<double>::infinity();
  Capture c;
  auto logger = CaptureLogger(c);
  logger->Info("nan", "v", nan);
  logger->Info("inf", "v", -inf);
  // The check reaches inside nested values, so one NaN element is enough to lose the line.
  logger->Info("nested", "v", base::JSON::array({1, nan}));
  // A pair stored by With counts as well, even though the call itself passes nothing wrong.
  logger->With("v", nan)->Info("with");
  // Shows that the logger still writes after four dropped lines.
  logger->Info("kept", "v", 1);
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["@message"], "kept");
}

TEST(ContextualAttributes, IncomingMetadataValues) {
  // An entry needs exactly one ":::" with text on both sides, so "bad", ":::x", "a:::b:::c" and
  // "k:::" are skipped. "x::::y" splits at the first separator and leaves ":y" as the value.
  Args got = ContextualAttributesFromIncomingContext(
      {"user:::42", "bad", ":::x", "a:::b:::c", "k:::", "x::::y", "p:::q"});
  std::vector<std::string> texts;
  for (const auto& v : got) texts.push_back(v.text());
  EXPECT_THAT(texts, testing::ElementsAre("user", "42", "x", ":y", "p", "q"));
  EXPECT_TRUE(ContextualAttributesFromIncomingContext({}).empty());
}

TEST(ContextualAttributes, FromContextAddsThemAfterTheLoggerPairs) {
  Capture c;
  auto logger = CaptureLogger(c, {"logger", "x", "pluginId", "old"});
  // A context without attributes adds nothing: the line has three built-in members plus the
  // logger's two pairs, five in all.
  logger->FromContext(base::Context())->Info("plain");

  base::Context ctx =
      WithContextualAttributes(base::Context(), {"pluginId", "p1", "endpoint", "q"});
  // Extends the attributes of the parent context; "endpoint" now appears twice and the later "r"
  // wins.
  base::Context ctx2 = WithContextualAttributes(ctx, {"uname", "admin", "endpoint", "r"});
  // Size counts keys and values separately, so two pairs make four.
  EXPECT_EQ(ContextualAttributes(ctx).size(), 4u);  // The parent is unchanged.
  // Later sources win: the context's "p1" replaces the logger's "old", and the call's "uname"
  // replaces the context's "admin".
  logger->FromContext(ctx2)->Info("ctx", "uname", "call");

  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 2u);
  json plain = json::parse(lines[0]);
  EXPECT_EQ(plain.size(), 5u);
  EXPECT_EQ(plain["pluginId"], "old");
  json j = json::parse(lines[1]);
  EXPECT_EQ(j["pluginId"], "p1");
  EXPECT_EQ(j["endpoint"], "r");
  EXPECT_EQ(j["uname"], "call");
  EXPECT_EQ(j["logger"], "x");
}

TEST(LogConcurrency, LinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string received;
  // The pipe must be drained while the writers run. It holds far less than they produce, so
  // without a reader they would block and the joins would never return.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      // End of file arrives only when the write end is closed, which happens after all writers
      // have been joined.
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  constexpr int kThreads = 8, kLines = 200;
  // Larger than PIPE_BUF, so only the logger's lock keeps lines apart; half of the threads
  // write short lines in between, which must not land inside a long one.
  const std::string big(6000, 'x');
  const std::string small(10, 'y');
  {
    LoggerOptions options;
    options.fd = fds[1];
    auto logger = NewLoggerWithOptions(options, {"logger", "x"});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread logs through its own derived logger, so lines are kept apart only if derived
        // loggers share the lock of their parent.
        auto mine = logger->With("thread", t);
        // Even thread numbers write the long lines and odd ones the short.
        const std::string& pad = t % 2 == 0 ? big : small;
        for (int i = 0; i < kLines; ++i) mine->Info("line", "i", i, "pad", pad);
      });
    }
    for (auto& th : threads) th.join();
  }
  ::close(fds[1]);
  // Joining also makes it correct to read the received text here without a lock, since the reader
  // thread was its only writer.
  reader.join();
  ::close(fds[0]);

  std::map<int, int> next;
  size_t start = 0, count = 0;
  while (start < received.size()) {
    size_t nl = received.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    json j = json::parse(received.substr(start, nl - start));
    int t = j["thread"], i = j["i"];
    // A missing map entry starts at 0, so each thread's numbers must run 0, 1, 2 and so on without
    // gap or repeat.
    EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
    ++count;
    start = nl + 1;
  }
  // 8 threads times 200 lines is 1600; a lost or merged line shows up here.
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
}

TEST(LogOutput, ProcessWideOutputCanBeRedirected) {
  Capture c;
  // The output is shared by the whole process, so the previous descriptor is kept for restoring.
  int previous = SetOutputFd(c.fd());
  EXPECT_EQ(OutputFd(), c.fd());
  DefaultLogger()->Debug("default", "k", 1);
  NewLogger("logger", "tsdb.tarnix")->Info("named");
  FromContext(WithContextualAttributes(base::Context(), {"dsUid", "u1"}))->Warn("ctx");
  // Restored before the ASSERT, which may leave the test early, and before the capture closes its
  // descriptor; otherwise later default logging would go to a closed or reused number.
  SetOutputFd(previous);
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[2])["dsUid"], "u1");
  json a = json::parse(lines[0]);
  EXPECT_EQ(a["@level"], "debug");
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(json::parse(lines[1])["logger"], "tsdb.tarnix");
}

// LogFromContext writes the line a logger made from the context writes: same members, also
// for no attributes, for repeated keys and for an odd list.
TEST(LogOutput, LogFromContextWritesTheLineOfTheContextualLogger) {
  // Covers an empty list, distinct keys, a repeated key and an odd count, where merging could
  // differ between the two ways of writing.
  const std::vector<Args> cases = {
      {},
      {"pluginId", "p1", "endpoint", "queryData", "dsUid", "u1"},
      {"endpoint", "a", "endpoint", "b"},
      {"dsName", "x", "dangling"},
  };
  for (const Args& attrs : cases) {
    base::Context ctx = WithContextualAttributes(base::Context(), attrs);
    Capture c;
    int previous = SetOutputFd(c.fd());
    FromContext(ctx)->Debug("returning config from cache");
    LogFromContext(ctx, Level::kDebug, "returning config from cache");
    LogFromContext(ctx, Level::kTrace, "not written: the default logger is at debug");
    SetOutputFd(previous);
    auto lines = c.Lines();
    // Three calls are made but the trace one must write nothing, so two lines remain to compare.
    ASSERT_EQ(lines.size(), 2u) << c.Text();
    json want = json::parse(lines[0]), got = json::parse(lines[1]);
    // The two lines are written at different moments, so their timestamps are removed before
    // comparing.
    want.erase("@timestamp");
    got.erase("@timestamp");
    EXPECT_EQ(got, want) << attrs.size() << " attributes";
  }
}

TEST(LogOutput, PinnedOutputIsTheOriginalStderr) {
  PinOriginalStderr();
  int out = OutputFd();
  // The log must use a duplicate rather than number 2, because a later dup2 onto 2 would otherwise
  // redirect it.
  EXPECT_NE(out, 2);
  struct stat a {
  }, b{};
  ASSERT_EQ(::fstat(2, &a), 0);
  ASSERT_EQ(::fstat(out, &b), 0);
  // Equal device and inode numbers show that both descriptors refer to the same file despite their
  // different numbers.
  EXPECT_EQ(a.st_dev, b.st_dev);
  EXPECT_EQ(a.st_ino, b.st_ino);

  // Replacing fd 2 afterwards does not move the log.
  int saved = ::dup(2);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  // From here descriptor 2 is a pipe, so gtest or library output to stderr would go there until it
  // is restored.
  ASSERT_EQ(::dup2(fds[1], 2), 2);
  // Pinning again must keep the first duplicate and not pick up the pipe now sitting on descriptor
  // 2.
  PinOriginalStderr();
  // An EXPECT, so that a failure still reaches the lines that give stderr back.
  EXPECT_EQ(OutputFd(), out);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tarnix::log
