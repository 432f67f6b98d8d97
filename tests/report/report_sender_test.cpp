// The report sender against the development report server on loopback: resends,
// batching, acknowledgements, queue limits, socket loss and resolution, IPv6.
#include "report/report_sender.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <uv.h>

#include <memory>
#include <string>
#include <vector>

#include "mynetlib/event_loop.h"
#include "mynetlib/getaddrinfo_hook.h"
#include "mynetlib/udp.h"
#include "report_server.h"
#include "testsupport/ipv6_loopback.h"
#include "testsupport/loop_harness.h"

namespace zelto_report {

// Stands in for libuv reporting a closed socket (a receive error cannot be
// provoked on a loopback UDP socket).
class ReportSenderProbe {
 public:
  // Dereferences the socket, so call it only while has_socket() is true.
  static void close_socket(ReportSender& s) { s.socket_->on_close(); }
};

namespace {

using zelto_reportserver::ReportDatagram;
using zelto_reportserver::ReportServer;
using zelto_test::run_for;
using zelto_test::run_until;

// nn identifies the event in the checks; a blob is added only to make the event larger.
std::unique_ptr<RPEvent> event(uint32_t nn, const std::string& blob = std::string(),
                               const std::string& name = "u_test") {
  auto ev = std::make_unique<RPEvent>();
  ev->setText("_n", name).setNumber("nn", nn).setText("vid", "app").setText("account", "carol");
  ev->setNumber("uid", 9);
  if (!blob.empty()) ev->setText("blob", blob);
  return ev;
}

std::vector<uint64_t> nns(const ReportDatagram& d) {
  std::vector<uint64_t> out;
  for (const auto& ev : d.events) out.push_back(ev.number("nn"));
  return out;
}

// Both ends are included: range(21, 25) gives five numbers.
std::vector<uint64_t> range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> out;
  for (uint64_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

class ReportSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.start(), 0);
    settings_ = zelto::Settings::defaults();
    settings_.report_host = "127.0.0.1";
    settings_.report_port = server_.port();
    settings_.report_startup_ms = 1;
    settings_.report_flush_delay_ms = 20;
    settings_.report_resend_ms = 100;
    settings_.report_socket_retry_ms = 40;
    settings_.report_resolve_timeout_ms = 1000;
  }

  void TearDown() override {
    mynet::set_getaddrinfo_hook(nullptr);
    sender_.reset();
    server_.stop();
    run_for(5);  // lets libuv close the handles
  }

  // A sender with its socket and the server's address in hand.
  ReportSender& ready_sender() {
    // A second call replaces the earlier sender, so references returned before it become invalid.
    // The new sender is built before the old one is destroyed.
    sender_ = std::make_unique<ReportSender>(settings_);
    EXPECT_TRUE(run_until([&] { return sender_->has_socket() && !sender_->server_address().empty(); }));
    return *sender_;
  }

  // Counts all datagrams the server holds since it was last cleared, not those that arrive during
  // the wait, so callers pass a running total.
  bool wait_datagrams(size_t n, uint32_t timeout_ms = 3000) {
    return run_until([&] { return server_.datagrams().size() >= n; }, timeout_ms);
  }


  // Sends raw bytes to the sender from the server's socket.
  void to_sender(const std::string& bytes) {
    // Using the server's own socket makes the datagram come from the address and port the sender
    // is talking to.
    server_.send_to("127.0.0.1", sender_->local_port(), bytes);
  }

  // Counts log lines, so the text must match the log message exactly, spaces included. Tests
  // compare the count before and after a step.
  size_t resolutions_started() const { return logs_.count("[ net  ] resolve_hostname : \"127.0.0.1\""); }

  zelto_test::LogCapture logs_;
  ReportServer server_{"127.0.0.1", 0};
  zelto::Settings settings_;
  std::unique_ptr<ReportSender> sender_;
};

// How late a send of the sender's own timer may come on a loaded machine.
constexpr uint32_t kLateToleranceMs = 60;

TEST_F(ReportSenderTest, StartUpMakesSocketAndResolvesOnce) {
  sender_ = std::make_unique<ReportSender>(settings_);
  // The constructor only schedules the start-up step; socket and address appear once the loop
  // runs.
  EXPECT_FALSE(sender_->has_socket());
  EXPECT_TRUE(sender_->server_address().empty());
  ASSERT_TRUE(run_until([&] { return !sender_->server_address().empty(); }));
  EXPECT_TRUE(sender_->has_socket());
  EXPECT_NE(sender_->local_port(), 0);
  EXPECT_EQ(sender_->server_address(), "127.0.0.1");
  EXPECT_EQ(resolutions_started(), 1u);
  // The first field of this line is empty here, which is why two blanks follow the colon.
  EXPECT_EQ(logs_.count("[ rept ] resolve result:  0 127.0.0.1 nip=1"), 1u);
  EXPECT_EQ(sender_->batch_number(), 0u);
}

TEST_F(ReportSenderTest, SilentServerGetsTheSameEventEachIntervalUnderANewNumber) {
  server_.set_silent(true);
  ReportSender& s = ready_sender();
  size_t resolves = resolutions_started();
  const uint32_t queued = static_cast<uint32_t>(mynet::now_ms());
  s.report(event(1));

  for (uint32_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(run_until([&] { return s.batch_number() == round; }, 3000));
    EXPECT_EQ(resolutions_started(), resolves + round) << "one new resolution before each send";
    ASSERT_TRUE(wait_datagrams(round));
    const ReportDatagram& d = server_.datagrams().back();
    ASSERT_TRUE(d.valid) << d.error;
    EXPECT_EQ(d.batch, round);
    // The first after the batching delay, each later one a resend interval on.
    const uint32_t due = queued + settings_.report_flush_delay_ms +
                         (round - 1) * settings_.report_resend_ms;
    EXPECT_GE(d.stamp + 2, due) << round;
    EXPECT_LE(d.stamp, due + round * kLateToleranceMs) << round;
    EXPECT_EQ(nns(d), std::vector<uint64_t>{1});
    EXPECT_EQ(s.queue_size(), 1u);
    EXPECT_EQ(s.in_flight(), 1u);
  }
  EXPECT_EQ(server_.counters().acks_sent, 0u);
}

TEST_F(ReportSenderTest, EmptyQueueSendsNothingAndArmsNothing) {
  ReportSender& s = ready_sender();
  size_t resolves = resolutions_started();
  s.flush();
  EXPECT_EQ(s.next_due(), 0u);
  run_for(150);
  EXPECT_EQ(resolutions_started(), resolves);
  EXPECT_EQ(server_.counters().datagrams, 0u);
  EXPECT_EQ(s.batch_number(), 0u);
  EXPECT_EQ(s.last_send(), 0u);
}

TEST_F(ReportSenderTest, AcknowledgedQueueLeavesNothingDue) {
  ReportSender& s = ready_sender();
  s.report(event(1));
  EXPECT_NE(s.next_due(), 0u);
  ASSERT_TRUE(run_until([&] { return s.queue_size() == 0; }));
  EXPECT_EQ(s.next_due(), 0u) << "an idle sender must not keep a timer";
  run_for(2 * settings_.report_resend_ms);
  EXPECT_EQ(server_.datagrams().size(), 1u);
}

TEST_F(ReportSenderTest, ResendsComeOneIntervalApart) {
  server_.set_silent(true);
  ReportSender& s = ready_sender();
  s.report(event(1));
  ASSERT_TRUE(wait_datagrams(4, 5000));
  const auto& ds = server_.datagrams();
  for (size_t i = 0; i < ds.size(); ++i) {
    EXPECT_EQ(ds[i].batch, i + 1);
    // The stamps are the build times of the datagrams.
    if (i > 0) {
      EXPECT_GE(ds[i].stamp - ds[i - 1].stamp + 2, settings_.report_resend_ms) << i;
      EXPECT_LE(ds[i].stamp - ds[i - 1].stamp, settings_.report_resend_ms + kLateToleranceMs)
          << i;
    }
  }
}

// Events of a burst wait together for one batch instead of a datagram each.
TEST_F(ReportSenderTest, EventsOfABurstShareOneDatagram) {
  settings_.report_flush_delay_ms = 150;
  ReportSender& s = ready_sender();
  for (uint32_t i = 1; i <= 6; ++i) {
    s.report(event(i));
    run_for(10);
  }
  ASSERT_TRUE(run_until([&] { return s.queue_size() == 0; }));
  run_for(30);
  ASSERT_EQ(server_.datagrams().size(), 1u);
  EXPECT_EQ(nns(server_.datagrams()[0]), range(1, 6));
}

TEST_F(ReportSenderTest, TwentyFiveEventsDrainInThreeDatagramsAfterOneDelay) {
  ReportSender& s = ready_sender();
  for (uint32_t i = 1; i <= 25; ++i) s.report(event(i));
  ASSERT_TRUE(run_until([&] { return s.queue_size() == 0 && server_.datagrams().size() == 3; }));
  run_for(30);
  const auto& ds = server_.datagrams();
  ASSERT_EQ(ds.size(), 3u);
  EXPECT_EQ(nns(ds[0]), range(1, 10));
  EXPECT_EQ(nns(ds[1]), range(11, 20));
  EXPECT_EQ(nns(ds[2]), range(21, 25));
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ds[i].batch, i + 1);
    EXPECT_TRUE(ds[i].acked);
  }
  EXPECT_EQ(s.in_flight(), 0u);
  EXPECT_EQ(s.batch_number(), 3u);
}

TEST_F(ReportSenderTest, StaleAcknowledgementLeavesTheQueue) {
  server_.set_silent(true);
  settings_.report_resend_ms = 2000;  // no resend while the test acknowledges
  ReportSender& s = ready_sender();
  s.report(event(1));
  ASSERT_TRUE(wait_datagrams(1));
  s.report(event(2));
  s.flush();
  ASSERT_TRUE(wait_datagrams(2));
  EXPECT_EQ(s.batch_number(), 2u);
  EXPECT_EQ(s.in_flight(), 2u);

  to_sender(zelto_reportserver::ack_for(1, 0));
  EXPECT_FALSE(run_until([&] { return s.queue_size() != 2; }, 150));
  EXPECT_EQ(s.in_flight(), 2u);

  // A number ahead of the current one counts for nothing either.
  to_sender(zelto_reportserver::ack_for(3, 0));
  EXPECT_FALSE(run_until([&] { return s.queue_size() != 2; }, 150));

  to_sender(zelto_reportserver::ack_for(2, 0));
  EXPECT_TRUE(run_until([&] { return s.queue_size() == 0; }));
  EXPECT_EQ(s.in_flight(), 0u);
}

TEST_F(ReportSenderTest, AnyTwelveByteAckWithTheRightNumberIsAccepted) {
  server_.set_silent(true);
  ReportSender& s = ready_sender();
  // Other fields hold anything: length, the two marker bytes and the stamp.
  const std::vector<std::vector<int>> others = {
      {12, 0, 0, 1, 0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0, 0, 7, 7, 1, 2, 3, 4}, {0x34, 0x12, 1, 0, 0xDE, 0xAD, 0xBE, 0xEF}};
  for (size_t i = 0; i < others.size(); ++i) {
    s.report(event(static_cast<uint32_t>(i + 1)));
    ASSERT_TRUE(wait_datagrams(i + 1));
    uint32_t n = s.batch_number();
    const auto& o = others[i];
    std::string ack = {char(o[0]), char(o[1]), char(o[2]), char(o[3]),
                       char(n), char(n >> 8), char(n >> 16), char(n >> 24),
                       char(o[4]), char(o[5]), char(o[6]), char(o[7])};
    to_sender(ack);
    EXPECT_TRUE(run_until([&] { return s.queue_size() == 0; })) << "ack form " << i;
  }
}

TEST_F(ReportSenderTest, DatagramsOfOtherLengthsAreIgnored) {
  server_.set_silent(true);
  settings_.report_resend_ms = 2000;  // no resend while the test acknowledges
  ReportSender& s = ready_sender();
  s.report(event(1));
  ASSERT_TRUE(wait_datagrams(1));
  std::string ack = zelto_reportserver::ack_for(1, 0);
  for (size_t len : {1u, 8u, 11u, 13u, 24u, 1400u, 2048u}) {
    std::string d = ack;
    d.resize(len, '\0');
    if (len == 24) d = ack + ack;
    to_sender(d);
  }
  EXPECT_FALSE(run_until([&] { return s.queue_size() != 1; }, 200));
  to_sender(ack);
  EXPECT_TRUE(run_until([&] { return s.queue_size() == 0; }));
}

TEST_F(ReportSenderTest, RepeatedAckRemovesNothingAndSendsWhatIsQueued) {
  settings_.report_flush_delay_ms = 2000;  // only the acknowledgement sends event 2
  ReportSender& s = ready_sender();
  s.report(event(1));
  s.flush();
  ASSERT_TRUE(run_until([&] { return s.queue_size() == 0; }));
  server_.set_silent(true);
  s.report(event(2));  // queued, not yet sent
  to_sender(zelto_reportserver::ack_for(1, 0));
  // The number is still the current one: nothing was in flight, so nothing
  // goes, and the flush that follows sends the queued event at once.
  ASSERT_TRUE(wait_datagrams(2));
  EXPECT_EQ(server_.datagrams()[1].batch, 2u);
  EXPECT_EQ(nns(server_.datagrams()[1]), std::vector<uint64_t>{2});
  EXPECT_EQ(s.queue_size(), 1u);
  EXPECT_EQ(s.in_flight(), 1u);
}

TEST_F(ReportSenderTest, LostAcknowledgementsAreMadeUpByResends) {
  server_.set_drop_every(2);
  ReportSender& s = ready_sender();
  for (uint32_t i = 1; i <= 25; ++i) s.report(event(i));
  ASSERT_TRUE(run_until([&] { return s.queue_size() == 0; }, 5000));
  const auto& ds = server_.datagrams();
  ASSERT_EQ(ds.size(), 5u);
  EXPECT_EQ(nns(ds[0]), range(1, 10));
  EXPECT_EQ(nns(ds[1]), range(11, 20));
  EXPECT_EQ(nns(ds[2]), range(11, 20));  // the resend of the batch whose ack was lost
  EXPECT_EQ(nns(ds[3]), range(21, 25));
  EXPECT_EQ(nns(ds[4]), range(21, 25));
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(ds[i].batch, i + 1);
  EXPECT_EQ(server_.counters().acks_dropped, 2u);
}

TEST_F(ReportSenderTest, ThreeHundredAndFirstEventPushesOutTheOldest) {
  ReportSender& s = ready_sender();
  for (uint32_t i = 1; i <= 300; ++i) s.report(event(i));
  EXPECT_EQ(s.queue_size(), 300u);
  EXPECT_EQ(s.queue().front()->number("nn"), 1u);
  // Nothing has been sent, so this shows the queue limit alone: the new event is kept and the
  // front one goes.
  s.report(event(301));
  EXPECT_EQ(s.queue_size(), 300u);
  EXPECT_EQ(s.queue().front()->number("nn"), 2u);
  EXPECT_EQ(s.queue().back()->number("nn"), 301u);
}

TEST_F(ReportSenderTest, QueueNeverPassesItsLimitWhileTheServerIsSilent) {
  server_.set_silent(true);
  settings_.report_resend_ms = 10;
  ReportSender& s = ready_sender();
  size_t largest = 0;
  for (uint32_t i = 1; i <= 5000; ++i) {
    s.report(event(i));
    largest = std::max(largest, s.queue_size());
    ASSERT_LE(s.in_flight(), s.queue_size());
    if (i % 50 == 0) run_for(1);
  }
  EXPECT_EQ(largest, 300u);
  EXPECT_EQ(s.queue_size(), 300u);
  EXPECT_EQ(s.queue().front()->number("nn"), 4701u);
  EXPECT_EQ(s.queue().back()->number("nn"), 5000u);
  EXPECT_GT(server_.datagrams().size(), 1u);
  for (const auto& d : server_.datagrams()) EXPECT_LE(d.events.size(), 10u);
}

TEST_F(ReportSenderTest, OverflowDuringFlightDoesNotLetTheAckTakeUnsentEvents) {
  server_.set_silent(true);
  settings_.report_resend_ms = 2000;  // no resend while the test acknowledges
  ReportSender& s = ready_sender();
  for (uint32_t i = 1; i <= 300; ++i) s.report(event(i));
  ASSERT_TRUE(wait_datagrams(1));
  EXPECT_EQ(nns(server_.datagrams()[0]), range(1, 10));
  for (uint32_t i = 301; i <= 305; ++i) s.report(event(i));  // drops 1..5, all in flight
  EXPECT_EQ(s.in_flight(), 5u);

  to_sender(zelto_reportserver::ack_for(1, 0));
  ASSERT_TRUE(run_until([&] { return s.queue_size() == 295; }));
  EXPECT_EQ(s.queue().front()->number("nn"), 11u);  // 6..10 were carried and are now gone
  ASSERT_TRUE(wait_datagrams(2));
  EXPECT_EQ(nns(server_.datagrams()[1]), range(11, 20));
}

TEST_F(ReportSenderTest, LargeEventsSplitIntoDatagramsThatFit) {
  ReportSender& s = ready_sender();
  for (uint32_t i = 1; i <= 10; ++i) s.report(event(i, std::string(300 + 20 * i, 'a' + i % 26)));
  ASSERT_TRUE(run_until([&] { return s.queue_size() == 0; }));
  run_for(20);
  EXPECT_EQ(server_.counters().malformed, 0u);
  std::vector<uint64_t> all;
  for (const auto& d : server_.datagrams()) {
    ASSERT_TRUE(d.valid) << d.error;
    EXPECT_LE(d.bytes.size(), 1400u);
    EXPECT_EQ(d.length, d.bytes.size());
    EXPECT_GE(d.events.size(), 1u);
    for (const auto& ev : d.events) {
      all.push_back(ev.number("nn"));
      EXPECT_EQ(ev.text("blob").size(), 300 + 20 * ev.number("nn"));
    }
  }
  EXPECT_GT(server_.datagrams().size(), 2u);
  EXPECT_EQ(all, range(1, 10));
}

TEST_F(ReportSenderTest, EventTooLargeForAnyDatagramIsDroppedByName) {
  struct Case {
    const char* what;
    std::vector<int> sizes;  // per queued event: 0 small, 1 huge value, 2 huge account
    std::vector<std::vector<uint64_t>> datagrams;  // offsets of the events each one carries
    std::vector<uint64_t> dropped;                 // offsets of the dropped ones
  };
  const Case cases[] = {
      {"huge value between small ones", {0, 1, 0}, {{0}, {2}}, {1}},
      {"huge value first", {1, 0, 0}, {{1, 2}}, {0}},
      {"huge account first", {2, 0}, {{1}}, {0}},
      // Behind the first event the account is not written at all, so it fits.
      {"huge account behind", {0, 2}, {{0, 1}}, {}},
      {"only huge ones", {1, 2}, {}, {0, 1}},
  };
  ReportSender& s = ready_sender();
  uint32_t nn = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.clear();
    logs_.clear();
    uint32_t base = nn;
    for (int size : c.sizes) {
      auto ev = event(nn++, std::string(), size ? "u_huge" : "u_test");
      if (size == 1) ev->setText("blob", std::string(1500, 'x'));
      if (size == 2) ev->setText("account", std::string(1400, 'y'));
      s.report(std::move(ev));
    }
    ASSERT_TRUE(run_until([&] { return s.queue_size() == 0; }));
    ASSERT_TRUE(wait_datagrams(c.datagrams.size()));
    run_for(20);
    const auto& ds = server_.datagrams();
    ASSERT_EQ(ds.size(), c.datagrams.size());
    for (size_t i = 0; i < ds.size(); ++i) {
      std::vector<uint64_t> expected;
      for (uint64_t off : c.datagrams[i]) expected.push_back(base + off);
      EXPECT_EQ(nns(ds[i]), expected);
      EXPECT_LE(ds[i].bytes.size(), 1400u);
    }
    for (uint64_t off : c.dropped)
      EXPECT_EQ(logs_.count("[ rept ] drop oversized event u_huge nn=" + std::to_string(base + off)),
                1u);
    EXPECT_EQ(logs_.count("[ rept ] drop oversized event"), c.dropped.size());
  }
}

TEST_F(ReportSenderTest, BatchLimitFromSettings) {
  for (uint32_t limit : {0u, 1u, 4u}) {
    SCOPED_TRACE(limit);
    settings_.report_batch_max = limit;
    server_.clear();
    ReportSender& s = ready_sender();
    for (uint32_t i = 1; i <= 6; ++i) s.report(event(i));
    ASSERT_TRUE(run_until([&] { return s.queue_size() == 0; }));
    size_t per = std::max(1u, limit);
    ASSERT_EQ(server_.datagrams().size(), (6 + per - 1) / per);
    EXPECT_EQ(server_.datagrams()[0].events.size(), per);
    EXPECT_FALSE(logs_.contains("drop oversized"));
  }
}

TEST_F(ReportSenderTest, NullEventIgnored) {
  ReportSender& s = ready_sender();
  s.report(std::unique_ptr<RPEvent>());
  EXPECT_EQ(s.queue_size(), 0u);
  s.report(event(1));
  EXPECT_EQ(s.queue_size(), 1u);
}

TEST_F(ReportSenderTest, NoSocketYetMeansNothingIsSent) {
  settings_.report_startup_ms = 200;
  sender_ = std::make_unique<ReportSender>(settings_);
  sender_->report(event(1));
  sender_->flush();
  EXPECT_EQ(sender_->batch_number(), 0u);
  EXPECT_EQ(sender_->last_send(), 0u);
  // Once socket and address are there, the waiting event goes on its own,
  // and not into an address still being resolved.
  ASSERT_TRUE(wait_datagrams(1));
  EXPECT_EQ(server_.datagrams()[0].batch, 1u);
  EXPECT_FALSE(logs_.contains("[ net  ] send error."));
}

TEST_F(ReportSenderTest, ClosedSocketIsReplacedWithoutANewResolution) {
  settings_.report_flush_delay_ms = 2000;  // a timed send would resolve: keep it away
  ReportSender& s = ready_sender();
  size_t resolves = resolutions_started();
  ReportSenderProbe::close_socket(s);
  EXPECT_FALSE(s.has_socket());
  s.report(event(1));
  s.flush();
  EXPECT_EQ(s.batch_number(), 0u);
  ASSERT_TRUE(run_until([&] { return s.has_socket(); }));
  EXPECT_EQ(resolutions_started(), resolves);
  EXPECT_EQ(s.queue_size(), 1u);
  s.flush();
  ASSERT_TRUE(run_until([&] { return s.queue_size() == 0; }));
  EXPECT_EQ(server_.datagrams().size(), 1u);
}

TEST_F(ReportSenderTest, ClosedSocketIsNotReplacedBeforeTheRetryDelay) {
  settings_.report_socket_retry_ms = 300;
  ReportSender& s = ready_sender();
  unsigned long long closed_at = mynet::now_ms();
  ReportSenderProbe::close_socket(s);
  ASSERT_TRUE(run_until([&] { return s.has_socket(); }, 3000));
  // The 5 ms of slack accept a measured delay of 295 ms or more.
  EXPECT_GE(mynet::now_ms() - closed_at + 5, 300u);
}

TEST_F(ReportSenderTest, FailedResolutionKeepsTheLastAddress) {
  server_.set_silent(true);
  ReportSender& s = ready_sender();
  mynet::set_getaddrinfo_hook([](uv_loop_t*, uv_getaddrinfo_t*, uv_getaddrinfo_cb, const char*,
                                 const struct addrinfo*) { return UV_EAI_NONAME; });
  s.report(event(1));
  const std::string failed =
      "[ rept ] resolve result: 127.0.0.1 " + std::to_string(UV_EAI_NONAME) + " 127.0.0.1 nip=0";
  ASSERT_TRUE(run_until([&] { return logs_.contains(failed); }));
  EXPECT_EQ(logs_.count(failed), 1u);
  EXPECT_EQ(s.server_address(), "127.0.0.1");
  EXPECT_TRUE(wait_datagrams(1));
}

TEST_F(ReportSenderTest, EventsWaitForTheFirstSuccessfulResolution) {
  mynet::set_getaddrinfo_hook([](uv_loop_t*, uv_getaddrinfo_t*, uv_getaddrinfo_cb, const char*,
                                 const struct addrinfo*) { return UV_EAI_AGAIN; });
  sender_ = std::make_unique<ReportSender>(settings_);
  ReportSender& s = *sender_;
  ASSERT_TRUE(run_until([&] { return s.has_socket() && logs_.contains("[ rept ] resolve result"); }));
  EXPECT_TRUE(s.server_address().empty());
  s.report(event(1));
  // No address: the send fails inside the endpoint.
  ASSERT_TRUE(run_until([&] { return logs_.contains("[ net  ] send error."); }));
  EXPECT_EQ(s.queue_size(), 1u);

  mynet::set_getaddrinfo_hook(nullptr);
  // The resend resolves again; the answer only serves later sends.
  ASSERT_TRUE(run_until([&] { return !s.server_address().empty(); }));
  EXPECT_EQ(server_.datagrams().size(), 0u);
  EXPECT_EQ(s.batch_number(), 2u);
  ASSERT_TRUE(run_until([&] { return s.queue_size() == 0; }));
  ASSERT_EQ(server_.datagrams().size(), 1u);
  EXPECT_EQ(server_.datagrams()[0].batch, 3u);
}

TEST_F(ReportSenderTest, DestroyedWithWorkPendingIsSafe) {
  settings_.report_startup_ms = 20;
  sender_ = std::make_unique<ReportSender>(settings_);
  sender_->report(event(1));
  sender_.reset();  // start-up step still pending
  run_for(60);

  ReportSender& s = ready_sender();
  s.report(event(2));
  // Destroyed right after its timer resolved and sent: the resolution is in flight.
  ASSERT_TRUE(run_until([&] { return s.last_send() != 0; }));
  sender_.reset();
  run_for(60);
  EXPECT_EQ(server_.datagrams().size(), 1u);
}

TEST(ReportSenderDefaults, BuildTimeConstants) {
  zelto::Settings d = zelto::Settings::defaults();
  EXPECT_EQ(d.report_port, 8000);
  EXPECT_EQ(d.report_startup_ms, 200u);
  EXPECT_EQ(d.report_flush_delay_ms, 1000u);
  EXPECT_EQ(d.report_resend_ms, 5000u);
  EXPECT_EQ(d.report_socket_retry_ms, 1000u);
  EXPECT_EQ(d.report_resolve_timeout_ms, 6000u);
  EXPECT_EQ(d.report_queue_max, 300u);
  EXPECT_EQ(d.report_batch_max, 10u);
  EXPECT_EQ(d.report_datagram_max, 1400u);
  EXPECT_FALSE(d.report_host.empty());
}

TEST(ReportSenderDefaults, StartUpStepComesAfterItsDelay) {
  zelto_test::LogCapture logs;
  ReportServer server("127.0.0.1", 0);
  ASSERT_EQ(server.start(), 0);
  zelto::Settings d = zelto::Settings::defaults();
  d.report_host = "127.0.0.1";
  d.report_port = server.port();
  unsigned long long t0 = mynet::now_ms();
  {
    ReportSender s(d);
    EXPECT_FALSE(s.has_socket());
    ASSERT_TRUE(run_until([&] { return s.has_socket(); }, 3000));
    EXPECT_GE(mynet::now_ms() - t0 + 10, 200u);
    ASSERT_TRUE(run_until([&] { return !s.server_address().empty(); }, 3000));
    // With the real batching delay an event waits about a second, then goes.
    const unsigned long long queued = mynet::now_ms();
    s.report(event(1));
    run_for(500);
    EXPECT_EQ(server.datagrams().size(), 0u);
    ASSERT_TRUE(run_until([&] { return s.queue_size() == 0; }, 3000));
    EXPECT_GE(mynet::now_ms() - queued + 2, 1000u);
    EXPECT_LE(mynet::now_ms() - queued, 1000u + 2 * kLateToleranceMs);
    EXPECT_EQ(server.datagrams().size(), 1u);
  }
  server.stop();
  run_for(5);
}

// The server on ::1, named with brackets: the sender's socket follows it to
// IPv6, and the batch is acknowledged there.
TEST_F(ReportSenderTest, TheSocketFollowsAnIpv6Server) {
  ZELTO_SKIP_WITHOUT_IPV6();
  ReportServer six{"::1", 0};
  ASSERT_EQ(six.start(), 0);
  settings_.report_host = "[::1]";
  settings_.report_port = six.port();
  ReportSender& s = ready_sender();
  EXPECT_EQ(s.server_address(), "::1");
  s.report(event(1));
  ASSERT_TRUE(run_until([&] { return s.queue_size() == 0; }));
  ASSERT_EQ(six.datagrams().size(), 1u);
  EXPECT_EQ(six.datagrams()[0].sender_ip, "::1");
  EXPECT_EQ(nns(six.datagrams()[0]), (std::vector<uint64_t>{1}));
  EXPECT_EQ(server_.datagrams().size(), 0u);
  six.stop();
}

// A name with answers of both families: UDP cannot race them, so the IPv4
// one is taken even when listed second (a server on 127.0.0.1 behind a name
// that also answers ::1 is still reached).
TEST_F(ReportSenderTest, ANameOfBothFamiliesIsReachedOverIpv4) {
  settings_.report_host = "both.test";
  mynet::set_getaddrinfo_hook([](uv_loop_t*, uv_getaddrinfo_t* req, uv_getaddrinfo_cb cb,
                                 const char*, const struct addrinfo*) {
    mynet::set_timeout(1, [req, cb] {
      struct addrinfo* head = nullptr;
      struct addrinfo** tail = &head;
      for (const char* ip : {"::1", "127.0.0.1"}) {
        struct addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST;
        struct addrinfo* one = nullptr;
        if (::getaddrinfo(ip, nullptr, &hints, &one) != 0) continue;
        *tail = one;
        while (*tail) tail = &(*tail)->ai_next;
      }
      cb(req, 0, head);
    });
    return 0;
  });
  ReportSender& s = ready_sender();
  EXPECT_EQ(s.server_address(), "127.0.0.1");
  s.report(event(1));
  ASSERT_TRUE(run_until([&] { return s.queue_size() == 0; }));
  ASSERT_EQ(server_.datagrams().size(), 1u);
}

}  // namespace
}  // namespace zelto_report
