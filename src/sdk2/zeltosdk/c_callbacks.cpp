// The C interface's callback object: events to the application's function pointers.
#include "sdk2/zeltosdk/c_callbacks.h"

#include <chrono>
#include <thread>
#include <cstring>
#include <vector>

namespace zelto_sdk {

namespace {
// The gates this thread is delivering through, innermost last: a close from
// inside one of them does not wait for itself.
constexpr int kNestMax = 8;
// Per thread, so it needs no lock. Only the first min(t_depth, kNestMax) entries mean anything;
// leave() does not clear a slot, the next enter() at that depth overwrites it.
thread_local const CallbackGate* t_delivering[kNestMax];
thread_local int t_depth = 0;

// One gate can appear several times: a callback that calls the library, which logs through the
// same gate, makes 2 inside on_log.
int own_deliveries(const CallbackGate* gate) {
  int n = 0;
  for (int i = 0; i < t_depth && i < kNestMax; ++i) n += t_delivering[i] == gate;
  return n;
}
}  // namespace

bool CallbackGate::enter() {
  // The cheap way out: once closed, later events leave the counter alone.
  if (closed_.load(std::memory_order_acquire)) return false;
  active_.fetch_add(1, std::memory_order_seq_cst);
  // Seen after the count went up: close either sees this delivery or it
  // sees the gate closed here.
  if (closed_.load(std::memory_order_seq_cst)) {
    // Takes the count back, or close() would go on waiting for a delivery that never happens.
    active_.fetch_sub(1, std::memory_order_release);
    return false;
  }
  if (t_depth < kNestMax) t_delivering[t_depth] = this;
  // Grows even when the array is full, because leave() lowers it each time; otherwise the depth
  // would drift.
  ++t_depth;
  return true;
}

void CallbackGate::leave() {
  --t_depth;
  // Pairs with the acquire load in close(): when close() returns true, what callbacks on other
  // threads wrote is visible to its caller.
  active_.fetch_sub(1, std::memory_order_release);
}

bool CallbackGate::close(uint32_t timeout_ms) {
  // Closing comes before counting, so the number waited for can only shrink, apart from entrants
  // that back out at once. Nothing reopens the gate, even after a time-out.
  closed_.store(true, std::memory_order_seq_cst);
  const int own = own_deliveries(this);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Called inside a callback, own is 1; with another thread delivering too, active_ is 2 and the
  // loop runs until it is 1. Waiting for 0 would make this thread wait for itself.
  while (active_.load(std::memory_order_acquire) > own) {
    // With timeout_ms 0 this does not sleep: it returns false at once if another thread is
    // delivering.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polling keeps leave() free of any wake-up call.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

CCallbacks::CCallbacks(const zeltosdk_callbacks* callbacks, void* user, CallbackGate* gate)
    : user_(user), gate_(gate) {
  // Slots that a shorter caller struct lacks stay null and are skipped on delivery.
  std::memset(&cb_, 0, sizeof(cb_));
  if (callbacks) {
    size_t n = callbacks->size;
    // A longer struct than this library knows is cut, and its extra slots are ignored.
    if (n > sizeof(cb_)) n = sizeof(cb_);
    std::memcpy(&cb_, callbacks, n);
  }
  // The copy brought in the caller's size; cb_ is always the full struct.
  cb_.size = sizeof(cb_);
}

// Calls slot with the arguments, through the gate, when the slot is set.
#define ZELTO_C_CALL(slot, ...)                                \
  do {                                                         \
    if (!cb_.slot) return;                                     \
    gate_->deliver([&] { cb_.slot(user_, __VA_ARGS__); });     \
  } while (0)

// An unset slot returns before the gate is touched, so events nobody listens to cost no atomic
// step.
void CCallbacks::onReconnecting(uint32_t nretry) { ZELTO_C_CALL(on_reconnecting, nretry); }
void CCallbacks::onReconnected(uint32_t fd) { ZELTO_C_CALL(on_reconnected, fd); }
void CCallbacks::onLoginSuccess(uint32_t uid, uint32_t fd) {
  ZELTO_C_CALL(on_login_success, uid, fd);
}
void CCallbacks::onLogout(uint32_t ecode) { ZELTO_C_CALL(on_logout, ecode); }
void CCallbacks::onLoginFailed(uint32_t ecode) { ZELTO_C_CALL(on_login_failed, ecode); }
void CCallbacks::onChannelJoined(std::string c) {
  // c lives only until this method returns, so the application must copy the text if it wants to
  // keep it.
  ZELTO_C_CALL(on_channel_joined, c.data(), c.size());
}
void CCallbacks::onChannelJoinFailed(std::string c, uint32_t ecode) {
  ZELTO_C_CALL(on_channel_join_failed, c.data(), c.size(), ecode);
}
void CCallbacks::onChannelLeaved(std::string c, uint32_t ecode) {
  ZELTO_C_CALL(on_channel_leaved, c.data(), c.size(), ecode);
}
void CCallbacks::onChannelUserJoined(std::string a, uint32_t uid) {
  ZELTO_C_CALL(on_channel_user_joined, a.data(), a.size(), uid);
}
void CCallbacks::onChannelUserLeaved(std::string a, uint32_t uid) {
  ZELTO_C_CALL(on_channel_user_leaved, a.data(), a.size(), uid);
}
void CCallbacks::onChannelUserList(uint32_t n, char** accounts, uint32_t* uids) {
  // Tested here as well, so that no lengths are computed for an unset slot.
  if (!cb_.on_channel_user_list) return;
  std::vector<size_t> lens(n);
  // A null account gets length 0 and is still passed as null, keeping the three arrays in step.
  for (uint32_t i = 0; i < n; ++i) lens[i] = accounts[i] ? std::strlen(accounts[i]) : 0;
  const char* const* names = accounts;
  gate_->deliver([&] { cb_.on_channel_user_list(user_, n, names, lens.data(), uids); });
}
void CCallbacks::onChannelQueryUserNumResult(std::string c, uint32_t ecode, uint32_t num) {
  ZELTO_C_CALL(on_channel_query_user_num_result, c.data(), c.size(), ecode, num);
}

#define ZELTO_C_INVITE(method, slot)                                          \
  void CCallbacks::method(std::string c, std::string a, uint32_t uid) {       \
    ZELTO_C_CALL(slot, c.data(), c.size(), a.data(), a.size(), uid);          \
  }
ZELTO_C_INVITE(onInviteReceived, on_invite_received)
ZELTO_C_INVITE(onInviteReceivedByPeer, on_invite_received_by_peer)
ZELTO_C_INVITE(onInviteAcceptedByPeer, on_invite_accepted_by_peer)
ZELTO_C_INVITE(onInviteRefusedByPeer, on_invite_refused_by_peer)
ZELTO_C_INVITE(onInviteEndByPeer, on_invite_end_by_peer)
ZELTO_C_INVITE(onInviteEnd, on_invite_end)
#undef ZELTO_C_INVITE

void CCallbacks::onInviteFailed(std::string c, std::string a, uint32_t uid, uint32_t ecode) {
  ZELTO_C_CALL(on_invite_failed, c.data(), c.size(), a.data(), a.size(), uid, ecode);
}
void CCallbacks::onReserved(std::string a, uint32_t b) {
  ZELTO_C_CALL(on_reserved, a.data(), a.size(), b);
}
void CCallbacks::onMessageSent(std::string id) {
  ZELTO_C_CALL(on_message_sent, id.data(), id.size());
}
void CCallbacks::onMessageAppReceived(std::string msg) {
  ZELTO_C_CALL(on_message_app_received, msg.data(), msg.size());
}
void CCallbacks::onMessageInstantReceive(std::string a, uint32_t uid, std::string msg) {
  ZELTO_C_CALL(on_message_instant_receive, a.data(), a.size(), uid, msg.data(), msg.size());
}
void CCallbacks::onMessageChannelReceive(std::string c, std::string a, uint32_t uid,
                                         std::string msg) {
  ZELTO_C_CALL(on_message_channel_receive, c.data(), c.size(), a.data(), a.size(), uid,
               msg.data(), msg.size());
}
void CCallbacks::onLog(std::string text) { log_line(text.data(), text.size()); }

// Uses the same slot as onMessageSent, so the application sees one kind of sent event.
void CCallbacks::sent_without_callback(const std::string& id) {
  ZELTO_C_CALL(on_message_sent, id.data(), id.size());
}
void CCallbacks::failed(const std::string& id, uint32_t code) {
  ZELTO_C_CALL(on_message_failed, id.data(), id.size(), code);
}

void CCallbacks::log_line(const char* line, size_t len) { ZELTO_C_CALL(on_log, line, len); }

#undef ZELTO_C_CALL

}  // namespace zelto_sdk
