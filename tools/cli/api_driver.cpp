// One table of every API command, played on the core or the adapter API object; the
// two differ only in how string arguments are passed.
#include "api_driver.h"

#include <functional>
#include <map>
#include <string>

namespace zelto_cli {

namespace {

using Strs = std::vector<std::string>;
using Nums = std::vector<uint32_t>;

// Strings and numbers come in separate lists and are counted separately: messageInstantSend takes
// a number in second place, yet the string after it is s[1], not s[2].
template <typename Api>
using Table = std::map<std::string, std::function<void(Api*, const Strs&, const Nums&)>>;

// Every API command once: its name and the call it makes with the string
// arguments s[] and the numbers n[]. STR(i) is how the string argument i is
// passed, which is all the two interfaces differ in.
#define ZELTO_CLI_API_CALLS(CALL, STR)                                              \
  CALL(login, a->login(STR(0), STR(1), STR(2), n[0], STR(3)))                       \
  CALL(logout, a->logout())                                                         \
  CALL(channelJoin, a->channelJoin(STR(0)))                                         \
  CALL(channelLeave, a->channelLeave(STR(0)))                                       \
  CALL(channelQueryUserNum, a->channelQueryUserNum(STR(0)))                         \
  CALL(channelInviteUser, a->channelInviteUser(STR(0), STR(1), n[0]))               \
  CALL(channelInvitePhone, a->channelInvitePhone(STR(0), STR(1), n[0]))             \
  CALL(channelInviteAccept, a->channelInviteAccept(STR(0), STR(1), n[0]))           \
  CALL(channelInviteRefuse, a->channelInviteRefuse(STR(0), STR(1), n[0]))           \
  CALL(channelInviteEnd, a->channelInviteEnd(STR(0), STR(1), n[0]))                 \
  CALL(messageAppSend, a->messageAppSend(STR(0), STR(1)))                           \
  CALL(messageInstantSend, a->messageInstantSend(STR(0), n[0], STR(1), STR(2)))     \
  CALL(messageChannelSend, a->messageChannelSend(STR(0), STR(1), STR(2)))           \
  CALL(messageChannelSendType2, a->messageChannelSendType2(STR(0), STR(1), STR(2))) \
  CALL(messagePushSend, a->messagePushSend(STR(0), n[0], STR(1), STR(2)))           \
  CALL(messageChatSend, a->messageChatSend(STR(0), n[0], STR(1), STR(2)))           \
  CALL(messageDTMFSend, a->messageDTMFSend(n[0], STR(0), STR(1)))                   \
  CALL(setBackground, a->setBackground(n[0]))                                       \
  CALL(setNetworkStatus, a->setNetworkStatus(n[0]))                                 \
  CALL(ping, a->ping())                                                             \
  CALL(dbg, a->dbg(STR(0), STR(1)))

// The name becomes the table key as text, so it must match the command definition's name exactly.
// The casts to void keep calls without arguments, such as ping, free of unused-parameter warnings.
// A is the alias that each table function declares before it expands the list.
#define ZELTO_CLI_ENTRY(name, call)                                           \
  {#name, [](A* a, const Strs& s, const Nums& n) {                            \
     (void)s;                                                                 \
     (void)n;                                                                 \
     call;                                                                    \
   }},
// The core takes byte strings; the adapter (pointer, length), so embedded
// zero bytes survive either way.
#define ZELTO_CLI_CORE_STR(i) s[i]
// One STR(i) becomes two call arguments: for channelJoin with "ab" these are a pointer and 2. The
// pointer leads into the Command's own string, so it is good only while that string lives
// unchanged.
#define ZELTO_CLI_ADAPTER_STR(i) s[i].data(), static_cast<uint32_t>(s[i].size())

const Table<zelto_sdk::IZeltoAPI>& core_table() {
  using A = zelto_sdk::IZeltoAPI;
  // Built at the first call and reused afterwards; the language makes this initialisation
  // thread-safe.
  static const Table<A> t = {ZELTO_CLI_API_CALLS(ZELTO_CLI_ENTRY, ZELTO_CLI_CORE_STR)};
  return t;
}

const Table<zelto_sdk_win::IZeltoAPI>& adapter_table() {
  using A = zelto_sdk_win::IZeltoAPI;
  static const Table<A> t = {ZELTO_CLI_API_CALLS(ZELTO_CLI_ENTRY, ZELTO_CLI_ADAPTER_STR)};
  return t;
}

#undef ZELTO_CLI_ADAPTER_STR
#undef ZELTO_CLI_CORE_STR
#undef ZELTO_CLI_ENTRY
#undef ZELTO_CLI_API_CALLS

// Needs cmd.def to be set. A name that is not in the table is passed over without a call or a
// message.
template <typename Api>
void dispatch(const Table<Api>& table, Api* api, const Command& cmd) {
  auto it = table.find(cmd.def->name);
  if (it != table.end()) it->second(api, cmd.strs, cmd.nums);
}

}  // namespace

void CoreDriver::call(const Command& cmd) { dispatch(core_table(), api_, cmd); }

// Takes the same Command as the core driver; the split into pointer and length happens inside the
// table's lambdas.
void AdapterDriver::call(const Command& cmd) { dispatch(adapter_table(), api_, cmd); }

}  // namespace zelto_cli
