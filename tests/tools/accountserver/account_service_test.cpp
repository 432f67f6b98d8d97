// The account service's pure parts: HTTP request reading in any cut, the flat JSON
// object, the uid registry's stable and pinned uids, and the answers' markers.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "accountserver/account_service.h"
#include "accountserver/http_request.h"
#include "accountserver/json_object.h"

namespace {

using zelto_accountserver::HttpRequest;
using zelto_accountserver::HttpRequestReader;

std::string post(const std::string& body, const std::string& target = "/mock/authenticate") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(body.size()) + " \r\n\r\n" + body;
}

TEST(HttpRequestReader, WholeRequestInPieces) {
  const std::string text = post("{\"a\":1}") + post("{}");
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    HttpRequestReader r;
    HttpRequest req;
    r.feed(text.data(), cut);
    std::vector<HttpRequest> got;
    while (r.next(&req) == HttpRequestReader::Status::kRequest) got.push_back(req);
    r.feed(text.data() + cut, text.size() - cut);
    while (r.next(&req) == HttpRequestReader::Status::kRequest) got.push_back(req);
    ASSERT_EQ(got.size(), 2u) << cut;
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/mock/authenticate");
    EXPECT_EQ(got[0].version, "HTTP/1.1");
    EXPECT_EQ(got[0].body, "{\"a\":1}");
    EXPECT_EQ(got[1].body, "{}");
    EXPECT_EQ(got[0].raw() + got[1].raw(), text);
    EXPECT_EQ(r.next(&req), HttpRequestReader::Status::kNeedMore);
  }
}

TEST(HttpRequestReader, MalformedInput) {
  const std::string bad[] = {
      "GARBAGE\r\n\r\n",
      "POST /x HTTP/1.1\r\nno colon\r\n\r\n",
      "POST /x FTP/1.0\r\n\r\n",
      "POST /x HTTP/1.1\r\nContent-Length: 12x\r\n\r\n",
      "POST /x HTTP/1.1\r\nContent-Length: 9999999999\r\n\r\n",
      "POST /x HTTP/1.1\r\nContent-Length: 70000\r\n\r\n",
      "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /x HTTP/1.1\r\nX: " + std::string(HttpRequestReader::kMaxHead, 'a'),
  };
  for (const auto& text : bad) {
    HttpRequestReader r;
    HttpRequest req;
    r.feed(text.data(), text.size());
    EXPECT_EQ(r.next(&req), HttpRequestReader::Status::kError) << text.substr(0, 60);
    EXPECT_FALSE(r.error().empty());
    // Stays failed.
    EXPECT_EQ(r.next(&req), HttpRequestReader::Status::kError);
  }
}

TEST(HttpRequestReader, NoContentLengthMeansEmptyBody) {
  HttpRequestReader r;
  const std::string text = "GET / HTTP/1.1\r\ncontent-length:  3\t\r\n\r\nabcGET /b HTTP/1.0\r\n\r\n";
  r.feed(text.data(), text.size());
  HttpRequest req;
  ASSERT_EQ(r.next(&req), HttpRequestReader::Status::kRequest);
  EXPECT_EQ(req.body, "abc");
  ASSERT_EQ(r.next(&req), HttpRequestReader::Status::kRequest);
  EXPECT_EQ(req.target, "/b");
  EXPECT_EQ(req.body, "");
}

TEST(FlatJsonObject, AcceptsAndRejects) {
  struct Case {
    std::string text;
    bool ok;
    std::map<std::string, std::string> members;
  };
  const Case cases[] = {
      {"{}", true, {}},
      {" { \"a\" : \"b\" , \"n\":-1.5e3,\"t\":true,\"f\":false,\"z\":null } ", true, {{"a", "b"}}},
      {"{\"vkey\":\"v\",\"account\":\"a\\\"b\\\\c\",\"sign\":\"\"}", true,
       {{"vkey", "v"}, {"account", "a\"b\\c"}, {"sign", ""}}},
      {"{\"e\":\"\\u0001\\n\\/\\u00e9\\ud83d\\ude00\"}", true,
       {{"e", "\x01\n/\xc3\xa9\xf0\x9f\x98\x80"}}},
      {"{\"a\":\"1\",\"a\":\"2\"}", true, {{"a", "2"}}},
      {"", false, {}},
      {"{", false, {}},
      {"{\"a\":}", false, {}},
      {"{\"a\":\"b\",}", false, {}},
      {"{\"a\":\"b\"} x", false, {}},
      {"{\"a\":{\"b\":1}}", false, {}},
      {"{\"a\":[1]}", false, {}},
      {"{\"a\":01}", false, {}},
      {"{\"a\":\"\\x\"}", false, {}},
      {"{\"a\":\"\\ud800\"}", false, {}},
      {"{\"a\":\"\\udc00\"}", false, {}},
      {std::string("{\"a\":\"\x01\"}"), false, {}},
      {"{a:\"b\"}", false, {}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> got{{"stale", "x"}};
    EXPECT_EQ(zelto_accountserver::parse_flat_object(c.text, &got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.members) << c.text;
    }
  }
}

TEST(UidRegistry, StablePerPairAndNeverZero) {
  zelto_accountserver::UidRegistry reg(0);
  const uint32_t a = reg.lookup("v", "alice");
  const uint32_t b = reg.lookup("v", "bob");
  const uint32_t c = reg.lookup("w", "alice");
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
  EXPECT_EQ(reg.lookup("v", "alice"), a);
  EXPECT_EQ(reg.lookup("w", "alice"), c);
  EXPECT_EQ(reg.size(), 3u);
}

TEST(UidRegistry, PinnedUidsAreKeptAndSkipped) {
  zelto_accountserver::UidRegistry reg(100);
  reg.pin("v", "x", 101);
  reg.pin("v", "zero", 0);  // ignored
  EXPECT_EQ(reg.lookup("v", "x"), 101u);
  EXPECT_EQ(reg.lookup("v", "a"), 100u);
  EXPECT_EQ(reg.lookup("v", "b"), 102u);
  EXPECT_EQ(reg.lookup("v", "zero"), 103u);
}

TEST(AccountAnswer, UidFirstThenToken) {
  zelto_accountserver::UidRegistry reg(500);
  HttpRequestReader r;
  const std::string text = post("{\"vkey\":\"v\",\"account\":\"al\\\"ice\",\"sign\":\"\"}");
  r.feed(text.data(), text.size());
  HttpRequest req;
  ASSERT_EQ(r.next(&req), HttpRequestReader::Status::kRequest);
  const std::string answer = zelto_accountserver::answer_request(req, &reg);
  const std::string token = zelto_accountserver::make_token("v", "al\"ice", 500);
  const std::string body = "{\"uid\":500,\"token\":\"" + token + "\"}";
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body);
  EXPECT_EQ(token.size(), 16u);
  EXPECT_EQ(reg.lookup("v", "al\"ice"), 500u);
}

TEST(AccountAnswer, ErrorsCarryNoMarkers) {
  struct Case {
    std::string text;
    const char* status;
  };
  const Case cases[] = {
      {post("{\"vkey\":\"v\",\"account\":\"a\"}", "/other"), "HTTP/1.1 404 "},
      {"GET /mock/authenticate HTTP/1.1\r\n\r\n", "HTTP/1.1 405 "},
      {post("not json"), "HTTP/1.1 400 "},
      {post("{\"vkey\":\"v\"}"), "HTTP/1.1 400 "},
      {post("{\"account\":\"a\"}"), "HTTP/1.1 400 "},
      {post("{\"vkey\":\"v\",\"account\":\"\"}"), "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    zelto_accountserver::UidRegistry reg;
    HttpRequestReader r;
    r.feed(c.text.data(), c.text.size());
    HttpRequest req;
    ASSERT_EQ(r.next(&req), HttpRequestReader::Status::kRequest) << c.text;
    const std::string answer = zelto_accountserver::answer_request(req, &reg);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    EXPECT_EQ(answer.find("\"uid\""), std::string::npos);
    EXPECT_EQ(answer.find("\"token\""), std::string::npos);
    EXPECT_EQ(reg.size(), 0u);
  }
  const std::string e500 = zelto_accountserver::internal_error_response();
  EXPECT_EQ(e500.rfind("HTTP/1.1 500 ", 0), 0u);
  EXPECT_EQ(e500.find("uid"), std::string::npos);
  EXPECT_EQ(e500.find("token"), std::string::npos);
}

}  // namespace
