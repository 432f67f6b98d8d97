// Every report event of the channel and invitation steps, as the report
// server decodes it: exactly its own keys, each text key a string and each
// number key an unsigned number.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "feature_world.h"

namespace zelto_test {
namespace {

using zelto_reportserver::MpValue;
using zelto_reportserver::ReportEvent;

struct Keys {
  std::set<std::string> text;
  std::set<std::string> number;
};

// The keys each emitter adds; "uid" of the join and leave requests is one of
// the common keys that the batch header carries, so it is not listed.
const std::map<std::string, Keys>& catalogue() {
  static const Keys peer = {{"cName", "peer"}, {"peeruid"}};
  static const Keys packet = {{"ip", "peer", "cName"}, {"port", "peeruid", "seq"}};
  static const Keys member = {{"ip", "peer"}, {"port", "res", "peeruid", "sid", "seq", "linkdID"}};
  static const std::map<std::string, Keys> c = {
      {"u_c_join", {{"cName"}, {"cID"}}},
      {"m_send_cjoin", {{"ip"}, {"port", "gid", "seq"}}},
      {"m_recv_cjoin_res", {{"ip"}, {"port", "res", "gid", "sid", "res2", "seq"}}},
      {"e_c_joined", {{"cName"}, {}}},
      {"e_c_join_failed", {{"cName"}, {"ecode"}}},
      {"u_c_leave", {{"cName"}, {"cID"}}},
      {"m_send_cleave", {{"ip"}, {"port", "gid", "seq"}}},
      {"e_c_leave", {{"cName"}, {"ecode"}}},
      {"m_recv_cujoin", member},
      {"e_c_u_joined", {{"peer"}, {"peer_uid"}}},
      {"m_recv_culeave", member},
      {"e_c_u_leaved", {{"peer"}, {"peer_uid"}}},
      {"m_recv_culist", {{"ip"}, {"port", "n", "sid"}}},
      {"e_c_u_list", {{}, {"n"}}},
      {"u_c_query", {{"cName", "msgID"}, {"cID"}}},
      {"m_send_cq", {{"ip", "msgid"}, {"port", "gid", "seq"}}},
      {"m_recv_cqres", {{"ip", "msgid"}, {"port", "n", "seq", "cid"}}},
      {"e_c_query_r", {{"cName"}, {"ecode", "n"}}},  // "msgid" too for a server answer
      {"u_invite", peer},
      {"u_invite_phone", peer},
      {"u_invite_accept", peer},
      {"u_invite_refuse", peer},
      {"u_invite_end", peer},
      {"m_send_PInviteUser2", packet},
      {"m_send_PInviteUserAck", packet},
      {"m_send_PAcceptInvite", packet},
      {"m_send_PRejectInvite", packet},
      {"m_send_PByeInvite", packet},
      {"m_recv_PInviteUser2", packet},
      {"m_recv_PInviteUserAck", packet},
      {"m_recv_PAcceptInvite", packet},
      {"m_recv_PRejectInvite", packet},
      {"m_recv_PFailedInvite", packet},
      {"m_recv_PByeInvite", packet},
      {"e_invite_recv", {{"cName", "peer"}, {"peer_uid"}}},
      {"e_invite_ack", {{"cName", "peer"}, {"peeruid", "_e"}}},
      {"e_invite_accept", peer},
      {"e_invite_refuse", peer},
      {"e_invite_failed", {{"cName", "peer"}, {"peeruid", "ecode"}}},
      {"e_invite_end_p", peer},
      {"e_invite_end_m", peer},
  };
  return c;
}

const MpValue* own_value(const ReportEvent& e, const std::string& key) {
  for (const auto& kv : e.own.pairs)
    if (kv.first.bytes == key) return &kv.second;
  return nullptr;
}

class FeatureReportsTest : public FeatureTest {};

TEST_F(FeatureReportsTest, EveryChannelAndInvitationEventCarriesExactlyItsKeys) {
  Client& a = login("alice");
  Client& b = login("bob");
  auto count = [](Client& c, const char* name) { return c.cb.count(name); };

  // Channels: joins, notices, lists, a leave, queries answered, replaced and
  // timed out, a refused join.
  a->channels().user_channel_join("room");
  ASSERT_TRUE(wait([&] { return count(a, "onChannelUserList") == 1; }));
  b->channels().user_channel_join("room");
  ASSERT_TRUE(wait([&] { return count(a, "onChannelUserJoined") == 2; }));
  b->channels().user_channel_leave("room");
  ASSERT_TRUE(wait([&] { return count(a, "onChannelUserLeaved") == 1; }));
  a->channels().user_channel_query_num("room", "q1");
  ASSERT_TRUE(wait([&] { return count(a, "onChannelQueryUserNumResult") == 1; }));
  features->set_answer_counts(false);
  a->channels().user_channel_query_num("room", "q2");
  a->channels().user_channel_query_num("room", "q2");
  ASSERT_TRUE(wait([&] { return count(a, "onChannelQueryUserNumResult") == 3; }));
  features->set_join_result(403);
  b->channels().user_channel_join("closed");
  ASSERT_TRUE(wait([&] { return count(b, "onChannelJoinFailed") == 1; }));

  // Invitations: accepted and ended, refused, to oneself, by phone, failed by the peer.
  a->invitations().user_invite_user("call", "bob", uid_of("bob"));
  ASSERT_TRUE(wait([&] { return count(a, "onInviteReceivedByPeer") == 1; }));
  b->invitations().user_invite_accept("call", "alice", uid_of("alice"));
  ASSERT_TRUE(wait([&] { return count(a, "onInviteAcceptedByPeer") == 1; }));
  a->invitations().user_invite_end("call", "bob", uid_of("bob"));
  ASSERT_TRUE(wait([&] { return count(b, "onInviteEndByPeer") == 1; }));
  a->invitations().user_invite_user("call2", "bob", uid_of("bob"));
  ASSERT_TRUE(wait([&] { return count(b, "onInviteReceived") == 2; }));
  b->invitations().user_invite_refuse("call2", "alice", uid_of("alice"));
  ASSERT_TRUE(wait([&] { return count(a, "onInviteRefusedByPeer") == 1; }));
  a->invitations().user_invite_user("self", "alice", 0);
  a->invitations().user_invite_phone("phone", "+4930", 0);
  sess::PFailedInvite failed;
  failed.source_uid = 1;
  failed.source_cell = "+4930";
  failed.channelName = "phone";
  failed.seq = 77;
  deliver("alice", sess::PFailedInvite::uri, failed);
  ASSERT_TRUE(wait([&] { return count(a, "onInviteFailed") == 2; }));

  std::map<std::string, size_t> seen;
  std::set<std::pair<std::string, uint64_t>> taken;  // (account, nn): resent batches count once
  // True once every event of the catalogue has arrived; with check, also
  // compares the keys of each.
  auto check_all = [&](bool check) {
    seen.clear();
    taken.clear();
    for (const auto& e : world.report.events()) {
      const std::string name = e.text("_n");
      auto it = catalogue().find(name);
      if (it == catalogue().end() || !taken.insert({e.text("account"), e.number("nn")}).second)
        continue;
      ++seen[name];
      if (!check) continue;
      std::set<std::string> want = {"_n", "lts", "nn"};
      want.insert(it->second.text.begin(), it->second.text.end());
      want.insert(it->second.number.begin(), it->second.number.end());
      if (name == "e_c_query_r" && e.number("ecode") == 0) want.insert("msgid");
      std::set<std::string> got;
      for (const auto& kv : e.own.pairs) got.insert(kv.first.bytes);
      EXPECT_EQ(got, want) << name << " ecode=" << e.number("ecode");
      for (const auto& k : it->second.text) {
        const MpValue* v = own_value(e, k);
        EXPECT_TRUE(v && v->is_str()) << name << "." << k;
      }
      for (const auto& k : it->second.number) {
        const MpValue* v = own_value(e, k);
        EXPECT_TRUE(v && v->type == MpValue::Type::UInt) << name << "." << k;
      }
    }
    bool all = true;
    for (const auto& kv : catalogue()) {
      if (seen[kv.first] != 0) continue;
      all = false;
      if (check) ADD_FAILURE() << kv.first << " never reported";
    }
    return all;
  };
  ASSERT_TRUE(wait([&] { return check_all(false); }, 5000));
  EXPECT_TRUE(check_all(true));

  // The three kinds of query result, told apart by their ecode.
  std::set<uint64_t> ecodes;
  for (const auto& e : world.report.events())
    if (e.text("_n") == "e_c_query_r") ecodes.insert(e.number("ecode"));
  EXPECT_EQ(ecodes, (std::set<uint64_t>{0, 500, 501}));
}

}  // namespace
}  // namespace zelto_test
