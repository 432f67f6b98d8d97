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
  void resetForTest();

  // How a join request the server may still answer stands, seen from the
  // current login attempt and link.
  enum class JoinState : uint8_t {
    // A join the application asked for: its answer or its time-out ends it.
    waiting,    // asked in this login attempt; no link took it yet
    sent,       // asked in this attempt, on the current link
    sent_lost,  // asked in this attempt, on a link lost since
    stale,      // asked in a login attempt that is over: only its time-out ends it
    // A silent rejoin of a channel joined, asked after a login or relogin.
    rejoining,    // on the current link, the channel still joined
    rejoin_left,  // on the current link, the channel left since
    rejoin_lost,  // on a link lost since
    // A join that ended without its answer (time-out, leave), which is still due.
    orphan,       // on the current link: it must not end another request
    orphan_lost,  // on a link lost since: it never comes
  };
  // What can happen to a join request.
  enum class JoinEvent : uint8_t {
    answer_ok,       // an answer for its gid (or for none) with res 200
    answer_refused,  // the same with another res
    timeout,         // its own time-out
    leave,           // the application left its channel during the session
    relogin,         // a login or relogin finished on a new link
    closed,          // the session closed
  };
  // What the event does to the request.
  enum class JoinAction : uint8_t {
    none,            // nothing: the event is not for this request
    joined,          // ends: a member of its channel, onChannelJoined
    refused,         // ends: not a member, onChannelJoinFailed 300
    rejoined,        // ends silently, still a member
    rejoin_refused,  // ends: not a member any more, onChannelJoinFailed 300
    ignore_left,     // ends: the channel was left while it was on its way; logged only
    ignore_late,     // ends: its join ended before (time-out, leave); logged only
    fail_undo,       // ends: left on the server, not a member, onChannelJoinFailed 301
    fail,            // ends: onChannelJoinFailed 301
    end,             // ends silently
    send,            // goes out on the new link
    send_if_last,    // goes out on the new link if it names the channel named last
    drop,            // forgotten: no answer to it can come
  };
  // The join lifecycle in one table: what event does to a request in state.
  static JoinAction decide(JoinState state, JoinEvent event);

  // Observers (tests).
  bool joinedForTest() const { return !m_members.empty(); }
  bool is_memberForTest(const std::string& channel) const { return is_member(channel); }
  std::vector<std::string> membersForTest() const;  // in the order they were joined
  bool rejoiningForTest() const;
  const std::string& channelForTest() const { return m_channel; }
  size_t pending_joinsForTest() const;
  size_t pending_queriesForTest() const { return m_queries.size(); }
  // The state of every join request held, in the order they were made (an
  // orphan: when it was orphaned).
  std::vector<JoinState> join_statesForTest() const;

 private:
  bool is_member(const std::string& channel) const;
  // A user-count query waiting for its answer; number tells a query from a
  // later one with the same message id, so an old time-out leaves the new one be.
  struct PendingQuery {
    std::string channel;
    uint32_t number = 0;
    uint32_t session = 0;  // m_session_n when asked: answers match only in that session
  };
  // A join request the server may still answer: one the application asked
  // for, a silent rejoin, or an orphan (see JoinState).
  struct JoinRequest {
    enum class Kind : uint8_t { asked, rejoin, orphan };
    Kind kind = Kind::asked;
    uint32_t number = 0;  // an asked join's time-out finds it by it; 0 for the others
    uint32_t sid = 0;     // login attempt it was asked in
    uint32_t gid = 0;
    std::string channel;   // the channel its answer speaks for
    uint32_t conn = 0;     // conn_id() of the link that took the request (0: none did)
    uint64_t timeout = 0;  // an asked join's time-out, cancelled when the answer comes
  };
  // A channel the server accepted and that was not left since.
  struct Member {
    std::string channel;
    uint32_t gid = 0;
  };
  uint32_t channel_gid(const std::string& channel) const;
  void send_channel_join(uint32_t gid);
  void send_channel_leave(uint32_t gid);
  void finish_query(const std::string& channel, uint32_t ecode);  // 500, 501 or 901, num 0
  void on_query_timeout(const std::string& msgID, uint32_t number);
  void on_join_timeout(uint32_t number);
  JoinState state_of(const JoinRequest& r) const;
  // The request an answer for gid ends, taken out of m_joins: the first rejoin
  // of that gid, else the oldest join of it asked in this attempt, else an
  // orphan of it (gid 0: of any gid). False when none; *action says what the
  // answer does to it.
  bool take_answered(uint32_t gid, JoinEvent event, JoinRequest* taken, JoinAction* action);
  // A request that ended without its answer: when its request is on the
  // current link the answer is still due, and it stays as an orphan. Bounded;
  // the oldest orphans go first.
  void orphan_if_due(JoinRequest r);
  bool asked_waits(const std::string& channel) const;  // an asked join of channel is held
  bool asked_in_attempt(uint32_t gid) const;  // one of gid asked in this attempt is held
  void forget_on(JoinEvent event);            // drops the requests event drops
  void add_member(const std::string& channel);
  void remove_member(const std::string& channel);
  // Mirrors the number of channels joined into the client's counters.
  void count_members();

  FeatureContext& m_ctx;
  std::string m_channel;  // the channel named last (channelLeave("") leaves it)
  std::vector<Member> m_members;
  // Every join request the server may still answer, oldest first.
  std::vector<JoinRequest> m_joins;
  static constexpr size_t kMaxJoinOrphans = 256;
  uint32_t m_join_n = 0;  // numbers the joins for their time-outs
  uint32_t m_session_n = 0;       // counts closed sessions
  std::map<std::string, PendingQuery> m_queries;  // message id -> query
  uint32_t m_query_n = 0;                         // numbers the queries
};

}  // namespace zelto::session
