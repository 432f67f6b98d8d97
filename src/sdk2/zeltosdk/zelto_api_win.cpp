// The adapter between (pointer, length) strings and the core's strings.
#include "sdk2/zeltosdk/zelto_api_win.h"

#include <utility>

#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"

namespace zelto_sdk_win {

// The length alone decides where the text ends: no terminator is needed, and zero bytes inside the
// range are kept. For example, the four bytes 'a', 0, 'b', 'c' with len 4 give a string of size 4,
// not 1.
std::string to_string(const char* p, uint32_t len) {
  // Tested before len is used, so a null pointer with a nonzero length also gives an empty string.
  if (p == nullptr) return std::string();
  return std::string(p, len);
}

// ---- forwarder --------------------------------------------------------------

#define ZELTO_FORWARD(name, ...)                            \
  void CallBack::name(ZELTO_CB_CORE_PARAMS(__VA_ARGS__)) {  \
    if (m_app) m_app->name(ZELTO_CB_WIN_ARGS(__VA_ARGS__)); \
  }
// Expands to one method definition per entry of the callback list, so a new slot needs no
// handwritten code here. The target is looked up on every callback, so a replaced target takes
// effect without registering again.
ZELTO_CALLBACKS(ZELTO_FORWARD)
#undef ZELTO_FORWARD

// ---- API --------------------------------------------------------------------

void ZeltoAPI::callbackSet(zelto_sdk_win::ICallBack* callback) {
  // Once the core has a callback it refuses another, so the forwarder's
  // target stays too: the first application callback keeps every callback.
  if (m_registered || m_core->callbackGet() != nullptr) {
    log_printf(1, 100, "%llu : [if usr] callbackSet refused: a callback is already registered",
               mynet::now_ms());
    return;
  }
  m_registered = true;
  // The target must be in place before the core can raise anything through it.
  m_forwarder.set_target(callback);
  m_core->callbackSet(&m_forwarder);
  // The core refused it after all (it had an engine without a callback).
  if (m_core->callbackGet() != &m_forwarder) m_forwarder.set_target(nullptr);
}

// Answered from the forwarder because the core knows only the core callback type, not the
// application's adapter callback.
zelto_sdk_win::ICallBack* ZeltoAPI::callbackGet() { return m_forwarder.target(); }

void ZeltoAPI::login(const char* vid, uint32_t vid_len, const char* account, uint32_t account_len,
                     const char* token, uint32_t token_len, uint32_t uid, const char* deviceID,
                     uint32_t deviceID_len) {
  // The core takes its strings by value, so the caller may reuse or free its buffers once the call
  // returns.
  m_core->login(to_string(vid, vid_len), to_string(account, account_len),
                to_string(token, token_len), uid, to_string(deviceID, deviceID_len));
}

void ZeltoAPI::logout() { m_core->logout(); }

void ZeltoAPI::channelJoin(const char* channelID, uint32_t channelID_len) {
  m_core->channelJoin(to_string(channelID, channelID_len));
}
void ZeltoAPI::channelLeave(const char* channelID, uint32_t channelID_len) {
  m_core->channelLeave(to_string(channelID, channelID_len));
}
void ZeltoAPI::channelQueryUserNum(const char* channelID, uint32_t channelID_len) {
  m_core->channelQueryUserNum(to_string(channelID, channelID_len));
}

// For operations with two strings followed by a uid. The first string is the channel, the second
// the account or, for channelInvitePhone, the phone number.
#define ZELTO_ADAPT_STR2_U32(name)                                                       \
  void ZeltoAPI::name(const char* a, uint32_t a_len, const char* b, uint32_t b_len,      \
                      uint32_t uid) {                                                    \
    m_core->name(to_string(a, a_len), to_string(b, b_len), uid);                         \
  }
ZELTO_ADAPT_STR2_U32(channelInviteUser)
ZELTO_ADAPT_STR2_U32(channelInvitePhone)
ZELTO_ADAPT_STR2_U32(channelInviteAccept)
ZELTO_ADAPT_STR2_U32(channelInviteRefuse)
ZELTO_ADAPT_STR2_U32(channelInviteEnd)
#undef ZELTO_ADAPT_STR2_U32

void ZeltoAPI::messageAppSend(const char* msg, uint32_t msg_len, const char* msgID,
                              uint32_t msgID_len) {
  m_core->messageAppSend(to_string(msg, msg_len), to_string(msgID, msgID_len));
}

// For messages to one peer: the uid stands between the account and the message, in the core's
// order.
#define ZELTO_ADAPT_PEER_MSG(name)                                                           \
  void ZeltoAPI::name(const char* account, uint32_t account_len, uint32_t uid,               \
                      const char* msg, uint32_t msg_len, const char* msgID,                  \
                      uint32_t msgID_len) {                                                  \
    m_core->name(to_string(account, account_len), uid, to_string(msg, msg_len),              \
                 to_string(msgID, msgID_len));                                               \
  }
ZELTO_ADAPT_PEER_MSG(messageInstantSend)
ZELTO_ADAPT_PEER_MSG(messagePushSend)
ZELTO_ADAPT_PEER_MSG(messageChatSend)
#undef ZELTO_ADAPT_PEER_MSG

void ZeltoAPI::messageChannelSend(const char* channelID, uint32_t channelID_len, const char* msg,
                                  uint32_t msg_len, const char* msgID, uint32_t msgID_len) {
  m_core->messageChannelSend(to_string(channelID, channelID_len), to_string(msg, msg_len),
                             to_string(msgID, msgID_len));
}
void ZeltoAPI::messageChannelSendType2(const char* channelID, uint32_t channelID_len,
                                       const char* msg, uint32_t msg_len, const char* msgID,
                                       uint32_t msgID_len) {
  m_core->messageChannelSendType2(to_string(channelID, channelID_len), to_string(msg, msg_len),
                                  to_string(msgID, msgID_len));
}
void ZeltoAPI::messageDTMFSend(uint32_t uid, const char* msg, uint32_t msg_len, const char* msgID,
                               uint32_t msgID_len) {
  m_core->messageDTMFSend(uid, to_string(msg, msg_len), to_string(msgID, msgID_len));
}

// The value is passed on as given, not reduced to 0 or 1.
void ZeltoAPI::setBackground(uint32_t isBackground) { m_core->setBackground(isBackground); }
void ZeltoAPI::setNetworkStatus(uint32_t isValid) { m_core->setNetworkStatus(isValid); }
void ZeltoAPI::ping() { m_core->ping(); }
void ZeltoAPI::start() { m_core->start(); }
void ZeltoAPI::reserved() { m_core->reserved(); }

void ZeltoAPI::dbg(const char* a, uint32_t a_len, const char* b, uint32_t b_len) {
  m_core->dbg(to_string(a, a_len), to_string(b, b_len));
}

}  // namespace zelto_sdk_win

extern "C" ZELTOSDK_EXPORT zelto_sdk_win::IZeltoAPI* getZeltoSDKInstanceWin() {
  // A function-local static is built exactly once, also when the first calls
  // race; later callers wait until it is ready.
  static zelto_sdk_win::ZeltoAPI* const adapter =
      new zelto_sdk_win::ZeltoAPI(getZeltoSDKInstance());
  // The adapter is never deleted, so the returned pointer and the forwarder stay valid during
  // static destruction at exit.
  return adapter;
}
