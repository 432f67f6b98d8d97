// The exported functions of zeltosdk_c.h: argument checks, then the client.
// No exception leaves a function of this file.
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "mynetlib/loop_context.h"
#include "sdk2/zeltosdk/c_client.h"
#include "sdk2/zeltosdk/c_stats.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "zeltosdk/zeltosdk_c.h"
#include "zeltosdk/zeltosdk_codes.h"
#include "zeltosdk/zeltosdk_version.h"

using zelto_sdk::CClient;
using zelto_sdk::ZeltoAPI;
namespace codes = zelto_sdk::codes;

namespace {


// Undoes the cast made in zeltosdk_client_new. It only changes the pointer's type, so the handle
// must be one which that function returned.
CClient* client_of(zeltosdk_client* c) { return reinterpret_cast<CClient*>(c); }

// Null is accepted for an empty string only: (null, 0) passes, (null, 3) does not. A non-null
// pointer is taken at its word, so the caller must have n readable bytes behind it.
bool valid(const char* p, size_t n) { return p != nullptr || n == 0; }
// Copies by length, so zero bytes inside the text survive and no terminator is needed. After
// valid() has passed, a non-zero n means p is not null, and the string constructor never gets a
// null pointer.
std::string text(const char* p, size_t n) { return n == 0 ? std::string() : std::string(p, n); }

// Runs fn on the client unless an argument is invalid; an exception (memory)
// becomes a result.
template <typename Fn>
int run(zeltosdk_client* c, bool args_valid, Fn&& fn) {
  // The handle is tested before the arguments: a null client with bad strings reports kNoClient,
  // not kInvalidArgument.
  if (!c) return static_cast<int>(codes::kNoClient);
  if (!args_valid) return static_cast<int>(codes::kInvalidArgument);
  try {
    // The lambdas below capture the caller's pointers by reference, so call() must be done with fn
    // before it returns. The strings are copied inside fn, not before run(), which puts their
    // allocations within this try as long as call() runs fn on this thread.
    return static_cast<int>(client_of(c)->call(fn));
  } catch (const std::bad_alloc&) {
    // Must stand before the catch-all, which would otherwise report a lack of memory as a bad
    // argument.
    return static_cast<int>(codes::kSetupFailed);
  } catch (...) {
    // One way here is a length beyond what std::string can hold, such as -1 converted to size_t:
    // the constructor then throws std::length_error, which really is an argument error.
    return static_cast<int>(codes::kInvalidArgument);
  }
}

}  // namespace

extern "C" {

// The caller passes the sizeof its own header gave it, so programs built with a shorter or longer
// options struct both work. The struct needs no preparation, as nothing in it is read.
ZELTOSDK_EXPORT void zeltosdk_options_init(zeltosdk_options* options, uint32_t size) {
  if (!options) return;
  zeltosdk_options o;
  zelto_sdk::c_options_defaults(&o);
  // The smaller of the two sizes is copied. A caller with a shorter struct gets no byte written
  // past its end; one with a longer struct finds the bytes beyond sizeof(o) untouched and must set
  // them itself.
  const size_t n = size < sizeof(o) ? size : sizeof(o);
  // Records how many bytes were really filled, not the library's full size, so that size never
  // claims fields the caller's struct does not have.
  o.size = static_cast<uint32_t>(n);
  std::memcpy(options, &o, n);
}

// An exception while creating becomes a null handle. Passing that handle on is harmless: the
// functions below that take a client test it first, and return kNoClient or, for free, do nothing.
ZELTOSDK_EXPORT zeltosdk_client* zeltosdk_client_new(const zeltosdk_options* options,
                                                     const zeltosdk_callbacks* callbacks,
                                                     void* user) {
  try {
    return reinterpret_cast<zeltosdk_client*>(CClient::create(options, callbacks, user));
  } catch (...) {
    return nullptr;
  }
}

// Does not go through run(), since stopping acts on the client itself and not on its ZeltoAPI.
ZELTOSDK_EXPORT int zeltosdk_client_stop(zeltosdk_client* c, uint32_t timeout_ms) {
  if (!c) return static_cast<int>(codes::kNoClient);
  try {
    return static_cast<int>(client_of(c)->stop(timeout_ms));
  } catch (...) {
    // An exception counts as a stop that did not finish, so the caller does not take the client
    // for stopped.
    return static_cast<int>(codes::kStopTimedOut);
  }
}

// Has no result to return, so an exception is swallowed. Null is a no-op, which lets callers free
// a handle whose creation failed.
ZELTOSDK_EXPORT void zeltosdk_client_free(zeltosdk_client* c) {
  if (!c) return;
  try {
    client_of(c)->free_client();
  } catch (...) {
  }
}

ZELTOSDK_EXPORT int zeltosdk_login(zeltosdk_client* c, const char* vid, size_t vid_len,
                                   const char* account, size_t account_len, const char* token,
                                   size_t token_len, uint32_t uid, const char* device_id,
                                   size_t device_id_len) {
  // All four strings are checked before any is copied; one bad pair rejects the login without
  // calling the client.
  return run(c,
             valid(vid, vid_len) && valid(account, account_len) && valid(token, token_len) &&
                 valid(device_id, device_id_len),
             [&](ZeltoAPI& api) {
               api.login(text(vid, vid_len), text(account, account_len), text(token, token_len),
                         uid, text(device_id, device_id_len));
             });
}

ZELTOSDK_EXPORT int zeltosdk_logout(zeltosdk_client* c) {
  return run(c, true, [](ZeltoAPI& api) { api.logout(); });
}

// Defines one exported function per channel operation that takes just a channel name. A new
// operation of that shape needs one more line below; the name must match its declaration in
// zeltosdk_c.h.
#define ZELTO_C_CHANNEL_OP(c_name, api_op)                                                   \
  ZELTOSDK_EXPORT int c_name(zeltosdk_client* c, const char* channel, size_t channel_len) { \
    return run(c, valid(channel, channel_len),                                               \
               [&](ZeltoAPI& api) { api.api_op(text(channel, channel_len)); });              \
  }
ZELTO_C_CHANNEL_OP(zeltosdk_channel_join, channelJoin)
ZELTO_C_CHANNEL_OP(zeltosdk_channel_leave, channelLeave)
ZELTO_C_CHANNEL_OP(zeltosdk_channel_query_user_num, channelQueryUserNum)
#undef ZELTO_C_CHANNEL_OP

#define ZELTO_C_INVITE_OP(c_name, api_op)                                                      \
  ZELTOSDK_EXPORT int c_name(zeltosdk_client* c, const char* channel, size_t channel_len,     \
                             const char* peer, size_t peer_len, uint32_t uid) {               \
    return run(c, valid(channel, channel_len) && valid(peer, peer_len), [&](ZeltoAPI& api) { \
      api.api_op(text(channel, channel_len), text(peer, peer_len), uid);                      \
    });                                                                                        \
  }
ZELTO_C_INVITE_OP(zeltosdk_channel_invite_user, channelInviteUser)
ZELTO_C_INVITE_OP(zeltosdk_channel_invite_phone, channelInvitePhone)
ZELTO_C_INVITE_OP(zeltosdk_channel_invite_accept, channelInviteAccept)
ZELTO_C_INVITE_OP(zeltosdk_channel_invite_refuse, channelInviteRefuse)
ZELTO_C_INVITE_OP(zeltosdk_channel_invite_end, channelInviteEnd)
#undef ZELTO_C_INVITE_OP

ZELTOSDK_EXPORT int zeltosdk_message_app_send(zeltosdk_client* c, const char* msg, size_t msg_len,
                                              const char* msg_id, size_t msg_id_len) {
  // The message id may be empty, also as (null, 0); it is then passed on as an empty string and
  // not replaced here.
  return run(c, valid(msg, msg_len) && valid(msg_id, msg_id_len), [&](ZeltoAPI& api) {
    api.messageAppSend(text(msg, msg_len), text(msg_id, msg_id_len));
  });
}

// The exported functions take account, uid, message and id in the same order as the ZeltoAPI
// methods. Account, message and id are all strings, so swapping two of them in this macro would
// still compile.
#define ZELTO_C_PEER_SEND(c_name, api_op)                                                     \
  ZELTOSDK_EXPORT int c_name(zeltosdk_client* c, const char* account, size_t account_len,    \
                             uint32_t uid, const char* msg, size_t msg_len,                  \
                             const char* msg_id, size_t msg_id_len) {                        \
    return run(c,                                                                             \
               valid(account, account_len) && valid(msg, msg_len) &&                         \
                   valid(msg_id, msg_id_len),                                                 \
               [&](ZeltoAPI& api) {                                                           \
                 api.api_op(text(account, account_len), uid, text(msg, msg_len),             \
                            text(msg_id, msg_id_len));                                        \
               });                                                                            \
  }
ZELTO_C_PEER_SEND(zeltosdk_message_instant_send, messageInstantSend)
ZELTO_C_PEER_SEND(zeltosdk_message_push_send, messagePushSend)
ZELTO_C_PEER_SEND(zeltosdk_message_chat_send, messageChatSend)
#undef ZELTO_C_PEER_SEND

#define ZELTO_C_CHANNEL_SEND(c_name, api_op)                                                  \
  ZELTOSDK_EXPORT int c_name(zeltosdk_client* c, const char* channel, size_t channel_len,    \
                             const char* msg, size_t msg_len, const char* msg_id,            \
                             size_t msg_id_len) {                                             \
    return run(c,                                                                             \
               valid(channel, channel_len) && valid(msg, msg_len) &&                         \
                   valid(msg_id, msg_id_len),                                                 \
               [&](ZeltoAPI& api) {                                                           \
                 api.api_op(text(channel, channel_len), text(msg, msg_len),                  \
                            text(msg_id, msg_id_len));                                        \
               });                                                                            \
  }
ZELTO_C_CHANNEL_SEND(zeltosdk_message_channel_send, messageChannelSend)
ZELTO_C_CHANNEL_SEND(zeltosdk_message_channel_send_type2, messageChannelSendType2)
#undef ZELTO_C_CHANNEL_SEND

ZELTOSDK_EXPORT int zeltosdk_message_dtmf_send(zeltosdk_client* c, uint32_t uid, const char* msg,
                                               size_t msg_len, const char* msg_id,
                                               size_t msg_id_len) {
  // The receiver is named by uid alone, so only the message and its id need the pointer check.
  return run(c, valid(msg, msg_len) && valid(msg_id, msg_id_len), [&](ZeltoAPI& api) {
    api.messageDTMFSend(uid, text(msg, msg_len), text(msg_id, msg_id_len));
  });
}

ZELTOSDK_EXPORT int zeltosdk_set_background(zeltosdk_client* c, uint32_t is_background) {
  // The flag is handed on as the number given, not reduced to 0 or 1.
  return run(c, true, [&](ZeltoAPI& api) { api.setBackground(is_background); });
}

ZELTOSDK_EXPORT int zeltosdk_set_network_status(zeltosdk_client* c, uint32_t is_valid) {
  return run(c, true, [&](ZeltoAPI& api) { api.setNetworkStatus(is_valid); });
}

ZELTOSDK_EXPORT int zeltosdk_ping(zeltosdk_client* c) {
  return run(c, true, [](ZeltoAPI& api) { api.ping(); });
}

ZELTOSDK_EXPORT int zeltosdk_dbg(zeltosdk_client* c, const char* key, size_t key_len,
                                 const char* value, size_t value_len) {
  // An empty key or value passes the check; what a key means is left to ZeltoAPI::dbg.
  return run(c, valid(key, key_len) && valid(value, value_len), [&](ZeltoAPI& api) {
    api.dbg(text(key, key_len), text(value, value_len));
  });
}

ZELTOSDK_EXPORT int zeltosdk_client_stats(zeltosdk_client* c, zeltosdk_stats* stats) {
  if (!c) return static_cast<int>(codes::kNoClient);
  // size is an input: the caller sets it before the call to say how much room its struct has.
  // Below 4 bytes not even a uint32_t fits, so such a value, for instance a zeroed struct, is
  // refused.
  if (!stats || stats->size < sizeof(uint32_t)) return static_cast<int>(codes::kInvalidArgument);
  client_of(c)->stats(stats);
  return 0;
}

// Needs no handle and works before the object exists; the size rule is that of
// zeltosdk_client_stats.
ZELTOSDK_EXPORT int zeltosdk_instance_stats(zeltosdk_stats* stats) {
  if (!stats || stats->size < sizeof(uint32_t)) return static_cast<int>(codes::kInvalidArgument);
  // Before the object exists its counters are zeros; the default context is
  // not made just to read a zero from it.
  const uint64_t held = zelto_sdk::factory_made()
                            ? mynet::default_context().send_held.load(std::memory_order_relaxed)
                            : 0;
  // held is a relaxed snapshot taken just before, so under load it need not match the other
  // counters to the same instant.
  zelto_sdk::copy_stats(zelto_sdk::factory_stats(), held, false, stats);
  return 0;
}

ZELTOSDK_EXPORT const char* zeltosdk_version(void) { return ZELTOSDK_VERSION_STRING; }

// Takes the code unsigned while the functions above return it as int, so a C caller converts it on
// the way in.
ZELTOSDK_EXPORT const char* zeltosdk_strerror(uint32_t code) { return zelto_sdk::codeText(code); }

}  // extern "C"
