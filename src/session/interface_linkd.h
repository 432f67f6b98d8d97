// The session engine: one per registered callback, living for the rest of the
// process. Every method runs on the loop thread, except the constructor, which
// runs on the thread of callbackSet before the loop starts.
#pragma once

#include <cstdint>
#include <string>

#include "config/zelto_settings.h"

namespace zelto_sdk {
class ICallBack;
}

class InterfaceLinkD {
 public:
  InterfaceLinkD(zelto_sdk::ICallBack* cb, const zelto::Settings& settings);
  InterfaceLinkD(const InterfaceLinkD&) = delete;
  InterfaceLinkD& operator=(const InterfaceLinkD&) = delete;
  virtual ~InterfaceLinkD() = default;

  // Entry points posted by the API object.
  void user_login(std::string vid, std::string account, std::string token, uint32_t uid,
                  std::string deviceID);
  void user_logout();
  void user_channel_join(std::string channel);
  void user_channel_leave(std::string channel);
  void user_channel_query_num(std::string channel, std::string msgID);
  void user_invite_user(std::string channel, std::string account, uint32_t uid);
  void user_invite_phone(std::string channel, std::string phone, uint32_t uid);
  void user_invite_accept(std::string channel, std::string peer, uint32_t peer_uid);
  void user_invite_refuse(std::string channel, std::string peer, uint32_t peer_uid);
  void user_invite_end(std::string channel, std::string peer, uint32_t peer_uid);
  void user_send_app_msg(std::string msg, std::string msgID);
  void user_send_instant_msg(std::string account, uint32_t uid, std::string msg, std::string msgID);
  void user_send_channel_msg(std::string channel, std::string msg, std::string msgID, uint32_t type);
  void user_send_push_msg(std::string account, uint32_t uid, std::string msg, std::string msgID);
  void user_send_chat_msg(std::string account, uint32_t uid, std::string msg, std::string msgID);
  void user_send_dtmf_msg(uint32_t uid, std::string msg, std::string msgID);
  void user_set_background(bool is_background);
  void user_setNetworkStatus(bool isvalid);
  void user_ping();
  void user_dbg(std::string a, std::string b);

 private:
  zelto_sdk::ICallBack* m_cb;
  zelto::Settings m_settings;
};
