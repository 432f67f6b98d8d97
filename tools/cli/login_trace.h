// How far the latest login got, read from the library's own log lines: the
// account lookup ("go checking"), the connect race ("go connecting") or the
// login answer ("go connected"), with the address each stage tried. The hint
// of a failed login names that stage instead of guessing.
// Thread-safe: lines come from the library's threads.
#pragma once

#include <mutex>
#include <string>

namespace zelto_cli {

enum class LoginStage { kNone, kAccountLookup, kConnectRace, kLoginAnswer };

class LoginTrace {
 public:
  // The account service the library asks (it does not log it): from the
  // build's deployment settings unless given.
  explicit LoginTrace(std::string account_address = default_account_address());

  // One line of the library's log (any prefix before the message is fine).
  void observe(const std::string& line);

  LoginStage stage() const;
  // The hint for a login that failed now, "" before any login began.
  std::string hint() const;

  static std::string default_account_address();

 private:
  mutable std::mutex mu_;
  std::string account_address_;
  LoginStage stage_ = LoginStage::kNone;
  std::string link_address_;  // the last one the connect race tried, "IP:PORT"
  std::string kept_address_;  // the connection that won the race
  bool lookup_done_ = false;  // the uid came back (the race may run beside the lookup)
  bool lookup_failed_ = false;
  bool login_unanswered_ = false;  // a login timed out (the library then connects again)
};

}  // namespace zelto_cli
