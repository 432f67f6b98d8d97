// A first application, written from the README's API section alone: log in,
// join a channel, print the messages that arrive, send one, log out.
//
//   newcomer_app [ACCOUNT]
#include <zeltosdk/zeltosdk.h>
#include <zeltosdk/zeltosdk_codes.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// Callbacks run on the library's loop thread; main waits for them here.
class App final : public zelto_sdk::ICallBack {
 public:
  void onLoginSuccess(uint32_t uid, uint32_t) override {
    std::printf("logged in, uid %u\n", uid);
    note("login");
  }
  void onLoginFailed(uint32_t ecode) override {
    // codeText says what failed ("login failed: ..."); add only the number.
    std::printf("%s (code %u)\n", zelto_sdk::codeText(ecode), ecode);
    note("failed");
  }
  void onChannelJoined(std::string channelID) override {
    std::printf("joined %s\n", channelID.c_str());
    note("joined");
  }
  void onChannelJoinFailed(std::string channelID, uint32_t ecode) override {
    std::printf("%s: %s (code %u)\n", channelID.c_str(), zelto_sdk::codeText(ecode), ecode);
    note("failed");
  }
  void onMessageChannelReceive(std::string channelID, std::string account, uint32_t,
                               std::string msg) override {
    std::printf("%s in %s: %s\n", account.c_str(), channelID.c_str(), msg.c_str());
    note("message");
  }
  void onMessageSent(std::string msgID) override {
    std::printf("handed %s to the link\n", msgID.c_str());
    note("sent");
  }
  void onLogout(uint32_t ecode) override {
    std::printf("logged out, %u: %s\n", ecode, zelto_sdk::codeText(ecode));
    note("logout");
  }

  // Waits up to timeout_ms for the event (or a failure); true when it came.
  bool wait(const std::string& what, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                 [&] { return seen_.count(what) || seen_.count("failed"); });
    return seen_.count(what) > 0;
  }

 private:
  void note(const std::string& what) {
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(mu_);
    seen_.insert(what);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> seen_;
};

int main(int argc, char** argv) {
  const std::string account = argc > 1 ? argv[1] : "newcomer";
  App* app = new App;  // never deleted: the library may call it until the process ends
  zelto_sdk::IZeltoAPI* api = getZeltoSDKInstance();
  api->callbackSet(app);
  std::thread([api] { api->start(); }).detach();

  api->login("demo", account, "", 0, "newcomer-laptop");
  if (!app->wait("login", 20000)) return 1;
  api->channelJoin("lobby");
  if (!app->wait("joined", 10000)) return 1;
  api->messageChannelSend("lobby", "hello from " + account, "n1");
  if (!app->wait("sent", 10000)) return 1;
  if (!app->wait("message", 20000)) return 1;  // the other client's answer
  api->logout();
  if (!app->wait("logout", 10000)) return 1;
  return 0;  // returning from main is safe; the loop thread ends with the process
}
