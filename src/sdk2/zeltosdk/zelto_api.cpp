#include "sdk2/zeltosdk/zelto_api.h"

#include <cstdio>
#include <mutex>

#include "mynetlib/event_loop.h"
#include "sdk2/zeltosdk/zelto_log.h"
#include "session/interface_linkd.h"

using mynet::now_ms;

namespace zelto_sdk {

namespace {
const char kSourcePath[] = "sdk2/zeltosdk/zelto_api";

void todo_marker(int line) {
  std::printf("%s:%d TODO\n", kSourcePath, line);
  std::fflush(stdout);
}
}  // namespace

ZeltoAPI::ZeltoAPI(zelto::Settings settings) : m_settings(std::move(settings)) {}

ZeltoAPI::~ZeltoAPI() { todo_marker(95); }

template <typename Fn>
void ZeltoAPI::post_to_engine(const char* op, Fn fn) {
  mynet::post_task([this, op, fn = std::move(fn)]() mutable {
    if (!m_engine) {
      log_printf(2, 100, "%llu : [if usr] %s dropped: callbackSet has not been called", now_ms(), op);
      return;
    }
    fn(*m_engine);
  });
}

void ZeltoAPI::callbackSet(ICallBack* callback) {
  // One engine for the life of the process: a second one would keep the
  // first running behind the application's back.
  if (m_engine) {
    log_printf(1, 100, "%llu : [if usr] callbackSet refused: a callback is already registered",
               now_ms());
    return;
  }
  m_callback = callback;
  zelto_log::set_callback(callback);
  m_engine = new InterfaceLinkD(callback, m_settings);
}

ICallBack* ZeltoAPI::callbackGet() { return m_callback; }

void ZeltoAPI::login(std::string vid, std::string account, std::string token, uint32_t uid,
                     std::string deviceID) {
  post_to_engine("login", [vid = std::move(vid), account = std::move(account),
                           token = std::move(token), uid,
                           deviceID = std::move(deviceID)](InterfaceLinkD& e) mutable {
    e.user_login(std::move(vid), std::move(account), std::move(token), uid, std::move(deviceID));
  });
}

void ZeltoAPI::logout() {
  post_to_engine("logout", [](InterfaceLinkD& e) { e.user_logout(); });
}

void ZeltoAPI::channelJoin(std::string channelID) {
  post_to_engine("channelJoin", [this, channelID = std::move(channelID)](InterfaceLinkD& e) {
    m_last_channel = channelID;
    e.user_channel_join(channelID);
  });
}

void ZeltoAPI::channelLeave(std::string channelID) {
  post_to_engine("channelLeave", [this, channelID = std::move(channelID)](InterfaceLinkD& e) {
    e.user_channel_leave(channelID.empty() ? m_last_channel : channelID);
  });
}

void ZeltoAPI::channelQueryUserNum(std::string channelID) {
  post_to_engine("channelQueryUserNum", [channelID = std::move(channelID)](InterfaceLinkD& e) {
    char msgid[64];
    std::snprintf(msgid, sizeof(msgid), "queryMsgNum_%llu", now_ms());
    e.user_channel_query_num(channelID, msgid);
  });
}

#define ZELTO_POST_STR2_U32(api_op, engine_op)                                               \
  void ZeltoAPI::api_op(std::string a, std::string b, uint32_t uid) {                        \
    post_to_engine(#api_op, [a = std::move(a), b = std::move(b), uid](InterfaceLinkD& e) { \
      e.engine_op(a, b, uid);                                                                \
    });                                                                                      \
  }
ZELTO_POST_STR2_U32(channelInviteUser, user_invite_user)
ZELTO_POST_STR2_U32(channelInvitePhone, user_invite_phone)
ZELTO_POST_STR2_U32(channelInviteAccept, user_invite_accept)
ZELTO_POST_STR2_U32(channelInviteRefuse, user_invite_refuse)
ZELTO_POST_STR2_U32(channelInviteEnd, user_invite_end)
#undef ZELTO_POST_STR2_U32

void ZeltoAPI::messageAppSend(std::string msg, std::string msgID) {
  post_to_engine("messageAppSend",
                 [msg = std::move(msg), msgID = std::move(msgID)](InterfaceLinkD& e) {
                   e.user_send_app_msg(msg, msgID);
                 });
}

#define ZELTO_POST_PEER_MSG(api_op, engine_op)                                              \
  void ZeltoAPI::api_op(std::string account, uint32_t uid, std::string msg,                 \
                        std::string msgID) {                                                \
    post_to_engine(#api_op, [account = std::move(account), uid, msg = std::move(msg),       \
                             msgID = std::move(msgID)](InterfaceLinkD& e) {                 \
      e.engine_op(account, uid, msg, msgID);                                                \
    });                                                                                     \
  }
ZELTO_POST_PEER_MSG(messageInstantSend, user_send_instant_msg)
ZELTO_POST_PEER_MSG(messagePushSend, user_send_push_msg)
ZELTO_POST_PEER_MSG(messageChatSend, user_send_chat_msg)
#undef ZELTO_POST_PEER_MSG

void ZeltoAPI::messageChannelSend(std::string channelID, std::string msg, std::string msgID) {
  post_to_engine("messageChannelSend", [channelID = std::move(channelID), msg = std::move(msg),
                                        msgID = std::move(msgID)](InterfaceLinkD& e) {
    e.user_send_channel_msg(channelID, msg, msgID, 0);
  });
}

void ZeltoAPI::messageChannelSendType2(std::string channelID, std::string msg, std::string msgID) {
  post_to_engine("messageChannelSendType2", [channelID = std::move(channelID),
                                             msg = std::move(msg),
                                             msgID = std::move(msgID)](InterfaceLinkD& e) {
    e.user_send_channel_msg(channelID, msg, msgID, 2);
  });
}

void ZeltoAPI::messageDTMFSend(uint32_t uid, std::string msg, std::string msgID) {
  post_to_engine("messageDTMFSend",
                 [uid, msg = std::move(msg), msgID = std::move(msgID)](InterfaceLinkD& e) {
                   e.user_send_dtmf_msg(uid, msg, msgID);
                 });
}

void ZeltoAPI::setBackground(uint32_t isBackground) {
  post_to_engine("setBackground",
                 [isBackground](InterfaceLinkD& e) { e.user_set_background(isBackground != 0); });
}

void ZeltoAPI::setNetworkStatus(uint32_t isValid) {
  post_to_engine("setNetworkStatus",
                 [isValid](InterfaceLinkD& e) { e.user_setNetworkStatus(isValid != 0); });
}

void ZeltoAPI::ping() {
  post_to_engine("ping", [](InterfaceLinkD& e) { e.user_ping(); });
}

void ZeltoAPI::start() { mynet::run_loop(m_settings.loop_keepalive_ms); }

void ZeltoAPI::reserved() { todo_marker(261); }

void ZeltoAPI::dbg(std::string a, std::string b) {
  if (a == "nolog") {
    zelto_log::set_nolog(b == "true");
    return;
  }
  post_to_engine("dbg", [a = std::move(a), b = std::move(b)](InterfaceLinkD& e) {
    e.user_dbg(a, b);
  });
}

ZeltoAPI* instance() {
  static std::once_flag once;
  static ZeltoAPI* api = nullptr;
  std::call_once(once, [] {
    log_printf(2, 100, "%llu : new ZeltoAPI", now_ms());
    api = new ZeltoAPI();
  });
  return api;
}

}  // namespace zelto_sdk

extern "C" ZELTOSDK_EXPORT zelto_sdk::IZeltoAPI* getZeltoSDKInstance() {
  log_printf(2, 100, "%llu : getZeltoSDKInstance", now_ms());
  return zelto_sdk::instance();
}
