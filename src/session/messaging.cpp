// Messaging: application, chat, instant, DTMF, channel and push messages.
#include <string>
#include <utility>

#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/loop_thread_check.h"
#include "mynetlib/zlog.h"
#include "protocol/channel_gid.h"
#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "session/client_stats.h"
#include "session/dtmf_text.h"
#include "session/messaging.h"
#include "session/send_outcomes.h"
#include "session/uid_cache.h"
#include "zeltosdk/zeltosdk_codes.h"

namespace zelto::session {

using mynet::now_ms;
namespace sdk = zeltosessionsdk;
namespace sess = zeltosessionsdk::protocol::zelto_session;

using session_limits::Op;

namespace {
// App and chat texts leave in the same packet type, PUserAppRouteMsg; of the fields set here,
// appid is what tells them apart.
constexpr uint32_t kAppidApp = 0;
constexpr uint32_t kAppidChat = 1;
// Senders whose instant messages are not passed on (uids of this range).
constexpr uint32_t kHiddenUidFirst = 3000000000u;
// Exclusive bound: 3999999999 is still hidden, 4000000000 is passed on. Both bounds fit in a
// uint32_t.
constexpr uint32_t kHiddenUidEnd = 4000000000u;
}  // namespace

// Gate in front of every send. A refusal is counted and reported here, so callers just return and
// must not report it again. args must follow the order of the op's row in string_limits.cpp,
// because limits are matched by position, not by name.
bool Messaging::can_send(Op op, std::initializer_list<const std::string*> args, const char* name,
                         const std::string& msgID) {
  uint32_t code = 0;
  // Size is tested before the link, so an oversized text is reported as too long even while the
  // link is down.
  if (!m_ctx.strings_fit(op, args))
    code = zelto_sdk::codes::kTextTooLong;
  else if (!m_ctx.message_link_up(name))
    code = m_ctx.link_down_code();
  else
    return true;
  // Statistics and outcomes are each optional: a null pointer skips that report, and the send is
  // refused all the same.
  if (ClientStats* s = m_ctx.stats()) {
    switch (code) {
      case zelto_sdk::codes::kTextTooLong: ClientStats::add(s->failed_too_long); break;
      case zelto_sdk::codes::kSendNoLink: ClientStats::add(s->failed_no_link); break;
      // Takes whatever other code link_down_code() returns, so this counter is not tied to a
      // single code.
      default: ClientStats::add(s->failed_session_ended); break;
    }
  }
  if (SendOutcomes* outcomes = m_ctx.outcomes()) outcomes->failed(msgID, code);
  return false;
}

// kind indexes the per-kind counters directly, so it has to be a ClientStats::Kind value. Call
// this before a text is moved away, or with the size of the string it was moved into.
void Messaging::count(bool out, uint32_t kind, size_t bytes) {
  ClientStats* s = m_ctx.stats();
  if (!s) return;
  ClientStats::add(out ? s->msgs_out[kind] : s->msgs_in[kind]);
  ClientStats::add(out ? s->bytes_out[kind] : s->bytes_in[kind], bytes);
}

// Success report for chat, DTMF and push. The sends that raise onMessageSent don't call it, so a
// client hears of each success once.
void Messaging::sent_without_callback(const std::string& msgID) {
  if (SendOutcomes* outcomes = m_ctx.outcomes()) outcomes->sent_without_callback(msgID);
}

void Messaging::user_send_app_msg(std::string msg, std::string msgID) {
  ZELTO_ASSERT_LOOP_THREAD(m_ctx.loop_thread());
  ZLOG("if usr", "user_send_app_msg msg=\"%s\" msgID=\"%s\"", msg.c_str(), msgID.c_str());
  // Checked before next_seq(), so a refused send uses up no sequence number.
  if (!can_send(Op::app_msg, {&msg, &msgID}, "user_send_app_msg", msgID)) return;
  sdk::PUserAppRouteMsg p;
  p.seqId = m_ctx.next_seq();
  p.from = m_ctx.uid();
  p.appid = kAppidApp;
  p.load = std::move(msg);
  // Reads p.load because msg has been moved from by now.
  count(true, ClientStats::kApp, p.load.size());
  ZLOG("if msg", "send PUserAppRouteMsg : appid=%u seqId=%u from=%u load=\"%s\"", p.appid, p.seqId,
       p.from, p.load.c_str());
  m_ctx.sendMsg(sdk::PUserAppRouteMsg::uri, p);
  // Raised within the send call itself, right after the packet is handed over; it does not wait
  // for PUserAppRouteMsgRes or confirm delivery.
  m_ctx.cb().onMessageSent(msgID);
}

void Messaging::user_send_chat_msg(std::string account_, uint32_t uid, std::string msg,
                                        std::string msgID) {
  ZELTO_ASSERT_LOOP_THREAD(m_ctx.loop_thread());
  ZLOG("if usr", "user_send_chat_msg account=\"%s\" uid=%u msg=\"%s\" msgID=\"%s\"",
       account_.c_str(), uid, msg.c_str(), msgID.c_str());
  // account_ and msgID have no length limit for this op since neither goes into the packet; only
  // msg must fit a wire string.
  if (!can_send(Op::chat_msg, {&account_, &msg, &msgID}, "user_send_chat_msg", msgID)) return;
  // The addressee is not transmitted: the routing service decides.
  sdk::PUserAppRouteMsg p;
  p.seqId = m_ctx.next_seq();
  p.from = m_ctx.uid();
  p.appid = kAppidChat;
  p.load = std::move(msg);
  count(true, ClientStats::kChat, p.load.size());
  ZLOG("if msg", "send PUserAppRouteMsg : appid=%u seqId=%u from=%u load.size()=%u", p.appid,
       p.seqId, p.from, static_cast<uint32_t>(p.load.size()));
  m_ctx.sendMsg(sdk::PUserAppRouteMsg::uri, p);
  sent_without_callback(msgID);
}

void Messaging::user_send_instant_msg(std::string account_, uint32_t uid, std::string msg,
                                           std::string msgID) {
  ZELTO_ASSERT_LOOP_THREAD(m_ctx.loop_thread());
  ZLOG("if usr", "user_send_instant_msg account=\"%s\" uid=%u msg=\"%s\" msgID=\"%s\"",
       account_.c_str(), uid, msg.c_str(), msgID.c_str());
  // Besides each string, the whole sealed packet must fit 65535 bytes. Its fixed part is the frame
  // header plus 20: three 4-byte numbers and four 2-byte lengths. With two 5-character accounts
  // and a 10-character msgID, the text may have 65495 bytes less the header.
  if (!can_send(Op::instant_msg, {&account_, &msg, &msgID}, "user_send_instant_msg", msgID)) return;
  // Has to come before the next line, which moves msg away.
  count(true, ClientStats::kInstant, msg.size());
  send_instant_msg(uid, account_, std::move(msg), msgID);
  m_ctx.cb().onMessageSent(msgID);
}

// Builds the inner PIMMessage frame and hands it to the envelope sender. At the receiving end the
// envelope is unwrapped and the frame dispatched to on_PIMMessage.
void Messaging::send_instant_msg(uint32_t uid, const std::string& account_, std::string msg,
                                 const std::string& msgID) {
  sess::PIMMessage p;
  p.source_uid = m_ctx.uid();
  p.source_cell = m_ctx.account();
  p.dest_uid = uid;
  p.dest_cell = account_;
  // The receiver's duplicate filter works on this id, so a msgID used again while the peer still
  // remembers it is dropped there. The envelope gets a separate messageID of its own.
  p.messageID = msgID;
  p.data = std::move(msg);
  p.reserved = 0;
  // The envelope draws another number, so one instant message advances the sequence twice.
  p.seq = m_ctx.next_seq();
  // Sealed into the thread's inner-frame store, where the envelope reads it:
  // a 16 KiB text is copied once here, not again into strings on the way.
  const std::string_view sealed = sdk::buildInnerFrameView(sess::PIMMessage::uri, p);
  ZLOG("if msg",
       "send PIMMessage over p2p message : source_uid=%u source_cell=\"%s\" "
       "dest_uid=%u dest_cell=\"%s\" ",
       p.source_uid, p.source_cell.c_str(), p.dest_uid, p.dest_cell.c_str());
  // Relies on the caller's can_send(): a sealed frame above the wire limit would go out as an
  // empty payload.
  m_ctx.send_p2p_message(uid, account_, sealed, sess::PIMMessage::type_name);
}

void Messaging::user_send_dtmf_msg(uint32_t uid, std::string msg, std::string msgID) {
  ZELTO_ASSERT_LOOP_THREAD(m_ctx.loop_thread());
  ZLOG("if usr", "user_send_dtmf_msg uid=%u msg=\"%s\" msgID=\"%s\"", uid, msg.c_str(),
       msgID.c_str());
  sendMsgMessageDTMF(uid, msg, msgID);
}

// DTMF travels as an instant message whose text is the JSON made from msg, so the peer receives it
// through on_PIMMessage like any other.
void Messaging::sendMsgMessageDTMF(uint32_t uid, const std::string& msg,
                                        const std::string& msgID) {
  ZLOG("if msg", "sendMsgMessageDTMF : uid=%u msg=\"%s\" msgID=\"%s\"", uid, msg.c_str(),
       msgID.c_str());
  const std::string text = dtmf_json_text(msg);
  // The JSON text is checked, not the shorter input, as that is what gets sent. Exactly two
  // arguments are required: the instant-packet check recognises DTMF by that count and then takes
  // the text first and msgID second.
  if (!can_send(Op::dtmf_msg, {&text, &msgID}, "user_send_dtmf_msg", msgID)) return;
  // Counts the caller's text, without the JSON around it.
  count(true, ClientStats::kDtmf, msg.size());
  // The empty account leaves uid as the only address, matching the empty destination assumed by
  // the size check.
  send_instant_msg(uid, std::string(), text, msgID);
  sent_without_callback(msgID);
}

void Messaging::user_send_channel_msg(std::string channel, std::string msg, std::string msgID,
                                           uint32_t type) {
  ZELTO_ASSERT_LOOP_THREAD(m_ctx.loop_thread());
  // Computed up front, while channel is intact; it is moved into the packet further down.
  const uint32_t sid = sdk::channel_gid(m_ctx.vid(), channel);
  ZLOG("if usr",
       "user_send_channel_msg channelID=\"%s\" sid=%u msg=\"%s\" "
       "msgID=\"%s\" type=%u",
       channel.c_str(), sid, msg.c_str(), msgID.c_str(), type);
  // msgID is unlimited here because it is not put in the packet and only returns through the
  // callback or the outcome.
  if (!can_send(Op::channel_msg, {&channel, &msg, &msgID}, "user_send_channel_msg", msgID)) return;
  // Any channel will do, joined or not.
  sess::PChanMessage p;
  p.vid = m_ctx.vid();
  p.from = m_ctx.uid();
  p.from_account = m_ctx.account();
  p.to_uid = 0;
  p.sid = sid;
  p.channelID = std::move(channel);
  p.seq = m_ctx.next_seq();
  p.MsgType = type;
  p.MsgData = std::move(msg);
  count(true, ClientStats::kChannel, p.MsgData.size());
  ZLOG("if msg",
       "send PChanMessage : sid=%u channelID=\"%s\" seq=%u MsgType=%u "
       "data.size=%u",
       p.sid, p.channelID.c_str(), p.seq, p.MsgType, static_cast<uint32_t>(p.MsgData.size()));
  m_ctx.sendMsg(sess::PChanMessage::uri, p);
  m_ctx.cb().onMessageSent(msgID);
}

void Messaging::user_send_push_msg(std::string account_, uint32_t uid, std::string msg,
                                        std::string msgID) {
  ZELTO_ASSERT_LOOP_THREAD(m_ctx.loop_thread());
  ZLOG("if usr", "user_send_push_msg account=\"%s\" uid=%u msg=\"%s\" msgID=\"%s\"",
       account_.c_str(), uid, msg.c_str(), msgID.c_str());
  // account_ is unlimited because the packet addresses the peer by dest_uid alone.
  if (!can_send(Op::push_msg, {&account_, &msg, &msgID}, "user_send_push_msg", msgID)) return;
  sess::PPushMessage p;
  p.source_uid = m_ctx.uid();  // where the invitation packets carry the sender
  p.dest_uid = uid;
  p.seqID = m_ctx.next_seq();
  p.attach_data = std::move(msg);
  count(true, ClientStats::kPush, p.attach_data.size());
  ZLOG("if msg", "send PPushMessage : dest_uid=%u seqID=%u attach_data.size=%u", p.dest_uid,
       p.seqID, static_cast<uint32_t>(p.attach_data.size()));
  m_ctx.sendMsg(sess::PPushMessage::uri, p);
  sent_without_callback(msgID);
}

// Only the load reaches the application; seqId, to and nodeid are just logged. Whatever arrives in
// this packet counts as kApp.
void Messaging::on_PUserAppRouteMsgRes(uint32_t, uint16_t, sdk::PUserAppRouteMsgRes& p) {
  ZLOG("if msg",
       "recv PUserAppRouteMsgRes : seqId=%u to=%u nodeid=%u load.size=%u "
       "load=\"%s\"",
       p.seqId, p.to, p.nodeid, static_cast<uint32_t>(p.load.size()), p.load.c_str());
  count(false, ClientStats::kApp, p.load.size());
  ZLOG("if evt", "CB : onMessageAppReceived");
  m_ctx.cb().onMessageAppReceived(std::move(p.load));
}

void Messaging::on_PChanMessage(uint32_t, uint16_t, sess::PChanMessage& p) {
  ZLOG("if msg", "recv PChanMessage : MsgData=\"%s\"", p.MsgData.c_str());
  // Must precede the callback, which moves the text out of p. The dispatcher cannot use the
  // packet's strings after this handler.
  count(false, ClientStats::kChannel, p.MsgData.size());
  ZLOG("if evt", "CB : onMessageChannelReceive");
  m_ctx.cb().onMessageChannelReceive(std::move(p.channelID), std::move(p.from_account), p.from,
                                      std::move(p.MsgData));
}

// Ends in the same callback and counter as PChanMessage, so the application cannot tell which
// packet brought the text.
void Messaging::on_PChanMessageRes(uint32_t, uint16_t, sess::PChanMessageRes& p) {
  ZLOG("if msg",
       "recv PChanMessageRes : srcNode=%u srcSeq=%u from=%u "
       "from_account=\"%s\" to_uid=%u to_account=\"%s\" sid=%u channelID=\"%s\" "
       "m_uSeqId=%u messageID=\"%s\" MsgType=%u MsgData=\"%s\" ",
       p.srcNode, p.srcSeq, p.from, p.from_account.c_str(), p.to_uid, p.to_account.c_str(), p.sid,
       p.channelID.c_str(), p.m_uSeqId, p.messageID.c_str(), p.MsgType, p.MsgData.c_str());
  count(false, ClientStats::kChannel, p.MsgData.size());
  ZLOG("if evt", "CB : onMessageChannelReceive \"%s\" \"%s\" %u \"%s\"", p.channelID.c_str(),
       p.from_account.c_str(), p.from, p.MsgData.c_str());
  m_ctx.cb().onMessageChannelReceive(std::move(p.channelID), std::move(p.from_account), p.from,
                                      std::move(p.MsgData));
}

// Logged and nothing more: no callback, no count. Envelopes that carry instant messages are
// PP2PMessage2, handled by InterfaceLinkD.
void Messaging::on_PP2PMessage(uint32_t, uint16_t, sess::PP2PMessage& p) {
  ZLOG("if msg", "recv PP2PMessage : from_uid=%u to=%u", p.from_uid, p.to);
}

void Messaging::on_PIMMessage(uint32_t, uint16_t, sess::PIMMessage& p) {
  ZLOG("if msg",
       "recv PIMMessage : source=\"%s\" source_uid=%u data=\"%s\" "
       "messageID=\"%s\"",
       p.source_cell.c_str(), p.source_uid, p.data.c_str(), p.messageID.c_str());
  // This is the only use of the filter when receiving, so the call also has to remember the id. A
  // repeat stops here, before it can touch the uid cache or the message counters.
  if (m_im_seen.seen_before(p.messageID)) {
    ZLOG("if ---", "recv duplicate msg, drop");
    if (ClientStats* st = m_ctx.stats()) ClientStats::add(st->duplicates_dropped);
    return;
  }
  // Done before the hidden-range test, so hidden senders are learned too, and before source_cell
  // is moved into the callback.
  m_ctx.uids().learn_from_peer(m_ctx.vid() + p.source_cell, p.source_uid);
  // Dropped without a callback or a count, though the id is already in the duplicate filter.
  if (p.source_uid >= kHiddenUidFirst && p.source_uid < kHiddenUidEnd) return;
  count(false, ClientStats::kInstant, p.data.size());
  ZLOG("if evt", "CB : onMessageInstantReceive");
  m_ctx.cb().onMessageInstantReceive(std::move(p.source_cell), p.source_uid, std::move(p.data));
}

}  // namespace zelto::session
