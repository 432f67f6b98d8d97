// What the web view knows about the development server: its counts, the
// connected clients, the channels, a bounded history of events and what the
// report server learned. Fed as the server's observer; read as JSON.
// Loop thread only. The server must outlive the monitor (or drop it first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devserver/dev_observer.h"
#include "devserver/devserver.h"
#include "devserver/monitor/monitor_event.h"

namespace zelto_monitor {

struct MonitorLimits {
  size_t events = 2000;      // recent events kept
  size_t durations = 2000;   // "_e" samples kept
  size_t seconds = 900;      // per-second report counts kept
  size_t names = 256;        // distinct report event names counted
  size_t senders = 1024;     // report senders counted
  size_t channel_names = 4096;
  size_t closed = 256;       // closed connections kept for ?state=closed
};

// Which clients /api/clients lists, in what order, and which page of them.
struct ClientQuery {
  enum class State { kOpen, kClosed, kAll };
  State state = State::kOpen;
  std::string sort = "conn";  // one of client_sort_keys(); ascending, except counts
  size_t offset = 0;
  size_t limit = 1000;
};

// The sort keys /api/clients takes.
const std::vector<std::string>& client_sort_keys();

class Monitor : public zelto_devserver::DevObserver {
 public:
  explicit Monitor(zelto_devserver::DevServer& server, MonitorLimits limits = {});
  ~Monitor() override;

  // Called for every new event (the live stream).
  std::function<void(const MonitorEvent&)> on_event;
  // Addresses shown by server_json ("link", "account", "report", "http").
  void set_address(const std::string& service, const std::string& address);

  nlohmann::json server_json() const;
  nlohmann::json clients_json(const ClientQuery& q = {}) const;
  nlohmann::json channels_json() const;
  // Events with seq > since, oldest first.
  nlohmann::json events_json(uint64_t since = 0) const;
  nlohmann::json reports_json() const;
  const std::deque<MonitorEvent>& events() const { return events_; }

  void on_frame(const zelto_linkserver::Connection& from, const zelto_linkserver::Frame& frame,
                const std::string& line) override;
  void on_login(const zelto_linkserver::Connection& c, const std::string& line) override;
  void on_close(const zelto_linkserver::Connection& c, const std::string& line) override;
  void on_account_request(const std::string& method, const std::string& target,
                          const std::string& body, uint32_t uid, const std::string& line) override;
  void on_report(const zelto_reportserver::ReportDatagram& d, const std::string& line) override;

 private:
  struct ConnExtra {
    uint64_t since_ms = 0;      // accepted (first frame) or logged in
    uint64_t last_ping_ms = 0;  // 0: none yet
    uint64_t last_frame_ms = 0;
    bool background = false;
    uint32_t sdk_version = 0;   // from its login
  };
  struct Duration {
    uint64_t t_ms;
    std::string name, account;
    uint64_t ms;
    bool ok;
  };
  void add(MonitorEvent e);
  nlohmann::json client_json(const zelto_linkserver::Connection& c, uint64_t now,
                             const std::map<zelto_linkserver::ConnId, std::vector<std::string>>&
                                 channels) const;
  // Counts e in and the copies passed on; marks a relay to nobody as dropped.
  void count_message(const zelto_linkserver::Connection& from, MonitorEvent& e);
  void name_channel(uint32_t gid, const std::string& name);

  zelto_devserver::DevServer& server_;
  MonitorLimits limits_;
  uint64_t started_ms_;
  std::map<std::string, std::string> addresses_;
  std::deque<MonitorEvent> events_;
  uint64_t next_seq_ = 1;
  std::map<std::string, uint64_t> kinds_;
  uint64_t frames_ = 0, bytes_in_ = 0, closed_bytes_out_ = 0;
  uint64_t report_datagrams_ = 0, report_bytes_ = 0, report_malformed_ = 0;
  std::map<zelto_linkserver::ConnId, ConnExtra> conns_;
  std::deque<nlohmann::json> closed_;  // newest last, as client_json with "closed"
  uint64_t closed_total_ = 0;
  std::map<std::string, uint64_t> messages_in_, messages_out_;  // by kind
  std::map<std::string, std::string> vid_of_;  // account -> vkey of its last lookup
  std::set<uint32_t> gids_;                     // channels ever joined
  std::map<uint32_t, std::string> channel_names_;
  struct Sender {
    uint64_t batches = 0, events = 0, last_ms = 0;
  };
  std::map<std::string, Sender> senders_;  // by account, else "unknown sender IP:PORT"
  std::map<std::string, std::string> account_at_;  // report address -> account
  std::map<std::string, uint64_t> names_;
  std::deque<Duration> durations_;
  std::deque<std::pair<uint64_t, std::map<std::string, uint64_t>>> per_second_;
};

}  // namespace zelto_monitor
