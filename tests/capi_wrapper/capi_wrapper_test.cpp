// zelto::Client (client.hpp) over the shared library, and the two embedding
// examples as programs, against zelto-devserver on ephemeral loopback ports.
#include <gtest/gtest.h>
#include <uv.h>
#include <zeltosdk/client.hpp>
#include <zeltosdk/zeltosdk_version.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "testsupport/child_process.h"

namespace {

using namespace std::chrono_literals;
using cli_test::ChildProcess;

// Checked while compiling: a client can be moved but not copied, so two wrapper objects can't come
// to own the same C handle. The noexcept moves also let a std::vector of clients grow without
// losing its strong exception guarantee.
static_assert(!std::is_copy_constructible_v<zelto::Client>);
static_assert(!std::is_copy_assignable_v<zelto::Client>);
static_assert(std::is_nothrow_move_constructible_v<zelto::Client>);
static_assert(std::is_nothrow_move_assignable_v<zelto::Client>);

// Events as lines ("login 10001", "sent m-1", "log ..."), from any thread.
class Recorder {
 public:
  // Notifies while still holding the lock, so a waiting test can't see the event, return and
  // destroy the Recorder before notify_all has finished.
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Whether an event containing needle arrived within timeout.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before the first sleep, so an event that arrived earlier counts too.
    // Matching consumes nothing: a second wait for the same text returns at once. The needle may
    // sit anywhere in a line, so "sent m-1" would also match "sent m-10"; choose message ids with
    // that in mind.
    return cv_.wait_for(lock, timeout, [&] { return find(needle); });
  }
  bool seen(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu_);
    return find(needle);
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& e : events_) out += e + "\n";
    return out;
  }

 private:
  // Takes no lock itself: callers must hold mu_, and since std::mutex is not recursive, locking
  // here would deadlock them.
  bool find(const std::string& needle) const {
    for (const auto& e : events_)
      if (e.find(needle) != std::string::npos) return true;
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// The handlers keep the bare pointer, so the Recorder must outlive the client. The tests declare
// it first, which makes it the last to be destroyed. The string views are copied into strings
// before they are stored.
zelto::Handlers recording(Recorder* r) {
  zelto::Handlers h;
  h.on_login_success = [r](uint32_t uid, uint32_t) { r->add("login " + std::to_string(uid)); };
  h.on_login_failed = [r](uint32_t e) { r->add("login failed " + std::to_string(e)); };
  h.on_message_sent = [r](std::string_view id) { r->add("sent " + std::string(id)); };
  h.on_message_failed = [r](std::string_view id, uint32_t code) {
    r->add("failed " + std::string(id) + " " + std::to_string(code));
  };
  h.on_reconnecting = [r](uint32_t n) { r->add("reconnecting " + std::to_string(n)); };
  h.on_logout = [r](uint32_t e) { r->add("logout " + std::to_string(e)); };
  h.on_log = [r](std::string_view line) { r->add("log " + std::string(line)); };
  return h;
}

// The port written after label in the server's ready line; 0 when absent.
uint16_t port_after(const std::string& out, const std::string& label) {
  const size_t at = out.find(label);
  return at == std::string::npos
             ? 0
             : static_cast<uint16_t>(std::strtoul(out.c_str() + at + label.size(), nullptr, 10));
}

// One development server for the whole program.
class CapiWrapper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Port 0 makes the system choose free ports, so parallel runs don't collide. The real numbers
    // are known only from the output, hence the wait for the ready line before it is parsed.
    server = new ChildProcess({ZELTO_DEVSERVER_PATH, "--link", "127.0.0.1:0", "--account",
                               "127.0.0.1:0", "--report", "127.0.0.1:0"});
    ASSERT_TRUE(server->wait_for_line("zelto-devserver ready", 10000)) << server->output();
    const std::string out = server->output();
    link = port_after(out, "link server 127.0.0.1:");
    account = port_after(out, "account service 127.0.0.1:");
    report = port_after(out, "report server 127.0.0.1:");
    // A zero here means a label was not found. Stopping now shows the server's output instead of a
    // connection failure in a later test.
    ASSERT_TRUE(link && account && report) << out;
    // For the examples, which take the servers from their environment.
    setenv("ZELTO_LINK", ("127.0.0.1:" + std::to_string(link)).c_str(), 1);
    setenv("ZELTO_ACCOUNT", ("127.0.0.1:" + std::to_string(account)).c_str(), 1);
    setenv("ZELTO_REPORT", ("127.0.0.1:" + std::to_string(report)).c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  // The starting point for tests that need a server. Both alternative ports and the address list
  // name the same loopback link server, so whichever of them the client tries, it stays on this
  // machine.
  static zelto::Options options() {
    zelto::Options o;
    o.link("127.0.0.1", link)
        .link_alt_ports(link, link)
        .link_addresses({"127.0.0.1"})
        .account("127.0.0.1", account)
        .report("127.0.0.1", report)
        .log_level(zelto::LogLevel::info);
    return o;
  }

  // Static because SetUpTestSuite runs before a fixture object exists, and because the tests share
  // one server. A test must therefore leave it running for the ones that follow.
  static ChildProcess* server;
  static uint16_t link, account, report;
};
ChildProcess* CapiWrapper::server = nullptr;
uint16_t CapiWrapper::link = 0, CapiWrapper::account = 0, CapiWrapper::report = 0;

TEST_F(CapiWrapper, OptionsOwnTheirStrings) {
  zelto::Options o;
  o.link("link.example", 9001)
      .account("", 9002)
      .link_addresses({"127.0.0.5", "::1", "127.0.0.6", "127.0.0.7", "127.0.0.8"})
      .set(&zeltosdk_options::login_timeout_ms, 300);
  // Filled by the C library itself, to compare with a field that the wrapper was never asked to
  // change.
  zeltosdk_options defaults;
  zeltosdk_options_init(&defaults, sizeof defaults);
  const zelto::Options copy = o;
  o = zelto::Options();  // the copy's strings are its own
  // The pointers in this struct lead into strings owned by copy, so copy has to live as long as c
  // is read.
  const zeltosdk_options c = copy.c_options();
  ASSERT_NE(c.link_host, nullptr);
  EXPECT_STREQ(c.link_host, "link.example");
  EXPECT_EQ(c.link_port, 9001);
  EXPECT_EQ(c.account_host, nullptr);  // empty: the built-in host
  EXPECT_EQ(c.account_port, 9002);
  EXPECT_STREQ(c.link_addresses[1], "::1");
  EXPECT_STREQ(c.link_addresses[3], "127.0.0.7");  // a fifth has no slot
  EXPECT_EQ(c.login_timeout_ms, 300u);
  EXPECT_EQ(c.ping_interval_ms, defaults.ping_interval_ms);
  EXPECT_EQ(c.size, sizeof(zeltosdk_options));
  EXPECT_EQ(c.loop_mode, ZELTOSDK_LOOP_OWN_THREAD);
}

TEST_F(CapiWrapper, RefusedOptionsGiveAnEmptyClient) {
  Recorder r;
  zelto::Options o = options();
  o.set(&zeltosdk_options::loop_mode, ZELTOSDK_LOOP_ATTACHED);  // and no loop
  zelto::Client c(o, recording(&r));
  EXPECT_FALSE(c);
  // An empty client answers calls with a status and does not throw, so callers may skip the bool
  // test and check the result instead.
  EXPECT_EQ(c.login("demo", "nobody", "", 0, "dev"), ZELTOSDK_ERR_NO_CLIENT);
  EXPECT_EQ(c.stop(), ZELTOSDK_ERR_NO_CLIENT);
}

TEST_F(CapiWrapper, MovesKeepTheEventsOfTheClient) {
  Recorder r;
  zelto::Client a(options(), recording(&r));
  ASSERT_TRUE(a);
  // The C handle is the identity to follow: it must be the same after the move, with only the
  // wrapper around it changed.
  zeltosdk_client* raw = a.get();
  ASSERT_EQ(a.login("demo", "mover", "", 0, "dev"), ZELTOSDK_OK);

  // Moved while the login is still under way, so its callback may arrive during or after the move
  // and must still reach r.
  zelto::Client b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(a.ping(), ZELTOSDK_ERR_NO_CLIENT);
  ASSERT_TRUE(r.wait_for("login ")) << r.all();

  // Starts empty so that move assignment is covered as well as the move constructor above.
  zelto::Client c;
  c = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(c.message_app_send("after two moves", "m-1"), ZELTOSDK_OK);
  ASSERT_TRUE(r.wait_for("sent m-1")) << r.all();
  // The sent callback is the client's view; the text in the server's output shows that the message
  // really arrived.
  ASSERT_TRUE(server->wait_for_line("after two moves", 10000)) << server->output();

  // The counters are the moved client's own.
  zeltosdk_stats st{};
  ASSERT_EQ(c.stats(st), ZELTOSDK_OK);
  EXPECT_EQ(st.logins, 1u);
  EXPECT_EQ(st.msgs_out[ZELTOSDK_KIND_APP], 1u);

  EXPECT_EQ(c.stop(2s), ZELTOSDK_OK);
  // Stopping again is allowed and gives the same result. After a stop, calls such as ping are
  // refused, yet the counters can still be read. The moved-from b differs: it has no handle, so
  // even stats fails.
  EXPECT_EQ(c.stop(2s), ZELTOSDK_OK);
  EXPECT_EQ(c.ping(), ZELTOSDK_ERR_NO_CLIENT);
  ASSERT_EQ(c.stats(st), ZELTOSDK_OK);
  EXPECT_EQ(st.state, static_cast<uint32_t>(ZELTOSDK_STATE_STOPPED));
  EXPECT_EQ(b.stats(st), ZELTOSDK_ERR_NO_CLIENT);
}

// A client that gets the library's log lines through options' log_fn.
void to_recorder(void* user, const char* line, size_t len) {
  // The line is taken by its length, not up to a terminator. The prefix "logfn " does not contain
  // "log ", which keeps these lines apart from those of on_log when the test searches for them.
  static_cast<Recorder*>(user)->add("logfn " + std::string(line, len));
}

TEST_F(CapiWrapper, AThrowingHandlerIsLoggedAndTheClientGoesOn) {
  struct Row {
    const char* name;
    std::function<void()> thrower;
    bool log_fn;
    const char* line;
  };
  // The rows cover an exception with a what() text, a thrown int that has none, and the report
  // going to log_fn when one is set. Each gives the whole expected line, prefix included.
  const Row rows[] = {
      {"std exception to on_log", [] { throw std::runtime_error("boom"); }, false,
       "log zelto::Client: the on_login_success handler threw (boom)"},
      {"other type to on_log", [] { throw 7; }, false,
       "log zelto::Client: the on_login_success handler threw (not a std::exception)"},
      {"std exception to log_fn", [] { throw std::logic_error("bang"); }, true,
       "logfn zelto::Client: the on_login_success handler threw (bang)"},
  };
  int i = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Recorder r;
    zelto::Handlers h = recording(&r);
    // Replaces only the login handler and leaves the other recording ones in place. It captures r
    // and row by reference, which holds because the client is destroyed at the end of each pass,
    // before either of them.
    h.on_login_success = [&r, &row](uint32_t, uint32_t) {
      r.add("login");
      row.thrower();
    };
    zelto::Options o = options();
    if (row.log_fn) o.log_sink(&to_recorder, &r);
    zelto::Client c(o, std::move(h));
    ASSERT_TRUE(c);
    const std::string who = "thrower" + std::to_string(i++);
    ASSERT_EQ(c.login("demo", who, "", 0, "dev"), ZELTOSDK_OK);
    ASSERT_TRUE(r.wait_for(row.line)) << r.all();
    // The loop thread lived through it: the session works on.
    EXPECT_EQ(c.message_app_send("still here", "m-after"), ZELTOSDK_OK);
    EXPECT_TRUE(r.wait_for("sent m-after")) << r.all();
    EXPECT_EQ(c.stop(2s), ZELTOSDK_OK);
    if (row.log_fn) {
      // Looked for last, after login, send and stop, so that a stray on_log line from the session
      // had its chance to be recorded.
      EXPECT_FALSE(r.seen("log ")) << "on_log got lines beside log_fn";
    }
  }
}

TEST_F(CapiWrapper, ASendWithoutSessionFailsThroughItsHandler) {
  Recorder r;
  zelto::Client c(options(), recording(&r));
  ASSERT_TRUE(c);
  // The call itself succeeds although nobody has logged in: it only accepts the message. The
  // failure comes later through on_message_failed, with the id and the code.
  ASSERT_EQ(c.message_app_send("too early", "m-early"), ZELTOSDK_OK);
  EXPECT_TRUE(r.wait_for("failed m-early " + std::to_string(ZELTOSDK_SEND_SESSION_ENDED)))
      << r.all();
  EXPECT_EQ(c.stop(2s), ZELTOSDK_OK);
}

// The chooser of reconnection waits, through the wrapper: a throw keeps the
// proposed wait and the attempts go on. The link goes with a server of its own.
TEST_F(CapiWrapper, AThrowingReconnectChooserKeepsTheProposedWait) {
  // This test kills its server, and the shared one is still needed by other tests.
  auto own = std::make_unique<ChildProcess>(std::vector<std::string>{
      ZELTO_DEVSERVER_PATH, "--link", "127.0.0.1:0", "--account", "127.0.0.1:0", "--report",
      "127.0.0.1:0"});
  ASSERT_TRUE(own->wait_for_line("zelto-devserver ready", 10000)) << own->output();
  const uint16_t own_link = port_after(own->output(), "link server 127.0.0.1:");
  const uint16_t own_account = port_after(own->output(), "account service 127.0.0.1:");
  ASSERT_TRUE(own_link && own_account) << own->output();

  Recorder r;
  std::mutex mu;
  std::vector<uint32_t> asked;
  zelto::Options o = options();
  // Overrides the shared ports that options() filled in. The alternative ports must change too, or
  // the client could reconnect to the shared server and the attempts would end. The short waits
  // keep the test quick.
  o.link("127.0.0.1", own_link)
      .link_alt_ports(own_link, own_link)
      .account("127.0.0.1", own_account)
      .set(&zeltosdk_options::reconnect_wait_first_ms, 20)
      .set(&zeltosdk_options::reconnect_wait_max_ms, 50)
      .reconnect_delay([&](uint32_t attempt, uint32_t proposed) -> uint32_t {
        {
          // The chooser is called off the test thread, so the list needs a lock. The attempt is
          // recorded before the throw below, which is why attempt 1 is still in the list.
          std::lock_guard<std::mutex> lock(mu);
          asked.push_back(attempt);
        }
        if (attempt == 1) throw std::runtime_error("no choice");
        return proposed;
      });
  zelto::Client c(o, recording(&r));
  ASSERT_TRUE(c);
  ASSERT_EQ(c.login("demo", "reconnector", "", 0, "dev"), ZELTOSDK_OK);
  // The session must be up before the server goes; otherwise this would test a failing login and
  // not a reconnection.
  ASSERT_TRUE(r.wait_for("login ")) << r.all();
  own->terminate();
  EXPECT_TRUE(r.wait_for("the reconnect_delay handler threw (no choice); the proposed wait holds"))
      << r.all();
  // A second attempt proves that the throw on the first did not end the reconnecting.
  EXPECT_TRUE(r.wait_for("reconnecting 2")) << r.all();
  EXPECT_EQ(c.stop(2s), ZELTOSDK_OK);
  std::lock_guard<std::mutex> lock(mu);
  // At least two, not exactly two: further attempts may be made before stop takes effect.
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], 1u);
  EXPECT_EQ(asked[1], 2u);
}

// Events on the test's own loop; stop from inside a callback.
class StopOnLogin final : public zelto::Events {
 public:
  void on_login_success(uint32_t, uint32_t) override {
    ++logins;
    // This runs on the loop's own thread, where waiting for the loop to finish would block it.
    // Stop therefore reports that it is pending and completes as uv_run goes on, while new calls
    // are refused at once.
    stop_status = client->stop(1s);
    ping_after_stop = client->ping();
  }
  void on_log(std::string_view) override {}
  zelto::Client* client = nullptr;
  int logins = 0;
  int stop_status = -1;
  int ping_after_stop = -1;
};

TEST_F(CapiWrapper, EventsOnAnAttachedLoopStopFromACallback) {
  uv_loop_t loop;
  ASSERT_EQ(uv_loop_init(&loop), 0);
  // A guard against a stop that never ends; unreferenced, so the client's
  // handles alone keep uv_run going.
  uv_timer_t guard;
  bool guard_fired = false;
  uv_timer_init(&loop, &guard);
  guard.data = &guard_fired;
  uv_timer_start(&guard, [](uv_timer_t* t) {
    *static_cast<bool*>(t->data) = true;
    uv_stop(t->loop);
  }, 20000, 0);
  uv_unref(reinterpret_cast<uv_handle_t*>(&guard));

  // Declared outside the block because the client refers to it and must be destroyed first.
  StopOnLogin events;
  {
    zelto::Options o = options();
    o.attach(&loop);
    zelto::Client c(o, events);
    ASSERT_TRUE(c);
    // Has to be set before the login, since the callback uses the pointer.
    events.client = &c;
    ASSERT_EQ(c.login("demo", "attached", "", 0, "dev"), ZELTOSDK_OK);
    // Returns once no referenced handle is active. Coming back without the guard having fired
    // shows that the pending stop closed what the client had opened on the loop.
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_FALSE(guard_fired) << "the client's handles were still open after 20 s";
    EXPECT_EQ(events.logins, 1);
    EXPECT_EQ(events.stop_status, ZELTOSDK_STOP_PENDING);
    EXPECT_EQ(events.ping_after_stop, ZELTOSDK_ERR_NO_CLIENT);
  }
  uv_close(reinterpret_cast<uv_handle_t*>(&guard), nullptr);
  // Closing a handle finishes only in a loop iteration, even for an unreferenced timer. Without
  // this second run uv_loop_close would return UV_EBUSY.
  uv_run(&loop, UV_RUN_DEFAULT);
  EXPECT_EQ(uv_loop_close(&loop), 0);
}

// ---- the examples as programs ----------------------------------------------

TEST_F(CapiWrapper, ExamplesCheckTheLibraryWithoutANetwork) {
  for (const char* path : {ZELTO_EXAMPLE_OWN_THREAD, ZELTO_EXAMPLE_ATTACHED_LOOP}) {
    SCOPED_TRACE(path);
    ChildProcess p({path, "--check"});
    ASSERT_EQ(p.wait_exit(10000), 0) << p.output();
    // The version is joined in from the header this test was compiled with, so a program reporting
    // another version fails here.
    EXPECT_NE(p.output().find("zeltosdk " ZELTOSDK_VERSION_STRING " loaded: ok; code 90"),
              std::string::npos)
        << p.output();
  }
}

TEST_F(CapiWrapper, ExamplesLogInSendAndStop) {
  struct Row {
    const char* path;
    const char* account;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {ZELTO_EXAMPLE_OWN_THREAD, "example-c",
       {"logged in, uid", "message c-1 sent", "stopped: ok (0)"}},
      {ZELTO_EXAMPLE_ATTACHED_LOOP, "example-cpp",
       {"logged in, uid", "message cpp-1 sent", "stopped: ok (0); app timer: ",
        "loop closed: 0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    ChildProcess p({row.path, row.account});
    ASSERT_EQ(p.wait_exit(40000), 0) << p.output();
    for (const std::string& line : row.lines)
      EXPECT_NE(p.output().find(line), std::string::npos) << line << "\n" << p.output();
    // The text stops at "embed_", where it is common to both programs. The colon after the account
    // matters: it keeps "example-c" from matching a line of "example-cpp".
    const std::string seen = std::string("app msg  ") + row.account + ": \"hello from embed_";
    EXPECT_TRUE(server->wait_for_line(seen, 10000)) << server->output();
  }
}

// The README's excerpts of the examples are the code that is compiled above.
TEST(CapiWrapperReadme, EmbeddingShowsTheCompiledExamples) {
  // Gives an empty string for a file that can't be opened; the checks below then fail, as no
  // excerpt is found or none matches.
  auto slurp = [](const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string sources[] = {slurp(ZELTO_EXAMPLE_OWN_THREAD_SOURCE),
                                 slurp(ZELTO_EXAMPLE_ATTACHED_LOOP_SOURCE)};
  std::istringstream readme(slurp(ZELTO_README_PATH));
  std::vector<std::string> blocks;
  bool in_section = false, in_block = false;
  for (std::string line; std::getline(readme, line);) {
    // Each second-level heading opens or closes the section. A "### " line does not start with "##
    // ", so subsections of Embedding stay in it.
    if (line.rfind("## ", 0) == 0) in_section = line == "## Embedding";
    if (!in_section) continue;
    // Only C and C++ fences open a block. The contents of a shell fence, say, are passed over, and
    // its closing line does nothing because in_block is false.
    if (line == "```c" || line == "```cpp") {
      in_block = true;
      blocks.emplace_back();
    } else if (in_block && line == "```") {
      in_block = false;
    } else if (in_block) {
      // getline drops the line end; putting it back makes the excerpt one piece of text that can
      // be searched for in a source.
      blocks.back() += line + "\n";
    }
  }
  // Without this, a renamed heading would leave no blocks and the loop below would pass having
  // compared nothing.
  ASSERT_GE(blocks.size(), 2u) << "no C or C++ excerpt under ## Embedding";
  for (const std::string& b : blocks) {
    // An excerpt must stand in one source as a single run of lines, with the same indentation and
    // comments; leaving out a line in the middle fails.
    const bool compiled = sources[0].find(b) != std::string::npos ||
                          sources[1].find(b) != std::string::npos;
    EXPECT_TRUE(compiled) << "not in examples/ as it stands:\n" << b;
  }
}

}  // namespace
