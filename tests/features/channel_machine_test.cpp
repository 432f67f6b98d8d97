// The join lifecycle of Channels on its own, against the fake context: each
// case is a script of steps (the application's calls, the server's answers,
// the link and the session changing, time passing) and the frames, callbacks
// and telling log lines it must give, in order.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/zelto_log.h"
#include "protocol/channel_gid.h"
#include "protocol/link_packets.h"
#include "session/channels.h"
#include "testsupport/fake_feature_context.h"
#include "zeltosdk/zeltosdk_codes.h"

namespace zelto_test {
namespace {

using zelto::session::Channels;
namespace sdk = zeltosessionsdk;
namespace codes = zelto_sdk::codes;
using State = Channels::JoinState;

// The wait steps in the scripts are measured against this value: after "join a; wait 999" the join
// is still in state sent, and one more millisecond fails it with 301. Changing it means changing
// the numbers in those scripts.
constexpr uint32_t kJoinTimeoutMs = 1000;
// name_of can turn a gid back into a name just for these three. A script that joins another
// channel still runs, but its frames show up in the trace as "gid=" and the number.
const char* const kNames[] = {"a", "b", "c"};

// The switch has no default, so a compiler with switch warnings on points out a state added to
// JoinState but not named here. Scripts compare against these exact words.
const char* state_name(State s) {
  switch (s) {
    case State::waiting: return "waiting";
    case State::sent: return "sent";
    case State::sent_lost: return "sent_lost";
    case State::stale: return "stale";
    case State::rejoining: return "rejoining";
    case State::rejoin_left: return "rejoin_left";
    case State::rejoin_lost: return "rejoin_lost";
    case State::orphan: return "orphan";
    case State::orphan_lost: return "orphan_lost";
  }
  return "?";
}

// Serves both levels of a script: steps cut at ';' and the state list cut at ','. Spaces around a
// part are trimmed and blank parts dropped, so "join a; ok a;" gives two steps, "join a" and "ok
// a".
std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, by);) {
    const size_t b = part.find_first_not_of(' ');
    const size_t e = part.find_last_not_of(' ');
    // A blank part has no first character to keep; calling substr with npos as its start would
    // throw, so the part is skipped.
    if (b != std::string::npos) parts.push_back(part.substr(b, e - b + 1));
  }
  return parts;
}

// One case: steps separated by ';'.
//   join X, leave X           the application's calls
//   ok X, refused X           an answer naming X's gid, res 200 or 403; "ok" alone names none
//   wait MS                   time passes
//   lose                      the link goes down (still logged in)
//   relogin                   a relogin on a new link finished
//   logout, kicked            the session closed by the user (603) or otherwise (604)
//   login, logined            a new login attempt starts; it succeeds
//   states S,S... or -        join_states() now
struct Case {
  // Shown through SCOPED_TRACE when a check fails, which is how a failing script is told from the
  // others in the same test.
  const char* name;
  const char* script;
  // Frames sent, callbacks raised and the kept log lines share this one list, so a case also
  // checks their order against each other, such as the leave frame coming before the 301 callback.
  std::vector<std::string> trace;
  std::vector<std::string> members;  // afterwards
};

// A fresh context and Channels, with frames written as "join X" / "leave X".
struct Machine {
  // The describe hook captures this, so a Machine must stay where it was built; the fixture holds
  // it through a unique_ptr and replaces the whole object for a new case.
  Machine() {
    ctx.settings_.join_timeout_ms = kJoinTimeoutMs;
    ctx.describe = [this](const SentFrame& f) { return describe(f); };
  }

  // The vid "app" has to be the one the fake context works with. With another vid the answers
  // would name gids that Channels has no join for, and they would be ignored.
  static uint32_t gid(const std::string& name) { return sdk::channel_gid("app", name); }

  static std::string name_of(uint32_t g) {
    for (const char* n : kNames)
      if (gid(n) == g) return n;
    return "gid=" + std::to_string(g);
  }

  // The frame is tried as a join, then as a leave, and anything else is shown by its uri. An
  // unexpected packet therefore appears in the trace as an extra entry and fails the case.
  static std::string describe(const SentFrame& f) {
    sdk::PUserJoinMediaGroup join;
    if (f.as(&join)) return "join " + name_of(join.gid);
    sdk::PUserLeaveMediaGroup leave;
    if (f.as(&leave)) return "leave " + name_of(leave.gid);
    return "frame " + std::to_string(f.uri);
  }

  // Calls the answer handler directly, with no link in between, so its effects are in the trace
  // when the step returns. An empty name gives gid 0, the form of answer that names no channel.
  void answer(const std::string& name, uint16_t res) {
    sdk::PUserJoinMediaGroupRes p;
    p.gid = name.empty() ? 0 : gid(name);
    ch.on_PUserJoinMediaGroupRes(sdk::PUserJoinMediaGroupRes::uri, res, p);
  }

  // Plays the engine's part at the end of a session. The login flag is read before it is cleared,
  // because the onChannelLeaved callbacks are due just when the login had succeeded. The join
  // timers are left running: "join a; logout; wait 1000" still ends in a 301.
  void end_session(uint32_t logout_code) {
    const bool was_logged_in = ctx.logged_in_;
    ctx.in_session_ = false;
    ctx.logged_in_ = false;
    ctx.link_up = false;
    ++ctx.conn;  // the link is dropped
    if (was_logged_in) ch.close_channel(logout_code);
    ch.clear_channel_state();
  }

  // The first word selects the action and the rest of the text is its argument. A mistyped step is
  // reported as a failure rather than skipped, since a skipped step could let a case pass without
  // testing what its name says.
  void step(const std::string& text) {
    const size_t space = text.find(' ');
    const std::string cmd = text.substr(0, space);
    // A step without an argument gets an empty one. For "ok" this matters: answer turns the empty
    // name into gid 0.
    const std::string arg = space == std::string::npos ? "" : text.substr(space + 1);
    if (cmd == "join") {
      ch.user_channel_join(arg);
    } else if (cmd == "leave") {
      ch.user_channel_leave(arg);
    } else if (cmd == "ok") {
      answer(arg, 200);
    } else if (cmd == "refused") {
      answer(arg, 403);
    } else if (cmd == "wait") {
      // Timers that fall due in this span fire inside the step. The argument must be a number,
      // because std::stoul throws on anything else.
      ctx.advance(std::stoul(arg));
    } else if (cmd == "lose") {
      // The connection number goes up here and again at relogin, so a join sent earlier belongs to
      // a connection that is no longer the current one. The login flag stays set, which is what
      // separates a lost link from an ended session.
      ++ctx.conn;
      ctx.link_up = false;
    } else if (cmd == "relogin") {
      ++ctx.conn;
      ctx.link_up = true;
      // Called after the link is marked up, since this call sends the rejoins and the lost join
      // again, and they must go out on the new connection.
      ch.rejoin_channel();
    } else if (cmd == "logout") {
      end_session(codes::kLogoutByUser);
    } else if (cmd == "kicked") {
      end_session(codes::kLogoutKicked);
    } else if (cmd == "login") {
      // A new attempt number is what makes joins of the earlier session stale: "join a; logout;
      // login" leaves the state at stale. The login flag is not set yet, so a join asked now
      // waits.
      ++ctx.attempt;
      ++ctx.conn;
      ctx.in_session_ = true;
      ctx.link_up = true;
    } else if (cmd == "logined") {
      ctx.logged_in_ = true;
      // The same call as after a relogin. Here it sends the join that was asked during the login,
      // so "login; join a; logined" puts "join a" into the trace at this step.
      ch.rejoin_channel();
    } else if (cmd == "states") {
      std::vector<std::string> states;
      // The order of the states counts. In "join a; wait 500; join a; wait 500" the expected list
      // is sent,orphan: the newer join still waits, and the timed-out one is listed after it.
      for (State s : ch.join_statesForTest()) states.push_back(state_name(s));
      EXPECT_EQ(states, arg == "-" ? std::vector<std::string>{} : split(arg, ','))
          << "at \"" << text << "\"";
    } else {
      ADD_FAILURE() << "unknown step " << text;
    }
  }

  FakeFeatureContext ctx;
  // Built from ctx, so ctx has to be declared above it: members are constructed in declaration
  // order and destroyed in reverse, which keeps the context alive for as long as Channels uses it.
  Channels ch{ctx};
};

// Runs scripts, each on a Machine of its own, and listens to the library's log meanwhile. The log
// is needed because some outcomes, such as an ignored answer or a silent rejoin, raise no
// callback.
class ChannelMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log sink is shared by the whole process, so the one in place is remembered here and put
    // back in TearDown. Without that, a later test's log lines would be sent to a fixture that no
    // longer exists.
    previous_sink_ = zelto_log::sink();
    zelto_log::set_sink(&ChannelMachine::on_log, this);
  }
  void TearDown() override { zelto_log::set_sink(previous_sink_.fn, previous_sink_.context); }

  // The log lines that tell outcomes without a callback apart go into the
  // trace; the rest is the engine tests' business.
  static void on_log(void* self, const char* line) {
    // Looks up the machine at the time of the line, not when the sink was set, so lines go to the
    // Machine of the case now running although the sink is registered once per test.
    Machine* m = static_cast<ChannelMachine*>(self)->m.get();
    if (!m) return;
    // Left is a part of the library's log line, right the short text put in the trace. The left
    // side has to follow the wording of the log: if a message is reworded, its entry disappears
    // from the traces and the cases expecting it fail.
    static const std::pair<const char*, const char*> kept[] = {
        {"join answer after its time-out or leave, ignored", "answer ignored: late"},
        {"with no join waiting, ignored", "answer ignored: none waiting"},
        {"rejoin answer after the channel was left, ignored", "answer ignored: left"},
        {"[if evt] rejoined", "rejoined"},
        {"waits for the login", "waits for the login"},
    };
    const std::string text(line);
    for (const auto& k : kept)
      if (text.find(k.first) != std::string::npos) m->ctx.trace.push_back(k.second);
  }

  void run_all(const std::vector<Case>& cases) {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      // A fresh Machine per case means no join, timer, member or sequence number carries over, so
      // cases can be added or reordered freely.
      m = std::make_unique<Machine>();
      for (const std::string& s : split(k.script, ';')) m->step(s);
      EXPECT_EQ(m->ctx.take(), k.trace);
      EXPECT_EQ(m->ch.membersForTest(), k.members);
    }
  }

  // Filled in from the start so that a test which does not go through run_all can use the Machine
  // directly.
  std::unique_ptr<Machine> m = std::make_unique<Machine>();

 private:
  zelto_log::Sink previous_sink_;
};

const char* const kJoinedA = "onChannelJoined(\"a\")";
const char* const kJoinedB = "onChannelJoined(\"b\")";

// A join puts two frames in the trace, a leave and then the join. An answer with a gid ends the
// join of that gid, whatever the order. One with gid 0 ends the oldest join but reports the
// channel named last: after "join a; join b", two such answers both raise onChannelJoined("b"),
// and a becomes no member.
TEST_F(ChannelMachine, AnswersEndTheJoinsTheyName) {
  run_all({
      {"an answer naming its gid joins its channel", "join a; states sent; ok a; states -",
       {"leave a", "join a", kJoinedA},
       {"a"}},
      {"a refused join fails with 300", "join a; refused a",
       {"leave a", "join a", "onChannelJoinFailed(\"a\",300)"},
       {}},
      {"a refused join keeps the other channels", "join a; ok a; join b; refused b",
       {"leave a", "join a", kJoinedA, "leave b", "join b", "onChannelJoinFailed(\"b\",300)"},
       {"a"}},
      {"a refused join of a channel joined leaves it", "join a; ok a; join a; refused a",
       {"leave a", "join a", kJoinedA, "leave a", "join a", "onChannelJoinFailed(\"a\",300)"},
       {}},
      {"back-to-back joins end with their own answers", "join a; join b; ok b; ok a",
       {"leave a", "join a", "leave b", "join b", kJoinedB, kJoinedA},
       {"b", "a"}},
      {"answers naming no gid end the oldest join and speak for the channel named last",
       "join a; join b; ok; states sent; ok; ok",
       {"leave a", "join a", "leave b", "join b", kJoinedB, kJoinedB,
        "answer ignored: none waiting"},
       {"b"}},
      {"an answer for another channel leaves the join waiting", "join a; ok b; states sent",
       {"leave a", "join a", "answer ignored: none waiting"},
       {}},
  });
}

// A join that times out on its own link becomes an orphan, so that its late answer can be
// recognised and dropped. If the link was lost first, no answer can come and no orphan is kept.
// When a newer join of the same channel is under way, the older one's time-out sends no leave, as
// that would undo the newer join; the next "ok a" then ends the newer one and the orphan remains.
TEST_F(ChannelMachine, TimeOutsFailTheJoinAndLateAnswersEndNothing) {
  run_all({
      {"an unanswered join fails with 301 and is left again; its answer is still due",
       "join a; wait 999; states sent; wait 1; states orphan",
       {"leave a", "join a", "leave a", "onChannelJoinFailed(\"a\",301)"},
       {}},
      {"the late answer ends nothing", "join a; ok a; leave a; join a; wait 1000; ok a; states -",
       {"leave a", "join a", kJoinedA, "leave a", "onChannelLeaved(\"a\",602)", "leave a",
        "join a", "leave a", "onChannelJoinFailed(\"a\",301)", "answer ignored: late"},
       {}},
      {"overtaken joins each end with their own time-out", "join a; join b; wait 1000",
       {"leave a", "join a", "leave b", "join b", "leave a", "onChannelJoinFailed(\"a\",301)",
        "leave b", "onChannelJoinFailed(\"b\",301)"},
       {}},
      {"the time-out of an earlier join leaves a later answered one joined",
       "join a; join b; ok b; wait 1000",
       {"leave a", "join a", "leave b", "join b", kJoinedB, "leave a",
        "onChannelJoinFailed(\"a\",301)"},
       {"b"}},
      {"a later join of the same channel keeps it at the earlier one's time-out",
       "join a; wait 500; join a; wait 500; states sent,orphan; ok a; states orphan",
       {"leave a", "join a", "leave a", "join a", "onChannelJoinFailed(\"a\",301)", kJoinedA},
       {"a"}},
      {"an answered join has no time-out", "join a; ok a; wait 5000",
       {"leave a", "join a", kJoinedA},
       {"a"}},
      {"a join sent on a link lost since leaves no orphan",
       "join a; lose; states sent_lost; wait 1000; states -; relogin; ok a",
       {"leave a", "join a", "leave a", "onChannelJoinFailed(\"a\",301)",
        "answer ignored: none waiting"},
       {}},
      {"after the session's end a join still fails at its time-out", "join a; logout; wait 1000",
       {"leave a", "join a", "leave a", "onChannelJoinFailed(\"a\",301)"},
       {}},
      {"an orphan lost with its link takes no answer on the next one",
       "join a; wait 1000; lose; states orphan_lost; relogin; ok a; states -",
       {"leave a", "join a", "leave a", "onChannelJoinFailed(\"a\",301)",
        "answer ignored: none waiting"},
       {}},
      {"a join of an attempt that is over only fails",
       "join a; logout; login; states stale; wait 1000",
       {"leave a", "join a", "onChannelJoinFailed(\"a\",301)"},
       {}},
  });
}

// A leave raises 602 at once and turns a sent join into an orphan, which swallows the answer still
// to come. Without a session it leaves the join alone: "join a; logout; leave a; wait 1000" gives
// 602 first and then, from the timer, a second leave and 301.
TEST_F(ChannelMachine, ALeaveEndsTheJoinsOfItsChannel) {
  run_all({
      {"a leave ends the join under way, and its answer ends nothing",
       "join a; leave a; states orphan; ok a; wait 1000",
       {"leave a", "join a", "leave a", "onChannelLeaved(\"a\",602)", "answer ignored: late"},
       {}},
      {"a leave ends a join still waiting for the login",
       "logout; login; join a; leave a; logined; states -",
       {"waits for the login", "leave a", "onChannelLeaved(\"a\",602)"},
       {}},
      {"a leave of another channel leaves the join be", "join a; leave b; ok a",
       {"leave a", "join a", "leave b", "onChannelLeaved(\"b\",602)", kJoinedA},
       {"a"}},
      {"a leave while the link is down leaves no orphan",
       "join a; lose; leave a; states -; relogin; ok a",
       {"leave a", "join a", "leave a", "onChannelLeaved(\"a\",602)",
        "answer ignored: none waiting"},
       {}},
      {"with no session a leave ends no join: its time-out does",
       "join a; logout; leave a; wait 1000",
       {"leave a", "join a", "leave a", "onChannelLeaved(\"a\",602)", "leave a",
        "onChannelJoinFailed(\"a\",301)"},
       {}},
      {"a channel left is not rejoined", "join a; ok a; join b; ok b; leave a; lose; relogin",
       {"leave a", "join a", kJoinedA, "leave b", "join b", kJoinedB, "leave a",
        "onChannelLeaved(\"a\",602)", "join b"},
       {"b"}},
  });
}

// Rejoins and joins sent again go out without the leave that precedes a first join. Two requests
// for one gid are matched oldest first: after "relogin; join a", the first "ok a" is logged as
// rejoined and the second raises onChannelJoined. Of several lost joins just the one for the
// channel named last is sent again; with a and b lost, b is asked again and a runs into its 301.
TEST_F(ChannelMachine, ARelogInRejoinsSilentlyAndAsksLostJoinsAgain) {
  run_all({
      {"every channel joined is rejoined, without a leave or a callback",
       "join a; ok a; join b; ok b; lose; relogin; states rejoining,rejoining; ok a; ok b;"
       "states -",
       {"leave a", "join a", kJoinedA, "leave b", "join b", kJoinedB, "join a", "join b",
        "rejoined", "rejoined"},
       {"a", "b"}},
      {"a refused rejoin ends the membership and is heard of",
       "join a; ok a; lose; relogin; refused a",
       {"leave a", "join a", kJoinedA, "join a", "onChannelJoinFailed(\"a\",300)"},
       {}},
      {"a rejoin answered after a leave is ignored",
       "join a; ok a; lose; relogin; leave a; states rejoin_left; ok a",
       {"leave a", "join a", kJoinedA, "join a", "leave a", "onChannelLeaved(\"a\",602)",
        "answer ignored: left"},
       {}},
      {"after a relogin the first answer is the rejoin's, the next the new join's",
       "join a; ok a; lose; relogin; join a; ok a; ok a",
       {"leave a", "join a", kJoinedA, "join a", "leave a", "join a", "rejoined", kJoinedA},
       {"a"}},
      {"a join whose answer was lost with the link is asked again",
       "join a; lose; relogin; states sent; ok a",
       {"leave a", "join a", "join a", kJoinedA},
       {"a"}},
      {"a join asked while the link is down goes out after the relogin",
       "lose; join a; states waiting; relogin; ok a",
       {"leave a", "join a", "join a", kJoinedA},
       {"a"}},
      {"only the channel named last is asked again; the others keep their time-out",
       "join a; join b; lose; relogin; states sent_lost,sent; ok b; wait 1000",
       {"leave a", "join a", "leave b", "join b", "join b", kJoinedB, "leave a",
        "onChannelJoinFailed(\"a\",301)"},
       {"b"}},
      {"a channel with a join under way is not rejoined: that join's answer is the application's",
       "join a; ok a; join a; lose; relogin; states sent; ok a",
       {"leave a", "join a", kJoinedA, "leave a", "join a", "join a", kJoinedA},
       {"a"}},
      {"rejoins lost with their link are not matched on the next one",
       "join a; ok a; lose; relogin; lose; states rejoin_lost; relogin; states rejoining;"
       "ok a; ok a",
       {"leave a", "join a", kJoinedA, "join a", "join a", "rejoined",
        "answer ignored: none waiting"},
       {"a"}},
      {"a join asked during the login goes out once it succeeds",
       "logout; login; join a; states waiting; logined; ok a",
       {"waits for the login", "join a", kJoinedA},
       {"a"}},
  });
}

// Memberships and pending answers end with the session, but the application is still owed an
// outcome for each join it asked. In the last case b's join gets no match for "ok b" in the new
// session, yet its timer raises 301, with no leave frame because it belongs to an earlier attempt.
TEST_F(ChannelMachine, NothingOfASessionOutlivesIt) {
  run_all({
      {"a logout leaves every channel joined with 603", "join a; ok a; join b; ok b; logout",
       {"leave a", "join a", kJoinedA, "leave b", "join b", kJoinedB,
        "onChannelLeaved(\"a\",603)", "onChannelLeaved(\"b\",603)"},
       {}},
      {"any other end gives 604, and ends the rejoins under way",
       "join a; ok a; lose; relogin; kicked; states -; ok a",
       {"leave a", "join a", kJoinedA, "join a", "onChannelLeaved(\"a\",604)",
        "answer ignored: none waiting"},
       {}},
      {"the next session neither rejoins nor asks again nor matches the old joins",
       "join a; ok a; join b; logout; login; logined; ok b; wait 1000",
       {"leave a", "join a", kJoinedA, "leave b", "join b", "onChannelLeaved(\"a\",603)",
        "answer ignored: none waiting", "onChannelJoinFailed(\"b\",301)"},
       {}},
  });
}

// Uses its own context rather than a script, because the checks are about what must be absent: no
// frame, no timer and no pending join. The long name has 70000 bytes, more than the 65535 that a
// 16-bit length can state.
TEST_F(ChannelMachine, JoinsThatCannotBeAskedFailAtOnce) {
  struct Refusal {
    const char* name;
    bool in_session;
    std::string channel;
    uint32_t code;
  };
  const Refusal cases[] = {
      {"no session", false, "a", codes::kNoSession},
      {"a name no packet can carry", true, std::string(70000, 'n'), codes::kChannelJoinRefused},
  };
  for (const Refusal& k : cases) {
    SCOPED_TRACE(k.name);
    FakeFeatureContext c;
    Channels channels(c);
    c.in_session_ = c.logged_in_ = k.in_session;
    channels.user_channel_join(k.channel);
    EXPECT_EQ(c.take(), (std::vector<std::string>{"onChannelJoinFailed(\"" + k.channel + "\"," +
                                                  std::to_string(k.code) + ")"}));
    EXPECT_TRUE(c.frames.empty());
    EXPECT_TRUE(c.timers.empty());
    EXPECT_EQ(channels.pending_joinsForTest(), 0u);
    // A refused join must not become the channel named last either, since answers without a gid
    // are reported for that channel.
    EXPECT_EQ(channels.channelForTest(), "");
  }
}

// The frames and reports of a join, field by field.
TEST_F(ChannelMachine, AJoinIsALeaveThenAJoinOfTheChannelGid) {
  FakeFeatureContext& ctx = m->ctx;
  Channels& ch = m->ch;
  auto gid = &Machine::gid;
  // A known starting number shows that the two frames take one sequence number each, 40 for the
  // leave and 41 for the join.
  ctx.seq = 40;
  ch.user_channel_join("a");
  ASSERT_EQ(ctx.frames.size(), 2u);
  sdk::PUserLeaveMediaGroup leave;
  sdk::PUserJoinMediaGroup join;
  ASSERT_TRUE(ctx.frames[0].as(&leave));
  ASSERT_TRUE(ctx.frames[1].as(&join));
  EXPECT_EQ(leave.seq, 40u);
  EXPECT_EQ(leave.gid, gid("a"));
  EXPECT_EQ(leave.uid, 9u);
  EXPECT_EQ(leave.flag, 0u);
  EXPECT_EQ(leave.sdkVersion, 1000905282u);
  EXPECT_EQ(join.seq, 41u);
  EXPECT_EQ(join.gid, gid("a"));
  EXPECT_EQ(join.uid, 9u);
  EXPECT_EQ(join.sdkVersion, 1000905282u);
  // One timer covers the pair of frames; the leave has no time-out of its own.
  ASSERT_EQ(ctx.timers.size(), 1u);
  EXPECT_EQ(ctx.timers[0].ms, kJoinTimeoutMs);

  m->answer("a", 200);
  // The answer has to cancel the timer, otherwise the join would later be failed with 301 after it
  // was reported as joined.
  EXPECT_TRUE(ctx.timers[0].cancelled);
  EXPECT_EQ(ctx.take_report_names(),
            (std::vector<std::string>{"u_c_join", "m_send_cleave", "m_send_cjoin",
                                      "m_recv_cjoin_res", "e_c_joined"}));
  EXPECT_EQ(ctx.last_report("u_c_join")->number("cID"), gid("a"));
  EXPECT_EQ(ctx.last_report("m_send_cjoin")->text("ip"), "127.0.0.1");
  EXPECT_EQ(ctx.last_report("m_recv_cjoin_res")->number("res"), 200u);
  EXPECT_EQ(ctx.last_report("e_c_joined")->text("cName"), "a");
  EXPECT_EQ(ctx.counters.channels_joined.load(), 1u);

  ch.user_channel_leave("a");
  // The names of the join were taken by the earlier call, so this list holds the reports of the
  // leave alone.
  EXPECT_EQ(ctx.take_report_names(),
            (std::vector<std::string>{"u_c_leave", "m_send_cleave", "e_c_leave"}));
  EXPECT_EQ(ctx.last_report("e_c_leave")->number("ecode"), codes::kLeaveByUser);
  EXPECT_EQ(ctx.counters.channels_joined.load(), 0u);
}

}  // namespace
}  // namespace zelto_test
