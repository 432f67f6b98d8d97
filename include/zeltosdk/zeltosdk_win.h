// Toolchain-neutral form of the zeltosdk interface: the same operations and
// callbacks as zeltosdk.h, with every string passed as a pointer to bytes plus
// a byte length, so no standard-library type crosses the library boundary.
//
// Strings into the library: exactly `len` bytes at the pointer are copied
// (zero bytes included) before the call returns; the memory is not kept.
// Strings out of the library: the bytes are followed by a zero byte and stay
// valid only until the callback returns; copy what you need.
// Threads and lifetime rules are those of zeltosdk.h.
#pragma once

#include <cstdint>

#include "zeltosdk/export.h"

namespace zelto_sdk_win {

// Results and incoming events. Every slot does nothing by default; the object
// must outlive the library's use of it.
class ICallBack {
 public:
  virtual void onReconnecting(uint32_t /*nretry*/) {}
  virtual void onReconnected(uint32_t /*fd*/) {}
  virtual void onLoginSuccess(uint32_t /*uid*/, uint32_t /*fd*/) {}
  virtual void onLogout(uint32_t /*ecode*/) {}
  virtual void onLoginFailed(uint32_t /*ecode*/) {}
  virtual void onChannelJoined(const char* /*channelID*/, uint32_t /*channelID_len*/) {}
  virtual void onChannelJoinFailed(const char* /*channelID*/, uint32_t /*channelID_len*/,
                                   uint32_t /*ecode*/) {}
  virtual void onChannelLeaved(const char* /*channelID*/, uint32_t /*channelID_len*/,
                               uint32_t /*ecode*/) {}
  virtual void onChannelUserJoined(const char* /*account*/, uint32_t /*account_len*/,
                                   uint32_t /*uid*/) {}
  virtual void onChannelUserLeaved(const char* /*account*/, uint32_t /*account_len*/,
                                   uint32_t /*uid*/) {}
  // Both arrays are valid only during the call.
  virtual void onChannelUserList(uint32_t /*n*/, char** /*accounts*/, uint32_t* /*uids*/) {}
  virtual void onChannelQueryUserNumResult(const char* /*channelID*/, uint32_t /*channelID_len*/,
                                           uint32_t /*ecode*/, uint32_t /*num*/) {}
  virtual void onInviteReceived(const char* /*channelID*/, uint32_t /*channelID_len*/,
                                const char* /*account*/, uint32_t /*account_len*/,
                                uint32_t /*uid*/) {}
  virtual void onInviteReceivedByPeer(const char* /*channelID*/, uint32_t /*channelID_len*/,
                                      const char* /*account*/, uint32_t /*account_len*/,
                                      uint32_t /*uid*/) {}
  virtual void onInviteAcceptedByPeer(const char* /*channelID*/, uint32_t /*channelID_len*/,
                                      const char* /*account*/, uint32_t /*account_len*/,
                                      uint32_t /*uid*/) {}
  virtual void onInviteRefusedByPeer(const char* /*channelID*/, uint32_t /*channelID_len*/,
                                     const char* /*account*/, uint32_t /*account_len*/,
                                     uint32_t /*uid*/) {}
  virtual void onInviteFailed(const char* /*channelID*/, uint32_t /*channelID_len*/,
                              const char* /*account*/, uint32_t /*account_len*/,
                              uint32_t /*uid*/, uint32_t /*ecode*/) {}
  virtual void onInviteEndByPeer(const char* /*channelID*/, uint32_t /*channelID_len*/,
                                 const char* /*account*/, uint32_t /*account_len*/,
                                 uint32_t /*uid*/) {}
  virtual void onInviteEnd(const char* /*channelID*/, uint32_t /*channelID_len*/,
                           const char* /*account*/, uint32_t /*account_len*/, uint32_t /*uid*/) {}
  virtual void onReserved(const char* /*a*/, uint32_t /*a_len*/, uint32_t /*b*/) {}
  virtual void onMessageSent(const char* /*msgID*/, uint32_t /*msgID_len*/) {}
  virtual void onMessageAppReceived(const char* /*msg*/, uint32_t /*msg_len*/) {}
  virtual void onMessageInstantReceive(const char* /*account*/, uint32_t /*account_len*/,
                                       uint32_t /*uid*/, const char* /*msg*/,
                                       uint32_t /*msg_len*/) {}
  virtual void onMessageChannelReceive(const char* /*channelID*/, uint32_t /*channelID_len*/,
                                       const char* /*account*/, uint32_t /*account_len*/,
                                       uint32_t /*uid*/, const char* /*msg*/,
                                       uint32_t /*msg_len*/) {}
  // Every log line while a callback object is registered; runs on the logging thread.
  virtual void onLog(const char* /*text*/, uint32_t /*text_len*/) {}

 protected:
  // The library never deletes the object; not virtual, so the slots stay as they are.
  ~ICallBack() = default;
};

// The adapter API object; every operation forwards to the core operation of
// the same name (see zeltosdk.h for what each one does).
class IZeltoAPI {
 public:
  // Call once, before start.
  virtual void callbackSet(ICallBack* callback) = 0;
  // The callback given to callbackSet (null before).
  virtual ICallBack* callbackGet() = 0;
  virtual void login(const char* vid, uint32_t vid_len, const char* account, uint32_t account_len,
                     const char* token, uint32_t token_len, uint32_t uid, const char* deviceID,
                     uint32_t deviceID_len) = 0;
  virtual void logout() = 0;
  virtual void channelJoin(const char* channelID, uint32_t channelID_len) = 0;
  // An empty channelID leaves the channel last joined.
  virtual void channelLeave(const char* channelID, uint32_t channelID_len) = 0;
  virtual void channelQueryUserNum(const char* channelID, uint32_t channelID_len) = 0;
  virtual void channelInviteUser(const char* channelID, uint32_t channelID_len,
                                 const char* account, uint32_t account_len, uint32_t uid) = 0;
  virtual void channelInvitePhone(const char* channelID, uint32_t channelID_len,
                                  const char* phoneNum, uint32_t phoneNum_len, uint32_t uid) = 0;
  virtual void channelInviteAccept(const char* channelID, uint32_t channelID_len,
                                   const char* account, uint32_t account_len, uint32_t uid) = 0;
  virtual void channelInviteRefuse(const char* channelID, uint32_t channelID_len,
                                   const char* account, uint32_t account_len, uint32_t uid) = 0;
  virtual void channelInviteEnd(const char* channelID, uint32_t channelID_len,
                                const char* account, uint32_t account_len, uint32_t uid) = 0;
  virtual void messageAppSend(const char* msg, uint32_t msg_len, const char* msgID,
                              uint32_t msgID_len) = 0;
  virtual void messageInstantSend(const char* account, uint32_t account_len, uint32_t uid,
                                  const char* msg, uint32_t msg_len, const char* msgID,
                                  uint32_t msgID_len) = 0;
  virtual void messageChannelSend(const char* channelID, uint32_t channelID_len, const char* msg,
                                  uint32_t msg_len, const char* msgID, uint32_t msgID_len) = 0;
  virtual void messageChannelSendType2(const char* channelID, uint32_t channelID_len,
                                       const char* msg, uint32_t msg_len, const char* msgID,
                                       uint32_t msgID_len) = 0;
  virtual void messagePushSend(const char* account, uint32_t account_len, uint32_t uid,
                               const char* msg, uint32_t msg_len, const char* msgID,
                               uint32_t msgID_len) = 0;
  virtual void messageChatSend(const char* account, uint32_t account_len, uint32_t uid,
                               const char* msg, uint32_t msg_len, const char* msgID,
                               uint32_t msgID_len) = 0;
  virtual void messageDTMFSend(uint32_t uid, const char* msg, uint32_t msg_len, const char* msgID,
                               uint32_t msgID_len) = 0;
  virtual void setBackground(uint32_t isBackground) = 0;
  virtual void setNetworkStatus(uint32_t isValid) = 0;
  virtual void ping() = 0;
  // Runs the library's event loop on the calling thread; never returns.
  virtual void start() = 0;
  virtual void reserved() = 0;
  virtual void dbg(const char* a, uint32_t a_len, const char* b, uint32_t b_len) = 0;

 protected:
  // The object lives as long as the process; nobody deletes it.
  ~IZeltoAPI() = default;
};

}  // namespace zelto_sdk_win

extern "C" {
// The adapter API object of the process, created on the first call
// (thread-safe); it drives the same core object as getZeltoSDKInstance.
ZELTOSDK_EXPORT zelto_sdk_win::IZeltoAPI* getZeltoSDKInstanceWin();
}
