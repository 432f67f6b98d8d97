// Name resolution on the loop: exactly one answer per call, in the resolver's order,
// on success, failure, refused start or time-out; late answers only log.
#include "mynetlib/resolver.h"

#include <gtest/gtest.h>
#include <uv.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/net_test_util.h"
#include "testsupport/loop_harness.h"

namespace {

using zelto_test::run_for;
using zelto_test::run_until;

struct Answers {
  struct One {
    int32_t status;
    std::string text;
    std::vector<std::string> addresses;
  };
  std::vector<One> got;
};

// The lambda shares ownership of the record, so a callback that outlives the test body still has
// somewhere to write. It appends instead of overwriting, which lets a test spot a duplicate answer
// through got.size().
mynet::ResolveCallback recorder(const std::shared_ptr<Answers>& answers) {
  return [answers](int32_t status, std::string text, std::vector<std::string> addresses) {
    answers->got.push_back({status, std::move(text), std::move(addresses)});
  };
}

class ResolverTest : public ::testing::Test {
 protected:
  zelto_test::LogCapture log_;
  std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
};

TEST_F(ResolverTest, EmptyHostReturnsMinusOneAndNeverCallsBack) {
  net_test::ScriptedResolver resolver;
  EXPECT_EQ(mynet::resolve_hostname("", recorder(answers_), 20), -1);
  EXPECT_TRUE(log_.contains("[ net  ] resolve_hostname : \"\" "));
  // Three times the 20 ms limit: a time-out armed for the empty host would have fired by now and
  // left an answer.
  run_for(60);
  EXPECT_TRUE(answers_->got.empty());
  EXPECT_EQ(resolver.total_calls(), 0);
}

TEST_F(ResolverTest, LocalhostResolvesOnceBeforeTheTimeout) {
  EXPECT_EQ(mynet::resolve_hostname("localhost", recorder(answers_), 300), 0);
  EXPECT_TRUE(log_.contains("[ net  ] resolve_hostname : \"localhost\" "));
  ASSERT_TRUE(run_until([&] { return !answers_->got.empty(); }));
  ASSERT_EQ(answers_->got.size(), 1u);
  EXPECT_EQ(answers_->got[0].status, 0);
  EXPECT_EQ(answers_->got[0].text, "");
  ASSERT_FALSE(answers_->got[0].addresses.empty());
  EXPECT_EQ(answers_->got[0].addresses[0], "127.0.0.1");
  EXPECT_TRUE(log_.contains("[ net  ] uv_on_getaddrinfo_done2 status: localhost 0"));
  // Together with the time already spent, 350 ms passes the 300 ms limit, so a time-out that
  // ignored the earlier answer would add a second entry.
  run_for(350);  // the time-out task only frees the request
  EXPECT_EQ(answers_->got.size(), 1u);
  EXPECT_FALSE(log_.contains("getaddrinfo timeout"));
}

TEST_F(ResolverTest, EveryAddressComesInTheResolverOrder) {
  net_test::ScriptedResolver resolver;
  net_test::Answer three;
  // Unsorted on purpose of the check: sorting the list anywhere on the way would break the
  // comparison below.
  three.addresses = {"127.0.0.3", "127.0.0.1", "127.0.0.2"};
  resolver.script("three.test", three);
  EXPECT_EQ(mynet::resolve_hostname("three.test", recorder(answers_), 1000), 0);
  ASSERT_TRUE(run_until([&] { return !answers_->got.empty(); }));
  run_for(20);
  ASSERT_EQ(answers_->got.size(), 1u);
  EXPECT_EQ(answers_->got[0].status, 0);
  EXPECT_EQ(answers_->got[0].text, "");
  EXPECT_EQ(answers_->got[0].addresses,
            (std::vector<std::string>{"127.0.0.3", "127.0.0.1", "127.0.0.2"}));
}

TEST_F(ResolverTest, TimeoutAnswersOnceAndTheLateAnswerOnlyLogs) {
  net_test::ScriptedResolver resolver;
  net_test::Answer slow;
  // The answer comes about 210 ms after the 40 ms time-out, so the request must outlive its own
  // time-out for the late answer to find it.
  slow.delay_ms = 250;
  slow.real = true;  // "localhost" for real, once the delay is over
  resolver.script("localhost", slow);
  EXPECT_EQ(mynet::resolve_hostname("localhost", recorder(answers_), 40), 0);
  ASSERT_TRUE(run_until([&] { return !answers_->got.empty(); }));
  ASSERT_EQ(answers_->got.size(), 1u);
  EXPECT_EQ(answers_->got[0].status, -1);
  EXPECT_EQ(answers_->got[0].text, "timeout");
  EXPECT_TRUE(answers_->got[0].addresses.empty());
  EXPECT_TRUE(log_.contains("[ net  ] getaddrinfo timeout: localhost "));
  ASSERT_TRUE(run_until(
      [&] { return log_.contains("[ net  ] uv_on_getaddrinfo_done2 already timeout: localhost"); }));
  EXPECT_TRUE(log_.contains("[ net  ] uv_on_getaddrinfo_done2 status: localhost 0"));
  run_for(20);
  EXPECT_EQ(answers_->got.size(), 1u);
}

TEST_F(ResolverTest, FailedResolutionGivesStatusAndStrerrorText) {
  net_test::ScriptedResolver resolver;
  net_test::Answer fails;
  fails.status = UV_EAI_NONAME;
  resolver.script("nowhere.test", fails);
  EXPECT_EQ(mynet::resolve_hostname("nowhere.test", recorder(answers_), 200), 0);
  ASSERT_TRUE(run_until([&] { return !answers_->got.empty(); }));
  EXPECT_EQ(answers_->got[0].status, UV_EAI_NONAME);
  // A failed lookup carries the uv_strerror message, while a refused start carries the short error
  // name, such as "EINVAL".
  EXPECT_EQ(answers_->got[0].text, uv_strerror(UV_EAI_NONAME));
  EXPECT_TRUE(answers_->got[0].addresses.empty());
  run_for(250);
  EXPECT_EQ(answers_->got.size(), 1u);
}

TEST_F(ResolverTest, RefusedStartAnswersBeforeReturningAndOnlyOnce) {
  net_test::ScriptedResolver resolver;
  net_test::Answer refuse;
  refuse.refuse = true;
  refuse.refuse_code = UV_EINVAL;
  resolver.script("refused.test", refuse);
  EXPECT_EQ(mynet::resolve_hostname("refused.test", recorder(answers_), 30), UV_EINVAL);
  // The loop has not turned since the call, so the callback ran inside resolve_hostname. A caller
  // must have its state ready before calling.
  ASSERT_EQ(answers_->got.size(), 1u);  // already called back
  EXPECT_EQ(answers_->got[0].status, UV_EINVAL);
  EXPECT_EQ(answers_->got[0].text, "EINVAL");
  EXPECT_TRUE(answers_->got[0].addresses.empty());
  // The literal -22 is UV_EINVAL where libuv uses negated errno values, as on Linux.
  EXPECT_TRUE(log_.contains("[ net  ] getaddrinfo error: refused.test -22 EINVAL "));
  run_for(80);  // the time-out task frees the request without a second answer
  EXPECT_EQ(answers_->got.size(), 1u);
  EXPECT_FALSE(log_.contains("getaddrinfo timeout"));
}

TEST_F(ResolverTest, ManyConcurrentResolutionsEachAnswerOnce) {
  net_test::ScriptedResolver resolver;
  net_test::Answer fast;
  fast.addresses = {"127.0.0.1"};
  resolver.script("fast.test", fast);
  net_test::Answer slow;
  // Wide margins on both sides: a fast answer is only late when the thread
  // stalls between arming the time-out and starting the lookup, which a
  // loaded machine does for tens of milliseconds.
  slow.delay_ms = 1000;
  slow.addresses = {"127.0.0.1"};
  resolver.script("slow.test", slow);
  for (int i = 0; i < 20; ++i) {
    // Odd i takes the fast name and even i the slow one, ten of each; 1000 ms against a 500 ms
    // limit makes the slow ones time out.
    mynet::resolve_hostname(i % 2 ? "fast.test" : "slow.test", recorder(answers_), 500);
  }
  ASSERT_TRUE(run_until([&] { return answers_->got.size() == 20; }));
  // Twenty answers are in after the time-outs, but the slow lookups are still running. Waiting for
  // their ten late log lines also means that a wrongly delivered late success would raise ok above
  // 10.
  ASSERT_TRUE(run_until([&] { return log_.count("already timeout: slow.test") == 10; }));
  int ok = 0, timed_out = 0;
  for (const auto& one : answers_->got) {
    if (one.status == 0) ++ok;
    if (one.status == -1) ++timed_out;
  }
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(timed_out, 10);
}

}  // namespace

namespace {

// Both families come back, each as its own text, in the resolver's order: a
// resolution asking for IPv4 alone would drop the IPv6 answers.
TEST_F(ResolverTest, AnswersOfBothFamiliesComeInTheResolverOrder) {
  net_test::ScriptedResolver resolver;
  net_test::Answer mixed;
  mixed.addresses = {"::1", "127.0.0.1", "2001:db8::7"};
  resolver.script("mixed.test", mixed);
  EXPECT_EQ(mynet::resolve_hostname("mixed.test", recorder(answers_), 1000), 0);
  ASSERT_TRUE(run_until([&] { return !answers_->got.empty(); }));
  ASSERT_EQ(answers_->got.size(), 1u);
  EXPECT_EQ(answers_->got[0].status, 0);
  EXPECT_EQ(answers_->got[0].addresses,
            (std::vector<std::string>{"::1", "127.0.0.1", "2001:db8::7"}));
}

// For real, through the system resolver: the hints ask for both families,
// so an IPv6 literal resolves to itself (an IPv4-only ask fails it).
TEST_F(ResolverTest, AnIpv6LiteralResolvesToItself) {
  EXPECT_EQ(mynet::resolve_hostname("::1", recorder(answers_), 3000), 0);
  ASSERT_TRUE(run_until([&] { return !answers_->got.empty(); }, 4000));
  ASSERT_EQ(answers_->got.size(), 1u);
  EXPECT_EQ(answers_->got[0].status, 0) << answers_->got[0].text;
  EXPECT_EQ(answers_->got[0].addresses, (std::vector<std::string>{"::1"}));
}

}  // namespace
