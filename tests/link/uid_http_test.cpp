// The account lookup's HTTP side: JSON escaping, the request byte for byte (IPv6
// hosts, escaped lengths), and the uid cut out of answers good, bad and odd.
#include "link/uid_http.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using conn_linkd::UidAnswer;

TEST(JsonEscape, QuoteBackslashAndControlCharacters) {
  struct Case {
    std::string in, out;
  };
  // The one-byte nul input needs the explicit length, since a std::string built from a plain
  // literal would stop at the nul and test the empty string instead.
  const Case cases[] = {
      {"", ""},
      {"alice", "alice"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"\\\"", "\\\\\\\""},
      {std::string("\x01", 1), "\\u0001"},
      {std::string("\0", 1), "\\u0000"},
      {"tab\there", "tab\\u0009here"},
      {"\n\r\x1f", "\\u000A\\u000D\\u001F"},
      {" ~\x7f", " ~\x7f"},              // 0x20 and above stay
      {"\xc3\xa9\xff", "\xc3\xa9\xff"},  // high bytes stay
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(conn_linkd::json_escape(c.in), c.out) << c.in;
}

// The comparison covers header order, spacing and the blank line, so a deliberate change to the
// request must be copied here. That includes the space after the Content-Length number.
TEST(UidRequest, ExactBytes) {
  const std::string req = conn_linkd::build_uid_request("acct.example", "vk", "bob");
  const std::string body = "{\"vkey\":\"vk\",\"account\":\"bob\",\"sign\":\"\"}";
  const std::string expected =
      "POST /mock/authenticate HTTP/1.1\r\n"
      "Host: acct.example\r\n"
      "Connection: keep-alive\r\n"
      "Content-Length: 39 \r\n"
      "Cache-Control: no-cache\r\n"
      "User-Agent: Mozilla/5.0 (Windows NT 6.2; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/40.0.2214.93 Safari/537.36\r\n"
      "Content-Type: application/json\r\n"
      "Accept: */*\r\n"
      "Accept-Encoding: deflate\r\n"
      "Accept-Language: zh-CN,zh;q=0.8\r\n"
      "\r\n" +
      body;
  EXPECT_EQ(req, expected);
  // Ties the literal 39 in the expected header to the body above; changing the key or the account
  // means changing both.
  EXPECT_EQ(body.size(), 39u);
}

// An IPv6 account host is named in brackets in Host, as HTTP writes it.
TEST(UidRequest, AnIpv6HostGoesInBrackets) {
  // The bare and the bracketed form must give the same header, so brackets already present are not
  // doubled.
  for (const char* host : {"::1", "[::1]"}) {
    const std::string req = conn_linkd::build_uid_request(host, "vk", "bob");
    EXPECT_NE(req.find("\r\nHost: [::1]\r\n"), std::string::npos) << host;
  }
  EXPECT_NE(conn_linkd::build_uid_request("10.0.0.1", "vk", "bob").find("\r\nHost: 10.0.0.1\r\n"),
            std::string::npos);
}

TEST(UidRequest, ContentLengthCountsEscapedBody) {
  // Five characters that escape to seven, which makes the body 42 bytes; counting the raw account
  // would announce 40 and cut the JSON short.
  const std::string account = "a\"b\\c";
  const std::string body = conn_linkd::build_uid_body("k", account);
  EXPECT_EQ(body, "{\"vkey\":\"k\",\"account\":\"a\\\"b\\\\c\",\"sign\":\"\"}");
  const std::string req = conn_linkd::build_uid_request("h", "k", account);
  EXPECT_NE(req.find("Content-Length: " + std::to_string(body.size()) + " \r\n"),
            std::string::npos);
  EXPECT_EQ(req.substr(req.size() - body.size()), body);
}

TEST(UidAnswerParse, Table) {
  struct Case {
    const char* name;
    std::string chunk;
    UidAnswer want;
    uint32_t uid;
  };
  // The announced length of 30 is not that of the bodies that follow: the "plain" one has 23 bytes
  // and its uid is still found.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n";
  // A missing marker gives kNoMarkers, while two markers in the wrong order or a bad value between
  // them give kBadValue. The opening brace belongs to the uid marker. Blanks may precede the
  // digits but not follow them, and at most ten digits pass, so eleven fail even when their value
  // is 1.
  const Case cases[] = {
      {"plain", head + "{\"uid\":777,\"token\":\"t\"}", UidAnswer::kFound, 777},
      {"http500", "HTTP/1.1 500 X\r\n\r\n{\"uid\":5,\"token\":\"\"}", UidAnswer::kFound, 5},
      {"blank", head + "{\"uid\": 777,\"token\":\"t\"}", UidAnswer::kFound, 777},
      {"white", head + "{\"uid\":\t\r\n 42,\"token\":1}", UidAnswer::kFound, 42},
      {"zero", "{\"uid\":0,\"token\":", UidAnswer::kBadValue, 0},  // 0 is "not known"
      {"all zeros", "{\"uid\":0000000000,\"token\":", UidAnswer::kBadValue, 0},
      {"max", "{\"uid\":4294967295,\"token\":", UidAnswer::kFound, 4294967295u},
      {"leading zeros", "{\"uid\":0000000001,\"token\":", UidAnswer::kFound, 1},
      {"over 32 bits", "{\"uid\":4294967296,\"token\":", UidAnswer::kBadValue, 0},
      {"eleven digits", "{\"uid\":00000000001,\"token\":", UidAnswer::kBadValue, 0},
      {"empty", "{\"uid\":,\"token\":", UidAnswer::kBadValue, 0},
      {"only blank", "{\"uid\": ,\"token\":", UidAnswer::kBadValue, 0},
      {"trailing blank", "{\"uid\":7 ,\"token\":", UidAnswer::kBadValue, 0},
      {"letter", "{\"uid\":12a,\"token\":", UidAnswer::kBadValue, 0},
      {"negative", "{\"uid\":-1,\"token\":", UidAnswer::kBadValue, 0},
      {"quoted", "{\"uid\":\"7\",\"token\":", UidAnswer::kBadValue, 0},
      {"token first", ",\"token\":\"x\"}{\"uid\":7", UidAnswer::kBadValue, 0},
      {"no token", head + "{\"uid\":777}", UidAnswer::kNoMarkers, 0},
      {"no uid", head + "{\"id\":777,\"token\":\"t\"}", UidAnswer::kNoMarkers, 0},
      {"nothing", "", UidAnswer::kNoMarkers, 0},
      {"spaced marker", "{ \"uid\":7,\"token\":", UidAnswer::kNoMarkers, 0},
  };
  for (const auto& c : cases) {
    // A nonzero start value shows that the parser itself writes 0 on failure.
    uint32_t uid = 12345;
    EXPECT_EQ(conn_linkd::parse_uid_answer(c.chunk, &uid), c.want) << c.name;
    EXPECT_EQ(uid, c.uid) << c.name;
  }
}

TEST(UidAnswerParse, FirstOccurrenceOfEachMarkerCounts) {
  uint32_t uid = 0;
  // Pairing the first uid with the last token marker would put non-digits between them and give
  // kBadValue.
  EXPECT_EQ(conn_linkd::parse_uid_answer("{\"uid\":1,\"token\":\"a\"}{\"uid\":2,\"token\":", &uid),
            UidAnswer::kFound);
  EXPECT_EQ(uid, 1u);
}

}  // namespace
