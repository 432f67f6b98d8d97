// A minimal zeltosdk application: logs in, sends one application message and
// logs out again. Build it against an installed zeltosdk (see CMakeLists.txt
// for find_package, Makefile for pkg-config).
//
//   zelto_example [--check] [ACCOUNT [VID]]
//
// --check only loads the library, gets the API object and exits 0.
#include <zeltosdk/zeltosdk.h>
#include <zeltosdk/zeltosdk_codes.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Callbacks arrive on the library's loop thread; main waits for them here.
class App final : public zelto_sdk::ICallBack {
 public:
  void onLoginSuccess(uint32_t uid, uint32_t) override {
    std::printf("logged in, uid %u\n", uid);
    note("login", 0);
  }
  void onLoginFailed(uint32_t ecode) override {
    // codeText says what failed ("login failed: ..."); add only the number.
    std::printf("%s (code %u)\n", zelto_sdk::codeText(ecode), ecode);
    note("login", ecode);
  }
  void onMessageSent(std::string msgID) override {
    std::printf("message %s sent\n", msgID.c_str());
    note("sent", 0);
  }
  void onLogout(uint32_t ecode) override {
    std::printf("logged out, code %u\n", ecode);
    note("logout", ecode);
  }
  // The library's own log lines; this app keeps quiet about them.
  void onLog(std::string) override {}

  // Waits up to timeout_s for the named event; returns its code, or -1 on time-out.
  long wait(const char* what, int timeout_s) {
    std::unique_lock<std::mutex> lock(mu_);
    bool got = cv_.wait_for(lock, std::chrono::seconds(timeout_s),
                            [&] { return last_ == what; });
    if (!got) return -1;
    last_.clear();
    return static_cast<long>(code_);
  }

 private:
  void note(const char* what, uint32_t code) {
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(mu_);
    last_ = what;
    code_ = code;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string last_;
  uint32_t code_ = 0;
};

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  // The loop thread never returns, so leave without running destructors under it.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  bool check = arg < argc && std::strcmp(argv[arg], "--check") == 0;
  if (check) ++arg;
  std::string account = arg < argc ? argv[arg++] : "example";
  std::string vid = arg < argc ? argv[arg++] : "demo";

  zelto_sdk::IZeltoAPI* api = getZeltoSDKInstance();
  if (check) {
    std::printf("zeltosdk loaded: %s\n", api ? "ok" : "no API object");
    finish(api ? 0 : 1);
  }

  static App app;  // must outlive the library's use of it
  api->callbackSet(&app);
  std::thread([api] { api->start(); }).detach();

  api->login(vid, account, "", 0, "example-device");
  if (app.wait("login", 60) != 0) finish(1);
  api->messageAppSend("hello from the zeltosdk example", "example-1");
  if (app.wait("sent", 10) < 0) finish(1);
  api->logout();
  finish(app.wait("logout", 10) < 0 ? 1 : 0);
}
