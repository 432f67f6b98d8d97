// zelto-devserver's options, event lines and wiring; the servers run in
// process on ephemeral loopback ports, driven by a real session engine.
#include <gtest/gtest.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "config/zelto_settings.h"
#include "devserver/devserver.h"
#include "devserver/devserver_options.h"
#include "devserver/event_text.h"
#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "testsupport/loop_harness.h"

namespace ds = zelto_devserver;
namespace sess = zeltosessionsdk::protocol::zelto_session;
namespace wire = zeltosessionsdk;

namespace {

// ---- options ---------------------------------------------------------------------

TEST(DevserverOptions, DefaultsAreTheLibraryDefaults) {
  // An empty argument list leaves each endpoint at its default and sets no error.
  ds::Options o = ds::parse_options({});
  EXPECT_TRUE(o.error.empty());
  // The defaults are checked twice. The comparison with the library settings catches the two
  // drifting apart, and the literal texts below catch a change made in both places at once. The
  // report host is covered by the literal alone.
  const zelto::Settings s = zelto::Settings::defaults();
  EXPECT_EQ(o.link.text(), "127.0.0.1:" + std::to_string(s.linkd_port));
  EXPECT_EQ(o.account.text(), s.account_host + ":" + std::to_string(s.account_port));
  EXPECT_EQ(o.report.port, s.report_port);
  EXPECT_EQ(o.link.text(), "127.0.0.1:8181");
  EXPECT_EQ(o.account.text(), "127.0.0.2:80");
  EXPECT_EQ(o.report.text(), "127.0.0.1:8000");
}

// A row with ok false repeats the start value as its result: a text that fails to parse must leave
// the endpoint as it was, including the half that could have been read.
struct EndpointRow {
  const char* text;
  bool ok;
  const char* result;  // from a start of 10.0.0.1:7
};

class DevserverEndpoint : public ::testing::TestWithParam<EndpointRow> {};

TEST_P(DevserverEndpoint, Parses) {
  ds::Endpoint ep{"10.0.0.1", 7};
  EXPECT_EQ(ds::parse_endpoint(GetParam().text, &ep), GetParam().ok) << GetParam().text;
  EXPECT_EQ(ep.text(), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DevserverEndpoint,
    ::testing::Values(EndpointRow{"127.0.0.3:9000", true, "127.0.0.3:9000"},
                      EndpointRow{"127.0.0.3", true, "127.0.0.3:7"},
                      EndpointRow{":9001", true, "10.0.0.1:9001"},
                      EndpointRow{":0", true, "10.0.0.1:0"},
                      EndpointRow{"localhost:80", false, "10.0.0.1:7"},
                      EndpointRow{"127.0.0.1:65536", false, "10.0.0.1:7"},
                      EndpointRow{"127.0.0.1:", false, "10.0.0.1:7"},
                      EndpointRow{"127.0.0.1:8x", false, "10.0.0.1:7"},
                      EndpointRow{"", false, "10.0.0.1:7"},
                      EndpointRow{"1.2.3:80", false, "10.0.0.1:7"}));

TEST(DevserverOptions, FlagsMoveEachService) {
  ds::Options o = ds::parse_options(
      {"--link", "127.0.0.5:9181", "--account", ":8080", "--report", "127.0.0.6"});
  ASSERT_TRUE(o.error.empty()) << o.error;
  EXPECT_EQ(o.link.text(), "127.0.0.5:9181");
  EXPECT_EQ(o.account.text(), "127.0.0.2:8080");
  EXPECT_EQ(o.report.text(), "127.0.0.6:8000");
  // Three separate failures: a flag without its value, a value that is no endpoint, and an unknown
  // flag that merely begins like a known one.
  EXPECT_FALSE(ds::parse_options({"--link"}).error.empty());
  EXPECT_FALSE(ds::parse_options({"--link", "nowhere"}).error.empty());
  EXPECT_FALSE(ds::parse_options({"--linkd", "127.0.0.1"}).error.empty());
  EXPECT_TRUE(ds::parse_options({"--help"}).help);
  EXPECT_TRUE(ds::parse_options({"--version"}).version);
  EXPECT_TRUE(ds::parse_options({"--reports"}).reports);
  EXPECT_FALSE(ds::parse_options({}).reports);
  for (const char* word : {"--link", "--account", "--report", "--reports", "CAP_NET_BIND_SERVICE",
                           "setcap", "PFailedInvite"})
    EXPECT_NE(ds::help_text().find(word), std::string::npos) << word;
}

TEST(DevserverBindAdvice, SaysWhatToDo) {
  const ds::Endpoint ep{"127.0.0.2", 80};
  // UV_EACCES on port 80 is the privileged port case, so the advice must name the ways to gain the
  // right to bind as well as the flag that moves the service elsewhere.
  const std::string denied = ds::bind_advice("account service (TCP)", ep, "--account", UV_EACCES);
  for (const char* word : {"127.0.0.2:80", "account service", "root", "CAP_NET_BIND_SERVICE",
                           "setcap", "--account"})
    EXPECT_NE(denied.find(word), std::string::npos) << word << "\n" << denied;
  // More rights do not free an address in use, so this advice must leave out the capability and
  // point to the other listener and the flag.
  const std::string busy = ds::bind_advice("link server (TCP)", ep, "--link", UV_EADDRINUSE);
  EXPECT_NE(busy.find("already listens"), std::string::npos) << busy;
  EXPECT_NE(busy.find("--link"), std::string::npos) << busy;
  EXPECT_EQ(busy.find("CAP_NET_BIND_SERVICE"), std::string::npos) << busy;
}

// ---- event lines -----------------------------------------------------------------

zelto_linkserver::Frame frame_of(uint32_t uri, const zeltosessionsdk::sox::Marshallable& p) {
  // Goes through real wire bytes, header included, so describe_frame has to unpack the body just
  // as it would for a frame from a client.
  return zelto_linkserver::Frame::of(wire::buildFrame(uri, p));
}

// The id, account and uid here reappear in the expected lines and in envelope(), so changing one
// of them means changing those too.
zelto_linkserver::Connection alice_conn() {
  zelto_linkserver::Connection c;
  c.id = 3;
  c.logged_in = true;
  c.account = "alice";
  c.uid = 10001;
  c.peer_ip = "127.0.0.1";
  c.peer_port = 40000;
  return c;
}

// Stands in for the server's lookup of who is logged in: an empty result means the uid is not
// online. Only uid 10002 is.
std::string bob_online(uint32_t uid) { return uid == 10002 ? "bob" : ""; }

// The payload is a complete frame with its own header inside the outer frame, so the inner uri
// tells an invitation from an instant message. Passing an empty name for to leaves the addressee
// to be found by uid.
template <typename Inner>
zelto_linkserver::Frame envelope(const Inner& inner, uint32_t to_uid, const std::string& to) {
  sess::PP2PMessage2 env;
  env.from_uid = 10001;
  env.from_account = "alice";
  env.to_uid = to_uid;
  env.to_account = to;
  env.payload = wire::buildFrame(Inner::uri, inner);
  return frame_of(sess::PP2PMessage2::uri, env);
}

TEST(DevserverEventText, ChannelAndServiceFrames) {
  const auto c = alice_conn();
  sess::PChanMessage chan;
  chan.channelID = "room";
  chan.sid = 77;
  // The explicit length of 10 counts the newline and the 0xff byte. Both must come out as visible
  // escapes, since a raw newline would split the event line in two.
  chan.MsgData = std::string("hi \"all\"\n\xff", 10);
  EXPECT_EQ(ds::describe_frame(c, frame_of(sess::PChanMessage::uri, chan), bob_online),
            R"(channel  alice -> "room" (gid 77): "hi \"all\"\x0a\xff")");

  wire::PUserJoinMediaGroup join;
  join.gid = 77;
  EXPECT_EQ(ds::describe_frame(c, frame_of(wire::PUserJoinMediaGroup::uri, join), bob_online),
            "join     alice joins channel gid 77");

  // The query travels as a whole frame inside a service message: severType picks the service and
  // load holds the inner frame, so the description has to look two levels deep.
  sess::PGetChannelUserNum q;
  q.channelID = 77;
  wire::PUserSvrMsg svr;
  svr.severType = wire::kSvcChannel;
  svr.load = wire::buildFrame(sess::PGetChannelUserNum::uri, q);
  EXPECT_EQ(ds::describe_frame(c, frame_of(wire::PUserSvrMsg::uri, svr), bob_online),
            "count    alice asks how many are in channel gid 77");

  wire::PUserAppRouteMsg app;
  app.load = "x";
  EXPECT_EQ(ds::describe_frame(c, frame_of(wire::PUserAppRouteMsg::uri, app), bob_online),
            R"(app msg  alice: "x" (echoed back))");
  // The same packet is reported under another label once appid is 1; the first call left the field
  // at its default.
  app.appid = 1;
  EXPECT_EQ(ds::describe_frame(c, frame_of(wire::PUserAppRouteMsg::uri, app), bob_online),
            R"(chat     alice: "x" (echoed back))");

  // Pings and login requests are not worth a line.
  wire::PPlus ping;
  EXPECT_EQ(ds::describe_frame(c, frame_of(wire::PPlus::uri, ping), bob_online), "");
  wire::PUserLogin login;
  EXPECT_EQ(ds::describe_frame(c, frame_of(wire::PUserLogin::uri, login), bob_online), "");
  // A uri without a description of its own still gets a generic line. rfind with position 0 can
  // match only at the start, so comparing with 0 is a prefix test.
  EXPECT_EQ(ds::describe_frame(c, frame_of(0x00770083, ping), bob_online).rfind("frame    alice", 0),
            0u);
}

TEST(DevserverEventText, PeerToPeerEnvelopes) {
  const auto c = alice_conn();
  sess::PInviteUser2 invite;
  invite.channelName = "call";
  EXPECT_EQ(ds::describe_frame(c, envelope(invite, 10002, "bob"), bob_online),
            R"(invite   alice invites bob to "call")");
  sess::PByeInvite bye;
  bye.channelName = "call";
  // The envelope carries no addressee name here, so "bob" can only come from looking up uid 10002.
  EXPECT_EQ(ds::describe_frame(c, envelope(bye, 10002, ""), bob_online),
            R"(invite   alice ends the call with bob in "call")");
  sess::PIMMessage im;
  im.data = "psst";
  EXPECT_EQ(ds::describe_frame(c, envelope(im, 10002, "bob"), bob_online),
            R"(instant  alice -> bob: "psst")");
  // The lookup finds nobody for uid 4242, so the line falls back to the name in the envelope and
  // adds what became of the message.
  EXPECT_EQ(ds::describe_frame(c, envelope(im, 4242, "carol"), bob_online),
            R"(instant  alice -> carol: "psst" (addressee not online: dropped))");
}

// The line of an envelope with every field filled: the addressee, the inner
// packet and the clipped text are found past the fields before them.
TEST(DevserverEventText, FullEnvelopesAndLongTexts) {
  const auto c = alice_conn();
  // The opening say "hi" and the control byte take 9 bytes, so the whole is exactly 16384.
  // Clipping counts input bytes before escaping: 60 bytes kept are those 9 plus 51 of the z, which
  // is where the 51 in the first row comes from.
  const std::string big = "say \"hi\"\x01" + std::string(16384 - 9, 'z');
  // The rows vary how the addressee is found: by lookup with no name given, by lookup with a name,
  // by the envelope's name when offline, and by bare uid when neither is there.
  struct Row {
    const char* name;
    std::string text;
    std::string cell;  // source_cell and dest_cell
    uint32_t to_uid;
    std::string to;
    std::string want;
  } rows[] = {
      {"16 KiB text", big, "+4412", 10002, "",
       R"(instant  alice -> bob: "say \"hi\"\x01)" + std::string(51, 'z') + "\"..."},
      {"60 bytes exactly", std::string(60, 'q'), "", 10002, "bob",
       "instant  alice -> bob: \"" + std::string(60, 'q') + "\""},
      {"empty text, offline", "", "c", 4242, "carol",
       R"(instant  alice -> carol: "" (addressee not online: dropped))"},
      {"offline by uid only", "t", "c", 4242, "",
       R"(instant  alice -> uid 4242: "t" (addressee not online: dropped))"},
  };
  for (const Row& r : rows) {
    // Both packets get their optional fields filled, so a reader that skipped a field wrongly
    // would pick up a cell number or a message id in place of the text.
    sess::PIMMessage im;
    im.source_uid = 10001;
    im.source_cell = r.cell;
    im.dest_uid = r.to_uid;
    im.dest_cell = r.cell;
    im.messageID = "msg-1";
    im.seq = 99;
    im.data = r.text;
    sess::PP2PMessage2 env;
    env.vid = "vid-7";
    env.from_uid = 10001;
    env.from_account = "alice";
    env.to_uid = r.to_uid;
    env.to_account = r.to;
    env.seq = 5;
    env.messageID = "env-1";
    env.payload = wire::buildFrame(sess::PIMMessage::uri, im);
    // The cast loses nothing: the largest text is 16384 bytes, and the few short fields around it
    // keep the payload far below 65536.
    env.payloadLen = static_cast<uint16_t>(env.payload.size());
    EXPECT_EQ(ds::describe_frame(c, frame_of(sess::PP2PMessage2::uri, env), bob_online), r.want)
        << r.name;
  }
  // The channel name is clipped to 60 bytes like a message text, and the large data field must not
  // appear in the line at all.
  sess::PInviteUser2 invite;
  invite.source_cell = "+1";
  invite.dest_cell = "+2";
  invite.channelName = std::string(100, 'r');
  invite.data = std::string(16384, 'd');
  // The sender fields stay unset, yet the line must say alice: the name comes from the connection,
  // not from what the envelope claims.
  sess::PP2PMessage2 env;
  env.vid = "v";
  env.to_uid = 4242;
  env.messageID = "m";
  env.payload = wire::buildFrame(sess::PInviteUser2::uri, invite);
  EXPECT_EQ(ds::describe_frame(c, frame_of(sess::PP2PMessage2::uri, env), bob_online),
            "invite   alice invites uid 4242 to \"" + std::string(60, 'r') +
                "\"... (addressee not online: answered with PFailedInvite)");
}

// Whatever a client sends is described, never trusted: bodies cut short or
// filled with junk, inside a frame and inside a peer-to-peer envelope.
TEST(DevserverEventText, JunkBodiesAreDescribedWithoutFault) {
  const auto c = alice_conn();
  const uint32_t uris[] = {wire::PUserLogout::uri,       wire::PUserJoinMediaGroup::uri,
                           wire::PUserLeaveMediaGroup::uri, sess::PChanMessage::uri,
                           sess::PP2PMessage2::uri,      wire::PUserSvrMsg::uri,
                           wire::PUserAppRouteMsg::uri,  sess::PPushMessage::uri};
  // A fixed seed gives the same junk on each run, so a failure can be repeated. The state carries
  // on across lengths and uris, so the bodies differ from one another.
  uint32_t rnd = 12345;
  auto next = [&rnd] {
    rnd = rnd * 1103515245u + 12345u;
    // Takes the byte from bit 16 upwards because the low bits of such a generator repeat after a
    // short period.
    return static_cast<char>(rnd >> 16);
  };
  for (uint32_t uri : uris) {
    // Starts at an empty body and grows by one byte, so a body ends at many different places
    // within a field.
    for (size_t n = 0; n < 80; ++n) {
      zelto_linkserver::Frame f;
      f.uri = uri;
      std::string body;
      for (size_t i = 0; i < n; ++i) body += next();
      // Lengths inside the body that claim far more than there is.
      if (n >= 4) body.replace(0, 4, "\xff\xff\xff\x7f", 4);
      // The frame is put together by hand. Its len agrees with the bytes really held, so just the
      // body is malformed; the uri is set as a field and the header bytes stay zero.
      f.len = static_cast<uint32_t>(wire::kFrameHeaderSize + n);
      f.bytes = std::string(wire::kFrameHeaderSize, '\0') + body;
      const std::string line = ds::describe_frame(c, f, bob_online);
      // Junk may contain a newline, which must be escaped to keep one event on one line. Even an
      // empty body has to yield some line, unlike pings and logins, which are skipped on purpose.
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      EXPECT_FALSE(line.empty()) << std::hex << uri << " " << n;
    }
  }
  // An envelope whose payload is a truncated invitation or instant message.
  for (uint32_t inner_uri : {sess::PInviteUser2::uri, sess::PIMMessage::uri}) {
    // The text alone is 200 bytes, so each cut below 40 really truncates, from an empty payload
    // through a partial header onwards. With the invitation's uri the body is also of the wrong
    // packet type.
    for (size_t cut = 0; cut < 40; ++cut) {
      sess::PIMMessage im;
      im.data = std::string(200, 'x');
      std::string payload = wire::buildFrame(inner_uri, im);
      payload.resize(std::min(payload.size(), cut));
      sess::PP2PMessage2 env;
      env.to_uid = 10002;
      env.payload = payload;
      const std::string line =
          ds::describe_frame(c, frame_of(sess::PP2PMessage2::uri, env), bob_online);
      // The sender is known from the connection, so the line must name alice however little of the
      // payload survives.
      EXPECT_NE(line.find("alice"), std::string::npos) << line;
    }
  }
}

TEST(DevserverEventText, CloseLinesSayWhyWhenTheServerClosed) {
  // The reason is added after a colon only when one is set. Clearing the account shows the third
  // form, in which the connection id alone identifies the client.
  auto c = alice_conn();
  EXPECT_EQ(ds::describe_close(c), "closed   \"alice\" (conn 3)");
  c.close_reason = "it read too slowly";
  EXPECT_EQ(ds::describe_close(c), "closed   \"alice\" (conn 3): it read too slowly");
  c.account.clear();
  EXPECT_EQ(ds::describe_close(c), "closed   conn 3: it read too slowly");
}

TEST(DevserverEventText, QuotedEscapesAndCutsTexts) {
  // The limit counts input bytes, not characters written: "ab\ncd" at 3 keeps a, b and the
  // newline, which becomes four characters, and the dots follow the closing quote. A text exactly
  // at the limit gets no dots. The literal is split before the d because \x01d would be read as
  // one hex escape.
  const struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {std::string(70, 'a'), 60, "\"" + std::string(60, 'a') + "\"..."},
      {std::string(60, 'a'), 60, "\"" + std::string(60, 'a') + "\""},
      {std::string("\0", 1), 60, R"("\x00")"},
      {"", 60, R"("")"},
      {"a\"b\\c\x01" "d\x7f\xff", 60, R"("a\"b\\c\x01d\x7f\xff")"},
      {"\"\"", 60, R"("\"\"")"},
      {"ab\ncd", 3, R"("ab\x0a"...)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ds::quoted(c.in, c.max), c.want) << c.in;
  std::string line = "to ";
  // The appending form must keep what the line already holds.
  ds::append_quoted(line, "hi\t");
  EXPECT_EQ(line, R"(to "hi\x09")");
}

TEST(DevserverEventText, AccountAndReportLines) {
  EXPECT_EQ(ds::describe_account_lookup(R"({"vkey":"demo","account":"bob"})", 10002),
            R"(account  "bob" (vkey "demo") is uid 10002)");
  EXPECT_EQ(ds::describe_account_lookup("nonsense", 0).rfind("account  malformed", 0), 0u);

  // Filled in by hand, without a socket: two events from one sender, each with its account and its
  // name in the event's own map.
  zelto_reportserver::ReportDatagram d;
  d.valid = true;
  d.batch = 4;
  d.sender_ip = "127.0.0.1";
  d.sender_port = 5000;
  d.acked = true;
  for (const char* name : {"u_login", "login"}) {
    auto str = [](const std::string& text) {
      zelto_reportserver::MpValue v;
      v.type = zelto_reportserver::MpValue::Type::Str;
      v.bytes = text;
      return v;
    };
    zelto_reportserver::ReportEvent e;
    e.own.type = zelto_reportserver::MpValue::Type::Map;
    e.own.pairs = {{str("account"), str("alice")}, {str("_n"), str(name)}};
    d.events.push_back(e);
  }
  // With no label passed, the sender's name is taken from the account stored in the events.
  EXPECT_EQ(ds::describe_report(d),
            "report   batch 4 from alice (127.0.0.1:5000): 2 events, acknowledged");
  // The sender's own label wins over the batch's header; full adds each event.
  EXPECT_EQ(ds::report_sender_account(d), "alice");
  const std::string full = ds::describe_report(d, "bob", true);
  EXPECT_EQ(full.substr(0, full.find('\n')),
            "report   batch 4 from bob (127.0.0.1:5000): 2 events, acknowledged");
  // One newline for each of the two events, after the first line that sums up the batch.
  EXPECT_EQ(std::count(full.begin(), full.end(), '\n'), 2) << full;
  EXPECT_NE(full.find(R"("_n":"login")"), std::string::npos) << full;
  // The batch number and events are still filled in, but an invalid datagram must be reported by
  // its error and its address alone.
  d.valid = false;
  d.error = "too short";
  EXPECT_EQ(ds::describe_report(d), "report   malformed datagram from 127.0.0.1:5000: too short");
}

TEST(DevserverEventText, ChannelsByNameOnceToldAndNoLeaveOutsideTheChannel) {
  zelto_linkserver::Connection c;
  c.id = 3;
  c.account = "alice";
  ds::ChannelNames names;
  bool member = false;
  ds::ChannelView view;
  // The view points at names, and is_member reads the local flag by reference. Learning a name or
  // flipping the flag below therefore takes effect without building a new view, and both must
  // outlive it.
  view.names = &names;
  view.is_member = [&](uint32_t gid, const zelto_linkserver::Connection& from) {
    return member && gid == 77 && from.id == 3;
  };
  wire::PUserLeaveMediaGroup leave;
  leave.gid = 77;
  wire::PUserJoinMediaGroup join;
  join.gid = 77;
  // A leave from a connection that is not in the channel yields an empty text, meaning no line.
  // The null account lookup is enough here because neither joins nor leaves name an addressee.
  EXPECT_EQ(ds::describe_frame(c, frame_of(wire::PUserLeaveMediaGroup::uri, leave), nullptr, view), "");
  EXPECT_EQ(ds::describe_frame(c, frame_of(wire::PUserJoinMediaGroup::uri, join), nullptr, view),
            "join     alice joins channel gid 77");
  names.learn(77, "room");
  member = true;
  EXPECT_EQ(ds::describe_frame(c, frame_of(wire::PUserLeaveMediaGroup::uri, leave), nullptr, view),
            R"(leave    alice leaves channel "room" (gid 77))");
  EXPECT_EQ(ds::describe_frame(c, frame_of(wire::PUserJoinMediaGroup::uri, join), nullptr, view),
            R"(join     alice joins channel "room" (gid 77))");

  // Names from the network are bounded in number and size.
  names.learn(78, std::string(ds::ChannelNames::kMaxNameBytes + 1, 'x'));
  EXPECT_EQ(names.name(78), "");
  // Room 77 is already stored and 78 was refused, so kMax new names make kMax + 1 in total.
  // Exactly one has to go, and it is 77.
  for (uint32_t gid = 1000; gid < 1000 + ds::ChannelNames::kMax; ++gid) names.learn(gid, "c");
  EXPECT_EQ(names.size(), ds::ChannelNames::kMax);
  EXPECT_EQ(names.name(77), "");  // the oldest went first
  EXPECT_EQ(names.name(1000 + ds::ChannelNames::kMax - 1), "c");
}

TEST(DevserverEventText, ClockIsLocalHoursToMilliseconds) {
  // The same second again, the next one, an earlier one: the cached part
  // must follow the time it is given.
  for (uint64_t ms : {1700000000123ull, 1700000000999ull, 1700000001000ull, 1700000000007ull,
                      1700003600450ull, 0ull}) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    // The expected text goes through the same local time conversion, so the test holds in whatever
    // time zone it runs.
    localtime_r(&secs, &tm);
    char want[16];
    // Milliseconds are padded to three digits: 1700000000007 ends in ".007". The text takes 12
    // characters and its terminator, which fits the 16 bytes.
    std::snprintf(want, sizeof(want), "%02d:%02d:%02d.%03u", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<unsigned>(ms % 1000));
    EXPECT_EQ(ds::clock_text(ms), want) << ms;
  }
}

// ---- the whole server, in process ------------------------------------------------

ds::Options ephemeral() {
  // Port 0 lets the system choose a free port, so tests can run side by side. The real port is
  // known only after start, through the server's endpoint accessors.
  ds::Options o;
  o.link = {"127.0.0.1", 0};
  o.account = {"127.0.0.1", 0};
  o.report = {"127.0.0.1", 0};
  return o;
}

TEST(DevserverStart, BusyAddressFailsWithAdviceAndStopsTheRest) {
  // Declared before the server whose sink refers to it, so it is destroyed after that server.
  std::vector<std::string> lines;
  ds::DevServer first([&](const std::string& l) { lines.push_back(l); });
  std::string error;
  ASSERT_TRUE(first.start(ephemeral(), &error)) << error;
  ASSERT_NE(first.link_endpoint().port, 0);

  // Just the account address collides, while the link and report ports are again free ones. The
  // error must therefore name the account service and its flag.
  ds::Options clash = ephemeral();
  clash.account = first.account_endpoint();
  ds::DevServer second([](const std::string&) {});
  EXPECT_FALSE(second.start(clash, &error));
  EXPECT_NE(error.find("account service"), std::string::npos) << error;
  EXPECT_NE(error.find(clash.account.text()), std::string::npos) << error;
  EXPECT_NE(error.find("already listens"), std::string::npos) << error;
  EXPECT_NE(error.find("--account"), std::string::npos) << error;
  // Stopping is also done after the failed start.
  second.stop();
  first.stop();
  zelto_test::run_for(20);  // let the closes finish
}

// Records what a client sees.
class Client final : public zelto_sdk::ICallBack {
 public:
  // One text per callback, in order of arrival, with the kind first and the arguments after it.
  // The tests wait for these exact texts.
  std::vector<std::string> events;
  void onLoginSuccess(uint32_t uid, uint32_t) override {
    events.push_back("login " + std::to_string(uid));
  }
  void onChannelJoined(std::string ch) override { events.push_back("joined " + ch); }
  void onMessageSent(std::string id) override { events.push_back("sent " + id); }
  void onMessageAppReceived(std::string m) override { events.push_back("app " + m); }
  void onLogout(uint32_t e) override { events.push_back("logout " + std::to_string(e)); }
  void onMessageChannelReceive(std::string ch, std::string a, uint32_t, std::string m) override {
    events.push_back("channel " + ch + " " + a + " " + m);
  }
  void onInviteFailed(std::string ch, std::string a, uint32_t, uint32_t e) override {
    events.push_back("invite failed " + ch + " " + a + " " + std::to_string(e));
  }
  // Compares whole entries, so "login 1000" does not match "login 10001". The searches through the
  // server's lines look for parts instead.
  bool has(const std::string& e) const {
    for (const auto& x : events)
      if (x == e) return true;
    return false;
  }
};

// Call this after a successful start, as the ports come from the running server. All four built-in
// addresses and both alternative ports lead to that same server, so whichever one the client
// tries, it stays within the test.
zelto::Settings settings_for(const ds::DevServer& server) {
  zelto::Settings s = zelto::Settings::defaults();
  s.linkd_host = "127.0.0.1";
  s.linkd_builtin_ips = {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"};
  s.linkd_port = server.link_endpoint().port;
  s.linkd_alt_ports = {server.link_endpoint().port, server.link_endpoint().port};
  s.account_host = "127.0.0.1";
  s.account_port = server.account_endpoint().port;
  s.report_host = "127.0.0.1";
  s.report_port = server.report_endpoint().port;
  s.report_flush_delay_ms = 50;  // report batches go out this soon
  return s;
}

// Two clients: channel names once a message told them, no leave line for a
// first join, report batches labelled by their sender, an invitation to an
// account that is not connected failed at once.
TEST(DevserverStart, NamesChannelsLabelsReportsAndFailsInvitationsToNobody) {
  // Being static, the vector can be used by the sink without a capture and is still there for a
  // line emitted after the test returns. The server and both clients are never deleted, for the
  // same reason.
  static std::vector<std::string> lines;
  static auto* server = new ds::DevServer([](const std::string& l) { lines.push_back(l); });
  std::string error;
  ASSERT_TRUE(server->start(ephemeral(), &error)) << error;
  static auto* a = new zelto_sdk::ZeltoAPI(settings_for(*server));
  static auto* b = new zelto_sdk::ZeltoAPI(settings_for(*server));
  static Client ca, cb;
  a->callbackSet(&ca);
  b->callbackSet(&cb);
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  };
  a->login("demo", "kim", "", 0, "dev");
  b->login("demo", "lee", "", 0, "dev");
  // Either client may be given the first uid, since the order in which the two logins reach the
  // server is not fixed.
  ASSERT_TRUE(zelto_test::run_until([&] { return ca.has("login 10001") || ca.has("login 10002"); }, 10000));
  ASSERT_TRUE(zelto_test::run_until([&] { return cb.has("login 10001") || cb.has("login 10002"); }, 10000));
  a->channelJoin("hall");
  b->channelJoin("hall");
  // Both must be in the channel before the message is sent, or lee could miss it.
  ASSERT_TRUE(zelto_test::run_until([&] { return ca.has("joined hall") && cb.has("joined hall"); }, 10000));
  // This message is what tells the server the name behind the gid. Lines before it show the bare
  // gid and lines after it show "hall", so the order of these steps decides the texts checked
  // below.
  a->messageChannelSend("hall", "hi", "m1");
  ASSERT_TRUE(zelto_test::run_until([&] { return cb.has("channel hall kim hi"); }, 10000));
  b->channelQueryUserNum("hall");
  b->channelLeave("hall");
  ASSERT_TRUE(zelto_test::run_until([&] { return count("leave    lee") > 0; }, 10000));

  // Nobody is logged in as "nobody"; without the answer this would take 20 s.
  const auto t0 = std::chrono::steady_clock::now();
  a->channelInviteUser("call", "nobody", 0);
  ASSERT_TRUE(zelto_test::run_until([&] { return ca.has("invite failed call nobody 700"); }, 10000))
      << ::testing::PrintToString(ca.events);
  // Well under the 20 s of an unanswered invitation, so the failure must have come from the
  // server's answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(server->features().failed_invites(), 1u);

  // Reports arrive in delayed batches, separate from the link traffic, so the checks on the labels
  // have to wait until a batch from each client has been seen.
  ASSERT_TRUE(zelto_test::run_until(
      [&] { return count("report   batch") >= 2 && count("from lee (") > 0 && count("from kim (") > 0; },
      10000))
      << ::testing::PrintToString(lines);
  const std::string lines_text = ::testing::PrintToString(lines);
  EXPECT_EQ(count("leave    kim"), 0u) << lines_text;  // the clear before a first join
  EXPECT_EQ(count("join     kim joins channel gid"), 1u) << lines_text;  // name not told yet
  EXPECT_EQ(count("count    lee asks how many are in channel \"hall\" (gid"), 1u) << lines_text;
  EXPECT_EQ(count("leave    lee leaves channel \"hall\" (gid"), 1u) << lines_text;
  EXPECT_EQ(count("(addressee not online: answered with PFailedInvite)"), 1u) << lines_text;
  // Every batch line of a sender carries that sender's own account.
  std::map<std::string, std::set<std::string>> labels;  // udp sender -> accounts
  for (const auto& l : lines) {
    const size_t from = l.find(" from ");
    if (l.find("report   batch") == std::string::npos || from == std::string::npos) continue;
    const size_t open = l.find(" (", from);
    const size_t close = l.find(')', open);
    ASSERT_NE(close, std::string::npos) << l;
    labels[l.substr(open + 2, close - open - 2)].insert(l.substr(from + 6, open - from - 6));
  }
  EXPECT_EQ(labels.size(), 2u) << lines_text;
  for (const auto& s : labels) EXPECT_EQ(s.second.size(), 1u) << s.first << ": " << lines_text;
  a->logout();
  b->logout();
  // Both logouts must have completed before the server stops, or a client could see a lost
  // connection instead.
  ASSERT_TRUE(zelto_test::run_until([&] { return ca.has("logout 101") && cb.has("logout 101"); }, 10000));
  server->stop();
  zelto_test::run_for(20);
  lines.clear();
}

TEST(DevserverStart, ReportsARealClientsSession) {
  // Process-lived, like the sink's vector: the engine keeps using the servers'
  // loop after the test, and a late close may still emit a line.
  static std::vector<std::string> lines;
  static auto* server = new ds::DevServer([](const std::string& l) { lines.push_back(l); });
  std::string error;
  ASSERT_TRUE(server->start(ephemeral(), &error)) << error;

  // The same values as settings_for gives, written out.
  zelto::Settings s = zelto::Settings::defaults();
  s.linkd_host = "127.0.0.1";
  s.linkd_builtin_ips = {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"};
  s.linkd_port = server->link_endpoint().port;
  s.linkd_alt_ports = {server->link_endpoint().port, server->link_endpoint().port};
  s.account_host = "127.0.0.1";
  s.account_port = server->account_endpoint().port;
  s.report_host = "127.0.0.1";
  s.report_port = server->report_endpoint().port;
  s.report_flush_delay_ms = 50;  // report batches go out this soon
  static auto* api = new zelto_sdk::ZeltoAPI(s);
  static Client client;
  api->callbackSet(&client);

  auto saw = [&](const std::string& part) {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  api->login("demo", "erin", "", 0, "dev");
  // With a single client on a fresh server the uid is certain, unlike in the test with two.
  ASSERT_TRUE(zelto_test::run_until([&] { return client.has("login 10001"); }, 10000));
  api->channelJoin("hall");
  // The server echoes app messages to their sender, so receiving "hello" proves the whole round
  // trip.
  api->messageAppSend("hello", "a1");
  ASSERT_TRUE(zelto_test::run_until([&] { return client.has("app hello"); }, 10000));
  ASSERT_TRUE(zelto_test::run_until([&] { return saw("report   batch"); }, 10000));
  api->logout();
  ASSERT_TRUE(zelto_test::run_until([&] { return client.has("logout 101"); }, 10000));
  // The close is reported separately from the logout callback, so it needs a wait of its own
  // before the lines are checked.
  ASSERT_TRUE(zelto_test::run_until([&] { return saw("closed   \"erin\""); }, 10000));

  // Checks that each line is present, not the order they came in, because account, link and report
  // traffic use separate connections.
  for (const char* part : {R"(account  "erin" (vkey "demo") is uid 10001)", "login    \"erin\" uid 10001",
                           "join     erin joins channel gid", R"(app msg  erin: "hello")",
                           "report   batch 1 from erin", "logout   erin"})
    EXPECT_TRUE(saw(part)) << part << "\n" << ::testing::PrintToString(lines);
  // Every line starts with the time of day.
  for (const auto& l : lines) EXPECT_EQ(l.substr(2, 1) + l.substr(5, 1) + l.substr(8, 1), "::.") << l;
  server->stop();
  zelto_test::run_for(20);
  lines.clear();
}

}  // namespace
