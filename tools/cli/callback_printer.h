// The callback objects zelto-cli registers: every callback but onLog becomes
// one JSON line on the board ({"cb":NAME, parameters by name}); onLog lines go
// to the log writer. Called on the library's threads.
#pragma once

#include <string>

#include "output.h"
#include "zeltosdk/zeltosdk.h"
#include "zeltosdk/zeltosdk_win.h"

namespace zelto_cli {

// For the core API. board, log and err must outlive it. onLog lines go to
// log with the wall-clock time in front; a failure's explanation goes to err.
class CallbackPrinter final : public zelto_sdk::ICallBack {
 public:
  CallbackPrinter(Board& board, LineWriter& log, LineWriter* err = nullptr)
      : board_(board), log_(log), err_(err) {}

  void onReconnecting(uint32_t nretry) override;
  void onReconnected(uint32_t fd) override;
  void onLoginSuccess(uint32_t uid, uint32_t fd) override;
  void onLogout(uint32_t ecode) override;
  void onLoginFailed(uint32_t ecode) override;
  void onChannelJoined(std::string channelID) override;
  void onChannelJoinFailed(std::string channelID, uint32_t ecode) override;
  void onChannelLeaved(std::string channelID, uint32_t ecode) override;
  void onChannelUserJoined(std::string account, uint32_t uid) override;
  void onChannelUserLeaved(std::string account, uint32_t uid) override;
  void onChannelUserList(uint32_t n, char** accounts, uint32_t* uids) override;
  void onChannelQueryUserNumResult(std::string channelID, uint32_t ecode, uint32_t num) override;
  void onInviteReceived(std::string channelID, std::string account, uint32_t uid) override;
  void onInviteReceivedByPeer(std::string channelID, std::string account, uint32_t uid) override;
  void onInviteAcceptedByPeer(std::string channelID, std::string account, uint32_t uid) override;
  void onInviteRefusedByPeer(std::string channelID, std::string account, uint32_t uid) override;
  void onInviteFailed(std::string channelID, std::string account, uint32_t uid,
                      uint32_t ecode) override;
  void onInviteEndByPeer(std::string channelID, std::string account, uint32_t uid) override;
  void onInviteEnd(std::string channelID, std::string account, uint32_t uid) override;
  void onReserved(std::string a, uint32_t b) override;
  void onMessageSent(std::string msgID) override;
  void onMessageAppReceived(std::string msg) override;
  void onMessageInstantReceive(std::string account, uint32_t uid, std::string msg) override;
  void onMessageChannelReceive(std::string channelID, std::string account, uint32_t uid,
                               std::string msg) override;
  void onLog(std::string text) override;

 private:
  void invite(const char* cb, const std::string& channelID, const std::string& account,
              uint32_t uid);
  void failure(const char* cb, uint32_t ecode);
  Board& board_;
  LineWriter& log_;
  LineWriter* err_;
};

// For the adapter API: turns each (pointer, length) back into bytes and
// prints exactly what the core form would.
class AdapterCallbackPrinter final : public zelto_sdk_win::ICallBack {
 public:
  AdapterCallbackPrinter(Board& board, LineWriter& log, LineWriter* err = nullptr)
      : p_(board, log, err) {}

  void onReconnecting(uint32_t nretry) override;
  void onReconnected(uint32_t fd) override;
  void onLoginSuccess(uint32_t uid, uint32_t fd) override;
  void onLogout(uint32_t ecode) override;
  void onLoginFailed(uint32_t ecode) override;
  void onChannelJoined(const char* c, uint32_t cl) override;
  void onChannelJoinFailed(const char* c, uint32_t cl, uint32_t ecode) override;
  void onChannelLeaved(const char* c, uint32_t cl, uint32_t ecode) override;
  void onChannelUserJoined(const char* a, uint32_t al, uint32_t uid) override;
  void onChannelUserLeaved(const char* a, uint32_t al, uint32_t uid) override;
  void onChannelUserList(uint32_t n, char** accounts, uint32_t* uids) override;
  void onChannelQueryUserNumResult(const char* c, uint32_t cl, uint32_t ecode,
                                   uint32_t num) override;
  void onInviteReceived(const char* c, uint32_t cl, const char* a, uint32_t al,
                        uint32_t uid) override;
  void onInviteReceivedByPeer(const char* c, uint32_t cl, const char* a, uint32_t al,
                              uint32_t uid) override;
  void onInviteAcceptedByPeer(const char* c, uint32_t cl, const char* a, uint32_t al,
                              uint32_t uid) override;
  void onInviteRefusedByPeer(const char* c, uint32_t cl, const char* a, uint32_t al,
                             uint32_t uid) override;
  void onInviteFailed(const char* c, uint32_t cl, const char* a, uint32_t al, uint32_t uid,
                      uint32_t ecode) override;
  void onInviteEndByPeer(const char* c, uint32_t cl, const char* a, uint32_t al,
                         uint32_t uid) override;
  void onInviteEnd(const char* c, uint32_t cl, const char* a, uint32_t al, uint32_t uid) override;
  void onReserved(const char* a, uint32_t al, uint32_t b) override;
  void onMessageSent(const char* id, uint32_t idl) override;
  void onMessageAppReceived(const char* m, uint32_t ml) override;
  void onMessageInstantReceive(const char* a, uint32_t al, uint32_t uid, const char* m,
                               uint32_t ml) override;
  void onMessageChannelReceive(const char* c, uint32_t cl, const char* a, uint32_t al,
                               uint32_t uid, const char* m, uint32_t ml) override;
  void onLog(const char* t, uint32_t tl) override;

 private:
  CallbackPrinter p_;
};

}  // namespace zelto_cli
