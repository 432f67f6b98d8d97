// zelto-cli's command runner, API drivers and callback printers, against
// recording stand-ins for the library.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "testsupport/recording.h"
#include "api_driver.h"
#include "callback_printer.h"
#include "commands.h"
#include "failure_text.h"
#include "output.h"
#include "runner.h"
#include "tokenizer.h"

using adapter_test::Call;
using adapter_test::RecordingCore;

namespace {

// A FILE* whose contents can be read back.
class MemFile {
 public:
  // `open_memstream` grows a heap buffer and writes its address and length back into buf_ and len_
  // through the pointers given here. The stream keeps those two pointers, so a MemFile has to stay
  // at the address where it was built.
  MemFile() { f_ = open_memstream(&buf_, &len_); }
  // Closing comes first because `fclose` may still write to the buffer and update buf_; the block
  // it leaves belongs to the caller and is released with `free`. Writers built on file() have to
  // be finished by then, which is why the fixtures declare each MemFile ahead of its LineWriter.
  ~MemFile() {
    std::fclose(f_);
    std::free(buf_);
  }
  FILE* file() { return f_; }
  // The flush is what brings buf_ and len_ up to date; before it they may lag behind what was
  // written. The copy is made by length, so a NUL byte in the output would not cut it short, and
  // later writes do not change a string already returned.
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }
  // Splits a snapshot from text() at the newlines and drops them. Empty output gives an empty
  // vector, and a last line without a newline still counts, so the size checks in the tests count
  // the lines written so far.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  FILE* f_ = nullptr;
  char* buf_ = nullptr;
  size_t len_ = 0;
};

// Notes the name of each command and answers nothing. A test that uses it and needs a callback has
// to print one on the board itself, and one that needs the library to answer uses AnsweringDriver
// or ReplacingLoginDriver instead.
class RecordingDriver final : public zelto_cli::Driver {
 public:
  std::vector<std::string> calls;
  void call(const zelto_cli::Command& cmd) override { calls.push_back(cmd.def->name); }
};

// The members are declared in the order they depend on each other: file, writer, board, driver,
// runner. They are built in that order and destroyed in reverse, so no reference held by a later
// member outlives its target. GoogleTest makes a new fixture for each test, so board state, error
// counts and line numbers start afresh.
class RunnerTest : public ::testing::Test {
 protected:
  MemFile out_file;
  zelto_cli::LineWriter out{out_file.file()};
  zelto_cli::Board board{out};
  RecordingDriver driver;
  // Short bounds: no test here waits for a real login.
  zelto_cli::Runner runner{driver, board, out, zelto_cli::RunnerLimits{300, 300, 20, 200}};

  int run(const std::string& script) {
    std::istringstream in(script);
    return runner.run(in);
  }
};

TEST_F(RunnerTest, ApiCommandsReachDriverAndErrorsCarryTheirLine) {
  int status = run(
      "# a comment\n"
      "\n"
      "ping\n"
      "fly away\n"
      "login a b c 1 d\n"
      "login a b\n"
      "channelJoin \"unterminated\n"
      "logout\n");
  EXPECT_EQ(status, zelto_cli::kExitUsage);
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"ping", "login", "logout"}));
  auto lines = out_file.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The reason carries no "did you mean" part, because "fly" is not close enough to a known
  // command for nearest_command to offer one.
  EXPECT_EQ(lines[0], R"({"cli":"error","line":4,"reason":"unknown command \"fly\""})");
  // `rfind(prefix, 0) == 0` is a starts-with test: the search may match at position 0 and nowhere
  // later. The rest of the reason after the prefix is left open, so its wording can change without
  // breaking this test.
  EXPECT_EQ(lines[1].rfind(R"({"cli":"error","line":6,"reason":"wrong argument count: login)", 0),
            0u)
      << lines[1];
  EXPECT_EQ(lines[2].rfind(R"({"cli":"error","line":7,"reason":"unterminated quote)", 0), 0u)
      << lines[2];
}

// A line that cannot be carried out is said on standard error with its line
// number (the JSON line stays on standard output); the script goes on and
// ends with status 2, or with --strict stops there with status 2.
struct ScriptErrorRow {
  // Becomes part of the generated test name, so it has to be unique within the table and made of
  // letters and digits.
  const char* name;
  const char* bad_line;
  const char* reason;  // the start of what standard error says after "line 2: "
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when it describes a
// parameter. Without it the struct would be shown as raw bytes.
void PrintTo(const ScriptErrorRow& r, std::ostream* os) { *os << r.name; }

// Joins the runner fixture with a parameter made of a row and the strict flag. The members of
// RunnerTest stay usable in the test body, and err_file adds a second stream so that standard
// error can be checked apart from the JSON lines.
class RunnerScriptErrors : public RunnerTest,
                           public ::testing::WithParamInterface<std::tuple<ScriptErrorRow, bool>> {
 protected:
  MemFile err_file;
  zelto_cli::LineWriter err{err_file.file()};
};

// The bad line stands between two good ones, so the driver's list shows where the script stopped:
// ping and setBackground when it goes on, ping alone under --strict. The status is 2 both ways.
TEST_P(RunnerScriptErrors, AreReportedWithTheirLineAndEndInStatusTwo) {
  const ScriptErrorRow& row = std::get<0>(GetParam());
  const bool strict = std::get<1>(GetParam());
  runner.set_errors(&err);
  runner.set_strict(strict);
  EXPECT_EQ(run(std::string("ping\n") + row.bad_line + "\nsetBackground 1\n"), zelto_cli::kExitUsage);
  const std::vector<std::string> ran =
      strict ? std::vector<std::string>{"ping"} : std::vector<std::string>{"ping", "setBackground"};
  EXPECT_EQ(driver.calls, ran);
  // One bad line counts once, though it is reported on two streams and followed by a closing line.
  EXPECT_EQ(runner.error_count(), 1u);
  const auto errs = err_file.lines();
  // Two lines are expected in either mode: the error itself, then a closing line that says whether
  // the script was stopped or how many errors it had. The size is asserted first because the
  // checks below index both.
  ASSERT_EQ(errs.size(), 2u) << err_file.text();
  EXPECT_EQ(errs[0].rfind(std::string("zelto-cli: line 2: ") + row.reason, 0), 0u) << errs[0];
  EXPECT_EQ(errs[1], strict ? "zelto-cli: stopped at the first error (--strict)"
                            : "zelto-cli: 1 error in the script (the first on line 2): exit status 2");
  const auto outs = out_file.lines();
  // Standard output holds the JSON error and nothing else. The closing line goes to standard error
  // alone, and the recording driver prints no callbacks.
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].rfind(R"({"cli":"error","line":2,"reason":")", 0), 0u) << outs[0];
}

// `Combine` pairs every row with false and true, so the eight rows give sixteen tests. Each row is
// written once and has to hold for both modes.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerScriptErrors,
    ::testing::Combine(
        ::testing::Values(
            ScriptErrorRow{"MisspelledWait", "wait onLoginSucess",
                           "unknown callback \"onLoginSucess\" to wait for"},
            ScriptErrorRow{"MisspelledExitOn", "exitOn onLoginFailled 5",
                           "unknown callback \"onLoginFailled\" to exit on"},
            ScriptErrorRow{"NotANumber", "sleep abc", "bad number \"abc\" for MS"},
            ScriptErrorRow{"NegativeTimeout", "wait onLogout -1", "bad number \"-1\" for TIMEOUT_MS"},
            ScriptErrorRow{"CaseOfACommand", "channeljoin lobby",
                           "unknown command \"channeljoin\" (did you mean channelJoin?)"},
            ScriptErrorRow{"TooFewArguments", "login demo alice", "wrong argument count: login"},
            ScriptErrorRow{"TooManyArguments", "ping now", "wrong argument count: ping"},
            ScriptErrorRow{"UnterminatedQuote", "channelJoin \"lobby", "unterminated quote"}),
        ::testing::Bool()),
    [](const auto& info) {
      // The suffix keeps the two runs of a row apart, for example NotANumber and NotANumberStrict;
      // GoogleTest refuses duplicate names within a suite.
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Strict" : "");
    });

TEST_F(RunnerTest, QuitAfterAnErrorIsStatusTwoAndEveryErrorIsCounted) {
  MemFile err_file;
  zelto_cli::LineWriter err{err_file.file()};
  runner.set_errors(&err);
  EXPECT_EQ(run("fly\nping\nsleep 1x\nquit\nping\n"), zelto_cli::kExitUsage);
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"ping"}));
  const auto errs = err_file.lines();
  ASSERT_EQ(errs.size(), 3u) << err_file.text();
  EXPECT_EQ(errs[2], "zelto-cli: 2 errors in the script (the first on line 1): exit status 2");
}

TEST_F(RunnerTest, QuitStopsReading) {
  EXPECT_EQ(run("ping\nquit\nlogout\n"), zelto_cli::kExitOk);
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"ping"}));
}

TEST_F(RunnerTest, LastLineWithoutNewlineRuns) {
  EXPECT_EQ(run("ping\nlogout"), zelto_cli::kExitOk);
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"ping", "logout"}));
}

// Nothing prints onLoginSuccess, so the wait gives up after its 20 ms. A timed-out wait ends the
// script there and then: the ping behind it does not reach the driver, unlike after a script error
// without --strict.
TEST_F(RunnerTest, WaitTimeoutPrintsAndExitsWithThree) {
  EXPECT_EQ(run("wait onLoginSuccess 20\nping\n"), zelto_cli::kExitTimeout);
  EXPECT_TRUE(driver.calls.empty());
  EXPECT_EQ(out_file.lines(),
            (std::vector<std::string>{R"({"cli":"timeout","wait":"onLoginSuccess"})"}));
}

// Callbacks printed before the script starts are kept for it. The first and third waits take the
// two onMessageSent entries, and the wait for onLogout between them leaves the second one alone.
// The fourth finds none left and, with a bound of 0, times out at once, so logout is not called.
// The output is the three callbacks and the timeout line.
TEST_F(RunnerTest, EachWaitConsumesOnePrintedCallback) {
  board.print("onMessageSent", R"({"cb":"onMessageSent","msgID":"1"})");
  board.print("onMessageSent", R"({"cb":"onMessageSent","msgID":"2"})");
  board.print("onLogout", R"({"cb":"onLogout","ecode":100})");
  EXPECT_EQ(run("wait onMessageSent 0\n"
                "wait onLogout 0\n"
                "wait onMessageSent 0\n"
                "ping\n"
                "wait onMessageSent 0\n"
                "logout\n"),
            zelto_cli::kExitTimeout);
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"ping"}));
  auto lines = out_file.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], R"({"cli":"timeout","wait":"onMessageSent"})");
}

TEST_F(RunnerTest, WaitWakesWhenTheCallbackArrivesLater) {
  // Prints from a second thread while the script is inside its wait. The 5000 ms bound leaves a
  // slow machine ample room; the wait is meant to end on the callback, some 20 ms in.
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    board.print("onLoginSuccess", R"({"cb":"onLoginSuccess","uid":1,"fd":0})");
  });
  EXPECT_EQ(run("wait onLoginSuccess 5000\nping\n"), zelto_cli::kExitOk);
  // The thread has to be joined on every path, since destroying a joinable `std::thread` ends the
  // process. The check before it is therefore an EXPECT, which goes on after a failure, and not an
  // ASSERT, which would return from the test.
  later.join();
  // No logout is added at the end of input here, although onLoginSuccess was printed: the script
  // itself held no login command.
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"ping"}));
}

struct WaitRow {
  const char* name;
  std::vector<std::string> printed;  // in order, before the wait
  const char* script;
  // The exit status as a plain number: 0 when the script ran through, 2 for a script error, 3 for
  // a wait that timed out, 4 for a wait ended by a failure callback.
  int status;
  std::vector<std::string> cli_lines;  // the {"cli":...} lines
};

class RunnerWaits : public RunnerTest, public ::testing::WithParamInterface<WaitRow> {};

// The callbacks are all on the board before the script starts, so a row depends on their order and
// not on timing. The JSON is cut down to the "cb" field, as the waits go by the name passed to
// print.
TEST_P(RunnerWaits, EndAsTheTableSays) {
  for (const std::string& cb : GetParam().printed) board.print(cb, "{\"cb\":\"" + cb + "\"}");
  EXPECT_EQ(run(GetParam().script), GetParam().status);
  std::vector<std::string> cli;
  // Callbacks and the runner's own lines share one writer, so the callbacks printed above have to
  // be filtered out before comparing.
  for (const std::string& l : out_file.lines())
    if (l.rfind("{\"cli\"", 0) == 0) cli.push_back(l);
  EXPECT_EQ(cli, GetParam().cli_lines);
}

// In the first row the wait takes onLoginFailed as its second alternative, so a further wait for
// it times out. In the second, onLogout was printed first but onLoginSuccess is listed first and
// is taken, which leaves onLogout for the next wait. A failure ends a wait early with 4 when it
// rules out everything listed; with onMessageSent still possible, the wait runs to its bound and
// ends with 3. Status 256 is refused because an exit status is one byte.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerWaits,
    ::testing::Values(
        WaitRow{"SecondAlternativeArrived", {"onLoginFailed"},
                "wait onLoginSuccess|onLoginFailed 0\nwait onLoginFailed 0\n", 3,
                {R"({"cli":"timeout","wait":"onLoginFailed"})"}},
        WaitRow{"FirstListedIsTakenFirst", {"onLogout", "onLoginSuccess"},
                "wait onLoginSuccess|onLogout 0\nwait onLogout 0\n", 0, {}},
        WaitRow{"FailureRulesOutTheWait", {"onLoginFailed"}, "wait onLoginSuccess 5000\n", 4,
                {R"({"cli":"failed","wait":"onLoginSuccess","cb":"onLoginFailed"})"}},
        WaitRow{"JoinFailureRulesOutTheJoin", {"onChannelJoinFailed"},
                "wait onChannelJoined 5000\n", 4,
                {R"({"cli":"failed","wait":"onChannelJoined","cb":"onChannelJoinFailed"})"}},
        WaitRow{"FailureOfOneAlternativeOnly", {"onLoginFailed"},
                "wait onLoginSuccess|onMessageSent 0\n", 3,
                {R"({"cli":"timeout","wait":"onLoginSuccess|onMessageSent"})"}},
        WaitRow{"UnknownAlternative", {}, "wait onLoginSuccess|onNothing 0\n", 2,
                {R"({"cli":"error","line":1,"reason":"unknown callback \"onNothing\" to wait for"})"}},
        WaitRow{"ExitStatusAboveByte", {}, "exitOn onLogout 256\n", 2,
                {R"({"cli":"error","line":1,"reason":"exit status 256 is above 255"})"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The rule looks at callbacks printed after it was set: the onLogout with 103 came earlier and
// does not count, onMessageSent is not listed, and the onLogout with 102 fires it. The rule stays
// with the board after run() has returned.
TEST_F(RunnerTest, ExitOnEndsWithItsStatusWhenTheCallbackIsPrinted) {
  std::vector<int> exits;
  // The handler stands in for ending the process, so the test lives on and can see that exactly
  // one exit was asked for, with status 7.
  board.set_exit_handler([&](int status) { exits.push_back(status); });
  board.print("onLogout", R"({"cb":"onLogout","ecode":103})");  // before the rule
  EXPECT_EQ(run("exitOn onLoginFailed|onLogout 7\n"), zelto_cli::kExitOk);
  board.print("onMessageSent", R"({"cb":"onMessageSent","msgID":"1"})");
  board.print("onLogout", R"({"cb":"onLogout","ecode":102})");
  EXPECT_EQ(exits, (std::vector<int>{7}));
  // The callback's line is out before the exit.
  EXPECT_EQ(out_file.lines().back(), R"({"cb":"onLogout","ecode":102})");
}

// A stand-in library: answers login and logout on another thread, as the loop would.
class AnsweringDriver final : public zelto_cli::Driver {
 public:
  // Keeps a reference to the board, which has to outlive this object. The tests ensure that by
  // making the driver a local while the board belongs to the fixture.
  explicit AnsweringDriver(zelto_cli::Board& board, bool login_ok = true)
      : board_(board), login_ok_(login_ok) {}
  // The answer threads use this object and its board, so they are joined before either can go
  // away. This also means that a test does not end with a callback still on its way.
  ~AnsweringDriver() override {
    for (auto& t : threads_) t.join();
  }
  std::vector<std::string> calls;
  // Takes effect from the next login. call() picks the answer before it starts the thread, so an
  // answer already under way keeps its outcome.
  void set_login_ok(bool ok) { login_ok_ = ok; }
  void call(const zelto_cli::Command& cmd) override {
    calls.push_back(cmd.def->name);
    const std::string name = cmd.def->name;
    // The answers are string literals, so the pointer copied into the thread stays valid after
    // call() has returned. Commands other than login and logout get a null pointer and no
    // callback.
    const char* answer = name == "login" ? (login_ok_ ? "onLoginSuccess" : "onLoginFailed")
                         : name == "logout" ? "onLogout"
                                            : nullptr;
    if (!answer) return;
    // The delay lets call() return well before the callback is printed, so the runner really has
    // to wait for it.
    threads_.emplace_back([this, answer] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      board_.print(answer, std::string("{\"cb\":\"") + answer + "\"}");
    });
  }

 private:
  zelto_cli::Board& board_;
  bool login_ok_;
  // Touched by the thread that calls call() and by the destructor, not by the answer threads, so
  // it needs no lock. When the vector grows it moves the handles; the running threads are not
  // disturbed.
  std::vector<std::thread> threads_;
};

TEST_F(RunnerTest, EndOfInputLogsAnOpenSessionOutAfterItsOperations) {
  AnsweringDriver lib(board);
  // A runner of its own, because the fixture's one is tied to RecordingDriver. It shares the
  // fixture's board and writer, and its larger bounds leave ample room for the 30 ms answers.
  zelto_cli::Runner r(lib, board, out, zelto_cli::RunnerLimits{5000, 5000, 20, 200});
  std::istringstream in("login demo alice \"\" 0 dev\nchannelJoin lobby\nmessageChannelSend lobby hi m1\n");
  EXPECT_EQ(r.run(in), zelto_cli::kExitOk);
  // The script has no logout; the runner adds one at the end of input because the login left a
  // session open, and waits for its onLogout before returning.
  EXPECT_EQ(lib.calls,
            (std::vector<std::string>{"login", "channelJoin", "messageChannelSend", "logout"}));
  // The join was held until the login had its outcome; the client left only after onLogout.
  EXPECT_EQ(out_file.lines(),
            (std::vector<std::string>{R"({"cb":"onLoginSuccess"})", R"({"cb":"onLogout"})"}));
  EXPECT_EQ(board.session(), zelto_cli::SessionState::kNone);
}

// Every line here is valid, yet the status is kExitFailed because of the login's outcome. The
// channelJoin is still passed on once that outcome is known, and no logout is added since no
// session was opened.
TEST_F(RunnerTest, EndOfInputAfterAFailedLoginIsAFailure) {
  AnsweringDriver lib(board, false);
  zelto_cli::Runner r(lib, board, out, zelto_cli::RunnerLimits{5000, 5000, 20, 200});
  std::istringstream in("login demo alice \"\" 0 dev\nchannelJoin lobby\n");
  EXPECT_EQ(r.run(in), zelto_cli::kExitFailed);
  EXPECT_EQ(lib.calls, (std::vector<std::string>{"login", "channelJoin"}));
}

// A failure of an earlier login does not rule out the next one's success.
TEST_F(RunnerTest, AnEarlierFailureEndsNoWaitForTheNextAttempt) {
  // Drives the runner one line at a time through line(), which returns kContinue or the status to
  // end with. That lets the test change the driver's answer and print callbacks of its own between
  // two commands.
  AnsweringDriver lib(board, false);
  zelto_cli::Runner r(lib, board, out, zelto_cli::RunnerLimits{5000, 5000, 20, 200});
  EXPECT_EQ(r.line("login demo alice \"\" 0 dev"), zelto_cli::Runner::kContinue);
  // Takes the first login's failure off the board, so the one printed on the next line is the only
  // one left when the second login goes out.
  EXPECT_EQ(r.line("wait onLoginFailed 5000"), zelto_cli::Runner::kContinue);
  board.print("onLoginFailed", R"({"cb":"onLoginFailed"})");  // a late, unwaited failure
  lib.set_login_ok(true);
  EXPECT_EQ(r.line("login demo alice \"\" 0 dev"), zelto_cli::Runner::kContinue);
  EXPECT_EQ(r.line("wait onLoginSuccess 5000"), zelto_cli::Runner::kContinue);
  EXPECT_TRUE(board.wait("onLoginFailed", 0));  // still there for a wait of its own
  // A failure after the next login does end the wait.
  lib.set_login_ok(false);
  EXPECT_EQ(r.line("login demo alice \"\" 0 dev"), zelto_cli::Runner::kContinue);
  // The success of the second login was used up by its own wait, so nothing old can satisfy this
  // one. The failure belongs to the third login and therefore ends the wait, well before its 5000
  // ms.
  EXPECT_EQ(r.line("wait onLoginSuccess 5000"), zelto_cli::kExitFailed);
}

// A stand-in library whose login during an open session ends that session
// first (onLogout at once) and reports the new login's outcome only later.
// Every call and callback goes to one writer, so their order can be read.
class ReplacingLoginDriver final : public zelto_cli::Driver {
 public:
  // The trace writer should be the one the board prints to, as in the test below; with two writers
  // the order between calls and callbacks could not be read.
  ReplacingLoginDriver(zelto_cli::Board& board, zelto_cli::LineWriter& trace)
      : board_(board), trace_(trace) {}
  ~ReplacingLoginDriver() override {
    for (auto& t : threads_) t.join();
  }
  void call(const zelto_cli::Command& cmd) override {
    const std::string name = cmd.def->name;
    // Written before the answer thread is started, so a call's line stands above the callbacks it
    // causes.
    trace_.line("> " + name);
    std::vector<std::pair<int, const char*>> answers;  // delay in ms, callback
    if (name == "login") {
      // open_ is read here before it is set below, so it still tells whether this login replaces a
      // session. It follows the calls and not the callbacks, and the answer threads do not touch
      // it.
      if (open_) answers.push_back({10, "onLogout"});
      answers.push_back({open_ ? 300 : 30, "onLoginSuccess"});
      open_ = true;
    } else if (name == "logout") {
      answers.push_back({30, "onLogout"});
      open_ = false;
    }
    if (answers.empty()) return;
    // The list is copied into the thread because the local one is gone when call() returns. One
    // thread prints all the answers of a call, so they keep their order, and the delays add up: a
    // replacing login prints onLogout after about 10 ms and onLoginSuccess after about 310 ms.
    threads_.emplace_back([this, answers] {
      for (const auto& a : answers) {
        std::this_thread::sleep_for(std::chrono::milliseconds(a.first));
        board_.print(a.second, std::string("{\"cb\":\"") + a.second + "\"}");
      }
    });
  }

 private:
  zelto_cli::Board& board_;
  zelto_cli::LineWriter& trace_;
  bool open_ = false;
  std::vector<std::thread> threads_;
};

// The hold after a login ends with that login's outcome: not with the onLogout
// of the session it replaced, and not only when the hold's bound runs out.
TEST_F(RunnerTest, ASecondLoginHoldsTheNextCommandUntilItsOwnOutcome) {
  ReplacingLoginDriver lib(board, out);
  zelto_cli::Runner r(lib, board, out);  // the real 40 s hold
  std::istringstream in(
      "login demo alice \"\" 0 dev\n"
      "wait onLoginSuccess\n"
      "login demo alice \"\" 0 dev\n"
      "channelJoin lobby\n");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(r.run(in), zelto_cli::kExitOk);
  // The answers take well under a second in all. Staying below 20 s shows that the hold ended on a
  // callback and did not run to its 40 s bound, which would have given the same order of lines.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  // The place of "> channelJoin" is the point of this test. Had the onLogout of the replaced
  // session released the hold, that line would stand before the second onLoginSuccess, some 300 ms
  // too early.
  EXPECT_EQ(out_file.lines(),
            (std::vector<std::string>{"> login", R"({"cb":"onLoginSuccess"})", "> login",
                                      R"({"cb":"onLogout"})", R"({"cb":"onLoginSuccess"})",
                                      "> channelJoin", "> logout", R"({"cb":"onLogout"})"}));
  EXPECT_EQ(board.session(), zelto_cli::SessionState::kNone);
}

TEST_F(RunnerTest, QuitAndLogoutAreNotHeldOrAdded) {
  AnsweringDriver lib(board);
  zelto_cli::Runner r(lib, board, out, zelto_cli::RunnerLimits{5000, 5000, 20, 200});
  // The login's and the logout's answers come from two threads with the same delay, so the order
  // in which they are printed is not fixed. The test therefore checks the calls and the status and
  // leaves the output lines alone.
  std::istringstream in("login demo alice \"\" 0 dev\nlogout\nwait onLogout 5000\nquit\n");
  EXPECT_EQ(r.run(in), zelto_cli::kExitOk);
  // logout went out right behind the login (a login can be cancelled), no second one at the end.
  EXPECT_EQ(lib.calls, (std::vector<std::string>{"login", "logout"}));
}

TEST_F(RunnerTest, HelpGoesToItsOwnWriterNotTheJsonLines) {
  MemFile help_file;
  zelto_cli::LineWriter help{help_file.file()};
  // The last argument is the writer for the help text. Standard output has to stay empty, so that
  // a program reading the JSON lines does not meet plain text among them.
  zelto_cli::Runner r(driver, board, out, zelto_cli::RunnerLimits{300, 300, 20, 200}, &help);
  std::istringstream in("help\n");
  EXPECT_EQ(r.run(in), zelto_cli::kExitOk);
  EXPECT_EQ(out_file.text(), "");
  for (const char* part : {"channelJoin CH", "wait CALLBACK[|CALLBACK...] [TIMEOUT_MS]",
                           "exitOn CALLBACK[|CALLBACK...] STATUS"})
    EXPECT_NE(help_file.text().find(part), std::string::npos) << part;
}

// stats prints what its source read, at once, among the other lines; with
// no source, or one that fails, the line is a script error.
TEST_F(RunnerTest, StatsPrintsTheSourcesCountersAsOneLine) {
  int reads = 0;
  // The runner hands over a struct whose size field is already set, and the source fills in what
  // it knows. Only the state and one counter are set here; the zeros expected below for the other
  // fields come from the runner's side. The lambda refers to the local `reads`, so no stats line
  // may run after this test body.
  runner.set_stats_source([&reads](zeltosdk_stats* s) {
    EXPECT_EQ(s->size, sizeof(zeltosdk_stats));
    s->state = ZELTOSDK_STATE_CONNECTING;
    s->msgs_out[ZELTOSDK_KIND_DTMF] = ++reads;
    return true;
  });
  ASSERT_EQ(run("stats\nping\nstats\n"), 0);
  const std::vector<std::string> lines = out_file.lines();
  // ping writes nothing to standard output, so the two lines are the two stats commands.
  ASSERT_EQ(lines.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i].rfind(R"({"cli":"stats","state":"connecting","channels_joined":0,)", 0), 0u)
        << lines[i];
    // The counter goes up with each read, so the first line has to show 1 and the second 2. A
    // value read once and reused would fail on the second line.
    EXPECT_NE(lines[i].find(R"("push":0,"chat":0,"dtmf":)" + std::to_string(i + 1) + "}"),
              std::string::npos)
        << lines[i];
  }
  EXPECT_EQ(driver.calls, std::vector<std::string>{"ping"});
  EXPECT_EQ(zelto_cli::find_command("stats")->kind, zelto_cli::CommandKind::Local);
}

TEST_F(RunnerTest, StatsWithoutAWorkingSourceIsAScriptError) {
  ASSERT_EQ(run("stats\n"), 2);
  runner.set_stats_source([](zeltosdk_stats*) { return false; });
  ASSERT_EQ(run("stats\n"), 2);
  EXPECT_EQ(out_file.lines(),
            (std::vector<std::string>{
                R"({"cli":"error","line":1,"reason":"the statistics could not be read"})",
                R"({"cli":"error","line":2,"reason":"the statistics could not be read"})"}));
}

TEST_F(RunnerTest, SleepPauses) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run("sleep 30\nping\n"), zelto_cli::kExitOk);
  // Only the lower bound is checked. A busy machine may sleep longer than asked, so an upper bound
  // would make the test fail by chance.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"ping"}));
}

// ---- drivers ----------------------------------------------------------------------

// Records adapter calls in the same form as RecordingCore records core calls.
class RecordingWinApi final : public zelto_sdk_win::IZeltoAPI {
 public:
  std::vector<Call> calls;
  void callbackSet(zelto_sdk_win::ICallBack*) override { add("callbackSet", {}, {}); }
  zelto_sdk_win::ICallBack* callbackGet() override { return nullptr; }
  // The adapter interface passes each string as a pointer and a length. The recorder puts strings
  // and numbers into two separate lists, so uid, which stands between the token and the last
  // string in the call, ends up in the number list, just as in the expected rows.
  void login(const char* v, uint32_t vl, const char* a, uint32_t al, const char* t, uint32_t tl,
             uint32_t uid, const char* d, uint32_t dl) override {
    add("login", {{v, vl}, {a, al}, {t, tl}, {d, dl}}, {uid});
  }
  void logout() override { add("logout", {}, {}); }
  void channelJoin(const char* c, uint32_t cl) override { add("channelJoin", {{c, cl}}, {}); }
  void channelLeave(const char* c, uint32_t cl) override { add("channelLeave", {{c, cl}}, {}); }
  void channelQueryUserNum(const char* c, uint32_t cl) override {
    add("channelQueryUserNum", {{c, cl}}, {});
  }
// The five invite methods have the same parameters, so one macro writes them all. `#name` makes
// the recorded operation from the method's own name, so the two cannot drift apart.
#define INVITE(name)                                                                    \
  void name(const char* c, uint32_t cl, const char* a, uint32_t al, uint32_t u) override { \
    add(#name, {{c, cl}, {a, al}}, {u});                                                \
  }
  INVITE(channelInviteUser)
  INVITE(channelInvitePhone)
  INVITE(channelInviteAccept)
  INVITE(channelInviteRefuse)
  INVITE(channelInviteEnd)
#undef INVITE
  void messageAppSend(const char* m, uint32_t ml, const char* i, uint32_t il) override {
    add("messageAppSend", {{m, ml}, {i, il}}, {});
  }
// Same idea for the three sends addressed to an account and uid. The strings are recorded in call
// order (account, message, id) and the uid goes to the number list.
#define PEER(name)                                                                        \
  void name(const char* a, uint32_t al, uint32_t u, const char* m, uint32_t ml, const char* i, \
            uint32_t il) override {                                                       \
    add(#name, {{a, al}, {m, ml}, {i, il}}, {u});                                         \
  }
  PEER(messageInstantSend)
  PEER(messagePushSend)
  PEER(messageChatSend)
#undef PEER
  void messageChannelSend(const char* c, uint32_t cl, const char* m, uint32_t ml, const char* i,
                          uint32_t il) override {
    add("messageChannelSend", {{c, cl}, {m, ml}, {i, il}}, {});
  }
  void messageChannelSendType2(const char* c, uint32_t cl, const char* m, uint32_t ml,
                               const char* i, uint32_t il) override {
    add("messageChannelSendType2", {{c, cl}, {m, ml}, {i, il}}, {});
  }
  // Unlike the PEER sends this one takes a uid first and no account, so it is written out by hand.
  void messageDTMFSend(uint32_t u, const char* m, uint32_t ml, const char* i,
                       uint32_t il) override {
    add("messageDTMFSend", {{m, ml}, {i, il}}, {u});
  }
  void setBackground(uint32_t v) override { add("setBackground", {}, {v}); }
  void setNetworkStatus(uint32_t v) override { add("setNetworkStatus", {}, {v}); }
  void ping() override { add("ping", {}, {}); }
  void start() override { add("start", {}, {}); }
  void reserved() override { add("reserved", {}, {}); }
  void dbg(const char* a, uint32_t al, const char* b, uint32_t bl) override {
    add("dbg", {{a, al}, {b, bl}}, {});
  }

 private:
  // Borrows the caller's bytes for the length of one add() call; nothing keeps it longer.
  struct Bytes {
    const char* p;
    uint32_t n;
  };
  // Copies each string by its length, so NUL bytes inside an argument survive and the record does
  // not depend on the caller's buffers. Reading up to the first NUL would turn the "a\0b" rows
  // into "a".
  void add(const char* op, std::vector<Bytes> s, std::vector<uint32_t> n) {
    Call c{op, {}, std::move(n), true};
    for (const auto& b : s) c.strs.emplace_back(b.p, b.n);
    calls.push_back(std::move(c));
  }
};

struct DriverRow {
  const char* name;
  std::string line;
  Call expected;
};

class Drivers : public ::testing::TestWithParam<DriverRow> {
 protected:
  // Uses EXPECT because ASSERT needs a function that returns void. On a bad line the failure is
  // recorded and whatever command the parser produced is still returned, so later checks may fail
  // as a consequence.
  static zelto_cli::Command parse(const std::string& line) {
    auto tok = zelto_cli::tokenize(line);
    EXPECT_TRUE(tok.ok) << tok.error;
    auto r = zelto_cli::parse_command(tok.tokens);
    EXPECT_TRUE(r.ok) << r.error;
    return r.command;
  }
};

// The same parsed command goes through both drivers and is compared with one expected call, so a
// swapped argument or a wrong length in either driver shows up. The counts are asserted before the
// first element is read.
TEST_P(Drivers, CoreAndAdapterMakeTheSameCall) {
  zelto_cli::Command cmd = parse(GetParam().line);
  RecordingCore core;
  zelto_cli::CoreDriver(&core).call(cmd);
  RecordingWinApi win;
  zelto_cli::AdapterDriver(&win).call(cmd);
  ASSERT_EQ(core.calls.size(), 1u);
  ASSERT_EQ(win.calls.size(), 1u);
  EXPECT_EQ(core.calls[0], GetParam().expected);
  EXPECT_EQ(win.calls[0], GetParam().expected);
}

// The explicit length is needed: built from the literal alone, the string would end at the NUL and
// hold just "a".
const std::string kZ("a\0b", 3);

// The rows also try the edges of the argument syntax. In "dev\x001" the escape takes two hex
// digits, so the result is five bytes: dev, NUL and the character 1. An empty quoted argument
// stays an argument, 4294967295 is the largest 32-bit value, and 5551234 stays text because that
// parameter is a string.
INSTANTIATE_TEST_SUITE_P(
    EveryApiCommand, Drivers,
    ::testing::Values(
        DriverRow{"login", R"(login app alice "" 1001 "dev\x001")",
                  {"login", {"app", "alice", "", std::string("dev\0" "1", 5)}, {1001}}},
        DriverRow{"logout", "logout", {"logout", {}, {}}},
        DriverRow{"channelJoin", R"(channelJoin "a\x00b")", {"channelJoin", {kZ}, {}}},
        DriverRow{"channelLeave", R"(channelLeave "")", {"channelLeave", {""}, {}}},
        DriverRow{"channelQueryUserNum", "channelQueryUserNum room",
                  {"channelQueryUserNum", {"room"}, {}}},
        DriverRow{"channelInviteUser", "channelInviteUser room bob 1002",
                  {"channelInviteUser", {"room", "bob"}, {1002}}},
        DriverRow{"channelInvitePhone", "channelInvitePhone room 5551234 0",
                  {"channelInvitePhone", {"room", "5551234"}, {0}}},
        DriverRow{"channelInviteAccept", "channelInviteAccept room alice 1001",
                  {"channelInviteAccept", {"room", "alice"}, {1001}}},
        DriverRow{"channelInviteRefuse", "channelInviteRefuse room alice 1001",
                  {"channelInviteRefuse", {"room", "alice"}, {1001}}},
        DriverRow{"channelInviteEnd", "channelInviteEnd room bob 4294967295",
                  {"channelInviteEnd", {"room", "bob"}, {4294967295u}}},
        DriverRow{"messageAppSend", R"(messageAppSend "hi\n" m1)",
                  {"messageAppSend", {"hi\n", "m1"}, {}}},
        DriverRow{"messageInstantSend", R"(messageInstantSend bob 1002 "a\x00b" m2)",
                  {"messageInstantSend", {"bob", kZ, "m2"}, {1002}}},
        DriverRow{"messageChannelSend", "messageChannelSend room hello m3",
                  {"messageChannelSend", {"room", "hello", "m3"}, {}}},
        DriverRow{"messageChannelSendType2", "messageChannelSendType2 room hello m4",
                  {"messageChannelSendType2", {"room", "hello", "m4"}, {}}},
        DriverRow{"messagePushSend", "messagePushSend bob 7 push m5",
                  {"messagePushSend", {"bob", "push", "m5"}, {7}}},
        DriverRow{"messageChatSend", "messageChatSend bob 8 chat m6",
                  {"messageChatSend", {"bob", "chat", "m6"}, {8}}},
        DriverRow{"messageDTMFSend", "messageDTMFSend 9 1#2 m7",
                  {"messageDTMFSend", {"1#2", "m7"}, {9}}},
        DriverRow{"setBackground", "setBackground 5", {"setBackground", {}, {5}}},
        DriverRow{"setNetworkStatus", "setNetworkStatus 0", {"setNetworkStatus", {}, {0}}},
        DriverRow{"ping", "ping", {"ping", {}, {}}},
        DriverRow{"dbg", "dbg dbgip 127.0.0.1", {"dbg", {"dbgip", "127.0.0.1"}, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A command that parses but has no call behind it would be dropped without a word.
TEST(DriversCover, EveryApiCommandOfTheLanguageMakesOneCall) {
  // Walks the command table itself, so an API command added there is tested without a new row
  // here. Local commands such as stats are skipped, as they do not go to a driver.
  for (const auto& def : zelto_cli::command_table()) {
    if (def.kind != zelto_cli::CommandKind::Api) continue;
    std::vector<std::string> tokens{def.name};
    // Builds the smallest valid line from the signature, one argument for each letter: "1" where a
    // number is wanted, "x" otherwise. login, with four strings and a number in fourth place,
    // becomes login x x x 1 x.
    for (const char* k = def.signature; *k; ++k) tokens.push_back(*k == 'N' ? "1" : "x");
    auto parsed = zelto_cli::parse_command(tokens);
    ASSERT_TRUE(parsed.ok) << def.name << ": " << parsed.error;
    RecordingCore core;
    zelto_cli::CoreDriver(&core).call(parsed.command);
    RecordingWinApi win;
    zelto_cli::AdapterDriver(&win).call(parsed.command);
    ASSERT_EQ(core.calls.size(), 1u) << def.name;
    ASSERT_EQ(win.calls.size(), 1u) << def.name;
    EXPECT_EQ(core.calls[0].op, def.name);
    EXPECT_EQ(win.calls[0].op, def.name);
  }
}

// ---- callback printers --------------------------------------------------------------

struct PrintRow {
  // Names the row, which is not always the callback: onChannelUserListEmpty is a second row for
  // onChannelUserList.
  const char* name;
  // Fires the callback in the core form; `win` fires the same event in the adapter form. Both have
  // to give the text in `json`, which is written without its newline.
  std::function<void(zelto_sdk::ICallBack&)> core;
  std::function<void(zelto_sdk_win::ICallBack&)> win;
  std::string json;
};

// Callbacks and log text go to separate files, so a line that lands on the wrong stream is
// noticed.
class Printers : public ::testing::TestWithParam<PrintRow> {
 protected:
  MemFile out_file, log_file;
  zelto_cli::LineWriter out{out_file.file()}, log{log_file.file()};
  zelto_cli::Board board{out};
};

TEST_P(Printers, CoreFormPrintsOneLine) {
  zelto_cli::CallbackPrinter p(board, log);
  GetParam().core(p);
  EXPECT_EQ(out_file.text(), GetParam().json + "\n");
  EXPECT_EQ(log_file.text(), "");
}

TEST_P(Printers, AdapterFormPrintsTheSameLine) {
  zelto_cli::AdapterCallbackPrinter p(board, log);
  GetParam().win(p);
  EXPECT_EQ(out_file.text(), GetParam().json + "\n");
}

TEST_P(Printers, PrintedCallbackCanBeWaitedFor) {
  zelto_cli::CallbackPrinter p(board, log);
  GetParam().core(p);
  // The name is cut out of the expected JSON, since the row's own name can differ. The opening
  // {"cb":" is 7 characters long, so the name starts at index 7 and runs to the next quote: for
  // onLogout that quote is at 15, giving 15 - 7 = 8 characters.
  std::string cb = GetParam().json.substr(7, GetParam().json.find('"', 7) - 7);
  EXPECT_TRUE(zelto_cli::is_printed_callback(cb)) << cb;
  EXPECT_TRUE(board.wait(cb, 0));
  // The first wait used up the single printed callback, so a second one with a bound of 0 has to
  // fail. This also shows that the printer put the callback on the board once.
  EXPECT_FALSE(board.wait(cb, 0));
}

// Expands to two arguments, the literal and its length without the closing NUL. It works for
// string literals and arrays; given a pointer, `sizeof` would measure the pointer.
#define W(s) s, static_cast<uint32_t>(sizeof(s) - 1)

const std::string kBad("b\xff" "d", 3);
// Plain arrays and not literals, because the list callback takes pointers to non-const char.
// kAccounts and kUids belong together by index: alice is 1001 and bob 1002.
char kAlice[] = "alice";
char kBob[] = "bob";
char* kAccounts[] = {kAlice, kBob};
uint32_t kUids[] = {1001, 1002};

// The generic lambdas let the same text serve both interfaces where the parameters agree, as in
// onLogout. Where the adapter wants lengths, W supplies them. The empty list passes null pointers
// with a count of 0 and has to print two empty arrays.
INSTANTIATE_TEST_SUITE_P(
    EveryCallback, Printers,
    ::testing::Values(
        PrintRow{"onReconnecting", [](auto& c) { c.onReconnecting(2); },
                 [](auto& c) { c.onReconnecting(2); }, R"({"cb":"onReconnecting","nretry":2})"},
        PrintRow{"onReconnected", [](auto& c) { c.onReconnected(0); },
                 [](auto& c) { c.onReconnected(0); }, R"({"cb":"onReconnected","fd":0})"},
        PrintRow{"onLoginSuccess", [](auto& c) { c.onLoginSuccess(1001, 0); },
                 [](auto& c) { c.onLoginSuccess(1001, 0); },
                 R"({"cb":"onLoginSuccess","uid":1001,"fd":0})"},
        PrintRow{"onLogout", [](auto& c) { c.onLogout(100); }, [](auto& c) { c.onLogout(100); },
                 R"({"cb":"onLogout","ecode":100})"},
        PrintRow{"onLoginFailed", [](auto& c) { c.onLoginFailed(201); },
                 [](auto& c) { c.onLoginFailed(201); }, R"({"cb":"onLoginFailed","ecode":201})"},
        PrintRow{"onChannelJoined", [](auto& c) { c.onChannelJoined("room"); },
                 [](auto& c) { c.onChannelJoined(W("room")); },
                 R"({"cb":"onChannelJoined","channelID":"room"})"},
        PrintRow{"onChannelJoinFailed", [](auto& c) { c.onChannelJoinFailed("room", 300); },
                 [](auto& c) { c.onChannelJoinFailed(W("room"), 300); },
                 R"({"cb":"onChannelJoinFailed","channelID":"room","ecode":300})"},
        PrintRow{"onChannelLeaved", [](auto& c) { c.onChannelLeaved("room", 602); },
                 [](auto& c) { c.onChannelLeaved(W("room"), 602); },
                 R"({"cb":"onChannelLeaved","channelID":"room","ecode":602})"},
        PrintRow{"onChannelUserJoined", [](auto& c) { c.onChannelUserJoined("bob", 1002); },
                 [](auto& c) { c.onChannelUserJoined(W("bob"), 1002); },
                 R"({"cb":"onChannelUserJoined","account":"bob","uid":1002})"},
        PrintRow{"onChannelUserLeaved", [](auto& c) { c.onChannelUserLeaved("bob", 1002); },
                 [](auto& c) { c.onChannelUserLeaved(W("bob"), 1002); },
                 R"({"cb":"onChannelUserLeaved","account":"bob","uid":1002})"},
        PrintRow{"onChannelUserList", [](auto& c) { c.onChannelUserList(2, kAccounts, kUids); },
                 [](auto& c) { c.onChannelUserList(2, kAccounts, kUids); },
                 R"({"cb":"onChannelUserList","n":2,"accounts":["alice","bob"],"uids":[1001,1002]})"},
        PrintRow{"onChannelUserListEmpty", [](auto& c) { c.onChannelUserList(0, nullptr, nullptr); },
                 [](auto& c) { c.onChannelUserList(0, nullptr, nullptr); },
                 R"({"cb":"onChannelUserList","n":0,"accounts":[],"uids":[]})"},
        PrintRow{"onChannelQueryUserNumResult",
                 [](auto& c) { c.onChannelQueryUserNumResult("room", 0, 2); },
                 [](auto& c) { c.onChannelQueryUserNumResult(W("room"), 0, 2); },
                 R"({"cb":"onChannelQueryUserNumResult","channelID":"room","ecode":0,"num":2})"},
        PrintRow{"onInviteReceived", [](auto& c) { c.onInviteReceived("call", "alice", 1001); },
                 [](auto& c) { c.onInviteReceived(W("call"), W("alice"), 1001); },
                 R"({"cb":"onInviteReceived","channelID":"call","account":"alice","uid":1001})"},
        PrintRow{"onInviteReceivedByPeer",
                 [](auto& c) { c.onInviteReceivedByPeer("call", "bob", 1002); },
                 [](auto& c) { c.onInviteReceivedByPeer(W("call"), W("bob"), 1002); },
                 R"({"cb":"onInviteReceivedByPeer","channelID":"call","account":"bob","uid":1002})"},
        PrintRow{"onInviteAcceptedByPeer",
                 [](auto& c) { c.onInviteAcceptedByPeer("call", "bob", 1002); },
                 [](auto& c) { c.onInviteAcceptedByPeer(W("call"), W("bob"), 1002); },
                 R"({"cb":"onInviteAcceptedByPeer","channelID":"call","account":"bob","uid":1002})"},
        PrintRow{"onInviteRefusedByPeer",
                 [](auto& c) { c.onInviteRefusedByPeer("call", "bob", 1002); },
                 [](auto& c) { c.onInviteRefusedByPeer(W("call"), W("bob"), 1002); },
                 R"({"cb":"onInviteRefusedByPeer","channelID":"call","account":"bob","uid":1002})"},
        PrintRow{"onInviteFailed", [](auto& c) { c.onInviteFailed("call", "bob", 1002, 704); },
                 [](auto& c) { c.onInviteFailed(W("call"), W("bob"), 1002, 704); },
                 R"({"cb":"onInviteFailed","channelID":"call","account":"bob","uid":1002,"ecode":704})"},
        PrintRow{"onInviteEndByPeer", [](auto& c) { c.onInviteEndByPeer("call", "alice", 1001); },
                 [](auto& c) { c.onInviteEndByPeer(W("call"), W("alice"), 1001); },
                 R"({"cb":"onInviteEndByPeer","channelID":"call","account":"alice","uid":1001})"},
        PrintRow{"onInviteEnd", [](auto& c) { c.onInviteEnd("call", "bob", 1002); },
                 [](auto& c) { c.onInviteEnd(W("call"), W("bob"), 1002); },
                 R"({"cb":"onInviteEnd","channelID":"call","account":"bob","uid":1002})"},
        PrintRow{"onReserved", [](auto& c) { c.onReserved("x", 1); },
                 [](auto& c) { c.onReserved(W("x"), 1); }, R"({"cb":"onReserved","a":"x","b":1})"},
        PrintRow{"onMessageSent", [](auto& c) { c.onMessageSent("m1"); },
                 [](auto& c) { c.onMessageSent(W("m1")); }, R"({"cb":"onMessageSent","msgID":"m1"})"},
        PrintRow{"onMessageAppReceived", [](auto& c) { c.onMessageAppReceived(kBad); },
                 [](auto& c) { c.onMessageAppReceived(kBad.data(), 3); },
                 R"({"cb":"onMessageAppReceived","msg":"b\u00ffd"})"},
        PrintRow{"onMessageInstantReceive",
                 [](auto& c) { c.onMessageInstantReceive("alice", 1001, std::string("h\0i", 3)); },
                 [](auto& c) { c.onMessageInstantReceive(W("alice"), 1001, "h\0i", 3); },
                 R"({"cb":"onMessageInstantReceive","account":"alice","uid":1001,"msg":"h\u0000i"})"},
        PrintRow{"onMessageChannelReceive",
                 [](auto& c) { c.onMessageChannelReceive("room", "bob", 1002, "hi \"all\""); },
                 [](auto& c) { c.onMessageChannelReceive(W("room"), W("bob"), 1002, W("hi \"all\"")); },
                 R"({"cb":"onMessageChannelReceive","channelID":"room","account":"bob","uid":1002,"msg":"hi \"all\""})"}),
    [](const auto& info) { return std::string(info.param.name); });

#undef W

TEST(PrintersLog, OnLogGoesToTheLogWriterOnly) {
  MemFile out_file, log_file;
  zelto_cli::LineWriter out{out_file.file()}, log{log_file.file()};
  zelto_cli::Board board{out};
  zelto_cli::CallbackPrinter core(board, log);
  zelto_cli::AdapterCallbackPrinter win(board, log);
  core.onLog("1 : [if sta] go logined");
  // 22 is the length of the text without its closing NUL; the adapter form takes it separately,
  // while the core form takes the string alone.
  win.onLog("2 : [if sta] go closed", 22);
  EXPECT_EQ(out_file.text(), "");
  // Each line: the local time of day, two blanks, the library's own text.
  auto lines = log_file.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Hours, minutes, seconds and milliseconds make 12 characters and the two blanks 2 more, so the
  // library's text starts at index 14, where `substr` below cuts. The pattern checks the shape and
  // not the value, as the time differs from run to run.
  const std::regex stamp(R"(^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3}  )");
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_search(lines[i], stamp)) << lines[i];
    EXPECT_EQ(lines[i].substr(14), i == 0 ? "1 : [if sta] go logined" : "2 : [if sta] go closed");
  }
}

TEST(PrintersLog, FailureCallbacksExplainThemselvesOnTheErrorWriter) {
  MemFile out_file, err_file;
  // A LineWriter built on a null FILE* drops what it is given, so the log text sent below shows up
  // in neither file.
  zelto_cli::LineWriter out{out_file.file()}, quiet{nullptr}, err{err_file.file()};
  zelto_cli::Board board{out};
  zelto_cli::CallbackPrinter core(board, quiet, &err);
  zelto_cli::AdapterCallbackPrinter win(board, quiet, &err);
  core.onLoginFailed(201);
  core.onLogout(101);  // asked for: no line
  win.onChannelJoinFailed("room", 4, 301);
  core.onChannelLeaved("room", 602);  // asked for: no line
  core.onLog("dropped by the quiet writer");
  EXPECT_EQ(err_file.lines(),
            (std::vector<std::string>{
                "zelto-cli: onLoginFailed 201: login failed: the account was not resolved or no "
                "link server answered in time (the account service could not be reached or "
                "answered no uid; is zelto-devserver running?)",
                "zelto-cli: onChannelJoinFailed 301: channel join timed out: no answer within the "
                "join time-out (the link server did not answer the join)"}));
  // All four callbacks are on standard output, including the two that got no explanation; the
  // explanations come on top of the JSON lines and do not replace them.
  EXPECT_EQ(out_file.lines().size(), 4u);
}

struct FailureRow {
  const char* callback;
  uint32_t ecode;
  bool failure;
};

// The code decides and not the callback's name alone: onLoginFailed is a failure with 201 but not
// with 203, and onChannelLeaved is one with 600 but not with 602. For everything else failure_line
// returns an empty string, which callers can take as nothing to say.
TEST(FailureText, OnlyFailuresGetALine) {
  const FailureRow rows[] = {
      {"onLoginFailed", 201, true},  {"onLoginFailed", 206, true},
      {"onLoginFailed", 203, false},  // the application's own logout
      {"onLogout", 101, false},      {"onLogout", 102, true},
      {"onLogout", 103, true},       {"onChannelLeaved", 602, false},
      {"onChannelLeaved", 603, false}, {"onChannelLeaved", 600, true},
      {"onChannelLeaved", 604, true}, {"onChannelJoinFailed", 300, true},
      {"onChannelQueryUserNumResult", 0, false}, {"onChannelQueryUserNumResult", 501, true},
      {"onInviteFailed", 704, true}, {"onMessageSent", 0, false},
  };
  for (const FailureRow& r : rows) {
    const std::string line = zelto_cli::failure_line(r.callback, r.ecode);
    EXPECT_EQ(!line.empty(), r.failure) << r.callback << " " << r.ecode << ": " << line;
    if (r.failure) {
      // Checks the fixed start of the line, for example "zelto-cli: onLogout 102: ", and leaves
      // the explanation after it open.
      EXPECT_EQ(line.rfind(std::string("zelto-cli: ") + r.callback + " " + std::to_string(r.ecode) +
                               ": ",
                           0),
                0u)
          << line;
    }
  }
}

// The rows cover a difference in case, a missing letter and two letters swapped. A word far from
// every command gives an empty string, and so does empty input, so the caller can leave the hint
// out.
TEST(CommandSuggestions, NearestKnownCommand) {
  const std::pair<const char*, const char*> rows[] = {
      {"channeljoin", "channelJoin"}, {"CHANNELJOIN", "channelJoin"},
      {"chanelJoin", "channelJoin"},  {"lgin", "login"},
      {"qiut", "quit"},               {"wiat", "wait"},
      {"exiton", "exitOn"},           {"frobnicate", ""},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(zelto_cli::nearest_command(r.first), r.second) << r.first;
  // Checks that the parser really uses the suggestion. The name is reported as unknown even when
  // it differs by case alone; it is not corrected and run.
  auto parsed = zelto_cli::parse_command({"channeljoin", "lobby"});
  EXPECT_FALSE(parsed.ok);
  EXPECT_EQ(parsed.error, "unknown command \"channeljoin\" (did you mean channelJoin?)");
}

}  // namespace
