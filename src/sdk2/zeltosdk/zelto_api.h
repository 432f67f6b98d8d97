// The API object: copies each operation's arguments into a task and hands it
// to the loop thread, where the session engine carries it out.
#pragma once

#include <string>

#include "config/zelto_settings.h"
#include "zeltosdk/zeltosdk.h"

class InterfaceLinkD;

namespace zelto_sdk {

struct QueuedSend;

class ZeltoAPI : public IZeltoAPI {
 public:
  // settings: what callbackSet hands to the engine (the factory uses the defaults).
  explicit ZeltoAPI(zelto::Settings settings = zelto::Settings::defaults());
  virtual ~ZeltoAPI();

  void callbackSet(ICallBack* callback) override;
  ICallBack* callbackGet() override;
  void login(std::string vid, std::string account, std::string token, uint32_t uid,
             std::string deviceID) override;
  void logout() override;
  void channelJoin(std::string channelID) override;
  void channelLeave(std::string channelID) override;
  void channelQueryUserNum(std::string channelID) override;
  void channelInviteUser(std::string channelID, std::string account, uint32_t uid) override;
  void channelInvitePhone(std::string channelID, std::string phoneNum, uint32_t uid) override;
  void channelInviteAccept(std::string channelID, std::string account, uint32_t uid) override;
  void channelInviteRefuse(std::string channelID, std::string account, uint32_t uid) override;
  void channelInviteEnd(std::string channelID, std::string account, uint32_t uid) override;
  void messageAppSend(std::string msg, std::string msgID) override;
  void messageInstantSend(std::string account, uint32_t uid, std::string msg,
                          std::string msgID) override;
  void messageChannelSend(std::string channelID, std::string msg, std::string msgID) override;
  void messageChannelSendType2(std::string channelID, std::string msg, std::string msgID) override;
  void messagePushSend(std::string account, uint32_t uid, std::string msg,
                       std::string msgID) override;
  void messageChatSend(std::string account, uint32_t uid, std::string msg,
                       std::string msgID) override;
  void messageDTMFSend(uint32_t uid, std::string msg, std::string msgID) override;
  void setBackground(uint32_t isBackground) override;
  void setNetworkStatus(uint32_t isValid) override;
  void ping() override;
  void start() override;
  void reserved() override;
  void dbg(std::string a, std::string b) override;

  // Loop thread only.
  InterfaceLinkD* engine() const { return m_engine; }

 private:
  // Posts fn(engine) to the loop thread; dropped with a log line if no engine
  // exists yet. charge: bytes counted as held for sends until the task has run.
  template <typename Fn>
  void post_to_engine(const char* op, uint64_t charge, Fn fn);
  // Calling thread. Takes charge bytes of the send bound, or logs why the
  // operation is not performed and returns false.
  bool admit_send(const char* op, uint64_t charge);
  // Admits and posts one message send built by QueuedSend::make, or frees it.
  void post_send(QueuedSend* send);

  InterfaceLinkD* m_engine = nullptr;
  std::string m_last_channel;
  ICallBack* m_callback = nullptr;
  zelto::Settings m_settings;
};

// The process-wide API object (created once, thread-safe).
ZeltoAPI* instance();

}  // namespace zelto_sdk
