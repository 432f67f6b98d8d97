// The adapter layer: turns (pointer, length) strings into core strings on the
// way in, and core callbacks into (pointer, length) callbacks on the way out.
// Adds no thread, lock or behaviour of its own.
#pragma once

#include <cstdint>
#include <string>

#include "sdk2/zeltosdk/callback_list.h"
#include "zeltosdk/zeltosdk.h"
#include "zeltosdk/zeltosdk_win.h"

namespace zelto_sdk_win {

// Exactly len bytes at p; a null pointer yields an empty string rather than a crash.
std::string to_string(const char* p, uint32_t len);

// Registered with the core in place of the application's adapter callback.
// Drops every callback while no application callback is set.
class CallBack final : public zelto_sdk::ICallBack {
 public:
  void set_target(zelto_sdk_win::ICallBack* target) { m_app = target; }
  zelto_sdk_win::ICallBack* target() const { return m_app; }

  // Every slot (see callback_list.h), each handed on in the adapter form.
  ZELTO_CALLBACKS(ZELTO_CB_DECLARE_CORE)

 private:
  zelto_sdk_win::ICallBack* m_app = nullptr;
};

// core: the API object every operation is forwarded to; not owned, must outlive this.
class ZeltoAPI final : public IZeltoAPI {
 public:
  explicit ZeltoAPI(zelto_sdk::IZeltoAPI* core) : m_core(core) {}

  void callbackSet(zelto_sdk_win::ICallBack* callback) override;
  zelto_sdk_win::ICallBack* callbackGet() override;
  void login(const char* vid, uint32_t vid_len, const char* account, uint32_t account_len,
             const char* token, uint32_t token_len, uint32_t uid, const char* deviceID,
             uint32_t deviceID_len) override;
  void logout() override;
  void channelJoin(const char* channelID, uint32_t channelID_len) override;
  void channelLeave(const char* channelID, uint32_t channelID_len) override;
  void channelQueryUserNum(const char* channelID, uint32_t channelID_len) override;
  void channelInviteUser(const char* channelID, uint32_t channelID_len, const char* account,
                         uint32_t account_len, uint32_t uid) override;
  void channelInvitePhone(const char* channelID, uint32_t channelID_len, const char* phoneNum,
                          uint32_t phoneNum_len, uint32_t uid) override;
  void channelInviteAccept(const char* channelID, uint32_t channelID_len, const char* account,
                           uint32_t account_len, uint32_t uid) override;
  void channelInviteRefuse(const char* channelID, uint32_t channelID_len, const char* account,
                           uint32_t account_len, uint32_t uid) override;
  void channelInviteEnd(const char* channelID, uint32_t channelID_len, const char* account,
                        uint32_t account_len, uint32_t uid) override;
  void messageAppSend(const char* msg, uint32_t msg_len, const char* msgID,
                      uint32_t msgID_len) override;
  void messageInstantSend(const char* account, uint32_t account_len, uint32_t uid,
                          const char* msg, uint32_t msg_len, const char* msgID,
                          uint32_t msgID_len) override;
  void messageChannelSend(const char* channelID, uint32_t channelID_len, const char* msg,
                          uint32_t msg_len, const char* msgID, uint32_t msgID_len) override;
  void messageChannelSendType2(const char* channelID, uint32_t channelID_len, const char* msg,
                               uint32_t msg_len, const char* msgID, uint32_t msgID_len) override;
  void messagePushSend(const char* account, uint32_t account_len, uint32_t uid, const char* msg,
                       uint32_t msg_len, const char* msgID, uint32_t msgID_len) override;
  void messageChatSend(const char* account, uint32_t account_len, uint32_t uid, const char* msg,
                       uint32_t msg_len, const char* msgID, uint32_t msgID_len) override;
  void messageDTMFSend(uint32_t uid, const char* msg, uint32_t msg_len, const char* msgID,
                       uint32_t msgID_len) override;
  void setBackground(uint32_t isBackground) override;
  void setNetworkStatus(uint32_t isValid) override;
  void ping() override;
  void start() override;
  void reserved() override;
  void dbg(const char* a, uint32_t a_len, const char* b, uint32_t b_len) override;

  zelto_sdk::IZeltoAPI* core() const { return m_core; }
  // What the core sees as the application's callback.
  zelto_sdk::ICallBack* forwarder() { return &m_forwarder; }

 private:
  zelto_sdk::IZeltoAPI* m_core;
  CallBack m_forwarder;
  bool m_registered = false;  // callbackSet has run once; caller's thread, before start
};

}  // namespace zelto_sdk_win
