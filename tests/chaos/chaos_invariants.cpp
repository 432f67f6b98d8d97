// The invariant checker of the chaos runs.
#include <algorithm>
#include <set>
#include <sstream>

#include "chaos_schedule.h"
#include "chaos_trace.h"

namespace zelto_chaos {

namespace {

constexpr uint32_t kStateClosed = 0;
constexpr uint32_t kLogoutByUser = 101;
// zeltosdk_c.h's results of stop and of operations after it.
constexpr int kStopOk = 0;
constexpr int kNoClient = 904;
constexpr int kStopPending = 907;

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
      if (stop_.made && k > stop_.entry && es[k].seq > stop_.returned_seq) {
        if (!stop_ended_) end_by_stop();
        if (es[k].type == Entry::kCallback) {
          fail(k, &es[k], std::string("raised after stop (") + stop_how_name(stop_.how) +
                              ") had returned");
          continue;
        }
      }
      if (k == t_.healed_entry) check_rejoined(k);
      if (login_call_ >= 0 && es[k].call != login_call_) end_login_call(k, &es[k]);
      if (es[k].type == Entry::kCall)
        on_call(k, es[k]);
      else
        on_callback(k, es[k]);
    }
    if (es.size() == t_.healed_entry) check_rejoined(es.size());
    if (stop_.made && !stop_ended_) end_by_stop();
    if (stop_.made) check_stop();
    if (login_call_ >= 0) end_login_call(es.size(), nullptr);
    if (phase_ != kIdle) fail(es.size(), nullptr, "a session or login attempt never ended");
    if (join_results_ != join_calls_) {
      std::ostringstream os;
      os << join_calls_ << " channelJoin calls ended in " << join_results_
         << " onChannelJoined/onChannelJoinFailed";
      fail(es.size(), nullptr, os.str());
    }
  }

 private:
  enum Phase { kIdle, kAttempt, kLive };
  struct PendingJoin {
    std::string channel;
    uint32_t epoch;
  };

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

  void new_session() {
    reconnecting_n_ = 0;
    members_.clear();
    rejoined_.clear();
  }

  // Once stop has returned, nothing more is heard of the client: what was
  // still open (a session, an attempt, joins) ended with it.
  void end_by_stop() {
    stop_ended_ = true;
    login_call_ = -1;
    phase_ = kIdle;
    ended_ = false;
    join_results_ += pending_.size();
    pending_.clear();
    new_session();
  }

  // Whether a stop made inside a callback after entry k cut off what k
  // would still have raised (the entries up to next, SIZE_MAX: none came).
  bool cut_by_stop(size_t k, size_t next) const {
    return stop_.made && stop_.how == 1 && stop_.entry > k && stop_.entry < next;
  }

  // What stop returned: 0 once the client had closed everything (its loop
  // included); inside a callback pending first, then 0 when asked again;
  // operations after it are refused.
  void check_stop() {
    const Entry& e = t_.entries[stop_.entry];
    const std::string how = std::string("stop (") + stop_how_name(stop_.how) + ")";
    const std::string open = stop_.left_open.empty() ? "" : " (open then: " + stop_.left_open + ")";
    if (stop_.how == 1 && stop_.first_status != kStopPending)
      fail(stop_.entry, &e, how + " returned " + std::to_string(stop_.first_status) +
                                " inside the callback, not ZELTOSDK_STOP_PENDING");
    if (stop_.how != 1 && stop_.first_status != kStopOk)
      fail(stop_.entry, &e, how + " returned " + std::to_string(stop_.first_status) +
                                ", not 0: the client did not close every handle in time" + open);
    if (stop_.how == 1 && stop_.first_status == kStopPending && stop_.final_status != kStopOk)
      fail(stop_.entry, &e, how + " asked again once the callback was over returned " +
                                std::to_string(stop_.final_status) +
                                ", not 0: the client did not close every handle in time" + open);
    if (stop_.op_after != kNoClient)
      fail(stop_.entry, &e, "an operation after " + how + " had returned gave " +
                                std::to_string(stop_.op_after) + ", not ZELTOSDK_ERR_NO_CLIENT");
  }

  // A login during a session ends that session inside the call (as logout
  // would); the new attempt starts once the call's callbacks are over.
  void end_login_call(size_t k, const Entry* e) {
    login_call_ = -1;
    if (phase_ != kIdle) fail(k, e, "a login during a session did not end that session first");
    phase_ = kAttempt;
    new_session();
  }

  // Every channel joined and not left is a member of the healed link at the server.
  void check_rejoined(size_t k) {
    if (!t_.healed_logined || phase_ != kLive) return;
    for (const std::string& ch : members_)
      if (!t_.healed_groups.count(ch))
        out_.push_back("engine " + std::to_string(i_) + " after the faults healed (entry " +
                       std::to_string(k) + "): channel \"" + ch +
                       "\" joined but neither rejoined nor reported left");
  }

  // The oldest join of channel still waiting (of this session when current), or end.
  std::vector<PendingJoin>::iterator pending_of(const std::string& channel, bool current) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->channel == channel && (!current || it->epoch == epoch_)) return it;
    return pending_.end();
  }

  void on_call(size_t k, const Entry& e) {
    ended_ = false;
    if (e.name == "login") {
      ++epoch_;
      if (e.state == kStateClosed) {
        if (phase_ != kIdle) fail(k, &e, "the engine was closed while a session was still open");
        phase_ = kAttempt;
        new_session();
      } else {
        login_call_ = static_cast<int>(k);
      }
    } else if (e.name == "join") {
      ++join_calls_;
      pending_.push_back(PendingJoin{e.s.empty() ? std::string() : e.s[0], epoch_});
    } else if (e.name == "leave") {
      size_t leaved = 0;
      size_t j = k + 1;
      for (; j < t_.entries.size() && t_.entries[j].call == static_cast<int>(k); ++j)
        if (t_.entries[j].name == "onChannelLeaved") ++leaved;
      if (leaved != 1 && !(leaved == 0 && cut_by_stop(k, j)))
        fail(k, &e, "channelLeave raised " + std::to_string(leaved) + " onChannelLeaved");
    }
  }

  void on_join_result(size_t k, const Entry& e) {
    const std::string ch = e.s.empty() ? std::string() : e.s[0];
    const uint32_t ecode = e.n.empty() ? 0 : e.n[0];
    if (e.name == "onChannelJoined") {
      auto p = pending_of(ch, true);
      if (p == pending_.end()) {
        fail(k, &e, "no join of this channel waits in this session (a rejoin is silent)");
        return;
      }
      pending_.erase(p);
      ++join_results_;
      members_.insert(ch);
      return;
    }
    if (ecode == 300) {
      auto p = pending_of(ch, true);
      if (p != pending_.end()) {
        pending_.erase(p);
        ++join_results_;
      } else if (rejoined_.erase(ch) == 0) {
        fail(k, &e, "a refusal with no join or rejoin of this channel waiting");
      }
      members_.erase(ch);  // the leave before the join took the user out
      return;
    }
    auto p = pending_of(ch, false);
    if (p == pending_.end()) {
      fail(k, &e, "a join failure with no join of this channel waiting");
      return;
    }
    const bool current = p->epoch == epoch_;
    pending_.erase(p);
    ++join_results_;
    if (ecode == 301) {
      // Undone unless another join of it still waits.
      if (current && pending_of(ch, false) == pending_.end()) members_.erase(ch);
    } else if (ecode == 901) {
      const Entry* call = call_of(e);
      if (!call || call->name != "join" || phase_ != kIdle)
        fail(k, &e, "901 only at the call, with no session");
    } else {
      fail(k, &e, "unknown join failure code");
    }
  }

  void on_callback(size_t k, const Entry& e) {
    const Entry* call = call_of(e);
    const std::string& n = e.name;
    // Frames read together with the one that ended the session are still
    // dispatched (documented): what they raise comes in the same loop turn,
    // before any further call.
    if (phase_ == kIdle && !call && ended_ && e.at_ms == end_ms_) {
      if (n == "onChannelJoined" || n == "onChannelJoinFailed") {
        auto p = pending_of(e.s.empty() ? std::string() : e.s[0], false);
        if (p != pending_.end()) {
          pending_.erase(p);
          ++join_results_;
        }
      }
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
      if (call && call->name == "login" && call->state == kStateClosed) return;  // refused at the call
      if (phase_ != kAttempt) fail(k, &e, "failure without a login attempt in progress");
      phase_ = kIdle;
      ended_ = !call;
      end_ms_ = e.at_ms;
      new_session();
      return;
    }
    if (n == "onLogout") {
      if (phase_ != kLive) fail(k, &e, "onLogout without a logged-in session");
      phase_ = kIdle;
      ended_ = !call;
      end_ms_ = e.at_ms;
      for (const std::string& ch : members_)
        fail(k, &e, "the session ended without onChannelLeaved for \"" + ch + "\"");
      new_session();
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
      // Members are rejoined silently; only a refusal is heard of (300).
      rejoined_ = members_;
    } else if (n == "onChannelJoined" || n == "onChannelJoinFailed") {
      on_join_result(k, e);
    } else if (n == "onChannelLeaved") {
      const uint32_t ecode = e.n.empty() ? 0 : e.n[0];
      const std::string ch = e.s.empty() ? std::string() : e.s[0];
      if (ecode == 602) {
        if (!call || call->name != "leave") fail(k, &e, "602 outside a channelLeave call");
        members_.erase(ch);
        rejoined_.erase(ch);
        // It also ends the joins of that channel still waiting in this session.
        if (phase_ != kIdle) {
          for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->channel == ch && it->epoch == epoch_) {
              it = pending_.erase(it);
              ++join_results_;
            } else {
              ++it;
            }
          }
        }
      } else if (ecode == 603 || ecode == 604) {
        if (members_.erase(ch) == 0) fail(k, &e, "the session was not in a channel named so");
        rejoined_.erase(ch);
        // The channels one after the other, then the matching onLogout.
        const Entry* next = next_callback(k);
        while (next && next->name == "onChannelLeaved" && !next->n.empty() && next->n[0] == ecode)
          next = next_callback(static_cast<size_t>(next - t_.entries.data()));
        const bool ok = next && next->name == "onLogout" && !next->n.empty() &&
                        ((ecode == 603) == (next->n[0] == kLogoutByUser));
        const size_t next_at = next ? static_cast<size_t>(next - t_.entries.data()) : SIZE_MAX;
        if (!ok && !cut_by_stop(k, next_at)) fail(k, &e, "not followed by the matching onLogout");
        if (phase_ != kLive) fail(k, &e, "raised outside a logged-in session");
      } else if (ecode == 600) {
        if (phase_ != kLive) fail(k, &e, "raised outside a logged-in session");
      } else {
        fail(k, &e, "unknown leave code");
      }
    } else if (n == "onChannelQueryUserNumResult") {
      const uint32_t ecode = e.n.empty() ? 0 : e.n[0];
      if (ecode == 901) {
        if (!call || call->name != "query" || phase_ != kIdle)
          fail(k, &e, "901 only at the call, with no session");
      } else if (phase_ == kIdle && ecode != 501 && !(ecode == 500 && call)) {
        fail(k, &e, "a query answer outside a logged-in session");
      }
    } else if (n == "onInviteFailed") {
      const uint32_t ecode = e.n.size() > 1 ? e.n[1] : 0;
      if (phase_ != kLive && !call && ecode != 704)
        fail(k, &e, "only the invitation time-out may come outside a session");
    } else if (n == "onInviteEnd") {
      if (phase_ != kLive && !call) fail(k, &e, "raised outside a session and outside a call");
    } else if (n == "onMessageSent") {
      // The clients are of the C interface, which confirms push, chat and
      // DTMF messages too.
      const bool own =
          call && !e.s.empty() &&
          ((is_send(call->name) && call->s.size() >= 2 && call->s[1] == e.s[0]) ||
           (call->name == "send_other" && !call->s.empty() && call->s[0] == e.s[0]));
      if (!own) fail(k, &e, "not the answer of its own send call");
      else if (e.state != 5)
        fail(k, &e, "confirmed while the engine was not logged in");
    }
  }

  int i_;
  const EngineTrace& t_;
  std::vector<std::string>& out_;
  const StopRecord& stop_ = t_.stop;
  bool stop_ended_ = false;
  Phase phase_ = kIdle;
  uint32_t reconnecting_n_ = 0;
  uint32_t epoch_ = 0;     // login calls so far
  int login_call_ = -1;    // a login call made during a session, whose callbacks are under way
  std::set<std::string> members_;   // joined in this session and not left since
  std::set<std::string> rejoined_;  // members at the last onReconnected (their rejoin may be refused)
  std::vector<PendingJoin> pending_;  // join calls not ended yet, oldest first
  bool ended_ = false;  // the session ended by a frame and no call came since
  uint64_t end_ms_ = 0;
  size_t join_calls_ = 0;
  size_t join_results_ = 0;
};

// Messages: confirmed ones reached the server unless their link went; the
// server got each at most once and in call order; receivers on a link that
// stayed up got each exactly once, in the order the server wrote them.
// Push, chat and DTMF messages are confirmed too (the C interface), but the
// server does not record them by id: the delivery rules judge the others.
void check_messages(const Trace& t, std::vector<std::string>& out) {
  for (size_t x = 0; x < t.engines.size(); ++x) {
    const EngineTrace& et = t.engines[x];
    std::map<std::string, size_t> call_pos;  // id -> order of its send call
    std::map<std::string, uint32_t> confirmed;  // id -> connection number at confirmation
    size_t pos = 0;
    for (const Entry& e : et.entries) {
      if (e.type == Entry::kCall && is_send(e.name) && e.s.size() >= 2) call_pos[e.s[1]] = pos++;
      if (e.type == Entry::kCallback && e.name == "onMessageSent" && !e.s.empty() &&
          tracked_id(e.s[0]))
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
    // missing before one that arrived on the same link was lost. What the
    // kernel had not taken when the link went is carried to the next link
    // and arrives there after the relogin: those form a second run, after
    // everything the link itself delivered and with no gap of their own.
    std::map<std::string, uint64_t> got_on;  // id -> server connection of its first arrival
    for (const ServerGot& g : t.server_got)
      if (g.engine == static_cast<int>(x)) got_on.emplace(g.id, g.conn);
    std::map<uint32_t, std::vector<std::string>> by_link;  // connection number -> ids in call order
    for (const Entry& e : et.entries)
      if (e.type == Entry::kCallback && e.name == "onMessageSent" && !e.s.empty() &&
          tracked_id(e.s[0]))
        by_link[e.conn_id].push_back(e.s[0]);
    for (const auto& link : by_link) {
      const std::vector<std::string>& ids = link.second;
      bool any_got = false;
      uint64_t own = 0;  // the server connection of the link's first delivered message
      for (const auto& id : ids) {
        auto g = got_on.find(id);
        if (g == got_on.end()) continue;
        if (!any_got || g->second < own) own = g->second;
        any_got = true;
      }
      if (!any_got) continue;
      // The link's own server connection when known: then a link that lost
      // all it had in flight, and carried the rest, has no own run at all
      // (the smallest connection would take the carried run for its own).
      const auto known = et.link_server_conn.find(link.first);
      if (known != et.link_server_conn.end() && known->second != 0) own = known->second;
      // Each run (the link's own, then what was carried) has no gap inside.
      auto check_run = [&](bool carried) {
        bool started = false;
        size_t first = 0, last = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
          auto g = got_on.find(ids[i]);
          if (g == got_on.end() || (g->second != own) == !carried) continue;
          if (!started) first = i;
          started = true;
          last = i;
        }
        if (!started) return;
        for (size_t i = carried ? first : 0; i < last; ++i) {
          auto g = got_on.find(ids[i]);
          if (g == got_on.end())
            out.push_back("engine " + std::to_string(x) + ": message " + ids[i] +
                          " never reached the server though " + ids[last] +
                          ", sent after it on the same link, did");
          else if (carried && g->second == own)
            out.push_back("engine " + std::to_string(x) + ": message " + ids[i] +
                          " arrived on its own link after " + ids[first] +
                          ", sent before it, was carried to the next");
        }
      };
      check_run(false);
      check_run(true);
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

// Every send made before its engine's stop has exactly one outcome:
// onMessageSent or onMessageFailed, for its id.
void check_send_outcomes(const Trace& t, std::vector<std::string>& out) {
  for (size_t x = 0; x < t.engines.size(); ++x) {
    const EngineTrace& et = t.engines[x];
    const size_t stop_at = et.stop.made ? et.stop.entry : SIZE_MAX;
    std::map<std::string, int> outcomes;  // id -> outcomes seen
    std::vector<std::pair<size_t, std::string>> sends;  // entry index, id
    for (size_t k = 0; k < et.entries.size(); ++k) {
      const Entry& e = et.entries[k];
      if (e.type == Entry::kCall && k < stop_at) {
        if (is_send(e.name) && e.s.size() >= 2) sends.emplace_back(k, e.s[1]);
        if (e.name == "send_other" && !e.s.empty()) sends.emplace_back(k, e.s[0]);
      }
      if (e.type == Entry::kCallback && (e.name == "onMessageSent" || e.name == "onMessageFailed") &&
          !e.s.empty())
        ++outcomes[e.s[0]];
    }
    for (const auto& send : sends) {
      const int n = outcomes.count(send.second) ? outcomes[send.second] : 0;
      if (n != 1)
        out.push_back("engine " + std::to_string(x) + ": send " + send.second + " (#" +
                      std::to_string(send.first) + ") got " + std::to_string(n) +
                      " outcomes, not exactly one");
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
  check_send_outcomes(t, out);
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
  // Every client stopped and freed: the attachments' handles are gone too.
  if (t.run_loop_close != 0) {
    std::string open;
    for (const auto& h : t.run_loop_open) open += (open.empty() ? "" : ", ") + h;
    out.push_back("the run's loop did not close after every stop (uv_loop_close " +
                  std::to_string(t.run_loop_close) + "), still open: " + open);
  }
  return out;
}

}  // namespace zelto_chaos
