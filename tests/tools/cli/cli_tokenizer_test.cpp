// zelto-cli's line tokenizer and command checker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.h"
#include "options.h"
#include "tokenizer.h"

using zelto_cli::tokenize;
using V = std::vector<std::string>;

namespace {

// Checks the steps from a script line to a checked command, and the option parser, as plain
// function calls with no client or server running. A line is split into tokens, and the command
// parser sorts the tokens into strings and numbers by the command's signature. Both results carry
// an ok flag and an error text, and the rejection tables compare a fragment of that text, so
// wording outside the fragment may change freely. The command table also serves as the reference
// for the help text.
struct TokRow {
  const char* name;
  std::string line;
  V tokens;
};

class Tokenize : public ::testing::TestWithParam<TokRow> {};

// A failed split stops the row here and prints its reason, before the tokens are compared.
TEST_P(Tokenize, Splits) {
  auto r = tokenize(GetParam().line);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.tokens, GetParam().tokens);
}

// A carriage return counts as a blank, so scripts with CRLF line ends work. Quotes group
// characters but do not end a token: ab"c d"e"" is the single token "abc de", while a quoted
// nothing standing alone is an empty token. The hexAnyByte row gives the length 4 because a string
// built from the bare literal would stop at its first zero byte, and it splits the literal because
// \xff followed by A would be read as one longer hex escape.
INSTANTIATE_TEST_SUITE_P(
    Lines, Tokenize,
    ::testing::Values(
        TokRow{"plain", "login app alice tok 0 dev", {"login", "app", "alice", "tok", "0", "dev"}},
        TokRow{"extraBlanks", "  \tping   \r", {"ping"}},
        TokRow{"empty", "", {}},
        TokRow{"quotedBlank", "channelJoin \"my room\"", {"channelJoin", "my room"}},
        TokRow{"emptyQuoted", "dbg \"\" \"\"", {"dbg", "", ""}},
        TokRow{"escapes", R"(x "a\"b\\c\nd\re\tf")", {"x", "a\"b\\c\nd\re\tf"}},
        TokRow{"hexAnyByte", R"(x "\x00\xff\x41\x7E")", {"x", std::string("\0\xff" "A~", 4)}},
        TokRow{"hexUpperLower", R"(x "\xAb\xaB")", {"x", "\xab\xab"}},
        TokRow{"backslashOutsideQuotesIsLiteral", R"(x a\nb)", {"x", "a\\nb"}},
        TokRow{"quotedPartsJoin", R"(x ab"c d"e"")", {"x", "abc de"}},
        TokRow{"hashInsideToken", "x a#b \"#\"", {"x", "a#b", "#"}},
        TokRow{"utf8Untouched", "x \"h\xc3\xa9llo\"", {"x", "h\xc3\xa9llo"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadRow {
  const char* name;
  std::string line;
  const char* error_part;
};

class TokenizeRejects : public ::testing::TestWithParam<BadRow> {};

TEST_P(TokenizeRejects, WithReason) {
  auto r = tokenize(GetParam().line);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find(GetParam().error_part), std::string::npos) << r.error;
}

// An input can be wrong in two ways, and these rows fix which reason is given. A lone backslash at
// the end counts as an open quote, not as an unknown escape, but a cut-off \x reports its missing
// digits although the quote is open too. In shortHex the closing quote stands where the second
// digit is due.
INSTANTIATE_TEST_SUITE_P(
    Lines, TokenizeRejects,
    ::testing::Values(BadRow{"unterminated", "x \"abc", "unterminated quote"},
                      BadRow{"backslashAtEnd", "x \"abc\\", "unterminated quote"},
                      BadRow{"unknownEscape", R"(x "\q")", "unknown escape"},
                      BadRow{"shortHex", R"(x "\x4")", "two hex digits"},
                      BadRow{"badHex", R"(x "\xg0")", "two hex digits"},
                      BadRow{"hexAtEnd", "x \"\\x", "two hex digits"}),
    [](const auto& info) { return std::string(info.param.name); });

// A hash starts a comment only as the first character that is not blank. Later in a line, or in
// quotes, it is ordinary text, so the ping line here would reach the command parser with arguments
// that ping does not take.
TEST(BlankOrComment, SkipsOnlyBlankAndHashLines) {
  EXPECT_TRUE(zelto_cli::is_blank_or_comment(""));
  EXPECT_TRUE(zelto_cli::is_blank_or_comment(" \t\r"));
  EXPECT_TRUE(zelto_cli::is_blank_or_comment("# login a b c 0 d"));
  EXPECT_TRUE(zelto_cli::is_blank_or_comment("   #indented"));
  EXPECT_FALSE(zelto_cli::is_blank_or_comment("ping # trailing text is an argument"));
  EXPECT_FALSE(zelto_cli::is_blank_or_comment("\"#\""));
}

// ---- commands ------------------------------------------------------------------

TEST(ParseU32, DecimalOnlyWithinRange) {
  // Starts at 7 so that a parse which succeeds without storing its 0 is noticed.
  uint32_t v = 7;
  EXPECT_TRUE(zelto_cli::parse_u32("0", &v));
  EXPECT_EQ(v, 0u);
  // The largest 32-bit value, 2^32 - 1; one more is among the bad inputs below and must not wrap
  // to 0.
  EXPECT_TRUE(zelto_cli::parse_u32("4294967295", &v));
  EXPECT_EQ(v, 4294967295u);
  // Leading zeros are skipped and do not mean octal.
  EXPECT_TRUE(zelto_cli::parse_u32("0001001", &v));
  EXPECT_EQ(v, 1001u);
  // The C function strtoul would accept "-1", "+1" and " 1", so a parser built on it needs checks
  // of its own to pass these.
  for (const char* bad : {"", "4294967296", "99999999999", "-1", "+1", "0x10", "1.5", " 1", "1e3"})
    EXPECT_FALSE(zelto_cli::parse_u32(bad, &v)) << bad;
}

// The whole list is compared at once, so an added, dropped, renamed or reordered command fails
// here as well as a changed argument count.
TEST(CommandTable, ApiCommandsInSlotOrderWithTheirArity) {
  // name, number of arguments
  const std::vector<std::pair<std::string, size_t>> api = {
      {"login", 5},
      {"logout", 0},
      {"channelJoin", 1},
      {"channelLeave", 1},
      {"channelQueryUserNum", 1},
      {"channelInviteUser", 3},
      {"channelInvitePhone", 3},
      {"channelInviteAccept", 3},
      {"channelInviteRefuse", 3},
      {"channelInviteEnd", 3},
      {"messageAppSend", 2},
      {"messageInstantSend", 4},
      {"messageChannelSend", 3},
      {"messageChannelSendType2", 3},
      {"messagePushSend", 4},
      {"messageChatSend", 4},
      {"messageDTMFSend", 3},
      {"setBackground", 1},
      {"setNetworkStatus", 1},
      {"ping", 0},
      {"dbg", 2},
  };
  std::vector<std::pair<std::string, size_t>> got;
  // A signature has one character per argument, so its length is the count: five for login, none
  // for ping. Entries of other kinds are left out.
  for (const auto& s : zelto_cli::command_table())
    if (s.kind == zelto_cli::CommandKind::Api) got.emplace_back(s.name, std::string(s.signature).size());
  EXPECT_EQ(got, api);
}

// Strings and numbers land in separate lists, each keeping the order of the line. In the login,
// 1001 is the fourth argument but nums[0], and dev moves up to strs[3]; the empty token keeps its
// place. Code that reads a command has to index each list by kind, not by position on the line.
TEST(ParseCommand, SortsArgumentsByKindInLineOrder) {
  auto r = zelto_cli::parse_command({"login", "app", "alice", "", "1001", "dev"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_STREQ(r.command.def->name, "login");
  EXPECT_EQ(r.command.strs, (V{"app", "alice", "", "dev"}));
  EXPECT_EQ(r.command.nums, (std::vector<uint32_t>{1001}));

  r = zelto_cli::parse_command({"messageDTMFSend", "5", "1#", "d1"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.command.strs, (V{"1#", "d1"}));
  EXPECT_EQ(r.command.nums, (std::vector<uint32_t>{5}));
}

// The default is filled in by the parser, so whoever runs a wait finds its timeout in nums[0]
// whether or not the line gave one.
TEST(ParseCommand, WaitTimeoutDefaultsAndCallbackNameIsChecked) {
  auto r = zelto_cli::parse_command({"wait", "onLoginSuccess"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.command.nums, (std::vector<uint32_t>{10000}));
  r = zelto_cli::parse_command({"wait", "onChannelUserList", "250"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.command.nums, (std::vector<uint32_t>{250}));
  r = zelto_cli::parse_command({"wait", "onLog"});  // never printed, so never waitable
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("unknown callback"), std::string::npos);
}

// Holds tokens rather than a line, so these rows do not depend on the tokenizer.
struct ErrRow {
  const char* name;
  V tokens;
  const char* reason_part;
};

class ParseCommandRejects : public ::testing::TestWithParam<ErrRow> {};

TEST_P(ParseCommandRejects, WithReason) {
  auto r = zelto_cli::parse_command(GetParam().tokens);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find(GetParam().reason_part), std::string::npos) << r.error;
}

// The fragments pin what a script writer needs to find the mistake: the offending token in quotes,
// the argument's name as the help gives it (UID, MS, TIMEOUT_MS), and the expected count. The
// count's wording follows the number, "1 argument" but "5 arguments", and wait has a range because
// its timeout is optional.
INSTANTIATE_TEST_SUITE_P(
    Commands, ParseCommandRejects,
    ::testing::Values(
        ErrRow{"unknown", {"fly", "away"}, "unknown command \"fly\""},
        ErrRow{"caseMatters", {"Ping"}, "unknown command"},
        ErrRow{"notExposed", {"start"}, "unknown command"},
        ErrRow{"tooFew", {"login", "a", "b"}, "wrong argument count: login takes 5 arguments"},
        ErrRow{"tooMany", {"ping", "now"}, "wrong argument count: ping takes 0"},
        ErrRow{"oneArgument", {"channelJoin"}, "channelJoin takes 1 argument (CH), got 0"},
        ErrRow{"waitNone", {"wait"}, "wait takes 1 or 2 arguments"},
        ErrRow{"waitThree", {"wait", "onLogout", "1", "2"}, "wait takes 1 or 2"},
        ErrRow{"quitArgs", {"quit", "now"}, "wrong argument count"},
        ErrRow{"badUid", {"channelInviteUser", "ch", "bob", "12x"}, "bad number \"12x\" for UID"},
        ErrRow{"badLoginUid", {"login", "a", "b", "c", "-1", "d"}, "for UID"},
        ErrRow{"badSleep", {"sleep", "1s"}, "for MS"},
        ErrRow{"badWaitTimeout", {"wait", "onLogout", "soon"}, "for TIMEOUT_MS"},
        ErrRow{"overflow", {"setBackground", "4294967296"}, "bad number"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- options -------------------------------------------------------------------

TEST(Options, Flags) {
  // The arguments come without the program's name in front.
  auto o = zelto_cli::parse_options({"--adapter", "--script", "s.txt", "--log", "l.txt"});
  EXPECT_TRUE(o.error.empty());
  EXPECT_TRUE(o.adapter);
  EXPECT_EQ(o.script, "s.txt");
  EXPECT_EQ(o.log, "l.txt");
  // From here on o holds the defaults, which the last check of this test reads again for strict.
  o = zelto_cli::parse_options({});
  EXPECT_FALSE(o.adapter);
  EXPECT_TRUE(o.script.empty());
  EXPECT_TRUE(zelto_cli::parse_options({"--help"}).help);
  EXPECT_FALSE(zelto_cli::parse_options({"--script"}).error.empty());
  EXPECT_FALSE(zelto_cli::parse_options({"--frobnicate"}).error.empty());
  EXPECT_TRUE(zelto_cli::parse_options({"-v"}).verbose);
  EXPECT_TRUE(zelto_cli::parse_options({"--verbose"}).verbose);
  EXPECT_TRUE(zelto_cli::parse_options({"--version"}).version);
  EXPECT_TRUE(zelto_cli::parse_options({"--strict"}).strict);
  EXPECT_FALSE(o.strict);
}

TEST(Options, EndpointsAndTls) {
  // The brackets separate an IPv6 address from its port and are not part of the host: [::1]:8443
  // gives the host ::1.
  auto o = zelto_cli::parse_options({"--link", "127.0.0.9:9443", "--account", "[::1]:8443",
                                     "--report", "localhost:9", "--tls", "--ca", "ca.pem",
                                     "--tls-name", "svc.example"});
  ASSERT_TRUE(o.error.empty()) << o.error;
  EXPECT_EQ(o.link.host, "127.0.0.9");
  EXPECT_EQ(o.link.port, 9443);
  EXPECT_EQ(o.account.host, "::1");
  EXPECT_EQ(o.report.host, "localhost");
  EXPECT_TRUE(o.tls);
  EXPECT_EQ(o.ca, "ca.pem");
  EXPECT_EQ(o.tls_name, "svc.example");
  EXPECT_TRUE(o.own_client());
  // A single endpoint is enough to ask for an own client; TLS is not needed for it.
  EXPECT_FALSE(zelto_cli::parse_options({}).own_client());
  EXPECT_TRUE(zelto_cli::parse_options({"--account", "10.0.0.1:80"}).own_client());
  // An endpoint needs a host and a port from 1 to 65535. The CA file and the TLS name are refused
  // without --tls, and --adapter goes with neither TLS nor an endpoint. The first element spells
  // out its type because the loop cannot deduce one from nested braces alone.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--link"}, {"--link", "127.0.0.1"}, {"--link", "127.0.0.1:0"},
        {"--link", "127.0.0.1:65536"}, {"--account", ":80"}, {"--report", "h:8x"},
        {"--ca", "ca.pem"}, {"--tls-name", "n"}, {"--tls", "--ca"}, {"--tls", "--ca", ""},
        {"--adapter", "--tls"}, {"--adapter", "--link", "127.0.0.1:1"}})
    EXPECT_FALSE(zelto_cli::parse_options(bad).error.empty()) << ::testing::PrintToString(bad);
}

TEST(Options, HelpNamesEveryCommandAndCallback) {
  const std::string help = zelto_cli::help_text();
  // The two blanks in front tie the match to an indented entry, so a name mentioned in running
  // text after a single blank does not count. A command added to the table without help fails
  // here.
  for (const auto& s : zelto_cli::command_table())
    EXPECT_NE(help.find(std::string("  ") + s.name), std::string::npos) << s.name;
  for (const auto& cb : zelto_cli::printed_callbacks())
    EXPECT_NE(help.find(cb), std::string::npos) << cb;
  for (const char* word : {"--adapter", "--script", "--log", "--strict", "--link HOST:PORT",
                           "--account HOST:PORT", "--tls", "--ca FILE", "--tls-name NAME",
                           "zelto-cli: line N: REASON",
                           "a script with an error", "\\xHH", "\\u00XX", "status 3",
                           "{\"cli\":\"error\"", "{\"cli\":\"timeout\""})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

}  // namespace
