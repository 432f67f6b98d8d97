// The connect race against real loopback listeners and refusing ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <uv.h>

#include "link_fixture.h"
#include "testsupport/ipv6_loopback.h"
#include "mynetlib/event_loop.h"

namespace link_test {
namespace {

// A namespace constant can be used by the captureless lambdas of the DNS cases below, which have
// to convert to plain function pointers.
constexpr const char* kHostName = "linkd.test";

using conn_linkd::Conn_LinkD;

// Works on the recorded attempts, tuples of label, address and port. The label "re" marks a
// resolved address, "DD" the debug address, and CM, CU, CT and HK the built-in entries.
class ConnectorTest : public LinkTest {
 protected:
  // Runs the loop until a connect-failed event was recorded and returns false when the time runs
  // out, so callers assert on the result.
  bool run_until_failed(uint32_t ms = 5000) {
    return zelto_test::run_until([&] { return events_.count(Call::kConnectFailed) > 0; }, ms);
  }
  // Keeps the order in which the attempts were made, which expect_pass relies on.
  std::vector<Attempt> attempts_labelled(const std::string& label) const {
    std::vector<Attempt> out;
    for (const Attempt& a : attempts())
      if (std::get<0>(a) == label) out.push_back(a);
    return out;
  }
  uint32_t p0() const { return settings_.linkd_port; }
  bool is_alt(uint32_t port) const {
    return port == settings_.linkd_alt_ports[0] || port == settings_.linkd_alt_ports[1];
  }
  // Checks one list's attempts: consecutive entries of `list` from some start,
  // each tried on the first port and, with per_addr 2, on one alternative port.
  void expect_pass(const std::vector<Attempt>& got, const std::vector<std::string>& list,
                   size_t entries, size_t per_addr) {
    // Must come first, as got[0] is read next. A failed ASSERT leaves only this helper, not the
    // calling test.
    ASSERT_EQ(got.size(), entries * per_addr);
    auto first = std::find(list.begin(), list.end(), std::get<1>(got[0]));
    ASSERT_NE(first, list.end());
    // The starting entry is not fixed, so it is derived from the first attempt and only the
    // sequence after it is checked.
    const size_t start = static_cast<size_t>(first - list.begin());
    for (size_t i = 0; i < entries; ++i) {
      // The list wraps around: with four entries and a start of 3, a pass over two entries expects
      // index 3 and then index 0.
      const std::string& ip = list[(start + i) % list.size()];
      const Attempt& a = got[i * per_addr];
      EXPECT_EQ(std::get<1>(a), ip);
      EXPECT_EQ(std::get<2>(a), p0());
      if (per_addr == 2) {
        EXPECT_EQ(std::get<1>(got[i * per_addr + 1]), ip);
        EXPECT_TRUE(is_alt(std::get<2>(got[i * per_addr + 1])));
      }
    }
  }
};

// A new connector already has id 1, so connect(1) names the current id and must have no effect: no
// lookup, no state change, no event and no report.
TEST_F(ConnectorTest, ConnectWithCurrentIdIsIgnored) {
  conn().connect(1);
  // Gives a wrongly started lookup or attempt time to show up before the checks.
  zelto_test::run_for(20);
  EXPECT_EQ(logged("[ conn ] 1 connect ignore"), 1u);
  EXPECT_EQ(dns_.lookups(kHost), 0u);
  EXPECT_EQ(conn().state(), Conn_LinkD::kIdle);
  EXPECT_TRUE(events_.calls.empty());
  EXPECT_TRUE(reported("ca_connect").empty());
}

// An even id tries two ports per address, so two resolved addresses give four attempts. When all
// of them fail, the built-in list gets its own pass before the failure is raised.
TEST_F(ConnectorTest, EvenIdMakesFourAttemptsThenTriesBuiltinList) {
  dns_.answer(kHost, resolved_ips());
  conn().connect(2);
  EXPECT_EQ(conn().state(), Conn_LinkD::kConnecting);
  ASSERT_TRUE(run_until_failed());

  expect_pass(attempts_labelled("re"), resolved_ips(), 2, 2);
  // The fallback: two consecutive built-in entries, 1 or 2 attempts each.
  std::vector<Attempt> fallback;
  const char* labels[] = {"CM", "CU", "CT", "HK"};
  for (const Attempt& a : attempts())
    if (std::get<0>(a) != "re") fallback.push_back(a);
  // Two entries are tried on one or two ports each, so size / 2 below is the number of attempts
  // per address.
  ASSERT_TRUE(fallback.size() == 2 || fallback.size() == 4) << fallback.size();
  expect_pass(fallback, builtin_ips(), 2, fallback.size() / 2);
  for (const Attempt& a : fallback) {
    const auto ips = builtin_ips();
    // The position in the built-in list selects the expected label, so an address reported under
    // another entry's label is caught.
    size_t idx = static_cast<size_t>(std::find(ips.begin(), ips.end(), std::get<1>(a)) - ips.begin());
    ASSERT_LT(idx, 4u);
    EXPECT_EQ(std::get<0>(a), labels[idx]);
  }
  // The resolved pass went first, all at once.
  EXPECT_EQ(std::get<0>(attempts()[0]), "re");
  // There are exactly four "re" attempts, so index 3 completes the check that none of the fallback
  // attempts ran between them.
  EXPECT_EQ(std::get<0>(attempts()[3]), "re");

  // Two passes failed, yet the caller hears of it once, after the second.
  ASSERT_EQ(events_.calls.size(), 1u);
  EXPECT_EQ(events_.calls[0].connid, 2u);
  EXPECT_EQ(conn().state(), Conn_LinkD::kIdle);
  EXPECT_EQ(conn().connecting(), 0);
  EXPECT_EQ(conn().resolved().size(), 2u);

  auto ca = reported("ca_connect");
  ASSERT_EQ(ca.size(), 1u);
  // The report is taken before the new id is adopted: state is still 0 and mconnid still 1, while
  // connid is the requested 2. The failure reports further down show 2 for both.
  EXPECT_EQ(ca[0]->number("state"), 0u);
  EXPECT_EQ(ca[0]->number("connid"), 2u);
  EXPECT_EQ(ca[0]->number("mconnid"), 1u);
  auto connecting = reported("c_connecting");
  ASSERT_EQ(connecting.size(), attempts().size());
  // Reports and recorded attempts must agree one to one and in the same order.
  for (size_t i = 0; i < connecting.size(); ++i) {
    EXPECT_EQ(connecting[i]->text("ip"), std::get<1>(attempts()[i]));
    EXPECT_EQ(connecting[i]->number("port"), std::get<2>(attempts()[i]));
    EXPECT_EQ(connecting[i]->number("connid"), 2u);
  }
  auto failed = reported("c_connfailed");
  EXPECT_EQ(failed.size(), attempts().size());
  for (const auto* ev : failed) {
    EXPECT_EQ(ev->number("connid"), 2u);
    EXPECT_EQ(ev->number("mconnid"), 2u);
    EXPECT_FALSE(ev->text("ip").empty());
    EXPECT_NE(ev->number("port"), 0u);
  }
  EXPECT_EQ(logged("[ conn ] - linkd.test 127.0.0.31"), 1u);
  EXPECT_EQ(logged("[ conn ] resolve : linkd.test 2 2"), 1u);
  EXPECT_EQ(logged("[ conn ] resolve result: linkd.test 0 , 2 2 nip=2"), 1u);
  EXPECT_GE(logged("check_failed"), attempts().size());
  // Nothing running and still connecting: once after the resolved pass, once at the end.
  EXPECT_EQ(logged("[ conn ] 2 check_failed 1 0 1000905282"), 2u);
}

// An odd id uses only the first port, so the two resolved addresses give two attempts instead of
// four.
TEST_F(ConnectorTest, OddIdMakesOneAttemptPerAddressOnFirstPort) {
  dns_.answer(kHost, resolved_ips());
  conn().connect(3);
  ASSERT_TRUE(run_until_failed());
  std::vector<Attempt> got = attempts_labelled("re");
  expect_pass(got, resolved_ips(), 2, 1);
  EXPECT_EQ(events_.calls[0].connid, 3u);
}

TEST_F(ConnectorTest, OneResolvedAddressThenTwoBuiltinEntries) {
  dns_.answer(kHost, {"127.0.0.31"});
  conn().connect(2);
  ASSERT_TRUE(run_until_failed());
  std::vector<Attempt> re = attempts_labelled("re");
  ASSERT_EQ(re.size(), 2u);
  EXPECT_EQ(re[0], Attempt("re", "127.0.0.31", p0()));
  EXPECT_EQ(std::get<1>(re[1]), "127.0.0.31");
  EXPECT_TRUE(is_alt(std::get<2>(re[1])));
  const std::vector<Attempt> all = attempts();
  // Skips the two resolved attempts, which come first. What remains must be the built-in pass.
  std::vector<Attempt> rest(all.begin() + 2, all.end());
  ASSERT_TRUE(rest.size() == 2 || rest.size() == 4);
  expect_pass(rest, builtin_ips(), 2, rest.size() / 2);
  EXPECT_EQ(events_.count(Call::kConnectFailed), 1u);
}

// An address that is also in the built-in list only gets a mark in the log. It is neither dropped
// nor relabelled, and is still tried as "re".
TEST_F(ConnectorTest, ResolvedAddressInBuiltinListIsMarkedAndTried) {
  dns_.answer(kHost, {"127.0.0.42"});
  conn().connect(3);
  ASSERT_TRUE(run_until_failed());
  EXPECT_EQ(logged("[ conn ] - linkd.test 127.0.0.42 [in buildin]"), 1u);
  EXPECT_EQ(attempts()[0], Attempt("re", "127.0.0.42", p0()));
}

// Failed, timed-out and empty answers all go straight to the built-in list.
struct DnsCase {
  const char* name;
  // Prepares the fake DNS and the settings before connect is called. Being a function pointer, it
  // gets both as arguments and cannot capture them.
  void (*setup)(FakeDns&, zelto::Settings&);
  // Expected text of the one log line about the lookup's outcome; the failure case gives only its
  // beginning, up to the error code.
  const char* result_line;
};

// ConnectorTest already brings the gtest base class, so only the parameter interface is added
// here.
class ConnectorDnsFailure : public ConnectorTest, public ::testing::WithParamInterface<DnsCase> {};

TEST_P(ConnectorDnsFailure, FallsBackToBuiltinList) {
  GetParam().setup(dns_, settings_);
  // Taken before connect, so the timeout measured from here can only look longer, not shorter.
  const unsigned long long t0 = mynet::now_ms();
  conn().connect(2);
  ASSERT_TRUE(run_until_failed());
  EXPECT_EQ(logged(GetParam().result_line), 1u);
  EXPECT_TRUE(attempts_labelled("re").empty());
  std::vector<Attempt> all = attempts();
  ASSERT_TRUE(all.size() == 2 || all.size() == 4);
  expect_pass(all, builtin_ips(), 2, all.size() / 2);
  // Only this case has a lower bound on time. With t0 at 1000 and a timeout of 100, the first
  // built-in attempt may be logged at 1095 at the earliest.
  if (std::string(GetParam().name) == "timeout") {
    // Less a tick: libuv measures timers from its cached loop time.
    EXPECT_GE(log_time("[ conn ] connecting to") + 5, t0 + settings_.resolve_timeout_ms);
  }
  EXPECT_EQ(events_.calls.size(), 1u);
}

// A held query is left unanswered, so the shortened timer ends it. A failed query delivers an
// error code, and an empty host name is reported as a failure of its own. In the first and last
// case the log shows nip=0.
INSTANTIATE_TEST_SUITE_P(
    Dns, ConnectorDnsFailure,
    ::testing::Values(
        DnsCase{"timeout",
                [](FakeDns& d, zelto::Settings& s) {
                  d.hold(kHostName);
                  s.resolve_timeout_ms = 100;
                },
                "[ conn ] resolve result: linkd.test -1 timeout, 2 2 nip=0"},
        DnsCase{"failure", [](FakeDns& d, zelto::Settings&) { d.fail(kHostName); },
                "[ conn ] resolve result: linkd.test -3008"},
        DnsCase{"emptyhost", [](FakeDns&, zelto::Settings& s) { s.linkd_host.clear(); },
                "[ conn ] resolve result:  -1 empty host, 2 2 nip=0"}),
    [](const ::testing::TestParamInfo<DnsCase>& info) { return std::string(info.param.name); });

TEST_F(ConnectorTest, PacingDefersSecondPassByTheRestOfTheInterval) {
  settings_.connect_pacing_ms = 1000;  // the real interval
  // The unanswered lookup keeps id 2 in the connecting state, so no failure event interferes with
  // the timing.
  dns_.hold(kHost);
  conn().connect(2);
  const unsigned long long t0 = log_time("[ conn ] resolve : linkd.test 2 2");
  ASSERT_NE(t0, 0u);
  zelto_test::run_for(300);
  // Comes about 300 ms after the first pass, so roughly 700 ms of the interval remain. If the
  // first lookup was logged at 5000, the second must be logged from 6000 to 6499.
  conn().connect(3);
  EXPECT_EQ(logged("[ conn ] 3 last connect time"), 1u);
  EXPECT_EQ(logged("too close, wait "), 1u);
  // The second lookup must not have started yet: connect(3) only armed the delay.
  EXPECT_EQ(dns_.lookups(kHost), 1u);
  ASSERT_TRUE(zelto_test::run_until([&] { return dns_.lookups(kHost) == 2; }, 3000));
  const unsigned long long t1 = log_time("[ conn ] resolve : linkd.test 3 3");
  EXPECT_GE(t1, t0 + 1000);
  EXPECT_LT(t1, t0 + 1500);
  // A timer that fires a tick early is deferred once more, never run early.
  EXPECT_GE(logged("[ conn ] DO _connect. m_state = 1"), 3u);
}

// Three ids arrive before the loop runs. Id 2 resolves at once, ids 3 and 4 are deferred, and when
// the delay of id 3 ends it finds id 4 current and gives up.
TEST_F(ConnectorTest, NewerIdCancelsDeferredPass) {
  dns_.hold(kHost);
  conn().connect(2);
  conn().connect(3);
  conn().connect(4);
  ASSERT_TRUE(zelto_test::run_until([&] { return dns_.lookups(kHost) == 2; }, 3000));
  // Leaves time for a third lookup, which would show that id 3 had not been cancelled.
  zelto_test::run_for(50);
  EXPECT_EQ(logged("[ conn ] 3 cancel _connect 4"), 1u);
  EXPECT_EQ(logged("[ conn ] resolve : linkd.test 3"), 0u);
  EXPECT_EQ(logged("[ conn ] resolve : linkd.test 4 4"), 1u);
  EXPECT_EQ(dns_.lookups(kHost), 2u);
}

// A numeric link host is raced at once, without the resolver's thread pool.
TEST_F(ConnectorTest, ANumericHostNeedsNoResolution) {
  settings_.linkd_host = "127.0.0.31";
  grid_.listen("127.0.0.31", 0);
  conn().connect(3);
  EXPECT_EQ(logged("[ conn ] resolve result: 127.0.0.31 0 , 3 3 nip=1"), 1u) << "answered at once";
  ASSERT_TRUE(zelto_test::run_until([&] { return events_.count(Call::kConnected) == 1; }, 3000));
  EXPECT_EQ(dns_.lookups("127.0.0.31"), 0u);
  EXPECT_EQ(logged("[ conn ] connected and keep 127.0.0.31"), 1u);
}

TEST_F(ConnectorTest, FirstConnectedIsKeptLaterOneClosedWithoutEvent) {
  // Only the first port needs a listener, as the odd id 3 does not use the alternatives.
  for (const std::string& ip : resolved_ips()) grid_.listen(ip, 0);
  dns_.answer(kHost, resolved_ips());
  conn().connect(3);
  // Waits for the loser of the race, since the winner's event alone would not show what happens to
  // the second connection.
  ASSERT_TRUE(zelto_test::run_until([&] { return logged("connected and close") == 1; }, 3000));
  zelto_test::run_for(50);
  ASSERT_EQ(events_.calls.size(), 1u);
  EXPECT_EQ(events_.calls[0].kind, Call::kConnected);
  EXPECT_EQ(events_.calls[0].connid, 3u);
  // The address is cut short because the winner is not fixed. For the same reason the keep report
  // is compared with the peer address of the kept stream.
  EXPECT_EQ(logged("[ conn ] connected and keep 127.0.0.3"), 1u);
  EXPECT_EQ(conn().state(), Conn_LinkD::kConnected);
  ASSERT_TRUE(conn().kept_stream());
  EXPECT_EQ(conn().connecting(), 0);

  auto keep = reported("c_conn_keep");
  ASSERT_EQ(keep.size(), 1u);
  EXPECT_EQ(keep[0]->text("ip"), conn().kept_stream()->peer_address().ip);
  EXPECT_EQ(keep[0]->number("port"), p0());
  auto connected = reported("c_connected");
  // Both connections are reported as connected, the one that is closed right away included.
  ASSERT_EQ(connected.size(), 2u);
  for (const auto* ev : connected) {
    EXPECT_EQ(ev->number("connid"), 3u);
    EXPECT_EQ(ev->number("mconnid"), 3u);
    EXPECT_EQ(ev->number("port"), p0());
  }
  // The closed one reports its close but raises nothing.
  ASSERT_TRUE(zelto_test::run_until([&] { return reported("c_conn_closed").size() == 1; }, 2000));
  EXPECT_EQ(events_.calls.size(), 1u);
  // The listeners saw two connections, so the second really came up and was not just abandoned.
  EXPECT_EQ(grid_.accept_all(), 2u);
}

TEST_F(ConnectorTest, DisconnectWhileConnectingFailsAtOnceAndClosesLateSuccesses) {
  const std::string ip = "127.0.0.51";
  // Listens on all three ports, because the even id also tries one of the two alternatives and the
  // test cannot know which.
  for (size_t k = 0; k < 3; ++k) grid_.listen(ip, k);
  conn().set_dbg_ip(ip);
  conn().connect(2);
  // Both attempts exist before the loop has run: a debug address needs no lookup, so connect
  // starts them directly.
  EXPECT_EQ(conn().connecting(), 2);
  conn().disconnect(2);
  ASSERT_EQ(events_.calls.size(), 1u);  // before the loop ran at all
  EXPECT_EQ(events_.calls[0].kind, Call::kConnectFailed);
  EXPECT_EQ(events_.calls[0].connid, 2u);
  EXPECT_EQ(conn().state(), Conn_LinkD::kIdle);
  auto dis = reported("ca_disconn");
  ASSERT_EQ(dis.size(), 1u);
  // The report carries the state from before the disconnect, 1 for connecting, although the
  // connector is idle by now.
  EXPECT_EQ(dis[0]->number("state"), 1u);

  // Both sockets still complete their connection after the disconnect. They must be closed without
  // changing the state or raising a second event.
  ASSERT_TRUE(zelto_test::run_until([&] { return logged("connected and close") == 2; }, 3000));
  zelto_test::run_for(30);
  EXPECT_EQ(events_.calls.size(), 1u);
  EXPECT_EQ(conn().state(), Conn_LinkD::kIdle);
  EXPECT_FALSE(conn().kept_stream());
}

// The debug address takes the place of both lists: there is no lookup, buildin() holds a single
// entry labelled DD, and an odd id leaves one attempt on the first port.
TEST_F(ConnectorTest, DebugAddressOddIdMakesExactlyOneAttempt) {
  conn().set_dbg_ip("127.0.0.51");  // refuses
  EXPECT_EQ(logged("[ conn ] set dbg ip = \"127.0.0.51\""), 1u);
  conn().connect(3);
  ASSERT_TRUE(run_until_failed());
  ASSERT_EQ(attempts().size(), 1u);
  EXPECT_EQ(attempts()[0], Attempt("DD", "127.0.0.51", p0()));
  EXPECT_EQ(dns_.lookups(kHost), 0u);
  EXPECT_EQ(logged("[ conn ] resolve :"), 0u);
  EXPECT_EQ(events_.calls.size(), 1u);
  EXPECT_EQ(events_.calls[0].connid, 3u);
  ASSERT_EQ(conn().buildin().size(), 1u);
  EXPECT_EQ(conn().buildin()[0].label, "DD");
  // The refusal is logged with the running count and the libuv code and text.
  EXPECT_EQ(logged("[ conn ] failed connect to 127.0.0.51 : " + std::to_string(p0()) +
                   " m_connecting 0 : " + std::to_string(UV_ECONNREFUSED) + " " +
                   uv_strerror(UV_ECONNREFUSED)),
            1u);
  // Logged once here, as no resolved pass runs before the debug entry; with a resolved pass in
  // front it appears twice.
  EXPECT_EQ(logged("[ conn ] 3 check_failed 1 0 1000905282"), 1u);
}

TEST_F(ConnectorTest, KeptConnectionEndsByDisconnectOrPeerClose) {
  const std::string ip = "127.0.0.51";
  Endpoint& server = grid_.listen(ip, 0);
  conn().set_dbg_ip(ip);

  // disconnect: the event comes at once, the close later raises nothing more.
  conn().connect(3);
  ASSERT_TRUE(zelto_test::run_until([&] { return events_.count(Call::kConnected) == 1; }, 3000));
  conn().disconnect(3);
  // Checked without running the loop in between, so the event must be raised inside disconnect
  // itself.
  ASSERT_EQ(events_.calls.size(), 2u);
  EXPECT_EQ(events_.calls[1].kind, Call::kDisconnected);
  EXPECT_EQ(events_.calls[1].connid, 3u);
  EXPECT_FALSE(conn().kept_stream());
  // The close completes later in the loop and is still reported, but the event count below stays
  // at 2.
  ASSERT_TRUE(zelto_test::run_until([&] { return reported("c_conn_closed").size() == 1; }, 2000));
  ASSERT_EQ(server.accept_pending(), 1u);
  EXPECT_TRUE(zelto_test::run_until([&] { return server.peer_closed(0); }, 2000));
  EXPECT_EQ(events_.calls.size(), 2u);

  // the peer closes: disconnected once, from the close.
  zelto_test::run_for(settings_.connect_pacing_ms);
  // The pacing interval has passed by now, so id 5 is not deferred.
  conn().connect(5);
  ASSERT_TRUE(zelto_test::run_until([&] { return events_.count(Call::kConnected) == 2; }, 3000));
  // accept_pending returns the running total of this listener, so 2 means that the second
  // connection has arrived. It has index 1 in the next call.
  ASSERT_TRUE(zelto_test::run_until([&] { return server.accept_pending() == 2; }, 2000));
  server.close_peer(1);
  ASSERT_TRUE(
      zelto_test::run_until([&] { return events_.count(Call::kDisconnected) == 2; }, 3000));
  EXPECT_EQ(events_.calls.back().connid, 5u);
  EXPECT_EQ(conn().state(), Conn_LinkD::kIdle);
  EXPECT_FALSE(conn().kept_stream());
  auto closed = reported("c_conn_closed");
  // One report comes from the disconnect and one from the peer's close. The second entry belongs
  // to id 5.
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[1]->text("ip"), ip);
  EXPECT_EQ(closed[1]->number("port"), p0());
  EXPECT_EQ(closed[1]->number("connid"), 5u);
  EXPECT_EQ(closed[1]->number("mconnid"), 5u);
}

TEST_F(ConnectorTest, DisconnectOfOtherIdOrWhenIdleDoesNothing) {
  // An id that is not current is only logged. The current id passes this check and is reported,
  // but an idle connector has nothing to end, so no event follows.
  conn().disconnect(7);
  EXPECT_EQ(logged("[ conn ] 7 ignore disconnect"), 1u);
  EXPECT_TRUE(reported("ca_disconn").empty());
  conn().disconnect(1);  // current id, idle
  EXPECT_EQ(logged("[ conn ] 1 DO disconnect. m_state=0 m_tcpConn="), 1u);
  EXPECT_EQ(reported("ca_disconn").size(), 1u);
  EXPECT_TRUE(events_.calls.empty());
}

TEST_F(ConnectorTest, ResultsOfAnOldIdAreCancelled) {
  const std::string ip = "127.0.0.51";
  grid_.listen(ip, 0);  // the alternative ports refuse
  conn().set_dbg_ip(ip);
  conn().connect(2);  // two attempts of id 2
  conn().connect(3);  // deferred by the pacing
  // The loop first runs here, when id 3 is already current. Both results of id 2 therefore arrive
  // late: the success on the first port and the refusal on the alternative one.
  ASSERT_TRUE(zelto_test::run_until([&] { return events_.count(Call::kConnected) == 1; }, 3000));
  // The line names the attempt's own id first and the current id last, which shows why the result
  // was dropped.
  EXPECT_EQ(logged("[ conn ] 2 cancel connected connection to 127.0.0.51 : " +
                   std::to_string(p0()) + ",  3"),
            1u);
  EXPECT_EQ(logged("[ conn ] 2 cancel failed connection to 127.0.0.51"), 1u);
  EXPECT_EQ(events_.calls.size(), 1u);
  EXPECT_EQ(events_.calls[0].connid, 3u);
  // The refusal of the old attempt is logged as cancelled but not reported as a failed connection.
  EXPECT_TRUE(reported("c_connfailed").empty());
}

TEST_F(ConnectorTest, DnsAnswerOfAnOldIdStartsNothing) {
  dns_.hold(kHost);
  conn().connect(2);
  conn().connect(3);  // deferred by the pacing, then resolves as well
  // Both lookups must be waiting before the release, so that id 3 is already current when the
  // answer for id 2 arrives.
  ASSERT_TRUE(zelto_test::run_until([&] { return dns_.held() == 2; }, 3000));
  dns_.release_held();  // both answers fail, the one of id 2 first
  ASSERT_TRUE(run_until_failed());
  // Gives a wrongly started pass of id 2 time to show itself.
  zelto_test::run_for(30);
  EXPECT_EQ(logged("[ conn ] 2 cancel dns result 3"), 1u);
  // Only id 3 fell back to the built-in list: one pass of 2 or 4 attempts.
  const std::vector<Attempt> all = attempts();
  ASSERT_TRUE(all.size() == 2 || all.size() == 4) << all.size();
  // The count alone is not enough, as two passes of two attempts would also make 4. The id in each
  // report settles it.
  for (const auto* ev : reported("c_connecting")) EXPECT_EQ(ev->number("connid"), 3u);
  ASSERT_EQ(events_.calls.size(), 1u);
  EXPECT_EQ(events_.calls[0].connid, 3u);
}

TEST_F(ConnectorTest, CloseOfAStreamOfAnOldIdRaisesNothing) {
  const std::string ip = "127.0.0.51";
  Endpoint& server = grid_.listen(ip, 0);
  conn().set_dbg_ip(ip);
  conn().connect(3);
  ASSERT_TRUE(zelto_test::run_until([&] { return events_.count(Call::kConnected) == 1; }, 3000));
  // The server must have accepted the connection before it can close it by index.
  ASSERT_TRUE(zelto_test::run_until([&] { return server.accept_pending() == 1; }, 2000));
  conn().connect(5);  // drops the kept stream without closing it
  EXPECT_FALSE(conn().kept_stream());
  server.close_peer(0);
  ASSERT_TRUE(
      zelto_test::run_until([&] { return logged("cancel connection closed") == 1; }, 3000));
  // The stream remembers the id it was opened under, 3, and compares it with the current 5 when
  // the close comes in.
  EXPECT_EQ(logged("[ conn ] 3 cancel connection closed 127.0.0.51 : " + std::to_string(p0()) +
                   ",  5"),
            1u);
  EXPECT_TRUE(reported("c_conn_closed").empty());
  // The caller moved on to id 5 itself, so the end of the old connection must not look like the
  // end of the new one.
  EXPECT_EQ(events_.count(Call::kDisconnected), 0u);
}

TEST_F(ConnectorTest, DestroyedConnectorRaisesNothing) {
  for (const std::string& ip : resolved_ips()) grid_.listen(ip, 0);
  dns_.answer(kHost, resolved_ips());
  conn().connect(2);
  // Two addresses on two ports each make four attempts. The connector is destroyed while they are
  // under way, so their callbacks find it gone.
  ASSERT_TRUE(zelto_test::run_until([&] { return logged("connecting to") == 4; }, 3000));
  destroy_conn();
  // Lets the outstanding connects finish after the destruction, the moment in which a late
  // callback could raise an event.
  zelto_test::run_for(100);
  EXPECT_TRUE(events_.calls.empty());
  EXPECT_EQ(logged("connected and keep"), 0u);
  // Every connection that came up was closed again.
  grid_.accept_all();
  for (const std::string& ip : resolved_ips()) {
    Endpoint& e = grid_.at(ip, 0);
    // How many connections came up before the end is not fixed. With none accepted at an address,
    // the loop checks nothing there.
    for (size_t i = 0; i < e.accepted(); ++i)
      EXPECT_TRUE(zelto_test::run_until([&] { return e.peer_closed(i); }, 2000));
  }
}

TEST(ConnectorDefaults, BuiltFromTheDeploymentSettings) {
  const zelto::Settings s = zelto::Settings::defaults();
  Conn_LinkD conn(nullptr, nullptr, s);
  EXPECT_EQ(conn.host(), s.linkd_host);
  ASSERT_EQ(conn.buildin().size(), 4u);
  const char* labels[] = {"CM", "CU", "CT", "HK"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(conn.buildin()[i].ip, s.linkd_builtin_ips[i]);
    EXPECT_EQ(conn.buildin()[i].label, labels[i]);
    EXPECT_EQ(conn.buildin()[i].ports, (std::vector<uint32_t>{8181, 80, 443}));
  }
  EXPECT_EQ(conn.connect_timeout_ms(), 6000u);
  EXPECT_EQ(s.resolve_timeout_ms, 6000u);
  EXPECT_EQ(s.connect_pacing_ms, 1000u);
  EXPECT_EQ(s.connect_family_stagger_ms, 250u);
  EXPECT_EQ(s.account_port, 80);
  EXPECT_EQ(conn.state(), 0u);
  EXPECT_EQ(conn.connid(), 1u);
  EXPECT_FALSE(conn.dbg());
  EXPECT_EQ(conn.recvbuf()->capacity(), 1048576u);
  EXPECT_EQ(conn.recvbuf()->remaining(), 0u);
  EXPECT_FALSE(conn.recvbuf()->big_endian());
}

// ---- both families ----------------------------------------------------------

// ::1 and 127.0.0.61 on the same three ports (first, and the two alternatives),
// refusing until told otherwise.
class DualStackTest : public ConnectorTest {
 protected:
  static constexpr const char* kV4 = "127.0.0.61";
  DualStackTest() : grid6_({"::1", kV4}, 3) {}
  void SetUp() override {
    ZELTO_SKIP_WITHOUT_IPV6();
    ASSERT_TRUE(grid6_.ok()) << "no port free on both ::1 and " << kV4;
    settings_.linkd_port = grid6_.port(0);
    settings_.linkd_alt_ports = {{grid6_.port(1), grid6_.port(2)}};
  }
  bool run_until_connected(uint32_t ms = 5000) {
    return zelto_test::run_until([&] { return events_.count(Call::kConnected) > 0; }, ms);
  }
  LoopbackGrid grid6_;
};

// The name resolves to an IPv6 address that does not answer and an IPv4 one
// that does: the IPv4 attempt starts after the stagger and wins, so the
// connection comes within the stagger plus one round trip, not after the
// IPv6 attempt's time-out.
TEST_F(DualStackTest, AnUnansweringIpv6AddressCostsOnlyTheStagger) {
  settings_.connect_family_stagger_ms = 300;
  settings_.connect_timeout_ms = 4000;
  ASSERT_TRUE(grid6_.at("::1", 0).listen_unanswering()) << "cannot make ::1 unanswering";
  grid6_.listen(kV4, 0);
  dns_.answer(kHost, {kV4, "::1"});  // IPv4 listed first: IPv6 still goes first
  conn().connect(3);
  ASSERT_TRUE(run_until_connected());
  const unsigned long long started = log_time("[ conn ] 3 connect");
  const unsigned long long kept = log_time("[ conn ] connected and keep");
  ASSERT_NE(started, 0u);
  // IPv4 waited for its stagger. The stagger counts from the loop's time of
  // the turn that armed it, which can be behind the clock the log lines read
  // (by the turn's work and the two clocks' different millisecond edges), so
  // the wait may read up to the timers' tolerance short.
  EXPECT_GE(kept - started, 300u - 20u);
  // The IPv6 attempt's time-out (4000 ms) never came into it; a round trip
  // on loopback is far below the margin a loaded machine needs.
  EXPECT_LT(kept - started, 300u + 1500u);
  ASSERT_EQ(attempts().size(), 2u);
  EXPECT_EQ(attempts()[0], Attempt("re", "::1", p0()));
  EXPECT_EQ(attempts()[1], Attempt("re", kV4, p0()));
  ASSERT_TRUE(conn().kept_stream());
  EXPECT_EQ(conn().kept_stream()->peer_address().ip, kV4);
  EXPECT_EQ(logged("[ conn ] 3 ipv4 attempts wait 300 ms"), 1u);
  EXPECT_EQ(events_.count(Call::kConnected), 1u);
  EXPECT_EQ(events_.count(Call::kConnectFailed), 0u);
}

// Every IPv6 attempt refused: IPv4 starts at once rather than after the stagger.
TEST_F(DualStackTest, RefusedIpv6AttemptsStartIpv4AtOnce) {
  settings_.connect_family_stagger_ms = 4000;
  grid6_.listen(kV4, 0);
  dns_.answer(kHost, {"::1", kV4});
  conn().connect(3);
  ASSERT_TRUE(run_until_connected(3000));
  EXPECT_EQ(logged("[ conn ] 3 ipv4 attempts start"), 1u);
  ASSERT_EQ(attempts().size(), 2u);
  EXPECT_EQ(std::get<1>(attempts()[0]), "::1");
  EXPECT_EQ(std::get<1>(attempts()[1]), kV4);
  EXPECT_EQ(conn().kept_stream()->peer_address().ip, kV4);
}

// IPv6 answers: it is kept, and the IPv4 group never starts.
TEST_F(DualStackTest, AnAnsweringIpv6AddressIsKeptAndIpv4NeverTried) {
  settings_.connect_family_stagger_ms = 100;
  grid6_.listen("::1", 0);
  grid6_.listen(kV4, 0);
  dns_.answer(kHost, {kV4, "::1"});
  conn().connect(3);
  ASSERT_TRUE(run_until_connected());
  ASSERT_TRUE(conn().kept_stream());
  EXPECT_EQ(conn().kept_stream()->peer_address().ip, "::1");
  zelto_test::run_for(250);  // past the stagger
  ASSERT_EQ(attempts().size(), 1u);
  EXPECT_EQ(std::get<1>(attempts()[0]), "::1");
  EXPECT_EQ(logged("[ conn ] 3 ipv4 attempts dropped"), 1u);
  EXPECT_EQ(grid6_.at(kV4, 0).accept_pending(), 0u);
  EXPECT_FALSE(conn().ipv4_group_waiting());
}

// An IPv6 literal host is its own answer too, in the form the resolver would
// give it (0:0::1 is ::1), raced at once without the resolver's thread pool.
TEST_F(DualStackTest, AnIpv6LiteralHostNeedsNoResolution) {
  settings_.linkd_host = "0:0::1";
  grid6_.listen("::1", 0);
  conn().connect(3);
  EXPECT_EQ(logged("[ conn ] resolve result: 0:0::1 0 , 3 3 nip=1"), 1u) << "answered at once";
  ASSERT_TRUE(run_until_connected());
  EXPECT_EQ(dns_.lookups("0:0::1"), 0u);
  ASSERT_EQ(attempts().size(), 1u);
  EXPECT_EQ(std::get<1>(attempts()[0]), "::1");
}

// Within each family the rules of one list hold: an even id tries up to two
// addresses of the family, each on the first port and one alternative;
// when both families failed, the built-in list follows. (Loopback has one
// IPv6 address, so the IPv6 group has one.)
TEST_F(DualStackTest, EachFamilyKeepsTheRulesOfOneList) {
  settings_.connect_family_stagger_ms = 2000;
  dns_.answer(kHost, {kV4, "::1", "127.0.0.62", "127.0.0.63"});
  conn().connect(2);
  ASSERT_TRUE(run_until_failed());
  std::vector<Attempt> v6, v4, rest;
  for (const Attempt& a : attempts()) {
    if (std::get<0>(a) != "re") rest.push_back(a);
    else if (std::get<1>(a).find(':') != std::string::npos) v6.push_back(a);
    else v4.push_back(a);
  }
  // Every IPv6 attempt starts before any IPv4 one, and IPv4 did not wait
  // the 2000 ms stagger once IPv6 had failed.
  ASSERT_GE(attempts().size(), 6u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(std::get<1>(attempts()[i]), "::1");
  expect_pass(v6, {"::1"}, 1, 2);
  expect_pass(v4, {kV4, "127.0.0.62", "127.0.0.63"}, 2, 2);
  EXPECT_LT(log_time("[ conn ] 2 ipv4 attempts start") - log_time("[ conn ] 2 connect"), 1500u);
  EXPECT_TRUE(rest.size() == 2 || rest.size() == 4) << rest.size();
  EXPECT_EQ(events_.count(Call::kConnectFailed), 1u);
}

// A disconnect while IPv4 still waits for its stagger: nothing more is tried.
TEST_F(DualStackTest, DisconnectDropsTheWaitingIpv4Group) {
  settings_.connect_family_stagger_ms = 200;
  ASSERT_TRUE(grid6_.at("::1", 0).listen_unanswering());
  grid6_.listen(kV4, 0);
  dns_.answer(kHost, {"::1", kV4});
  conn().connect(3);
  ASSERT_TRUE(zelto_test::run_until([&] { return conn().ipv4_group_waiting(); }));
  conn().disconnect(3);
  EXPECT_FALSE(conn().ipv4_group_waiting());
  zelto_test::run_for(400);
  ASSERT_EQ(attempts().size(), 1u);
  EXPECT_EQ(grid6_.at(kV4, 0).accept_pending(), 0u);
  EXPECT_EQ(events_.count(Call::kConnected), 0u);
}

// dbgip takes an IPv6 literal with or without brackets and dials it as is.
TEST_F(DualStackTest, DebugAddressMayBeAnIpv6Literal) {
  grid6_.listen("::1", 0);
  for (const char* bad : {"::1::2", "[::1", "::1]", "::g", "[127.0.0.1]", "1:2:3", "[]"}) {
    EXPECT_FALSE(conn().set_dbg_ip(bad)) << bad;
    EXPECT_EQ(logged(std::string("[ conn ] dbg ip \"") + bad +
                     "\" refused: not a dotted IPv4 address nor an IPv6 literal"),
              1u)
        << bad;
  }
  EXPECT_FALSE(conn().dbg());
  uint32_t id = 3;
  for (const char* ip : {"::1", "[::1]"}) {
    ASSERT_TRUE(conn().set_dbg_ip(ip)) << ip;
    ASSERT_EQ(conn().buildin().size(), 1u);
    EXPECT_EQ(conn().buildin()[0].ip, "::1");
    EXPECT_EQ(conn().buildin()[0].label, "DD");
    conn().connect(id);
    ASSERT_TRUE(zelto_test::run_until([&] { return conn().state() == Conn_LinkD::kConnected; }))
        << ip;
    EXPECT_EQ(conn().kept_stream()->peer_address().ip, "::1");
    conn().disconnect(id);
    id += 2;  // odd: the first port only
  }
  EXPECT_EQ(dns_.lookups(kHost), 0u);
  for (const Attempt& a : attempts()) EXPECT_EQ(a, Attempt("DD", "::1", p0()));
}

// Built-in addresses may be IPv6 literals too; brackets are dropped.
TEST(ConnectorDefaults, BuiltinIpv6LiteralsLoseTheirBrackets) {
  zelto::Settings s = zelto::Settings::defaults();
  s.linkd_builtin_ips = {{"[::1]", "2001:db8::2", "127.0.0.1", "[2001:db8::4]"}};
  Conn_LinkD conn(nullptr, nullptr, s);
  ASSERT_EQ(conn.buildin().size(), 4u);
  EXPECT_EQ(conn.buildin()[0].ip, "::1");
  EXPECT_EQ(conn.buildin()[1].ip, "2001:db8::2");
  EXPECT_EQ(conn.buildin()[2].ip, "127.0.0.1");
  EXPECT_EQ(conn.buildin()[3].ip, "2001:db8::4");
}

}  // namespace
}  // namespace link_test
