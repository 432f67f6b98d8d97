// A FeatureContext for testing channels, messaging and invitations without an
// engine, a loop or sockets. The session's facts are plain fields the test
// sets; frames, envelopes, invitation packets, send outcomes and callbacks go
// into one trace in the order they happened (and frames, envelopes and
// reports are kept whole for decoding); time-outs wait on a manual clock until
// the test advances it or fires one, and account lookups until it answers them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/zelto_settings.h"
#include "protocol/frame.h"
#include "report/rp_event.h"
#include "sdk2/zeltosdk/callback_list.h"
#include "session/client_stats.h"
#include "session/feature_context.h"
#include "session/send_outcomes.h"
#include "session/uid_cache.h"
#include "zeltosdk/zeltosdk.h"

namespace zelto_test {

using zelto::session::ClientStats;
using zelto::session::FeatureContext;
using zelto::session::SendOutcomes;
using zelto::session::SessionServices;
using zelto::session::UidCache;
namespace session_limits = zelto::session::session_limits;

// A frame as the link would carry it, decoded with the packet's own codec:
// false when it is not a whole frame of Packet with nothing left over.
template <class Packet>
bool decode_frame(std::string_view frame, Packet* out) {
  zeltosessionsdk::FrameHeader h;
  if (!zeltosessionsdk::readFrameHeader(frame, h) || h.uri != Packet::uri || h.len != frame.size())
    return false;
  zeltosessionsdk::sox::Unpack body = zeltosessionsdk::frameBody(frame);
  out->unmarshal(body);
  return body.empty();
}

// One frame handed to the link.
struct SentFrame {
  uint32_t uri = 0;
  std::string frame;  // header included
  template <class Packet>
  bool as(Packet* out) const {
    return decode_frame(frame, out);
  }
};

// One envelope for a peer; payload is the sealed inner frame.
struct SentEnvelope {
  uint32_t to_uid = 0;
  std::string to_account;
  std::string payload;
  std::string type_name;
  template <class Packet>
  bool as(Packet* out) const {
    return decode_frame(payload, out);
  }
};

// Every callback slot but onLog, written into trace as name(args) in argument
// order, strings quoted: onChannelJoinFailed("room",300). The member list
// gives its size, then each account and uid.
class RecordingCallback : public zelto_sdk::ICallBack {
 public:
  explicit RecordingCallback(std::vector<std::string>& trace) : trace_(trace) {}
  ZELTO_CALLBACK_EVENTS(ZELTO_CB_DECLARE_CORE)

 private:
  std::vector<std::string>& trace_;
};

class FakeFeatureContext : public FeatureContext {
 public:
  struct Timer {
    uint64_t id = 0;
    uint32_t ms = 0;   // as asked
    uint64_t due = 0;  // on the fake clock
    std::function<void()> fn;  // empty once fired
    bool cancelled = false;
  };
  struct Lookup {
    std::string account;
    uint32_t timeout_ms = 0;
    UidHandler handler;  // empty once answered
  };

  FakeFeatureContext();
  ~FakeFeatureContext() override;

  // The session, as the test sets it. live_conn_id() is conn while link_up;
  // message_link_up() holds while logged in with the link up; link_down_code()
  // says why not as the engine does.
  std::string vid_ = "app";
  std::string account_ = "me";
  uint32_t uid_ = 9;
  bool in_session_ = true;
  bool logged_in_ = true;
  bool link_up = true;
  uint32_t attempt = 1;
  uint32_t conn = 1;
  uint32_t seq = 0;  // the next sequence number
  zelto::Settings settings_;
  // outcomes() gives the recorder and stats() the counters, unless turned off.
  void use_outcomes(bool on) { services().outcomes = on ? &outcomes_ : nullptr; }
  void use_stats(bool on) { services().stats = on ? &counters : nullptr; }

  // What happened.
  std::vector<std::string> trace;
  std::vector<SentFrame> frames;
  std::vector<SentEnvelope> envelopes;
  std::vector<zelto_report::RPEvent> reports;
  std::vector<Timer> timers;
  std::vector<Lookup> lookups;
  ClientStats counters;
  // Writes a frame's trace line; unset: "sendMsg " and its uri ("131:60").
  std::function<std::string(const SentFrame&)> describe;

  // The trace since the last call.
  std::vector<std::string> take() { return std::exchange(trace, {}); }
  // Names of the reports since the last call.
  std::vector<std::string> take_report_names();
  // The last report of that name, or null.
  const zelto_report::RPEvent* last_report(const std::string& name) const;

  // The fake clock: runs every time-out due within ms, in the order they are
  // due (then asked), including those they ask; each runs at most once.
  void advance(uint64_t ms);
  uint64_t now() const { return now_; }
  // Runs time-out i now, whatever its due time (not when cancelled or fired).
  void fire(size_t i);
  // Time-outs neither fired nor cancelled.
  size_t timers_waiting() const;
  // Ends lookup i.
  void answer(size_t i, bool ok, uint32_t uid);

  // FeatureContext.
  const std::string& vid() const override { return vid_; }
  const std::string& account() const override { return account_; }
  uint32_t uid() const override { return uid_; }
  bool in_session() const override { return in_session_; }
  bool logged_in() const override { return logged_in_; }
  uint32_t login_attempt() const override { return attempt; }
  uint32_t conn_id() const override { return conn; }
  uint32_t live_conn_id() const override { return link_up ? conn : 0; }
  uint32_t next_seq() override { return seq++; }
  void sendMsg(uint32_t uri, const zeltosessionsdk::sox::Marshallable& packet) override;
  void send_p2p_message(uint32_t to_uid, const std::string& to_account, std::string_view payload,
                        const char* type_name) override;
  uint32_t send_invite_packet(uint32_t dest_uid, const std::string& dest_account,
                              const std::string& channelName, uint32_t uri, const char* type_name,
                              const std::string& data) override;
  std::unique_ptr<zelto_report::RPEvent> newEvent(const std::string& name) override;
  std::unique_ptr<zelto_report::RPEvent> newLinkEvent(const std::string& name) override;
  void report(std::unique_ptr<zelto_report::RPEvent> ev) override;
  uint64_t after(uint32_t ms, std::function<void()> fn) override;
  void cancel_after(uint64_t id) override;
  void resolve_uid(const std::string& account, uint32_t timeout_ms, UidHandler handler) override;
  bool strings_fit(session_limits::Op op, std::initializer_list<const std::string*> args) override;
  bool message_link_up(const char* op) override;
  uint32_t link_down_code() const override;

 private:
  // Send outcomes into the trace: outcome_sent("id"), outcome_failed("id",code).
  class Outcomes : public SendOutcomes {
   public:
    explicit Outcomes(std::vector<std::string>& trace) : trace_(trace) {}
    void sent_without_callback(const std::string& msgID) override;
    void failed(const std::string& msgID, uint32_t code) override;

   private:
    std::vector<std::string>& trace_;
  };

  uint64_t now_ = 0;
  uint64_t timer_n_ = 0;
  size_t reports_taken_ = 0;
  UidCache uids_;
  RecordingCallback callback_;
  Outcomes outcomes_;
};

}  // namespace zelto_test
