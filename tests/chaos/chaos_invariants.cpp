// The invariant checker of the chaos runs.
#include <algorithm>
#include <sstream>

#include "chaos/chaos_trace.h"

namespace zelto_chaos {

namespace {

constexpr uint32_t kStateClosed = 0;
constexpr uint32_t kLogoutByUser = 101;

std::string where(int engine, size_t i, const Entry& e) {
  std::ostringstream os;
  os << "engine " << engine << " #" << i << " +" << e.at_ms << "ms " << e.name << '(';
  bool first = true;
  for (const auto& s : e.s) {
    os << (first ? "" : ",") << '"' << s << '"';
    first = false;
  }
  for (uint32_t v : e.n) {
    os << (first ? "" : ",") << v;
    first = false;
  }
  os << ')';
  return os.str();
}

// Texts of confirmed sends are their ids: "e<engine><a|i|c><n>".
bool tracked_id(const std::string& id) {
  return id.size() >= 4 && id[0] == 'e' && (id[2] == 'a' || id[2] == 'i' || id[2] == 'c');
}

bool is_send(const std::string& name) {
  return name == "send_app" || name == "send_instant" || name == "send_channel";
}

// Callbacks that only a logged-in session can raise.
bool live_only(const std::string& name) {
  static const char* const kNames[] = {
      "onReconnecting",        "onReconnected",          "onChannelJoined",
      "onChannelUserJoined",   "onChannelUserLeaved",    "onChannelUserList",
      "onInviteReceived",      "onInviteReceivedByPeer", "onInviteAcceptedByPeer",
      "onInviteRefusedByPeer", "onInviteEndByPeer",      "onMessageSent",
      "onMessageAppReceived",  "onMessageInstantReceive", "onMessageChannelReceive"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

class EngineCheck {
 public:
  EngineCheck(int index, const EngineTrace& t, std::vector<std::string>& out)
      : i_(index), t_(t), out_(out) {}

  void run() {
    const auto& es = t_.entries;
    for (size_t k = 0; k < es.size(); ++k) {
      if (es[k].type == Entry::kCall)
        on_call(k, es[k]);
      else
        on_callback(k, es[k]);
    }
    if (phase_ != kIdle) fail(es.size(), nullptr, "a session or login attempt never ended");
    if (join_results_ > join_calls_ || join_results_ + silent_allowed_ < join_calls_) {
      std::ostringstream os;
      os << join_calls_ << " channelJoin calls ended in " << join_results_
         << " onChannelJoined/onChannelJoinFailed";
      fail(es.size(), nullptr, os.str());
    }
  }

 private:
  enum Phase { kIdle, kAttempt, kLive };

  void fail(size_t k, const Entry* e, const std::string& why) {
    std::ostringstream os;
    if (e)
      os << where(i_, k, *e) << ": " << why;
    else
      os << "engine " << i_ << " at the end: " << why;
    out_.push_back(os.str());
  }

  const Entry* call_of(const Entry& e) const {
    return e.call >= 0 ? &t_.entries[static_cast<size_t>(e.call)] : nullptr;
  }

  // The next callback after k that was not raised inside a later call.
  const Entry* next_callback(size_t k) const {
    for (size_t j = k + 1; j < t_.entries.size(); ++j)
      if (t_.entries[j].type == Entry::kCallback) return &t_.entries[j];
    return nullptr;
  }

  void on_call(size_t k, const Entry& e) {
    ended_ = false;
    if (e.name == "login") {
      if (e.state == kStateClosed) {
        if (phase_ != kIdle) fail(k, &e, "the engine was closed while a session was still open");
        phase_ = kAttempt;
      } else {
        // A login during a session closes it without a callback.
        phase_ = kIdle;
      }
      reconnecting_n_ = 0;
      last_join_.clear();
      joined_ = maybe_undone_ = false;
      rejoin_expected_ = false;
      rejoin_refused_ = false;
    } else if (e.name == "join") {
      ++join_calls_;
      // After a refused rejoin the next accepted answer is taken for the
      // rejoin and stays silent (documented), so this join may end unheard.
      if (rejoin_refused_) ++silent_allowed_;
      last_join_ = e.s.empty() ? std::string() : e.s[0];
    } else if (e.name == "leave") {
      size_t leaved = 0;
      for (size_t j = k + 1; j < t_.entries.size() && t_.entries[j].call == static_cast<int>(k); ++j)
        if (t_.entries[j].name == "onChannelLeaved") ++leaved;
      if (leaved != 1) fail(k, &e, "channelLeave raised " + std::to_string(leaved) + " onChannelLeaved");
    }
  }

  void on_callback(size_t k, const Entry& e) {
    const Entry* call = call_of(e);
    const std::string& n = e.name;
    // Frames read together with the one that ended the session are still
    // dispatched (documented): what they raise comes in the same loop turn,
    // before any further call.
    if (phase_ == kIdle && !call && ended_ && e.at_ms == end_ms_) {
      if (n == "onChannelJoined" || n == "onChannelJoinFailed") ++join_results_;
      return;
    }
    const uint32_t code = e.n.empty() ? 0 : e.n[0];
    if (n == "onLoginSuccess") {
      if (phase_ != kAttempt) fail(k, &e, "success without a login attempt in progress");
      phase_ = kLive;
      reconnecting_n_ = 0;
      return;
    }
    if (n == "onLoginFailed") {
      if (call && call->name == "login") return;  // a login refused at the call
      if (phase_ != kAttempt) fail(k, &e, "failure without a login attempt in progress");
      phase_ = kIdle;
      ended_ = !call;
      end_ms_ = e.at_ms;
      joined_ = maybe_undone_ = false;
      rejoin_expected_ = false;
      rejoin_refused_ = false;
      return;
    }
    if (n == "onLogout") {
      if (phase_ != kLive) fail(k, &e, "onLogout without a logged-in session");
      phase_ = kIdle;
      ended_ = !call;
      end_ms_ = e.at_ms;
      if (joined_ && !maybe_undone_) fail(k, &e, "a session in a channel ended without onChannelLeaved");
      joined_ = maybe_undone_ = false;
      rejoin_expected_ = false;
      rejoin_refused_ = false;
      return;
    }
    if (live_only(n) && phase_ != kLive) {
      fail(k, &e, "raised outside a logged-in session");
      return;
    }
    if (n == "onReconnecting") {
      if (code != reconnecting_n_ + 1)
        fail(k, &e, "count should be " + std::to_string(reconnecting_n_ + 1));
      reconnecting_n_ = code;
    } else if (n == "onReconnected") {
      reconnecting_n_ = 0;
      // A member rejoins silently; only a refusal is heard of (300).
      rejoin_expected_ = joined_ && !maybe_undone_ && join_results_ == join_calls_;
      // A join under way takes the place of the rejoin.
      if (join_results_ != join_calls_) rejoin_refused_ = false;
    } else if (n == "onChannelJoined") {
      if (rejoin_expected_ && join_results_ == join_calls_) {
        fail(k, &e, "a rejoin raised onChannelJoined");
        rejoin_expected_ = false;
        return;
      }
      ++join_results_;
      rejoin_refused_ = false;
      maybe_undone_ = false;
      if (e.s.empty() || e.s[0] != last_join_) fail(k, &e, "not the channel joined last (\"" + last_join_ + "\")");
      joined_ = true;
    } else if (n == "onChannelJoinFailed") {
      if (rejoin_expected_ && join_results_ == join_calls_ && !e.n.empty() && e.n[0] == 300) {
        rejoin_expected_ = false;  // the refused rejoin of the channel we are in
        rejoin_refused_ = true;
        return;
      }
      ++join_results_;
      const uint32_t ecode = e.n.empty() ? 0 : e.n[0];
      // A time-out of a join of the channel named last may undo the membership
      // (when no later join of it is under way): from here on it is unknown.
      if (ecode == 301 && !e.s.empty() && e.s[0] == last_join_) maybe_undone_ = true;
      // While a login is under way the link may be up, and the server refuses.
      if (phase_ == kIdle && !call && ecode != 301)
        fail(k, &e, "only the join time-out may end a join outside a session");
    } else if (n == "onChannelLeaved") {
      const uint32_t ecode = e.n.empty() ? 0 : e.n[0];
      if (ecode == 602) {
        if (!call || call->name != "leave") fail(k, &e, "602 outside a channelLeave call");
        joined_ = maybe_undone_ = false;
        rejoin_expected_ = false;
        rejoin_refused_ = false;
      } else if (ecode == 603 || ecode == 604) {
        // The name is the channel asked for last, even a refused one.
        if (!joined_ || e.s.empty() || e.s[0] != last_join_)
          fail(k, &e, "the session was not in a channel named so (\"" + last_join_ + "\")");
        joined_ = maybe_undone_ = false;
        const Entry* next = next_callback(k);
        const bool ok = next && next->name == "onLogout" && !next->n.empty() &&
                        ((ecode == 603) == (next->n[0] == kLogoutByUser));
        if (!ok) fail(k, &e, "not followed by the matching onLogout");
        if (phase_ != kLive) fail(k, &e, "raised outside a logged-in session");
      } else if (ecode == 600) {
        if (phase_ != kLive) fail(k, &e, "raised outside a logged-in session");
      } else {
        fail(k, &e, "unknown leave code");
      }
    } else if (n == "onChannelQueryUserNumResult") {
      const uint32_t ecode = e.n.empty() ? 0 : e.n[0];
      if (phase_ == kIdle && ecode != 501 && !(ecode == 500 && call))
        fail(k, &e, "a query answer outside a logged-in session");
    } else if (n == "onInviteFailed") {
      const uint32_t ecode = e.n.size() > 1 ? e.n[1] : 0;
      if (phase_ != kLive && !call && ecode != 704)
        fail(k, &e, "only the invitation time-out may come outside a session");
    } else if (n == "onInviteEnd") {
      if (phase_ != kLive && !call) fail(k, &e, "raised outside a session and outside a call");
    } else if (n == "onMessageSent") {
      if (!call || !is_send(call->name) || call->s.size() < 2 || e.s.empty() ||
          call->s[1] != e.s[0])
        fail(k, &e, "not the answer of its own send call");
      else if (e.state != 5)
        fail(k, &e, "confirmed while the engine was not logged in");
    }
  }

  int i_;
  const EngineTrace& t_;
  std::vector<std::string>& out_;
  Phase phase_ = kIdle;
  uint32_t reconnecting_n_ = 0;
  std::string last_join_;
  bool joined_ = maybe_undone_ = false;  // a join was accepted in this session and not left since
  bool rejoin_expected_ = false;
  bool rejoin_refused_ = false;
  size_t silent_allowed_ = 0;
  bool maybe_undone_ = false;
  bool ended_ = false;  // the session ended by a frame and no call came since
  uint64_t end_ms_ = 0;  // a join time-out since may have ended the membership
  size_t join_calls_ = 0;
  size_t join_results_ = 0;
};

// Messages: confirmed ones reached the server unless their link went; the
// server got each at most once and in call order; receivers on a link that
// stayed up got each exactly once, in the order the server wrote them.
void check_messages(const Trace& t, std::vector<std::string>& out) {
  for (size_t x = 0; x < t.engines.size(); ++x) {
    const EngineTrace& et = t.engines[x];
    std::map<std::string, size_t> call_pos;  // id -> order of its send call
    std::map<std::string, uint32_t> confirmed;  // id -> connection number at confirmation
    size_t pos = 0;
    for (const Entry& e : et.entries) {
      if (e.type == Entry::kCall && is_send(e.name) && e.s.size() >= 2) call_pos[e.s[1]] = pos++;
      if (e.type == Entry::kCallback && e.name == "onMessageSent" && !e.s.empty())
        confirmed[e.s[0]] = e.conn_id;
    }
    std::map<std::string, size_t> got;
    size_t last_pos = 0;
    bool any = false;
    for (const ServerGot& g : t.server_got) {
      if (g.engine != static_cast<int>(x)) continue;
      if (++got[g.id] == 2) out.push_back("engine " + std::to_string(x) + ": message " + g.id + " reached the server twice");
      if (!confirmed.count(g.id))
        out.push_back("engine " + std::to_string(x) + ": message " + g.id + " reached the server without onMessageSent");
      auto cp = call_pos.find(g.id);
      if (cp != call_pos.end()) {
        if (any && cp->second < last_pos)
          out.push_back("engine " + std::to_string(x) + ": message " + g.id + " reached the server out of call order");
        last_pos = cp->second;
        any = true;
      }
    }
    // One connection delivers a prefix of what it took: a confirmed message
    // missing before one that arrived on the same link was lost.
    std::map<uint32_t, std::vector<std::string>> by_link;  // connection number -> ids in call order
    for (const Entry& e : et.entries)
      if (e.type == Entry::kCallback && e.name == "onMessageSent" && !e.s.empty())
        by_link[e.conn_id].push_back(e.s[0]);
    for (const auto& link : by_link) {
      size_t last_got = 0;
      bool any_got = false;
      for (size_t i = 0; i < link.second.size(); ++i)
        if (got.count(link.second[i])) last_got = i, any_got = true;
      for (size_t i = 0; any_got && i < last_got; ++i)
        if (!got.count(link.second[i]))
          out.push_back("engine " + std::to_string(x) + ": message " + link.second[i] +
                        " never reached the server though " + link.second[last_got] +
                        ", sent after it on the same link, did");
    }
    for (const auto& c : confirmed) {
      if (got.count(c.first)) continue;
      if (et.healed_logined && c.second == et.healed_conn_id)
        out.push_back("engine " + std::to_string(x) + ": message " + c.first +
                      " was confirmed on a link that stayed up and never reached the server");
    }
  }

  // Receivers.
  for (size_t y = 0; y < t.engines.size(); ++y) {
    const EngineTrace& et = t.engines[y];
    std::map<std::string, size_t> received;
    std::vector<std::string> order;
    for (const Entry& e : et.entries) {
      if (e.type != Entry::kCallback) continue;
      std::string id;
      if (e.name == "onMessageAppReceived" && !e.s.empty()) id = e.s[0];
      if (e.name == "onMessageInstantReceive" && e.s.size() > 1) id = e.s[1];
      if (e.name == "onMessageChannelReceive" && e.s.size() > 2) id = e.s[2];
      if (!tracked_id(id)) continue;  // push, chat and DTMF texts repeat
      if (++received[id] == 2) out.push_back("engine " + std::to_string(y) + ": message " + id + " received twice");
      if (received[id] == 1) order.push_back(id);
    }
    std::map<std::string, size_t> first_handed;  // id -> position of its first write to y
    std::map<std::string, int> sender;
    for (size_t h = 0; h < t.handed.size(); ++h) {
      const Handed& hd = t.handed[h];
      if (hd.to != static_cast<int>(y)) continue;
      first_handed.emplace(hd.id, h);
      sender.emplace(hd.id, hd.from);
      if (et.healed_logined && hd.conn == et.healed_server_conn && !received.count(hd.id))
        out.push_back("engine " + std::to_string(y) + ": message " + hd.id +
                      " was written to its link that stayed up and never received");
    }
    // The same prefix rule on the receiving links.
    std::map<uint64_t, std::vector<std::string>> by_conn;
    for (const Handed& hd : t.handed)
      if (hd.to == static_cast<int>(y)) by_conn[hd.conn].push_back(hd.id);
    for (const auto& link : by_conn) {
      size_t last_got = 0;
      bool any_got = false;
      for (size_t i = 0; i < link.second.size(); ++i)
        if (received.count(link.second[i])) last_got = i, any_got = true;
      for (size_t i = 0; any_got && i < last_got; ++i)
        if (!received.count(link.second[i]))
          out.push_back("engine " + std::to_string(y) + ": message " + link.second[i] +
                        " never received though " + link.second[last_got] +
                        ", written after it on the same link, was");
    }
    std::map<int, size_t> last;  // sender -> position of the last received
    for (const std::string& id : order) {
      auto fh = first_handed.find(id);
      if (fh == first_handed.end()) continue;
      const int from = sender[id];
      auto l = last.find(from);
      if (l != last.end() && fh->second < l->second)
        out.push_back("engine " + std::to_string(y) + ": message " + id + " received out of order");
      last[from] = fh->second;
    }
  }
}

}  // namespace

std::vector<std::string> check(const Trace& t) {
  std::vector<std::string> out = t.notes;
  for (size_t i = 0; i < t.engines.size(); ++i) {
    EngineCheck(static_cast<int>(i), t.engines[i], out).run();
    if (t.engines[i].leftover_joins || t.engines[i].leftover_queries)
      out.push_back("engine " + std::to_string(i) + ": " +
                    std::to_string(t.engines[i].leftover_joins) + " joins and " +
                    std::to_string(t.engines[i].leftover_queries) +
                    " queries still waiting after their time-outs");
    if (t.engines[i].max_report_queue > t.report_queue_max)
      out.push_back("engine " + std::to_string(i) + ": report queue reached " +
                    std::to_string(t.engines[i].max_report_queue));
  }
  check_messages(t, out);
  for (const JoinSeen& j : t.joins_seen) {
    if (j.engine < 0 || static_cast<size_t>(j.engine) >= t.engines.size()) continue;
    const auto& epochs = t.engines[static_cast<size_t>(j.engine)].joined_gids;
    auto it = epochs.find(j.epoch);
    if (it == epochs.end() || !it->second.count(j.gid))
      out.push_back("engine " + std::to_string(j.engine) + ": the server got a join of gid " +
                    std::to_string(j.gid) + " that session " + std::to_string(j.epoch) +
                    " never asked for");
  }
  if (t.max_datagram > t.datagram_max)
    out.push_back("a report datagram of " + std::to_string(t.max_datagram) + " bytes");
  return out;
}

}  // namespace zelto_chaos
