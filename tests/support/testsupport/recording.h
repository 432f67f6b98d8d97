// Test doubles for the adapter: a core API and an adapter callback that record
// every call as (operation, strings, numbers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdk2/zeltosdk/callback_list.h"
#include "zeltosdk/zeltosdk.h"
#include "zeltosdk/zeltosdk_win.h"

namespace adapter_test {

// Flattens calls on both sides of an adapter into Call values that a test can compare with == and
// print on a mismatch. RecordingCore stands in for the core API, and RecordingAppCallback receives
// the outgoing callbacks, copying their pointer and length arguments before the call returns.
// Strings and numbers go into separate lists, so each list keeps argument order but the order
// between the two is lost. Each class appends to its own calls vector as the calls arrive, without
// locking.
struct Call {
  std::string op;
  std::vector<std::string> strs;
  std::vector<uint32_t> nums;
  // Outgoing strings only: each one was followed by a zero byte.
  bool terminated = true;
  // terminated takes part, so an expected Call left at the default true also checks the zero bytes
  // after the strings.
  bool operator==(const Call& o) const {
    return op == o.op && strs == o.strs && nums == o.nums && terminated == o.terminated;
  }
};

// Sizes are printed so that empty strings and embedded zero bytes show: strings "c" and "a" with
// number 7 give op([1:c][1:a] 7).
inline std::ostream& operator<<(std::ostream& os, const Call& c) {
  os << c.op << "(";
  for (const auto& s : c.strs) os << "[" << s.size() << ":" << s << "]";
  for (auto n : c.nums) os << " " << n;
  return os << (c.terminated ? ")" : ") unterminated");
}

class RecordingCore final : public zelto_sdk::IZeltoAPI {
 public:
  std::vector<Call> calls;
  // The pointer last given to callbackSet, not owned; null until then.
  zelto_sdk::ICallBack* cb = nullptr;

  void callbackSet(zelto_sdk::ICallBack* c) override {
    cb = c;
    add("callbackSet", {}, {});
  }
  // Leaves no entry in calls, unlike the other methods.
  zelto_sdk::ICallBack* callbackGet() override { return cb; }
  // uid stands before deviceID in the signature but goes to nums, so deviceID is strs[3].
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
  void setBackground(uint32_t v) override { add("setBackground", {}, {v}); }
  void setNetworkStatus(uint32_t v) override { add("setNetworkStatus", {}, {v}); }
  void ping() override { add("ping", {}, {}); }
  void start() override { add("start", {}, {}); }
  void reserved() override { add("reserved", {}, {}); }
  void dbg(std::string a, std::string b) override { add("dbg", {a, b}, {}); }

 private:
  // std::string arguments carry no raw buffer to check, so terminated is simply true.
  void add(std::string op, std::vector<std::string> s, std::vector<uint32_t> n) {
    calls.push_back(Call{std::move(op), std::move(s), std::move(n), true});
  }
};

class RecordingAppCallback final : public zelto_sdk_win::ICallBack {
 public:
  std::vector<Call> calls;

  // Every slot records its name, its strings and its numbers in argument
  // order; the member list adds every account and uid and keeps its arrays.
#define ZELTO_RECORD_ARG(kind, ...) ZELTO_CB_CAT(ZELTO_RECORD_ARG_, kind)(__VA_ARGS__)
// Relies on each string parameter x having a companion named x_len.
#define ZELTO_RECORD_ARG_S(x) Bytes{x, x##_len}
#define ZELTO_RECORD_ARG_U(x) x
// Expands to two arguments, so the count is recorded even for an empty list; two members add 2,
// then both uids, to nums.
#define ZELTO_RECORD_ARG_L(n, a, u) n, UserList{n, a, u}
#define ZELTO_RECORD(name, ...)                                  \
  void name(ZELTO_CB_WIN_PARAMS(__VA_ARGS__)) override {         \
    record(#name, ZELTO_CB_LIST(ZELTO_RECORD_ARG, __VA_ARGS__)); \
  }
  // The helper macros are expanded here, so they must stay defined up to this line.
  ZELTO_CALLBACKS(ZELTO_RECORD)
#undef ZELTO_RECORD
#undef ZELTO_RECORD_ARG_L
#undef ZELTO_RECORD_ARG_U
#undef ZELTO_RECORD_ARG_S
#undef ZELTO_RECORD_ARG

  char** last_accounts = nullptr;
  // Like last_accounts, this is the caller's own pointer from the latest member list, so it is
  // usable only as long as the caller keeps the array.
  uint32_t* last_uids = nullptr;

 private:
  struct Bytes {
    const char* p;
    uint32_t n;
  };
  struct UserList {
    uint32_t n;
    char** accounts;
    uint32_t* uids;
  };
  void put(Call& c, const Bytes& b) {
    c.strs.emplace_back(b.p, b.n);
    // Reads one byte past the stated length: for "ab" with n = 2 it looks at p[2], so the buffer
    // must hold at least n + 1 bytes.
    if (b.p[b.n] != '\0') c.terminated = false;
  }
  void put(Call& c, uint32_t v) { c.nums.push_back(v); }
  void put(Call& c, const UserList& l) {
    for (uint32_t i = 0; i < l.n; ++i) {
      // Accounts come without a length, so each must be zero-terminated.
      c.strs.emplace_back(l.accounts[i]);
      c.nums.push_back(l.uids[i]);
    }
    last_accounts = l.accounts;
    last_uids = l.uids;
  }
  // Overload resolution on put picks the list for each argument, and the comma fold runs from left
  // to right, which keeps argument order.
  template <class... A>
  void record(const char* op, const A&... args) {
    Call c{op, {}, {}, true};
    (put(c, args), ...);
    calls.push_back(std::move(c));
  }
};

}  // namespace adapter_test
