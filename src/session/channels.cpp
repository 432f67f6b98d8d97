// Channels: join, leave, rejoin, member notices and lists, user counts.
#include <algorithm>
#include <string>
#include <vector>

#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/loop_thread_check.h"
#include "mynetlib/zlog.h"
#include "protocol/channel_gid.h"
#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "session/channels.h"
#include "session/client_stats.h"
#include "session/feature_events.h"
#include "zeltosdk/zeltosdk_codes.h"

namespace zelto::session {

using linkd_features::emit;
using linkd_features::emit_with_link;
using mynet::now_ms;
using zelto_report::RPEvent;
namespace sdk = zeltosessionsdk;
namespace sess = zeltosessionsdk::protocol::zelto_session;
using session_limits::Op;

namespace codes = zelto_sdk::codes;

namespace {
constexpr uint32_t kSvrTypeChannel = 131;
}  // namespace

uint32_t Channels::channel_gid(const std::string& channel) const {
  return sdk::channel_gid(m_ctx.vid(), channel);
}

namespace {
void raise_join_failed(FeatureContext& ctx, const std::string& channel, uint32_t ecode) {
  ZLOG("if evt", "CB : onChannelJoinFailed %s %u", channel.c_str(), ecode);
  emit(ctx, "e_c_join_failed",
       [&](RPEvent& ev) { ev.setText("cName", channel).setNumber("ecode", ecode); });
  ctx.cb().onChannelJoinFailed(channel, ecode);
}
}  // namespace

void Channels::user_channel_join(std::string channel) {
  ZELTO_ASSERT_LOOP_THREAD(m_ctx.loop_thread());
  const uint32_t gid = channel_gid(channel);
  emit(m_ctx, "u_c_join", [&](RPEvent& ev) { ev.setText("cName", channel).setNumber("cID", gid); });
  ZLOG("if usr", "user_channel_join channelID=\"%s\" gid=%u", channel.c_str(), gid);
  if (!m_ctx.strings_fit(Op::channel_join, {&channel})) {
    raise_join_failed(m_ctx, channel, codes::kChannelJoinRefused);
    return;
  }
  if (!m_ctx.in_session()) {
    // No server would ever answer it; the next session must not inherit it.
    ZLOG("if err", "join of \"%s\" refused: no session", channel.c_str());
    raise_join_failed(m_ctx, channel, codes::kNoSession);
    return;
  }
  m_channel = channel;
  // Until its answer arrives the join is sent again after a relogin, and it
  // fails once the time-out passes.
  const uint32_t number = ++m_join_n;
  const bool logged_in = m_ctx.logged_in();
  m_joins.push_back(JoinRequest{JoinRequest::Kind::asked, number, m_ctx.login_attempt(), gid,
                                channel, logged_in ? m_ctx.live_conn_id() : 0});
  m_joins.back().timeout = m_ctx.after(m_ctx.settings().join_timeout_ms,
                                       [this, number]() { on_join_timeout(number); });
  if (!logged_in) {
    // Before the login answer the server refuses it: it goes out after the login.
    ZLOG("if ---", "join of \"%s\" waits for the login", channel.c_str());
    return;
  }
  // A leave for the gid being joined (not for the old channel) clears a stale
  // membership on the server first.
  send_channel_leave(gid);
  send_channel_join(gid);
}

namespace {
namespace join_table {
using S = Channels::JoinState;
using E = Channels::JoinEvent;
using A = Channels::JoinAction;
// The table's words, unqualified.
constexpr S waiting = S::waiting, sent = S::sent, sent_lost = S::sent_lost, stale = S::stale,
            rejoining = S::rejoining, rejoin_left = S::rejoin_left, rejoin_lost = S::rejoin_lost,
            orphan = S::orphan, orphan_lost = S::orphan_lost;
constexpr A none = A::none, joined = A::joined, refused = A::refused, rejoined = A::rejoined,
            rejoin_refused = A::rejoin_refused, ignore_left = A::ignore_left,
            ignore_late = A::ignore_late, fail_undo = A::fail_undo, fail = A::fail, end = A::end,
            send = A::send, send_if_last = A::send_if_last, drop = A::drop;

constexpr size_t kEvents = static_cast<size_t>(E::closed) + 1;
struct Row {
  S state;
  A on[kEvents];  // in the order of JoinEvent
};

// A join asked in an attempt that is over is ended by its time-out alone; a
// rejoin or an orphan whose link was lost is forgotten when an answer looks
// for it, or with the rejoins at the next relogin or the session's end.
// clang-format off
constexpr Row kTable[] = {
  // state       answer_ok    answer_refused  timeout    leave relogin       closed
  {waiting,     {joined,      refused,        fail_undo, end,  send,         none}},
  {sent,        {joined,      refused,        fail_undo, end,  none,         none}},
  {sent_lost,   {joined,      refused,        fail_undo, end,  send_if_last, none}},
  {stale,       {none,        none,           fail,      none, none,         none}},
  {rejoining,   {rejoined,    rejoin_refused, none,      none, drop,         drop}},
  {rejoin_left, {ignore_left, ignore_left,    none,      none, drop,         drop}},
  {rejoin_lost, {drop,        drop,           none,      none, drop,         drop}},
  {orphan,      {ignore_late, ignore_late,    none,      none, none,         none}},
  {orphan_lost, {drop,        drop,           none,      none, none,         none}},
};
// clang-format on
constexpr size_t kRows = sizeof(kTable) / sizeof(kTable[0]);

constexpr bool rows_in_state_order() {
  for (size_t i = 0; i < kRows; ++i)
    if (static_cast<size_t>(kTable[i].state) != i) return false;
  return kRows == static_cast<size_t>(orphan_lost) + 1;
}
static_assert(rows_in_state_order(), "one row per JoinState, in its order");
}  // namespace join_table
}  // namespace

Channels::JoinAction Channels::decide(JoinState state, JoinEvent event) {
  return join_table::kTable[static_cast<size_t>(state)].on[static_cast<size_t>(event)];
}

Channels::JoinState Channels::state_of(const JoinRequest& r) const {
  // Answers come only on the link that took the request.
  const bool here = r.conn != 0 && r.conn == m_ctx.conn_id();
  switch (r.kind) {
    case JoinRequest::Kind::asked:
      if (r.sid != m_ctx.login_attempt()) return JoinState::stale;
      if (r.conn == 0) return JoinState::waiting;
      return here ? JoinState::sent : JoinState::sent_lost;
    case JoinRequest::Kind::rejoin:
      if (!here) return JoinState::rejoin_lost;
      return is_member(r.channel) ? JoinState::rejoining : JoinState::rejoin_left;
    case JoinRequest::Kind::orphan:
      break;
  }
  return here ? JoinState::orphan : JoinState::orphan_lost;
}

bool Channels::take_answered(uint32_t gid, JoinEvent event, JoinRequest* taken,
                             JoinAction* action) {
  // A rejoin goes out before any join asked again on its link, and answers
  // come in the order of their requests: the first answer for its gid is the
  // rejoin's. An answer that names its gid ends a request of that gid only (a
  // rejoin's answer must not end a join of another channel). An orphan's
  // answer is one that no request waits for.
  using Kind = JoinRequest::Kind;
  for (const Kind kind : {Kind::rejoin, Kind::asked, Kind::orphan}) {
    m_joins.erase(std::remove_if(m_joins.begin(), m_joins.end(),
                                 [&](const JoinRequest& r) {
                                   return r.kind == kind &&
                                          decide(state_of(r), event) == JoinAction::drop;
                                 }),
                  m_joins.end());
    for (auto it = m_joins.begin(); it != m_joins.end(); ++it) {
      if (it->kind != kind || (it->gid != gid && gid != 0)) continue;
      const JoinAction a = decide(state_of(*it), event);
      if (a == JoinAction::none) continue;
      *taken = std::move(*it);
      *action = a;
      m_joins.erase(it);
      return true;
    }
  }
  return false;
}

void Channels::orphan_if_due(JoinRequest r) {
  if (r.conn == 0 || r.conn != m_ctx.conn_id()) return;
  size_t orphans = 0;
  for (const JoinRequest& j : m_joins) orphans += j.kind == JoinRequest::Kind::orphan;
  if (orphans >= kMaxJoinOrphans) {
    m_joins.erase(std::find_if(m_joins.begin(), m_joins.end(), [](const JoinRequest& j) {
      return j.kind == JoinRequest::Kind::orphan;
    }));
  }
  r.kind = JoinRequest::Kind::orphan;
  r.number = 0;
  r.timeout = 0;
  m_joins.push_back(std::move(r));
}

bool Channels::asked_waits(const std::string& channel) const {
  for (const JoinRequest& r : m_joins)
    if (r.kind == JoinRequest::Kind::asked && r.channel == channel) return true;
  return false;
}

bool Channels::asked_in_attempt(uint32_t gid) const {
  for (const JoinRequest& r : m_joins)
    if (r.kind == JoinRequest::Kind::asked && r.sid == m_ctx.login_attempt() && r.gid == gid)
      return true;
  return false;
}

void Channels::forget_on(JoinEvent event) {
  m_joins.erase(std::remove_if(m_joins.begin(), m_joins.end(),
                               [&](const JoinRequest& r) {
                                 return decide(state_of(r), event) == JoinAction::drop;
                               }),
                m_joins.end());
}

bool Channels::rejoiningForTest() const {
  for (const JoinRequest& r : m_joins)
    if (r.kind == JoinRequest::Kind::rejoin) return true;
  return false;
}

size_t Channels::pending_joinsForTest() const {
  size_t n = 0;
  for (const JoinRequest& r : m_joins) n += r.kind == JoinRequest::Kind::asked;
  return n;
}

std::vector<Channels::JoinState> Channels::join_statesForTest() const {
  std::vector<JoinState> states;
  for (const JoinRequest& r : m_joins) states.push_back(state_of(r));
  return states;
}

bool Channels::is_member(const std::string& channel) const {
  for (const Member& m : m_members)
    if (m.channel == channel) return true;
  return false;
}

std::vector<std::string> Channels::membersForTest() const {
  std::vector<std::string> names;
  for (const Member& m : m_members) names.push_back(m.channel);
  return names;
}

void Channels::add_member(const std::string& channel) {
  if (!is_member(channel)) m_members.push_back(Member{channel, channel_gid(channel)});
  count_members();
}

void Channels::remove_member(const std::string& channel) {
  m_members.erase(std::remove_if(m_members.begin(), m_members.end(),
                                 [&](const Member& m) { return m.channel == channel; }),
                  m_members.end());
  count_members();
}

void Channels::count_members() {
  if (ClientStats* s = m_ctx.stats())
    s->channels_joined.store(static_cast<uint32_t>(m_members.size()), std::memory_order_relaxed);
}

void Channels::on_join_timeout(uint32_t number) {
  auto it = std::find_if(m_joins.begin(), m_joins.end(),
                         [number](const JoinRequest& r) { return r.number == number; });
  if (it == m_joins.end()) return;
  const JoinAction action = decide(state_of(*it), JoinEvent::timeout);
  if (action == JoinAction::none) return;
  const JoinRequest join = std::move(*it);
  m_joins.erase(it);
  // Its request on the current link may still be answered, and the answer
  // must not be taken for another join's.
  orphan_if_due(join);
  if (action == JoinAction::fail_undo && !asked_waits(join.channel)) {
    // Whatever the server did with the request, it is undone: the application
    // hears of a failure and the channel is not rejoined. A later join of the
    // same channel still under way keeps it.
    send_channel_leave(join.gid);
    remove_member(join.channel);
  }
  raise_join_failed(m_ctx, join.channel, codes::kChannelJoinTimedOut);
}

void Channels::clear_channel_state() {
  // A join or query still waiting keeps its time-out (the application hears
  // of it), but is neither sent again nor matched in the next session.
  m_channel.clear();
  m_members.clear();
  count_members();
  forget_on(JoinEvent::closed);
  ++m_session_n;
}

void Channels::send_channel_join(uint32_t gid) {
  sdk::PUserJoinMediaGroup p;
  p.seq = m_ctx.next_seq();
  p.sdkVersion = sdk::kSdkVersion;
  p.gid = gid;
  p.uid = m_ctx.uid();
  emit_with_link(m_ctx, "m_send_cjoin", [&](RPEvent& ev) {
    ev.setNumber("uid", p.uid).setNumber("gid", gid).setNumber("seq", p.seq);
  });
  ZLOG("if msg", "send PUserJoinMediaGroup : uid=%u gid=%u seq=%u", p.uid, gid, p.seq);
  m_ctx.sendMsg(sdk::PUserJoinMediaGroup::uri, p);
}

void Channels::send_channel_leave(uint32_t gid) {
  sdk::PUserLeaveMediaGroup p;
  p.seq = m_ctx.next_seq();
  p.sdkVersion = sdk::kSdkVersion;
  p.gid = gid;
  p.uid = m_ctx.uid();
  p.flag = 0;
  emit_with_link(m_ctx, "m_send_cleave", [&](RPEvent& ev) {
    ev.setNumber("seq", p.seq).setNumber("gid", gid).setNumber("uid", p.uid);
  });
  ZLOG("if msg", "send PUserLeaveMediaGroup : uid=%u gid=%u seq=%u flag=%u", p.uid, gid, p.seq,
       static_cast<uint32_t>(p.flag));
  m_ctx.sendMsg(sdk::PUserLeaveMediaGroup::uri, p);
}

void Channels::on_PUserJoinMediaGroupRes(uint32_t, uint16_t res,
                                               sdk::PUserJoinMediaGroupRes& p) {
  ZLOG("if msg", "recv PUserJoinMediaGroupRes : res=%u seq=%u resCode=%u",
       static_cast<uint32_t>(res), p.seq, p.resCode);
  emit_with_link(m_ctx, "m_recv_cjoin_res", [&](RPEvent& ev) {
    ev.setNumber("seq", p.seq)
        .setNumber("res2", p.resCode)
        .setNumber("sid", p.sid)
        .setNumber("gid", p.gid)
        .setNumber("res", res);
  });
  const JoinEvent event = res == sdk::kResOk ? JoinEvent::answer_ok : JoinEvent::answer_refused;
  JoinRequest join;
  JoinAction action = JoinAction::none;
  if (!take_answered(p.gid, event, &join, &action)) {
    ZLOG("if ---", "join answer gid=%u with no join waiting, ignored", p.gid);
    return;
  }
  switch (action) {
    case JoinAction::ignore_left:
      // Nobody asked for this membership any more.
      ZLOG("if ---", "rejoin answer after the channel was left, ignored");
      return;
    case JoinAction::ignore_late:
      ZLOG("if ---", "join answer after its time-out or leave, ignored");
      return;
    case JoinAction::rejoined:
      ZLOG("if evt", "rejoined");
      return;
    case JoinAction::rejoin_refused:
      // The channel is no longer joined, and the application hears of it.
      remove_member(join.channel);
      raise_join_failed(m_ctx, join.channel, codes::kChannelJoinRefused);
      return;
    case JoinAction::joined:
    case JoinAction::refused:
      break;
    default:
      return;
  }
  m_ctx.cancel_after(join.timeout);  // answered: its time-out has nothing to do
  // An answer that names its gid speaks for the join of that gid; one
  // without speaks for the channel named last.
  const std::string channel = p.gid != 0 ? join.channel : m_channel;
  if (action == JoinAction::joined) {
    add_member(channel);
    ZLOG("if evt", "CB : onChannelJoined %s", channel.c_str());
    emit(m_ctx, "e_c_joined", [&](RPEvent& ev) { ev.setText("cName", channel); });
    m_ctx.cb().onChannelJoined(channel);
    return;
  }
  // The leave sent before the join took the user out of the channel.
  remove_member(channel);
  raise_join_failed(m_ctx, channel, codes::kChannelJoinRefused);
}

namespace {
// Receive log and report of a member notice.
template <typename Notify>
void take_member_notice(FeatureContext& ctx, const char* type_name, const char* name,
                        uint16_t res, const Notify& p) {
  ZLOG("if msg", "recv %s : seq=%u linkID=%u sid=%u uid=%u account=\"%s\"", type_name, p.seq,
       p.linkID, p.sid, p.uid, p.account.c_str());
  emit_with_link(ctx, name, [&](RPEvent& ev) {
    ev.setNumber("linkdID", p.linkID)
        .setNumber("seq", p.seq)
        .setNumber("sid", p.sid)
        .setNumber("peeruid", p.uid)
        .setText("peer", p.account)
        .setNumber("res", res);
  });
}

// The report and callback of every onChannelLeaved (a copy of channel is passed on).
void report_and_raise_leaved(FeatureContext& ctx, const std::string& channel, uint32_t ecode) {
  const std::string name = channel;
  emit(ctx, "e_c_leave",
       [&](RPEvent& ev) { ev.setText("cName", name).setNumber("ecode", ecode); });
  ctx.cb().onChannelLeaved(name, ecode);
}

// As above, after the usual log line.
void raise_leaved(FeatureContext& ctx, const std::string& channel, uint32_t ecode) {
  ZLOG("if evt", "CB : onChannelLeaved %s %u", channel.c_str(), ecode);
  report_and_raise_leaved(ctx, channel, ecode);
}

// Log line, report and callback about the member a notice names.
template <typename Notify>
void raise_member(FeatureContext& ctx, const char* callback, const char* name, const Notify& p,
                  void (zelto_sdk::ICallBack::*slot)(std::string, uint32_t)) {
  ZLOG("if evt", "CB : %s \"%s\" %u", callback, p.account.c_str(), p.uid);
  emit(ctx, name,
       [&](RPEvent& ev) { ev.setText("peer", p.account).setNumber("peer_uid", p.uid); });
  (ctx.cb().*slot)(p.account, p.uid);
}
}  // namespace

void Channels::on_PUserJoinGroupNotify2(uint32_t, uint16_t res,
                                              sdk::PUserJoinGroupNotify2& p) {
  take_member_notice(m_ctx, "PUserJoinGroupNotify2", "m_recv_cujoin", res, p);
  // Our own join notice is passed on like anyone else's.
  raise_member(m_ctx, "onChannelUserJoined", "e_c_u_joined", p,
               &zelto_sdk::ICallBack::onChannelUserJoined);
}

void Channels::on_PUserLeaveGroupNotify2(uint32_t, uint16_t res,
                                               sdk::PUserLeaveGroupNotify2& p) {
  take_member_notice(m_ctx, "PUserLeaveGroupNotify2", "m_recv_culeave", res, p);
  if (p.uid != m_ctx.uid()) {
    raise_member(m_ctx, "onChannelUserLeaved", "e_c_u_leaved", p,
                 &zelto_sdk::ICallBack::onChannelUserLeaved);
    return;
  }
  // The server took us out of the channel named last; it stays among the
  // channels joined, so a reconnection rejoins it.
  ZLOG("if evt", "ignore onChannelUserLeaved myself, CB :  onChannelLeaved \"%s\" %u",
       p.account.c_str(), p.uid);
  report_and_raise_leaved(m_ctx, m_channel, codes::kLeaveRemoved);
}

void Channels::on_GetChannelUserListRes(uint32_t, uint16_t, sdk::GetChannelUserListRes& p) {
  std::string text;  // only the log line shows it
  if (zelto_log::enabled(2)) {
    for (const auto& member : p.list) {
      text += std::to_string(member.first);
      text += ":\"";
      text += member.second;
      text += "\",";
    }
  }
  ZLOG("if msg", "recv GetChannelUserListRes : sid=%u uid=%u list=%s", p.sid, p.uid, text.c_str());
  const uint32_t n = static_cast<uint32_t>(p.list.size());
  emit_with_link(m_ctx, "m_recv_culist",
                 [&](RPEvent& ev) { ev.setNumber("sid", p.sid).setNumber("n", n); });
  // The map keeps the members in ascending uid order; the texts stay owned by p.
  std::vector<char*> accounts;
  std::vector<uint32_t> uids;
  accounts.reserve(n);
  uids.reserve(n);
  for (auto& member : p.list) {
    accounts.push_back(const_cast<char*>(member.second.c_str()));
    uids.push_back(member.first);
  }
  ZLOG("if evt", "CB : onChannelUserList size=%u", n);
  emit(m_ctx, "e_c_u_list", [&](RPEvent& ev) { ev.setNumber("n", n); });
  // An empty list still comes with valid (empty) arrays.
  char* no_account = nullptr;
  uint32_t no_uid = 0;
  m_ctx.cb().onChannelUserList(n, n ? accounts.data() : &no_account, n ? uids.data() : &no_uid);
}

void Channels::user_channel_leave(std::string channel) {
  ZELTO_ASSERT_LOOP_THREAD(m_ctx.loop_thread());
  const uint32_t gid = channel_gid(channel);
  emit(m_ctx, "u_c_leave", [&](RPEvent& ev) { ev.setText("cName", channel).setNumber("cID", gid); });
  ZLOG("if usr", "user_channel_leave channelID=\"%s\" gid=%u", channel.c_str(), gid);
  if (!m_ctx.strings_fit(Op::channel_leave, {&channel})) return;
  send_channel_leave(gid);
  // No rejoin of it after this; the other channels stay joined.
  remove_member(channel);
  // A join of it still waiting is over too: the server takes the leave after
  // it, so its answer, still due on this link, ends nothing.
  if (m_ctx.in_session()) {
    std::vector<JoinRequest> ended;
    for (auto it = m_joins.begin(); it != m_joins.end();) {
      if (it->gid != gid || decide(state_of(*it), JoinEvent::leave) != JoinAction::end) {
        ++it;
        continue;
      }
      ended.push_back(std::move(*it));
      it = m_joins.erase(it);
    }
    for (JoinRequest& r : ended) orphan_if_due(std::move(r));
  }
  raise_leaved(m_ctx, channel, codes::kLeaveByUser);
}

void Channels::finish_query(const std::string& channel, uint32_t ecode) {
  ZLOG("if evt", "CB : onChannelQueryUserNumResult %s %u %u", channel.c_str(), ecode, 0u);
  emit(m_ctx, "e_c_query_r", [&](RPEvent& ev) {
    ev.setText("cName", channel).setNumber("ecode", ecode).setNumber("n", 0);
  });
  m_ctx.cb().onChannelQueryUserNumResult(channel, ecode, 0);
}

void Channels::user_channel_query_num(std::string channel, std::string msgID) {
  ZELTO_ASSERT_LOOP_THREAD(m_ctx.loop_thread());
  const uint32_t gid = channel_gid(channel);
  ZLOG("if usr", "user_channel_query_num channelID=\"%s\" msgID=\"%s\" gid=%u", channel.c_str(),
       msgID.c_str(), gid);
  emit(m_ctx, "u_c_query", [&](RPEvent& ev) {
    ev.setText("cName", channel).setNumber("cID", gid).setText("msgID", msgID);
  });
  if (!m_ctx.strings_fit(Op::channel_query, {&channel, &msgID})) {
    finish_query(channel, codes::kQueryTimedOut);
    return;
  }
  if (!m_ctx.in_session()) {
    ZLOG("if err", "query of \"%s\" refused: no session", channel.c_str());
    finish_query(channel, codes::kNoSession);
    return;
  }
  auto pending = m_queries.find(msgID);
  if (pending != m_queries.end()) {
    const std::string replaced = pending->second.channel;
    m_queries.erase(pending);
    finish_query(replaced, codes::kQueryReplaced);
  }
  // The number lets the time-out of a replaced query pass over its successor.
  const uint32_t number = ++m_query_n;
  m_queries[msgID] = PendingQuery{channel, number, m_session_n};
  m_ctx.after(m_ctx.settings().query_timeout_ms,
              [this, msgID, number]() { on_query_timeout(msgID, number); });

  sess::PGetChannelUserNum inner;
  inner.src = m_ctx.uid();
  inner.channelID = gid;
  inner.seq = m_ctx.next_seq();
  inner.reserved = 0;
  inner.messageID = msgID;
  sdk::PUserSvrMsg outer;
  outer.load = sdk::buildFrame(sess::PGetChannelUserNum::uri, inner);
  emit_with_link(m_ctx, "m_send_cq", [&](RPEvent& ev) {
    ev.setNumber("seq", inner.seq).setNumber("gid", gid).setText("msgid", msgID);
  });
  ZLOG("if msg",
       "send PGetChannelUserNum : src=%u channelID=%u seq=%u "
       "messageID=\"%s\" ",
       inner.src, inner.channelID, inner.seq, msgID.c_str());
  outer.seqId = m_ctx.next_seq();
  outer.fromUid = m_ctx.uid();
  outer.severType = kSvrTypeChannel;
  outer.messageID = msgID;
  ZLOG("if msg",
       "send PUserSvrMsg : fromUid=%u severType=%u seqId=%u "
       "messageID=\"%s\" ",
       outer.fromUid, outer.severType, outer.seqId, msgID.c_str());
  m_ctx.sendMsg(sdk::PUserSvrMsg::uri, outer);
}

void Channels::on_query_timeout(const std::string& msgID, uint32_t number) {
  auto pending = m_queries.find(msgID);
  if (pending == m_queries.end() || pending->second.number != number) return;
  const std::string channel = pending->second.channel;
  m_queries.erase(pending);
  finish_query(channel, codes::kQueryTimedOut);
}

void Channels::on_PGetChannelUserNumRes(uint32_t, uint16_t, sess::PGetChannelUserNumRes& p) {
  ZLOG("if msg",
       "recv PGetChannelUserNumRes : channelID=%u num=%u seq=%u toUser=%u "
       "messageID=\"%s\" ",
       p.channelID, p.num, p.seq, p.toUser, p.messageID.c_str());
  emit_with_link(m_ctx, "m_recv_cqres", [&](RPEvent& ev) {
    ev.setText("msgid", p.messageID)
        .setNumber("cid", p.channelID)
        .setNumber("seq", p.seq)
        .setNumber("n", p.num);
  });
  auto pending = m_queries.find(p.messageID);
  if (pending == m_queries.end() || pending->second.session != m_session_n) {
    ZLOG("if ---", "no cb query, ignore it");
    return;
  }
  const std::string channel = pending->second.channel;
  m_queries.erase(pending);
  ZLOG("if evt", "CB : onChannelQueryUserNumResult %s %u %u %s", channel.c_str(), 0u, p.num,
       p.messageID.c_str());
  emit(m_ctx, "e_c_query_r", [&](RPEvent& ev) {
    ev.setText("msgid", p.messageID).setNumber("n", p.num).setNumber("ecode", 0).setText("cName",
                                                                                         channel);
  });
  m_ctx.cb().onChannelQueryUserNumResult(channel, 0, p.num);
}

void Channels::rejoin_channel() {
  const uint32_t conn = m_ctx.conn_id();
  const uint32_t last_gid = channel_gid(m_channel);
  // Rejoins still waiting went with the old link. A join that no link took
  // yet (asked during the login, or while the link was down) goes out now;
  // one of the channel named last that went out on an older link is asked
  // again. Each still waits for its answer and its callback. Joins that a
  // later one overtook on a lost link are left to their time-out.
  std::vector<std::pair<std::string, uint32_t>> again;  // (channel, gid), sent after the rejoins
  for (auto it = m_joins.begin(); it != m_joins.end();) {
    const JoinAction action = decide(state_of(*it), JoinEvent::relogin);
    if (action == JoinAction::drop) {
      it = m_joins.erase(it);
      continue;
    }
    if (action == JoinAction::send || (action == JoinAction::send_if_last && it->gid == last_gid)) {
      it->conn = conn;
      again.emplace_back(it->channel, it->gid);
    }
    ++it;
  }
  // Every channel joined, silently; a join of it under way takes the place of
  // its rejoin, and its answer is the application's.
  for (const Member& m : m_members) {
    if (asked_in_attempt(m.gid)) continue;
    ZLOG("if ---", "rejoin channel \"%s\" %u", m.channel.c_str(), m.gid);
    send_channel_join(m.gid);
    m_joins.push_back(JoinRequest{JoinRequest::Kind::rejoin, 0, m_ctx.login_attempt(), m.gid,
                                  m.channel, conn});
  }
  for (const auto& j : again) {
    ZLOG("if ---", "join channel again \"%s\" %u", j.first.c_str(), j.second);
    send_channel_join(j.second);
  }
}

void Channels::close_channel(uint32_t logout_code) {
  const uint32_t ecode =
      logout_code == codes::kLogoutByUser ? codes::kLeaveLoggedOut : codes::kLeaveSessionEnded;
  const std::vector<Member> members = std::move(m_members);
  m_members.clear();
  count_members();
  forget_on(JoinEvent::closed);
  for (const Member& m : members) raise_leaved(m_ctx, m.channel, ecode);
}

void Channels::resetForTest() {
  m_channel.clear();
  m_members.clear();
  count_members();
  m_queries.clear();
  m_joins.clear();
}

}  // namespace zelto::session
