// Public interface of zeltosdk: the callback interface the application
// implements, the API object it drives, and the factory that hands it out.
//
// Threads: callbackSet once, before start; start lends the calling thread to
// the library for good (it never returns). Every other operation may be called
// from any thread; it is queued and carried out on the loop thread. Callbacks
// run on the loop thread (onLog: on the thread that logs); a callback that
// blocks stalls the whole library.
#pragma once

#include <cstdint>
#include <string>

#include "zeltosdk/export.h"

namespace zelto_sdk {

// Results and incoming events. Every slot does nothing by default; override
// the ones you need. The object must outlive the library's use of it.
class ICallBack {
 public:
  virtual void onReconnecting(uint32_t /*nretry*/) {}
  virtual void onReconnected(uint32_t /*fd*/) {}
  virtual void onLoginSuccess(uint32_t /*uid*/, uint32_t /*fd*/) {}
  virtual void onLogout(uint32_t /*ecode*/) {}
  virtual void onLoginFailed(uint32_t /*ecode*/) {}
  virtual void onChannelJoined(std::string /*channelID*/) {}
  virtual void onChannelJoinFailed(std::string /*channelID*/, uint32_t /*ecode*/) {}
  virtual void onChannelLeaved(std::string /*channelID*/, uint32_t /*ecode*/) {}
  virtual void onChannelUserJoined(std::string /*account*/, uint32_t /*uid*/) {}
  virtual void onChannelUserLeaved(std::string /*account*/, uint32_t /*uid*/) {}
  // Both arrays are valid only during the call.
  virtual void onChannelUserList(uint32_t /*n*/, char** /*accounts*/, uint32_t* /*uids*/) {}
  virtual void onChannelQueryUserNumResult(std::string /*channelID*/, uint32_t /*ecode*/, uint32_t /*num*/) {}
  virtual void onInviteReceived(std::string /*channelID*/, std::string /*account*/, uint32_t /*uid*/) {}
  virtual void onInviteReceivedByPeer(std::string /*channelID*/, std::string /*account*/, uint32_t /*uid*/) {}
  virtual void onInviteAcceptedByPeer(std::string /*channelID*/, std::string /*account*/, uint32_t /*uid*/) {}
  virtual void onInviteRefusedByPeer(std::string /*channelID*/, std::string /*account*/, uint32_t /*uid*/) {}
  virtual void onInviteFailed(std::string /*channelID*/, std::string /*account*/, uint32_t /*uid*/, uint32_t /*ecode*/) {}
  virtual void onInviteEndByPeer(std::string /*channelID*/, std::string /*account*/, uint32_t /*uid*/) {}
  virtual void onInviteEnd(std::string /*channelID*/, std::string /*account*/, uint32_t /*uid*/) {}
  virtual void onReserved(std::string /*a*/, uint32_t /*b*/) {}
  virtual void onMessageSent(std::string /*msgID*/) {}
  virtual void onMessageAppReceived(std::string /*msg*/) {}
  virtual void onMessageInstantReceive(std::string /*account*/, uint32_t /*uid*/, std::string /*msg*/) {}
  virtual void onMessageChannelReceive(std::string /*channelID*/, std::string /*account*/, uint32_t /*uid*/, std::string /*msg*/) {}
  // Every log line while a callback object is registered; runs on the logging thread.
  virtual void onLog(std::string /*text*/) {}

 protected:
  // The library never deletes the object; not virtual, so the 25 slots stay as they are.
  ~ICallBack() = default;
};

// The API object. Strings are byte strings, copied on entry. No operation
// reports failure to its caller; outcomes arrive as callbacks.
class IZeltoAPI {
 public:
  virtual void callbackSet(ICallBack* callback) = 0;
  virtual ICallBack* callbackGet() = 0;
  virtual void login(std::string vid, std::string account, std::string token, uint32_t uid,
                     std::string deviceID) = 0;
  virtual void logout() = 0;
  virtual void channelJoin(std::string channelID) = 0;
  // An empty channelID leaves the channel last joined.
  virtual void channelLeave(std::string channelID) = 0;
  virtual void channelQueryUserNum(std::string channelID) = 0;
  virtual void channelInviteUser(std::string channelID, std::string account, uint32_t uid) = 0;
  virtual void channelInvitePhone(std::string channelID, std::string phoneNum, uint32_t uid) = 0;
  virtual void channelInviteAccept(std::string channelID, std::string account, uint32_t uid) = 0;
  virtual void channelInviteRefuse(std::string channelID, std::string account, uint32_t uid) = 0;
  virtual void channelInviteEnd(std::string channelID, std::string account, uint32_t uid) = 0;
  virtual void messageAppSend(std::string msg, std::string msgID) = 0;
  virtual void messageInstantSend(std::string account, uint32_t uid, std::string msg, std::string msgID) = 0;
  virtual void messageChannelSend(std::string channelID, std::string msg, std::string msgID) = 0;
  virtual void messageChannelSendType2(std::string channelID, std::string msg, std::string msgID) = 0;
  virtual void messagePushSend(std::string account, uint32_t uid, std::string msg, std::string msgID) = 0;
  virtual void messageChatSend(std::string account, uint32_t uid, std::string msg, std::string msgID) = 0;
  virtual void messageDTMFSend(uint32_t uid, std::string msg, std::string msgID) = 0;
  virtual void setBackground(uint32_t isBackground) = 0;
  virtual void setNetworkStatus(uint32_t isValid) = 0;
  virtual void ping() = 0;
  // Runs the library's event loop on the calling thread; never returns.
  // A second call returns at once.
  virtual void start() = 0;
  virtual void reserved() = 0;
  // ("nolog", "true"/other) switches standard-output logging; ("loglevel",
  // "off"/"error"/"info"/"debug") sets the log level at once, on the calling
  // thread (lines above it are never formatted); ("dbgip", addr) pins the link
  // server to one address.
  virtual void dbg(std::string a, std::string b) = 0;

 protected:
  // The object lives as long as the process; nobody deletes it.
  ~IZeltoAPI() = default;
};

}  // namespace zelto_sdk

extern "C" {
// The API object of the process, created on the first call (thread-safe).
ZELTOSDK_EXPORT zelto_sdk::IZeltoAPI* getZeltoSDKInstance();
}
