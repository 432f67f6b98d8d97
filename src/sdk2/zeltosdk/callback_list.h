// The callback slots of both public ICallBack classes, in slot order, as one
// list for the internal classes that implement every slot (the adapter's
// forwarder, the CLI's printers, test recorders). The public headers stay
// written by hand; a test holds this list against their slots and signatures.
//
// Each entry is X(name, param...) and each param is (KIND, name...):
//   (S, x)  a string: std::string x in the core form, const char* x,
//           uint32_t x_len in the adapter form
//   (U, x)  uint32_t x in both forms
//   (L, n, accounts, uids)  the member list: uint32_t, char**, uint32_t*
// Preprocessor only; no code of its own.
#pragma once

#define ZELTO_CALLBACK_EVENTS(X)                                        \
  X(onReconnecting, (U, nretry))                                        \
  X(onReconnected, (U, fd))                                             \
  X(onLoginSuccess, (U, uid), (U, fd))                                  \
  X(onLogout, (U, ecode))                                               \
  X(onLoginFailed, (U, ecode))                                          \
  X(onChannelJoined, (S, channelID))                                    \
  X(onChannelJoinFailed, (S, channelID), (U, ecode))                    \
  X(onChannelLeaved, (S, channelID), (U, ecode))                        \
  X(onChannelUserJoined, (S, account), (U, uid))                        \
  X(onChannelUserLeaved, (S, account), (U, uid))                        \
  X(onChannelUserList, (L, n, accounts, uids))                          \
  X(onChannelQueryUserNumResult, (S, channelID), (U, ecode), (U, num))  \
  X(onInviteReceived, (S, channelID), (S, account), (U, uid))           \
  X(onInviteReceivedByPeer, (S, channelID), (S, account), (U, uid))     \
  X(onInviteAcceptedByPeer, (S, channelID), (S, account), (U, uid))     \
  X(onInviteRefusedByPeer, (S, channelID), (S, account), (U, uid))      \
  X(onInviteFailed, (S, channelID), (S, account), (U, uid), (U, ecode)) \
  X(onInviteEndByPeer, (S, channelID), (S, account), (U, uid))          \
  X(onInviteEnd, (S, channelID), (S, account), (U, uid))                \
  X(onReserved, (S, a), (U, b))                                         \
  X(onMessageSent, (S, msgID))                                          \
  X(onMessageAppReceived, (S, msg))                                     \
  X(onMessageInstantReceive, (S, account), (U, uid), (S, msg))          \
  X(onMessageChannelReceive, (S, channelID), (S, account), (U, uid), (S, msg))

// The last slot; kept apart because log lines take another path than events.
#define ZELTO_CALLBACK_LOG(X) X(onLog, (S, text))

#define ZELTO_CALLBACKS(X) ZELTO_CALLBACK_EVENTS(X) ZELTO_CALLBACK_LOG(X)

// ---- expanding the parameters ------------------------------------------------

#define ZELTO_CB_CAT_(a, b) a##b
#define ZELTO_CB_CAT(a, b) ZELTO_CB_CAT_(a, b)
#define ZELTO_CB_COUNT_(_1, _2, _3, _4, n, ...) n
#define ZELTO_CB_COUNT(...) ZELTO_CB_COUNT_(__VA_ARGS__, 4, 3, 2, 1, 0)

// M applied to each (KIND, names...) param as M(KIND, names...), the results
// joined by commas (LIST) or side by side (SEQ).
#define ZELTO_CB_LIST_1(M, p) M p
#define ZELTO_CB_LIST_2(M, p, ...) M p, ZELTO_CB_LIST_1(M, __VA_ARGS__)
#define ZELTO_CB_LIST_3(M, p, ...) M p, ZELTO_CB_LIST_2(M, __VA_ARGS__)
#define ZELTO_CB_LIST_4(M, p, ...) M p, ZELTO_CB_LIST_3(M, __VA_ARGS__)
#define ZELTO_CB_LIST(M, ...) \
  ZELTO_CB_CAT(ZELTO_CB_LIST_, ZELTO_CB_COUNT(__VA_ARGS__))(M, __VA_ARGS__)
#define ZELTO_CB_SEQ_1(M, p) M p
#define ZELTO_CB_SEQ_2(M, p, ...) M p ZELTO_CB_SEQ_1(M, __VA_ARGS__)
#define ZELTO_CB_SEQ_3(M, p, ...) M p ZELTO_CB_SEQ_2(M, __VA_ARGS__)
#define ZELTO_CB_SEQ_4(M, p, ...) M p ZELTO_CB_SEQ_3(M, __VA_ARGS__)
#define ZELTO_CB_SEQ(M, ...) \
  ZELTO_CB_CAT(ZELTO_CB_SEQ_, ZELTO_CB_COUNT(__VA_ARGS__))(M, __VA_ARGS__)

// Parameter declarations of the core form (zelto_sdk::ICallBack).
#define ZELTO_CB_CORE_PARAM(kind, ...) ZELTO_CB_CAT(ZELTO_CB_CORE_PARAM_, kind)(__VA_ARGS__)
#define ZELTO_CB_CORE_PARAM_S(x) std::string x
#define ZELTO_CB_CORE_PARAM_U(x) uint32_t x
#define ZELTO_CB_CORE_PARAM_L(n, a, u) uint32_t n, char** a, uint32_t* u
#define ZELTO_CB_CORE_PARAMS(...) ZELTO_CB_LIST(ZELTO_CB_CORE_PARAM, __VA_ARGS__)

// Parameter declarations of the adapter form (zelto_sdk_win::ICallBack).
#define ZELTO_CB_WIN_PARAM(kind, ...) ZELTO_CB_CAT(ZELTO_CB_WIN_PARAM_, kind)(__VA_ARGS__)
#define ZELTO_CB_WIN_PARAM_S(x) const char *x, uint32_t x##_len
#define ZELTO_CB_WIN_PARAM_U(x) uint32_t x
#define ZELTO_CB_WIN_PARAM_L(n, a, u) uint32_t n, char** a, uint32_t* u
#define ZELTO_CB_WIN_PARAMS(...) ZELTO_CB_LIST(ZELTO_CB_WIN_PARAM, __VA_ARGS__)

// Declarations of every slot, for a class body.
#define ZELTO_CB_DECLARE_CORE(name, ...) void name(ZELTO_CB_CORE_PARAMS(__VA_ARGS__)) override;
#define ZELTO_CB_DECLARE_WIN(name, ...) void name(ZELTO_CB_WIN_PARAMS(__VA_ARGS__)) override;

// Arguments handing every param on from the core form to the adapter form:
// a string as pointer and length (std::string keeps a zero byte after its
// contents, which the adapter form promises the application).
#define ZELTO_CB_TO_WIN(kind, ...) ZELTO_CB_CAT(ZELTO_CB_TO_WIN_, kind)(__VA_ARGS__)
#define ZELTO_CB_TO_WIN_S(x) (x).c_str(), static_cast<uint32_t>((x).size())
#define ZELTO_CB_TO_WIN_U(x) x
#define ZELTO_CB_TO_WIN_L(n, a, u) n, a, u
#define ZELTO_CB_WIN_ARGS(...) ZELTO_CB_LIST(ZELTO_CB_TO_WIN, __VA_ARGS__)

// And back: exactly x_len bytes at x, a null pointer giving an empty string.
#define ZELTO_CB_TO_CORE(kind, ...) ZELTO_CB_CAT(ZELTO_CB_TO_CORE_, kind)(__VA_ARGS__)
#define ZELTO_CB_TO_CORE_S(x) ((x) ? std::string((x), x##_len) : std::string())
#define ZELTO_CB_TO_CORE_U(x) x
#define ZELTO_CB_TO_CORE_L(n, a, u) n, a, u
#define ZELTO_CB_CORE_ARGS(...) ZELTO_CB_LIST(ZELTO_CB_TO_CORE, __VA_ARGS__)
