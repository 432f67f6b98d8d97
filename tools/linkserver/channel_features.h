// Channel membership, message relay and the small services of the
// development link server:
//   - channels per gid: PUserJoinMediaGroup is answered with
//     PUserJoinMediaGroupRes, then PUserJoinGroupNotify2 to every member (the
//     joiner included) and GetChannelUserListRes to the joiner;
//     PUserLeaveMediaGroup and a closed connection send PUserLeaveGroupNotify2
//     to the members that remain;
//   - PChanMessage goes to every other member of its gid as PChanMessageRes;
//   - PP2PMessage2 is relayed unchanged to the connection of to_uid (of
//     to_account when to_uid is 0); with set_fail_invites_to_nobody, an
//     invitation that reaches nobody is answered at once with PFailedInvite;
//   - PUserSvrMsg of severType 131 carrying PGetChannelUserNum is answered
//     with PGetChannelUserNumRes (members of that gid, the query's messageID);
//   - PUserAppRouteMsg is echoed to its sender as PUserAppRouteMsgRes.
// Everything but a join (answered 401) is dropped from a connection that has
// not logged in, and what is relayed carries the sender's login identity
// (uid and account), whatever the frame claimed.
// Loop thread only, like the LinkServer it serves, which must outlive every
// call made on this object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "linkserver/link_server.h"

namespace zelto_linkserver {

class ChannelFeatures {
 public:
  struct Member {
    ConnId conn = 0;
    uint32_t uid = 0;
    std::string account;
  };

  enum class ListMode {
    kMembers,  // the members, the joiner included
    kEmpty,    // a list without entries
    kNone,     // no list at all
  };

  // ---- switches for tests ----
  // Answer joins with this frame res (200 joins, anything else refuses
  // without membership) and resCode.
  void set_join_result(uint16_t res, uint32_t res_code = 0);
  // false: joins get no answer, notice or list (membership still changes).
  void set_answer_joins(bool answer);
  void set_member_lists(ListMode mode);
  // false: count queries stay unanswered.
  void set_answer_counts(bool answer);
  // Answer an invitation that reaches nobody with PFailedInvite at once
  // (off: dropped like any envelope, so the inviter waits for its time-out).
  void set_fail_invites_to_nobody(bool fail);
  // Count answers go out this long after the query (0: at once).
  void set_count_delay_ms(uint32_t ms);
  // While set, an envelope to an online addressee goes to hook instead of out
  // (to: the addressee's connection, frame: the whole bytes), which may send
  // it with send_raw, twice, later or never: faults between peers.
  using RelayHook = std::function<void(ConnId to, const std::string& frame)>;
  void set_relay_hook(RelayHook hook);

  // ---- state ----
  std::vector<Member> members(uint32_t gid) const;  // ascending connection id
  size_t member_count(uint32_t gid) const;          // distinct uids
  bool is_member(uint32_t gid, ConnId conn) const;
  size_t joins() const;          // join requests seen
  size_t p2p_relayed() const;    // envelopes passed on
  size_t p2p_dropped() const;    // envelopes whose addressee was not online
  size_t failed_invites() const; // PFailedInvite answers to invitations so dropped
  size_t channel_deliveries() const;  // PChanMessageRes sent
  size_t refused_before_login() const;  // frames dropped for want of a login

  // Takes uid out of gid and tells every member, uid's own connections
  // included. Returns whether uid was a member.
  bool expel(uint32_t gid, uint32_t uid);

  struct Impl;

 private:
  friend std::shared_ptr<ChannelFeatures> register_channel_features(LinkServer& server);
  ChannelFeatures();
  std::shared_ptr<Impl> impl_;
};

// Adds the feature handlers to server (call once, before start). The
// returned object controls them; the handlers keep it alive on their own.
// Sets SIGPIPE to be ignored for the whole process.
std::shared_ptr<ChannelFeatures> register_channel_features(LinkServer& server);

// Lines for the program's --help describing what the features do.
const char* channel_features_help();

}  // namespace zelto_linkserver
