// Follows the library's log lines through the login's stages and addresses, and
// words the hint of a failed login from the stage it stopped at.
#include "login_trace.h"

#include <cstdlib>

#include "zelto_build_config.h"

namespace zelto_cli {

namespace {
// "IP : PORT" after marker in line ("connecting to LABEL IP : PORT"), as
// "IP:PORT"; "" when absent.
std::string address_after(const std::string& line, const std::string& marker, bool labelled) {
  size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  if (labelled) {
    const size_t sp = line.find(' ', at);
    if (sp == std::string::npos) return "";
    at = sp + 1;
  }
  const size_t colon = line.find(" : ", at);
  if (colon == std::string::npos) return "";
  const std::string ip = line.substr(at, colon - at);
  const long port = std::strtol(line.c_str() + colon + 3, nullptr, 10);
  if (ip.empty() || ip.find(' ') != std::string::npos) return "";
  return ip + ":" + std::to_string(port);
}
}  // namespace

std::string LoginTrace::default_account_address() {
  // The library's default account service port is 80.
  return std::string(ZELTO_BUILD_ACCOUNT_HOST) + ":80";
}

LoginTrace::LoginTrace(std::string account_address) : account_address_(std::move(account_address)) {}

void LoginTrace::observe(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (line.find("[if sta] go checking") != std::string::npos) {
    stage_ = LoginStage::kAccountLookup;
    link_address_.clear();
    kept_address_.clear();
    lookup_failed_ = false;
    lookup_done_ = false;
    login_unanswered_ = false;
  } else if (line.find("[if msg] time out to login") != std::string::npos) {
    login_unanswered_ = true;
  } else if (line.find("[if sta] go connecting") != std::string::npos) {
    stage_ = LoginStage::kConnectRace;
  } else if (line.find("[if sta] go connected") != std::string::npos) {
    stage_ = LoginStage::kLoginAnswer;
  } else if (line.find("[if sta] go logined") != std::string::npos) {
    stage_ = LoginStage::kNone;
  } else if (line.find("[if con] getUID result 0") != std::string::npos) {
    lookup_failed_ = true;
    stage_ = LoginStage::kAccountLookup;
  } else if (line.find("[if con] getUID result 1") != std::string::npos) {
    lookup_done_ = true;
  } else if (line.find("[if evt] on_ConnLinkD_connectFailed m_state=2 ") != std::string::npos &&
             stage_ == LoginStage::kAccountLookup && !lookup_failed_) {
    // The race that runs beside the lookup found no link server: that ends
    // the login even while the lookup is still under way.
    stage_ = LoginStage::kConnectRace;
  } else {
    std::string a = address_after(line, "[ conn ] connecting to ", true);
    if (!a.empty()) link_address_ = a;
    a = address_after(line, "[ conn ] connected and keep ", false);
    if (!a.empty()) kept_address_ = a;
  }
}

LoginStage LoginTrace::stage() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stage_;
}

std::string LoginTrace::hint() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Connecting again after an unanswered login: the answer is what failed.
  const LoginStage stage =
      login_unanswered_ && stage_ == LoginStage::kConnectRace ? LoginStage::kLoginAnswer : stage_;
  switch (stage) {
    case LoginStage::kAccountLookup:
      return std::string("failed at the account lookup: the account service at ") +
             account_address_ + (lookup_failed_ ? " could not be reached or answered no uid"
                                                : " did not answer in time") +
             "; is zelto-devserver running?";
    case LoginStage::kConnectRace:
      return "failed at the connect race: no link server answered" +
             (link_address_.empty() ? std::string() : " (last tried " + link_address_ + ")") +
             (lookup_done_ ? "; the account lookup worked, so check" : "; check") +
             " the link server's address and port";
    case LoginStage::kLoginAnswer:
      return "failed at the login answer: the link server" +
             (kept_address_.empty() ? std::string() : " at " + kept_address_) +
             " took the connection but did not answer the login in time";
    case LoginStage::kNone:
      break;
  }
  return "";
}

}  // namespace zelto_cli
