// The development server with its web view on ephemeral loopback ports, real
// engines (the library's API objects) as its clients, and an HTTP client that
// talks to the view over real TCP while the test thread runs the loop.
// Test thread only (it is the loop thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devserver/devserver.h"
#include "devserver/monitor/web_view.h"
#include "config/zelto_settings.h"
#include "session/interface_linkd.h"
#include "zeltosdk/zeltosdk.h"

namespace zelto_webtest {

// What a client saw, as short texts ("login 10001", "joined hall", ...).
class Seen final : public zelto_sdk::ICallBack {
 public:
  std::vector<std::string> events;
  bool has(const std::string& e) const;
  void onLoginSuccess(uint32_t uid, uint32_t) override;
  void onChannelJoined(std::string ch) override;
  void onMessageChannelReceive(std::string ch, std::string from, uint32_t, std::string m) override;
  void onMessageInstantReceive(std::string from, uint32_t, std::string m) override;
  void onInviteReceived(std::string ch, std::string from, uint32_t) override;
  void onInviteReceivedByPeer(std::string ch, std::string to, uint32_t) override;
};

// A session engine; created after its recorder and destroyed before it.
struct WebClient {
  std::string account;
  Seen seen;
  std::unique_ptr<InterfaceLinkD> engine;
  InterfaceLinkD* operator->() { return engine.get(); }
};

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string head, body;
  nlohmann::json json() const;  // null when the body is not JSON
};

// Sends raw bytes to 127.0.0.1:port from another thread and reads the answer
// to its end, running the loop meanwhile; bounded by timeout_ms.
// The same, blocking: call it from a thread other than the loop's. Stops
// reading once `until` arrived (when not empty); sets *sent once the request
// is out.
HttpReply exchange(uint16_t port, const std::string& request, uint32_t timeout_ms,
                   const std::string& until = "", std::atomic<bool>* sent = nullptr);
HttpReply http_raw(uint16_t port, const std::string& request, uint32_t timeout_ms = 5000,
                   const std::string& until = "");
HttpReply http_get(uint16_t port, const std::string& target);

class WebWorld {
 public:
  static constexpr const char* kVid = "app7";
  static constexpr const char* kToken = "tok-SECRET-4242";

  explicit WebWorld(zelto_monitor::HttpLimits limits = {});
  ~WebWorld();

  zelto::Settings settings() const;
  uint16_t http_port() const { return web->http().port(); }
  // A new engine logged in as account with kToken (fails the test otherwise).
  WebClient& login(const std::string& account);
  // Waits until the client saw e.
  bool wait(WebClient& c, const std::string& e, uint32_t timeout_ms = 10000);

  std::vector<std::string> lines;
  std::unique_ptr<zelto_devserver::DevServer> server;
  std::unique_ptr<zelto_monitor::WebView> web;
  std::vector<std::unique_ptr<WebClient>> clients;
};

}  // namespace zelto_webtest
