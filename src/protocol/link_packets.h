// Packets exchanged with the link server: login, keepalive, logout, kick,
// channel membership, routed application messages and server messages.
// Plain structs, fields public, each with its uri; fields() names the wire
// order once for both directions.
// Integers start at 0, strings empty. Decoding never fails (see sox.h).
#pragma once

#include <cstdint>
#include <string>

#include "protocol/sox.h"
#include "zeltosdk/zeltosdk_version.h"

namespace zeltosessionsdk {

// Numeric form of the library version.
constexpr uint32_t kSdkVersion = ZELTOSDK_VERSION_NUMBER;

// Service numbers (low half of a uri).
constexpr uint32_t kSvcP2P = 1;
constexpr uint32_t kSvcLink = 4;
constexpr uint32_t kSvcChannel = 131;
constexpr uint32_t kSvcAppRoute = 202;

struct PUserLogin : sox::Fields<PUserLogin> {
  static constexpr uint32_t uri = 0x00670004;  // 4:103, out
  uint32_t seqid = 0;
  uint32_t appid = 0;
  std::string account;
  std::string token;
  std::string deviceId;
  uint32_t uid = 0;
  uint32_t authType = 0;
  uint32_t sdkVersion = 0;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.seqid, s.appid, s.account, s.token, s.deviceId, s.uid, s.authType, s.sdkVersion);
  }
};

struct PUserLoginAck : sox::Fields<PUserLoginAck> {
  static constexpr uint32_t uri = 0x044F0004;  // 4:1103, in
  uint32_t seq = 0;
  uint32_t uid = 0;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.seq, s.uid);
  }
};

// The result travels in the frame's res, not in the body.
struct PUserLoginRes : sox::Fields<PUserLoginRes> {
  static constexpr uint32_t uri = 0x00680004;  // 4:104, in
  uint32_t seq = 0;
  uint32_t ignored2 = 0;
  std::string ignored3;
  std::string ignored4;
  std::string ignored5;
  uint32_t ignored6 = 0;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.seq, s.ignored2, s.ignored3, s.ignored4, s.ignored5, s.ignored6);
  }
};

struct PUserLogout : sox::Fields<PUserLogout> {
  static constexpr uint32_t uri = 0x00690004;  // 4:105, out
  uint32_t seqid = 0;
  uint32_t uid = 0;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.seqid, s.uid);
  }
};

struct PPlus : sox::Fields<PPlus> {
  static constexpr uint32_t uri = 0x000C0004;  // 4:12, out and in
  static constexpr uint32_t kBackground = 0xFFFFFFFFu;  // stamps while in the background
  uint32_t uid = 0;
  uint32_t stamps = 0;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.uid, s.stamps);
  }
};

struct PKickUser : sox::Fields<PKickUser> {
  static constexpr uint32_t uri = 0x000E0004;  // 4:14, in
  uint32_t uid = 0;
  uint32_t new_linkd = 0;
  uint32_t new_ip = 0;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.uid, s.new_linkd, s.new_ip);
  }
};

// load carries a complete frame for the service named by severType.
struct PUserSvrMsg : sox::Fields<PUserSvrMsg> {
  static constexpr uint32_t uri = 0x00010004;  // 4:1, out
  uint32_t seqId = 0;
  uint32_t fromUid = 0;
  uint32_t severType = 0;
  std::string messageID;
  std::string load;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.seqId, s.fromUid, s.severType, s.messageID, s.load);
  }
};

struct PUserSvrMsgRes : sox::Fields<PUserSvrMsgRes> {
  static constexpr uint32_t uri = 0x00020004;  // 4:2, in
  uint32_t seqId = 0;
  uint32_t nodeid = 0;
  uint32_t toUid = 0;
  std::string messageID;
  std::string load;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.seqId, s.nodeid, s.toUid, s.messageID, s.load);
  }
};

struct PUserJoinMediaGroup : sox::Fields<PUserJoinMediaGroup> {
  static constexpr uint32_t uri = 0x003C0083;  // 131:60, out
  uint32_t seq = 0;
  uint32_t sdkVersion = 0;
  uint32_t gid = 0;
  uint32_t uid = 0;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.seq, s.sdkVersion, s.gid, s.uid);
  }
};

// Joined exactly when the frame's res is 200, whatever resCode says.
struct PUserJoinMediaGroupRes : sox::Fields<PUserJoinMediaGroupRes> {
  static constexpr uint32_t uri = 0x003D0083;  // 131:61, in
  uint32_t seq = 0;
  uint32_t resCode = 0;
  uint32_t gid = 0;
  uint32_t sid = 0;
  uint32_t ignored5 = 0;
  uint32_t ignored6 = 0;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.seq, s.resCode, s.gid, s.sid, s.ignored5, s.ignored6);
  }
};

// The last field is a u16. Field 2 has no value of its own; the join request
// carries sdkVersion in the same place.
struct PUserLeaveMediaGroup : sox::Fields<PUserLeaveMediaGroup> {
  static constexpr uint32_t uri = 0x003E0083;  // 131:62, out
  uint32_t seq = 0;
  uint32_t sdkVersion = 0;
  uint32_t gid = 0;
  uint32_t uid = 0;
  uint16_t flag = 0;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.seq, s.sdkVersion, s.gid, s.uid, s.flag);
  }
};

// The one field list of both membership notices: another user (uid,
// account) entered or left the channel.
struct GroupNotifyPacket : sox::Fields<GroupNotifyPacket> {
  uint32_t seq = 0;
  uint32_t linkID = 0;
  uint32_t sid = 0;
  uint32_t uid = 0;
  std::string account;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.seq, s.linkID, s.sid, s.uid, s.account);
  }
};

struct PUserJoinGroupNotify2 : GroupNotifyPacket {
  static constexpr uint32_t uri = 0x00470083;  // 131:71, in
};

struct PUserLeaveGroupNotify2 : GroupNotifyPacket {
  static constexpr uint32_t uri = 0x00480083;  // 131:72, in
};

// Note the wire order: uid before sid.
struct GetChannelUserListRes : sox::Fields<GetChannelUserListRes> {
  static constexpr uint32_t uri = 0x00500083;  // 131:80, in
  uint32_t uid = 0;
  uint32_t sid = 0;
  sox::StrMap list;  // member uid -> account name
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.uid, s.sid, s.list);
  }
};

// appid 0: application message, 1: chat message.
struct PUserAppRouteMsg : sox::Fields<PUserAppRouteMsg> {
  static constexpr uint32_t uri = 0x000100CA;  // 202:1, out
  uint32_t seqId = 0;
  uint32_t from = 0;
  uint32_t appid = 0;
  std::string load;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.seqId, s.from, s.appid, s.load);
  }
};

struct PUserAppRouteMsgRes : sox::Fields<PUserAppRouteMsgRes> {
  static constexpr uint32_t uri = 0x000200CA;  // 202:2, in
  uint32_t seqId = 0;
  uint32_t to = 0;
  uint32_t nodeid = 0;
  std::string load;
  template <class Self, class V>
  static void fields(Self& s, V& v) {
    v(s.seqId, s.to, s.nodeid, s.load);
  }
};

}  // namespace zeltosessionsdk
