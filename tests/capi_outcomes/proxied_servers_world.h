// Clients of the C interface against the development servers: the servers
// (link server with its channel features, account service, report server)
// and a fault proxy in front of the link server run on the default loop of
// the test thread; each client runs on a thread of its own and records its
// callbacks under a lock. Waits drive the default loop, bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "faultproxy/fault_proxy.h"
#include "linkserver/channel_features.h"
#include "testsupport/session_world.h"
#include "zeltosdk/zeltosdk_c.h"

namespace capi_test {

// One callback as the application saw it.
struct Event {
  std::string name;
  std::vector<std::string> s;
  std::vector<uint64_t> n;
  uint64_t at_ms = 0;  // mynet::now_ms() when it arrived
};

// A message send's outcome: kSent, or the code of on_message_failed.
constexpr uint32_t kSent = 0;

class Client {
 public:
  // Null client() when zeltosdk_client_new refused the options.
  explicit Client(const zeltosdk_options& options);
  ~Client();  // stops (if not yet) and frees
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  zeltosdk_client* c() const { return c_; }
  int stop(uint32_t timeout_ms = 3000);

  // Starts a login (uid 0: looked up) and waits for its outcome.
  bool login(const std::string& vid, const std::string& account, uint32_t timeout_ms = 5000);
  bool join(const std::string& channel, uint32_t timeout_ms = 3000);

  // Recorded callbacks; any thread.
  std::vector<Event> of(const std::string& name) const;
  size_t count(const std::string& name) const;
  std::string trace() const;  // names in order, for failure messages
  // Outcomes by msg_id, in arrival order.
  std::map<std::string, std::vector<uint32_t>> outcomes() const;
  std::vector<uint32_t> outcomes_of(const std::string& msg_id) const;
  size_t outcome_count() const;
  zeltosdk_stats stats() const;

  void record(Event e);

 private:
  zeltosdk_client* c_ = nullptr;
  bool stopped_ = false;
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::map<std::string, std::vector<uint32_t>> outcomes_;
  size_t outcome_count_ = 0;
};

// The three servers, the channel features and a fault proxy to the link server.
class CWorld {
 public:
  CWorld();
  ~CWorld();

  zelto_test::World servers;
  std::shared_ptr<zelto_linkserver::ChannelFeatures> features;
  zelto_faultproxy::FaultProxy proxy;

  // Options pointing at the servers, every time constant shrunk; the link
  // through the proxy when via_proxy.
  zeltosdk_options options(bool via_proxy) const;
  Client& add(const zeltosdk_options& options);
  // Logged in under vid "capi" as account; null (with a test failure) if not.
  Client* logged_in(const std::string& account, const zeltosdk_options& options);

  // Whether the link server has account among the members of channel (vid kVid).
  bool is_member(const std::string& channel, const std::string& account);

  static constexpr const char* kVid = "capi";

 private:
  std::vector<std::unique_ptr<Client>> clients_;
};

// Runs the default loop until cond() holds or timeout_ms passes.
bool wait_for(const std::function<bool()>& cond, uint32_t timeout_ms = 5000);

}  // namespace capi_test
