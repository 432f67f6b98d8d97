// Invitations: one small state machine per channel and peer.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/loop_thread_check.h"
#include "mynetlib/zlog.h"
#include "protocol/session_packets.h"
#include "session/feature_events.h"
#include "session/invitations.h"
#include "session/uid_cache.h"
#include "zeltosdk/zeltosdk_codes.h"

namespace zelto::session {

using linkd_features::emit;
using linkd_features::emit_with_link;
using mynet::now_ms;
using zelto_report::RPEvent;
namespace sess = zeltosessionsdk::protocol::zelto_session;

using Info = Invitations::InviteInfo;
using session_limits::Op;
namespace codes = zelto_sdk::codes;

namespace {
// user_invite_phone puts this uid in place of 0; such invitations wait longer.
constexpr uint32_t kPhoneUid = 1;

// Keeps the low 32 bits for log fields and reports that take a uint32_t: 0x100000005 becomes 5.
// The repeat test itself compares the full 64-bit times.
uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v); }

// Called before the state is assigned, so the line shows the step being entered next to the state
// being left.
void log_go(const char* step, const Info& info) {
  ZLOG("if ---", "%s \"%s\" %u %u %s", step, info.key.c_str(), info.state, info.id,
       info.peer.c_str());
}

// The key names "cName", "peer" and "peeruid" are part of the reports. on_PInviteUser2 writes its
// own keys, because its report spells the last one "peer_uid".
void fill_peer(RPEvent& ev, const std::string& channel, const std::string& peer, uint32_t uid) {
  ev.setText("cName", channel).setText("peer", peer).setNumber("peeruid", uid);
}

// What the table holds for one record: its key twice (map key and field), channel and peer.
size_t record_bytes(const Info& info) {
  // The key is channel + peer, so the sum is three times both lengths: channel "room" and peer
  // "bob" give 2 * 7 + 4 + 3 = 21. It depends on the strings alone, so a change of state or uid
  // leaves m_invite_bytes correct.
  return 2 * info.key.size() + info.channel.size() + info.peer.size();
}

}  // namespace

// The packet type given as template argument picks the uri and type name, so a new kind of
// invitation packet needs no other sending code. Only PInviteUser2 passes data; the others go out
// with the empty default.
template <typename Packet>
void Invitations::send_invite(uint32_t uid, const std::string& peer, const std::string& channel,
                              const std::string& data) {
  m_ctx.send_invite_packet(uid, peer, channel, Packet::uri, Packet::type_name, data);
}

// Callers set the record's new state first, so an application that calls back into this class
// finds the step already taken. Channel, peer and uid are copied up front: the report and the
// callback then do not depend on the record staying in the table.
template <typename Extra>
void Invitations::raise_about(const char* callback, const char* event, const Info& info,
                              PeerSlot slot, Extra&& extra) {
  const std::string channel = info.channel;
  const std::string peer = info.peer;
  const uint32_t peer_uid = info.peer_uid;
  ZLOG("if evt", "CB : %s %s %s %u", callback, channel.c_str(), peer.c_str(), peer_uid);
  emit(m_ctx, event, [&](RPEvent& ev) {
    fill_peer(ev, channel, peer, peer_uid);
    extra(ev);
  });
  (m_ctx.cb().*slot)(channel, peer, peer_uid);
}
void Invitations::raise_about(const char* callback, const char* event, const Info& info,
                              PeerSlot slot) {
  raise_about(callback, event, info, slot, [](RPEvent&) {});
}

// A repeat is still logged and reported; only the return value tells the handler to stop. All six
// packet handlers pass through here before touching a record, so one sequence memory per source
// uid covers every packet type.
bool Invitations::take_invite_packet(const char* type_name, const sess::InvitePacket& p) {
  ZLOG("if msg",
       "recv %s  : seq=%u channelName = \"%s\" source_uid=%u "
       "source_cell=\"%s\" dest_uid=%u dest_cell=\"%s\" data=\"%s\"",
       type_name, p.seq, p.channelName.c_str(), p.source_uid, p.source_cell.c_str(), p.dest_uid,
       p.dest_cell.c_str(), p.data.c_str());
  const std::string name = std::string("m_recv_") + type_name;
  emit_with_link(m_ctx, name.c_str(), [&](RPEvent& ev) {
    fill_peer(ev, p.channelName, p.source_cell, p.source_uid);
    ev.setNumber("seq", p.seq);
  });
  return !is_dup_invite_seq(p.source_uid, p.seq);
}

// Only an acked record takes an answer. One that comes while the record is still in sent is
// dropped and not kept for later, and a second answer finds the state already moved on and is
// dropped too.
template <typename Packet>
void Invitations::take_answer(const Packet& p, const char* step, uint32_t next,
                              const char* callback, const char* event, PeerSlot slot) {
  if (!take_invite_packet(Packet::type_name, p)) return;
  Info* info = find_invite_info(p.channelName, p.source_cell);
  if (!info || info->state != Info::acked) return;  // e.g. an answer that overtook its ack
  log_go(step, *info);
  info->state = next;
  raise_about(callback, event, *info, slot);
}

// The states of an invitation that is still open. Failed, rejected and end are finished: such
// records may be evicted by make_room_for_invite and replaced without a goodbye. Accepted counts
// as open, so inviting the same pair again first ends the accepted one.
bool Invitations::is_calling(const InviteInfo& info) {
  switch (info.state) {
    case InviteInfo::check:
    case InviteInfo::sent:
    case InviteInfo::received:
    case InviteInfo::acked:
    case InviteInfo::accepted:
      return true;
    default:
      return false;
  }
}

// A packet is a repeat when it has the same seq as the sender's previous one and came less than
// invite_dup_window_ms after it. Only the last seq is kept, so 7, 8, 7 is no repeat. The time is
// renewed by repeats as well, so the window runs from the latest packet and not from the first.
bool Invitations::is_dup_invite_seq(uint32_t uid, uint32_t seq) {
  const uint64_t now = now_ms();
  const std::pair<uint64_t, uint32_t>* seen = m_invite_seen.find(uid);
  if (!seen) {
    m_invite_seen.put(uid, std::make_pair(now, seq));
    return false;
  }
  // Copied out before the put below, which replaces the entry seen points to; the comparison needs
  // the old values.
  const uint64_t t_old = seen->first;
  const uint32_t seq_old = seen->second;
  m_invite_seen.put(uid, std::make_pair(now, seq));
  log_printf(2, 100, "%llu : is_dup_invite_seq uid=%u seq.old=%u seq.new=%u t.old=%u t=%u", now_ms(),
             uid, seq_old, seq, low32(t_old), low32(now));
  // Unsigned: a clock that went back gives a huge difference, never a repeat.
  if (now - t_old < m_ctx.settings().invite_dup_window_ms && seq == seq_old) {
    log_printf(2, 100, "%llu : is_dup_invite_seq uid=%u seq=%u", now_ms(), uid, seq);
    return true;
  }
  return false;
}

// The pointer leads into a std::map, so adding other records leaves it valid; eviction in
// make_room_for_invite and clear_invites end it. get_invite_info for the same pair overwrites the
// record in place, so a held pointer then shows the new invitation.
Invitations::InviteInfo* Invitations::find_invite_info(const std::string& channel,
                                                       const std::string& peer) {
  auto found = m_invites.find(std::make_pair(channel, peer));
  return found == m_invites.end() ? nullptr : &found->second;
}

const Invitations::InviteInfo* Invitations::find_invite_infoForTest(const std::string& channel,
                                                                    const std::string& peer) const {
  auto found = m_invites.find(std::make_pair(channel, peer));
  return found == m_invites.end() ? nullptr : &found->second;
}

// Always starts a new invitation: a record already there for the pair is overwritten, so callers
// end an open one first. The fresh id lets timers and lookups of the former invitation see that
// the record is no longer theirs. Never returns null.
Invitations::InviteInfo* Invitations::get_invite_info(const std::string& channel,
                                                            const std::string& peer,
                                                            uint32_t peer_uid, bool isfromme) {
  InviteInfo info;
  info.channel = channel;
  info.peer = peer;
  info.peer_uid = peer_uid;
  info.state = InviteInfo::check;
  info.id = m_invite_id++;
  info.key = channel + peer;
  info.isfromme = isfromme;
  const auto pair_key = std::make_pair(channel, peer);
  auto slot = m_invites.find(pair_key);
  if (slot == m_invites.end()) {
    // Room is made only for a new pair, as a replacement adds no record and has the same byte
    // count. The result is not tested: the user's own invitation gets its record even when nothing
    // more can be evicted, while on_PInviteUser2 tests for room before it comes here.
    make_room_for_invite(record_bytes(info));
    slot = m_invites.emplace(pair_key, InviteInfo()).first;
  } else {
    // The std::min keeps the unsigned total from wrapping below zero.
    m_invite_bytes -= std::min(m_invite_bytes, record_bytes(slot->second));
  }
  // Must come before the move, which takes the strings that record_bytes measures.
  m_invite_bytes += record_bytes(info);
  slot->second = std::move(info);
  return &slot->second;
}

// Checks both bounds for one more record of the given size: with 4095 records held another fits by
// count, with 4096 it does not. Open invitations are not evicted, so false means that they alone
// leave no room, and by then all finished records are gone.
bool Invitations::make_room_for_invite(size_t bytes) {
  auto fits = [&] {
    return m_invites.size() < kMaxInvites && m_invite_bytes + bytes <= kMaxInviteBytes;
  };
  if (fits()) return true;
  // Finished records only serve the log lines of late answers: the oldest go first.
  std::vector<std::pair<uint32_t, std::pair<std::string, std::string>>> finished;
  // The total is counted anew during the scan, so eviction starts from the exact size of the
  // table.
  m_invite_bytes = 0;
  for (const auto& r : m_invites) {
    m_invite_bytes += record_bytes(r.second);
    if (!is_calling(r.second)) finished.emplace_back(r.second.id, r.first);
  }
  // Pairs compare by id first, and ids are handed out in rising order, so the oldest invitation
  // comes first.
  std::sort(finished.begin(), finished.end());
  for (const auto& f : finished) {
    // Stops at the first fit, which keeps as many finished records as the bounds allow.
    if (fits()) break;
    // The keys in finished are copies, each of a different record, and nothing else erases in
    // between, so the find succeeds.
    auto r = m_invites.find(f.second);
    m_invite_bytes -= std::min(m_invite_bytes, record_bytes(r->second));
    m_invites.erase(r);
  }
  return fits();
}

// 0 stands both for a peer that is not cached and for one cached as 0; user_invite_end treats the
// two alike.
uint32_t Invitations::lookup_uid(const std::string& peer) const {
  const uint32_t* found = m_ctx.uids().find(m_ctx.vid() + peer);
  return found ? *found : 0;
}

// Timers and lookups already under way are left to run. m_invite_id is not reset, so when they
// come back they find either no record or one with another id, and leave it alone. The senders'
// repeat entries stay too.
void Invitations::clear_invites() {
  m_invites.clear();
  m_invite_bytes = 0;
}

void Invitations::resetForTest() {
  clear_invites();
  m_invite_seen.clear();
}

// Ends an open invitation from either side. By the peer it only informs the application; by the
// user it also sends the peer a PByeInvite. A record that is already finished gets a log line and
// nothing else, so ending twice gives no second callback or packet.
void Invitations::go_invite_end(InviteInfo& info, bool byPeer) {
  log_go("go_invite_end", info);
  if (info.state == InviteInfo::failed || info.state == InviteInfo::rejected ||
      info.state == InviteInfo::end) {
    ZLOG("if err", "already end state=%u", info.state);
    return;
  }
  // Set before any report, packet or callback: a nested call for this record then stops at the
  // test above.
  info.state = InviteInfo::end;
  if (byPeer) {
    raise_about("onInviteEndByPeer", "e_invite_end_p", info,
                &zelto_sdk::ICallBack::onInviteEndByPeer);
    return;
  }
  const std::string channel = info.channel;
  const std::string peer = info.peer;
  const uint32_t peer_uid = info.peer_uid;
  ZLOG("if evt", "CB : onInviteEnd %s %s %u", channel.c_str(), peer.c_str(), peer_uid);
  emit(m_ctx, "e_invite_end_m", [&](RPEvent& ev) { fill_peer(ev, channel, peer, peer_uid); });
  send_invite<sess::PByeInvite>(peer_uid, peer, channel);
  m_ctx.cb().onInviteEnd(channel, peer, peer_uid);
}

// Does not look at the current state, so each caller decides whether the record may still fail. It
// sends nothing to the peer; on_invite_timeout sends its bye itself.
void Invitations::go_invite_failed(InviteInfo& info, uint32_t ecode) {
  log_go("go_invite_failed", info);
  info.state = InviteInfo::failed;
  const std::string channel = info.channel;
  const std::string peer = info.peer;
  const uint32_t peer_uid = info.peer_uid;
  ZLOG("if evt", "CB : onInviteFailed %s %s %u %u", channel.c_str(), peer.c_str(), peer_uid, ecode);
  emit(m_ctx, "e_invite_failed", [&](RPEvent& ev) {
    fill_peer(ev, channel, peer, peer_uid);
    ev.setNumber("ecode", ecode);
  });
  m_ctx.cb().onInviteFailed(channel, peer, peer_uid, ecode);
}

// Uses the code of an ordinary time-out, so the application gets the same callback as for an
// invitation nobody acknowledged, only at once.
void Invitations::fail_unsendable_invite(const std::string& channel, const std::string& peer,
                                            uint32_t uid) {
  ZLOG("if evt", "CB : onInviteFailed %s %s %u %u", channel.c_str(), peer.c_str(), uid,
       codes::kInviteTimedOut);
  emit(m_ctx, "e_invite_failed", [&](RPEvent& ev) {
    fill_peer(ev, channel, peer, uid);
    ev.setNumber("ecode", codes::kInviteTimedOut);
  });
  m_ctx.cb().onInviteFailed(channel, peer, uid, codes::kInviteTimedOut);
}

// Accepts a null old and does nothing for it. An open record is ended as by the user: its peer
// gets a bye and the application onInviteEnd, before anything of the new invitation happens.
void Invitations::end_if_calling(const std::string& channel, const std::string& peer,
                                    uint32_t uid, InviteInfo* old) {
  if (!old || !is_calling(*old)) return;
  ZLOG("if ---", "user invite when calling %s %s %u isfromme=%u", channel.c_str(), peer.c_str(),
       uid, static_cast<uint32_t>(old->isfromme));
  go_invite_end(*old, false);
}

// Both refusals, strings that do not fit and inviting one's own account, come before the table is
// touched, so they neither make a record nor disturb an open one. They differ in the code passed
// to onInviteFailed.
void Invitations::user_invite_user(std::string channel, std::string peer, uint32_t uid) {
  ZELTO_ASSERT_LOOP_THREAD(m_ctx.loop_thread());
  ZLOG("if usr", "user_invite_user channelID=\"%s\" account=\"%s\" uid=%u", channel.c_str(),
       peer.c_str(), uid);
  emit(m_ctx, "u_invite", [&](RPEvent& ev) { fill_peer(ev, channel, peer, uid); });
  if (!m_ctx.strings_fit(Op::invite_user, {&channel, &peer})) {
    fail_unsendable_invite(channel, peer, uid);
    return;
  }
  if (peer == m_ctx.account()) {
    ZLOG("if evt", "CB : onInviteFailed call myself %s %s %u %u", channel.c_str(), peer.c_str(),
         uid, codes::kInviteFailed);
    emit(m_ctx, "e_invite_failed", [&](RPEvent& ev) {
      fill_peer(ev, channel, peer, uid);
      ev.setNumber("ecode", codes::kInviteFailed);
    });
    m_ctx.cb().onInviteFailed(channel, peer, uid, codes::kInviteFailed);
    return;
  }
  InviteInfo* old = find_invite_info(channel, peer);
  ZLOG("if ---", "get info %s %s %p", channel.c_str(), peer.c_str(), static_cast<void*>(old));
  // Has to precede get_invite_info, which overwrites the same record: the bye needs the uid of the
  // old invitation.
  end_if_calling(channel, peer, uid, old);
  // One stamp for the whole object, not one per record; on_PInviteUserAck measures the elapsed
  // time of its report from it.
  m_last_invite_ms = now_ms();
  go_invite_check(*get_invite_info(channel, peer, uid, true));
}

void Invitations::user_invite_phone(std::string channel, std::string phone, uint32_t uid) {
  ZELTO_ASSERT_LOOP_THREAD(m_ctx.loop_thread());
  ZLOG("if usr", "user_invite_phone channelID=\"%s\" phoneNum=\"%s\" uid=%u", channel.c_str(),
       phone.c_str(), uid);
  emit(m_ctx, "u_invite_phone", [&](RPEvent& ev) { fill_peer(ev, channel, phone, uid); });
  if (!m_ctx.strings_fit(Op::invite_phone, {&channel, &phone})) {
    fail_unsendable_invite(channel, phone, uid);
    return;
  }
  // A non-zero uid makes go_invite_check send at once without an account lookup, and the value 1
  // selects invite_phone_timeout_ms. A caller's uid of 42 stays 42 and gets the ordinary time-out.
  // The reports above still carry the uid as given.
  if (uid == 0) uid = kPhoneUid;
  end_if_calling(channel, phone, uid, find_invite_info(channel, phone));
  go_invite_check(*get_invite_info(channel, phone, uid, true));
}

// Arms the time-out, then finds a uid to send to. One in the record or a non-zero one in the cache
// leads straight to go_invite_sent; a peer missing from the cache is looked up, and the invitation
// fails at once if that lookup can neither run nor queue.
void Invitations::go_invite_check(InviteInfo& info) {
  log_go("go_invite_check", info);
  info.state = InviteInfo::check;
  const uint32_t timeout = info.peer_uid == kPhoneUid ? m_ctx.settings().invite_phone_timeout_ms
                                                      : m_ctx.settings().invite_timeout_ms;
  const std::string channel = info.channel;
  const std::string peer = info.peer;
  const uint32_t id = info.id;
  // Armed first so that each way out below is covered. The timer holds copies of the names and the
  // id instead of the record, which may be gone when it fires. It is not cancelled later:
  // on_invite_timeout ignores it when the invitation has moved on.
  m_ctx.after(timeout, [this, channel, peer, id]() { on_invite_timeout(channel, peer, id); });
  if (info.peer_uid != 0) {
    go_invite_sent(info);
    return;
  }
  const uint32_t* cached = m_ctx.uids().find(m_ctx.vid() + info.peer);
  if (!cached) {
    // The setting counts retries after the first attempt: with 2, a peer that cannot be resolved
    // is looked up at most three times.
    if (!getUIDInvite(info, m_ctx.settings().account_lookup_retries)) {
      ZLOG("if err",
           "invite %s %s refused: %u account lookups running and %u "
           "waiting",
           info.channel.c_str(), info.peer.c_str(), m_lookups_running,
           static_cast<uint32_t>(m_lookups_waiting.size()));
      go_invite_failed(info, codes::kTooManyQueued);
    }
    return;
  }
  // A uid cached as 0 is still being learnt: the time-out ends the wait.
  if (*cached == 0) return;
  info.peer_uid = *cached;
  go_invite_sent(info);
}

bool Invitations::getUIDInvite(InviteInfo& info, uint32_t retries) {
  const zelto::Settings& st = m_ctx.settings();
  // A free slot is not enough: while others wait, a newcomer joins the queue behind them, which
  // keeps the order fair.
  if (m_lookups_running < st.invite_lookups_max && m_lookups_waiting.empty()) {
    start_lookup(info.channel, info.peer, info.id, retries);
    return true;
  }
  if (m_lookups_waiting.size() >= st.invite_lookup_queue_max) {
    // Those whose invitation ended meanwhile hold no place.
    m_lookups_waiting.erase(
        std::remove_if(m_lookups_waiting.begin(), m_lookups_waiting.end(),
                       [this](const WaitingLookup& w) {
                         InviteInfo* rec = find_invite_info(w.channel, w.peer);
                         return !rec || rec->id != w.id || rec->state != InviteInfo::check;
                       }),
        m_lookups_waiting.end());
    if (m_lookups_waiting.size() >= st.invite_lookup_queue_max) return false;
  }
  ZLOG("if con", "account lookup of %s %s waits: %u running", m_ctx.vid().c_str(),
       info.peer.c_str(), m_lookups_running);
  // Names and id are copied because the record may be replaced or erased during the wait; they are
  // checked against the table when the turn comes.
  m_lookups_waiting.push_back(WaitingLookup{info.channel, info.peer, info.id, retries});
  return true;
}

// The only place that takes lookups off the queue, run after each lookup result. It loops because
// an entry whose invitation has ended is dropped without using a slot, and the next one may then
// start.
void Invitations::start_waiting_lookups() {
  while (m_lookups_running < m_ctx.settings().invite_lookups_max && !m_lookups_waiting.empty()) {
    const WaitingLookup w = std::move(m_lookups_waiting.front());
    m_lookups_waiting.pop_front();
    InviteInfo* rec = find_invite_info(w.channel, w.peer);
    if (!rec || rec->id != w.id || rec->state != InviteInfo::check) continue;  // ended meanwhile
    start_lookup(w.channel, w.peer, w.id, w.retries);
  }
}

// Runs one lookup and takes one slot until its result arrives. The result is matched by channel,
// peer and id, so one that comes after the invitation was ended or replaced cannot send anything
// for the newer one.
void Invitations::start_lookup(const std::string& channel, const std::string& peer, uint32_t id,
                               uint32_t retries) {
  ZLOG("if con", "getUIDInvite %s %s", m_ctx.vid().c_str(), peer.c_str());
  ++m_lookups_running;
  m_ctx.resolve_uid(peer, m_ctx.settings().account_lookup_timeout_ms,
              [this, channel, peer, id, retries](bool ok, uint32_t uid, std::string) {
                // Freed first, so that a retry or a waiting lookup started below can use this
                // slot.
                --m_lookups_running;
                ZLOG("if con", "getUIDInvite result %d %u %s %s", ok ? 1 : 0, uid,
                     m_ctx.vid().c_str(), peer.c_str());
                // The chain belongs to its record: a newer one has its own.
                InviteInfo* rec = find_invite_info(channel, peer);
                if (rec && rec->id != id) rec = nullptr;
                if (ok) {
                  // Cached even if the invitation is gone, so a later one to this peer can skip
                  // the lookup.
                  m_ctx.uids().put(m_ctx.vid() + peer, uid);
                  if (!rec) {
                    ZLOG("if err", "no invite info");
                  } else if (rec->state == InviteInfo::check) {
                    rec->peer_uid = uid;
                    go_invite_sent(*rec);
                  } else {
                    ZLOG("if err", "wrong invite state=%u", rec->state);
                  }
                } else if (retries > 0 && rec && rec->state == InviteInfo::check) {
                  // A retry takes its turn behind those already waiting.
                  if (!getUIDInvite(*rec, retries - 1)) {
                    // The record stays in check; the time-out armed in go_invite_check is what
                    // ends it and tells the application.
                    ZLOG("if err", "getUIDInvite %s %s: no room to retry", m_ctx.vid().c_str(),
                         peer.c_str());
                  }
                }
                // Comes after the retry has queued. With one lookup waiting, the retry goes behind
                // it and the waiting one takes the freed slot; with an empty queue the retry has
                // already started by itself.
                start_waiting_lookups();
              });
}

// Expects peer_uid to be filled in by now. The time-out from go_invite_check keeps running and
// covers the wait for the ack; our own vid travels as the packet's data.
void Invitations::go_invite_sent(InviteInfo& info) {
  log_go("go_invite_sent", info);
  info.state = InviteInfo::sent;
  send_invite<sess::PInviteUser2>(info.peer_uid, info.peer, info.channel, m_ctx.vid());
}

// Matters only while the peer has not acknowledged. Once acked, an invitation has no time limit
// here and waits for an answer, a failure or a bye. The id test covers a pair invited again: the
// timer of invitation 5 finds record 6 and leaves it.
void Invitations::on_invite_timeout(const std::string& channel, const std::string& peer,
                                       uint32_t id) {
  InviteInfo* info = find_invite_info(channel, peer);
  if (!info || info->id != id) return;
  if (info->state != InviteInfo::check && info->state != InviteInfo::sent) return;
  // The peer may have the invitation although its ack did not arrive, so it is told to drop it;
  // go_invite_failed sends nothing.
  send_invite<sess::PByeInvite>(info->peer_uid, info->peer, info->channel);
  go_invite_failed(*info, codes::kInviteTimedOut);
}

void Invitations::on_PInviteUser2(uint32_t, uint16_t, sess::PInviteUser2& p) {
  if (!take_invite_packet(sess::PInviteUser2::type_name, p)) return;
  // Acknowledged before any decision, even when a refusal follows: take_answer on the inviting
  // side accepts a reject only in acked, so a reject without a preceding ack would be ignored
  // there.
  send_invite<sess::PInviteUserAck>(p.source_uid, p.source_cell, p.channelName);
  InviteInfo* old = find_invite_info(p.channelName, p.source_cell);
  if (old && is_calling(*old)) {
    ZLOG("if ---", "recv invite when calling %s %s %u isfromme=%u", p.channelName.c_str(),
         p.source_cell.c_str(), p.source_uid, static_cast<uint32_t>(old->isfromme));
    if (old->isfromme) {
      // Both sides invite each other: ours stands, theirs is refused.
      send_invite<sess::PRejectInvite>(p.source_uid, p.source_cell, p.channelName);
      return;
    }
    // An earlier invitation from the same peer is still open: the application hears that it ended
    // before it hears of the new one.
    go_invite_end(*old, true);
  }
  // The same sum as record_bytes: a channel of 4 and a peer of 3 characters give 12 + 9 = 21. With
  // an old record for the pair no room is needed, since it is overwritten.
  if (!old && !make_room_for_invite(p.channelName.size() * 3 + p.source_cell.size() * 3)) {
    // Peers must not fill our memory with open invitations: refused like a collision.
    ZLOG("if err", "too many invitations (%u), refuse %s %s %u",
         static_cast<uint32_t>(m_invites.size()), p.channelName.c_str(), p.source_cell.c_str(),
         p.source_uid);
    send_invite<sess::PRejectInvite>(p.source_uid, p.source_cell, p.channelName);
    return;
  }
  InviteInfo& info = *get_invite_info(p.channelName, p.source_cell, p.source_uid, false);
  log_go("go_invite_received", info);
  // No timer is armed for an incoming invitation. It stays in received, and is not evicted, until
  // the user answers or ends it, the peer says bye, or another invitation for the pair replaces
  // it.
  info.state = InviteInfo::received;
  // Taken through learn_from_peer and not put, because the name and uid come from a packet nobody
  // here asked for; on_PInviteUserAck, which answers our own invitation, uses put.
  m_ctx.uids().learn_from_peer(m_ctx.vid() + p.source_cell, p.source_uid);
  ZLOG("if evt", "CB : onInviteReceived %s %s %u", p.channelName.c_str(), p.source_cell.c_str(),
       p.source_uid);
  emit(m_ctx, "e_invite_recv", [&](RPEvent& ev) {
    ev.setNumber("peer_uid", p.source_uid).setText("peer", p.source_cell).setText("cName",
                                                                                 p.channelName);
  });
  m_ctx.cb().onInviteReceived(p.channelName, p.source_cell, p.source_uid);
}

// Moves our own invitation from sent to acked, which opens it to accept and reject. An ack for a
// record in another state is ignored, so the application hears onInviteReceivedByPeer once per
// invitation.
void Invitations::on_PInviteUserAck(uint32_t, uint16_t, sess::PInviteUserAck& p) {
  if (!take_invite_packet(sess::PInviteUserAck::type_name, p)) return;
  InviteInfo* info = find_invite_info(p.channelName, p.source_cell);
  if (!info || info->state != InviteInfo::sent) return;
  // Replaces the uid we sent to. For an invitation by phone this puts the real uid in place of
  // kPhoneUid, so a later bye goes to the peer that acknowledged.
  info->peer_uid = p.source_uid;
  // Our own invitation names this peer, so the entry is not one a stranger taught us.
  m_ctx.uids().put(m_ctx.vid() + p.source_cell, p.source_uid);
  log_go("go_invite_acked", *info);
  info->state = InviteInfo::acked;
  const uint32_t elapsed = low32(now_ms() - m_last_invite_ms);
  raise_about("onInviteReceivedByPeer", "e_invite_ack", *info,
              &zelto_sdk::ICallBack::onInviteReceivedByPeer,
              [&](RPEvent& ev) { ev.setNumber("_e", elapsed); });
}

// Accepted still counts as open, so either side can end the invitation afterwards.
void Invitations::on_PAcceptInvite(uint32_t, uint16_t, sess::PAcceptInvite& p) {
  take_answer(p, "go_invite_accepted", InviteInfo::accepted, "onInviteAcceptedByPeer",
              "e_invite_accept", &zelto_sdk::ICallBack::onInviteAcceptedByPeer);
}

// Rejected is final: the record stays only until it is replaced, evicted or cleared.
void Invitations::on_PRejectInvite(uint32_t, uint16_t, sess::PRejectInvite& p) {
  take_answer(p, "go_invite_rejected", InviteInfo::rejected, "onInviteRefusedByPeer",
              "e_invite_refuse", &zelto_sdk::ICallBack::onInviteRefusedByPeer);
}

void Invitations::on_PFailedInvite(uint32_t, uint16_t, sess::PFailedInvite& p) {
  if (!take_invite_packet(sess::PFailedInvite::type_name, p)) return;
  InviteInfo* info = find_invite_info(p.channelName, p.source_cell);
  if (!info) return;
  // Only states in which our invitation has gone out, or an accepted one of either direction, can
  // fail this way; check, received and the finished states ignore the packet.
  if (info->state == InviteInfo::sent || info->state == InviteInfo::acked ||
      info->state == InviteInfo::accepted)
    go_invite_failed(*info, codes::kInviteFailed);
}

void Invitations::on_PByeInvite(uint32_t, uint16_t, sess::PByeInvite& p) {
  if (!take_invite_packet(sess::PByeInvite::type_name, p)) return;
  // A bye that carries our own uid as its source names the peer in dest_cell.
  const std::string& peer = p.source_uid == m_ctx.uid() ? p.dest_cell : p.source_cell;
  InviteInfo* info = find_invite_info(p.channelName, peer);
  if (!info) return;
  ZLOG("if ---", "info.state \"%s\" %u", info->key.c_str(), info->state);
  switch (info->state) {
    // Not acknowledged yet, so the application has not heard that the peer got the invitation: the
    // bye is reported as a failure and not as an end.
    case InviteInfo::sent:
      go_invite_failed(*info, codes::kInviteFailed);
      break;
    case InviteInfo::received:
    case InviteInfo::acked:
    case InviteInfo::accepted:
      go_invite_end(*info, true);
      break;
    default:
      break;
  }
}

// Shared guard of accept and refuse: only an incoming invitation that is still unanswered
// qualifies. A second answer, or an answer to our own invitation, gets null.
Invitations::InviteInfo* Invitations::received_invite(const std::string& channel,
                                                            const std::string& peer) {
  InviteInfo* info = find_invite_info(channel, peer);
  if (info && info->state == InviteInfo::received) return info;
  if (!info)
    ZLOG("if err", "no invite");
  else
    ZLOG("if ---", "ignore op: state is not %u", static_cast<uint32_t>(InviteInfo::received));
  ZLOG("if err", "ignore op: state is not received");
  return nullptr;
}

// Raises no callback on any path: a call that is ignored shows only in the log and in the
// u_invite_accept report. The state changes before the packet goes out, so a second accept is
// stopped by received_invite.
void Invitations::user_invite_accept(std::string channel, std::string peer, uint32_t peer_uid) {
  ZELTO_ASSERT_LOOP_THREAD(m_ctx.loop_thread());
  ZLOG("if usr", "user_invite_accept channelID=\"%s\" peer=\"%s\" peer_uid=%u", channel.c_str(),
       peer.c_str(), peer_uid);
  emit(m_ctx, "u_invite_accept", [&](RPEvent& ev) { fill_peer(ev, channel, peer, peer_uid); });
  if (!m_ctx.strings_fit(Op::invite_accept, {&channel, &peer})) return;
  InviteInfo* info = received_invite(channel, peer);
  if (!info) return;
  log_go("go_invite_accepted_by_me", *info);
  info->state = InviteInfo::accepted;
  // The uid given by the caller, not the record's.
  send_invite<sess::PAcceptInvite>(peer_uid, peer, channel);
}

// Works like user_invite_accept, including the caller's uid as the target, but leaves the record
// finished, so it may be evicted from now on.
void Invitations::user_invite_refuse(std::string channel, std::string peer, uint32_t peer_uid) {
  ZELTO_ASSERT_LOOP_THREAD(m_ctx.loop_thread());
  ZLOG("if usr", "user_invite_refuse channelID=\"%s\" peer=\"%s\" peer_uid=%u", channel.c_str(),
       peer.c_str(), peer_uid);
  emit(m_ctx, "u_invite_refuse", [&](RPEvent& ev) { fill_peer(ev, channel, peer, peer_uid); });
  if (!m_ctx.strings_fit(Op::invite_refuse, {&channel, &peer})) return;
  InviteInfo* info = received_invite(channel, peer);
  if (!info) return;
  log_go("go_invite_rejected_by_me", *info);
  info->state = InviteInfo::rejected;
  send_invite<sess::PRejectInvite>(peer_uid, peer, channel);
}

void Invitations::user_invite_end(std::string channel, std::string peer, uint32_t peer_uid) {
  ZELTO_ASSERT_LOOP_THREAD(m_ctx.loop_thread());
  ZLOG("if usr", "user_invite_end channelID=\"%s\" peer=\"%s\" peer_uid=%u", channel.c_str(),
       peer.c_str(), peer_uid);
  emit(m_ctx, "u_invite_end", [&](RPEvent& ev) { fill_peer(ev, channel, peer, peer_uid); });
  if (!m_ctx.strings_fit(Op::invite_end, {&channel, &peer})) return;
  // A zero uid is filled from the cache; if that gives 0 as well, the call returns with the record
  // unchanged. The value serves only this test and the log, since go_invite_end sends its bye to
  // the record's own uid.
  if (peer_uid == 0) {
    peer_uid = lookup_uid(peer);
    if (peer_uid == 0) {
      ZLOG("if err", "can't find uid of \"%s\"", peer.c_str());
      return;
    }
    ZLOG("if ---", "0->%u", peer_uid);
  }
  InviteInfo* info = find_invite_info(channel, peer);
  if (!info) {
    ZLOG("if err", "can't find invite \"%s\" \"%s\"", channel.c_str(), peer.c_str());
    return;
  }
  // Works for invitations of either direction and in each open state; a finished one is turned
  // away inside.
  go_invite_end(*info, false);
}

}  // namespace zelto::session
