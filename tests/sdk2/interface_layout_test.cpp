// Applications are compiled against the public header and call through the
// virtual tables, so every operation must keep its slot number.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "sdk2/zeltosdk/callback_list.h"
#include "zeltosdk/zeltosdk.h"
#include "zeltosdk/zeltosdk_win.h"

namespace {

// Itanium C++ ABI (x86 and x86-64): a pointer to a virtual member function
// holds 1 + the byte offset of its slot in the virtual table.
template <typename Member>
long slot_of(Member member) {
  struct Rep {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  static_assert(sizeof(Member) == sizeof(Rep), "unexpected member pointer layout");
  std::memcpy(&rep, &member, sizeof(rep));
  if ((rep.ptr & 1u) == 0) return -1;  // not virtual
  return static_cast<long>((rep.ptr - 1) / sizeof(void*));
}

}  // namespace

#if defined(__x86_64__) || defined(__i386__)

TEST(InterfaceLayout, CallbackSlotsInOrder) {
  using C = zelto_sdk::ICallBack;
  const long slots[] = {
      slot_of(&C::onReconnecting),         slot_of(&C::onReconnected),
      slot_of(&C::onLoginSuccess),         slot_of(&C::onLogout),
      slot_of(&C::onLoginFailed),          slot_of(&C::onChannelJoined),
      slot_of(&C::onChannelJoinFailed),    slot_of(&C::onChannelLeaved),
      slot_of(&C::onChannelUserJoined),    slot_of(&C::onChannelUserLeaved),
      slot_of(&C::onChannelUserList),      slot_of(&C::onChannelQueryUserNumResult),
      slot_of(&C::onInviteReceived),       slot_of(&C::onInviteReceivedByPeer),
      slot_of(&C::onInviteAcceptedByPeer), slot_of(&C::onInviteRefusedByPeer),
      slot_of(&C::onInviteFailed),         slot_of(&C::onInviteEndByPeer),
      slot_of(&C::onInviteEnd),            slot_of(&C::onReserved),
      slot_of(&C::onMessageSent),          slot_of(&C::onMessageAppReceived),
      slot_of(&C::onMessageInstantReceive), slot_of(&C::onMessageChannelReceive),
      slot_of(&C::onLog),
  };
  ASSERT_EQ(sizeof(slots) / sizeof(slots[0]), 25u);
  for (long i = 0; i < 25; ++i) EXPECT_EQ(slots[i], i) << "callback slot " << i;
  // No data and no destructor slot: the object is just its table pointer.
  EXPECT_EQ(sizeof(C), sizeof(void*));
}

TEST(InterfaceLayout, ApiOperationsInOrder) {
  using A = zelto_sdk::IZeltoAPI;
  const long slots[] = {
      slot_of(&A::callbackSet),         slot_of(&A::callbackGet),
      slot_of(&A::login),               slot_of(&A::logout),
      slot_of(&A::channelJoin),         slot_of(&A::channelLeave),
      slot_of(&A::channelQueryUserNum), slot_of(&A::channelInviteUser),
      slot_of(&A::channelInvitePhone),  slot_of(&A::channelInviteAccept),
      slot_of(&A::channelInviteRefuse), slot_of(&A::channelInviteEnd),
      slot_of(&A::messageAppSend),      slot_of(&A::messageInstantSend),
      slot_of(&A::messageChannelSend),  slot_of(&A::messageChannelSendType2),
      slot_of(&A::messagePushSend),     slot_of(&A::messageChatSend),
      slot_of(&A::messageDTMFSend),     slot_of(&A::setBackground),
      slot_of(&A::setNetworkStatus),    slot_of(&A::ping),
      slot_of(&A::start),               slot_of(&A::reserved),
      slot_of(&A::dbg),
  };
  ASSERT_EQ(sizeof(slots) / sizeof(slots[0]), 25u);
  for (long i = 0; i < 25; ++i) EXPECT_EQ(slots[i], i) << "api slot " << i;
  EXPECT_EQ(sizeof(A), sizeof(void*));
}

// The internal classes that implement every callback are generated from one
// list: it must name each slot of both forms, in order, with its exact
// parameters (a wrong parameter does not compile).
TEST(InterfaceLayout, CallbackListMatchesBothForms) {
  using C = zelto_sdk::ICallBack;
  using W = zelto_sdk_win::ICallBack;
  struct Entry {
    const char* name;
    long core, win;
  };
#define ZELTO_ENTRY(name, ...)                                                            \
  {#name, slot_of(static_cast<void (C::*)(ZELTO_CB_CORE_PARAMS(__VA_ARGS__))>(&C::name)), \
   slot_of(static_cast<void (W::*)(ZELTO_CB_WIN_PARAMS(__VA_ARGS__))>(&W::name))},
  const Entry entries[] = {ZELTO_CALLBACKS(ZELTO_ENTRY)};
#undef ZELTO_ENTRY
  ASSERT_EQ(std::size(entries), 25u);
  for (long i = 0; i < 25; ++i) {
    EXPECT_EQ(entries[i].core, i) << entries[i].name;
    EXPECT_EQ(entries[i].win, i) << entries[i].name;
  }
  EXPECT_EQ(std::string(entries[24].name), "onLog");
  EXPECT_EQ(sizeof(W), sizeof(void*));
}

#endif
