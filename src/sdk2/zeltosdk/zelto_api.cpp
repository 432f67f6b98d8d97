#include "sdk2/zeltosdk/zelto_api.h"

#include <cstdio>
#include <mutex>

#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/no_destructor.h"
#include "mynetlib/send_budget.h"
#include "sdk2/zeltosdk/log_level.h"
#include "sdk2/zeltosdk/log_to_callback.h"
#include "sdk2/zeltosdk/queued_send.h"
#include "session/interface_linkd.h"

using mynet::now_ms;

namespace zelto_sdk {

namespace {
const char kSourcePath[] = "sdk2/zeltosdk/zelto_api";

// A queued operation's share beyond its texts, so that the bound holds for the
// memory: its record (56 bytes), the rounding of its block to the pool's
// 64-byte classes (up to 63), and its slot in both task buffers (2 x 32).
constexpr uint64_t kOpOverhead = 184;

template <typename... Strings>
uint64_t charge_of(const Strings&... texts) {
  uint64_t n = kOpOverhead;
  for (size_t size : {texts.size()...}) n += size;
  return n;
}

void todo_marker(int line) {
  std::printf("%s:%d TODO\n", kSourcePath, line);
  std::fflush(stdout);
}
}  // namespace

ZeltoAPI::ZeltoAPI(zelto::Settings settings) : m_settings(std::move(settings)) {
  apply_log_level(m_settings.log_level);
}

ZeltoAPI::~ZeltoAPI() { todo_marker(95); }

template <typename Fn>
void ZeltoAPI::post_to_engine(const char* op, uint64_t charge, Fn fn) {
  mynet::post_task([this, op, charge, fn = std::move(fn)]() mutable {
    if (!m_engine) {
      log_printf(2, 100, "%llu : [if usr] %s dropped: callbackSet has not been called", now_ms(), op);
    } else {
      fn(*m_engine);
    }
    // The frames it built (if any) are counted by the link's write backlog now.
    mynet::send_budget_release(charge);
  });
}

void ZeltoAPI::post_send(QueuedSend* send) {
  if (!admit_send(send->op, send->charge)) {
    QueuedSend::destroy(send);
    return;
  }
  mynet::post_task([this, send] {
    if (!m_engine)
      log_printf(2, 100, "%llu : [if usr] %s dropped: callbackSet has not been called", now_ms(),
                 send->op);
    else
      send->run(*m_engine, *send);
    mynet::send_budget_release(send->charge);
    QueuedSend::destroy(send);
  });
}

bool ZeltoAPI::admit_send(const char* op, uint64_t charge) {
  const uint64_t max = m_settings.send_queue_max_bytes;
  if (mynet::send_budget_try_acquire(charge, max)) return true;
  log_printf(2, 100,
             "%llu : [if usr] %s not sent: %llu bytes held for sends, %llu more would exceed "
             "the bound of %llu",
             now_ms(), op, static_cast<unsigned long long>(mynet::send_budget_held()),
             static_cast<unsigned long long>(charge), static_cast<unsigned long long>(max));
  return false;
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
  zelto_sdk::set_log_callback(callback);
  m_engine = new InterfaceLinkD(callback, m_settings);
}

ICallBack* ZeltoAPI::callbackGet() { return m_callback; }

// Control operations are never refused (each has its own answer or time-out);
// what they hold still counts against the bound for messages.
static uint64_t held(uint64_t charge) {
  mynet::send_budget_add(charge);
  return charge;
}

void ZeltoAPI::login(std::string vid, std::string account, std::string token, uint32_t uid,
                     std::string deviceID) {
  const uint64_t charge = held(charge_of(vid, account, token, deviceID));
  post_to_engine("login", charge,
                 [vid = std::move(vid), account = std::move(account), token = std::move(token),
                  uid, deviceID = std::move(deviceID)](InterfaceLinkD& e) mutable {
                   e.user_login(std::move(vid), std::move(account), std::move(token), uid,
                                std::move(deviceID));
                 });
}

void ZeltoAPI::logout() {
  post_to_engine("logout", held(kOpOverhead), [](InterfaceLinkD& e) { e.user_logout(); });
}

void ZeltoAPI::channelJoin(std::string channelID) {
  const uint64_t charge = held(charge_of(channelID));
  post_to_engine("channelJoin", charge,
                 [this, channelID = std::move(channelID)](InterfaceLinkD& e) {
                   m_last_channel = channelID;
                   e.user_channel_join(channelID);
                 });
}

void ZeltoAPI::channelLeave(std::string channelID) {
  const uint64_t charge = held(charge_of(channelID));
  post_to_engine("channelLeave", charge,
                 [this, channelID = std::move(channelID)](InterfaceLinkD& e) {
                   e.user_channel_leave(channelID.empty() ? m_last_channel : channelID);
                 });
}

void ZeltoAPI::channelQueryUserNum(std::string channelID) {
  const uint64_t charge = held(charge_of(channelID));
  post_to_engine("channelQueryUserNum", charge,
                 [channelID = std::move(channelID)](InterfaceLinkD& e) {
                   char msgid[64];
                   std::snprintf(msgid, sizeof(msgid), "queryMsgNum_%llu", now_ms());
                   e.user_channel_query_num(channelID, msgid);
                 });
}

#define ZELTO_POST_STR2_U32(api_op, engine_op)                                                 \
  void ZeltoAPI::api_op(std::string a, std::string b, uint32_t uid) {                          \
    const uint64_t charge = held(charge_of(a, b));                                             \
    post_to_engine(#api_op, charge,                                                            \
                   [a = std::move(a), b = std::move(b), uid](InterfaceLinkD& e) {              \
                     e.engine_op(a, b, uid);                                                   \
                   });                                                                         \
  }
ZELTO_POST_STR2_U32(channelInviteUser, user_invite_user)
ZELTO_POST_STR2_U32(channelInvitePhone, user_invite_phone)
ZELTO_POST_STR2_U32(channelInviteAccept, user_invite_accept)
ZELTO_POST_STR2_U32(channelInviteRefuse, user_invite_refuse)
ZELTO_POST_STR2_U32(channelInviteEnd, user_invite_end)
#undef ZELTO_POST_STR2_U32

void ZeltoAPI::messageAppSend(std::string msg, std::string msgID) {
  post_send(QueuedSend::make(
      "messageAppSend",
      [](InterfaceLinkD& e, const QueuedSend& q) { e.user_send_app_msg(q.text(0), q.text(1)); },
      charge_of(msg, msgID), 0, 0, msg, msgID));
}

#define ZELTO_POST_PEER_MSG(api_op, engine_op)                                     \
  void ZeltoAPI::api_op(std::string account, uint32_t uid, std::string msg,        \
                        std::string msgID) {                                       \
    post_send(QueuedSend::make(                                                    \
        #api_op,                                                                   \
        [](InterfaceLinkD& e, const QueuedSend& q) {                               \
          e.engine_op(q.text(0), q.uid, q.text(1), q.text(2));                     \
        },                                                                         \
        charge_of(account, msg, msgID), uid, 0, account, msg, msgID));             \
  }
ZELTO_POST_PEER_MSG(messageInstantSend, user_send_instant_msg)
ZELTO_POST_PEER_MSG(messagePushSend, user_send_push_msg)
ZELTO_POST_PEER_MSG(messageChatSend, user_send_chat_msg)
#undef ZELTO_POST_PEER_MSG

static void run_channel_send(InterfaceLinkD& e, const QueuedSend& q) {
  e.user_send_channel_msg(q.text(0), q.text(1), q.text(2), q.type);
}

void ZeltoAPI::messageChannelSend(std::string channelID, std::string msg, std::string msgID) {
  post_send(QueuedSend::make("messageChannelSend", run_channel_send,
                             charge_of(channelID, msg, msgID), 0, 0, channelID, msg, msgID));
}

void ZeltoAPI::messageChannelSendType2(std::string channelID, std::string msg, std::string msgID) {
  post_send(QueuedSend::make("messageChannelSendType2", run_channel_send,
                             charge_of(channelID, msg, msgID), 0, 2, channelID, msg, msgID));
}

void ZeltoAPI::messageDTMFSend(uint32_t uid, std::string msg, std::string msgID) {
  post_send(QueuedSend::make(
      "messageDTMFSend",
      [](InterfaceLinkD& e, const QueuedSend& q) {
        e.user_send_dtmf_msg(q.uid, q.text(0), q.text(1));
      },
      charge_of(msg, msgID), uid, 0, msg, msgID));
}

void ZeltoAPI::setBackground(uint32_t isBackground) {
  post_to_engine("setBackground", held(kOpOverhead), [isBackground](InterfaceLinkD& e) {
    e.user_set_background(isBackground != 0);
  });
}

void ZeltoAPI::setNetworkStatus(uint32_t isValid) {
  post_to_engine("setNetworkStatus", held(kOpOverhead),
                 [isValid](InterfaceLinkD& e) { e.user_setNetworkStatus(isValid != 0); });
}

void ZeltoAPI::ping() {
  post_to_engine("ping", held(kOpOverhead), [](InterfaceLinkD& e) { e.user_ping(); });
}

void ZeltoAPI::start() {
  mynet::run_loop(m_settings.loop_answer_spin_us);
}

void ZeltoAPI::reserved() { todo_marker(261); }

void ZeltoAPI::dbg(std::string a, std::string b) {
  if (a == "nolog") {
    zelto_log::set_nolog(b == "true");
    return;
  }
  if (a == "loglevel") {  // like "nolog", at once on the caller's thread
    zelto::LogLevel level;
    if (log_level_from_name(b, level))
      apply_log_level(level);
    else
      log_printf(1, 100, "%llu : [if usr] dbg loglevel \"%s\" unknown: off, error, info or debug",
                 now_ms(), b.c_str());
    return;
  }
  const uint64_t charge = held(charge_of(a, b));
  post_to_engine("dbg", charge,
                 [a = std::move(a), b = std::move(b)](InterfaceLinkD& e) { e.user_dbg(a, b); });
}

ZeltoAPI* instance() {
  static ZeltoAPI* const api = [] {
    log_printf(2, 100, "%llu : new ZeltoAPI", now_ms());
    static mynet::NoDestructor<ZeltoAPI> holder;
    return holder.get();
  }();
  return api;
}

}  // namespace zelto_sdk

extern "C" ZELTOSDK_EXPORT zelto_sdk::IZeltoAPI* getZeltoSDKInstance() {
  // The built-in level holds from the first line on; later calls leave what
  // dbg("loglevel") has set.
  static const bool level_set =
      (zelto_sdk::apply_log_level(zelto::Settings::defaults().log_level), true);
  (void)level_set;
  log_printf(2, 100, "%llu : getZeltoSDKInstance", now_ms());
  return zelto_sdk::instance();
}
