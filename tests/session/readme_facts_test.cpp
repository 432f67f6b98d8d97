// The numbers the README gives for the send bound and the size limits, held
// against the code that enforces them: a changed limit must change the text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/zelto_settings.h"
#include "link/uid_http.h"
#include "session/interface_linkd.h"
#include "session/string_limits.h"
#include "zeltosdk/zeltosdk_c.h"
#include "zeltosdk/zeltosdk_codes.h"

namespace session_limits = zelto::session::session_limits;

namespace {

std::string readme() {
  std::ifstream in(ZELTO_README_PATH);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using session_limits::Op;

TEST(ReadmeFacts, SendBound) {
  const std::string text = readme();
  ASSERT_EQ(zelto::Settings().send_queue_max_bytes, 8u << 20);
  for (const char* words : {"**Sends are bounded: 8 MiB held.**", "the bound of 8388608`",
                            "queued for its loop thread", "the link's write backlog"})
    EXPECT_NE(text.find(words), std::string::npos) << words;
}

TEST(ReadmeFacts, StringAndMessageSizes) {
  const std::string text = readme();
  for (const char* words : {"carries at most 65,535 bytes", "at most 16 KiB",
                            "OP not performed: WHAT of N bytes exceeds LIMIT",
                            "`onLoginFailed(201)`", "`onChannelJoinFailed(300)`",
                            "`onChannelQueryUserNumResult(501)`", "`onInviteFailed(704)`"})
    EXPECT_NE(text.find(words), std::string::npos) << words;

  EXPECT_EQ(InterfaceLinkD::kMaxWireString, 65535u);
  EXPECT_EQ(conn_linkd::kUidRequestMax, 16u * 1024);
  const std::string vid = "demo", account = "alice", host = "127.0.0.2";
  const session_limits::Session s{vid, account, host};
  const std::string room = "room", id = "m1", at_limit(65535, 'x'), past(65536, 'x');
  // A string sent: 65,535 bytes pass, one more is refused and named.
  EXPECT_FALSE(session_limits::check(Op::channel_msg, s, {&room, &at_limit, &id}));
  const session_limits::Excess e = session_limits::check(Op::channel_msg, s, {&room, &past, &id});
  ASSERT_TRUE(e);
  EXPECT_STREQ(e.what, "msg");
  EXPECT_EQ(e.limit, 65535u);
  // A channel name is held to it although only its hash goes out.
  EXPECT_TRUE(session_limits::check(Op::channel_join, s, {&past}));
  // A channel message's id is not sent: no limit.
  EXPECT_FALSE(session_limits::check(Op::channel_msg, s, {&room, &id, &past}));
  // The login's account lookup is bounded as a whole, well below a wire string.
  const std::string long_account(17 * 1024, 'a'), none;
  const session_limits::Excess lookup =
      session_limits::check(Op::login, s, {&vid, &long_account, &none, &none});
  ASSERT_TRUE(lookup);
  EXPECT_STREQ(lookup.what, "account request");
  // An instant message is sealed with both accounts and its id: the text alone
  // may not take the whole 65,535 bytes.
  const std::string bob = "bob";
  EXPECT_TRUE(session_limits::check(Op::instant_msg, s, {&bob, &at_limit, &id}));
}

// The code table's rows of the C interface: each number next to both its
// names, as zeltosdk_codes.h and zeltosdk_c.h have them.
TEST(ReadmeFacts, CInterfaceCodesInTheTable) {
  const std::string text = readme();
  namespace codes = zelto_sdk::codes;
  struct Row {
    uint32_t code, c_code;
    const char* name;
    const char* c_name;
  };
  const Row rows[] = {
      {codes::kSendBoundFull, ZELTOSDK_ERR_SEND_BOUND, "kSendBoundFull", "ZELTOSDK_ERR_SEND_BOUND"},
      {codes::kTextTooLong, ZELTOSDK_ERR_TOO_LONG, "kTextTooLong", "ZELTOSDK_ERR_TOO_LONG"},
      {codes::kNoClient, ZELTOSDK_ERR_NO_CLIENT, "kNoClient", "ZELTOSDK_ERR_NO_CLIENT"},
      {codes::kInvalidArgument, ZELTOSDK_ERR_INVALID, "kInvalidArgument", "ZELTOSDK_ERR_INVALID"},
      {codes::kStopTimedOut, ZELTOSDK_ERR_TIMEOUT, "kStopTimedOut", "ZELTOSDK_ERR_TIMEOUT"},
      {codes::kStopPending, ZELTOSDK_STOP_PENDING, "kStopPending", "ZELTOSDK_STOP_PENDING"},
      {codes::kSetupFailed, ZELTOSDK_ERR_SETUP, "kSetupFailed", "ZELTOSDK_ERR_SETUP"},
      {codes::kSendNoLink, ZELTOSDK_SEND_NO_LINK, "kSendNoLink", "ZELTOSDK_SEND_NO_LINK"},
      {codes::kSendSessionEnded, ZELTOSDK_SEND_SESSION_ENDED, "kSendSessionEnded",
       "ZELTOSDK_SEND_SESSION_ENDED"},
      {codes::kSendStopped, ZELTOSDK_SEND_STOPPED, "kSendStopped", "ZELTOSDK_SEND_STOPPED"}};
  for (const Row& row : rows) {
    EXPECT_EQ(row.code, row.c_code) << row.name;
    const std::string cell =
        "| " + std::to_string(row.code) + " | `" + row.name + "`, `" + row.c_name + "` |";
    EXPECT_NE(text.find(cell), std::string::npos) << cell;
  }
}

}  // namespace
