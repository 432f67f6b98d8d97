// End-to-end test world for session engines: a link server, an account
// service and a report server on 127.0.0.1 (or ::1) with ephemeral ports, all on the
// default loop, and any number of engines (each with its own callback
// recorder) pointed at them with shrunken time constants.
//
// Test thread only (it is the loop thread). Destroying the world destroys the
// engines first, then the servers, and lets the loop close their handles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accountserver/account_server.h"
#include "config/zelto_settings.h"
#include "linkserver/link_server.h"
#include "report_server.h"
#include "sdk2/zeltosdk/callback_list.h"
#include "session/interface_linkd.h"
#include "testsupport/loop_harness.h"
#include "zeltosdk/zeltosdk.h"

namespace zelto_test {

// One raised callback: its name, string and number arguments in order, and
// the time it was raised.
struct CbEvent {
  std::string name;
  std::vector<std::string> s;
  std::vector<uint32_t> n;
  unsigned long long at_ms = 0;
};

// Records every callback slot except onLog.
class Recorder : public zelto_sdk::ICallBack {
 public:
  const std::vector<CbEvent>& events() const { return events_; }
  std::vector<CbEvent> of(const std::string& name) const;
  size_t count(const std::string& name) const;
  // The last event of that name, or null.
  const CbEvent* last(const std::string& name) const;
  // onLoginFailed + onLogout: the end of a login attempt or of a session.
  size_t terminal() const { return count("onLoginFailed") + count("onLogout"); }
  // Names in order, e.g. "onReconnecting(1) onReconnected(0)".
  std::string trace() const;
  void clear() { events_.clear(); }
  // Called after each event is recorded (e.g. to act from inside a callback).
  std::function<void(const CbEvent&)> on_event;

  ZELTO_CALLBACK_EVENTS(ZELTO_CB_DECLARE_CORE)

 private:
  void add(std::string name, std::vector<std::string> s, std::vector<uint32_t> n);
  struct UserList {
    uint32_t n;
    char** accounts;
    uint32_t* uids;
  };
  // Strings into s and numbers into n, each in argument order; a member list
  // adds every account and every uid.
  struct Args {
    std::vector<std::string> s;
    std::vector<uint32_t> n;
    void put(const std::string& v) { s.push_back(v); }
    void put(uint32_t v) { n.push_back(v); }
    void put(const UserList& l) {
      for (uint32_t i = 0; i < l.n; ++i) {
        s.emplace_back(l.accounts[i]);
        n.push_back(l.uids[i]);
      }
    }
  };
  template <class... A>
  void record(const char* name, const A&... args) {
    Args r;
    (r.put(args), ...);
    add(name, std::move(r.s), std::move(r.n));
  }
  std::vector<CbEvent> events_;
};

// One engine with its recorder. The engine is created after the recorder and
// destroyed before it.
struct Client {
  Recorder cb;
  std::unique_ptr<InterfaceLinkD> engine;
  InterfaceLinkD* operator->() { return engine.get(); }
  InterfaceLinkD& operator*() { return *engine; }
};

class World {
 public:
  // Starts the three servers on ip (127.0.0.1, or ::1 for IPv6); every test
  // starts with a fresh world.
  explicit World(const std::string& ip = "127.0.0.1");
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  zelto_linkserver::LinkServer link;
  zelto_accountserver::AccountServer account;
  zelto_reportserver::ReportServer report;

  // Stops the link server and keeps its port bound without listening, so every
  // later attempt is refused rather than reaching whatever takes the port next.
  void stop_link();

  // Settings that point at the three servers with every time constant shrunk.
  zelto::Settings settings() const;

  Client& add_client();
  Client& add_client(const zelto::Settings& settings);

  // Logs the client in and waits for the outcome; true on onLoginSuccess.
  bool login(Client& c, const std::string& vid, const std::string& account,
             const std::string& token = "tok", uint32_t timeout_ms = 5000);
  // The newest open connection that sent PUserLogin for account, or 0.
  zelto_linkserver::ConnId conn_of(const std::string& account);
  // The uid the account service hands out for (vid, account).
  uint32_t uid_of(const std::string& vid, const std::string& account);

 private:
  std::vector<std::unique_ptr<Client>> clients_;
  int link_reserve_fd_ = -1;
  std::string ip_;
};

// The session engine's lines ("[if ...]") of a capture, in order, without the
// leading "<ms> : " stamp; lines containing any of skip are left out.
std::vector<std::string> engine_lines(const LogCapture& log,
                                      const std::vector<std::string>& skip = {});

// A frame with the given header values and body, without the packet codec.
std::string raw_frame(uint32_t uri, uint16_t res, const std::string& body);
std::string raw_frame_len(uint32_t len, uint32_t uri, uint16_t res, const std::string& body);
// A PP2PMessage2 frame carrying payload.
std::string envelope_frame(const std::string& payload, uint32_t from_uid = 7,
                           const std::string& from_account = "peer");

}  // namespace zelto_test
