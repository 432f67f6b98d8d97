// The limit table of string_limits.h: per operation, the longest string each
// parameter can carry and the whole packet or request it must fit in.
#include "session/string_limits.h"

#include <array>

#include "link/uid_http.h"
#include "protocol/frame.h"
#include "protocol/session_packets.h"
#include "protocol/zelto_sess_packet.h"

namespace zelto::session {

namespace session_limits {

namespace {

namespace sess = zeltosessionsdk::protocol::zelto_session;

// The longest text a wire string carries (its length is a u16).
constexpr size_t kWire = 65535;
// Not carried at all (hashed, or only passed back to the application).
constexpr size_t kFree = static_cast<size_t>(-1);

// What has to fit besides each string on its own.
enum class Whole : uint8_t {
  none,
  account_request,  // the HTTP request of the uid lookup
  invite_packet,    // the sealed invitation in its envelope
  invite_lookup,    // the same, and the uid lookup of the peer (any real account passes it)
  instant_packet,   // the sealed instant message in its envelope
};

struct Param {
  const char* name;
  size_t limit;
};

struct Row {
  Op op;
  const char* name;
  std::array<Param, 4> params;  // a null name ends the list
  Whole whole;
};

// Channel names travel in channel messages and invitations, so every
// operation on a channel holds them to one wire string, also where only the
// name's hash goes out.
const Row kTable[] = {
    {Op::login, "user_login",
     {{{"vid", kWire}, {"account", kWire}, {"token", kWire}, {"deviceID", kWire}}},
     Whole::account_request},
    {Op::channel_join, "user_channel_join", {{{"channelID", kWire}}}, Whole::none},
    {Op::channel_leave, "user_channel_leave", {{{"channelID", kWire}}}, Whole::none},
    {Op::channel_query, "user_channel_query_num", {{{"channelID", kWire}, {"msgID", kWire}}},
     Whole::none},
    {Op::invite_user, "user_invite_user", {{{"channelID", kWire}, {"account", kWire}}},
     Whole::invite_lookup},
    {Op::invite_phone, "user_invite_phone", {{{"channelID", kWire}, {"phoneNum", kWire}}},
     Whole::invite_lookup},
    {Op::invite_accept, "user_invite_accept", {{{"channelID", kWire}, {"peer", kWire}}},
     Whole::invite_packet},
    {Op::invite_refuse, "user_invite_refuse", {{{"channelID", kWire}, {"peer", kWire}}},
     Whole::invite_packet},
    {Op::invite_end, "user_invite_end", {{{"channelID", kWire}, {"peer", kWire}}},
     Whole::invite_packet},
    {Op::app_msg, "user_send_app_msg", {{{"msg", kWire}, {"msgID", kFree}}}, Whole::none},
    {Op::chat_msg, "user_send_chat_msg",
     {{{"account", kFree}, {"msg", kWire}, {"msgID", kFree}}}, Whole::none},
    {Op::instant_msg, "user_send_instant_msg",
     {{{"account", kWire}, {"msg", kWire}, {"msgID", kWire}}}, Whole::instant_packet},
    {Op::dtmf_msg, "user_send_dtmf_msg", {{{"msg", kWire}, {"msgID", kWire}}},
     Whole::instant_packet},
    {Op::channel_msg, "user_send_channel_msg",
     {{{"channelID", kWire}, {"msg", kWire}, {"msgID", kFree}}}, Whole::none},
    {Op::push_msg, "user_send_push_msg",
     {{{"account", kFree}, {"msg", kWire}, {"msgID", kFree}}}, Whole::none},
};

const Row& row_of(Op op) {
  for (const Row& r : kTable)
    if (r.op == op) return r;
  return kTable[0];  // unreachable: every Op has a row
}

// vid ":" account ":" to ":" type ":" and up to ten digits of the time.
size_t envelope_id_size(const Session& s, const std::string& to, size_t type_len) {
  return s.vid.size() + s.account.size() + to.size() + type_len + 4 + 10;
}

size_t sealed_size(uint32_t uri, const zeltosessionsdk::sox::Marshallable& p) {
  sess::ZeltoSessPacket packet;
  packet.pack(uri, p);
  return packet.length();
}

// Bytes a string takes in a packet, as sox::Pack::putString writes it.
size_t wire_string_size(const std::string& s) { return s.size() > 0xFFFF ? 2 : 2 + s.size(); }

// What sealed_size gives for a PIMMessage, counted without copying the text:
// the frame header, then source_uid, source_cell, dest_uid, dest_cell,
// messageID, seq and data in their wire order.
size_t sealed_instant_size(const std::string& source_cell, const std::string& dest_cell,
                           const std::string& messageID, const std::string& data) {
  return zeltosessionsdk::kFrameHeaderSize + 4 + wire_string_size(source_cell) + 4 +
         wire_string_size(dest_cell) + wire_string_size(messageID) + 4 + wire_string_size(data);
}

Excess over(const char* what, size_t size, size_t limit) {
  Excess e;
  if (size > limit) {
    e.what = what;
    e.size = size;
    e.limit = limit;
  }
  return e;
}

const std::string& arg(std::initializer_list<const std::string*> args, size_t i) {
  static const std::string none;
  return i < args.size() && args.begin()[i] ? *args.begin()[i] : none;
}

Excess check_whole(Whole whole, const Session& s, std::initializer_list<const std::string*> args) {
  switch (whole) {
    case Whole::none:
      return Excess();
    case Whole::account_request:
      return over("account request",
                  conn_linkd::build_uid_request(s.account_host, arg(args, 0), arg(args, 1)).size(),
                  conn_linkd::kUidRequestMax);
    case Whole::invite_packet:
    case Whole::invite_lookup: {
      // The invitation itself carries the vid: the largest of the family.
      sess::PInviteUser2 p;
      p.source_cell = s.account;
      p.channelName = arg(args, 0);
      p.dest_cell = arg(args, 1);
      p.data = s.vid;
      if (Excess e = over("invitation packet", sealed_size(p.uri, p), kWire)) return e;
      if (Excess e = over("envelope messageID",
                          envelope_id_size(s, p.dest_cell, sizeof("PInviteUserAck") - 1), kWire))
        return e;
      if (whole == Whole::invite_packet) return Excess();
      return over("account request",
                  conn_linkd::build_uid_request(s.account_host, s.vid, p.dest_cell).size(),
                  conn_linkd::kUidRequestMax);
    }
    case Whole::instant_packet: {
      const bool dtmf = args.size() == 2;
      static const std::string kNoAccount;
      const std::string& dest_cell = dtmf ? kNoAccount : arg(args, 0);
      const size_t sealed = sealed_instant_size(s.account, dest_cell, arg(args, dtmf ? 1 : 2),
                                                arg(args, dtmf ? 0 : 1));
      if (Excess e = over("sealed message", sealed, kWire)) return e;
      return over("envelope messageID",
                  envelope_id_size(s, dest_cell, sizeof("PIMMessage") - 1), kWire);
    }
  }
  return Excess();
}

}  // namespace

const char* op_name(Op op) { return row_of(op).name; }

Excess check(Op op, const Session& session, std::initializer_list<const std::string*> args) {
  const Row& row = row_of(op);
  size_t i = 0;
  for (const Param& p : row.params) {
    if (!p.name) break;
    if (Excess e = over(p.name, arg(args, i).size(), p.limit)) return e;
    ++i;
  }
  return check_whole(row.whole, session, args);
}

}  // namespace session_limits

}  // namespace zelto::session
