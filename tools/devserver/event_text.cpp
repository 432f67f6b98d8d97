// The devserver's event lines: cached clock text, quoted names and payloads, channel
// names learnt from joins, and one description per decoded packet.
#include "devserver/event_text.h"

#include <cctype>
#include <ctime>
#include <map>

#include "accountserver/json_object.h"
#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "protocol/uri_format.h"

namespace zelto_devserver {

namespace sess = zeltosessionsdk::protocol::zelto_session;
namespace wire = zeltosessionsdk;
using zelto_linkserver::Connection;
using zelto_linkserver::Frame;

// Gives twelve characters: the cached "HH:MM:SS", a dot and three digits of milliseconds. The
// cache is per thread, so concurrent callers do not share the buffer.
std::string clock_text(uint64_t unix_ms) {
  // localtime_r and snprintf were a tenth of the server's time under load:
  // the hours, minutes and seconds are formatted once per second.
  thread_local uint64_t cached_secs = ~0ull;
  // Eight characters and the terminating null that snprintf writes.
  thread_local char hms[9];
  const uint64_t secs = unix_ms / 1000;
  // The first call always formats: the start value ~0 cannot equal a time divided by 1000. Later
  // calls compare for equality, so a clock set back is formatted anew as well.
  if (secs != cached_secs) {
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::snprintf(hms, sizeof(hms), "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_secs = secs;
  }
  const unsigned ms = static_cast<unsigned>(unix_ms % 1000);
  std::string out;
  out.reserve(12);
  out.append(hms, 8);
  out += '.';
  // Three digits with leading zeros, worked out by hand: 47 ms gives 0, 4 and 7, so ".047".
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  return out;
}

// Copies stretches of printable bytes in one go and stops only at bytes that need an escape. max
// counts input bytes, not output: with 60, a text of nothing but control bytes grows to 240
// characters, plus the quotes and dots.
void append_quoted(std::string& out, std::string_view bytes, size_t max) {
  static const char kHex[] = "0123456789abcdef";
  const size_t n = bytes.size() < max ? bytes.size() : max;
  // The 5 is for two quotes and three dots; escapes may still make the string grow.
  out.reserve(out.size() + n + 5);
  out += '"';
  size_t run = 0;  // start of the printable bytes not yet appended
  for (size_t i = 0; i < n; ++i) {
    // Without the unsigned cast a byte from 0x80 up could be negative, and c >> 4 would then index
    // outside kHex.
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Bytes from 0x7f up are escaped too, so UTF-8 text beyond ASCII shows as hex: a two-byte
    // letter becomes \xc3\xa9.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') continue;
    // Writes the stretch before the escaped byte; it is empty when two escapes follow each other.
    out.append(bytes.data() + run, i - run);
    run = i + 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      // Four characters without a terminating null, hence the append with a length. A newline
      // comes out as \x0a, which keeps the event on one line.
      const char hex[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out.append(hex, 4);
    }
  }
  // The stretch after the last escape; when the final byte was escaped, run equals n and nothing
  // is added.
  out.append(bytes.data() + run, n - run);
  out += '"';
  // The dots stand outside the quotes, so a cut text differs from one that itself ends in dots.
  if (bytes.size() > max) out += "...";
}

std::string quoted(std::string_view bytes, size_t max) {
  std::string out;
  append_quoted(out, bytes, max);
  return out;
}

// An empty name is not plain and prints as "", so it stays visible. A name of 61 letters is quoted
// as well, and thereby cut to 60.
void append_name(std::string& out, std::string_view name) {
  bool plain = !name.empty() && name.size() <= 60;
  // The loop variable is unsigned because isalnum is undefined for negative values other than EOF.
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '@' || c == '+')) plain = false;
  if (plain)
    out.append(name.data(), name.size());
  else
    append_quoted(out, name);
}

std::string name_text(std::string_view name) {
  std::string out;
  append_name(out, name);
  return out;
}

// An account cannot pass for a connection number: "conn 5" contains a blank, so as an account name
// it is printed in quotes.
void append_who(std::string& out, const Connection& c) {
  if (!c.account.empty()) {
    append_name(out, c.account);
  } else {
    out += "conn ";
    out += std::to_string(c.id);
  }
}

std::string who(const Connection& c) {
  std::string out;
  append_who(out, c);
  return out;
}

// Keeps names_ and order_ holding the same gids, each once. An empty or oversized name is ignored
// and leaves an earlier name for the gid in place.
void ChannelNames::learn(uint32_t gid, const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes) return;
  auto it = names_.find(gid);
  if (it != names_.end()) {
    // A new name keeps the gid's old place in order_, so eviction goes by when a gid was first
    // learnt, not by its last update. Pushing it again would put it in the queue twice.
    it->second = name;
    return;
  }
  if (names_.size() >= kMax) {
    // Makes room before the insert, so the size never passes kMax. The gid is erased from the map
    // first, while front() still names it.
    names_.erase(order_.front());
    order_.pop_front();
  }
  names_[gid] = name;
  order_.push_back(gid);
}

std::string ChannelNames::name(uint32_t gid) const {
  auto it = names_.find(gid);
  // An empty result can only mean unknown, because learn() refuses empty names.
  return it == names_.end() ? std::string() : it->second;
}

std::string channel_text(uint32_t gid, const ChannelNames* names) {
  const std::string name = names ? names->name(gid) : std::string();
  if (name.empty()) return "gid " + std::to_string(gid);
  return quoted(name) + " (gid " + std::to_string(gid) + ")";
}

namespace {

std::string peer_name(const std::string& account, uint32_t uid, const AccountOf& account_of) {
  if (!account.empty()) return name_text(account);
  // An empty std::function throws when called, so it is tested first; without a lookup the text
  // falls back to "uid N".
  std::string known = account_of ? account_of(uid) : std::string();
  return known.empty() ? "uid " + std::to_string(uid) : name_text(known);
}

// A string field as it lies in the input (what getString would copy).
std::string_view string_in_place(wire::sox::Unpack& u) {
  std::string_view s;
  u >> s;
  return s;
}

// What a line needs of a PP2PMessage2, read in its field order without
// copying the payload, which may be large.
struct EnvelopeView {
  uint32_t to_uid = 0;
  std::string to_account;
  std::string_view payload;
};

// The fields lie one after another without an index, so the unused ones must still be read, in
// this order and with these widths, to reach the next. The payload view points into the frame and
// must not be kept beyond it; to_account is a copy.
EnvelopeView read_envelope(const Frame& frame) {
  const std::string_view body = frame.body();
  wire::sox::Unpack u(body.data(), body.size());
  EnvelopeView v;
  string_in_place(u);  // vid
  u.getU32();          // from_uid
  string_in_place(u);  // from_account
  v.to_uid = u.getU32();
  u >> v.to_account;
  u.getU32();          // seq
  string_in_place(u);  // messageID
  u.getU16();          // payloadLen
  v.payload = string_in_place(u);
  return v;
}

// The text of a PIMMessage body, in place (fields as in PIMMessage).
std::string_view instant_text(wire::sox::Unpack body) {
  body.getU32();          // source_uid
  string_in_place(body);  // source_cell
  body.getU32();          // dest_uid
  string_in_place(body);  // dest_cell
  string_in_place(body);  // messageID
  body.getU32();          // seq
  return string_in_place(body);
}

// A peer-to-peer envelope: what the inner packet says, sender to addressee.
std::string describe_p2p(const Connection& from, const Frame& frame, const AccountOf& account_of) {
  const EnvelopeView env = read_envelope(frame);
  // Looked up even when the envelope names the account, because the answer also decides below
  // whether the addressee is online.
  const std::string known = account_of ? account_of(env.to_uid) : std::string();
  const std::string to = !env.to_account.empty() ? name_text(env.to_account)
                         : !known.empty()        ? name_text(known)
                                                 : "uid " + std::to_string(env.to_uid);
  // Only a failed lookup of a real uid counts as offline. Without a lookup function, or with uid
  // 0, nothing can be said, so the line makes no claim.
  const bool online = !account_of || !known.empty() || env.to_uid == 0;
  const char* tail = online ? "" : " (addressee not online: dropped)";
  wire::FrameHeader inner;
  if (!wire::readFrameHeader(env.payload, inner))
    return "p2p      " + who(from) + " -> " + to + ": empty envelope" + tail;

  // Each text is used as a snprintf format with one argument, so an entry must hold exactly one
  // %s. All these packets are decoded as InvitePacket below, so an entry must share that layout
  // too.
  static const std::map<uint32_t, const char*> kInvite = {
      {sess::PInviteUser2::uri, "invites %s to"},
      {sess::PInviteUserAck::uri, "tells %s the invitation arrived:"},
      {sess::PAcceptInvite::uri, "accepts the invitation of %s to"},
      {sess::PRejectInvite::uri, "refuses the invitation of %s to"},
      {sess::PByeInvite::uri, "ends the call with %s in"},
      {sess::PFailedInvite::uri, "fails the invitation with %s in"},
  };
  auto it = kInvite.find(inner.uri);
  if (it != kInvite.end()) {
    sess::InvitePacket p;
    auto body = wire::frameBody(env.payload);
    p.unmarshal(body);
    char verb[256];
    std::snprintf(verb, sizeof(verb), it->second, to.c_str());
    // Only an invitation gets an answer on behalf of an absent addressee; an acknowledgement,
    // acceptance, refusal or end of call sent to one gets the general "dropped" tail.
    const bool answered = !online && inner.uri == sess::PInviteUser2::uri;
    return "invite   " + who(from) + " " + verb + " " + quoted(p.channelName) +
           (answered ? " (addressee not online: answered with PFailedInvite)" : tail);
  }
  if (inner.uri == sess::PIMMessage::uri) {
    const std::string_view text = instant_text(wire::frameBody(env.payload));
    // The pieces are appended to one string, and the text is escaped straight from the frame, so a
    // large message is never copied whole for the 60 bytes shown.
    std::string line;
    line.reserve(96 + to.size());
    line += "instant  ";
    append_who(line, from);
    line += " -> ";
    line += to;
    line += ": ";
    append_quoted(line, text);
    line += tail;
    return line;
  }
  return "p2p      " + who(from) + " -> " + to + ": packet " + wire::format_uri(inner.uri) + tail;
}

}  // namespace

// Turns the frame's uri into one line; an empty result tells the caller to print nothing. Each
// line opens with a label padded to nine characters, so that the texts line up; a new case should
// keep that width.
std::string describe_frame(const Connection& from, const Frame& frame, const AccountOf& account_of,
                           const ChannelView& channels) {
  switch (frame.uri) {
    case wire::PPlus::uri:
    case wire::PUserLogin::uri:
      return "";
    case wire::PUserLogout::uri:
      return "logout   " + who(from);
    case wire::PUserJoinMediaGroup::uri: {
      wire::PUserJoinMediaGroup p;
      frame.decode(p);
      return "join     " + who(from) + " joins channel " + channel_text(p.gid, channels.names);
    }
    case wire::PUserLeaveMediaGroup::uri: {
      wire::PUserLeaveMediaGroup p;
      frame.decode(p);
      // The library clears a stale membership before every join: not news.
      if (channels.is_member && !channels.is_member(p.gid, from)) return "";
      return "leave    " + who(from) + " leaves channel " + channel_text(p.gid, channels.names);
    }
    // This packet carries the channel's name itself, so the line does not depend on a name having
    // been learnt before.
    case sess::PChanMessage::uri: {
      sess::PChanMessage p;
      frame.decode(p);
      return "channel  " + who(from) + " -> " + quoted(p.channelID) + " (gid " +
             std::to_string(p.sid) + "): " + quoted(p.MsgData);
    }
    case sess::PP2PMessage2::uri:
      return describe_p2p(from, frame, account_of);
    case wire::PUserSvrMsg::uri: {
      wire::PUserSvrMsg p;
      frame.decode(p);
      wire::FrameHeader inner;
      // The question is wrapped twice: service type, then an inner frame. The uri is compared only
      // after the header was read, and a message failing any of the tests gets the general service
      // line below.
      if (p.severType == wire::kSvcChannel && wire::readFrameHeader(p.load, inner) &&
          inner.uri == sess::PGetChannelUserNum::uri) {
        sess::PGetChannelUserNum q;
        auto body = wire::frameBody(p.load);
        q.unmarshal(body);
        return "count    " + who(from) + " asks how many are in channel " +
               channel_text(q.channelID, channels.names);
      }
      return "service  " + who(from) + " sends a message for service " +
             std::to_string(p.severType);
    }
    case wire::PUserAppRouteMsg::uri: {
      wire::PUserAppRouteMsg p;
      frame.decode(p);
      return std::string(p.appid == 1 ? "chat     " : "app msg  ") + who(from) + ": " +
             quoted(p.load) + " (echoed back)";
    }
    case sess::PPushMessage::uri: {
      sess::PPushMessage p;
      frame.decode(p);
      // The empty account makes peer_name go straight to the lookup by uid, and to "uid N" when
      // that finds nothing.
      return "push     " + who(from) + " -> " + peer_name("", p.dest_uid, account_of) + ": " +
             quoted(p.attach_data);
    }
    default:
      // Uris not listed above are reported by number and size without decoding the body.
      return "frame    " + who(from) + " sent uri " + wire::format_uri(frame.uri) + " (" +
             std::to_string(frame.len) + " bytes)";
  }
}

// The account is always quoted here, even a plain one, so a client calling itself "(no account)"
// still differs from one that sent none.
std::string describe_login(const Connection& c) {
  return "login    " + (c.account.empty() ? "(no account)" : quoted(c.account)) + " uid " +
         std::to_string(c.uid) + " (conn " + std::to_string(c.id) + " from " + c.peer_ip + ":" +
         std::to_string(c.peer_port) + ")";
}

// The connection id is printed with or without an account, so this line can be matched to its
// login line when one account has several connections.
std::string describe_close(const Connection& c) {
  const std::string why = c.close_reason.empty() ? "" : ": " + c.close_reason;
  if (c.account.empty()) return "closed   conn " + std::to_string(c.id) + why;
  return "closed   " + quoted(c.account) + " (conn " + std::to_string(c.id) + ")" + why;
}

std::string describe_account_lookup(const std::string& body, uint32_t uid) {
  std::map<std::string, std::string> m;
  // The map is consulted only if the body parsed. A missing account makes the lookup malformed,
  // and uid is then not shown; a missing vkey does not, and prints as "".
  if (!zelto_accountserver::parse_flat_object(body, &m) || !m.count("account"))
    return "account  malformed lookup " + quoted(body);
  return "account  " + quoted(m["account"]) + " (vkey " + quoted(m["vkey"]) + ") is uid " +
         std::to_string(uid);
}

// The label comes from the first source that has one: the caller's account, the account of the
// first event, or "unknown sender" with the address.
std::string describe_report(const zelto_reportserver::ReportDatagram& d,
                            const std::string& sender_account, bool full) {
  const std::string from = d.sender_ip + ":" + std::to_string(d.sender_port);
  // Returns before any event is looked at, so an invalid datagram shows only its address and
  // error.
  if (!d.valid) return "report   malformed datagram from " + from + ": " + d.error;
  std::string account = sender_account;
  // A valid batch may hold no events, hence the test before events[0].
  if (account.empty() && !d.events.empty()) account = d.events[0].text("account");
  const std::string sender = account.empty() ? "unknown sender " + from : account + " (" + from + ")";
  std::string line = "report   batch " + std::to_string(d.batch) + " from " + sender + ": " +
                     std::to_string(d.events.size()) +
                     (d.events.size() == 1 ? " event, " : " events, ") +
                     (d.acked ? "acknowledged" : "not acknowledged");
  if (!full) return line;
  // The events are added to the same string, indented below the batch line: three events in full
  // give four lines in one result.
  for (const auto& e : d.events) line += "\n           " + e.to_json();
  return line;
}

// Only a batch whose first event is the login names its sender; later batches from the same client
// give "", so the caller has to remember the account by address. The tests run in this order so
// that events[0] exists when it is read.
std::string report_sender_account(const zelto_reportserver::ReportDatagram& d) {
  if (!d.valid || d.events.empty() || d.events[0].text("_n") != "u_login") return "";
  return d.events[0].text("account");
}

}  // namespace zelto_devserver
