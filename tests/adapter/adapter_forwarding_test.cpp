// The adapter object and its forwarder against a recording core: every slot
// reaches its counterpart with exactly the bytes it was given.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testsupport/recording.h"
#include "sdk2/zeltosdk/zelto_api_win.h"

using adapter_test::Call;
using adapter_test::RecordingAppCallback;
using adapter_test::RecordingCore;

namespace {

// Strings with zero bytes inside and one at the very end.
const std::string kCh("ch\0an", 5);
// Code that stops at the first zero byte would see only "al", so losing the length anywhere on the
// way turns six bytes into two and the comparison fails.
const std::string kAcc("al\0ice", 6);
// The seventh byte is a zero that belongs to the text itself. The literal's own terminator comes
// after it and is not counted in the length.
const std::string kMsg("he\0llo\0", 7);
// Begins with the zero byte, so it looks empty to code that takes it for a C string, although it
// is three bytes long.
const std::string kId("\0id", 3);

// Expands to two arguments, so P(kCh) passes the pointer and the length 5. The argument is
// evaluated twice, and the pointer holds only while the string is alive and unchanged.
#define P(s) (s).data(), static_cast<uint32_t>((s).size())

// One row per slot: a call made on the adapter and the record the core must hold afterwards.
struct ApiRow {
  // Becomes the suffix of the generated test name, so it must be unique within the table and hold
  // only characters gtest accepts there.
  const char* name;
  // Takes the interface, not the concrete class, so the call goes through the virtual slot an
  // application would use.
  std::function<void(zelto_sdk_win::IZeltoAPI&)> call;
  // The rows leave out the terminated field, which then keeps its default of true, the value
  // RecordingCore records as well.
  Call expected;
};

// Has no state of its own: the test body builds a new core and adapter for each row, so no record
// carries over from one row to the next.
class AdapterApi : public ::testing::TestWithParam<ApiRow> {};

// Runs one row against a new adapter. The count must be exactly one, which also shows that
// constructing the adapter records nothing on the core and that a slot is not forwarded twice. It
// is an ASSERT because the next line indexes the first record.
TEST_P(AdapterApi, ReachesCoreSlotWithWholeStrings) {
  RecordingCore core;
  zelto_sdk_win::ZeltoAPI api(&core);
  GetParam().call(api);
  ASSERT_EQ(core.calls.size(), 1u);
  EXPECT_EQ(core.calls[0], GetParam().expected);
}

// Each row lists its strings in parameter order and its numbers apart from them: login passes 1001
// between the token and the device ID, yet the expected record has four strings and then {1001}.
// Rows with equal arguments, such as the two channel sends, are told apart by the operation name
// alone. The value 0xFFFFFFFF in channelInviteAccept shows that all 32 bits get through. The
// callback setter and getter are not in this table, as they have tests of their own below. A new
// slot needs a row here and a recording override in RecordingCore.
INSTANTIATE_TEST_SUITE_P(
    EverySlot, AdapterApi,
    ::testing::Values(
        ApiRow{"login",
               [](auto& a) { a.login(P(kId), P(kAcc), P(kMsg), 1001, P(kCh)); },
               {"login", {kId, kAcc, kMsg, kCh}, {1001}}},
        ApiRow{"logout", [](auto& a) { a.logout(); }, {"logout", {}, {}}},
        ApiRow{"channelJoin", [](auto& a) { a.channelJoin(P(kCh)); }, {"channelJoin", {kCh}, {}}},
        ApiRow{"channelLeave", [](auto& a) { a.channelLeave(P(kCh)); },
               {"channelLeave", {kCh}, {}}},
        ApiRow{"channelQueryUserNum", [](auto& a) { a.channelQueryUserNum(P(kCh)); },
               {"channelQueryUserNum", {kCh}, {}}},
        ApiRow{"channelInviteUser", [](auto& a) { a.channelInviteUser(P(kCh), P(kAcc), 7); },
               {"channelInviteUser", {kCh, kAcc}, {7}}},
        ApiRow{"channelInvitePhone", [](auto& a) { a.channelInvitePhone(P(kCh), P(kMsg), 1); },
               {"channelInvitePhone", {kCh, kMsg}, {1}}},
        ApiRow{"channelInviteAccept",
               [](auto& a) { a.channelInviteAccept(P(kCh), P(kAcc), 0xFFFFFFFFu); },
               {"channelInviteAccept", {kCh, kAcc}, {0xFFFFFFFFu}}},
        ApiRow{"channelInviteRefuse", [](auto& a) { a.channelInviteRefuse(P(kCh), P(kAcc), 8); },
               {"channelInviteRefuse", {kCh, kAcc}, {8}}},
        ApiRow{"channelInviteEnd", [](auto& a) { a.channelInviteEnd(P(kCh), P(kAcc), 9); },
               {"channelInviteEnd", {kCh, kAcc}, {9}}},
        ApiRow{"messageAppSend", [](auto& a) { a.messageAppSend(P(kMsg), P(kId)); },
               {"messageAppSend", {kMsg, kId}, {}}},
        ApiRow{"messageInstantSend",
               [](auto& a) { a.messageInstantSend(P(kAcc), 42, P(kMsg), P(kId)); },
               {"messageInstantSend", {kAcc, kMsg, kId}, {42}}},
        ApiRow{"messageChannelSend", [](auto& a) { a.messageChannelSend(P(kCh), P(kMsg), P(kId)); },
               {"messageChannelSend", {kCh, kMsg, kId}, {}}},
        ApiRow{"messageChannelSendType2",
               [](auto& a) { a.messageChannelSendType2(P(kCh), P(kMsg), P(kId)); },
               {"messageChannelSendType2", {kCh, kMsg, kId}, {}}},
        ApiRow{"messagePushSend", [](auto& a) { a.messagePushSend(P(kAcc), 43, P(kMsg), P(kId)); },
               {"messagePushSend", {kAcc, kMsg, kId}, {43}}},
        ApiRow{"messageChatSend", [](auto& a) { a.messageChatSend(P(kAcc), 44, P(kMsg), P(kId)); },
               {"messageChatSend", {kAcc, kMsg, kId}, {44}}},
        ApiRow{"messageDTMFSend", [](auto& a) { a.messageDTMFSend(45, P(kMsg), P(kId)); },
               {"messageDTMFSend", {kMsg, kId}, {45}}},
        // Flags pass through untouched; the core turns them into booleans.
        ApiRow{"setBackground", [](auto& a) { a.setBackground(5); }, {"setBackground", {}, {5}}},
        ApiRow{"setNetworkStatus", [](auto& a) { a.setNetworkStatus(0); },
               {"setNetworkStatus", {}, {0}}},
        ApiRow{"ping", [](auto& a) { a.ping(); }, {"ping", {}, {}}},
        ApiRow{"start", [](auto& a) { a.start(); }, {"start", {}, {}}},
        ApiRow{"reserved", [](auto& a) { a.reserved(); }, {"reserved", {}, {}}},
        ApiRow{"dbg", [](auto& a) { a.dbg(P(kId), P(kMsg)); }, {"dbg", {kId, kMsg}, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the conversion from pointer and length to string at its edges. With length 7 the text
// "general-and-more" must arrive as "general", though no zero byte follows the seventh character.
// The other three calls must each still reach the core, with an empty string, so four records are
// expected and not one.
TEST(AdapterStrings, LengthDecidesNotTheTerminator) {
  RecordingCore core;
  zelto_sdk_win::ZeltoAPI api(&core);
  char buf[] = "general-and-more";
  api.channelJoin(buf, 7);        // a prefix of a longer text
  api.channelJoin(buf, 0);        // empty, pointer valid
  api.channelJoin(nullptr, 0);    // empty, no pointer
  api.channelJoin(nullptr, 12);   // no bytes to read: treated as empty, not dereferenced
  ASSERT_EQ(core.calls.size(), 4u);
  EXPECT_EQ(core.calls[0].strs[0], "general");
  EXPECT_EQ(core.calls[1].strs[0], "");
  EXPECT_EQ(core.calls[2].strs[0], "");
  EXPECT_EQ(core.calls[3].strs[0], "");
}

// Checks that the strings are copied during the call. The scratch text is overwritten with the
// same number of characters, so its buffer can be reused in place, and a record that still pointed
// there would now read "#####".
TEST(AdapterStrings, CallerMemoryIsNotKept) {
  // A core that keeps what it was handed, like the real one keeps its task.
  RecordingCore core;
  // One buffer serves as account, message and id at once, so all three arguments depend on the
  // same memory that is changed afterwards.
  zelto_sdk_win::ZeltoAPI api(&core);
  std::string scratch("bob\0x", 5);
  api.messageInstantSend(P(scratch), 3, P(scratch), P(scratch));
  scratch.assign(5, '#');
  ASSERT_EQ(core.calls.size(), 1u);
  EXPECT_EQ(core.calls[0].strs[0], std::string("bob\0x", 5));
}

// ---- registration -------------------------------------------------------------

TEST(AdapterCallbackSet, CoreGetsForwarderAndAdapterReturnsApplicationCallback) {
  // Before registration the adapter has no callback to return. Afterwards there are two different
  // objects: the application's, which the adapter returns, and the forwarder, which the core
  // holds.
  RecordingCore core;
  zelto_sdk_win::ZeltoAPI api(&core);
  EXPECT_EQ(api.callbackGet(), nullptr);
  RecordingAppCallback app;
  api.callbackSet(&app);
  EXPECT_EQ(api.callbackGet(), &app);
  // Stops the test here if nothing was registered, since the comparisons below are meant for a
  // real pointer.
  ASSERT_NE(core.cb, nullptr);
  EXPECT_EQ(core.cb, api.forwarder());
  // The two callback interfaces are separate types, so both pointers are cast to void* to compare
  // their addresses.
  EXPECT_NE(static_cast<void*>(core.cb), static_cast<void*>(&app));
}

// The core registers the forwarder with its log facility inside callbackSet and
// may log at once, so the target has to be in place before the core is called.
class LoggingCore final : public zelto_sdk::IZeltoAPI {
 public:
  // Raises a log line before returning, so the forwarder is used while the adapter's own
  // callbackSet is still running.
  void callbackSet(zelto_sdk::ICallBack* cb) override { cb->onLog("registered"); }
  zelto_sdk::ICallBack* callbackGet() override { return nullptr; }
  // From here on the slots are empty bodies that only make the class complete; the one test using
  // it calls nothing but callbackSet.
  void login(std::string, std::string, std::string, uint32_t, std::string) override {}
  void logout() override {}
  void channelJoin(std::string) override {}
  void channelLeave(std::string) override {}
  void channelQueryUserNum(std::string) override {}
  void channelInviteUser(std::string, std::string, uint32_t) override {}
  void channelInvitePhone(std::string, std::string, uint32_t) override {}
  void channelInviteAccept(std::string, std::string, uint32_t) override {}
  void channelInviteRefuse(std::string, std::string, uint32_t) override {}
  void channelInviteEnd(std::string, std::string, uint32_t) override {}
  void messageAppSend(std::string, std::string) override {}
  void messageInstantSend(std::string, uint32_t, std::string, std::string) override {}
  void messageChannelSend(std::string, std::string, std::string) override {}
  void messageChannelSendType2(std::string, std::string, std::string) override {}
  void messagePushSend(std::string, uint32_t, std::string, std::string) override {}
  void messageChatSend(std::string, uint32_t, std::string, std::string) override {}
  void messageDTMFSend(uint32_t, std::string, std::string) override {}
  void setBackground(uint32_t) override {}
  void setNetworkStatus(uint32_t) override {}
  void ping() override {}
  void start() override {}
  void reserved() override {}
  void dbg(std::string, std::string) override {}
};

// If the adapter stored the application callback only after calling the core, "registered" would
// arrive with no target, be dropped, and leave the record empty.
TEST(AdapterCallbackSet, TargetIsInPlaceBeforeCoreRegisters) {
  LoggingCore core;
  zelto_sdk_win::ZeltoAPI api(&core);
  RecordingAppCallback app;
  api.callbackSet(&app);
  ASSERT_EQ(app.calls.size(), 1u);
  EXPECT_EQ(app.calls[0], (Call{"onLog", {"registered"}, {}}));
}

// ---- forwarder ----------------------------------------------------------------

struct CbRow {
  // Usually the slot's name, but it only has to be unique: the emptyString row raises
  // onMessageSent a second time, and that name is already taken.
  const char* name;
  // Takes the core's callback interface, whose text arguments are std::string, because the core is
  // the one that raises these calls.
  std::function<void(zelto_sdk::ICallBack&)> raise;
  // What the application side must record once the string has been turned into a pointer and a
  // length.
  Call expected;
};

// gtest builds a new fixture for every test and row. That matters here, because an adapter keeps
// its first callback and could not be reused for the next row. The core is declared before the
// adapter, which takes its address, so it is built first and destroyed last.
class AdapterForwarder : public ::testing::TestWithParam<CbRow> {
 protected:
  RecordingCore core;
  zelto_sdk_win::ZeltoAPI api{&core};
  RecordingAppCallback app;
};

// Raises the callback on whatever object the core was given, which is the path a real event takes.
// The comparison includes the terminated flag, so it also fails if some string arrives without a
// zero byte after its last counted byte.
TEST_P(AdapterForwarder, ReachesApplicationSlotAsTerminatedBytes) {
  api.callbackSet(&app);
  GetParam().raise(*core.cb);
  ASSERT_EQ(app.calls.size(), 1u);
  EXPECT_EQ(app.calls[0], GetParam().expected);
}

// An application that overrides nothing: every slot's default body runs.
TEST_P(AdapterForwarder, ReachesDefaultSlotsOfAPlainCallback) {
  // Being able to create this type at all shows that no slot of the application interface is pure
  // virtual. The test then has only to get through the call, as there is nothing to record.
  struct Plain final : zelto_sdk_win::ICallBack {} plain;
  api.callbackSet(&plain);
  EXPECT_EQ(api.callbackGet(), &plain);
  GetParam().raise(*core.cb);
}

// Registering null still gives the core a forwarder, so the core can raise events at all times and
// the missing target is handled inside the forwarder.
TEST_P(AdapterForwarder, DroppedWithoutApplicationCallback) {
  api.callbackSet(nullptr);
  // Must hold before the next step, which dereferences the pointer.
  ASSERT_EQ(core.cb, api.forwarder());
  GetParam().raise(*core.cb);  // must neither crash nor reach anything
  // A later registration does not replay what was dropped.
  api.callbackSet(&app);
  // Registering records nothing by itself, so an entry here could only come from the event raised
  // earlier.
  EXPECT_TRUE(app.calls.empty());
}

// Like the core, the adapter keeps its first callback: a later callbackSet,
// of another object or of none, changes nothing.
TEST_P(AdapterForwarder, ALaterCallbackSetIsRefusedAndTheFirstKeepsTheSlot) {
  // Three registrations in a row: an object, another object, then null. Only the first may take
  // effect, so null cannot be used to detach a callback.
  api.callbackSet(&app);
  RecordingAppCallback other;
  api.callbackSet(&other);
  api.callbackSet(nullptr);
  EXPECT_EQ(api.callbackGet(), &app);
  // RecordingCore overwrites its pointer on each callbackSet it receives, so this also shows that
  // the refused calls did not leave it with null or another target.
  GetParam().raise(*core.cb);
  ASSERT_EQ(app.calls.size(), 1u);
  EXPECT_EQ(app.calls[0], GetParam().expected);
  EXPECT_TRUE(other.calls.empty());
}

// Every row runs through all four parameterised tests above. Numbers are expected in parameter
// order, so onInviteFailed with 15 and 704 must give {15, 704}. The onLog text counts 17 bytes: 15
// visible ones, a zero and an "x", so a log line cut at its zero would be noticed. The emptyString
// row checks that an empty text also arrives with a terminator. onChannelUserList is left out
// because it carries arrays, and has its own test below.
INSTANTIATE_TEST_SUITE_P(
    EverySlot, AdapterForwarder,
    ::testing::Values(
        CbRow{"onReconnecting", [](auto& c) { c.onReconnecting(3); }, {"onReconnecting", {}, {3}}},
        CbRow{"onReconnected", [](auto& c) { c.onReconnected(0); }, {"onReconnected", {}, {0}}},
        CbRow{"onLoginSuccess", [](auto& c) { c.onLoginSuccess(1001, 0); },
              {"onLoginSuccess", {}, {1001, 0}}},
        CbRow{"onLogout", [](auto& c) { c.onLogout(101); }, {"onLogout", {}, {101}}},
        CbRow{"onLoginFailed", [](auto& c) { c.onLoginFailed(203); }, {"onLoginFailed", {}, {203}}},
        CbRow{"onChannelJoined", [](auto& c) { c.onChannelJoined(kCh); },
              {"onChannelJoined", {kCh}, {}}},
        CbRow{"onChannelJoinFailed", [](auto& c) { c.onChannelJoinFailed(kCh, 300); },
              {"onChannelJoinFailed", {kCh}, {300}}},
        CbRow{"onChannelLeaved", [](auto& c) { c.onChannelLeaved(kCh, 602); },
              {"onChannelLeaved", {kCh}, {602}}},
        CbRow{"onChannelUserJoined", [](auto& c) { c.onChannelUserJoined(kAcc, 5); },
              {"onChannelUserJoined", {kAcc}, {5}}},
        CbRow{"onChannelUserLeaved", [](auto& c) { c.onChannelUserLeaved(kAcc, 6); },
              {"onChannelUserLeaved", {kAcc}, {6}}},
        CbRow{"onChannelQueryUserNumResult",
              [](auto& c) { c.onChannelQueryUserNumResult(kCh, 0, 2); },
              {"onChannelQueryUserNumResult", {kCh}, {0, 2}}},
        CbRow{"onInviteReceived", [](auto& c) { c.onInviteReceived(kCh, kAcc, 11); },
              {"onInviteReceived", {kCh, kAcc}, {11}}},
        CbRow{"onInviteReceivedByPeer", [](auto& c) { c.onInviteReceivedByPeer(kCh, kAcc, 12); },
              {"onInviteReceivedByPeer", {kCh, kAcc}, {12}}},
        CbRow{"onInviteAcceptedByPeer", [](auto& c) { c.onInviteAcceptedByPeer(kCh, kAcc, 13); },
              {"onInviteAcceptedByPeer", {kCh, kAcc}, {13}}},
        CbRow{"onInviteRefusedByPeer", [](auto& c) { c.onInviteRefusedByPeer(kCh, kAcc, 14); },
              {"onInviteRefusedByPeer", {kCh, kAcc}, {14}}},
        CbRow{"onInviteFailed", [](auto& c) { c.onInviteFailed(kCh, kAcc, 15, 704); },
              {"onInviteFailed", {kCh, kAcc}, {15, 704}}},
        CbRow{"onInviteEndByPeer", [](auto& c) { c.onInviteEndByPeer(kCh, kAcc, 16); },
              {"onInviteEndByPeer", {kCh, kAcc}, {16}}},
        CbRow{"onInviteEnd", [](auto& c) { c.onInviteEnd(kCh, kAcc, 17); },
              {"onInviteEnd", {kCh, kAcc}, {17}}},
        CbRow{"onReserved", [](auto& c) { c.onReserved(kMsg, 18); }, {"onReserved", {kMsg}, {18}}},
        CbRow{"onMessageSent", [](auto& c) { c.onMessageSent(kId); }, {"onMessageSent", {kId}, {}}},
        CbRow{"onMessageAppReceived", [](auto& c) { c.onMessageAppReceived(kMsg); },
              {"onMessageAppReceived", {kMsg}, {}}},
        CbRow{"onMessageInstantReceive",
              [](auto& c) { c.onMessageInstantReceive(kAcc, 19, kMsg); },
              {"onMessageInstantReceive", {kAcc, kMsg}, {19}}},
        CbRow{"onMessageChannelReceive",
              [](auto& c) { c.onMessageChannelReceive(kCh, kAcc, 20, kMsg); },
              {"onMessageChannelReceive", {kCh, kAcc, kMsg}, {20}}},
        CbRow{"onLog", [](auto& c) { c.onLog(std::string("1 : [if sta] go\0x", 17)); },
              {"onLog", {std::string("1 : [if sta] go\0x", 17)}, {}}},
        CbRow{"emptyString", [](auto& c) { c.onMessageSent(std::string()); },
              {"onMessageSent", {""}, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The list callback has no string lengths: accounts are C strings, and one count covers both
// arrays.
TEST(AdapterForwarderUserList, ArraysPassThroughUnchanged) {
  RecordingCore core;
  zelto_sdk_win::ZeltoAPI api(&core);
  RecordingAppCallback app;
  api.callbackSet(&app);
  // Writable arrays, not literals, because the interface takes char** and not pointers to const.
  char a0[] = "alice";
  char a1[] = "bob";
  char* accounts[] = {a0, a1};
  uint32_t uids[] = {1001, 1002};
  core.cb->onChannelUserList(2, accounts, uids);
  // An empty list may come with null arrays; the count of 0 means neither is read.
  core.cb->onChannelUserList(0, nullptr, nullptr);
  ASSERT_EQ(app.calls.size(), 2u);
  // The count is recorded first and the uids follow, so two users give {2, 1001, 1002}.
  EXPECT_EQ(app.calls[0], (Call{"onChannelUserList", {"alice", "bob"}, {2, 1001, 1002}}));
  EXPECT_EQ(app.calls[1], (Call{"onChannelUserList", {}, {0}}));
  // Same arrays, not copies: the application sees the library's memory.
  EXPECT_EQ(app.last_accounts, nullptr);
  // Repeats the first call because the empty list has just reset both remembered pointers to null.
  core.cb->onChannelUserList(2, accounts, uids);
  EXPECT_EQ(app.last_accounts, accounts);
  EXPECT_EQ(app.last_uids, uids);
}

#undef P

}  // namespace
