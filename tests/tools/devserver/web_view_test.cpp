// The development server's web view: its request reader, and its monitoring
// API and event stream against a live server with real engines on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "devserver/monitor/http_server.h"
#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "testsupport/loop_harness.h"
#include "web_world.h"

namespace zm = zelto_monitor;
using nlohmann::json;
using zelto_webtest::http_get;
using zelto_webtest::http_raw;
using zelto_webtest::WebWorld;

namespace {

// ---- the request reader ------------------------------------------------------

struct HeadRow {
  const char* head;
  int status;  // 0: accepted
  // Compared only when status is 0, so the refused rows leave it as "".
  const char* path;
};

// Names a row by its request line, in test listings.
void PrintTo(const HeadRow& row, std::ostream* os) {
  // A head without a CR makes find return npos, and min then cuts the name at 40 characters.
  // "hello\r\n\r\n" is listed as "hello".
  const std::string head = row.head;
  *os << head.substr(0, std::min<size_t>(head.find('\r'), 40));
}

class RequestHead : public ::testing::TestWithParam<HeadRow> {};

// Runs one row through the parser on its own, with no server or socket. A refusal must also fill
// why, while an accepted row is checked for its decoded path, with the query string left off.
TEST_P(RequestHead, AcceptsOrNamesTheError) {
  zm::HttpRequest r;
  std::string why;
  // Every row gets the same 64 here. Only the last row, with its long run of a's, expects 414.
  const int status = zm::parse_request_head(GetParam().head, 64, &r, &why);
  EXPECT_EQ(status, GetParam().status) << GetParam().head << " -> " << why;
  if (status == 0)
    EXPECT_EQ(r.path, GetParam().path);
  else
    EXPECT_FALSE(why.empty());
}

// The rows pin the order of decoding and checking. %2E becomes a dot before the path is judged, so
// "/app%2Ejs" is accepted as "/app.js" while "/%2e%2e/" is refused just like "/../". Encoded
// slashes, backslashes and NUL bytes are refused as well, and a declared body gives 413 on a GET.
INSTANTIATE_TEST_SUITE_P(
    Heads, RequestHead,
    ::testing::Values(
        HeadRow{"GET /api/events?since=4 HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/api/events"},
        HeadRow{"HEAD /app%2Ejs HTTP/1.0\r\n\r\n", 0, "/app.js"},
        HeadRow{"GET /../etc/passwd HTTP/1.1\r\n\r\n", 400, ""},
        HeadRow{"GET /%2e%2e/%2E%2E/etc/passwd HTTP/1.1\r\n\r\n", 400, ""},
        HeadRow{"GET /vendor/..%2f..%2fx HTTP/1.1\r\n\r\n", 400, ""},
        HeadRow{"GET /a%5c..%5cb HTTP/1.1\r\n\r\n", 400, ""},
        HeadRow{"GET /a%00b HTTP/1.1\r\n\r\n", 400, ""},
        HeadRow{"GET /a%zz HTTP/1.1\r\n\r\n", 400, ""},
        HeadRow{"GET /a% HTTP/1.1\r\n\r\n", 400, ""},
        HeadRow{"GET http://evil/ HTTP/1.1\r\n\r\n", 400, ""},
        HeadRow{"GET / HTTP/2.0\r\n\r\n", 505, ""},
        HeadRow{"GET /  HTTP/1.1\r\n\r\n", 400, ""},
        HeadRow{"hello\r\n\r\n", 400, ""},
        HeadRow{"POST /api/state HTTP/1.1\r\n\r\n", 405, ""},
        HeadRow{"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 413, ""},
        HeadRow{"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 413, ""},
        HeadRow{"GET / HTTP/1.1\r\nX: a\r\n  folded\r\n\r\n", 400, ""},
        HeadRow{"GET / HTTP/1.1\r\nno colon\r\n\r\n", 400, ""},
        HeadRow{"GET /aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa "
                "HTTP/1.1\r\n\r\n",
                414, ""}));

// ---- the API with real clients ---------------------------------------------------

const json* find(const json& list, const std::string& key, const std::string& value) {
  // Gives the first match as a pointer into list, so the caller must keep list alive and unchanged
  // while using it. The is_string check lets rows hold numbers or null under the key without
  // matching.
  for (const auto& j : list)
    if (j.contains(key) && j[key].is_string() && j[key] == value) return &j;
  return nullptr;
}

// An event of kind from `from` whose field key holds value.
const json* event(const json& events, const std::string& kind, const std::string& from,
                  const std::string& key, const std::string& value) {
  // Each event must have kind and from, since const indexing in nlohmann::json requires the key to
  // exist. The third field may be absent: value() then yields "", which matches only an empty
  // value. The result points into events.
  for (const auto& e : events)
    if (e["kind"] == kind && e["from"] == from && e.value(key, "") == value) return &e;
  return nullptr;
}

// Reads an event stream from another thread until needle arrives or time is up.
class StreamReader {
 public:
  // The read starts at once on its own thread, because exchange blocks and the server needs this
  // thread's loop. The task keeps this, so the object has to stay where it was built.
  StreamReader(uint16_t port, std::string needle) {
    done_ = std::async(std::launch::async, [port, needle, this] {
      // The stream never ends by itself: the socket time-out bounds the read.
      return zelto_webtest::exchange(port, "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 8000,
                                     needle, &opened_);
    });
  }
  // Turns true when exchange has finished sending the request, which doesn't yet mean the server
  // has opened the stream. The test below therefore waits on open_streams() instead.
  bool opened() const { return opened_; }
  // Keeps the loop running until the reader is done, as the server can't send anything otherwise.
  // The 10 s wait outlasts the 8 s socket time-out. Call it once only: get() leaves the future
  // empty.
  zelto_webtest::HttpReply get() {
    zelto_test::run_until(
        [&] { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        10000);
    return done_.get();
  }

 private:
  // Declared before done_ so that it is destroyed after it. The destructor of a std::async future
  // waits for its task, so the reader can't write to a flag that is already gone.
  std::atomic<bool> opened_{false};
  std::future<zelto_webtest::HttpReply> done_;
};

// Three engines log in, two of them share a channel, and one message, one instant message and one
// invitation pass between them. The rest reads the same happenings back through each API path, so
// the steps up to the report wait set up everything that the later checks count.
TEST(WebViewApi, ShowsClientsChannelMessagesInvitationAndReports) {
  WebWorld w;
  const uint16_t port = w.http_port();
  StreamReader stream(port, "hello hall");
  // The stream must be open before anything happens, because it asks for no replay and is expected
  // to carry the channel message live.
  ASSERT_TRUE(zelto_test::run_until([&] { return w.web->http().open_streams() == 1; }, 5000));

  // These references stay good while more clients log in: the world holds its clients by
  // unique_ptr, so a growing vector moves the pointers and not the clients.
  auto& alice = w.login("alice");
  auto& bob = w.login("bob");
  w.login("carol");
  alice->channels().user_channel_join("hall");
  bob->channels().user_channel_join("hall");
  // Both joins have to be confirmed before the message goes out, so that bob is a member when it
  // is delivered.
  ASSERT_TRUE(w.wait(alice, "joined hall"));
  ASSERT_TRUE(w.wait(bob, "joined hall"));
  alice->messaging().user_send_channel_msg("hall", "hello hall", "m1", 0);
  ASSERT_TRUE(w.wait(bob, "channel hall alice hello hall"));
  bob->messaging().user_send_instant_msg("alice", 0, "psst", "m2");
  ASSERT_TRUE(w.wait(alice, "instant bob psst"));
  alice->invitations().user_invite_user("call", "bob", 0);
  ASSERT_TRUE(w.wait(bob, "invited call alice"));
  ASSERT_TRUE(w.wait(alice, "invite arrived call bob"));

  // The report server has the login summaries once their batches arrived.
  json reports;
  // Reports arrive in batches after a delay, so the answer is fetched again until it is full. Each
  // try is a whole HTTP request with its own wait inside. The json sits outside the lambda so that
  // a failure can print the last answer.
  ASSERT_TRUE(zelto_test::run_until(
      [&] {
        reports = http_get(port, "/api/reports").json();
        int logins = 0;
        for (const auto& d : reports["durations"]) logins += d["name"] == "login";
        // Three logins stand for alice, bob and carol. Only alice's client entry is waited for,
        // since hers is the only one the checks below read.
        return logins >= 3 && reports["clients"].contains("alice");
      },
      10000))
      << reports.dump(1);
  EXPECT_GE(reports["clients"]["alice"]["batches"].get<int>(), 1);
  EXPECT_GE(reports["clients"]["alice"]["events"].get<int>(), 1);
  EXPECT_GE(reports["names"]["login"].get<int>(), 3);
  EXPECT_GE(reports["names"]["u_login"].get<int>(), 3);
  for (const auto& d : reports["durations"]) {
    EXPECT_TRUE(d["name"] == "login" || d["name"] == "reconnect" || d["name"] == "getuid") << d;
    EXPECT_TRUE(d["ms"].is_number_unsigned()) << d;
  }
  ASSERT_FALSE(reports["per_second"].empty());

  const json clients = http_get(port, "/api/clients").json()["clients"];
  ASSERT_EQ(clients.size(), 3u) << clients.dump(1);
  for (const char* name : {"alice", "bob", "carol"}) {
    const json* c = find(clients, "account", name);
    // A missing row must end the test here, because the lines below dereference the pointer.
    ASSERT_NE(c, nullptr) << name;
    EXPECT_TRUE((*c)["logged_in"].get<bool>());
    EXPECT_GT((*c)["uid"].get<uint32_t>(), 10000u);
    EXPECT_EQ((*c)["vid"], WebWorld::kVid);
    EXPECT_GT((*c)["bytes_in"].get<uint64_t>(), 0u);
    EXPECT_GT((*c)["bytes_out"].get<uint64_t>(), 0u);
    EXPECT_GT((*c)["since"].get<uint64_t>(), 0u);
    EXPECT_FALSE((*c)["last_ping"].is_null()) << *c;  // a login sends a ping at once
    EXPECT_FALSE((*c)["background"].get<bool>());
  }

  json channels = http_get(port, "/api/channels").json()["channels"];
  // Only "hall" is listed: inviting bob to "call" makes no channel, and carol joined none.
  ASSERT_EQ(channels.size(), 1u) << channels.dump(1);
  EXPECT_EQ(channels[0]["name"], "hall");
  std::vector<std::string> members;
  for (const auto& m : channels[0]["members"]) members.push_back(m["account"]);
  // Sorted because the API's member order isn't part of what this test fixes.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"alice", "bob"}));

  // chan, im and inv below point into this json, so it has to live, unchanged, to the end of the
  // test.
  const json events = http_get(port, "/api/events").json()["events"];
  const json* chan = event(events, "channel", "alice", "text", "hello hall");
  ASSERT_NE(chan, nullptr) << events.dump(1);
  EXPECT_EQ((*chan)["channel"], "hall");
  // The event and the channel list must agree on the gid, which lets a reader of the API join the
  // two.
  EXPECT_EQ((*chan)["gid"], channels[0]["gid"]);
  const json* im = event(events, "instant", "bob", "text", "psst");
  ASSERT_NE(im, nullptr);
  EXPECT_EQ((*im)["to"], "alice");
  const json* inv = event(events, "invite", "alice", "step", "invite");
  ASSERT_NE(inv, nullptr);
  EXPECT_EQ((*inv)["to"], "bob");
  EXPECT_EQ((*inv)["channel"], "call");
  // The test makes no call to answer for bob. This ack is recorded as his when the invitation
  // reaches him, and with alice's "invite" step it makes up the two invite events counted further
  // down.
  EXPECT_NE(event(events, "invite", "bob", "step", "ack"), nullptr);
  // Takes row 2 as carol's, so this relies on the order of the clients list. She comes last both
  // by login order and by name.
  EXPECT_NE(event(events, "login", "carol", "text", "uid " + std::to_string(clients[2]["uid"].get<uint32_t>())),
            nullptr);
  // Events are in order, each with the line the text output printed for it.
  for (size_t i = 1; i < events.size(); ++i)
    EXPECT_LT(events[i - 1]["seq"].get<uint64_t>(), events[i]["seq"].get<uint64_t>());
  for (const auto& e : {*chan, *im, *inv}) {
    const std::string line = e["line"];
    // A substring search, since a printed line may hold more than the event's own text. w.lines is
    // filled by the callback that the world hands to the server.
    EXPECT_TRUE(std::any_of(w.lines.begin(), w.lines.end(),
                            [&](const std::string& l) { return l.find(line) != std::string::npos; }))
        << line;
  }
  // since= gives only the newer ones.
  const uint64_t last = events.back()["seq"];
  // The bound is exclusive: asking since the newest number gives an empty list, not that event
  // again.
  EXPECT_TRUE(http_get(port, "/api/events?since=" + std::to_string(last)).json()["events"].empty());

  const json server = http_get(port, "/api/server").json();
  // Counts the three engines' connections. The HTTP request that fetches this number is open too
  // and isn't included.
  EXPECT_EQ(server["connections"]["open"], 3);
  EXPECT_GT(server["frames"].get<uint64_t>(), 0u);
  EXPECT_GT(server["bytes"]["in"].get<uint64_t>(), 0u);
  EXPECT_GT(server["bytes"]["out"].get<uint64_t>(), 0u);
  EXPECT_GE(server["events"]["channel"].get<int>(), 1);
  // At least the "invite" step from alice and the "ack" step from bob.
  EXPECT_GE(server["events"]["invite"].get<int>(), 2);
  EXPECT_EQ(server["addresses"]["http"], "127.0.0.1:" + std::to_string(port));

  // The live stream carried the channel message as it happened.
  const zelto_webtest::HttpReply live = stream.get();
  EXPECT_EQ(live.status, 200);
  EXPECT_NE(live.head.find("text/event-stream"), std::string::npos) << live.head;
  EXPECT_NE(live.body.find("\"text\":\"hello hall\""), std::string::npos) << live.body;
  EXPECT_NE(live.body.find("data: {"), std::string::npos);

  // A page that comes back with since= first gets what it missed, in order.
  const auto replay = http_raw(
      port, "GET /api/stream?since=" + std::to_string((*chan)["seq"].get<uint64_t>() - 1) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      5000, "psst");
  // Since since= is exclusive, one less than the message's number includes it: for seq 12 the
  // request says since=11. Reading stops at "psst", the later of the two, so both positions can be
  // compared.
  const size_t hello_at = replay.body.find("hello hall"), psst_at = replay.body.find("psst");
  ASSERT_NE(hello_at, std::string::npos) << replay.body;
  ASSERT_NE(psst_at, std::string::npos) << replay.body;
  EXPECT_LT(hello_at, psst_at);
  // The id line carries the event's seq, which is what an EventSource later sends back as
  // Last-Event-ID.
  EXPECT_NE(replay.body.find("id: " + std::to_string((*chan)["seq"].get<uint64_t>()) + "\n"),
            std::string::npos);
  // A reconnecting EventSource says where it was with Last-Event-ID.
  const auto resumed = http_raw(port,
                                "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nLast-Event-ID: " +
                                    std::to_string((*im)["seq"].get<uint64_t>() - 1) + "\r\n\r\n",
                                5000, "psst");
  // Resuming from just before the instant message must bring that message but not the channel
  // message, whose seq is lower.
  EXPECT_NE(resumed.body.find("psst"), std::string::npos) << resumed.body;
  EXPECT_EQ(resumed.body.find("hello hall"), std::string::npos) << resumed.body;

  // The login token is nowhere, though every client sent it.
  const std::string state = http_get(port, "/api/state").body;
  // Shows first that the state really holds this session's data. Without that, the missing token
  // below would prove nothing, as an empty body would pass too.
  EXPECT_NE(state.find("hello hall"), std::string::npos);
  EXPECT_EQ(state.find(WebWorld::kToken), std::string::npos);
  EXPECT_EQ(live.body.find(WebWorld::kToken), std::string::npos);
}

// Follows one client through changes that must show up and then vanish from the API. Each step is
// polled for, because the engine's call only starts an exchange with the server and the view
// changes when that arrives.
TEST(WebViewApi, BackgroundClientsAndClosedChannels) {
  WebWorld w;
  auto& alice = w.login("alice");
  alice->channels().user_channel_join("hall");
  ASSERT_TRUE(w.wait(alice, "joined hall"));
  alice->user_set_background(true);
  // Kept outside the lambda so that the failure message can print the last list seen.
  json c;
  ASSERT_TRUE(zelto_test::run_until(
      [&] {
        c = http_get(w.http_port(), "/api/clients").json()["clients"];
        return c.size() == 1 && c[0]["background"] == true;
      },
      5000))
      << c.dump(1);
  // Alice is the only member, so her leaving must remove the channel itself and not just empty its
  // member list.
  alice->channels().user_channel_leave("hall");
  ASSERT_TRUE(zelto_test::run_until(
      [&] { return http_get(w.http_port(), "/api/channels").json()["channels"].empty(); }, 5000));
  // After the logout the client has to leave the list entirely, not stay as a row with logged_in
  // false.
  alice->user_logout();
  ASSERT_TRUE(zelto_test::run_until(
      [&] { return http_get(w.http_port(), "/api/clients").json()["clients"].empty(); }, 5000));
}

// ---- bad requests --------------------------------------------------------------------

struct BadRow {
  // Used only in failure messages, to tell the rows apart.
  const char* name;
  // A std::string and not a char pointer, so that a request can contain NUL bytes and large
  // generated fills.
  std::string request;
  int status;
};

// Sends each request on a connection of its own and then asks for /api/server, so a row that harms
// the server is named by the "after" message rather than showing up in a later row.
TEST(WebViewBadRequests, ClearErrorsAndTheServerGoesOn) {
  WebWorld w;
  const uint16_t port = w.http_port();
  // The garbage row passes its length, 9, because the bytes include a NUL that would otherwise end
  // the string after four. The 1 MiB row has no blank line, so its 431 must come without the head
  // ever being complete. The POST with a body gets 405: the method is judged before the body.
  const std::vector<BadRow> rows = {
      {"unknown path", "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
      {"unknown API", "GET /api/secrets HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
      {"dot dot", "GET /../../etc/passwd HTTP/1.1\r\n\r\n", 400},
      {"encoded dot dot", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n\r\n", 400},
      {"dot dot under vendor", "GET /vendor/../web_view.cpp HTTP/1.1\r\n\r\n", 400},
      {"a source file", "GET /web_view.cpp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
      {"a directory", "GET /vendor/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
      {"huge head", "GET / HTTP/1.1\r\nX-Fill: " + std::string(64 << 10, 'x') + "\r\n\r\n", 431},
      {"huge head without end", "GET /" + std::string(1 << 20, 'a'), 431},
      {"a body", "POST /api/state HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405},
      {"garbage", std::string("\x16\x03\x01\x02\x00\r\n\r\n", 9), 400},
  };
  for (const auto& row : rows) {
    // These requests don't ask for the connection to be closed. The client stops when the server
    // closes it or when a kept-alive answer is complete.
    const zelto_webtest::HttpReply r = http_raw(port, row.request);
    EXPECT_EQ(r.status, row.status) << row.name << "\n" << r.head;
    // The error body must repeat the status number, so that it is readable without the head.
    EXPECT_NE(r.body.find(std::to_string(row.status)), std::string::npos) << row.name << r.body;
    EXPECT_EQ(http_get(port, "/api/server").status, 200) << "after " << row.name;
  }
  // HEAD answers the head alone.
  const zelto_webtest::HttpReply head = http_raw(port, "HEAD /api/server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // The length is still announced although no body follows, so the client has to know that the
  // request was a HEAD to avoid waiting for one.
  EXPECT_NE(head.head.find("Content-Length: "), std::string::npos);
  // The page itself is served.
  const zelto_webtest::HttpReply page = http_get(port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("/app.js"), std::string::npos);
  EXPECT_NE(page.head.find("text/html"), std::string::npos);
}

// Fills every connection place with silent clients, checks the refusal, and then checks that the
// head time-out gives the places back.
TEST(WebViewBadRequests, ConnectionsAndSlowHeadsAreBounded) {
  zm::HttpLimits limits;
  limits.max_connections = 3;
  limits.head_timeout_ms = 200;
  WebWorld w(limits);
  const uint16_t port = w.http_port();

  // Three idle connections hold every place; the fourth hears why it is refused.
  std::vector<std::future<zelto_webtest::HttpReply>> idle;
  // An empty request makes exchange connect and send nothing. Its 3 s time-out is far longer than
  // the 200 ms head time, so it is the server that ends the wait.
  for (int i = 0; i < 3; ++i)
    idle.push_back(std::async(std::launch::async,
                              [port] { return zelto_webtest::exchange(port, "", 3000); }));
  // All three must be counted before the next request, which in turn has to arrive within their
  // 200 ms, while the places are still taken.
  ASSERT_TRUE(zelto_test::run_until([&] { return w.web->http().open_connections() == 3; }, 3000));
  EXPECT_EQ(http_get(port, "/api/server").status, 503);
  // Each idle one is answered 408 at the end of the head time, and the server serves again.
  for (auto& f : idle) {
    // The loop must run while waiting, as the server's timers and answers depend on it.
    zelto_test::run_until(
        [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000);
    EXPECT_EQ(f.get().status, 408);
  }
  EXPECT_EQ(http_get(port, "/api/server").status, 200);
}

// A stream reader that stops reading is cut off once its backlog passes the
// bound, instead of growing the server's memory; others are still served.
TEST(WebViewBadRequests, StalledStreamIsCut) {
  zm::HttpLimits limits;
  // Four unsent chunks of the size used below pass this bound: 4 * 65544 is 262176 bytes, against
  // 262144. What the kernel's socket buffers take comes on top.
  limits.max_stream_backlog = 256u << 10;
  limits.head_timeout_ms = 40;  // the sweep that checks backlogs runs at a quarter of this
  // Answers each request with an open event stream, so the backlog can be tested with broadcast()
  // alone and without a WebView or engines.
  zm::HttpServer server([](const zm::HttpRequest&) {
    zm::HttpResponse r;
    r.event_stream = true;
    r.content_type = "text/event-stream";
    return r;
  }, limits);
  ASSERT_EQ(server.start("127.0.0.1", 0), 0);
  const uint16_t port = server.port();
  std::atomic<bool> sent{false};
  std::atomic<bool> stop{false};
  // Connects, asks for the stream and then never calls recv, so the data piles up in the socket
  // buffers first and in the server after that.
  std::thread stalled([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      const char req[] = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      (void)::send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL);
    }
    sent = true;
    // Holds the socket open for about 10 s at most, or until stop is set. Closing it earlier would
    // end the stream for another reason than the backlog.
    for (int i = 0; i < 1000 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(fd);
  });
  ASSERT_TRUE(zelto_test::run_until([&] { return server.open_streams() == 1; }, 5000));
  const std::string chunk = "data: " + std::string(64 << 10, 'x') + "\n\n";
  int pushed = 0;
  EXPECT_TRUE(zelto_test::run_until(
      [&] {
        // Checked before each push, so pushed stops at the number of chunks it took to get the
        // stream cut.
        if (server.open_streams() == 0) return true;
        if (pushed < 1024) {  // 64 MiB at most
          server.broadcast(chunk);
          ++pushed;
        }
        return false;
      },
      10000));
  // Set before join, which would otherwise wait out the rest of the thread's sleep.
  stop = true;
  stalled.join();
  EXPECT_EQ(server.open_streams(), 0u);
  // Fewer than 1024 pushes shows that the cut came before the test ran out of data to send.
  EXPECT_LT(pushed, 1024);
  server.stop();
  // Gives the loop 20 ms more before the server goes out of scope, so that closing work still
  // queued on it can run.
  zelto_test::run_for(20);
}

// ---- hostile clients --------------------------------------------------------

// A non-blocking connection from a chosen loopback address; -1 on failure.
int connect_from(const char* src, uint16_t port) {
  // Non-blocking because the tests call this on the loop thread, which also has to accept the
  // connection: a blocking connect or send could stall the server it is waiting for.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, src, &a.sin_addr);
  // Binding to src with port 0 fixes the source address, by which the server counts its clients,
  // and leaves the port to the kernel.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // The same structure now becomes the destination, so the port and address are overwritten only
  // after bind has used it.
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the normal result here and counts as success. The caller has to run the loop,
  // or poll, before it sends, and owns the descriptor.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Only a Host that names the server's own address is served: a page whose
// name was rebound to 127.0.0.1 sends its own name and gets 400.
TEST(WebViewHostile, TheHostHeaderMustNameThisServer) {
  WebWorld w;
  const uint16_t port = w.http_port();
  const std::string p = std::to_string(port);
  const struct {
    std::string host;  // "" for none
    int status;
  } rows[] = {{"127.0.0.1:" + p, 200}, {"127.0.0.1", 200},     {"LOCALHOST:" + p, 200},
              {"evil.example:" + p, 400}, {"evil.example", 400}, {"127.0.0.1:1" + p, 400},
              {"", 400}};
  for (const auto& row : rows) {
    const std::string req = "GET /api/server HTTP/1.1\r\n" +
                            (row.host.empty() ? "" : "Host: " + row.host + "\r\n") + "\r\n";
    // Uses http_raw because http_get always writes its own valid Host line.
    const auto r = http_raw(port, req);
    EXPECT_EQ(r.status, row.status) << row.host;
    if (row.status == 400) {
      EXPECT_NE(r.body.find("Host"), std::string::npos) << r.body;
      // uptime_s stands for the server summary, which a refusal must not include.
      EXPECT_EQ(r.body.find("uptime_s"), std::string::npos) << "the state leaked to " << row.host;
    }
  }
}

// One request to [::1]:port and its status line ("" on failure); blocking,
// bounded by 3 s socket time-outs.
std::string status_line_over_ipv6(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  std::string in;
  // A short send counts as a failure too, which leaves the result empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while (in.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof(buf), 0)) > 0)
      in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // When the connection ends before a CRLF, find gives npos and whatever arrived is returned
  // whole.
  return in.substr(0, in.find("\r\n"));
}

// On an IPv6 address the Host names it in brackets, as a browser writes it.
TEST(WebViewHostile, AnIpv6ServerTakesItsBracketedAddressAsHost) {
  zm::HttpServer server([](const zm::HttpRequest&) { return zm::HttpResponse{}; });
  // A machine without IPv6 loopback can't run this, so the test is skipped there and not failed.
  if (server.start("::1", 0) != 0) GTEST_SKIP() << "no IPv6 loopback here";
  const std::string p = std::to_string(server.port());
  // Brackets are required, with or without the port. The IPv4 loopback address is refused even
  // with the right port, because this server listens on ::1.
  const struct {
    std::string host;
    const char* status_line;
  } rows[] = {{"[::1]:" + p, "HTTP/1.1 200 OK"},
              {"[::1]", "HTTP/1.1 200 OK"},
              {"::1", "HTTP/1.1 400 Bad Request"},
              {"127.0.0.1:" + p, "HTTP/1.1 400 Bad Request"}};
  for (const auto& row : rows) {
    const std::string req = "GET / HTTP/1.1\r\nHost: " + row.host + "\r\nConnection: close\r\n\r\n";
    // The helper blocks, so it runs on another thread while this one serves it. Capturing by
    // reference works because f is finished within the same pass of the loop.
    auto f = std::async(std::launch::async,
                        [&] { return status_line_over_ipv6(server.port(), req); });
    zelto_test::run_until(
        [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000);
    EXPECT_EQ(f.get(), row.status_line) << row.host;
  }
  server.stop();
  zelto_test::run_for(20);
}

// Slow heads from one address fill that address's share only; once they
// have dawdled, a newcomer from the same address takes the place of the
// oldest; others are served all along.
TEST(WebViewHostile, SlowHeadsFromOneAddressDoNotLockOthersOut) {
  zm::HttpLimits limits;
  limits.max_connections = 6;
  // Four of the six places are the most that one address can hold, so two remain for clients from
  // elsewhere.
  limits.max_per_address = 4;
  limits.evict_after_ms = 100;
  WebWorld w(limits);
  const uint16_t port = w.http_port();
  std::vector<int> loris;
  for (int i = 0; i < 10; ++i) {
    const int fd = connect_from("127.0.0.5", port);
    ASSERT_GE(fd, 0);
    loris.push_back(fd);
    // Lets the non-blocking connect complete before the send.
    zelto_test::run_for(5);
    (void)::send(fd, "GET / HTTP/1.1\r\nX: ", 19, MSG_NOSIGNAL);  // never finished
  }
  zelto_test::run_for(50);
  EXPECT_LE(w.web->http().open_connections(), 10u);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(http_get(port, "/api/server").status, 200) << "request " << i << " from 127.0.0.1";
  // Longer than evict_after_ms, so that every slow head still open is old enough to be replaced.
  zelto_test::run_for(150);
  // From the crowded address itself: the oldest slow head makes room.
  auto f = std::async(std::launch::async, [port] {
    const int fd = connect_from("127.0.0.5", port);
    int flags = 0;
    (void)flags;
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // The connect is non-blocking, so the socket becoming writable is the sign that it has
    // finished.
    pollfd pf{fd, POLLOUT, 0};
    ::poll(&pf, 1, 3000);
    const std::string req = "GET /api/server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[4096];
    // At most 300 polls of 10 ms, about 3 s. With the 3 s allowed for connecting, that matches the
    // 6 s the main thread waits.
    for (int i = 0; i < 300; ++i) {
      pollfd rp{fd, POLLIN, 0};
      if (::poll(&rp, 1, 10) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return in;
  });
  zelto_test::run_until(
      [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 6000);
  EXPECT_EQ(f.get().rfind("HTTP/1.1 200", 0), 0u);
  // Shows that a place was freed by eviction, which the 200 alone wouldn't prove.
  EXPECT_GT(w.web->http().evicted(), 0u);
  for (int fd : loris) ::close(fd);
}

// Event streams that never read do not take the places of page requests.
TEST(WebViewHostile, StreamsAreCountedApartFromPages) {
  zm::HttpLimits limits;
  // Two page places against three streams: if streams took page places, the three below would
  // already be more than the limit, and the page requests would be refused.
  limits.max_connections = 2;
  limits.max_streams = 3;
  WebWorld w(limits);
  const uint16_t port = w.http_port();
  std::vector<int> streams;
  for (int i = 0; i < 3; ++i) {
    const int fd = connect_from("127.0.0.6", port);
    ASSERT_GE(fd, 0);
    streams.push_back(fd);
    zelto_test::run_for(5);
    const std::string req = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ASSERT_TRUE(zelto_test::run_until([&] { return w.web->http().open_streams() == 3; }, 3000));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(http_get(port, "/api/server").status, 200) << i;
  // The stream limit holds by itself: a fourth stream is refused while pages are still being
  // served.
  EXPECT_EQ(http_raw(port, "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2000).status,
            503);
  for (int fd : streams) ::close(fd);
}

// The page's server summary counts receivers closed as slow consumers.
TEST(WebViewHostile, SlowConsumersAreCounted) {
  WebWorld w;
  zelto_linkserver::LinkLimits limits;
  // A message below carries 30000 bytes, so three of them waiting for one receiver already pass
  // this mark of 65536.
  limits.queue_high = 64u << 10;
  w.server->link().set_limits(limits);
  const uint16_t link = w.server->link_endpoint().port;
  namespace sdk = zeltosessionsdk;
  // Builds a login frame by hand, so the test has plain sockets whose reading it controls. An
  // engine would read its socket by itself.
  auto login = [](const std::string& account, uint32_t uid) {
    sdk::PUserLogin p;
    p.account = account;
    p.uid = uid;
    return sdk::buildFrame(p.uri, p);
  };
  const int lazy = connect_from("127.0.0.1", link);
  const int sender = connect_from("127.0.0.1", link);
  ASSERT_GE(lazy, 0);
  ASSERT_GE(sender, 0);
  int small = 4096;
  // A small receive buffer makes the kernel accept little for the client that never reads, so the
  // server's own queue fills sooner.
  setsockopt(lazy, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  zelto_test::run_for(20);
  const std::string l1 = login("lazy", 31), l2 = login("quick", 32);
  (void)::send(lazy, l1.data(), l1.size(), MSG_NOSIGNAL);
  (void)::send(sender, l2.data(), l2.size(), MSG_NOSIGNAL);
  // The receiver must be registered under its uid first, as the messages are addressed to uid 31.
  ASSERT_TRUE(zelto_test::run_until([&] { return w.server->link().find_by_uid(31) != nullptr; }));
  namespace sess = sdk::protocol::zelto_session;
  sess::PP2PMessage2 env;
  env.from_uid = 32;
  env.from_account = "quick";
  env.to_uid = 31;
  env.payload = std::string(30000, 'q');
  // The length field has 16 bits, so the payload has to stay below 65536 bytes. 30000 fits.
  env.payloadLen = static_cast<uint16_t>(env.payload.size());
  const std::string frame = sdk::buildFrame(env.uri, env);
  // Stops as soon as the receiver is counted, and after 400 frames, about 12 MB, in any case. The
  // loop runs between sends so that the server can read and forward them.
  for (int i = 0; i < 400 && w.server->link().slow_consumers() == 0; ++i) {
    (void)::send(sender, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    zelto_test::run_for(2);
  }
  EXPECT_TRUE(zelto_test::run_until([&] { return w.server->link().slow_consumers() == 1; }, 3000));
  // Exactly one: the receiver that doesn't read is counted, the sender isn't, and the page shows
  // the same number as the link.
  EXPECT_EQ(http_get(w.http_port(), "/api/server").json()["slow_consumers"], 1);
  ::close(lazy);
  ::close(sender);
}

}  // namespace
