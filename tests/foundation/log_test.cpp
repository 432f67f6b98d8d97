// Where log lines go: the registered callback, standard output, or nowhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk2/zeltosdk/zelto_log.h"
#include "support/stdout_capture.h"
#include "zeltosdk/zeltosdk.h"

namespace {

class Recorder final : public zelto_sdk::ICallBack {
 public:
  void onLog(std::string text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

class LogSink : public ::testing::Test {
 protected:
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
  log_printf(2, 100, "%s", body.c_str());
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0], std::string(511, 'x'));
}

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
  EXPECT_EQ(out.text(), "42 : [ net  ] wrong size 2.\n\nplain\n");
}

TEST_F(LogSink, NologSilencesStdoutOnly) {
  Recorder rec;
  {
    zelto_test::StdoutCapture out;
    zelto_log::set_nolog(true);
    log_printf(2, 100, "silent");
    EXPECT_EQ(out.text(), "");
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
  const size_t before = out.text().size();
  EXPECT_GT(before, 0u);
  api->dbg("nolog", "true");
  getZeltoSDKInstance();
  EXPECT_EQ(out.text().size(), before);
  api->dbg("nolog", "yes");  // anything but "true" clears it
  getZeltoSDKInstance();
  EXPECT_NE(out.text().find("getZeltoSDKInstance", before), std::string::npos);
}
