// The engine's callback object for a client of the C interface: hands each
// event to the application's function pointers, with pointer+length strings,
// through the client's gate, so that none runs once stop has returned.
// Deliveries cost two atomic steps: a callback may call the library, which
// logs through the same gate, and log lines come from any thread.
#pragma once

#include <atomic>

#include "session/send_outcomes.h"
#include "zeltosdk/zeltosdk.h"
#include "zeltosdk/zeltosdk_c.h"

namespace zelto_sdk {

// Closes once: after close() has returned, no callback or log line is
// delivered any more. Any thread.
class CallbackGate {
 public:
  template <typename Fn>
  void deliver(Fn&& fn) {
    if (!enter()) return;
    fn();
    leave();
  }
  // Waits up to timeout_ms for deliveries on other threads to end; false when
  // one is still running then (it is the last all the same). A delivery of
  // this gate on the calling thread (stop inside a callback) is not waited for.
  bool close(uint32_t timeout_ms);
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  bool enter();
  void leave();

  std::atomic<bool> closed_{false};
  std::atomic<int> active_{0};  // deliveries under way, on any thread
};

class CCallbacks : public ICallBack, public zelto::session::SendOutcomes {
 public:
  // callbacks: copied, slots past its size left null. Nothing is called
  // through a closed gate.
  CCallbacks(const zeltosdk_callbacks* callbacks, void* user, CallbackGate* gate);

  void onReconnecting(uint32_t nretry) override;
  void onReconnected(uint32_t fd) override;
  void onLoginSuccess(uint32_t uid, uint32_t fd) override;
  void onLogout(uint32_t ecode) override;
  void onLoginFailed(uint32_t ecode) override;
  void onChannelJoined(std::string channelID) override;
  void onChannelJoinFailed(std::string channelID, uint32_t ecode) override;
  void onChannelLeaved(std::string channelID, uint32_t ecode) override;
  void onChannelUserJoined(std::string account, uint32_t uid) override;
  void onChannelUserLeaved(std::string account, uint32_t uid) override;
  void onChannelUserList(uint32_t n, char** accounts, uint32_t* uids) override;
  void onChannelQueryUserNumResult(std::string channelID, uint32_t ecode, uint32_t num) override;
  void onInviteReceived(std::string channelID, std::string account, uint32_t uid) override;
  void onInviteReceivedByPeer(std::string channelID, std::string account, uint32_t uid) override;
  void onInviteAcceptedByPeer(std::string channelID, std::string account, uint32_t uid) override;
  void onInviteRefusedByPeer(std::string channelID, std::string account, uint32_t uid) override;
  void onInviteFailed(std::string channelID, std::string account, uint32_t uid,
                      uint32_t ecode) override;
  void onInviteEndByPeer(std::string channelID, std::string account, uint32_t uid) override;
  void onInviteEnd(std::string channelID, std::string account, uint32_t uid) override;
  void onReserved(std::string a, uint32_t b) override;
  void onMessageSent(std::string msgID) override;
  void onMessageAppReceived(std::string msg) override;
  void onMessageInstantReceive(std::string account, uint32_t uid, std::string msg) override;
  void onMessageChannelReceive(std::string channelID, std::string account, uint32_t uid,
                               std::string msg) override;
  void onLog(std::string text) override;

  void sent_without_callback(const std::string& msgID) override;
  void failed(const std::string& msgID, uint32_t code) override;

  // A log line for on_log, when the application has one. Any thread.
  bool has_on_log() const { return cb_.on_log != nullptr; }
  void log_line(const char* line, size_t len);

 private:
  zeltosdk_callbacks cb_;
  void* user_;
  CallbackGate* gate_;
};

}  // namespace zelto_sdk
