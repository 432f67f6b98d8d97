// The web view's monitoring API against its JSON Schemas, during a live
// session of three engines: every endpoint, the clients' paging, sorting and
// closed history, the one meaning of since=, and kept-alive connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "json_schema.h"
#include "testsupport/loop_harness.h"
#include "web_world.h"
#include "zeltosdk/zeltosdk_version.h"

using nlohmann::json;
using zelto_webtest::http_get;
using zelto_webtest::http_raw;
using zelto_webtest::SchemaSet;
using zelto_webtest::WebWorld;

namespace {

std::string faults_text(const std::vector<std::string>& faults) {
  std::string t;
  for (const auto& f : faults) t += "  " + f + "\n";
  return t;
}

// GET target, which must answer 200 with JSON valid against schema.
json valid_get(SchemaSet& schemas, uint16_t port, const std::string& target,
               const std::string& schema) {
  const auto r = http_get(port, target);
  EXPECT_EQ(r.status, 200) << target << "\n" << r.body;
  const json j = r.json();
  const auto faults = schemas.validate(schema, j);
  EXPECT_TRUE(faults.empty()) << target << " against " << schema << ":\n"
                              << faults_text(faults) << j.dump(1);
  return j;
}

std::vector<std::string> accounts(const json& clients) {
  std::vector<std::string> v;
  for (const auto& c : clients["clients"]) v.push_back(c["account"]);
  return v;
}

// The validator itself refuses what the schemas are there to catch.
TEST(WebViewSchemas, TheValidatorFindsFaults) {
  SchemaSet schemas(ZELTO_SCHEMA_DIR);
  const json good_event = {{"seq", 1}, {"t", 5}, {"kind", "login"}, {"from", "a"},
                           {"text", ""}, {"line", "x"}};
  EXPECT_TRUE(schemas.validate("events.schema.json",
                               {{"events", {good_event}}, {"limit", 10}}).empty());
  struct Row {
    const char* name;
    json doc;
  };
  json missing = good_event;
  missing.erase("line");
  json extra = good_event;
  extra["secret"] = 1;
  json wrong = good_event;
  wrong["seq"] = "1";
  json zero = good_event;
  zero["seq"] = 0;
  const std::vector<Row> rows = {
      {"missing field", {{"events", {missing}}, {"limit", 10}}},
      {"field not in the schema", {{"events", {extra}}, {"limit", 10}}},
      {"wrong type", {{"events", {wrong}}, {"limit", 10}}},
      {"below the minimum", {{"events", {zero}}, {"limit", 10}}},
      {"negative count", {{"events", json::array()}, {"limit", -1}}},
      {"not an object", json::array()},
  };
  for (const auto& row : rows)
    EXPECT_FALSE(schemas.validate("events.schema.json", row.doc).empty()) << row.name;
  const json server = nullptr;
  EXPECT_FALSE(schemas.validate("server.schema.json", server).empty());
  EXPECT_FALSE(schemas.validate("clients.schema.json",
                                {{"clients", json::array()}, {"total", 0}, {"offset", 0},
                                 {"limit", 5}, {"sort", "colour"}, {"state", "open"}})
                   .empty());
}

TEST(WebViewSchemas, EveryEndpointDuringALiveSession) {
  SchemaSet schemas(ZELTO_SCHEMA_DIR);
  WebWorld w;
  const uint16_t port = w.http_port();
  auto& alice = w.login("alice");
  auto& bob = w.login("bob");
  auto& carol = w.login("carol");
  alice->channels().user_channel_join("hall");
  bob->channels().user_channel_join("hall");
  ASSERT_TRUE(w.wait(alice, "joined hall"));
  ASSERT_TRUE(w.wait(bob, "joined hall"));
  alice->messaging().user_send_channel_msg("hall", "hello hall", "m1", 0);
  ASSERT_TRUE(w.wait(bob, "channel hall alice hello hall"));
  bob->messaging().user_send_instant_msg("alice", 0, "psst", "m2");
  ASSERT_TRUE(w.wait(alice, "instant bob psst"));
  carol->messaging().user_send_instant_msg("nobody", 0, "lost", "m3");
  ASSERT_TRUE(zelto_test::run_until(
      [&] { return http_get(port, "/api/events").body.find("lost") != std::string::npos; }, 5000));

  // Reports arrive with their batches; every endpoint is valid meanwhile.
  ASSERT_TRUE(zelto_test::run_until(
      [&] { return http_get(port, "/api/reports").json()["clients"].contains("alice"); }, 10000));
  for (const auto& [target, schema] : std::vector<std::pair<std::string, std::string>>{
           {"/api/server", "server.schema.json"},   {"/api/clients", "clients.schema.json"},
           {"/api/channels", "channels.schema.json"}, {"/api/events", "events.schema.json"},
           {"/api/reports", "reports.schema.json"}, {"/api/state", "state.schema.json"}})
    valid_get(schemas, port, target, schema);

  // Report senders are labelled by account, or said to be unknown.
  const json senders = valid_get(schemas, port, "/api/reports", "reports.schema.json")["clients"];
  for (const auto& [who, counts] : senders.items())
    EXPECT_TRUE(who == "alice" || who == "bob" || who == "carol" ||
                who.rfind("unknown sender 127.0.0.1:", 0) == 0)
        << who << " " << counts;

  // The server's figures.
  const json server = valid_get(schemas, port, "/api/server", "server.schema.json");
  EXPECT_EQ(server["version"], ZELTOSDK_VERSION_STRING);
  EXPECT_GT(server["rss_bytes"].get<uint64_t>(), 1u << 20);
  EXPECT_EQ(server["messages"]["in"]["channel"], 1);
  EXPECT_EQ(server["messages"]["out"]["channel"], 1);  // bob, not alice herself
  EXPECT_EQ(server["messages"]["in"]["instant"], 2);
  EXPECT_EQ(server["messages"]["out"]["instant"], 1);  // the one to nobody went nowhere
  EXPECT_EQ(server["senders_held_back"], 0);
  EXPECT_LE(server["start_iso"].get<std::string>(), server["now_iso"].get<std::string>());

  // Each connection's details.
  const json open = valid_get(schemas, port, "/api/clients", "clients.schema.json");
  ASSERT_EQ(open["total"], 3);
  for (const auto& c : open["clients"]) {
    EXPECT_EQ(c["client_version"], ZELTOSDK_VERSION_STRING) << c;
    EXPECT_EQ(c["state"], "open");
    EXPECT_EQ(c["pending"], 0) << c;  // loopback clients that read at once
    EXPECT_LT(c["idle_ms"].get<uint64_t>(), 60000u);
    EXPECT_GE(c["frames_out"].get<uint64_t>(), 2u) << c;  // the login's acknowledgement and answer
    // Frames went both ways, so the kernel has sampled a round trip: on loopback, well under 1 s.
    ASSERT_TRUE(c["rtt_us"].is_number_unsigned()) << c;
    EXPECT_GT(c["rtt_us"].get<uint64_t>(), 0u) << c;
    EXPECT_LT(c["rtt_us"].get<uint64_t>(), 1000000u) << c;
    const std::vector<std::string> want =
        c["account"] == "carol" ? std::vector<std::string>{} : std::vector<std::string>{"hall"};
    EXPECT_EQ(c["channels"].get<std::vector<std::string>>(), want) << c;
  }

  // Sorting and paging.
  EXPECT_EQ(accounts(valid_get(schemas, port, "/api/clients?sort=account", "clients.schema.json")),
            (std::vector<std::string>{"alice", "bob", "carol"}));
  const json by_in = valid_get(schemas, port, "/api/clients?sort=bytes_in", "clients.schema.json");
  for (size_t i = 1; i < by_in["clients"].size(); ++i)
    EXPECT_GE(by_in["clients"][i - 1]["bytes_in"], by_in["clients"][i]["bytes_in"]);
  const json by_out = valid_get(schemas, port, "/api/clients?sort=frames_out", "clients.schema.json");
  for (size_t i = 1; i < by_out["clients"].size(); ++i)
    EXPECT_GE(by_out["clients"][i - 1]["frames_out"], by_out["clients"][i]["frames_out"]);
  const json page =
      valid_get(schemas, port, "/api/clients?sort=account&offset=1&limit=1", "clients.schema.json");
  EXPECT_EQ(accounts(page), (std::vector<std::string>{"bob"}));
  EXPECT_EQ(page["total"], 3);
  EXPECT_TRUE(valid_get(schemas, port, "/api/clients?offset=3", "clients.schema.json")["clients"]
                  .empty());

  // The closed history: carol's connection once she left, with why.
  carol->user_logout();
  ASSERT_TRUE(zelto_test::run_until(
      [&] { return http_get(port, "/api/clients").json()["total"] == 2; }, 5000));
  // (The engines' connect races leave closed connections that never logged in.)
  const json closed = valid_get(schemas, port, "/api/clients?state=closed", "clients.schema.json");
  const json* gone = nullptr;
  for (const auto& c : closed["clients"]) {
    EXPECT_EQ(c["state"], "closed");
    EXPECT_GT(c["closed"].get<uint64_t>(), 0u);
    EXPECT_FALSE(c["reason"].get<std::string>().empty());
    if (c["account"] == "carol") gone = &c;
    else EXPECT_EQ(c["account"], "") << c;
  }
  ASSERT_NE(gone, nullptr) << closed.dump(1);
  EXPECT_EQ((*gone)["client_version"], ZELTOSDK_VERSION_STRING);
  const size_t n_closed = closed["total"];
  EXPECT_EQ(valid_get(schemas, port, "/api/clients?state=all", "clients.schema.json")["total"],
            2 + n_closed);
  EXPECT_EQ(valid_get(schemas, port, "/api/server", "server.schema.json")["closed_connections"]
                ["total"], n_closed);

  // since=N: the events after the N-th, the same on every endpoint.
  const json all = valid_get(schemas, port, "/api/events", "events.schema.json")["events"];
  ASSERT_GE(all.size(), 5u);
  const uint64_t first = all[0]["seq"], last = all.back()["seq"];
  struct SinceRow {
    std::string since;
    int status;
    size_t events;  // when 200
  };
  const std::vector<SinceRow> rows = {
      {"0", 200, all.size()},
      {"1", 200, all.size() - (first == 1 ? 1 : 0)},
      {std::to_string(last - 2), 200, 2},
      {std::to_string(last), 200, 0},
      {std::to_string(last + 100), 200, 0},
      {"abc", 400, 0},
      {"-5", 400, 0},
      {"", 400, 0},
      {"1e3", 400, 0},
      {"99999999999999999999999", 400, 0},
  };
  for (const auto& row : rows) {
    const auto r = http_get(port, "/api/events?since=" + row.since);
    EXPECT_EQ(r.status, row.status) << "since=" << row.since << ": " << r.body;
    if (row.status == 200) {
      // The engines go on working, so events may have come since `all` was
      // read: the answer is the known events after N, then only newer ones.
      const json got = r.json()["events"];
      const uint64_t n = std::stoull(row.since);
      ASSERT_GE(got.size(), row.events) << "since=" << row.since;
      for (size_t i = 0; i < got.size(); ++i) {
        const uint64_t seq = got[i]["seq"];
        EXPECT_GT(seq, n) << "since=" << row.since;
        if (i < row.events)
          EXPECT_EQ(seq, all[all.size() - row.events + i]["seq"].get<uint64_t>()) << row.since;
        else
          EXPECT_GT(seq, last) << "since=" << row.since << ": an event missing from the first read";
      }
      EXPECT_TRUE(schemas.validate("events.schema.json", r.json()).empty());
    } else {
      EXPECT_NE(r.body.find("since"), std::string::npos) << r.body;
      EXPECT_EQ(http_get(port, "/api/stream?since=" + row.since).status, 400) << row.since;
    }
  }
  // The stream replays the same events after N, ending with the last one.
  const std::string last_id = "id: " + std::to_string(last) + "\n";
  for (const std::string& since : {std::string("0"), std::to_string(last - 2)}) {
    const auto s = http_raw(port, "GET /api/stream?since=" + since + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                            5000, last_id);
    const size_t end = s.body.find(last_id);
    ASSERT_NE(end, std::string::npos) << "since=" << since;
    const std::string replay = s.body.substr(0, end + last_id.size());  // later ones went live
    size_t ids = 0;
    for (size_t at = replay.find("\nid: "); at != std::string::npos; at = replay.find("\nid: ", at + 1))
      ++ids;
    EXPECT_EQ(ids, since == "0" ? all.size() : 2u) << "since=" << since << "\n" << replay;
  }

  // Bad paging and sorting get 400 too.
  for (const char* bad : {"limit=0", "limit=1001", "limit=x", "offset=-1", "sort=colour",
                          "state=gone"})
    EXPECT_EQ(http_get(port, std::string("/api/clients?") + bad).status, 400) << bad;
}

// Plain answers keep an HTTP/1.1 connection for the next request; pipelined
// requests are answered in order; Connection: close and HTTP/1.0 close.
TEST(WebViewSchemas, PlainRequestsKeepTheConnection) {
  WebWorld w;
  const uint16_t port = w.http_port();
  const std::string get = "GET /api/server HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto two = http_raw(port, get + "GET /api/channels HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                            5000, "\"channels\"");
  EXPECT_NE(two.head.find("Connection: keep-alive"), std::string::npos) << two.head;
  EXPECT_NE(two.body.find("HTTP/1.1 200 OK"), std::string::npos) << two.body;
  EXPECT_NE(two.body.find("\"channels\""), std::string::npos);
  const auto closing =
      http_raw(port, "GET /api/server HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(closing.head.find("Connection: close"), std::string::npos) << closing.head;
  const auto old = http_raw(port, "GET /api/server HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(old.head.find("Connection: close"), std::string::npos) << old.head;
  // An error closes it even when asked to keep it.
  const auto err = http_raw(port, "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + get);
  EXPECT_EQ(err.status, 404);
  EXPECT_EQ(err.body.find("HTTP/1.1 200"), std::string::npos) << err.body;
}

// Pipelined requests are answered one at a time, so answers never read do
// not pile up; a client sending far ahead is cut off, and others are served.
TEST(WebViewSchemas, PipelinedRequestsWithoutReadingAreCut) {
  WebWorld w;
  const uint16_t port = w.http_port();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  std::string many;
  for (int i = 0; i < 900; ++i) many += "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, many.data(), many.size(), MSG_NOSIGNAL), static_cast<ssize_t>(many.size()));
  const uint64_t before = w.web->http().requests();
  ASSERT_TRUE(zelto_test::run_until([&] { return w.web->http().requests() > before; }, 5000));
  EXPECT_TRUE(zelto_test::run_until([&] { return w.web->http().open_connections() == 0; }, 5000))
      << w.web->http().open_connections() << " open";
  EXPECT_LT(w.web->http().requests() - before, 900u);  // it stopped answering
  EXPECT_EQ(http_get(port, "/api/server").status, 200);
  ::close(fd);
}

}  // namespace
