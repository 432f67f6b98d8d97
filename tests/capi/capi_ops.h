// Every operation of the C interface behind one signature, so that tables can
// call each with chosen string arguments (a null pointer with a length, say).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zeltosdk/zeltosdk_c.h"

namespace capi_test {

struct Text {
  const char* p;
  size_t len;
};

struct OpEntry {
  const char* name;
  int texts;  // string arguments it takes
  int (*call)(zeltosdk_client* c, const Text* t);  // t[0..texts-1]; numbers are 0
};

inline const std::vector<OpEntry>& all_ops() {
  static const std::vector<OpEntry> ops = {
      {"login", 4,
       [](zeltosdk_client* c, const Text* t) {
         return zeltosdk_login(c, t[0].p, t[0].len, t[1].p, t[1].len, t[2].p, t[2].len, 0, t[3].p,
                               t[3].len);
       }},
      {"logout", 0, [](zeltosdk_client* c, const Text*) { return zeltosdk_logout(c); }},
      {"channel_join", 1,
       [](zeltosdk_client* c, const Text* t) { return zeltosdk_channel_join(c, t[0].p, t[0].len); }},
      {"channel_leave", 1,
       [](zeltosdk_client* c, const Text* t) {
         return zeltosdk_channel_leave(c, t[0].p, t[0].len);
       }},
      {"channel_query_user_num", 1,
       [](zeltosdk_client* c, const Text* t) {
         return zeltosdk_channel_query_user_num(c, t[0].p, t[0].len);
       }},
      {"channel_invite_user", 2,
       [](zeltosdk_client* c, const Text* t) {
         return zeltosdk_channel_invite_user(c, t[0].p, t[0].len, t[1].p, t[1].len, 0);
       }},
      {"channel_invite_phone", 2,
       [](zeltosdk_client* c, const Text* t) {
         return zeltosdk_channel_invite_phone(c, t[0].p, t[0].len, t[1].p, t[1].len, 0);
       }},
      {"channel_invite_accept", 2,
       [](zeltosdk_client* c, const Text* t) {
         return zeltosdk_channel_invite_accept(c, t[0].p, t[0].len, t[1].p, t[1].len, 0);
       }},
      {"channel_invite_refuse", 2,
       [](zeltosdk_client* c, const Text* t) {
         return zeltosdk_channel_invite_refuse(c, t[0].p, t[0].len, t[1].p, t[1].len, 0);
       }},
      {"channel_invite_end", 2,
       [](zeltosdk_client* c, const Text* t) {
         return zeltosdk_channel_invite_end(c, t[0].p, t[0].len, t[1].p, t[1].len, 0);
       }},
      {"message_app_send", 2,
       [](zeltosdk_client* c, const Text* t) {
         return zeltosdk_message_app_send(c, t[0].p, t[0].len, t[1].p, t[1].len);
       }},
      {"message_instant_send", 3,
       [](zeltosdk_client* c, const Text* t) {
         return zeltosdk_message_instant_send(c, t[0].p, t[0].len, 0, t[1].p, t[1].len, t[2].p,
                                              t[2].len);
       }},
      {"message_channel_send", 3,
       [](zeltosdk_client* c, const Text* t) {
         return zeltosdk_message_channel_send(c, t[0].p, t[0].len, t[1].p, t[1].len, t[2].p,
                                              t[2].len);
       }},
      {"message_channel_send_type2", 3,
       [](zeltosdk_client* c, const Text* t) {
         return zeltosdk_message_channel_send_type2(c, t[0].p, t[0].len, t[1].p, t[1].len, t[2].p,
                                                    t[2].len);
       }},
      {"message_push_send", 3,
       [](zeltosdk_client* c, const Text* t) {
         return zeltosdk_message_push_send(c, t[0].p, t[0].len, 0, t[1].p, t[1].len, t[2].p,
                                           t[2].len);
       }},
      {"message_chat_send", 3,
       [](zeltosdk_client* c, const Text* t) {
         return zeltosdk_message_chat_send(c, t[0].p, t[0].len, 0, t[1].p, t[1].len, t[2].p,
                                           t[2].len);
       }},
      {"message_dtmf_send", 2,
       [](zeltosdk_client* c, const Text* t) {
         return zeltosdk_message_dtmf_send(c, 0, t[0].p, t[0].len, t[1].p, t[1].len);
       }},
      {"set_background", 0,
       [](zeltosdk_client* c, const Text*) { return zeltosdk_set_background(c, 0); }},
      {"set_network_status", 0,
       [](zeltosdk_client* c, const Text*) { return zeltosdk_set_network_status(c, 1); }},
      {"ping", 0, [](zeltosdk_client* c, const Text*) { return zeltosdk_ping(c); }},
      {"dbg", 2,
       [](zeltosdk_client* c, const Text* t) {
         return zeltosdk_dbg(c, t[0].p, t[0].len, t[1].p, t[1].len);
       }},
  };
  return ops;
}

}  // namespace capi_test
