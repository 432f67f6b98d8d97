// The development account service over real sockets: uid and token answers, kept-alive
// connections, each fault it can play, malformed requests, stop and teardown.
#include "accountserver/account_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <uv.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "testsupport/loop_harness.h"

namespace {

using zelto_accountserver::AccountServer;
using zelto_accountserver::Fault;

std::function<bool(const std::string&)> at_least(size_t n) {
  return [n](const std::string& got) { return got.size() >= n; };
}

struct Exchange {
  bool connected = false;
  std::string received;
  bool closed_by_server = false;
};

// Blocking client on its own thread: sends `request`, then reads until the
// server closes, `enough` holds, or silence_ms of silence.
Exchange talk(const std::string& ip, uint16_t port, const std::string& request,
              const std::function<bool(const std::string&)>& enough, int silence_ms = 2000) {
  Exchange ex;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{silence_ms / 1000, (silence_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    ex.connected = true;
    if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    while (!enough(ex.received)) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n == 0) {
        ex.closed_by_server = true;
        break;
      }
      if (n < 0) {
        ex.closed_by_server = errno == ECONNRESET;
        break;
      }
      ex.received.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return ex;
}

size_t response_size(const std::string& text);

// Reads until one whole response (head and Content-Length bytes) is in.
bool one_response(const std::string& got) {
  const size_t n = response_size(got);
  return n > 0 && got.size() >= n;
}

// Runs the exchange on a thread while the test thread drives the loop.
Exchange run_exchange(const AccountServer& server, const std::string& request,
                      const std::function<bool(const std::string&)>& enough = one_response) {
  Exchange ex;
  std::atomic<bool> done{false};
  std::thread t([&] {
    ex = talk(server.ip(), server.port(), request, enough);
    done = true;
  });
  EXPECT_TRUE(zelto_test::run_until([&] { return done.load(); }, 5000));
  t.join();
  return ex;
}

std::string lookup_request(const std::string& vkey, const std::string& account) {
  const std::string body =
      "{\"vkey\":\"" + vkey + "\",\"account\":\"" + account + "\",\"sign\":\"\"}";
  return "POST /mock/authenticate HTTP/1.1\r\nHost: acct\r\nContent-Length: " +
         std::to_string(body.size()) + " \r\n\r\n" + body;
}

// Size of a complete response: head plus Content-Length.
size_t response_size(const std::string& text) {
  size_t end = text.find("\r\n\r\n");
  size_t cl = text.find("Content-Length: ");
  if (end == std::string::npos || cl == std::string::npos) return 0;
  return end + 4 + std::stoul(text.substr(cl + 16));
}

std::string body_of(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

class AccountServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(server_.start("127.0.0.1", 0), 0); }
  AccountServer server_;
};

TEST_F(AccountServerTest, ListensOnEphemeralPort) {
  EXPECT_NE(server_.port(), 0);
  EXPECT_EQ(server_.ip(), "127.0.0.1");
  AccountServer second;
  EXPECT_EQ(second.start("127.0.0.1", server_.port()), UV_EADDRINUSE);
  EXPECT_NE(second.start("not an ip", 0), 0);
  EXPECT_EQ(server_.start("127.0.0.1", 0), UV_EALREADY);
}

TEST_F(AccountServerTest, AnswersUidThenTokenAndKeepsUidsStable) {
  Exchange a = run_exchange(server_, lookup_request("v1", "alice"));
  ASSERT_TRUE(a.connected);
  ASSERT_EQ(a.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a.received;
  const std::string body = body_of(a.received);
  EXPECT_EQ(body.rfind("{\"uid\":", 0), 0u) << body;
  const size_t token = body.find(",\"token\":\"");
  ASSERT_NE(token, std::string::npos);
  const uint32_t uid = static_cast<uint32_t>(std::stoul(body.substr(7, token - 7)));
  EXPECT_EQ(uid, server_.registry().lookup("v1", "alice"));
  EXPECT_EQ(response_size(a.received), a.received.size());

  Exchange b = run_exchange(server_, lookup_request("v1", "bob"));
  Exchange a2 = run_exchange(server_, lookup_request("v1", "alice"));
  EXPECT_NE(body_of(b.received), body);
  EXPECT_EQ(body_of(a2.received), body);
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_EQ(server_.connection_count(), 3u);
  ASSERT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(server_.requests()[0].raw(), lookup_request("v1", "alice"));
}

// A long-running service keeps the latest 1024 requests, oldest first: the
// oldest leave as new ones come, and every request is still answered.
TEST_F(AccountServerTest, KeepsTheLatest1024RequestsOldestFirst) {
  constexpr int kSent = 1030;
  std::string many;
  for (int i = 0; i < kSent; ++i) many += lookup_request("v", "a" + std::to_string(i));
  Exchange ex = run_exchange(server_, many, [](const std::string& got) {
    int answers = 0;
    for (size_t at = got.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = got.find("HTTP/1.1 200 OK", at + 1))
      ++answers;
    return answers == kSent && got.back() == '}';
  });
  EXPECT_FALSE(ex.closed_by_server);
  EXPECT_EQ(server_.request_count(), static_cast<size_t>(kSent));
  const std::vector<zelto_accountserver::HttpRequest> kept = server_.requests();
  ASSERT_EQ(kept.size(), 1024u);
  EXPECT_EQ(kept.front().raw(), lookup_request("v", "a6"));
  EXPECT_EQ(kept.back().raw(), lookup_request("v", "a" + std::to_string(kSent - 1)));
}

TEST_F(AccountServerTest, KeepAliveAnswersSeveralRequestsOnOneConnection) {
  const std::string two = lookup_request("v", "a") + lookup_request("v", "b");
  Exchange ex;
  std::atomic<bool> done{false};
  std::thread t([&] {
    ex = talk(server_.ip(), server_.port(), two, [](const std::string& got) {
      size_t second = got.find("HTTP/1.1 200", 1);
      return second != std::string::npos && body_of(got.substr(second)).find('}') != std::string::npos;
    });
    done = true;
  });
  ASSERT_TRUE(zelto_test::run_until([&] { return done.load(); }, 5000));
  t.join();
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(server_.connection_count(), 1u);
  const size_t first_end = response_size(ex.received);
  ASSERT_GT(first_end, 0u);
  EXPECT_EQ(first_end + response_size(ex.received.substr(first_end)), ex.received.size());
}

TEST_F(AccountServerTest, CloseAtOnce) {
  server_.set_fault(Fault::kCloseAtOnce);
  Exchange ex = run_exchange(server_, lookup_request("v", "a"));
  EXPECT_TRUE(ex.connected);
  EXPECT_TRUE(ex.closed_by_server);
  EXPECT_EQ(ex.received, "");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(server_.connection_count(), 1u);
}

TEST_F(AccountServerTest, Answer500WithoutMarkers) {
  server_.set_fault(Fault::kAnswer500);
  Exchange ex = run_exchange(server_, lookup_request("v", "a"));
  ASSERT_EQ(ex.received.rfind("HTTP/1.1 500 ", 0), 0u) << ex.received;
  EXPECT_EQ(response_size(ex.received), ex.received.size());
  EXPECT_EQ(ex.received.find("{\"uid\":"), std::string::npos);
  EXPECT_EQ(ex.received.find(",\"token\":"), std::string::npos);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(AccountServerTest, NeverAnswerKeepsConnectionOpen) {
  server_.set_fault(Fault::kNeverAnswer);
  std::atomic<bool> done{false};
  Exchange ex;
  std::thread t([&] {
    ex = talk(server_.ip(), server_.port(), lookup_request("v", "a"), at_least(1), 300);
    done = true;
  });
  ASSERT_TRUE(zelto_test::run_until([&] { return server_.request_count() == 1; }, 3000));
  EXPECT_EQ(server_.open_connections(), 1u);
  ASSERT_TRUE(zelto_test::run_until([&] { return done.load(); }, 5000));
  t.join();
  EXPECT_EQ(ex.received, "");
  EXPECT_FALSE(ex.closed_by_server);
  ASSERT_TRUE(zelto_test::run_until([&] { return server_.open_connections() == 0; }, 2000));
}

TEST_F(AccountServerTest, CannedAnswerIsSentVerbatim) {
  const std::string canned = "HTTP/1.1 200 OK\r\n\r\n{\"uid\": 777,\"token\":\"t\"}";
  server_.set_canned_answer(canned);
  Exchange ex = run_exchange(server_, lookup_request("v", "a"), at_least(canned.size()));
  EXPECT_EQ(ex.received, canned);
}

TEST_F(AccountServerTest, MalformedRequestGets400AndClose) {
  // Reads until the server closes.
  Exchange ex = run_exchange(server_, "NONSENSE\r\n\r\n", [](const std::string&) { return false; });
  EXPECT_EQ(ex.received.rfind("HTTP/1.1 400 ", 0), 0u) << ex.received;
  EXPECT_TRUE(ex.closed_by_server);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(AccountServerTest, StopClosesListenerAndConnections) {
  server_.set_fault(Fault::kNeverAnswer);
  std::atomic<bool> done{false};
  Exchange ex;
  std::thread t([&] {
    ex = talk(server_.ip(), server_.port(), lookup_request("v", "a"), at_least(1));
    done = true;
  });
  ASSERT_TRUE(zelto_test::run_until([&] { return server_.request_count() == 1; }, 3000));
  server_.stop();
  ASSERT_TRUE(zelto_test::run_until([&] { return done.load(); }, 3000));
  t.join();
  EXPECT_TRUE(ex.closed_by_server);
  EXPECT_EQ(server_.open_connections(), 0u);
  Exchange after = run_exchange(server_, lookup_request("v", "a"), at_least(1));
  EXPECT_FALSE(after.connected);
}

// A client that sends several requests and goes away at once: answering
// the later ones writes into a reset connection, which must only close it.
TEST(AccountServerLifetime, ClientGoneBeforeItsAnswers) {
  std::signal(SIGPIPE, SIG_DFL);  // not whatever the test runner passed down
  AccountServer server;
  ASSERT_EQ(server.start("127.0.0.1", 0), 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::string requests;
  for (int i = 0; i < 4; ++i) requests += lookup_request("v", "a" + std::to_string(i));
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  ::close(fd);
  ASSERT_TRUE(zelto_test::run_until(
      [&] { return server.connection_count() == 1 && server.open_connections() == 0; }, 3000));
  EXPECT_GE(server.request_count(), 1u);
  // Still serving.
  Exchange ex = run_exchange(server, lookup_request("v", "b"));
  EXPECT_EQ(ex.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ex.received;
}

TEST(AccountServerLifetime, DestroyWithOpenConnection) {
  auto* server = new AccountServer();
  ASSERT_EQ(server->start("127.0.0.1", 0), 0);
  server->set_fault(Fault::kNeverAnswer);
  const uint16_t port = server->port();
  std::atomic<bool> done{false};
  Exchange ex;
  std::thread t([&] {
    ex = talk("127.0.0.1", port, lookup_request("v", "a"), at_least(1));
    done = true;
  });
  ASSERT_TRUE(zelto_test::run_until([&] { return server->request_count() == 1; }, 3000));
  delete server;
  ASSERT_TRUE(zelto_test::run_until([&] { return done.load(); }, 3000));
  t.join();
  EXPECT_TRUE(ex.closed_by_server);
  zelto_test::run_for(20);  // lets the close callbacks free the records
}

}  // namespace
