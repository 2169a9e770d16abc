/*
 * Drives the frame command in-process: string streams stand in for the console, so a test can
 * check the exit code, the output and the error text together. One JSON document serves as input
 * and as the expected output, and the Arrow bytes from one run feed the next. The tests go through
 * conversions, writing several frames to a folder, and failures.
 */
#include "host/frame_cmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "data/arrow.h"
#include "data/frame_json.h"

namespace tarnix::host {
namespace {

struct CmdRun {
  int code;
  std::string out, err;
};

// argv points into the strings of args, so the program name goes in first: inserting later could
// move the strings and leave dangling pointers.
CmdRun Frame(std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), "frame");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = RunFrameCommand(static_cast<int>(argv.size()), argv.data(), in, out, err);
  return {code, out.str(), err.str()};
}

// Compared byte for byte with the writer's output, so key order and the lack of spaces matter.
const char kDoc[] =
    R"({"schema":{"name":"up","refId":"A","fields":[{"name":"Time","type":"time",)"
    R"("typeInfo":{"frame":"time.Time"}},{"name":"Value","type":"number","typeInfo":)"
    R"({"frame":"float64","nullable":true},"labels":{"job":"api"}}]},)"
    R"("data":{"values":[[1000,2000],[1.5,null]]}})";

TEST(FrameCommandTest, JSONToArrowAndBack) {
  CmdRun r = Frame({"--to", "arrow"}, kDoc);
  ASSERT_EQ(r.code, 0) << r.err;
  auto frame = data::UnmarshalArrow(r.out);
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  EXPECT_EQ(frame->name, "up");
  EXPECT_EQ(*data::MarshalJSON(*frame), kDoc);

  CmdRun show = Frame({"--show"}, r.out);
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_NE(show.out.find("Value"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("job=api"), std::string::npos) << show.out;
  // The second time is 2000 ms after the epoch, hence two seconds past midnight.
  EXPECT_NE(show.out.find("1970-01-01T00:00:02Z"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("null"), std::string::npos) << show.out;

  CmdRun json = Frame({"--to", "json"}, std::string(kDoc) + "\n" + kDoc);
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, std::string(kDoc) + "\n" + kDoc + "\n");
  CmdRun array = Frame({"--to", "json"}, std::string("[") + kDoc + "]");
  EXPECT_EQ(array.out, std::string("[") + kDoc + "]\n");
}

TEST(FrameCommandTest, SeveralFramesNeedAnOutputFolder) {
  // Two documents with nothing between them still count as two frames.
  std::string two = std::string(kDoc) + kDoc;
  CmdRun r = Frame({"--to", "arrow"}, two);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("give --out DIR"), std::string::npos);
  // The process id keeps parallel runs out of each other's folder.
  auto dir =
      std::filesystem::temp_directory_path() / ("tarnix-frame-cmd-" + std::to_string(getpid()));
  r = Frame({"--to", "arrow", "--out", dir.string()}, two);
  ASSERT_EQ(r.code, 0) << r.err;
  for (int i = 0; i < 2; i++) {
    std::ifstream f(dir / ("frame-" + std::to_string(i) + ".arrow"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(data::UnmarshalArrow(bytes).ok()) << i;
  }
  std::filesystem::remove_all(dir);
}

TEST(FrameCommandTest, Errors) {
  // Bad arguments exit with 2, unusable input with 1.
  EXPECT_EQ(Frame({}, kDoc).code, 2);
  EXPECT_EQ(Frame({"--to", "csv"}, kDoc).code, 2);
  CmdRun bad = Frame({"--to", "json"}, R"({"data":{"values":[[1]]}})");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err,
            "tarnix-host frame: fields is nil, malformed key order or frame without schema\n");
  EXPECT_EQ(Frame({"--show"}, "").code, 1);
}

}  // namespace
}  // namespace tarnix::host
