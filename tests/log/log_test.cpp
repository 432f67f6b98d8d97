// Where log lines go: the registered callback, standard output, or nowhere.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/zelto_settings.h"
#include "log/zelto_log.h"
#include "sdk2/zeltosdk/log_level.h"
#include "sdk2/zeltosdk/log_to_callback.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "testsupport/stdout_capture.h"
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
    zelto_sdk::set_log_callback(nullptr);
    zelto_log::set_nolog(false);
    zelto_log::set_level(zelto_log::kLevelInfo);
  }
};

// A sink that only counts the lines it is given.
struct LineCounter {
  int lines = 0;
  std::string last;
  void install() {
    zelto_log::set_sink(
        [](void* ctx, const char* line) {
          auto* self = static_cast<LineCounter*>(ctx);
          ++self->lines;
          self->last = line;
        },
        this);
  }
};

// A text argument that counts how often it was asked for: it is asked only
// when the line is going to be formatted.
int g_text_built = 0;
const char* counted_text(const char* text) {
  ++g_text_built;
  return text;
}

// A text whose first byte lies on a page that cannot be read: formatting it
// faults, so a line that carries it and survives was never formatted.
class UnreadableText {
 public:
  UnreadableText() {
    const long page = sysconf(_SC_PAGESIZE);
    size_ = static_cast<size_t>(page);
    void* p = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~UnreadableText() {
    if (base_) munmap(base_, size_);
  }
  const char* text() const { return base_; }

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

TEST_F(LogSink, LongLineIsCutTo511Bytes) {
  Recorder rec;
  zelto_sdk::set_log_callback(&rec);
  const std::string body(600, 'x');
  log_printf(2, 100, "%s", body.c_str());
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0], std::string(511, 'x'));
}

// The line formatted in full, then cut as the facility cuts it.
__attribute__((format(printf, 1, 2))) static std::string cut_reference(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string full(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&full[0], full.size(), format, again);
  va_end(again);
  full.resize(static_cast<size_t>(n));
  return full.substr(0, zelto_log::kMaxLine);
}

// Long texts are no longer formatted in full, but every line stays byte for
// byte what full formatting and the cut give.
TEST_F(LogSink, LongTextsGiveTheSameLinesAsFullFormatting) {
  Recorder rec;
  zelto_sdk::set_log_callback(&rec);
  const std::string big(16384, 'm');
  const std::string b510(510, 'a'), b511(511, 'b'), b512(512, 'c');
  const std::string with_nul = std::string(300, 'n') + std::string(1, '\0') + "hidden";
  // Through volatiles, so that the compiler does not flag the null arguments.
  const char* volatile null_text = nullptr;
  void* volatile null_ptr = nullptr;
  void* volatile this_ptr = &rec;
  struct Case {
    const char* name;
    std::function<void()> log_it;
    std::string expected;
  };
#define K10 "----------"
#define K100 K10 K10 K10 K10 K10 K10 K10 K10 K10 K10
#define K1000 K100 K100 K100 K100 K100 K100 K100 K100 K100 K100
#define LOG_CASE(name, ...) \
  Case { name, [&] { log_printf(2, 100, __VA_ARGS__); }, cut_reference(__VA_ARGS__) }
  const std::vector<Case> cases = {
      LOG_CASE("payload then id", "%llu : [if usr] msg=\"%s\" msgID=\"%s\"", 123ULL, big.c_str(),
               "id-1"),
      LOG_CASE("short prefix, long text last", "%u:%s", 7u, big.c_str()),
      LOG_CASE("510 bytes", "%s", b510.c_str()),
      LOG_CASE("511 bytes", "%s", b511.c_str()),
      LOG_CASE("512 bytes", "%s", b512.c_str()),
      LOG_CASE("two long texts", "%s|%s", b510.c_str(), b512.c_str()),
      LOG_CASE("widths", "[%5s|%-*s|%*s]", "ab", 8, "cd", 600, "ef"),
      LOG_CASE("own precision kept", "%.3s %.*s %s", big.c_str(), 2, "xyz", "end"),
      LOG_CASE("literal percent", "100%% %s %%s", "sure"),
      LOG_CASE("mixed conversions", "%zu %c %s %d %x %s", big.size(), 'q', "t", -5, 255u,
               big.c_str()),
      LOG_CASE("text stops at its nul", "[%s]", with_nul.c_str()),
      LOG_CASE("empty text", "a%sb", ""),
      LOG_CASE("format longer than 1 KiB", K1000 "%s" K100 "%s", big.c_str(), "z"),
      // Integers, flags and lengths as the log lines use them.
      LOG_CASE("integer widths", "[%-4u|%-4d|%4d|%04d|%04d|%*u|%-*d]", 7u, -7, -7, -7, 42, -6, 5u,
               -5, 9),
      LOG_CASE("integer limits", "%d %d %u %lld %llu %zu %ld %lu", INT32_MIN, INT32_MAX,
               UINT32_MAX, static_cast<long long>(INT64_MIN), static_cast<unsigned long long>(UINT64_MAX),
               static_cast<size_t>(SIZE_MAX), static_cast<long>(-1), static_cast<unsigned long>(0)),
      LOG_CASE("times in a row", "%llu %llu %llu %llu %llu %d", 1766541234567ULL,
               1766541234567ULL, 1766541234568ULL, 99999999999ULL, 100000000000ULL, -1),
      LOG_CASE("the next line's time", "%llu : x", 1766541234567ULL),
      LOG_CASE("short lengths", "%hhd %hhu %hd %hu %i", 300, 300, 70000, 70000, -0),
      LOG_CASE("hex", "%x %X %08x %lx %llX", 0u, 0xBEEFu, 0xabu, 0xfffffffffUL, 0x1234abcdULL),
      LOG_CASE("pointers", "[%p] [%p] [%12p] [%-12p]", null_ptr, this_ptr, null_ptr, this_ptr),
      LOG_CASE("null texts", "[%s] [%.3s] [%.6s] [%8s]", null_text, null_text, null_text,
               null_text),
      LOG_CASE("chars", "[%c%c|%3c|%-3c]", 'a', 'b', 'c', 'd'),
      LOG_CASE("negative star width and precision", "[%*s|%.*s|%*d]", -6, "ab", -1, "whole", -4,
               1),
      LOG_CASE("a number across the cut", "%s%llu", b510.c_str(), 123456789ULL),
      LOG_CASE("padding across the cut", "%s%20s|", b510.c_str(), "x"),
      // Outside the fast subset: formatted the ordinary way.
      LOG_CASE("other conversions", "%f %e %o %+d % d %#x %5.3d %%", 1.5, 2.5, 8u, 3, 4, 255u, 7),
      LOG_CASE("positional", "%2$s %1$s", "world", "hello"),
      LOG_CASE("long text then other conversion", "%s %f", big.c_str(), 0.25),
  };
#undef LOG_CASE
#undef K1000
#undef K100
#undef K10
  for (const Case& c : cases) {
    rec.lines.clear();
    c.log_it();
    ASSERT_EQ(rec.lines.size(), 1u) << c.name;
    EXPECT_EQ(rec.lines[0], c.expected) << c.name;
  }
}

TEST_F(LogSink, LevelBelowThresholdIsDropped) {
  Recorder rec;
  zelto_sdk::set_log_callback(&rec);
  log_printf(0, 100, "dropped");
  log_printf(1, 100, "kept");
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0], "kept");
}

// The level the process starts with keeps the lines of levels 1 and 2, which
// are all the lines the library writes.
TEST_F(LogSink, InitialLevelIsInfo) {
  EXPECT_EQ(zelto_log::level(), zelto_log::kLevelInfo);
  EXPECT_EQ(zelto::Settings().log_level, zelto::LogLevel::info);
}

// At each level, the lines outside it reach no sink and their arguments are
// not even built; the lines inside it arrive whole.
TEST_F(LogSink, SuppressedLinesAreNeverFormatted) {
  const struct {
    zelto::LogLevel threshold;
    const char* kept;  // line levels 0 to 4 that get through, as '1' or '0'
  } cases[] = {
      {zelto::LogLevel::off, "00000"},
      {zelto::LogLevel::error, "01000"},
      {zelto::LogLevel::info, "01100"},
      {zelto::LogLevel::debug, "01111"},
  };
  LineCounter counter;
  counter.install();
  for (const auto& c : cases) {
    zelto_sdk::apply_log_level(c.threshold);
    for (int line_level = 0; line_level <= 4; ++line_level) {
      const std::string name = "threshold " + std::to_string(static_cast<int>(c.threshold)) +
                               ", line level " + std::to_string(line_level);
      const bool kept = c.kept[line_level] == '1';
      counter.lines = 0;
      g_text_built = 0;
      log_printf(line_level, 100, "%llu : [if msg] send %s : seq=%u", 12ULL, counted_text("PPlus"),
                 7u);
      EXPECT_EQ(counter.lines, kept ? 1 : 0) << name;
      EXPECT_EQ(g_text_built, kept ? 1 : 0) << name;
      EXPECT_EQ(zelto_log::enabled(line_level), kept) << name;
      if (kept) {
        EXPECT_EQ(counter.last, "12 : [if msg] send PPlus : seq=7") << name;
      }
    }
  }
}

// The facility's own entry, reached without the level check at the call,
// returns before it reads a single argument: a text it cannot read goes
// through the fast formatter's path and the vsnprintf path unharmed.
TEST_F(LogSink, SuppressedLineReadsNoArgument) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  UnreadableText bad;
  ASSERT_NE(bad.text(), nullptr);
  LineCounter counter;
  counter.install();
  const struct {
    zelto::LogLevel threshold;
    int line_level;
  } cases[] = {{zelto::LogLevel::off, 1}, {zelto::LogLevel::off, 2}, {zelto::LogLevel::error, 2},
               {zelto::LogLevel::info, 3}};
  for (const auto& c : cases) {
    zelto_sdk::apply_log_level(c.threshold);
    (log_printf)(c.line_level, 100, "%llu : [if msg] recv %s", 1ULL, bad.text());
    (log_printf)(c.line_level, 100, "%f %s", 0.5, bad.text());
  }
  EXPECT_EQ(counter.lines, 0);
  // The probe is sound: a line that is kept does read the text.
  zelto_sdk::apply_log_level(zelto::LogLevel::info);
  EXPECT_DEATH((log_printf)(2, 100, "%llu : [if msg] recv %s", 1ULL, bad.text()), "");
}

TEST_F(LogSink, LevelOutOfRangeIsClamped) {
  zelto_log::set_level(-5);
  EXPECT_EQ(zelto_log::level(), 0);
  EXPECT_FALSE(zelto_log::enabled(1));
  zelto_log::set_level(1000);
  EXPECT_EQ(zelto_log::level(), zelto_log::kLevelDebug);
  EXPECT_TRUE(zelto_log::enabled(1000));
  EXPECT_FALSE(zelto_log::enabled(0));
  EXPECT_FALSE(zelto_log::enabled(-1));
}

// An API object applies the level of its settings when it is made.
TEST_F(LogSink, ApiObjectAppliesTheLevelOfItsSettings) {
  zelto::Settings s;
  s.log_level = zelto::LogLevel::off;
  {
    zelto_test::StdoutCapture out;  // the object's destructor writes a marker
    zelto_sdk::ZeltoAPI api(s);
    EXPECT_EQ(zelto_log::level(), 0);
  }
  s.log_level = zelto::LogLevel::debug;
  {
    zelto_test::StdoutCapture out;
    zelto_sdk::ZeltoAPI api(s);
    EXPECT_EQ(zelto_log::level(), zelto_log::kLevelDebug);
  }
}

// dbg("loglevel", name) acts on the caller's thread at once, before start:
// no loop runs in this test, so a posted task would never take effect.
TEST_F(LogSink, DbgLoglevelSwitchesAtOnceThroughTheApi) {
  LineCounter counter;
  counter.install();
  zelto_sdk::IZeltoAPI* api = getZeltoSDKInstance();
  const struct {
    const char* name;
    int32_t level;  // what the facility keeps afterwards
  } cases[] = {{"off", 0}, {"error", 1}, {"debug", 3}, {"info", 2}, {"off", 0}, {"info", 2}};
  for (const auto& c : cases) {
    api->dbg("loglevel", c.name);
    EXPECT_EQ(zelto_log::level(), c.level) << c.name;
    counter.lines = 0;
    getZeltoSDKInstance();  // a level-2 line
    log_printf(1, 100, "error line");
    log_printf(3, 100, "detail line");
    const int expected = (c.level >= 1) + (c.level >= 2) + (c.level >= 3);
    EXPECT_EQ(counter.lines, expected) << c.name;
  }
  // An unknown name changes nothing and says so, at the error level.
  api->dbg("loglevel", "error");
  counter.lines = 0;
  api->dbg("loglevel", "verbose");
  EXPECT_EQ(zelto_log::level(), zelto_log::kLevelError);
  ASSERT_EQ(counter.lines, 1);
  EXPECT_NE(counter.last.find(" : [if usr] dbg loglevel \"verbose\" unknown: off, error, info or "
                              "debug"),
            std::string::npos)
      << counter.last;
  // At off even that line is dropped.
  api->dbg("loglevel", "off");
  counter.lines = 0;
  api->dbg("loglevel", "OFF");
  EXPECT_EQ(counter.lines, 0);
  EXPECT_EQ(zelto_log::level(), 0);
}

TEST_F(LogSink, LevelNamesOfDbg) {
  const struct {
    const char* name;
    bool known;
    zelto::LogLevel level;
  } cases[] = {{"off", true, zelto::LogLevel::off},     {"error", true, zelto::LogLevel::error},
               {"info", true, zelto::LogLevel::info},   {"debug", true, zelto::LogLevel::debug},
               {"", false, zelto::LogLevel::info},      {"Info", false, zelto::LogLevel::info},
               {"2", false, zelto::LogLevel::info},     {"info ", false, zelto::LogLevel::info}};
  for (const auto& c : cases) {
    zelto::LogLevel level = zelto::LogLevel::info;
    EXPECT_EQ(zelto_sdk::log_level_from_name(c.name, level), c.known) << c.name;
    EXPECT_EQ(level, c.level) << c.name;
  }
}

TEST_F(LogSink, WithoutCallbackLinesGoToStdoutWithNewline) {
  zelto_test::StdoutCapture out;
  log_printf(2, 100, "%llu : [ net  ] wrong size 2.\n", 42ULL);
  log_printf(2, 100, "plain");
  EXPECT_EQ(out.text(), "42 : [ net  ] wrong size 2.\n\nplain\n");
}

TEST_F(LogSink, StdoutGetsTheCutLineAndTheSinkWritesWhatItIsGiven) {
  zelto_test::StdoutCapture out;
  const std::string body(600, 'y');
  log_printf(2, 100, "%s", body.c_str());
  log_output(body.c_str());  // the sink itself cuts nothing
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
        const std::string line(300, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log_printf(2, 100, "%s", line.c_str());
      });
    }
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
    zelto_sdk::set_log_callback(&rec);
    log_printf(2, 100, "to callback");
    EXPECT_EQ(out.text(), "");
  }
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0], "to callback");
}

TEST_F(LogSink, CallbackReceivesLinesAndStdoutStaysEmpty) {
  Recorder rec;
  zelto_test::StdoutCapture out;
  zelto_sdk::set_log_callback(&rec);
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

// The facility knows no callback class: any function and context can take the
// lines, and taking the sink away hands them back to standard output.
TEST_F(LogSink, InstalledSinkGetsItsContextUntilRemoved) {
  struct Lines {
    std::vector<std::string> got;
  } lines;
  const zelto_log::SinkFn fn = [](void* ctx, const char* line) {
    static_cast<Lines*>(ctx)->got.emplace_back(line);
  };
  zelto_test::StdoutCapture out;
  zelto_log::set_sink(fn, &lines);
  EXPECT_EQ(zelto_log::sink().fn, fn);
  EXPECT_EQ(zelto_log::sink().context, &lines);
  EXPECT_EQ(zelto_sdk::log_callback(), nullptr);  // not an onLog forwarder
  log_printf(2, 100, "%llu : [ net  ] to the sink", 5ULL);
  zelto_log::set_sink(nullptr, &lines);
  EXPECT_EQ(zelto_log::sink().context, nullptr);
  log_printf(2, 100, "to stdout");
  ASSERT_EQ(lines.got.size(), 1u);
  EXPECT_EQ(lines.got[0], "5 : [ net  ] to the sink");
  EXPECT_EQ(out.text(), "to stdout\n");
}

TEST_F(LogSink, CallbackSinkIsReportedBackOnlyForOnLog) {
  Recorder rec;
  zelto_sdk::set_log_callback(&rec);
  EXPECT_EQ(zelto_sdk::log_callback(), &rec);
  zelto_sdk::set_log_callback(nullptr);
  EXPECT_EQ(zelto_sdk::log_callback(), nullptr);
  EXPECT_EQ(zelto_log::sink().fn, nullptr);
}
