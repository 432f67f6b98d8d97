// Strings that a wire field cannot carry: the operation is refused at its
// start, logged with the parameter, and only its failure callback is raised.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "feature_world.h"
#include "protocol/link_packets.h"
#include "session/string_limits.h"

namespace session_limits = zelto::session::session_limits;

namespace zelto_test {
namespace {

namespace sdk = zeltosessionsdk;
using session_limits::Op;

const std::string k64k(65536, 'x');     // one byte more than a wire string holds
const std::string kMax(65535, 'c');     // a whole wire string
const std::string k1m(1u << 20, 't');

struct Refused {
  const char* name;
  std::function<void(InterfaceLinkD&)> op;
  const char* log;              // "<operation> not performed: <what> of"
  const char* callback;         // the failure callback raised at once, or null
  std::vector<uint32_t> codes;  // its numbers
};

const Refused kRefused[] = {
    {"1 MiB token", [](InterfaceLinkD& e) { e.user_login("app7", "alice", k1m, 0, "d"); },
     "user_login not performed: token of 1048576", "onLoginFailed", {201}},
    {"64 KiB account", [](InterfaceLinkD& e) { e.user_login("app7", k64k, "tok", 0, "d"); },
     "user_login not performed: account of 65536", "onLoginFailed", {201}},
    {"64 KiB device id", [](InterfaceLinkD& e) { e.user_login("app7", "alice", "tok", 0, k64k); },
     "user_login not performed: deviceID of 65536", "onLoginFailed", {201}},
    {"account request over 16 KiB",
     [](InterfaceLinkD& e) { e.user_login(std::string(16384, 'v'), "alice", "tok", 0, "d"); },
     "user_login not performed: account request of", "onLoginFailed", {201}},
    {"instant message to a 64 KiB account",
     [](InterfaceLinkD& e) { e.messaging().user_send_instant_msg(k64k, 9, "hi", "id"); },
     "user_send_instant_msg not performed: account of 65536", nullptr, {}},
    {"instant message with a 64 KiB id",
     [](InterfaceLinkD& e) { e.messaging().user_send_instant_msg("bob", 9, "hi", k64k); },
     "user_send_instant_msg not performed: msgID of 65536", nullptr, {}},
    {"channel message to a 64 KiB channel",
     [](InterfaceLinkD& e) { e.messaging().user_send_channel_msg(k64k, "hi", "id", 0); },
     "user_send_channel_msg not performed: channelID of 65536", nullptr, {}},
    {"join of a 64 KiB channel", [](InterfaceLinkD& e) { e.channels().user_channel_join(k64k); },
     "user_channel_join not performed: channelID of 65536", "onChannelJoinFailed", {300}},
    {"count of a 64 KiB channel", [](InterfaceLinkD& e) { e.channels().user_channel_query_num(k64k, "q"); },
     "user_channel_query_num not performed: channelID of 65536", "onChannelQueryUserNumResult",
     {501, 0}},
    {"invitation into a 65535-byte channel",
     [](InterfaceLinkD& e) { e.invitations().user_invite_user(kMax, "bob", 9); },
     "user_invite_user not performed: invitation packet of", "onInviteFailed", {9, 704}},
    {"invitation of an account that cannot be looked up",
     [](InterfaceLinkD& e) { e.invitations().user_invite_user("call", std::string(16384, 'p'), 0); },
     "user_invite_user not performed: account request of", "onInviteFailed", {0, 704}},
    {"invitation of a 64 KiB phone number",
     [](InterfaceLinkD& e) { e.invitations().user_invite_phone("call", k64k, 0); },
     "user_invite_phone not performed: phoneNum of 65536", "onInviteFailed", {0, 704}},
};

class StringLimitTest : public FeatureTest {};

TEST_F(StringLimitTest, AnOperationWithAStringThatCannotBeCarriedFailsAtOnceAndSendsNothing) {
  Client& a = login("alice");
  for (const Refused& r : kRefused) {
    // Logins start from a client of their own; the rest run in alice's session.
    Client& c = r.callback && std::string(r.callback) == "onLoginFailed" ? world.add_client() : a;
    world.link.clear_received();
    const size_t lookups = world.account.request_count();
    const size_t events = c.cb.events().size();
    const uint32_t seq0 = c->seqForTest();
    const uint32_t state0 = c->stateForTest();
    r.op(*c);
    // At once, on the calling (loop) thread.
    EXPECT_TRUE(log.contains(r.log)) << r.name;
    if (r.callback) {
      ASSERT_EQ(c.cb.events().size(), events + 1) << r.name << ": " << c.cb.trace();
      EXPECT_EQ(c.cb.events().back().name, r.callback) << r.name;
      EXPECT_EQ(c.cb.events().back().n, r.codes) << r.name;
    } else {
      EXPECT_EQ(c.cb.events().size(), events) << r.name << ": " << c.cb.trace();
    }
    EXPECT_EQ(c->seqForTest(), seq0) << r.name;
    EXPECT_EQ(c->stateForTest(), state0) << r.name;
    settle();
    EXPECT_EQ(c.cb.events().size(), events + (r.callback ? 1 : 0)) << r.name << ": " << c.cb.trace();
    EXPECT_EQ(world.account.request_count(), lookups) << r.name;
    for (const auto& got : world.link.received())  // pings aside, nothing went out
      EXPECT_EQ(got.frame.uri, sdk::PPlus::uri) << r.name;
  }
  EXPECT_EQ(a.cb.count("onMessageSent"), 0u);
  EXPECT_EQ(a.cb.count("onLoginSuccess"), 1u);
}

// Exactly where each limit lies, including the ones made of several strings.
TEST(StringLimits, EachOperationTakesTheLongestStringsItCanCarryAndNoMore) {
  const std::string vid = "app7";
  const std::string me = "alice";
  const std::string host = "127.0.0.1";
  const session_limits::Session s{vid, me, host};
  const std::string wire(65535, 'w');
  auto fits = [&](Op op, std::initializer_list<const std::string*> args) {
    return !session_limits::check(op, s, args);
  };
  // One wire string each.
  EXPECT_TRUE(fits(Op::channel_msg, {&wire, &wire, &k1m}));  // msgID is not carried
  EXPECT_FALSE(fits(Op::channel_msg, {&k64k, &wire, &wire}));
  EXPECT_TRUE(fits(Op::app_msg, {&wire, &k1m}));
  EXPECT_FALSE(fits(Op::app_msg, {&k64k, &wire}));
  EXPECT_TRUE(fits(Op::push_msg, {&k1m, &wire, &k1m}));  // the account is not carried
  EXPECT_TRUE(fits(Op::channel_join, {&wire}));
  EXPECT_FALSE(fits(Op::channel_leave, {&k64k}));

  // The invitation: 10-byte header, three u32, four u16 lengths and the texts
  // (own account, peer, channel, and the vid as data) in one wire string.
  const std::string peer = "bob";
  const std::string channel_fits(65535 - 10 - 12 - 8 - me.size() - peer.size() - vid.size(), 'c');
  EXPECT_TRUE(fits(Op::invite_user, {&channel_fits, &peer}));
  const std::string channel_over = channel_fits + "c";
  session_limits::Excess e = session_limits::check(Op::invite_user, s, {&channel_over, &peer});
  ASSERT_TRUE(e);
  EXPECT_STREQ(e.what, "invitation packet");
  EXPECT_EQ(e.size, 65536u);

  // The account request: the 16 KiB bound of the whole HTTP request.
  const std::string account = "alice";
  std::string long_vid(16384 - 600, 'v');
  EXPECT_TRUE(fits(Op::login, {&long_vid, &account, &wire, &wire}));
  e = session_limits::check(Op::login, s, {&k64k, &account, &wire, &wire});
  ASSERT_TRUE(e);
  EXPECT_STREQ(e.what, "vid");
  const std::string big_vid(16384, 'v');
  e = session_limits::check(Op::login, s, {&big_vid, &account, &wire, &wire});
  ASSERT_TRUE(e);
  EXPECT_STREQ(e.what, "account request");

  // An instant message: three u32 and four texts, sealed, in the envelope's payload.
  const std::string id = "big";
  const std::string text_fits(65535 - 10 - 12 - 8 - me.size() - peer.size() - id.size(), 'z');
  EXPECT_TRUE(fits(Op::instant_msg, {&peer, &text_fits, &id}));
  const std::string text_over = text_fits + "z";
  e = session_limits::check(Op::instant_msg, s, {&peer, &text_over, &id});
  ASSERT_TRUE(e);
  EXPECT_STREQ(e.what, "sealed message");
}

}  // namespace
}  // namespace zelto_test
