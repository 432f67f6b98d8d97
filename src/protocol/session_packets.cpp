/*
 * Puts each session packet on the wire as a bare run of field values, with no names or tags, and
 * reads it back the same way. A field is known only by its position, so a marshal and its
 * unmarshal must keep the same order and the same integer widths. Input that ends early raises no
 * error: integers then come out as 0 and strings short or empty.
 */
#include "protocol/session_packets.h"

namespace zeltosessionsdk {
namespace protocol {
namespace zelto_session {

// With default fields this takes 20 bytes: three u32 make 12, and four empty strings add a
// two-byte length each.
void InvitePacket::marshal(sox::Pack& p) const {
  p << source_uid << source_cell << dest_uid << dest_cell << channelName << seq << data;
}
void InvitePacket::unmarshal(sox::Unpack& u) {
  u >> source_uid >> source_cell >> dest_uid >> dest_cell >> channelName >> seq >> data;
}

void PPushMessage::marshal(sox::Pack& p) const {
  p << source_uid << source_cell << dest_uid << dest_cell << channelName << seqID << attach_data;
}
void PPushMessage::unmarshal(sox::Unpack& u) {
  u >> source_uid >> source_cell >> dest_uid >> dest_cell >> channelName >> seqID >> attach_data;
}

void PIMMessage::marshal(sox::Pack& p) const {
  p << source_uid << source_cell << dest_uid << dest_cell << messageID << seq << data;
}
void PIMMessage::unmarshal(sox::Unpack& u) {
  u >> source_uid >> source_cell >> dest_uid >> dest_cell >> messageID >> seq >> data;
}

void PP2PMessage2::marshal(sox::Pack& p) const {
  // payloadLen goes out as stored, ahead of the length prefix that payload gets as a string, so it
  // must be set before this call.
  p << vid << from_uid << from_account << to_uid << to_account << seq << messageID << payloadLen
    << payload;
}
void PP2PMessage2::unmarshal(sox::Unpack& u) {
  // The size of payload comes from its own prefix, not from payloadLen.
  u >> vid >> from_uid >> from_account >> to_uid >> to_account >> seq >> messageID >> payloadLen >>
      payload;
}

void PP2PMessage::marshal(sox::Pack& p) const {
  // ignored4 is a u16, so the fixed part is 14 bytes, not 16.
  p << from_uid << to << ignored3 << ignored4 << ignored5;
}
void PP2PMessage::unmarshal(sox::Unpack& u) {
  u >> from_uid >> to >> ignored3 >> ignored4 >> ignored5;
}

void PChanMessage::marshal(sox::Pack& p) const {
  p << vid << from << from_account << to_uid << to_account << sid << channelID << seq << messageID
    << MsgType << MsgData;
}
void PChanMessage::unmarshal(sox::Unpack& u) {
  u >> vid >> from >> from_account >> to_uid >> to_account >> sid >> channelID >> seq >>
      messageID >> MsgType >> MsgData;
}

void PChanMessageRes::marshal(sox::Pack& p) const {
  p << vid << srcNode << srcSeq << from << from_account << to_uid << to_account << sid
    << channelID << m_uSeqId << messageID << MsgType << MsgData;
}
void PChanMessageRes::unmarshal(sox::Unpack& u) {
  // srcNode and srcSeq shift all later fields by 8 bytes, so this body cannot be read as a
  // PChanMessage.
  u >> vid >> srcNode >> srcSeq >> from >> from_account >> to_uid >> to_account >> sid >>
      channelID >> m_uSeqId >> messageID >> MsgType >> MsgData;
}

void PGetChannelUserNum::marshal(sox::Pack& p) const {
  p << src << channelID << seq << reserved << messageID;
}
void PGetChannelUserNum::unmarshal(sox::Unpack& u) {
  u >> src >> channelID >> seq >> reserved >> messageID;
}

void PGetChannelUserNumRes::marshal(sox::Pack& p) const {
  p << channelID << num << seq << toUser << messageID;
}
void PGetChannelUserNumRes::unmarshal(sox::Unpack& u) {
  // A body cut off after channelID gives num 0, the same as a real count of 0.
  u >> channelID >> num >> seq >> toUser >> messageID;
}

}  // namespace zelto_session
}  // namespace protocol
}  // namespace zeltosessionsdk
