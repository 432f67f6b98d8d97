// Packets one client sends to another or to a channel: invitations, instant,
// push and channel messages, the peer-to-peer envelope and the user count
// query. Plain structs, fields public, each with its uri (and, for packets
// carried in an envelope, the type name used in messageID); fields() names
// the wire order once for both directions.
// Integers start at 0, strings empty. Decoding never fails (see sox.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/sox.h"

namespace zeltosessionsdk {
namespace protocol {
namespace zelto_session {

// The one field list shared by the six invitation packets.
struct InvitePacket : sox::Fields<InvitePacket> {
  uint32_t source_uid = 0;
  std::string source_cell;
  uint32_t dest_uid = 0;
  std::string dest_cell;
  std::string channelName;
  uint32_t seq = 0;
  std::string data;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.source_uid, s.source_cell, s.dest_uid, s.dest_cell, s.channelName, s.seq, s.data);
  }
};

struct PInviteUser2 : InvitePacket {
  static constexpr uint32_t uri = 0x00150001;  // 1:21, in envelope
  static constexpr const char* type_name = "PInviteUser2";
};
struct PInviteUserAck : InvitePacket {
  static constexpr uint32_t uri = 0x00160001;  // 1:22, in envelope
  static constexpr const char* type_name = "PInviteUserAck";
};
struct PAcceptInvite : InvitePacket {
  static constexpr uint32_t uri = 0x00170001;  // 1:23, in envelope
  static constexpr const char* type_name = "PAcceptInvite";
};
struct PRejectInvite : InvitePacket {
  static constexpr uint32_t uri = 0x00180001;  // 1:24, in envelope
  static constexpr const char* type_name = "PRejectInvite";
};
struct PByeInvite : InvitePacket {
  static constexpr uint32_t uri = 0x00190001;  // 1:25, in envelope
  static constexpr const char* type_name = "PByeInvite";
};
// Received only (in an envelope or directly on the link).
struct PFailedInvite : InvitePacket {
  static constexpr uint32_t uri = 0x001A0001;  // 1:26
  static constexpr const char* type_name = "PFailedInvite";
};

// Same wire layout as the invitations, sent directly on the link. Fields 1,
// 2, 4 and 5 carry nothing of the message itself.
struct PPushMessage : sox::Fields<PPushMessage> {
  static constexpr uint32_t uri = 0x00650001;  // 1:101, link, out
  uint32_t source_uid = 0;
  std::string source_cell;
  uint32_t dest_uid = 0;
  std::string dest_cell;
  std::string channelName;
  uint32_t seqID = 0;
  std::string attach_data;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.source_uid, s.source_cell, s.dest_uid, s.dest_cell, s.channelName, s.seqID, s.attach_data);
  }
};

// Instant message (also carries DTMF text).
struct PIMMessage : sox::Fields<PIMMessage> {
  static constexpr uint32_t uri = 0x006F0001;  // 1:111, in envelope
  static constexpr const char* type_name = "PIMMessage";
  uint32_t source_uid = 0;
  std::string source_cell;
  uint32_t dest_uid = 0;
  std::string dest_cell;
  std::string messageID;
  uint32_t seq = 0;
  std::string data;
  uint32_t reserved = 0;  // not on the wire
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.source_uid, s.source_cell, s.dest_uid, s.dest_cell, s.messageID, s.seq, s.data);
  }
};

// The peer-to-peer envelope; payload is a complete inner frame.
template <class Payload>
struct BasicPP2PMessage2 : sox::Fields<BasicPP2PMessage2<Payload>> {
  static constexpr uint32_t uri = 0x00C90001;  // 1:201, link
  std::string vid;
  uint32_t from_uid = 0;
  std::string from_account;
  uint32_t to_uid = 0;
  std::string to_account;
  uint32_t seq = 0;
  std::string messageID;
  uint16_t payloadLen = 0;  // payload size modulo 65536
  Payload payload;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.vid, s.from_uid, s.from_account, s.to_uid, s.to_account, s.seq, s.messageID, s.payloadLen,
      s.payload);
  }
};
struct PP2PMessage2 : BasicPP2PMessage2<std::string> {};
// The same envelope read in place: its payload points into the frame it was
// read from and is valid while that frame is.
struct PP2PMessage2View : BasicPP2PMessage2<std::string_view> {};

// Received and logged only. Its uri does not follow the service pattern.
struct PP2PMessage : sox::Fields<PP2PMessage> {
  static constexpr uint32_t uri = 0x00001201;  // 4609:0, link, in
  uint32_t from_uid = 0;
  uint32_t to = 0;
  uint32_t ignored3 = 0;
  uint16_t ignored4 = 0;
  std::string ignored5;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.from_uid, s.to, s.ignored3, s.ignored4, s.ignored5);
  }
};

struct PChanMessage : sox::Fields<PChanMessage> {
  static constexpr uint32_t uri = 0x00CA0083;  // 131:202, link, out and in
  std::string vid;
  uint32_t from = 0;
  std::string from_account;
  uint32_t to_uid = 0;
  std::string to_account;
  uint32_t sid = 0;  // the channel's gid
  std::string channelID;
  uint32_t seq = 0;
  std::string messageID;
  uint32_t MsgType = 0;
  std::string MsgData;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.vid, s.from, s.from_account, s.to_uid, s.to_account, s.sid, s.channelID, s.seq, s.messageID,
      s.MsgType, s.MsgData);
  }
};

// PChanMessage as the server delivers it: two u32 after the first string.
struct PChanMessageRes : sox::Fields<PChanMessageRes> {
  static constexpr uint32_t uri = 0x00CB0083;  // 131:203, link, in
  std::string vid;
  uint32_t srcNode = 0;
  uint32_t srcSeq = 0;
  uint32_t from = 0;
  std::string from_account;
  uint32_t to_uid = 0;
  std::string to_account;
  uint32_t sid = 0;
  std::string channelID;
  uint32_t m_uSeqId = 0;
  std::string messageID;
  uint32_t MsgType = 0;
  std::string MsgData;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.vid, s.srcNode, s.srcSeq, s.from, s.from_account, s.to_uid, s.to_account, s.sid,
      s.channelID, s.m_uSeqId, s.messageID, s.MsgType, s.MsgData);
  }
};

// Sealed into a frame and sent as the load of a PUserSvrMsg (severType 131).
struct PGetChannelUserNum : sox::Fields<PGetChannelUserNum> {
  static constexpr uint32_t uri = 0x01910083;  // 131:401, out
  uint32_t src = 0;
  uint32_t channelID = 0;  // the channel's gid
  uint32_t seq = 0;
  uint32_t reserved = 0;
  std::string messageID;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.src, s.channelID, s.seq, s.reserved, s.messageID);
  }
};

struct PGetChannelUserNumRes : sox::Fields<PGetChannelUserNumRes> {
  static constexpr uint32_t uri = 0x01920083;  // 131:402, link, in
  uint32_t channelID = 0;
  uint32_t num = 0;
  uint32_t seq = 0;
  uint32_t toUser = 0;
  std::string messageID;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.channelID, s.num, s.seq, s.toUser, s.messageID);
  }
};

}  // namespace zelto_session
}  // namespace protocol
}  // namespace zeltosessionsdk
