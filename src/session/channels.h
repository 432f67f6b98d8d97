// Channels: join, leave and rejoin of the channels of a session (every one
// joined and not left), member notices and lists, and user-count queries.
// Owned by the engine; the API calls its entry points and the engine's uri
// table its packet handlers. Loop thread only; ctx must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "session/feature_context.h"

namespace zelto::session {

class Channels {
 public:
  explicit Channels(FeatureContext& ctx) : m_ctx(ctx) {}
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // Entry points. A join or query asked with no session fails at once; a
  // leave also ends the joins of that channel still waiting (silently: the
  // leave's onChannelLeaved is their end).
  void user_channel_join(std::string channel);
  void user_channel_leave(std::string channel);
  void user_channel_query_num(std::string channel, std::string msgID);

  // Called by the session core.
  // After a login or relogin: every channel joined is joined again silently,
  // and a join of the channel named last that did not go out on this link
  // (asked during the login, or lost with the old link) is asked again.
  void rejoin_channel();
  // A logged-in session reached closed: onChannelLeaved for each channel joined.
  void close_channel(uint32_t logout_code);
  // A session closed (for any reason): its channels, rejoins and pending
  // joins and queries do not carry over to the next one.
  void clear_channel_state();

  // Packet handlers, with the frame's uri and res.
  void on_PUserJoinMediaGroupRes(uint32_t uri, uint16_t res,
                                 zeltosessionsdk::PUserJoinMediaGroupRes& p);
  void on_PUserJoinGroupNotify2(uint32_t uri, uint16_t res, zeltosessionsdk::PUserJoinGroupNotify2& p);
  void on_PUserLeaveGroupNotify2(uint32_t uri, uint16_t res,
                                 zeltosessionsdk::PUserLeaveGroupNotify2& p);
  void on_GetChannelUserListRes(uint32_t uri, uint16_t res, zeltosessionsdk::GetChannelUserListRes& p);
  void on_PGetChannelUserNumRes(uint32_t uri, uint16_t res,
                                zeltosessionsdk::protocol::zelto_session::PGetChannelUserNumRes& p);

  // Forgets the channels, the queries and the joins still waiting (fuzz
  // targets start each input afresh).
  void reset();

  // Observers (tests).
  bool joined() const { return !m_members.empty(); }
  bool is_member(const std::string& channel) const;
  std::vector<std::string> members() const;  // in the order they were joined
  bool rejoining() const { return !m_rejoins.empty(); }
  const std::string& channel() const { return m_channel; }
  size_t pending_joins() const { return m_pending_joins.size(); }
  size_t pending_queries() const { return m_queries.size(); }

 private:
  // A user-count query waiting for its answer; number tells a query from a
  // later one with the same message id, so an old time-out leaves the new one be.
  struct PendingQuery {
    std::string channel;
    uint32_t number = 0;
    uint32_t session = 0;  // m_session_n when asked: answers match only in that session
  };
  // A join waiting for its answer. Each one ends once: by an answer or by
  // its own time-out, also when a later join overtook it.
  struct PendingJoin {
    uint32_t number = 0;  // for its time-out
    uint32_t sid = 0;     // login attempt it was asked in
    uint32_t gid = 0;
    std::string channel;   // the channel its answer speaks for
    uint32_t sent_on = 0;  // conn_id() of the link that took the request (0: none did)
    uint64_t timeout = 0;  // its time-out, cancelled when the answer comes
  };
  // A channel the server accepted and that was not left since.
  struct Member {
    std::string channel;
    uint32_t gid = 0;
  };
  // A silent rejoin on the link conn, waiting for its answer.
  struct Rejoin {
    std::string channel;
    uint32_t gid = 0;
    uint32_t conn = 0;
  };

  uint32_t channel_gid(const std::string& channel) const;
  void send_channel_join(uint32_t gid);
  void send_channel_leave(uint32_t gid);
  void finish_query(const std::string& channel, uint32_t ecode);  // 500, 501 or 901, num 0
  void on_query_timeout(const std::string& msgID, uint32_t number);
  void on_join_timeout(uint32_t number);
  // Takes the pending join an answer for gid ends (the oldest of that gid in
  // this login attempt; for gid 0 the oldest of the attempt); false when none waits.
  bool take_pending_join(uint32_t gid, PendingJoin* taken);
  bool take_join_orphan(uint32_t gid);  // false when no answer of gid is due
  void add_join_orphan(uint32_t gid, uint32_t conn);
  // Takes the rejoin an answer on the current link ends; false when none waits.
  bool take_rejoin(uint32_t gid, Rejoin* taken);
  void add_member(const std::string& channel);
  void remove_member(const std::string& channel);
  // Mirrors the number of channels joined into the client's counters.
  void count_members();

  FeatureContext& m_ctx;
  std::string m_channel;  // the channel named last (channelLeave("") leaves it)
  std::vector<Member> m_members;
  std::vector<Rejoin> m_rejoins;
  std::vector<PendingJoin> m_pending_joins;  // oldest first; one per unanswered join
  // (gid, conn_id()) of joins that timed out with their request on that link:
  // their answers are still due and end nothing. Bounded; oldest go first.
  std::vector<std::pair<uint32_t, uint32_t>> m_join_orphans;
  static constexpr size_t kMaxJoinOrphans = 256;
  uint32_t m_join_n = 0;  // numbers the joins for their time-outs
  uint32_t m_session_n = 0;       // counts closed sessions
  std::map<std::string, PendingQuery> m_queries;  // message id -> query
  uint32_t m_query_n = 0;                         // numbers the queries
};

}  // namespace zelto::session
