// Account lookups against the development account service on loopback.
#include <gtest/gtest.h>

#include "accountserver/account_server.h"
#include "link_fixture.h"
#include "link/uid_http.h"
#include "mynetlib/event_loop.h"

namespace link_test {
namespace {

using zelto_accountserver::AccountServer;
using zelto_accountserver::Fault;

// What one getUID callback delivered, with its arrival time, so tests can tell a result that came
// from the answer or the close from one that came from the time-out.
struct Result {
  bool ok = false;
  uint32_t uid = 0;
  std::string account;
  unsigned long long at_ms = 0;
};

// A whole HTTP answer with that body.
std::string answer(const std::string& body, const char* status = "200 OK") {
  return std::string("HTTP/1.1 ") + status +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Points the connector's account settings at a service started on port 0, where the system picks a
// free port. Lookups then add to results_ in the order in which they finish.
class GetUidTest : public LinkTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.start("127.0.0.1", 0), 0);
    settings_.account_host = "127.0.0.1";
    settings_.account_port = server_.port();
  }

  // Starts a lookup whose result lands in results_.
  void lookup(const std::string& account, uint32_t timeout_ms = 3000,
              const std::string& vkey = "vid-1") {
    // The flag is false only while getUID is on the stack. A callback that runs in that span fails
    // the test, which holds getUID to delivering later, from the loop.
    returned_ = false;
    conn().getUID(vkey, account, timeout_ms, [this](bool ok, uint32_t uid, std::string acc) {
      EXPECT_TRUE(returned_) << "result before getUID returned";
      results_.push_back(Result{ok, uid, acc, mynet::now_ms()});
    });
    returned_ = true;
  }
  bool wait_results(size_t n, uint32_t ms = 5000) {
    // Stops at n or more, so a test for exactly one result has to check the size again after more
    // time has passed.
    return zelto_test::run_until([&] { return results_.size() >= n; }, ms);
  }
  AccountServer server_;
  std::vector<Result> results_;
  bool returned_ = false;
};

TEST_F(GetUidTest, Uid777) {
  server_.set_canned_answer(answer("{\"uid\":777,\"token\":\"abc\"}"));
  lookup("alice", 400);
  ASSERT_TRUE(wait_results(1));
  EXPECT_TRUE(results_[0].ok);
  EXPECT_EQ(results_[0].uid, 777u);
  EXPECT_EQ(results_[0].account, "alice");

  const unsigned long long recv = log_time("[ conn ] recv uid 777 ");
  const unsigned long long res = log_time("[ conn ] getUID onResult 1 777 \"alice\" ");
  // log_time gives 0 when no line matches, so these two checks also prove that the lines exist.
  ASSERT_NE(recv, 0u);
  ASSERT_NE(res, 0u);
  EXPECT_EQ(logged("[ conn ] getUID \"alice\" "), 1u);
  std::vector<std::string> lines = log_.lines();
  // Both indexes start at 0. If the result line were missing, the strict comparison below would
  // fail and not pass by chance.
  size_t i_recv = 0, i_res = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("recv uid 777") != std::string::npos) i_recv = i;
    if (lines[i].find("getUID onResult") != std::string::npos) i_res = i;
  }
  EXPECT_LT(i_recv, i_res);

  // o_getuid, then o_getuid_res and getuid, in that order.
  std::vector<std::string> names;
  // Other events may be reported in between; filtering them out leaves just the relative order of
  // these three.
  for (const std::string& n : reported_names())
    if (n == "o_getuid" || n == "o_getuid_res" || n == "getuid") names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"o_getuid", "o_getuid_res", "getuid"}));
  auto call = reported("o_getuid");
  EXPECT_EQ(call[0]->text("account"), "alice");
  EXPECT_EQ(call[0]->number("timeout"), 400u);
  auto res_ev = reported("o_getuid_res");
  EXPECT_EQ(res_ev[0]->number("isok"), 1u);
  EXPECT_EQ(res_ev[0]->text("account"), "alice");
  EXPECT_EQ(res_ev[0]->number("uid"), 777u);
  auto sum = reported("getuid");
  EXPECT_EQ(sum[0]->number("_r"), 1u);
  EXPECT_EQ(sum[0]->number("uid"), 777u);
  EXPECT_EQ(sum[0]->text("account"), "alice");
  EXPECT_EQ(sum[0]->text("ip"), "127.0.0.1");
  // Must lie below the 400 ms given to the lookup, so the summary describes an answered request
  // and not an expired one.
  EXPECT_LT(sum[0]->number("_e"), 400u);

  // Exactly once, also after the time-out has passed.
  zelto_test::run_for(500);
  EXPECT_EQ(results_.size(), 1u);
  EXPECT_EQ(reported("getuid").size(), 1u);
}

TEST_F(GetUidTest, RequestTextByteForByte) {
  lookup("bob", 3000, "my-vid");
  ASSERT_TRUE(wait_results(1));
  ASSERT_EQ(server_.requests().size(), 1u);
  const std::string body = "{\"vkey\":\"my-vid\",\"account\":\"bob\",\"sign\":\"\"}";
  // Compares the complete request, including the blank after the content length and the order of
  // the headers, so a change to the request builder shows up here first.
  EXPECT_EQ(server_.requests()[0].raw(),
            "POST /mock/authenticate HTTP/1.1\r\n"
            "Host: 127.0.0.1\r\n"
            "Connection: keep-alive\r\n"
            "Content-Length: 43 \r\n"
            "Cache-Control: no-cache\r\n"
            "User-Agent: Mozilla/5.0 (Windows NT 6.2; WOW64) AppleWebKit/537.36 (KHTML, like "
            "Gecko) Chrome/40.0.2214.93 Safari/537.36\r\n"
            "Content-Type: application/json\r\n"
            "Accept: */*\r\n"
            "Accept-Encoding: deflate\r\n"
            "Accept-Language: zh-CN,zh;q=0.8\r\n"
            "\r\n" +
                body);
  EXPECT_EQ(body.size(), 43u);
  // The service's own answer: the uid it holds for the pair.
  EXPECT_TRUE(results_[0].ok);
  // No canned answer is set, so the uid comes from the service's own registry and proves that both
  // values arrived under the right keys.
  EXPECT_EQ(results_[0].uid, server_.registry().lookup("my-vid", "bob"));
  EXPECT_EQ(server_.connection_count(), 1u);
}

// Content-Length has to count the escaped text and not the account as given. With vid-1 and an
// empty account the body is 39 bytes; ctl with two six-character escapes adds 15, which gives 54.
TEST_F(GetUidTest, EscapedAccountsReachTheServiceIntact) {
  struct Case {
    std::string account;
    std::string body;  // as it must arrive
    size_t length;     // counted by hand
  };
  const Case cases[] = {
      {"a\"b", "{\"vkey\":\"vid-1\",\"account\":\"a\\\"b\",\"sign\":\"\"}", 43},
      {"back\\slash", "{\"vkey\":\"vid-1\",\"account\":\"back\\\\slash\",\"sign\":\"\"}", 50},
      {"ctl\x01\n", "{\"vkey\":\"vid-1\",\"account\":\"ctl\\u0001\\u000A\",\"sign\":\"\"}", 54},
      {"\"\\\"", "{\"vkey\":\"vid-1\",\"account\":\"\\\"\\\\\\\"\",\"sign\":\"\"}", 45},
  };
  for (const Case& c : cases) {
    results_.clear();
    // Cleared for each case, so that requests()[0] is the request of this case and the count of 1
    // holds.
    server_.clear_requests();
    lookup(c.account);
    ASSERT_TRUE(wait_results(1));
    // The service decoded the JSON back to the very account.
    EXPECT_TRUE(results_[0].ok) << c.account;
    EXPECT_EQ(results_[0].account, c.account);
    EXPECT_EQ(results_[0].uid, server_.registry().lookup("vid-1", c.account));
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].body, c.body);
    // Checks the table itself: the hand-counted length has to agree with the expected body before
    // it is searched for in the header.
    ASSERT_EQ(c.body.size(), c.length);
    EXPECT_NE(server_.requests()[0].head.find("\r\nContent-Length: " +
                                              std::to_string(c.length) + " \r\n"),
              std::string::npos)
        << server_.requests()[0].head;
  }
}

// One raw answer and the verdict expected for it. Where ok is false, uid is 0, as a failed lookup
// reports no number.
struct AnswerCase {
  const char* name;
  std::string raw;
  bool ok;
  uint32_t uid;
};

class GetUidAnswers : public GetUidTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(GetUidAnswers, JudgedOnTheFirstChunk) {
  server_.set_canned_answer(GetParam().raw);
  const unsigned long long t0 = mynet::now_ms();
  // The time-out of 10000 ms is far above the 3000 ms waited for the result, so a lookup that
  // ended only by its timer would fail the test.
  lookup("carol", 10000);
  ASSERT_TRUE(wait_results(1, 3000));
  EXPECT_EQ(results_[0].ok, GetParam().ok);
  EXPECT_EQ(results_[0].uid, GetParam().uid);
  EXPECT_EQ(results_[0].account, "carol");
  // Always well before the time-out: at the close at the latest.
  EXPECT_LT(results_[0].at_ms - t0, 3000u);
  EXPECT_EQ(logged("[ conn ] getUID onResult " + std::string(GetParam().ok ? "1 " : "0 ") +
                   std::to_string(GetParam().uid) + " \"carol\" "),
            1u);
  // A second result, for example from the close that follows the answer, would arrive in this
  // pause.
  zelto_test::run_for(50);
  EXPECT_EQ(results_.size(), 1u);
}

// The status code plays no part: a 500 answer with both markers still yields 12. A blank before
// the digits is accepted, a letter after them is not. 4294967295 is the largest uid that fits 32
// bits, 4294967296 is one too many, and 0 counts as a failure.
INSTANTIATE_TEST_SUITE_P(
    Answers, GetUidAnswers,
    ::testing::Values(
        AnswerCase{"no_token", answer("{\"uid\":777}"), false, 0},
        AnswerCase{"http500_with_markers",
                   answer("{\"uid\":12,\"token\":\"t\"}", "500 Internal Server Error"),
                   true, 12},
        AnswerCase{"blank_before_digits", answer("{\"uid\": 777,\"token\":\"t\"}"),
                   true, 777},
        AnswerCase{"not_a_number", answer("{\"uid\":12a,\"token\":\"t\"}"), false, 0},
        AnswerCase{"over_32_bits", answer("{\"uid\":4294967296,\"token\":\"t\"}"),
                   false, 0},
        AnswerCase{"uid_zero", answer("{\"uid\":0,\"token\":\"t\"}"), false, 0},
        AnswerCase{"largest", answer("{\"uid\":4294967295,\"token\":\"t\"}"), true,
                   4294967295u},
        AnswerCase{"no_markers_at_all", "HTTP/1.1 200 OK\r\n\r\nhello", false, 0},
        // A read takes at most 2048 bytes: markers behind them are never seen.
        AnswerCase{"markers_after_the_first_read",
                   "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(2100, 'p') +
                       "\r\n\r\n{\"uid\":777,\"token\":\"t\"}",
                   false, 0}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(GetUidTest, ServiceFaults) {
  struct Case {
    Fault fault;
    const char* name;
  };
  // One fault closes without an answer, the other answers with an error; both have to end the
  // lookup early, within 2000 of its 3000 ms.
  for (Case c : {Case{Fault::kCloseAtOnce, "close"}, Case{Fault::kAnswer500, "500"}}) {
    results_.clear();
    server_.set_fault(c.fault);
    const unsigned long long t0 = mynet::now_ms();
    lookup("dave", 3000);
    ASSERT_TRUE(wait_results(1)) << c.name;
    EXPECT_FALSE(results_[0].ok) << c.name;
    EXPECT_EQ(results_[0].uid, 0u) << c.name;
    EXPECT_LT(results_[0].at_ms - t0, 2000u) << c.name;  // from the close, not the time-out
  }
}

TEST_F(GetUidTest, SilentServiceFailsAtTheTimeOut) {
  server_.set_fault(Fault::kNeverAnswer);
  const unsigned long long t0 = mynet::now_ms();
  lookup("erin", 300);
  ASSERT_TRUE(wait_results(1, 3000));
  EXPECT_FALSE(results_[0].ok);
  EXPECT_EQ(results_[0].uid, 0u);
  // libuv measures timers from its cached loop time, which may lag by a tick.
  EXPECT_GE(results_[0].at_ms - t0, 295u);
  EXPECT_EQ(server_.request_count(), 1u);
  // The lookup closes its own connection: the service need not.
  ASSERT_TRUE(zelto_test::run_until([&] { return server_.open_connections() == 0; }, 2000));
  auto sum = reported("getuid");
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ(sum[0]->number("_r"), 0u);
  // The address is reported even though the lookup failed, because the connection itself had been
  // made.
  EXPECT_EQ(sum[0]->text("ip"), "127.0.0.1");
  EXPECT_GE(sum[0]->number("_e"), 295u);
  // Stopping the service after the result must not produce a second one for a lookup that is
  // already over.
  server_.stop();
  zelto_test::run_for(30);
  EXPECT_EQ(results_.size(), 1u);
}

TEST_F(GetUidTest, LookupsThatTimeOutLeaveNoSocketBehind) {
  server_.set_fault(Fault::kNeverAnswer);
  // Started in one turn with the same time-out, so five connections are open side by side and
  // expire together.
  for (int i = 0; i < 5; ++i) lookup("quiet" + std::to_string(i), 200);
  ASSERT_TRUE(wait_results(5, 3000));
  // Checked first, because zero open connections would prove nothing if the lookups had never
  // connected.
  EXPECT_EQ(server_.connection_count(), 5u);
  ASSERT_TRUE(zelto_test::run_until([&] { return server_.open_connections() == 0; }, 2000))
      << server_.open_connections() << " still open";
  for (const Result& r : results_) EXPECT_FALSE(r.ok);
}

// The answer is judged on its first chunk alone: a token marker that comes
// in a later write is not waited for.
TEST_F(GetUidTest, MarkersSplitOverTwoWritesFail) {
  // A raw endpoint takes the place of the account service, since the test has to decide where the
  // answer is split.
  Endpoint& raw = grid_.listen("127.0.0.51", 3);
  settings_.account_host = "127.0.0.51";
  settings_.account_port = raw.port();
  lookup("kim", 5000);
  std::string request;
  ASSERT_TRUE(zelto_test::run_until(
      [&] {
        // Accepting is part of the polling because the connection arrives while this loop runs;
        // reading then collects the request, which may come in parts.
        raw.accept_pending();
        request += raw.read_available(0);
        // The last field of the body marks the end of the request, so the answer is not written
        // before the request is complete.
        return request.find("\"sign\":\"\"}") != std::string::npos;
      },
      3000));
  raw.write(0, std::string("HTTP/1.1 200 OK\r\n\r\n{\"uid\":777"));
  // The lookup closes after the first part alone. Waiting for that before the second write
  // guarantees that the two parts cannot arrive as one chunk.
  ASSERT_TRUE(zelto_test::run_until([&] { return raw.peer_closed(0); }, 3000));
  raw.write(0, std::string(",\"token\":\"t\"}"));
  ASSERT_TRUE(wait_results(1, 3000));
  EXPECT_FALSE(results_[0].ok);
  EXPECT_EQ(results_[0].uid, 0u);
  zelto_test::run_for(30);
  EXPECT_EQ(results_.size(), 1u);
}

TEST_F(GetUidTest, RefusedConnectionFailsWithoutServerAddress) {
  // A port that is bound but not listening refuses connections and cannot be taken by another
  // process in the meantime.
  settings_.account_port = grid_.port(3);  // bound, not listening
  lookup("frank");
  ASSERT_TRUE(wait_results(1));
  EXPECT_FALSE(results_[0].ok);
  auto sum = reported("getuid");
  ASSERT_EQ(sum.size(), 1u);
  // Empty because no connection was made, in contrast to the silent service, where the address is
  // known.
  EXPECT_EQ(sum[0]->text("ip"), "");
}

TEST_F(GetUidTest, TwoLookupsAtOnceEachGetTheirOwnResult) {
  lookup("gina", 400);
  lookup("hank", 400);
  ASSERT_TRUE(wait_results(2));
  // Each lookup has its own timer; after both have expired there must still be two results and not
  // four.
  zelto_test::run_for(500);  // past both time-outs
  ASSERT_EQ(results_.size(), 2u);
  std::map<std::string, uint32_t> by_account;
  for (const Result& r : results_) {
    EXPECT_TRUE(r.ok);
    by_account[r.account] = r.uid;
  }
  // Two different keys show that neither account was reported twice; the uids are then checked
  // against the registry for each name.
  ASSERT_EQ(by_account.size(), 2u);
  EXPECT_EQ(by_account["gina"], server_.registry().lookup("vid-1", "gina"));
  EXPECT_EQ(by_account["hank"], server_.registry().lookup("vid-1", "hank"));
  EXPECT_NE(by_account["gina"], by_account["hank"]);
  EXPECT_EQ(server_.connection_count(), 2u);
}

TEST_F(GetUidTest, OverlongRequestIsNotSent) {
  // The account alone is as long as the limit, so the headers and the rest of the body push the
  // request over it.
  const std::string account(conn_linkd::kUidRequestMax, 'z');
  lookup(account);
  // Even this failure, known without any network traffic, must be delivered later and not from
  // inside getUID.
  EXPECT_TRUE(results_.empty());
  ASSERT_TRUE(wait_results(1, 1000));
  EXPECT_FALSE(results_[0].ok);
  EXPECT_EQ(results_[0].account, account);
  EXPECT_EQ(logged("[ conn ] getUID request too long"), 1u);
  zelto_test::run_for(30);
  // The pause before this gives a connection time to show up, so 0 means that none was opened.
  EXPECT_EQ(server_.connection_count(), 0u);

  // The longest request that fits is still sent.
  results_.clear();
  // Measured with an empty account, whose 39-byte body needs two digits in Content-Length. A body
  // of 1000 bytes would need four, so the first guess for n would be two bytes too long and the
  // loop below would take two off.
  const size_t overhead = conn_linkd::build_uid_request(settings_.account_host, "vid-1", "").size();
  // Content-Length gains digits as the body grows; find the account size that fills it exactly.
  size_t n = conn_linkd::kUidRequestMax - overhead;
  while (conn_linkd::build_uid_request(settings_.account_host, "vid-1", std::string(n, 'y')).size() >
         conn_linkd::kUidRequestMax)
    --n;
  lookup(std::string(n, 'y'));
  ASSERT_TRUE(wait_results(1));
  EXPECT_TRUE(results_[0].ok);
  ASSERT_EQ(server_.requests().size(), 1u);
  // Proves that the limit is inclusive: a request of exactly this size goes out whole.
  EXPECT_EQ(server_.requests()[0].raw().size(), conn_linkd::kUidRequestMax);
}

// The caller may destroy the connector from inside its result; the answer
// step still closes the stream without touching the connector.
TEST_F(GetUidTest, DestroyInsideTheResult) {
  int calls = 0;
  conn().getUID("vid-1", "jill", 400, [&](bool ok, uint32_t, std::string) {
    ++calls;
    EXPECT_TRUE(ok);
    // Destroys the connector while its own callback is running, so the code that called it must
    // not use the object after the return.
    destroy_conn();
  });
  ASSERT_TRUE(zelto_test::run_until([&] { return calls == 1; }, 3000));
  ASSERT_TRUE(zelto_test::run_until([&] { return server_.open_connections() == 0; }, 2000));
  // The lookup's timer was set for 400 ms. It must neither fire into the destroyed connector nor
  // call back a second time.
  zelto_test::run_for(500);  // past the time-out
  EXPECT_EQ(calls, 1);
}

TEST_F(GetUidTest, DestroyedConnectorDeliversNothing) {
  server_.set_fault(Fault::kNeverAnswer);
  lookup("ivy", 100);
  ASSERT_TRUE(zelto_test::run_until([&] { return server_.request_count() == 1; }, 2000));
  destroy_conn();
  // Its socket goes with it: this server never answers nor closes.
  EXPECT_TRUE(zelto_test::run_until([&] { return server_.open_connections() == 0; }, 2000));
  zelto_test::run_for(200);
  EXPECT_TRUE(results_.empty());
}

}  // namespace
}  // namespace link_test
