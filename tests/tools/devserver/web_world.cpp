// The web view's test world: the server and view on ephemeral ports, engines that
// log in to it and record what they see, and a blocking HTTP client off the loop thread.
#include "web_world.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>

#include "log/zelto_log.h"
#include "testsupport/loop_harness.h"


namespace zelto_webtest {

// Matches the whole text exactly. Entries are never removed here, so waiting for something that
// has already happened succeeds at once.
bool Seen::has(const std::string& e) const {
  for (const auto& x : events)
    if (x == e) return true;
  return false;
}
// The tests wait for these exact texts, so changing a format here breaks them. The uid isn't known
// beforehand, which is why login() looks only for the "login " prefix.
void Seen::onLoginSuccess(uint32_t uid, uint32_t) { events.push_back("login " + std::to_string(uid)); }
void Seen::onChannelJoined(std::string ch) { events.push_back("joined " + ch); }
void Seen::onMessageChannelReceive(std::string ch, std::string from, uint32_t, std::string m) {
  events.push_back("channel " + ch + " " + from + " " + m);
}
void Seen::onMessageInstantReceive(std::string from, uint32_t, std::string m) {
  events.push_back("instant " + from + " " + m);
}
// Recorded by the invited side, with the inviter's name.
void Seen::onInviteReceived(std::string ch, std::string from, uint32_t) {
  events.push_back("invited " + ch + " " + from);
}
// Recorded by the inviter, with the invited name: for alice calling bob it reads "invite arrived
// call bob".
void Seen::onInviteReceivedByPeer(std::string ch, std::string to, uint32_t) {
  events.push_back("invite arrived " + ch + " " + to);
}

// A body that isn't JSON gives a discarded value and no exception from the parser.
nlohmann::json HttpReply::json() const {
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

namespace {
// Whether in holds one whole answer that keeps its connection open (whose
// end is then its length, not the server closing).
bool kept_answer_complete(const std::string& in, bool head_request) {
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = in.substr(0, end);
  // Without keep-alive the server's close marks the end, and an event stream has no length at all,
  // so in both cases the caller goes on reading.
  if (head.find("\r\nConnection: keep-alive") == std::string::npos ||
      head.find("text/event-stream") != std::string::npos)
    return false;
  const size_t cl = head.find("\r\nContent-Length: ");
  if (cl == std::string::npos) return false;
  // 18 is the length of "\r\nContent-Length: ", so the number is read from just behind it.
  const size_t length = std::strtoul(head.c_str() + cl + 18, nullptr, 10);
  // With the blank line found at 100 and a length of 20, the answer is whole at 124 bytes. A HEAD
  // answer is whole at its blank line, whatever length it announces.
  return head_request || in.size() >= end + 4 + length;
}
}  // namespace

// Blocks the calling thread, so it must not run on the loop thread, which has to serve the other
// end. Failures give a default reply and no exception.
HttpReply exchange(uint16_t port, const std::string& request, uint32_t timeout_ms,
                   const std::string& until, std::atomic<bool>* sent) {
  HttpReply r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return r;
  // The time-out applies to each send or recv call and not to the whole exchange. 1500 ms becomes
  // 1 s and 500000 µs.
  timeval tv{static_cast<time_t>(timeout_ms / 1000), static_cast<suseconds_t>(timeout_ms % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string in;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    // A huge request may be cut off by the answer; what was answered counts.
    size_t off = 0;
    while (off < request.size()) {
      ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Set after the connect and the send loop, even when the send was cut short.
    if (sent) *sent = true;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (!until.empty() && in.find(until) != std::string::npos) break;
      if (until.empty() && kept_answer_complete(in, request.rfind("HEAD ", 0) == 0)) break;
    }
  }
  ::close(fd);
  const size_t end = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  // The status starts at offset 9, right behind "HTTP/1.1 ".
  r.status = std::atoi(in.c_str() + 9);
  r.head = in.substr(0, end);
  r.body = in.substr(end + 4);
  return r;
}

HttpReply http_raw(uint16_t port, const std::string& request, uint32_t timeout_ms,
                   const std::string& until) {
  // The exchange runs on a second thread while this one drives the loop, so the test and the
  // server can share a thread. The references stay valid because get() waits for the task.
  auto f = std::async(std::launch::async,
                      [&] { return exchange(port, request, timeout_ms, until, nullptr); });
  zelto_test::run_until(
      [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      timeout_ms + 1000);
  return f.get();  // the socket's own time-outs bound this too
}

HttpReply http_get(uint16_t port, const std::string& target) {
  // Asking for a close lets the end of the connection mark the end of the answer.
  return http_raw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

WebWorld::WebWorld(zelto_monitor::HttpLimits limits) {
  zelto_log::set_nolog(true);  // the engines' lines are not what these tests read
  // The callback keeps this, so the world has to stay at one address.
  server = std::make_unique<zelto_devserver::DevServer>(
      [this](const std::string& l) { lines.push_back(l); });
  zelto_devserver::Options o;
  // Port 0 lets the system choose free ports. They can be read from the server only after start().
  o.link = {"127.0.0.1", 0};
  o.account = {"127.0.0.1", 0};
  o.report = {"127.0.0.1", 0};
  o.http_at = {"127.0.0.1", 0};
  std::string error;
  // EXPECT and not ASSERT, as gtest's fatal checks can't be used in a constructor.
  EXPECT_TRUE(server->start(o, &error)) << error;
  zelto_monitor::WebOptions w = zelto_monitor::web_options(o);
  w.limits = limits;
  web = std::make_unique<zelto_monitor::WebView>(*server, w);
  EXPECT_EQ(web->start(), 0);
}

WebWorld::~WebWorld() {
  // The engines go first, while their server still runs, and then the view, which was built on
  // *server. The loop gets a short run afterwards, and the log switch is set back for later tests.
  clients.clear();
  web.reset();
  server->stop();
  zelto_test::run_for(20);
  zelto_log::set_nolog(false);
}

zelto::Settings WebWorld::settings() const {
  zelto::Settings s = zelto::Settings::defaults();
  const uint16_t link = server->link_endpoint().port;
  s.linkd_host = "127.0.0.1";
  // Every fallback address and port leads to the same local server, so an engine trying
  // alternatives can't leave this machine.
  s.linkd_builtin_ips = {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"};
  s.linkd_port = link;
  s.linkd_alt_ports = {link, link};
  s.account_host = "127.0.0.1";
  s.account_port = server->account_endpoint().port;
  s.report_host = "127.0.0.1";
  s.report_port = server->report_endpoint().port;
  s.report_flush_delay_ms = 50;  // report batches go out this soon
  s.report_startup_ms = 20;
  return s;
}

WebClient& WebWorld::login(const std::string& account) {
  clients.push_back(std::make_unique<WebClient>());
  WebClient& c = *clients.back();
  c.account = account;
  // The engine is given the address of c.seen, which stays fixed because the client lives behind a
  // unique_ptr.
  c.engine = std::make_unique<InterfaceLinkD>(&c.seen, settings());
  c->user_login(kVid, account, kToken, 0, "dev-" + account);
  // Runs the loop until the first recorded event is the login, so callers get a client that is
  // ready for use.
  EXPECT_TRUE(zelto_test::run_until(
      [&] { return !c.seen.events.empty() && c.seen.events[0].rfind("login ", 0) == 0; }, 10000))
      << account << " did not log in";
  return c;
}

bool WebWorld::wait(WebClient& c, const std::string& e, uint32_t timeout_ms) {
  return zelto_test::run_until([&] { return c.seen.has(e); }, timeout_ms);
}

}  // namespace zelto_webtest
