// A web view event as JSON, and what each client frame means as one.
#include "devserver/monitor/monitor_event.h"

#include <map>

#include "devserver/event_text.h"
#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "protocol/uri_format.h"

namespace zelto_monitor {

namespace sess = zeltosessionsdk::protocol::zelto_session;
namespace wire = zeltosessionsdk;
using zelto_linkserver::Connection;
using zelto_linkserver::Frame;

nlohmann::json to_json(const MonitorEvent& e) {
  nlohmann::json j = {{"seq", e.seq}, {"t", e.t_ms}, {"kind", e.kind}, {"from", e.from},
                      {"text", e.text}, {"line", e.line}};
  // Optional fields are written only when set, so a reader must take a missing key as "", 0 or
  // false. A gid of 0 therefore can't be told apart from no gid.
  if (!e.step.empty()) j["step"] = e.step;
  if (!e.to.empty()) j["to"] = e.to;
  if (!e.channel.empty()) j["channel"] = e.channel;
  if (e.gid) j["gid"] = e.gid;
  if (e.dropped) j["dropped"] = true;
  // Reports carry both keys even when batch is 0 or names is empty, so code that handles this kind
  // can read them without checking.
  if (e.kind == "report") {
    j["batch"] = e.batch;
    j["names"] = e.names;
  }
  return j;
}

// The cut counts bytes, not characters, and the dots come on top: 250 bytes with max 200 give 203.
// It can split a UTF-8 sequence, which dump() later replaces instead of throwing.
std::string summary(const std::string& bytes, size_t max) {
  if (bytes.size() <= max) return bytes;
  return bytes.substr(0, max) + "...";
}

// Indent -1 keeps the JSON on one line. The event stream depends on that, because a raw newline
// would end its data field early.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Prefers the account the packet names, then the one logged in under uid, then "uid N". The lookup
// is tested first because calling an empty std::function throws.
std::string peer_name(const std::string& account, uint32_t uid, const AccountOf& account_of) {
  if (!account.empty()) return account;
  std::string known = account_of ? account_of(uid) : std::string();
  return known.empty() ? "uid " + std::to_string(uid) : known;
}

void p2p(const Frame& frame, const AccountOf& account_of, MonitorEvent* e) {
  sess::PP2PMessage2 env;
  frame.decode(env);
  e->to = peer_name(env.to_account, env.to_uid, account_of);
  // Marked only when there is a lookup to ask and a uid to ask about; with uid 0 the flag stays
  // false, even if the envelope names an account.
  e->dropped = account_of && env.to_uid != 0 && account_of(env.to_uid).empty();
  // This kind is the fallback: it stands when the payload has no readable header or holds an
  // unlisted packet, and the branches below overwrite it.
  e->kind = "p2p";
  wire::FrameHeader inner;
  if (!wire::readFrameHeader(env.payload, inner)) {
    e->text = "empty envelope";
    return;
  }
  // All six packets are read through the one InvitePacket type below, so a new entry fits only if
  // its body has that same layout.
  static const std::map<uint32_t, const char*> kSteps = {
      {sess::PInviteUser2::uri, "invite"},  {sess::PInviteUserAck::uri, "ack"},
      {sess::PAcceptInvite::uri, "accept"}, {sess::PRejectInvite::uri, "refuse"},
      {sess::PByeInvite::uri, "bye"},       {sess::PFailedInvite::uri, "failed"},
  };
  auto body = wire::frameBody(env.payload);
  auto it = kSteps.find(inner.uri);
  if (it != kSteps.end()) {
    sess::InvitePacket p;
    p.unmarshal(body);
    e->kind = "invite";
    e->step = it->second;
    e->channel = summary(p.channelName, 120);
    e->text = summary(p.data);
  } else if (inner.uri == sess::PIMMessage::uri) {
    sess::PIMMessage m;
    m.unmarshal(body);
    e->kind = "instant";
    e->text = summary(m.data);
  } else {
    e->text = "packet " + wire::format_uri(inner.uri);
  }
}

}  // namespace

// Sets from first, then lets the frame's uri decide the kind and which other fields are filled.
// seq, t_ms and line keep their defaults here, so the caller has to supply them.
MonitorEvent event_of_frame(const Connection& from, const Frame& frame,
                            const AccountOf& account_of) {
  MonitorEvent e;
  e.from = zelto_devserver::who(from);
  switch (frame.uri) {
    case wire::PPlus::uri:
    case wire::PUserLogin::uri:
      // A fresh event, not e, so that nothing is set, not even from; callers recognise it by the
      // empty kind.
      return MonitorEvent{};
    case wire::PUserLogout::uri:
      e.kind = "logout";
      break;
    case wire::PUserJoinMediaGroup::uri: {
      wire::PUserJoinMediaGroup p;
      frame.decode(p);
      e.kind = "join";
      e.gid = p.gid;
      break;
    }
    case wire::PUserLeaveMediaGroup::uri: {
      wire::PUserLeaveMediaGroup p;
      frame.decode(p);
      e.kind = "leave";
      e.gid = p.gid;
      break;
    }
    case sess::PChanMessage::uri: {
      sess::PChanMessage p;
      frame.decode(p);
      e.kind = "channel";
      e.channel = summary(p.channelID, 120);
      e.gid = p.sid;
      e.text = summary(p.MsgData);
      break;
    }
    case sess::PP2PMessage2::uri:
      p2p(frame, account_of, &e);
      break;
    case wire::PUserSvrMsg::uri: {
      wire::PUserSvrMsg p;
      frame.decode(p);
      wire::FrameHeader inner;
      e.kind = "service";
      e.text = "service " + std::to_string(p.severType);
      // The order matters: inner holds a usable uri only after readFrameHeader has succeeded on
      // the load.
      if (p.severType == wire::kSvcChannel && wire::readFrameHeader(p.load, inner) &&
          inner.uri == sess::PGetChannelUserNum::uri) {
        sess::PGetChannelUserNum q;
        auto body = wire::frameBody(p.load);
        q.unmarshal(body);
        e.kind = "count";
        e.gid = q.channelID;
        // Clears the "service N" text set above as the default, since the kind and gid already say
        // what was asked.
        e.text = "";
      }
      break;
    }
    case wire::PUserAppRouteMsg::uri: {
      wire::PUserAppRouteMsg p;
      frame.decode(p);
      e.kind = p.appid == 1 ? "chat" : "app";
      e.text = summary(p.load);
      break;
    }
    case sess::PPushMessage::uri: {
      sess::PPushMessage p;
      frame.decode(p);
      e.kind = "push";
      // A push is addressed by uid alone, so the empty account sends peer_name straight to the
      // lookup. Unlike p2p(), this case leaves dropped unset.
      e.to = peer_name("", p.dest_uid, account_of);
      e.text = summary(p.attach_data);
      break;
    }
    default:
      e.kind = "frame";
      e.text = "uri " + wire::format_uri(frame.uri) + " (" + std::to_string(frame.len) + " bytes)";
  }
  return e;
}

}  // namespace zelto_monitor
