// Where log lines go: the registered callback, standard output, or nowhere.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk2/zeltosdk/zelto_log.h"
#include "support/stdout_capture.h"
#include "zeltosdk/zeltosdk.h"

namespace {

// Keeps the lines in arrival order. The vector has no lock, so the tests that use it log from one
// thread only.
class Recorder final : public zelto_sdk::ICallBack {
 public:
  void onLog(std::string text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

class LogSink : public ::testing::Test {
 protected:
  // The callback and the nolog flag live outside the fixture, so without this reset they would
  // carry over into the next test run in the same process.
  void TearDown() override {
    zelto_log::set_callback(nullptr);
    zelto_log::set_nolog(false);
  }
};

}  // namespace

TEST_F(LogSink, LongLineIsCutTo511Bytes) {
  Recorder rec;
  zelto_log::set_callback(&rec);
  const std::string body(600, 'x');
  // 600 bytes go in and 511 reach the callback, with no newline added.
  log_printf(2, 100, "%s", body.c_str());
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0], std::string(511, 'x'));
}

// No test here sets a threshold, so this one pins the default: level 0 is dropped and level 1
// passes.
TEST_F(LogSink, LevelBelowThresholdIsDropped) {
  Recorder rec;
  zelto_log::set_callback(&rec);
  log_printf(0, 100, "dropped");
  log_printf(1, 100, "kept");
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0], "kept");
}

TEST_F(LogSink, WithoutCallbackLinesGoToStdoutWithNewline) {
  zelto_test::StdoutCapture out;
  log_printf(2, 100, "%llu : [ net  ] wrong size 2.\n", 42ULL);
  log_printf(2, 100, "plain");
  // One newline is appended even when the text already ends in one, hence the blank line after the
  // first message.
  EXPECT_EQ(out.text(), "42 : [ net  ] wrong size 2.\n\nplain\n");
}

TEST_F(LogSink, StdoutGetsTheCutLineAndTheSinkWritesWhatItIsGiven) {
  zelto_test::StdoutCapture out;
  const std::string body(600, 'y');
  log_printf(2, 100, "%s", body.c_str());
  log_output(body.c_str());  // the sink itself cuts nothing
  // The newline comes on top of the cut, so the first line takes 512 bytes on stdout.
  EXPECT_EQ(out.text(), std::string(511, 'y') + "\n" + body + "\n");
}

TEST_F(LogSink, LinesFromSeveralThreadsNeverInterleaveOnStdout) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::string text;
  {
    zelto_test::StdoutCapture out;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each thread repeats a single letter, so mixed output shows up as a wrong length or as a
        // line holding two letters. 300 bytes stays under the 511-byte cut, which would otherwise
        // change the length.
        const std::string line(300, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log_printf(2, 100, "%s", line.c_str());
      });
    }
    // Every writer has to finish before the text is taken, or the count of 4 * 200 = 800 lines
    // could fall short.
    for (auto& th : threads) th.join();
    text = out.text();
  }
  std::istringstream in(text);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_EQ(line.size(), 300u) << "line " << lines;
    EXPECT_EQ(line, std::string(300, line[0])) << "line " << lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST_F(LogSink, NologSilencesStdoutOnly) {
  Recorder rec;
  {
    zelto_test::StdoutCapture out;
    zelto_log::set_nolog(true);
    log_printf(2, 100, "silent");
    EXPECT_EQ(out.text(), "");
    // The nolog flag is still set here, so the next line shows that a callback receives text
    // regardless of it.
    zelto_log::set_callback(&rec);
    log_printf(2, 100, "to callback");
    EXPECT_EQ(out.text(), "");
  }
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0], "to callback");
}

TEST_F(LogSink, CallbackReceivesLinesAndStdoutStaysEmpty) {
  Recorder rec;
  zelto_test::StdoutCapture out;
  zelto_log::set_callback(&rec);
  log_printf(2, 100, "%llu : [if sta] go %s", 7ULL, "logined");
  EXPECT_EQ(out.text(), "");
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0], "7 : [if sta] go logined");
}

TEST_F(LogSink, DbgNologSwitchesStdoutThroughTheApi) {
  zelto_test::StdoutCapture out;
  zelto_sdk::IZeltoAPI* api = getZeltoSDKInstance();  // writes two lines
  // Marks where the output ends before the switch: an unchanged size later proves silence, and the
  // final search starts here so that the first call's lines cannot satisfy it.
  const size_t before = out.text().size();
  EXPECT_GT(before, 0u);
  api->dbg("nolog", "true");
  getZeltoSDKInstance();
  EXPECT_EQ(out.text().size(), before);
  api->dbg("nolog", "yes");  // anything but "true" clears it
  getZeltoSDKInstance();
  EXPECT_NE(out.text().find("getZeltoSDKInstance", before), std::string::npos);
}
