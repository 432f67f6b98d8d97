// The API object: copies each operation's arguments into a task and hands it
// to the loop thread, where the session engine carries it out.
//
// What waits for the loop thread is bounded. Message sends hold the send
// bound (Settings::send_queue_max_bytes) and are refused past it with a log
// line. Control operations hold the task bound (task_queue_max_*): past it a
// join, a query or an invitation is refused with its failure callback and
// codes::kTooManyQueued, accept, refuse, end and dbg with a log line (a join,
// query or invitation keeps its share until its time-out, as long as the
// engine keeps its record and timer); login,
// logout and channelLeave are never refused (they may use a reserve past the
// bound, then their caller waits for the loop). ping, setBackground,
// setNetworkStatus and dbg of one key coalesce: while one is queued, a new
// call only gives it its value, and the latest value wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "config/zelto_settings.h"
#include "session/string_limits.h"
#include "sdk2/zeltosdk/answer_waits.h"
#include "sdk2/zeltosdk/refused_outcomes.h"
#include "zeltosdk/zeltosdk.h"

class InterfaceLinkD;
namespace zelto::session {
class SendOutcomes;
struct ClientStats;
}  // namespace zelto::session

namespace mynet {
class LoopContext;
}

namespace zelto_sdk {

struct QueuedSend;

class ZeltoAPI : public IZeltoAPI {
 public:
  // settings: what callbackSet hands to the engine (the factory uses the defaults).
  // ctx: the context every operation and the engine work in; null for the
  // default one (the factories' object). A client's context (the C interface)
  // also turns refusals at the call into results (take_call_result) instead
  // of failure callbacks, and leaves the process's log sink alone.
  explicit ZeltoAPI(zelto::Settings settings = zelto::Settings::defaults(),
                    mynet::LoopContext* ctx = nullptr);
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

  // The result of the calling thread's last operation on any API object:
  // 0 when it was accepted, else the refusal's code (codes::kTooManyQueued,
  // kSendBoundFull). Read right after the call, like errno.
  static uint32_t take_call_result();

  // Where the engine reports the outcomes beyond onMessageSent; before
  // callbackSet. Also told of sends that find the engine gone.
  void set_send_outcomes(zelto::session::SendOutcomes* outcomes) { m_outcomes = outcomes; }
  // Where the engine and the refusals at the call are counted; before
  // callbackSet, and it must outlive this object.
  void set_stats(zelto::session::ClientStats* stats) { m_stats = stats; }

  // ---- a client's stop (loop thread) ----
  // Ends the session as logout does.
  void stop_session();
  // Whether frames wait for the link to take them.
  bool writes_pending() const;
  // Frees the engine: later tasks only free what they carry.
  void destroy_engine();

 private:
  // Loop thread: fn(engine), or a log line when no engine exists yet.
  template <typename Fn>
  void run_on_engine(const char* op, Fn& fn);
  // Posts fn(engine) to the loop thread; charge: bytes of the task bound it
  // holds (taken by admit_control or admit_always) until the task has run,
  // and hold_ms longer when the engine then waits that long for an answer.
  template <typename Fn>
  void post_control(const char* op, uint64_t charge, Fn fn, uint32_t hold_ms = 0);
  // Calling thread. Takes one task of charge bytes within the task bound, or
  // logs the refusal and returns false.
  bool admit_control(const char* op, uint64_t charge);
  // Calling thread. Takes one task of charge bytes, past the bound into the
  // reserve if need be; when that is full too, waits for the loop to take
  // tasks, and after task_queue_wait_ms takes it all the same.
  void admit_always(uint64_t charge);
  // A refused join, query or invitation: the log line and the failure callback.
  void refuse(RefusedOutcomes::Kind kind, std::string channel, std::string peer, uint32_t uid);
  // A coalescing state call: posts a task only when none is queued.
  struct StateSlot {
    std::atomic<uint32_t> value{0};
    std::atomic<bool> queued{false};
  };
  template <typename Fn>
  void post_state(const char* op, StateSlot& slot, uint32_t value, Fn fn);
  // Calling thread. Takes the send's footprint of the send bound into its
  // charge, or logs why the operation is not performed and returns false.
  bool admit_send(QueuedSend& send);
  // A client's send whose texts cannot fit the wire whatever the session:
  // false with the log line and the call result kTextTooLong. Always true
  // for the factories' object. Calling thread.
  bool texts_fit(zelto::session::session_limits::Op op,
                 std::initializer_list<const std::string*> texts);
  // Admits and posts one message send built by QueuedSend::make (its task
  // then owns it and its charge), or frees it.
  void post_send(QueuedSend* send);
  // Loop thread: a send that finds no engine, with its log line and outcome.
  void drop_send(const QueuedSend& send);

  // Every public operation starts with one: the context's scope, and a
  // clean call result.
  struct Entry;

  mynet::LoopContext* m_ctx = nullptr;
  zelto::session::SendOutcomes* m_outcomes = nullptr;
  zelto::session::ClientStats* m_stats = nullptr;
  bool m_engine_gone = false;  // destroy_engine ran
  InterfaceLinkD* m_engine = nullptr;
  std::string m_last_channel;
  ICallBack* m_callback = nullptr;
  zelto::Settings m_settings;
  RefusedOutcomes m_refused;
  AnswerWaits m_answer_waits;  // loop thread only
  StateSlot m_ping, m_background, m_network;
  std::mutex m_dbg_lock;
  std::unordered_map<std::string, std::string> m_dbg_queued;  // key -> latest value
};

// The process-wide API object (created once, thread-safe).
ZeltoAPI* instance();
// Whether instance() has made the factories' object. Any thread.
bool factory_made();

}  // namespace zelto_sdk
