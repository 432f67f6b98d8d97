// The web view's model of the server: events, clients, channels and reports kept as
// they happen, and their JSON for the monitoring API.
#include "devserver/monitor/monitor.h"

#include <uv.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "accountserver/json_object.h"
#include "devserver/event_text.h"
#include "protocol/link_packets.h"
#include "zeltosdk/zeltosdk_version.h"

namespace zelto_monitor {

namespace wire = zeltosessionsdk;
using nlohmann::json;

namespace {
// Wall-clock time, so that it can be shown as a date. It can step backwards when the system clock
// is set, which differences between two values must allow for.
uint64_t unix_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// "2027-01-02T18:50:09.123Z".
std::string iso_time(uint64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // gmtime_r breaks the time down in UTC, as the trailing Z promises. The milliseconds cut off by
  // the division come back as three digits: 1500 gives "1970-01-01T00:00:01.500Z".
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof(out), "%s.%03uZ", buf, static_cast<unsigned>(ms % 1000));
  return out;
}

// "a.b.c.d" from the number a client sends (see zeltosdk_version.h).
std::string version_text(uint32_t v) {
  if (v < 1000000000u) return v ? std::to_string(v) : "";
  v -= 1000000000u;
  return std::to_string(v / 1000000) + "." + std::to_string(v / 100000 % 10) + "." +
         std::to_string(v / 1000 % 100) + "." + std::to_string(v % 1000);
}

// The summary events whose "_e" is a duration worth plotting.
bool timed(const std::string& name) {
  return name == "login" || name == "reconnect" || name == "getuid";
}
}  // namespace

// Registers itself as the server's observer once its fields are set up, so the server must outlive
// the monitor; the destructor takes the registration back.
Monitor::Monitor(zelto_devserver::DevServer& server, MonitorLimits limits)
    : server_(server), limits_(limits), started_ms_(unix_ms()) {
  server_.set_observer(this);
}

Monitor::~Monitor() { server_.set_observer(nullptr); }

// The values ClientQuery::sort may take. Each must be a field of client_json, except "idle", which
// clients_json maps to "idle_ms"; a key without a field would make its sort throw.
const std::vector<std::string>& client_sort_keys() {
  static const std::vector<std::string> keys = {
      "conn", "account", "uid", "since", "idle", "bytes_in", "bytes_out", "frames_in", "frames_out",
      "pending"};
  return keys;
}

void Monitor::set_address(const std::string& service, const std::string& address) {
  addresses_[service] = address;
}

// The common end of the observer callbacks: stamps the event, counts its kind and stores it.
// Numbers go on rising when old events are dropped, so a reader can ask for what came after the
// last one it saw. on_event gets the stored event, so the history limit must be at least 1.
void Monitor::add(MonitorEvent e) {
  e.seq = next_seq_++;
  e.t_ms = unix_ms();
  ++kinds_[e.kind];
  events_.push_back(std::move(e));
  while (events_.size() > limits_.events) events_.pop_front();
  if (on_event) on_event(events_.back());
}

void Monitor::name_channel(uint32_t gid, const std::string& name) {
  if (gid == 0 || name.empty()) return;
  // A full table takes no new channels, but one already in it can still be renamed.
  if (!channel_names_.count(gid) && channel_names_.size() >= limits_.channel_names) return;
  channel_names_[gid] = summary(name, 120);
}

// Frames and bytes are counted for whatever arrives, before it is known whether the frame makes an
// event. Traffic totals can therefore grow without a new line in the history.
void Monitor::on_frame(const zelto_linkserver::Connection& from,
                       const zelto_linkserver::Frame& frame, const std::string& line) {
  ++frames_;
  bytes_in_ += frame.bytes.size();
  ConnExtra& x = conns_[from.id];
  // Until a login the connection counts from its first frame; on_login then overwrites this with
  // the login time.
  if (x.since_ms == 0) x.since_ms = unix_ms();
  x.last_frame_ms = unix_ms();
  if (frame.uri == wire::PUserLogin::uri) {
    wire::PUserLogin p;
    frame.decode(p);
    x.sdk_version = p.sdkVersion;
  }
  if (frame.uri == wire::PPlus::uri) {
    wire::PPlus p;
    frame.decode(p);
    x.last_ping_ms = unix_ms();
    // Set anew by each such frame, so any other stamps value clears the flag again.
    x.background = p.stamps == wire::PPlus::kBackground;
  }
  auto& link = server_.link();
  // The callback lets the event name an addressee by account. It returns an empty text when no
  // connection has that uid.
  MonitorEvent e = event_of_frame(from, frame, [&link](uint32_t uid) {
    zelto_linkserver::Connection* c = link.find_by_uid(uid);
    return c ? c->account : std::string();
  });
  if (e.kind.empty()) return;
  if (e.kind == "join") {
    gids_.insert(e.gid);
    // Forget channels that emptied once there are many.
    if (gids_.size() > limits_.channel_names) {
      // The channel being joined is kept even if it has no members at this moment. Channels with
      // members stay too, so the set can remain above the limit.
      for (auto it = gids_.begin(); it != gids_.end();)
        it = server_.features().member_count(*it) == 0 && *it != e.gid ? gids_.erase(it) : ++it;
    }
  }
  if (e.kind == "channel") name_channel(e.gid, e.channel);
  // The count check comes first because operator[] would insert an empty name for an unknown
  // channel.
  if (e.channel.empty() && channel_names_.count(e.gid)) e.channel = channel_names_[e.gid];
  // Must come before add(), since it may mark the event as dropped, and add() stores the event and
  // passes it on.
  count_message(from, e);
  e.line = line;
  add(std::move(e));
}

// Messages by kind as they came in, and the copies the server passes on for
// them (a channel message goes to every other member, a relay to its
// addressee when online, an application message back to its sender).
void Monitor::count_message(const zelto_linkserver::Connection& from, MonitorEvent& e) {
  static const std::set<std::string> kinds = {"channel", "instant", "invite", "p2p",
                                              "app",     "chat",    "push"};
  if (!kinds.count(e.kind)) return;
  ++messages_in_[e.kind];
  if (!from.logged_in) return;  // dropped unanswered
  uint64_t copies = 0;
  if (e.kind == "channel") {
    const auto members = server_.features().members(e.gid);
    // The copies count only if the sender is itself a member: with five members including the
    // sender it is 4, and from an outsider it stays 0.
    for (const auto& m : members)
      if (m.conn == from.id) copies = members.size() - 1;
  } else if (e.kind == "app" || e.kind == "chat") {
    copies = 1;
  } else if (e.kind != "push") {
    // A relay by account name reaches nobody when that account is not online.
    if (!e.dropped && e.to.rfind("uid ", 0) != 0 && !server_.link().find_by_account(e.to))
      e.dropped = true;
    copies = e.dropped ? 0 : 1;
  }
  // Adding 0 still creates the entry, so a push or a dropped relay shows its kind with a zero in
  // the outgoing counts.
  messages_out_[e.kind] += copies;
}

void Monitor::on_login(const zelto_linkserver::Connection& c, const std::string& line) {
  conns_[c.id].since_ms = unix_ms();
  MonitorEvent e;
  e.kind = "login";
  e.from = zelto_devserver::who(c);
  e.text = "uid " + std::to_string(c.uid);
  e.line = line;
  add(std::move(e));
}

void Monitor::on_close(const zelto_linkserver::Connection& c, const std::string& line) {
  // Moves the connection's bytes into a running total. server_json adds the open connections to
  // it, so the sum does not fall when one closes.
  closed_bytes_out_ += c.bytes_out;
  const uint64_t now = unix_ms();
  // Taken before conns_.erase below, because client_json reads the times and version kept there.
  // The empty map leaves the channel list empty, and the fields that differ for a closed client
  // are then overwritten.
  json j = client_json(c, now, {});
  j["state"] = "closed";
  j["closed"] = now;
  j["reason"] = c.close_reason.empty() ? "closed by the client" : c.close_reason;
  j["pending"] = 0;
  closed_.push_back(std::move(j));
  ++closed_total_;
  while (closed_.size() > limits_.closed) closed_.pop_front();
  conns_.erase(c.id);
  MonitorEvent e;
  e.kind = "closed";
  e.from = zelto_devserver::who(c);
  e.line = line;
  add(std::move(e));
}

void Monitor::on_account_request(const std::string&, const std::string&, const std::string& body,
                                 uint32_t uid, const std::string& line) {
  MonitorEvent e;
  e.kind = "account";
  std::map<std::string, std::string> m;
  // A uid of 0 or a body that is not a flat object is logged as "not a lookup". Keys absent from
  // the body read as empty texts through operator[].
  if (uid != 0 && zelto_accountserver::parse_flat_object(body, &m)) {
    e.from = summary(m["account"], 120);
    e.text = "uid " + std::to_string(uid);
    if (vid_of_.size() < limits_.senders || vid_of_.count(e.from))
      vid_of_[e.from] = summary(m["vkey"], 120);
  } else {
    e.text = "not a lookup";
  }
  e.line = line;
  add(std::move(e));
}

void Monitor::on_report(const zelto_reportserver::ReportDatagram& d, const std::string& line) {
  ++report_datagrams_;
  report_bytes_ += d.bytes.size();
  MonitorEvent e;
  e.kind = "report";
  e.line = line;
  e.from = d.sender_ip + ":" + std::to_string(d.sender_port);
  // A malformed datagram is in the datagram, byte and malformed totals and gets an event, but it
  // does not touch the senders, names or durations.
  if (!d.valid) {
    ++report_malformed_;
    e.text = "malformed: " + d.error;
    add(std::move(e));
    return;
  }
  // A sender is known by the account its events name; an address that
  // sent before it said so is merged into the account once it does.
  std::string account;
  for (const auto& ev : d.events)
    if (account.empty()) account = ev.text("account");
  const std::string unknown = "unknown sender " + e.from;
  if (!account.empty()) {
    account = summary(account, 120);
    // Remembers which account uses this address and port, so that a later batch without an account
    // is still credited to it.
    if (account_at_.size() < limits_.senders || account_at_.count(e.from))
      account_at_[e.from] = account;
    auto early = senders_.find(unknown);
    if (early != senders_.end()) {
      // Adds the counts gathered under the address: 2 batches and 5 events there raise the account
      // by 2 and 5. The present batch is added further down, which also sets last_ms.
      Sender& s = senders_[account];
      s.batches += early->second.batches;
      s.events += early->second.events;
      senders_.erase(unknown);
    }
  } else if (account_at_.count(e.from)) {
    account = account_at_[e.from];
  }
  e.from = account.empty() ? unknown : account;
  e.batch = d.batch;
  const uint64_t now = unix_ms();
  // With the table full a new sender gets no entry, yet its events still count by name below.
  if (senders_.count(e.from) || senders_.size() < limits_.senders) {
    Sender& s = senders_[e.from];
    ++s.batches;
    s.events += d.events.size();
    s.last_ms = now;
  }
  // Rounds down to the whole second: 1700000000123 becomes 1700000000000. Seconds without a valid
  // report get no bucket, so the limit counts buckets and not elapsed time.
  const uint64_t second = now / 1000 * 1000;
  if (per_second_.empty() || per_second_.back().first != second) per_second_.push_back({second, {}});
  while (per_second_.size() > limits_.seconds) per_second_.pop_front();
  for (const auto& ev : d.events) {
    std::string name = ev.text("_n");
    if (name.empty()) name = "?";
    // Senders choose the event names, so the table is bounded: once full, a name not in it counts
    // as "(other)".
    if (!names_.count(name) && names_.size() >= limits_.names) name = "(other)";
    name = summary(name, 60);
    ++names_[name];
    auto& bucket = per_second_.back().second;
    // The bucket has a bound of its own. A name that does not fit is missing from this second's
    // counts but is still in names_.
    if (bucket.count(name) || bucket.size() < limits_.names) ++bucket[name];
    e.names.push_back(name);
    if (timed(name) && ev.has("_e")) {
      durations_.push_back({now, name, e.from, ev.number("_e"), ev.number("_r") == 1});
      while (durations_.size() > limits_.durations) durations_.pop_front();
    }
    // Reports also teach channel names, which then label the channel in later events and in the
    // client and channel lists.
    if (name == "u_c_join") name_channel(static_cast<uint32_t>(ev.number("cID")), ev.text("cName"));
  }
  e.text = "batch " + std::to_string(d.batch) + ": " + std::to_string(d.events.size()) +
           (d.events.size() == 1 ? " event" : " events");
  add(std::move(e));
}

json Monitor::server_json() const {
  auto& link = server_.link();
  uint64_t out = closed_bytes_out_;
  // Starts from the closed connections' total and adds what the open ones have sent so far.
  for (auto id : link.connection_ids())
    if (auto* c = link.connection(id)) out += c->bytes_out;
  const uint64_t now = unix_ms();
  size_t rss = 0;
  uv_resident_set_memory(&rss);
  uv_rusage_t ru{};
  uv_getrusage(&ru);
  auto ms_of = [](const uv_timeval_t& t) {
    // Whole milliseconds, the rest cut off: 2 s and 345678 us give 2345.
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_usec) / 1000;
  };
  // The counts by kind run since the start, while "kept" is what the bounded history still holds.
  // "last_seq" is the number of the newest event, fit to pass to events_json as since.
  return json{{"version", ZELTOSDK_VERSION_STRING},
              {"uptime_s", (now - started_ms_) / 1000},
              {"started", started_ms_},
              {"now", now},
              {"start_iso", iso_time(started_ms_)},
              {"now_iso", iso_time(now)},
              {"rss_bytes", rss},
              {"cpu_ms", {{"user", ms_of(ru.ru_utime)}, {"system", ms_of(ru.ru_stime)}}},
              {"messages", {{"in", messages_in_}, {"out", messages_out_}}},
              {"senders_held_back", link.senders_held_back()},
              {"addresses", addresses_},
              {"connections", {{"open", link.open_connections()},
                               {"accepted", link.accepted_connections()},
                               {"refused", link.refused_connections()}}},
              {"slow_consumers", link.slow_consumers()},
              {"closed_connections", {{"total", closed_total_}, {"kept", closed_.size()},
                                      {"limit", limits_.closed}}},
              {"frames", frames_},
              {"bytes", {{"in", bytes_in_}, {"out", out}}},
              {"reports", {{"datagrams", report_datagrams_},
                           {"bytes", report_bytes_},
                           {"malformed", report_malformed_}}},
              {"events", kinds_},
              {"history", {{"kept", events_.size()}, {"limit", limits_.events},
                           {"last_seq", next_seq_ - 1}}}};
}

// The caller supplies the time and the channel map, so a whole list is measured against one moment
// and the map is built once instead of per client.
json Monitor::client_json(
    const zelto_linkserver::Connection& c, uint64_t now,
    const std::map<zelto_linkserver::ConnId, std::vector<std::string>>& channels) const {
  auto x = conns_.find(c.id);
  auto vid = vid_of_.find(c.account);
  // A connection that has neither sent a frame nor logged in has no entry yet and is shown with
  // the defaults.
  const ConnExtra extra = x == conns_.end() ? ConnExtra{} : x->second;
  auto ch = channels.find(c.id);
  // The min keeps the unsigned subtraction from wrapping if the clock was set back: with now 1000
  // and a last frame at 1200 the idle time is 0, with now 5000 it is 3800.
  json j = {{"conn", c.id},
            {"state", "open"},
            {"account", c.account},
            {"uid", c.uid},
            {"vid", vid == vid_of_.end() ? "" : vid->second},
            {"peer", c.peer_ip + ":" + std::to_string(c.peer_port)},
            {"logged_in", c.logged_in},
            {"since", extra.since_ms},
            {"idle_ms", extra.last_frame_ms ? now - std::min(now, extra.last_frame_ms) : 0},
            {"bytes_in", c.bytes_in},
            {"bytes_out", c.bytes_out},
            {"frames_in", c.frames_in},
            {"frames_out", c.frames_out},
            {"pending", server_.link().queued_bytes(c.id)},
            {"rtt_us", nullptr},
            {"client_version", version_text(extra.sdk_version)},
            {"device_id", summary(c.deviceId, 120)},
            {"channels", ch == channels.end() ? json::array() : json(ch->second)},
            {"last_ping", nullptr},
            {"background", extra.background}};
  // A ping time or round trip of 0 means none is known and stays null, so a reader does not take
  // it for a measurement.
  if (extra.last_ping_ms) j["last_ping"] = extra.last_ping_ms;
  if (const uint32_t rtt = server_.link().round_trip_us(c.id)) j["rtt_us"] = rtt;
  return j;
}

json Monitor::clients_json(const ClientQuery& q) const {
  auto& link = server_.link();
  const uint64_t now = unix_ms();
  // The channels of each connection, by name where known.
  std::map<zelto_linkserver::ConnId, std::vector<std::string>> channels;
  // Turns the member lists round, from channel to connections into connection to channel labels,
  // as client_json looks them up by connection.
  for (uint32_t gid : gids_) {
    auto name = channel_names_.find(gid);
    const std::string label = name == channel_names_.end() ? "gid " + std::to_string(gid)
                                                           : name->second;
    for (const auto& m : server_.features().members(gid)) channels[m.conn].push_back(label);
  }
  std::vector<json> all;
  if (q.state != ClientQuery::State::kClosed)
    for (auto id : link.connection_ids())
      if (const zelto_linkserver::Connection* c = link.connection(id))
        all.push_back(client_json(*c, now, channels));
  if (q.state != ClientQuery::State::kOpen)
    for (auto it = closed_.rbegin(); it != closed_.rend(); ++it) all.push_back(*it);
  // Texts and times ascending; counts (and idle time) largest first; ties by conn.
  const std::string key = q.sort;
  const bool descending = key == "idle" || key == "bytes_in" || key == "bytes_out" ||
                          key == "frames_in" || key == "frames_out" || key == "pending";
  const std::string field = key == "idle" ? "idle_ms" : key;
  // Ties are settled by conn so that equal values keep one order between calls; otherwise a client
  // could appear on two pages or on none.
  std::stable_sort(all.begin(), all.end(), [&](const json& a, const json& b) {
    const json& x = a.at(field);
    const json& y = b.at(field);
    // Swapping the operands reverses the order: for bytes_in, 300 comes before 10.
    if (x != y) return descending ? y < x : x < y;
    return a.at("conn") < b.at("conn");
  });
  json list = json::array();
  // "total" counts the clients before paging. With 25 of them, offset 20 and limit 10 give 5
  // entries and a total of 25; an offset past the end gives an empty list.
  for (size_t i = q.offset; i < all.size() && list.size() < q.limit; ++i)
    list.push_back(std::move(all[i]));
  // Indexed by the enum's value, so the order here must match that of ClientQuery::State.
  static const char* kStates[] = {"open", "closed", "all"};
  return json{{"clients", list},
              {"total", all.size()},
              {"offset", q.offset},
              {"limit", q.limit},
              {"sort", key},
              {"state", kStates[static_cast<int>(q.state)]}};
}

json Monitor::channels_json() const {
  json list = json::array();
  for (uint32_t gid : gids_) {
    auto members = server_.features().members(gid);
    // gids_ may still hold channels that have emptied, as on_frame prunes it only beyond a limit.
    if (members.empty()) continue;
    json m = json::array();
    for (const auto& mem : members)
      m.push_back({{"account", mem.account}, {"uid", mem.uid}, {"conn", mem.conn}});
    auto name = channel_names_.find(gid);
    list.push_back({{"gid", gid},
                    {"name", name == channel_names_.end() ? "" : name->second},
                    {"members", m}});
  }
  return json{{"channels", list}};
}

// since itself is excluded: with events 38 to 42 kept, 40 returns 41 and 42. Events already
// dropped from the history are not returned, however small since is.
json Monitor::events_json(uint64_t since) const {
  json list = json::array();
  for (const auto& e : events_)
    if (e.seq > since) list.push_back(to_json(e));
  return json{{"events", list}, {"limit", limits_.events}};
}

// The keys of "clients" are account names, or "unknown sender" with an address for those that have
// not named an account.
json Monitor::reports_json() const {
  json clients = json::object();
  for (const auto& [who, s] : senders_)
    clients[who] = {{"batches", s.batches}, {"events", s.events}, {"last", s.last_ms}};
  json durations = json::array();
  for (const auto& d : durations_)
    durations.push_back(
        {{"t", d.t_ms}, {"name", d.name}, {"account", d.account}, {"ms", d.ms}, {"ok", d.ok}});
  json seconds = json::array();
  for (const auto& [t, counts] : per_second_) seconds.push_back({{"t", t}, {"counts", counts}});
  return json{{"clients", clients}, {"names", names_}, {"durations", durations},
              {"per_second", seconds}};
}

}  // namespace zelto_monitor
