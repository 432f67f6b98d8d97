// The link server's channel features: membership per gid, channel message and
// invitation relay, server messages and app routes, and delayed sends.
#include "linkserver/channel_features.h"

#include <uv.h>

#include <csignal>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "protocol/session_packets.h"

namespace zelto_linkserver {

namespace sdk = zeltosessionsdk;
namespace sess = zeltosessionsdk::protocol::zelto_session;

namespace {
constexpr uint16_t kResOk = 200;
constexpr uint16_t kResNotLoggedIn = 401;
constexpr uint32_t kSvrTypeChannel = 131;
constexpr uint32_t kNodeId = 1;  // this server, as srcNode and nodeid
}  // namespace

struct ChannelFeatures::Impl : std::enable_shared_from_this<Impl> {
  LinkServer* server = nullptr;
  // gid -> connection -> member
  std::map<uint32_t, std::map<ConnId, Member>> groups;
  uint16_t join_res = kResOk;
  uint32_t join_res_code = 0;
  bool answer_joins = true;
  ListMode list_mode = ListMode::kMembers;
  bool answer_counts = true;
  uint32_t count_delay_ms = 0;
  RelayHook relay_hook;
  uint32_t seq = 0;  // of the notices this server sends
  size_t joins = 0;
  size_t relayed = 0;
  size_t dropped = 0;
  size_t failed_invites = 0;  // PFailedInvite answers for invitations to nobody
  bool fail_invites_to_nobody = false;
  size_t deliveries = 0;
  size_t refused = 0;

  bool refuse(const Connection& c) {
    if (c.logged_in) return false;
    ++refused;
    return true;
  }
  // Delayed frames: number -> (connection, bytes). A closed connection takes its own with it.
  std::map<uint64_t, std::pair<ConnId, std::string>> delayed;
  uint64_t delayed_n = 0;

  bool has_uid(uint32_t gid, uint32_t uid) const {
    auto g = groups.find(gid);
    if (g == groups.end()) return false;
    for (const auto& m : g->second)
      if (m.second.uid == uid) return true;
    return false;
  }

  // Members are keyed by connection, so one uid can appear twice. Connections 3 and 5 with uid 7
  // and connection 6 with uid 9 give 2. An unknown gid gives 0.
  size_t distinct_uids(uint32_t gid) const {
    auto g = groups.find(gid);
    if (g == groups.end()) return 0;
    std::set<uint32_t> uids;
    for (const auto& m : g->second) uids.insert(m.second.uid);
    return uids.size();
  }

  // Fills the fields that join and leave notices share. Each call takes one number from seq, and
  // callers send the one notice to all recipients, so they all see the same seq.
  template <typename Notice>
  Notice notice_for(const Member& m, uint32_t gid) {
    Notice n;
    n.seq = seq++;
    n.linkID = static_cast<uint32_t>(m.conn);
    n.sid = gid;
    n.uid = m.uid;
    n.account = m.account;
    return n;
  }

  // Tells the members of gid that m left, unless m's uid is still there
  // through another connection (a relogin that overtook the old link's close).
  void announce_leave(uint32_t gid, const Member& m) {
    if (has_uid(gid, m.uid)) return;
    auto g = groups.find(gid);
    if (g == groups.end()) return;
    auto notice = notice_for<sdk::PUserLeaveGroupNotify2>(m, gid);
    // A send may close its connection, whose own leave then changes the group.
    for (ConnId other : member_ids(g->second))
      server->send_packet(other, sdk::PUserLeaveGroupNotify2::uri, notice);
  }

  static std::vector<ConnId> member_ids(const std::map<ConnId, Member>& group) {
    std::vector<ConnId> ids;
    for (const auto& m : group) ids.push_back(m.first);
    return ids;
  }

  bool leave(uint32_t gid, ConnId conn) {
    auto g = groups.find(gid);
    if (g == groups.end()) return false;
    auto m = g->second.find(conn);
    if (m == g->second.end()) return false;
    const Member gone = m->second;
    g->second.erase(m);
    announce_leave(gid, gone);
    g = groups.find(gid);  // the announcement may have changed the groups
    if (g != groups.end() && g->second.empty()) groups.erase(g);
    return true;
  }

  void on_join(Connection& c, const Frame& f) {
    sdk::PUserJoinMediaGroup req;
    f.decode(req);
    ++joins;
    sdk::PUserJoinMediaGroupRes res;
    res.seq = req.seq;
    res.gid = req.gid;
    res.sid = req.gid;
    res.resCode = join_res_code;
    if (!c.logged_in) ++refused;
    const uint16_t result = !c.logged_in ? kResNotLoggedIn : join_res;
    if (result != kResOk) {
      if (answer_joins) server->send_packet(c.id, sdk::PUserJoinMediaGroupRes::uri, res, result);
      return;
    }
    Member m;
    m.conn = c.id;
    m.uid = c.uid;
    m.account = c.account;
    auto& group = groups[req.gid];
    group[c.id] = m;
    if (!answer_joins) return;
    server->send_packet(c.id, sdk::PUserJoinMediaGroupRes::uri, res, kResOk);
    auto notice = notice_for<sdk::PUserJoinGroupNotify2>(m, req.gid);
    const ConnId self = c.id;
    const uint32_t self_uid = c.uid;
    for (ConnId other : member_ids(group)) {
      server->send_packet(other, sdk::PUserJoinGroupNotify2::uri, notice);
      if (!server->connection(self)) return;  // the joiner's link closed meanwhile
    }
    if (list_mode == ListMode::kNone) return;
    sdk::GetChannelUserListRes list;
    list.uid = self_uid;
    list.sid = req.gid;
    auto g = groups.find(req.gid);
    if (list_mode == ListMode::kMembers && g != groups.end())
      for (const auto& other : g->second) list.list[other.second.uid] = other.second.account;
    server->send_packet(self, sdk::GetChannelUserListRes::uri, list);
  }

  void on_leave(Connection& c, const Frame& f) {
    if (refuse(c)) return;
    sdk::PUserLeaveMediaGroup req;
    f.decode(req);
    leave(req.gid, c.id);
  }

  void on_close(Connection& c) {
    // The gids are gathered first because leave can erase a group, which would invalidate the
    // iterator of a loop over groups.
    std::vector<uint32_t> gids;
    for (const auto& g : groups)
      if (g.second.count(c.id)) gids.push_back(g.first);
    for (uint32_t gid : gids) leave(gid, c.id);
    // Removing the frames here is what cancels them: their timers still fire, but find nothing
    // under their number.
    for (auto it = delayed.begin(); it != delayed.end();) {
      if (it->second.first == c.id)
        it = delayed.erase(it);
      else
        ++it;
    }
  }

  void on_channel_message(Connection& c, const Frame& f) {
    if (refuse(c)) return;
    sess::PChanMessage msg;
    f.decode(msg);
    auto g = groups.find(msg.sid);
    if (g == groups.end()) return;
    sess::PChanMessageRes out;
    out.vid = msg.vid;
    out.srcNode = kNodeId;
    out.srcSeq = seq++;
    out.from = c.uid;
    out.from_account = c.account;
    out.to_uid = msg.to_uid;
    out.to_account = msg.to_account;
    out.sid = msg.sid;
    out.channelID = msg.channelID;
    out.m_uSeqId = msg.seq;
    out.messageID = msg.messageID;
    out.MsgType = msg.MsgType;
    out.MsgData = msg.MsgData;
    const std::string frame = sdk::buildFrame(sess::PChanMessageRes::uri, out);
    // A write that fails closes its member, whose leave changes the group.
    for (ConnId other : member_ids(g->second)) {
      if (other == c.id) continue;
      if (server->send_raw(other, frame)) ++deliveries;
    }
  }

  void on_p2p(Connection& c, const Frame& f) {
    if (refuse(c)) return;
    // Only the addresses are needed; the envelope goes on as it came unless
    // it claims another sender than the login, which it then names instead.
    const std::string_view body = f.body();
    sdk::sox::Unpack u(body.data(), body.size());
    std::string vid, from_account, to_account;
    uint32_t from_uid = 0, to_uid = 0;
    u >> vid >> from_uid >> from_account >> to_uid >> to_account;
    Connection* to = to_uid != 0 ? server->find_by_uid(to_uid) : server->find_by_account(to_account);
    std::string restamped;
    if (to && (from_uid != c.uid || from_account != c.account)) {
      sess::PP2PMessage2 env;
      f.decode(env);
      env.from_uid = c.uid;
      env.from_account = c.account;
      restamped = sdk::buildFrame(sess::PP2PMessage2::uri, env);
    }
    const std::string& bytes = restamped.empty() ? f.bytes : restamped;
    if (to && relay_hook) {
      ++relayed;
      relay_hook(to->id, bytes);
      return;
    }
    if (to && server->send_raw(to->id, bytes)) {
      ++relayed;
      return;
    }
    ++dropped;
    if (fail_invites_to_nobody) {
      sess::PP2PMessage2 env;
      f.decode(env);
      fail_invitation(c, env);
    }
  }

  // An invitation nobody can receive fails at once, as if the addressee had
  // refused it, instead of leaving the inviter to its time-out.
  void fail_invitation(Connection& c, const sess::PP2PMessage2& env) {
    sdk::FrameHeader inner;
    // The payload is itself a whole frame with its own header. Anything but an invitation stays
    // dropped without an answer.
    if (!sdk::readFrameHeader(env.payload, inner) || inner.uri != sess::PInviteUser2::uri) return;
    sess::PInviteUser2 invite;
    sdk::sox::Unpack body = sdk::frameBody(env.payload);
    invite.unmarshal(body);
    sess::PFailedInvite failed;
    // The roles are swapped, since the answer speaks for the addressee: if uid 7 invites uid 9,
    // the source here is 9 and the destination 7.
    failed.source_uid = env.to_uid;
    // An invitation without a dest_cell falls back to the account the envelope was addressed to.
    failed.source_cell = invite.dest_cell.empty() ? env.to_account : invite.dest_cell;
    failed.dest_uid = invite.source_uid;
    failed.dest_cell = invite.source_cell;
    failed.channelName = invite.channelName;
    failed.seq = ++seq;
    failed.data = "not online";
    if (server->send_raw(c.id, sdk::buildFrame(sess::PFailedInvite::uri, failed))) ++failed_invites;
  }

  void on_server_message(Connection& c, const Frame& f) {
    if (refuse(c)) return;
    sdk::PUserSvrMsg msg;
    f.decode(msg);
    if (msg.severType != kSvrTypeChannel) return;
    sdk::FrameHeader inner_header;
    if (!sdk::readFrameHeader(msg.load, inner_header) ||
        inner_header.uri != sess::PGetChannelUserNum::uri)
      return;
    sess::PGetChannelUserNum query;
    sdk::sox::Unpack body = sdk::frameBody(msg.load);
    query.unmarshal(body);
    if (!answer_counts) return;
    sess::PGetChannelUserNumRes res;
    res.channelID = query.channelID;
    res.num = static_cast<uint32_t>(distinct_uids(query.channelID));
    res.seq = query.seq;
    res.toUser = c.uid;
    res.messageID = query.messageID.empty() ? msg.messageID : query.messageID;
    std::string frame = sdk::buildFrame(sess::PGetChannelUserNumRes::uri, res);
    if (count_delay_ms == 0) {
      server->send_raw(c.id, std::move(frame));
      return;
    }
    send_later(c.id, std::move(frame), count_delay_ms);
  }

  void on_app_route(Connection& c, const Frame& f) {
    if (refuse(c)) return;
    sdk::PUserAppRouteMsg msg;
    f.decode(msg);
    sdk::PUserAppRouteMsgRes echo;
    echo.seqId = msg.seqId;
    echo.to = msg.from;
    echo.nodeid = kNodeId;
    echo.load = msg.load;
    server->send_packet(c.id, sdk::PUserAppRouteMsgRes::uri, echo);
  }

  // The timer has to stay the first member: the callbacks cast the libuv handle pointer back to
  // LaterTimer.
  struct LaterTimer {
    uv_timer_t timer;
    std::weak_ptr<Impl> impl;
    uint64_t number = 0;
  };

  void send_later(ConnId conn, std::string frame, uint32_t ms) {
    // The timer keeps this number instead of an iterator, because on_close may erase the entry
    // before the timer fires.
    const uint64_t number = ++delayed_n;
    delayed[number] = std::make_pair(conn, std::move(frame));
    auto* t = new LaterTimer();
    // Weak, so a pending timer does not keep the Impl alive; if it is gone, the callback only
    // frees the timer.
    t->impl = shared_from_this();
    t->number = number;
    uv_timer_init(uv_default_loop(), &t->timer);
    uv_timer_start(
        &t->timer,
        [](uv_timer_t* h) {
          auto* t = reinterpret_cast<LaterTimer*>(h);
          if (auto impl = t->impl.lock()) {
            auto it = impl->delayed.find(t->number);
            if (it != impl->delayed.end()) {
              // Only frames of connections still open remain here, so the server is alive.
              impl->server->send_raw(it->second.first, std::move(it->second.second));
              impl->delayed.erase(it);
            }
          }
          // libuv uses the handle until its close callback runs, so the memory is freed there and
          // not right after uv_close.
          uv_close(reinterpret_cast<uv_handle_t*>(h),
                   [](uv_handle_t* h) { delete reinterpret_cast<LaterTimer*>(h); });
        },
        ms, 0);
  }
};

ChannelFeatures::ChannelFeatures() : impl_(std::make_shared<Impl>()) {}

// Affects later joins only; members already in a group stay.
void ChannelFeatures::set_join_result(uint16_t res, uint32_t res_code) {
  impl_->join_res = res;
  impl_->join_res_code = res_code;
}
void ChannelFeatures::set_answer_joins(bool answer) { impl_->answer_joins = answer; }
void ChannelFeatures::set_member_lists(ListMode mode) { impl_->list_mode = mode; }
void ChannelFeatures::set_answer_counts(bool answer) { impl_->answer_counts = answer; }
void ChannelFeatures::set_count_delay_ms(uint32_t ms) { impl_->count_delay_ms = ms; }
void ChannelFeatures::set_relay_hook(RelayHook hook) { impl_->relay_hook = std::move(hook); }

std::vector<ChannelFeatures::Member> ChannelFeatures::members(uint32_t gid) const {
  std::vector<Member> out;
  auto g = impl_->groups.find(gid);
  if (g == impl_->groups.end()) return out;
  for (const auto& m : g->second) out.push_back(m.second);
  return out;
}
size_t ChannelFeatures::member_count(uint32_t gid) const { return impl_->distinct_uids(gid); }
bool ChannelFeatures::is_member(uint32_t gid, ConnId conn) const {
  auto g = impl_->groups.find(gid);
  return g != impl_->groups.end() && g->second.count(conn) != 0;
}
size_t ChannelFeatures::joins() const { return impl_->joins; }
size_t ChannelFeatures::p2p_relayed() const { return impl_->relayed; }
size_t ChannelFeatures::p2p_dropped() const { return impl_->dropped; }
size_t ChannelFeatures::failed_invites() const { return impl_->failed_invites; }
void ChannelFeatures::set_fail_invites_to_nobody(bool fail) { impl_->fail_invites_to_nobody = fail; }
size_t ChannelFeatures::channel_deliveries() const { return impl_->deliveries; }
size_t ChannelFeatures::refused_before_login() const { return impl_->refused; }

bool ChannelFeatures::expel(uint32_t gid, uint32_t uid) {
  auto g = impl_->groups.find(gid);
  if (g == impl_->groups.end()) return false;
  Member gone;
  bool found = false;
  for (const auto& m : g->second) {
    if (m.second.uid == uid) {
      gone = m.second;
      found = true;
      break;
    }
  }
  if (!found) return false;
  // Everyone hears it, the expelled connections included, before they go.
  auto notice = impl_->notice_for<sdk::PUserLeaveGroupNotify2>(gone, gid);
  for (ConnId id : Impl::member_ids(g->second))
    impl_->server->send_packet(id, sdk::PUserLeaveGroupNotify2::uri, notice);
  g = impl_->groups.find(gid);  // the notices may have closed members meanwhile
  if (g == impl_->groups.end()) return true;
  for (auto it = g->second.begin(); it != g->second.end();) {
    if (it->second.uid == uid)
      it = g->second.erase(it);
    else
      ++it;
  }
  if (g->second.empty()) impl_->groups.erase(g);
  return true;
}

std::shared_ptr<ChannelFeatures> register_channel_features(LinkServer& server) {
  // Notices go to connections other than the one that spoke, which may have
  // gone away a moment ago: a write to them must fail, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The constructor is private and open to this friend function, which std::make_shared could not
  // use.
  std::shared_ptr<ChannelFeatures> features(new ChannelFeatures());
  using Impl = ChannelFeatures::Impl;
  std::shared_ptr<Impl> impl = features->impl_;
  impl->server = &server;
  using Method = void (Impl::*)(Connection&, const Frame&);
  // Turns a member function into a server handler. Each handler captures the shared pointer, so
  // the Impl outlives a caller that discards the returned object.
  auto bind = [impl](Method m) {
    return [impl, m](LinkServer&, Connection& c, const Frame& f) { ((*impl).*m)(c, f); };
  };
  server.set_handler(sdk::PUserJoinMediaGroup::uri, bind(&Impl::on_join));
  server.set_handler(sdk::PUserLeaveMediaGroup::uri, bind(&Impl::on_leave));
  server.set_handler(sess::PChanMessage::uri, bind(&Impl::on_channel_message));
  server.set_handler(sess::PP2PMessage2::uri, bind(&Impl::on_p2p));
  server.set_handler(sdk::PUserSvrMsg::uri, bind(&Impl::on_server_message));
  server.set_handler(sdk::PUserAppRouteMsg::uri, bind(&Impl::on_app_route));
  // The server runs close observers before it forgets the connection, so c is still valid while
  // its memberships and delayed frames are removed.
  server.add_close_observer([impl](LinkServer&, Connection& c) { impl->on_close(c); });
  return features;
}

const char* channel_features_help() {
  return "  PUserJoinMediaGroup   answered with PUserJoinMediaGroupRes 200, then\n"
         "                PUserJoinGroupNotify2 to every member of the gid (the\n"
         "                joiner included) and GetChannelUserListRes to the joiner;\n"
         "                401 and no membership before the connection has logged in\n"
         "  PUserLeaveMediaGroup  and a closed connection: PUserLeaveGroupNotify2\n"
         "                to the members that remain\n"
         "  PChanMessage  delivered to every other member of its gid as PChanMessageRes\n"
         "  PP2PMessage2  relayed unchanged to the connection of to_uid (of\n"
         "                to_account when to_uid is 0); dropped when it is not online,\n"
         "                and an invitation (PInviteUser2) so dropped is answered at\n"
         "                once with PFailedInvite on the inviter's link\n"
         "  PUserSvrMsg   severType 131 with PGetChannelUserNum: answered with\n"
         "                PGetChannelUserNumRes (members of the gid, the query's messageID)\n"
         "  PUserAppRouteMsg  echoed to the sender as PUserAppRouteMsgRes\n"
         "  Before a login everything but the join (401) is dropped, and what is\n"
         "  relayed names the sender its login established.\n";
}

}  // namespace zelto_linkserver
