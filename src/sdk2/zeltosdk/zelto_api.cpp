// The API object's operations (zelto_api.h): admission to the send and task
// bounds, the tasks that carry each operation to the engine, and the factories.
#include "sdk2/zeltosdk/zelto_api.h"
#include "mynetlib/zlog.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <type_traits>

#include "log/zelto_log.h"
#include "link/conn_linkd.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/loop_context.h"
#include "mynetlib/no_destructor.h"
#include "mynetlib/send_budget.h"
#include "mynetlib/task_budget.h"
#include "sdk2/zeltosdk/c_stats.h"
#include "sdk2/zeltosdk/log_level.h"
#include "sdk2/zeltosdk/log_to_callback.h"
#include "sdk2/zeltosdk/loop_policy.h"
#include "sdk2/zeltosdk/queued_send.h"
#include "session/interface_linkd.h"
#include "session/client_stats.h"
#include "session/dtmf_text.h"
#include "session/send_outcomes.h"
#include "session/string_limits.h"
#include "zeltosdk/zeltosdk_codes.h"

using zelto::session::ClientStats;
using zelto::session::dtmf_json_text;
namespace session_limits = zelto::session::session_limits;

using mynet::now_ms;

namespace zelto_sdk {

namespace {
const char kSourcePath[] = "sdk2/zeltosdk/zelto_api";

// A control operation's share beyond its texts: its task's heap block (the
// capture of up to four strings with their headers) with malloc's rounding,
// and its slot in both task buffers.
constexpr uint64_t kControlOverhead = 320;
// What a join, query or invitation costs beyond that until its time-out: the
// engine's record and timer, its report event and its frame.
constexpr uint64_t kAnswerWaitOverhead = 704;

template <typename... Strings>
uint64_t control_charge_of(const Strings&... texts) {
  uint64_t n = kControlOverhead;
  for (size_t size : {texts.size()...}) n += size;
  return n;
}

thread_local uint32_t t_call_result = 0;

// Goes straight to standard output, past the log sink, and is flushed at once.
void todo_marker(int line) {
  std::printf("%s:%d TODO\n", kSourcePath, line);
  std::fflush(stdout);
}
}  // namespace

struct ZeltoAPI::Entry {
  explicit Entry(ZeltoAPI* api) : scope(api->m_ctx) { t_call_result = codes::kOk; }
  mynet::ContextScope scope;
};

ZeltoAPI::ZeltoAPI(zelto::Settings settings, mynet::LoopContext* ctx)
    : m_ctx(ctx),
      m_settings(std::move(settings)),
      m_refused(&m_callback, m_settings.refusals_pending_max, m_settings.task_queue_wait_ms) {
  // A client's level belongs to its own log sink.
  if (!m_ctx) apply_log_level(m_settings.log_level);
}

ZeltoAPI::~ZeltoAPI() {
  if (!m_ctx) {
    todo_marker(95);
    return;
  }
  const mynet::ContextScope scope(m_ctx);
  delete m_engine;
}

uint32_t ZeltoAPI::take_call_result() {
  const uint32_t result = t_call_result;
  t_call_result = codes::kOk;
  return result;
}

void ZeltoAPI::stop_session() {
  if (!m_engine) return;
  m_engine->user_logout();
  m_engine->flush_reports();  // the logout's events too
}

bool ZeltoAPI::writes_pending() const {
  return m_engine && m_engine->writes_pending();
}

void ZeltoAPI::destroy_engine() {
  delete m_engine;
  m_engine = nullptr;
  m_engine_gone = true;
  m_answer_waits.release_all();
}

template <typename Fn>
void ZeltoAPI::run_on_engine(const char* op, Fn& fn) {
  if (m_engine)
    fn(*m_engine);
  else if (m_engine_gone)
    ZLOG("if usr", "%s dropped: the client has stopped", op);
  else
    ZLOG("if usr", "%s dropped: callbackSet has not been called", op);
}

template <typename Fn>
void ZeltoAPI::post_control(const char* op, uint64_t charge, Fn fn, uint32_t hold_ms) {
  mynet::post_task([this, op, charge, hold_ms, fn = std::move(fn)]() mutable {
    run_on_engine(op, fn);
    if (hold_ms != 0 && m_engine)
      m_answer_waits.hold(charge, hold_ms);
    else
      mynet::task_budget_release(charge);
  });
}

bool ZeltoAPI::admit_control(const char* op, uint64_t charge) {
  const mynet::TaskBound bound{m_settings.task_queue_max_tasks, m_settings.task_queue_max_bytes};
  if (mynet::task_budget_try_acquire(charge, bound)) return true;
  t_call_result = codes::kTooManyQueued;
  ZLOG("if usr",
       "%s refused: %llu operations (%llu bytes) queued, the bound is %llu "
       "operations or %llu bytes",
       op, static_cast<unsigned long long>(mynet::task_budget_tasks()),
       static_cast<unsigned long long>(mynet::task_budget_bytes()),
       static_cast<unsigned long long>(bound.max_tasks),
       static_cast<unsigned long long>(bound.max_bytes));
  return false;
}

void ZeltoAPI::admit_always(uint64_t charge) {
  // The reserve: task_queue_reserve_tasks more tasks and an eighth more bytes.
  const mynet::TaskBound bound{
      uint64_t{m_settings.task_queue_max_tasks} + m_settings.task_queue_reserve_tasks,
      m_settings.task_queue_max_bytes + m_settings.task_queue_max_bytes / 8};
  if (mynet::task_budget_try_acquire(charge, bound)) return;
  // Waiting on the loop thread could never end: the loop takes the tasks.
  if (!mynet::on_loop_thread()) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(m_settings.task_queue_wait_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (mynet::task_budget_try_acquire(charge, bound)) return;
    }
  }
  mynet::task_budget_add(charge);
}

void ZeltoAPI::refuse(RefusedOutcomes::Kind kind, std::string channel, std::string peer,
                      uint32_t uid) {
  t_call_result = codes::kTooManyQueued;
  if (m_ctx) return;  // a client's caller has the result
  m_refused.add(kind, std::move(channel), std::move(peer), uid, codes::kTooManyQueued);
}

template <typename Fn>
void ZeltoAPI::post_state(const char* op, StateSlot& slot, uint32_t value, Fn fn) {
  slot.value.store(value);
  if (slot.queued.exchange(true)) return;  // the queued task will read this value
  mynet::post_task([this, op, &slot, fn = std::move(fn)]() mutable {
    // Cleared before the value is read: a call from now on posts anew.
    slot.queued.store(false);
    const uint32_t latest = slot.value.load();
    auto call = [&fn, latest](InterfaceLinkD& e) { fn(e, latest); };
    run_on_engine(op, call);
  });
}

void ZeltoAPI::drop_send(const QueuedSend& send) {
  ZLOG("if usr", "%s dropped: %s", send.op,
       m_engine_gone ? "the client has stopped" : "callbackSet has not been called");
  if (m_stats && m_engine_gone) ClientStats::add(m_stats->failed_stopped);
  if (m_outcomes)
    m_outcomes->failed(send.text(2),
                       m_engine_gone ? codes::kSendStopped : codes::kSendSessionEnded);
}

void ZeltoAPI::post_send(QueuedSend* send) {
  QueuedSend::Ptr owned(send);
  if (!admit_send(*send)) return;
  // The task owns the send from here: whichever way it ends, destroying the
  // send gives back what its frames did not carry on.
  auto task = [this, send = owned.release()] {
    const QueuedSend::Ptr mine(send);
    const mynet::ChargeInHand hand(send->charge);
    if (m_engine)
      send->run(*m_engine, *send);
    else
      drop_send(*send);
  };
  static_assert(std::is_trivially_copyable<decltype(task)>::value &&
                    sizeof(task) <= 2 * sizeof(void*),
                "a send's task must stay in std::function's own storage, as its share "
                "of the bound counts");
  mynet::post_task(std::move(task));
}

bool ZeltoAPI::admit_send(QueuedSend& send) {
  const char* op = send.op;
  const uint64_t charge = send.footprint();
  const uint64_t max = m_settings.send_queue_max_bytes;
  send.charge = mynet::SendCharge::try_take(charge, max);
  if (send.charge.taken()) return true;
  t_call_result = codes::kSendBoundFull;
  if (m_stats) ClientStats::add(m_stats->refused_bound);
  ZLOG("if usr",
       "%s not sent: %llu bytes held for sends, %llu more would exceed "
       "the bound of %llu",
       op, static_cast<unsigned long long>(mynet::send_budget_held()),
       static_cast<unsigned long long>(charge), static_cast<unsigned long long>(max));
  return false;
}

void ZeltoAPI::callbackSet(ICallBack* callback) {
  const Entry entry(this);
  // One engine for the life of the process: a second one would keep the
  // first running behind the application's back.
  if (m_engine) {
    log_printf(1, 100, "%llu : [if usr] callbackSet refused: a callback is already registered",
               now_ms());
    return;
  }
  m_callback = callback;
  if (!m_ctx) zelto_sdk::set_log_callback(callback);  // a client logs through its context
  m_engine = new InterfaceLinkD(callback, m_settings);
  m_engine->set_send_outcomes(m_outcomes);
  if (m_stats) m_engine->set_stats(m_stats);
}

ICallBack* ZeltoAPI::callbackGet() { return m_callback; }

void ZeltoAPI::login(std::string vid, std::string account, std::string token, uint32_t uid,
                     std::string deviceID) {
  const Entry entry(this);
  const uint64_t charge = control_charge_of(vid, account, token, deviceID);
  admit_always(charge);
  post_control("login", charge,
               [vid = std::move(vid), account = std::move(account), token = std::move(token), uid,
                deviceID = std::move(deviceID)](InterfaceLinkD& e) mutable {
                 e.user_login(std::move(vid), std::move(account), std::move(token), uid,
                              std::move(deviceID));
               });
}

void ZeltoAPI::logout() {
  const Entry entry(this);
  admit_always(kControlOverhead);
  post_control("logout", kControlOverhead, [](InterfaceLinkD& e) { e.user_logout(); });
}

void ZeltoAPI::channelJoin(std::string channelID) {
  const Entry entry(this);
  const uint64_t charge = control_charge_of(channelID) + kAnswerWaitOverhead;
  if (!admit_control("channelJoin", charge))
    return refuse(RefusedOutcomes::Kind::kJoin, std::move(channelID), {}, 0);
  post_control(
      "channelJoin", charge,
      [this, channelID = std::move(channelID)](InterfaceLinkD& e) {
        m_last_channel = channelID;
        e.channels().user_channel_join(channelID);
      },
      m_settings.join_timeout_ms);
}

void ZeltoAPI::channelLeave(std::string channelID) {
  const Entry entry(this);
  const uint64_t charge = control_charge_of(channelID);
  admit_always(charge);
  post_control("channelLeave", charge, [this, channelID = std::move(channelID)](InterfaceLinkD& e) {
    e.channels().user_channel_leave(channelID.empty() ? m_last_channel : channelID);
  });
}

void ZeltoAPI::channelQueryUserNum(std::string channelID) {
  const Entry entry(this);
  const uint64_t charge = control_charge_of(channelID) + kAnswerWaitOverhead;
  if (!admit_control("channelQueryUserNum", charge))
    return refuse(RefusedOutcomes::Kind::kQuery, std::move(channelID), {}, 0);
  post_control(
      "channelQueryUserNum", charge,
      [channelID = std::move(channelID)](InterfaceLinkD& e) {
        char msgid[64];
        std::snprintf(msgid, sizeof(msgid), "queryMsgNum_%llu", now_ms());
        e.channels().user_channel_query_num(channelID, msgid);
      },
      m_settings.query_timeout_ms);
}

// An invitation beyond the bound fails with its callback; an answer to one
// (accept, refuse, end) has no failure callback and is refused with its log line.
// An invitation keeps its share while the engine waits for the peer.
#define ZELTO_POST_STR2_U32(api_op, engine_op, refused, hold_ms)                               \
  void ZeltoAPI::api_op(std::string a, std::string b, uint32_t uid) {                          \
    const Entry entry(this);                                                                   \
    const uint64_t charge = control_charge_of(a, b) + (hold_ms != 0 ? kAnswerWaitOverhead : 0); \
    if (!admit_control(#api_op, charge)) {                                                     \
      refused;                                                                                 \
      return;                                                                                  \
    }                                                                                          \
    post_control(                                                                              \
        #api_op, charge,                                                                       \
        [a = std::move(a), b = std::move(b), uid](InterfaceLinkD& e) {                         \
          e.invitations().engine_op(a, b, uid);                                                \
        },                                                                                     \
        hold_ms);                                                                              \
  }
#define ZELTO_REFUSE_INVITE(api_op) \
  refuse(RefusedOutcomes::Kind::kInvite, std::move(a), std::move(b), uid)
ZELTO_POST_STR2_U32(channelInviteUser, user_invite_user, ZELTO_REFUSE_INVITE(channelInviteUser),
                    m_settings.invite_timeout_ms)
ZELTO_POST_STR2_U32(channelInvitePhone, user_invite_phone, ZELTO_REFUSE_INVITE(channelInvitePhone),
                    m_settings.invite_phone_timeout_ms)
ZELTO_POST_STR2_U32(channelInviteAccept, user_invite_accept, (void)0, 0)
ZELTO_POST_STR2_U32(channelInviteRefuse, user_invite_refuse, (void)0, 0)
ZELTO_POST_STR2_U32(channelInviteEnd, user_invite_end, (void)0, 0)
#undef ZELTO_REFUSE_INVITE
#undef ZELTO_POST_STR2_U32

bool ZeltoAPI::texts_fit(session_limits::Op op, std::initializer_list<const std::string*> texts) {
  if (!m_ctx) return true;  // the factories' object keeps its one check, on the loop thread
  // What the session adds is not known here: judged without it, a text that
  // fails fails for certain; the engine judges the rest.
  const std::string none;
  const session_limits::Session session{none, none, none};
  const session_limits::Excess e = session_limits::check(op, session, texts);
  if (!e) return true;
  t_call_result = codes::kTextTooLong;
  if (m_stats) ClientStats::add(m_stats->refused_too_long);
  ZLOG("if usr", "%s not accepted: %s of %zu bytes exceeds %zu", session_limits::op_name(op),
       e.what, e.size, e.limit);
  return false;
}

void ZeltoAPI::messageAppSend(std::string msg, std::string msgID) {
  const Entry entry(this);
  if (!texts_fit(session_limits::Op::app_msg, {&msg, &msgID})) return;
  post_send(QueuedSend::make(
      "messageAppSend",
      [](InterfaceLinkD& e, const QueuedSend& q) {
        e.messaging().user_send_app_msg(q.text(0), q.text(2));
      },
      0, 0, msg, std::string(), msgID));
}

#define ZELTO_POST_PEER_MSG(api_op, engine_op, limits_op)                          \
  void ZeltoAPI::api_op(std::string account, uint32_t uid, std::string msg,        \
                        std::string msgID) {                                       \
    const Entry entry(this);                                                       \
    if (!texts_fit(session_limits::Op::limits_op, {&account, &msg, &msgID})) return; \
    post_send(QueuedSend::make(                                                    \
        #api_op,                                                                   \
        [](InterfaceLinkD& e, const QueuedSend& q) {                               \
          e.messaging().engine_op(q.text(0), q.uid, q.text(1), q.text(2));         \
        },                                                                         \
        uid, 0, account, msg, msgID));                                             \
  }
ZELTO_POST_PEER_MSG(messageInstantSend, user_send_instant_msg, instant_msg)
ZELTO_POST_PEER_MSG(messagePushSend, user_send_push_msg, push_msg)
ZELTO_POST_PEER_MSG(messageChatSend, user_send_chat_msg, chat_msg)
#undef ZELTO_POST_PEER_MSG

static void run_channel_send(InterfaceLinkD& e, const QueuedSend& q) {
  e.messaging().user_send_channel_msg(q.text(0), q.text(1), q.text(2), q.type);
}

void ZeltoAPI::messageChannelSend(std::string channelID, std::string msg, std::string msgID) {
  const Entry entry(this);
  if (!texts_fit(session_limits::Op::channel_msg, {&channelID, &msg, &msgID})) return;
  post_send(QueuedSend::make("messageChannelSend", run_channel_send,
                             0, 0, channelID, msg, msgID));
}

void ZeltoAPI::messageChannelSendType2(std::string channelID, std::string msg, std::string msgID) {
  const Entry entry(this);
  if (!texts_fit(session_limits::Op::channel_msg, {&channelID, &msg, &msgID})) return;
  post_send(QueuedSend::make("messageChannelSendType2", run_channel_send,
                             0, 2, channelID, msg, msgID));
}

void ZeltoAPI::messageDTMFSend(uint32_t uid, std::string msg, std::string msgID) {
  const Entry entry(this);
  if (m_ctx) {
    const std::string text = dtmf_json_text(msg);
    if (!texts_fit(session_limits::Op::dtmf_msg, {&text, &msgID})) return;
  }
  post_send(QueuedSend::make(
      "messageDTMFSend",
      [](InterfaceLinkD& e, const QueuedSend& q) {
        e.messaging().user_send_dtmf_msg(q.uid, q.text(0), q.text(2));
      },
      uid, 0, msg, std::string(), msgID));
}

void ZeltoAPI::setBackground(uint32_t isBackground) {
  const Entry entry(this);
  post_state("setBackground", m_background, isBackground,
             [](InterfaceLinkD& e, uint32_t v) { e.user_set_background(v != 0); });
}

void ZeltoAPI::setNetworkStatus(uint32_t isValid) {
  const Entry entry(this);
  post_state("setNetworkStatus", m_network, isValid,
             [](InterfaceLinkD& e, uint32_t v) { e.user_setNetworkStatus(v != 0); });
}

void ZeltoAPI::ping() {
  const Entry entry(this);
  post_state("ping", m_ping, 0, [](InterfaceLinkD& e, uint32_t) { e.user_ping(); });
}

void ZeltoAPI::start() {
  mynet::run_loop(process_loop_policy(m_settings.loop_answer_spin_us));
}

void ZeltoAPI::reserved() { todo_marker(261); }

void ZeltoAPI::dbg(std::string a, std::string b) {
  const Entry entry(this);
  if (a == "nolog") {
    zelto_log::set_nolog(b == "true");
    return;
  }
  if (a == "loglevel") {  // like "nolog", at once on the caller's thread
    zelto::LogLevel level;
    if (!log_level_from_name(b, level))
      log_printf(1, 100, "%llu : [if usr] dbg loglevel \"%s\" unknown: off, error, info or debug",
                 now_ms(), b.c_str());
    else if (m_ctx && m_ctx->log_sink())  // a client's level is its own
      zelto_log::change_client_level(*m_ctx->log_sink(), static_cast<int32_t>(level));
    else
      apply_log_level(level);
    return;
  }
  uint64_t charge = 0;
  {
    // Under the lock, so that two calls of one key never both post.
    std::lock_guard<std::mutex> lock(m_dbg_lock);
    auto queued = m_dbg_queued.find(a);
    if (queued != m_dbg_queued.end()) {
      queued->second = std::move(b);  // the queued task runs with the latest value
      return;
    }
    charge = control_charge_of(a, a, b);  // the key is held twice: map and task
    if (!admit_control("dbg", charge)) return;
    m_dbg_queued.emplace(a, std::move(b));
  }
  mynet::post_task([this, charge, a = std::move(a)] {
    // Taken out first, so that the key is free again even with no engine.
    std::string value;
    {
      std::lock_guard<std::mutex> lock(m_dbg_lock);
      auto queued = m_dbg_queued.find(a);
      value = std::move(queued->second);
      m_dbg_queued.erase(queued);
    }
    auto call = [&a, &value](InterfaceLinkD& e) { e.user_dbg(a, std::move(value)); };
    run_on_engine("dbg", call);
    mynet::task_budget_release(charge);
  });
}

namespace {
// zeltosdk_instance_stats reads the send bound's context only once it exists.
std::atomic<bool> g_factory_made{false};
}  // namespace

bool factory_made() { return g_factory_made.load(std::memory_order_acquire); }

ZeltoAPI* instance() {
  static ZeltoAPI* const api = [] {
    log_printf(2, 100, "%llu : new ZeltoAPI", now_ms());
    static mynet::NoDestructor<ZeltoAPI> holder;
    holder.get()->set_stats(&factory_stats());
    g_factory_made.store(true, std::memory_order_release);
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
