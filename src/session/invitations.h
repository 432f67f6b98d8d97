// Invitations: one small state machine per channel and peer, carried to the
// peer in envelopes, with the records and the repeat test of senders bounded
// against what peers send. Owned by the engine; the API calls its entry
// points and the engine's uri table its packet handlers. Loop thread only;
// ctx must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "session/feature_context.h"
#include "session/recent_map.h"

namespace zelto::session {

class Invitations {
 public:
  // The record of one invitation.
  struct InviteInfo {
    enum State : uint32_t {
      check = 0,
      sent = 1,
      received = 2,
      failed = 3,
      acked = 4,
      accepted = 5,
      rejected = 6,
      end = 7,
    };
    std::string channel;
    std::string peer;
    uint32_t peer_uid = 0;
    uint32_t state = check;
    uint32_t id = 0;
    std::string key;
    bool isfromme = false;
  };

  // Bounds of what peers can make us remember. Beyond them: finished records
  // are forgotten oldest first and then new incoming invitations refused;
  // repeat-test entries are forgotten oldest first.
  static constexpr size_t kMaxInvites = 4096;
  static constexpr size_t kMaxInviteBytes = 16u << 20;
  static constexpr size_t kMaxInviteSenders = 65536;

  explicit Invitations(FeatureContext& ctx)
      : m_ctx(ctx), m_invite_seen(kMaxInviteSenders) {}
  Invitations(const Invitations&) = delete;
  Invitations& operator=(const Invitations&) = delete;

  // Entry points.
  void user_invite_user(std::string channel, std::string account, uint32_t uid);
  void user_invite_phone(std::string channel, std::string phone, uint32_t uid);
  void user_invite_accept(std::string channel, std::string peer, uint32_t peer_uid);
  void user_invite_refuse(std::string channel, std::string peer, uint32_t peer_uid);
  void user_invite_end(std::string channel, std::string peer, uint32_t peer_uid);

  // Packet handlers, with the frame's uri and res.
  void on_PInviteUser2(uint32_t uri, uint16_t res,
                       zeltosessionsdk::protocol::zelto_session::PInviteUser2& p);
  void on_PInviteUserAck(uint32_t uri, uint16_t res,
                         zeltosessionsdk::protocol::zelto_session::PInviteUserAck& p);
  void on_PAcceptInvite(uint32_t uri, uint16_t res,
                        zeltosessionsdk::protocol::zelto_session::PAcceptInvite& p);
  void on_PRejectInvite(uint32_t uri, uint16_t res,
                        zeltosessionsdk::protocol::zelto_session::PRejectInvite& p);
  void on_PFailedInvite(uint32_t uri, uint16_t res,
                        zeltosessionsdk::protocol::zelto_session::PFailedInvite& p);
  void on_PByeInvite(uint32_t uri, uint16_t res,
                     zeltosessionsdk::protocol::zelto_session::PByeInvite& p);

  // Called by the session core when the first login reached logined.
  void clear_invites();

  // ---- for tests and fuzz targets ----
  // Forgets the records and the senders' repeat entries (fuzz targets start
  // each input afresh).
  void resetForTest();
  // The record of (channel, peer), or null. Valid until the next call that
  // makes or forgets records.
  const InviteInfo* find_invite_infoForTest(const std::string& channel,
                                            const std::string& peer) const;
  size_t record_countForTest() const { return m_invites.size(); }
  size_t held_bytesForTest() const { return m_invite_bytes; }
  const RecentMap<uint32_t, std::pair<uint64_t, uint32_t>>& senders_seenForTest() const {
    return m_invite_seen;
  }
  uint32_t lookups_runningForTest() const { return m_lookups_running; }
  size_t lookups_waitingForTest() const { return m_lookups_waiting.size(); }

 private:
  using PeerSlot = void (zelto_sdk::ICallBack::*)(std::string, std::string, uint32_t);
  using InvitePacket = zeltosessionsdk::protocol::zelto_session::InvitePacket;

  static bool is_calling(const InviteInfo& info);
  // The record of (channel, peer), or null; valid as find_invite_infoForTest's.
  InviteInfo* find_invite_info(const std::string& channel, const std::string& peer);
  bool is_dup_invite_seq(uint32_t uid, uint32_t seq);
  InviteInfo* get_invite_info(const std::string& channel, const std::string& peer, uint32_t peer_uid,
                              bool isfromme);
  uint32_t lookup_uid(const std::string& account) const;
  // False when no record of bytes fits even after forgetting finished ones.
  bool make_room_for_invite(size_t bytes);
  // An invitation whose packets cannot be carried: onInviteFailed(704) at once, no record.
  void fail_unsendable_invite(const std::string& channel, const std::string& peer, uint32_t uid);
  // Ends old by the user when it is still calling (a new invitation replaces it).
  void end_if_calling(const std::string& channel, const std::string& peer, uint32_t uid,
                      InviteInfo* old);
  // The record in received, or null after the "ignore op" log lines.
  InviteInfo* received_invite(const std::string& channel, const std::string& peer);
  void go_invite_check(InviteInfo& info);
  void go_invite_sent(InviteInfo& info);
  void go_invite_end(InviteInfo& info, bool byPeer);
  void go_invite_failed(InviteInfo& info, uint32_t ecode);
  // Looks the record's peer up now when fewer than invite_lookups_max run,
  // else queues it; false (nothing done) when the queue is full.
  bool getUIDInvite(InviteInfo& info, uint32_t retries);
  void start_lookup(const std::string& channel, const std::string& peer, uint32_t id,
                    uint32_t retries);
  void start_waiting_lookups();
  void on_invite_timeout(const std::string& channel, const std::string& peer, uint32_t id);

  template <typename Packet>
  void send_invite(uint32_t uid, const std::string& peer, const std::string& channel,
                   const std::string& data = std::string());
  // The log line and report of a three-argument invitation callback about info,
  // then the callback; extra adds keys to the report.
  template <typename Extra>
  void raise_about(const char* callback, const char* event, const InviteInfo& info, PeerSlot slot,
                   Extra&& extra);
  void raise_about(const char* callback, const char* event, const InviteInfo& info, PeerSlot slot);
  // Receive log and report of an invitation packet, then the repeat test;
  // false when the packet repeats the sender's last one and is to be dropped.
  bool take_invite_packet(const char* type_name, const InvitePacket& p);
  // The peer's answer to an invitation it acknowledged: the record (channel,
  // sender) moves from acked to next and the application hears of it.
  template <typename Packet>
  void take_answer(const Packet& p, const char* step, uint32_t next, const char* callback,
                   const char* event, PeerSlot slot);

  FeatureContext& m_ctx;
  // (channel, peer) -> record: the pair, since channel + peer alone can collide.
  std::map<std::pair<std::string, std::string>, InviteInfo> m_invites;
  size_t m_invite_bytes = 0;  // held by m_invites
  // uid -> (ms, seq) of the sender's last invitation packet
  RecentMap<uint32_t, std::pair<uint64_t, uint32_t>> m_invite_seen;
  uint32_t m_invite_id = 0;
  uint64_t m_last_invite_ms = 0;
  // Account lookups of invitations: how many run, and those waiting, in order.
  struct WaitingLookup {
    std::string channel;
    std::string peer;
    uint32_t id = 0;
    uint32_t retries = 0;
  };
  uint32_t m_lookups_running = 0;
  std::deque<WaitingLookup> m_lookups_waiting;
};

}  // namespace zelto::session
