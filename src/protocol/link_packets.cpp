/*
 * Writes and reads packet bodies as chains of stream operators. Left to right, a chain is the
 * order of the fields in the body, and each unmarshal repeats the order of its marshal, so the two
 * must change together. The frame header is not touched here: the frame builder calls marshal and
 * then fills in len, uri and res around the body.
 */
#include "protocol/link_packets.h"

namespace zeltosessionsdk {

void PUserLogin::marshal(sox::Pack& p) const {
  p << seqid << appid << account << token << deviceId << uid << authType << sdkVersion;
}
void PUserLogin::unmarshal(sox::Unpack& u) {
  u >> seqid >> appid >> account >> token >> deviceId >> uid >> authType >> sdkVersion;
}

void PUserLoginAck::marshal(sox::Pack& p) const { p << seq << uid; }
void PUserLoginAck::unmarshal(sox::Unpack& u) { u >> seq >> uid; }

// The ignored fields still take part, because a field's place depends on those before it; three of
// them are strings of varying length, so ignored6 has no fixed offset.
void PUserLoginRes::marshal(sox::Pack& p) const {
  p << seq << ignored2 << ignored3 << ignored4 << ignored5 << ignored6;
}
void PUserLoginRes::unmarshal(sox::Unpack& u) {
  u >> seq >> ignored2 >> ignored3 >> ignored4 >> ignored5 >> ignored6;
}

void PUserLogout::marshal(sox::Pack& p) const { p << seqid << uid; }
void PUserLogout::unmarshal(sox::Unpack& u) { u >> seqid >> uid; }

void PPlus::marshal(sox::Pack& p) const { p << uid << stamps; }
void PPlus::unmarshal(sox::Unpack& u) { u >> uid >> stamps; }

// All three are 32-bit values, so swapping two of them in one direction would still decode, only
// with wrong contents.
void PKickUser::marshal(sox::Pack& p) const { p << uid << new_linkd << new_ip; }
void PKickUser::unmarshal(sox::Unpack& u) { u >> uid >> new_linkd >> new_ip; }

void PUserSvrMsg::marshal(sox::Pack& p) const {
  p << seqId << fromUid << severType << messageID << load;
}
void PUserSvrMsg::unmarshal(sox::Unpack& u) {
  u >> seqId >> fromUid >> severType >> messageID >> load;
}

// The user id comes third here but second in PUserSvrMsg, so the two layouts are not
// interchangeable.
void PUserSvrMsgRes::marshal(sox::Pack& p) const {
  p << seqId << nodeid << toUid << messageID << load;
}
void PUserSvrMsgRes::unmarshal(sox::Unpack& u) {
  u >> seqId >> nodeid >> toUid >> messageID >> load;
}

void PUserJoinMediaGroup::marshal(sox::Pack& p) const { p << seq << sdkVersion << gid << uid; }
void PUserJoinMediaGroup::unmarshal(sox::Unpack& u) { u >> seq >> sdkVersion >> gid >> uid; }

void PUserJoinMediaGroupRes::marshal(sox::Pack& p) const {
  p << seq << resCode << gid << sid << ignored5 << ignored6;
}
void PUserJoinMediaGroupRes::unmarshal(sox::Unpack& u) {
  u >> seq >> resCode >> gid >> sid >> ignored5 >> ignored6;
}

// The first four fields match the join request; flag is 16 bits wide, and widening its type would
// lengthen the body.
void PUserLeaveMediaGroup::marshal(sox::Pack& p) const {
  p << seq << sdkVersion << gid << uid << flag;
}
void PUserLeaveMediaGroup::unmarshal(sox::Unpack& u) {
  u >> seq >> sdkVersion >> gid >> uid >> flag;
}

// Both membership notices inherit this layout and differ only in uri, so a change here affects
// both.
void GroupNotifyPacket::marshal(sox::Pack& p) const { p << seq << linkID << sid << uid << account; }
void GroupNotifyPacket::unmarshal(sox::Unpack& u) { u >> seq >> linkID >> sid >> uid >> account; }

void GetChannelUserListRes::marshal(sox::Pack& p) const { p << uid << sid << list; }
void GetChannelUserListRes::unmarshal(sox::Unpack& u) { u >> uid >> sid >> list; }

void PUserAppRouteMsg::marshal(sox::Pack& p) const { p << seqId << from << appid << load; }
void PUserAppRouteMsg::unmarshal(sox::Unpack& u) { u >> seqId >> from >> appid >> load; }

void PUserAppRouteMsgRes::marshal(sox::Pack& p) const { p << seqId << to << nodeid << load; }
void PUserAppRouteMsgRes::unmarshal(sox::Unpack& u) { u >> seqId >> to >> nodeid >> load; }

}  // namespace zeltosessionsdk
