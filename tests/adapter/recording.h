// Test doubles for the adapter: a core API and an adapter callback that record
// every call as (operation, strings, numbers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zeltosdk/zeltosdk.h"
#include "zeltosdk/zeltosdk_win.h"

namespace adapter_test {

// One record shape for both directions, so a test can compare a whole call at once. Strings and
// numbers are kept in separate lists, so their order relative to each other is lost: a call with
// account, uid, message and id becomes three strings and one number.
struct Call {
  // Written by hand in each override, so it has to match the text used in the test tables exactly.
  std::string op;
  // Holds full std::string values, so zero bytes inside a text are kept and compared.
  std::vector<std::string> strs;
  std::vector<uint32_t> nums;
  // Outgoing strings only: each one was followed by a zero byte.
  bool terminated = true;
  // Compares the terminated flag too: an expected record that leaves it at true does not match a
  // call in which some string lacked its zero byte.
  bool operator==(const Call& o) const {
    return op == o.op && strs == o.strs && nums == o.nums && terminated == o.terminated;
  }
};

// Lets gtest print a readable record when a comparison fails. The size stands before each text
// because zero bytes may not show: operation "dbg" with the string "a" and the number 7 prints as
// dbg([1:a] 7). It is inline because a header can be included by several sources.
inline std::ostream& operator<<(std::ostream& os, const Call& c) {
  os << c.op << "(";
  for (const auto& s : c.strs) os << "[" << s.size() << ":" << s << "]";
  for (auto n : c.nums) os << " " << n;
  return os << (c.terminated ? ")" : ") unterminated");
}

// Stands in for the core below the adapter. It accepts every callbackSet and keeps the latest
// pointer, so any refusal of a second callback seen in a test comes from the adapter.
class RecordingCore final : public zelto_sdk::IZeltoAPI {
 public:
  std::vector<Call> calls;
  // Null until something registers, and not owned. Tests raise events through it as the real core
  // would.
  zelto_sdk::ICallBack* cb = nullptr;

  // Registration is recorded like any other call, so it counts towards the size of the list. The
  // pointer is not part of the record; tests read it from the member above.
  void callbackSet(zelto_sdk::ICallBack* c) override {
    cb = c;
    add("callbackSet", {}, {});
  }
  zelto_sdk::ICallBack* callbackGet() override { return cb; }
  // The uid sits between the strings in the signature but goes to the number list, leaving the
  // four strings in their original order.
  void login(std::string vid, std::string account, std::string token, uint32_t uid,
             std::string deviceID) override {
    add("login", {vid, account, token, deviceID}, {uid});
  }
  void logout() override { add("logout", {}, {}); }
  void channelJoin(std::string c) override { add("channelJoin", {c}, {}); }
  void channelLeave(std::string c) override { add("channelLeave", {c}, {}); }
  void channelQueryUserNum(std::string c) override { add("channelQueryUserNum", {c}, {}); }
  void channelInviteUser(std::string c, std::string a, uint32_t u) override {
    add("channelInviteUser", {c, a}, {u});
  }
  void channelInvitePhone(std::string c, std::string a, uint32_t u) override {
    add("channelInvitePhone", {c, a}, {u});
  }
  void channelInviteAccept(std::string c, std::string a, uint32_t u) override {
    add("channelInviteAccept", {c, a}, {u});
  }
  void channelInviteRefuse(std::string c, std::string a, uint32_t u) override {
    add("channelInviteRefuse", {c, a}, {u});
  }
  void channelInviteEnd(std::string c, std::string a, uint32_t u) override {
    add("channelInviteEnd", {c, a}, {u});
  }
  void messageAppSend(std::string m, std::string id) override { add("messageAppSend", {m, id}, {}); }
  void messageInstantSend(std::string a, uint32_t u, std::string m, std::string id) override {
    add("messageInstantSend", {a, m, id}, {u});
  }
  void messageChannelSend(std::string c, std::string m, std::string id) override {
    add("messageChannelSend", {c, m, id}, {});
  }
  // Takes the same arguments as messageChannelSend, so the operation name is all that shows which
  // of the two was reached.
  void messageChannelSendType2(std::string c, std::string m, std::string id) override {
    add("messageChannelSendType2", {c, m, id}, {});
  }
  void messagePushSend(std::string a, uint32_t u, std::string m, std::string id) override {
    add("messagePushSend", {a, m, id}, {u});
  }
  void messageChatSend(std::string a, uint32_t u, std::string m, std::string id) override {
    add("messageChatSend", {a, m, id}, {u});
  }
  void messageDTMFSend(uint32_t u, std::string m, std::string id) override {
    add("messageDTMFSend", {m, id}, {u});
  }
  // Keeps the raw value and does not reduce it to 0 or 1, so a test can see a flag such as 5
  // arrive unchanged.
  void setBackground(uint32_t v) override { add("setBackground", {}, {v}); }
  void setNetworkStatus(uint32_t v) override { add("setNetworkStatus", {}, {v}); }
  void ping() override { add("ping", {}, {}); }
  void start() override { add("start", {}, {}); }
  void reserved() override { add("reserved", {}, {}); }
  void dbg(std::string a, std::string b) override { add("dbg", {a, b}, {}); }

 private:
  // Takes its arguments by value and moves them into the record. The flag is simply set to true,
  // since this side receives std::string objects and has no raw buffer to check.
  void add(std::string op, std::vector<std::string> s, std::vector<uint32_t> n) {
    calls.push_back(Call{std::move(op), std::move(s), std::move(n), true});
  }
};

// Stands in for the application above the adapter. Text arrives as pointer and length, and is
// copied during the callback, so records stay valid after the caller's buffers are gone.
class RecordingAppCallback final : public zelto_sdk_win::ICallBack {
 public:
  std::vector<Call> calls;

  void onReconnecting(uint32_t n) override { add("onReconnecting", {}, {n}); }
  void onReconnected(uint32_t fd) override { add("onReconnected", {}, {fd}); }
  void onLoginSuccess(uint32_t uid, uint32_t fd) override { add("onLoginSuccess", {}, {uid, fd}); }
  void onLogout(uint32_t e) override { add("onLogout", {}, {e}); }
  void onLoginFailed(uint32_t e) override { add("onLoginFailed", {}, {e}); }
  // The inner braces build one Bytes from the pointer and its length, and the outer ones the list
  // of strings. Later overrides add one such pair per text.
  void onChannelJoined(const char* c, uint32_t cl) override { add("onChannelJoined", {{c, cl}}, {}); }
  void onChannelJoinFailed(const char* c, uint32_t cl, uint32_t e) override {
    add("onChannelJoinFailed", {{c, cl}}, {e});
  }
  void onChannelLeaved(const char* c, uint32_t cl, uint32_t e) override {
    add("onChannelLeaved", {{c, cl}}, {e});
  }
  void onChannelUserJoined(const char* a, uint32_t al, uint32_t u) override {
    add("onChannelUserJoined", {{a, al}}, {u});
  }
  void onChannelUserLeaved(const char* a, uint32_t al, uint32_t u) override {
    add("onChannelUserLeaved", {{a, al}}, {u});
  }
  // Does not go through add(), because the accounts come without lengths and are read up to their
  // zero byte. With n of 0 the loop does not run, so both arrays may be null.
  void onChannelUserList(uint32_t n, char** accounts, uint32_t* uids) override {
    Call c{"onChannelUserList", {}, {n}, true};
    for (uint32_t i = 0; i < n; ++i) {
      c.strs.emplace_back(accounts[i]);
      c.nums.push_back(uids[i]);
    }
    // Kept only so that tests can compare addresses. The arrays still belong to the caller, and
    // each further list replaces both pointers, even with null.
    last_accounts = accounts;
    last_uids = uids;
    calls.push_back(std::move(c));
  }
  void onChannelQueryUserNumResult(const char* c, uint32_t cl, uint32_t e, uint32_t n) override {
    add("onChannelQueryUserNumResult", {{c, cl}}, {e, n});
  }
  void onInviteReceived(const char* c, uint32_t cl, const char* a, uint32_t al, uint32_t u) override {
    add("onInviteReceived", {{c, cl}, {a, al}}, {u});
  }
  void onInviteReceivedByPeer(const char* c, uint32_t cl, const char* a, uint32_t al,
                              uint32_t u) override {
    add("onInviteReceivedByPeer", {{c, cl}, {a, al}}, {u});
  }
  void onInviteAcceptedByPeer(const char* c, uint32_t cl, const char* a, uint32_t al,
                              uint32_t u) override {
    add("onInviteAcceptedByPeer", {{c, cl}, {a, al}}, {u});
  }
  void onInviteRefusedByPeer(const char* c, uint32_t cl, const char* a, uint32_t al,
                             uint32_t u) override {
    add("onInviteRefusedByPeer", {{c, cl}, {a, al}}, {u});
  }
  // The uid comes before the error code in the record, as in the signature.
  void onInviteFailed(const char* c, uint32_t cl, const char* a, uint32_t al, uint32_t u,
                      uint32_t e) override {
    add("onInviteFailed", {{c, cl}, {a, al}}, {u, e});
  }
  void onInviteEndByPeer(const char* c, uint32_t cl, const char* a, uint32_t al,
                         uint32_t u) override {
    add("onInviteEndByPeer", {{c, cl}, {a, al}}, {u});
  }
  void onInviteEnd(const char* c, uint32_t cl, const char* a, uint32_t al, uint32_t u) override {
    add("onInviteEnd", {{c, cl}, {a, al}}, {u});
  }
  void onReserved(const char* a, uint32_t al, uint32_t b) override {
    add("onReserved", {{a, al}}, {b});
  }
  void onMessageSent(const char* id, uint32_t l) override { add("onMessageSent", {{id, l}}, {}); }
  void onMessageAppReceived(const char* m, uint32_t l) override {
    add("onMessageAppReceived", {{m, l}}, {});
  }
  void onMessageInstantReceive(const char* a, uint32_t al, uint32_t u, const char* m,
                               uint32_t ml) override {
    add("onMessageInstantReceive", {{a, al}, {m, ml}}, {u});
  }
  void onMessageChannelReceive(const char* c, uint32_t cl, const char* a, uint32_t al, uint32_t u,
                               const char* m, uint32_t ml) override {
    add("onMessageChannelReceive", {{c, cl}, {a, al}, {m, ml}}, {u});
  }
  void onLog(const char* t, uint32_t l) override { add("onLog", {{t, l}}, {}); }

  char** last_accounts = nullptr;
  uint32_t* last_uids = nullptr;

 private:
  // A borrowed view of one text argument, used only while the callback is running.
  struct Bytes {
    const char* p;
    uint32_t n;
  };
  // Shared by all text and number callbacks except the user list.
  void add(std::string op, std::vector<Bytes> s, std::vector<uint32_t> n) {
    Call c{std::move(op), {}, std::move(n), true};
    for (const auto& b : s) {
      // Copies exactly n bytes, zeros included, so the record shows the length that was passed and
      // not where a terminator happens to be.
      c.strs.emplace_back(b.p, b.n);
      // Reads the byte just after the counted ones, so that byte must be readable, even for an
      // empty text. For a text of 7 bytes ending in its own zero, index 6 is that zero and index 7
      // is the terminator tested here. One missing terminator marks the whole call.
      if (b.p[b.n] != '\0') c.terminated = false;
    }
    calls.push_back(std::move(c));
  }
};

}  // namespace adapter_test
