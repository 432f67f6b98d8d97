// The public code constants carry the values the callbacks deliver, and every
// one has its own text; the version macros agree with what the library sends.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol/link_packets.h"
#include "zeltosdk/zeltosdk_codes.h"
#include "zeltosdk/zeltosdk_version.h"

namespace {

namespace c = zelto_sdk::codes;

// Holds the public code constants against literal numbers, checks that every listed code has a
// text of its own, and compares the version macros with each other and with the number the
// protocol layer sends. The table in the first test drives both code checks, so a new code needs a
// row there to be covered.
struct Code {
  uint32_t constant;
  uint32_t value;
};

TEST(PublicCodes, ConstantsHaveTheirValuesAndDistinctTexts) {
  const Code table[] = {
      {c::kOk, 0},
      {c::kLogoutReloginRefused, 100},    {c::kLogoutByUser, 101},
      {c::kLogoutLinkLost, 102},          {c::kLogoutKicked, 103},
      {c::kLogoutShortFrame, 104},        {c::kLogoutReloginRefused202, 105},
      {c::kLogoutReloginRefused250, 106}, {c::kLogoutReloginRefused203, 107},
      {c::kLoginNoAnswer, 201},           {c::kLoginRefused, 202},
      {c::kLoginCancelled, 203},          {c::kLoginRefused202, 204},
      {c::kLoginRefused250, 205},         {c::kLoginRefused203, 206},
      {c::kChannelJoinRefused, 300},      {c::kChannelJoinTimedOut, 301},
      {c::kQueryReplaced, 500},           {c::kQueryTimedOut, 501},
      {c::kLeaveRemoved, 600},            {c::kLeaveByUser, 602},
      {c::kLeaveLoggedOut, 603},          {c::kLeaveSessionEnded, 604},
      {c::kInviteFailed, 700},            {c::kInviteTimedOut, 704},
      {c::kNoSession, 901},
  };
  // insert() reports false for a text already present, which is how two codes sharing a text are
  // found. The message names the second of the two.
  std::set<std::string> texts;
  for (const Code& code : table) {
    EXPECT_EQ(code.constant, code.value);
    const std::string text = zelto_sdk::codeText(code.value);
    EXPECT_NE(text, "unknown code") << code.value;
    EXPECT_TRUE(texts.insert(text).second) << code.value << " shares its text: " << text;
  }
}

TEST(PublicCodes, JoinTimeOutTextAndUnknownCodes) {
  EXPECT_STREQ(zelto_sdk::codeText(301),
               "channel join timed out: no answer within the join time-out");
  // These lie in the gaps around the table's codes, such as 108 after 107 and 601 between 600 and
  // 602, with the largest uint32_t as the far end.
  for (uint32_t code : {1u, 99u, 108u, 200u, 207u, 302u, 601u, 701u, 0xFFFFFFFFu})
    EXPECT_STREQ(zelto_sdk::codeText(code), "unknown code") << code;
}

TEST(PublicVersion, MacrosAgreeWithTheNumberSentToServers) {
  const std::string text = std::to_string(ZELTOSDK_VERSION_MAJOR) + "." +
                           std::to_string(ZELTOSDK_VERSION_MINOR) + "." +
                           std::to_string(ZELTOSDK_VERSION_PATCH) + "." +
                           std::to_string(ZELTOSDK_VERSION_TWEAK);
  EXPECT_EQ(text, ZELTOSDK_VERSION_STRING);
  EXPECT_EQ(zeltosessionsdk::kSdkVersion, ZELTOSDK_VERSION_NUMBER);
  EXPECT_EQ(ZELTOSDK_VERSION_NUMBER,
            1000000000u + ZELTOSDK_VERSION_MAJOR * 1000000u + ZELTOSDK_VERSION_MINOR * 100000u +
                ZELTOSDK_VERSION_PATCH * 1000u + ZELTOSDK_VERSION_TWEAK);
}

}  // namespace
