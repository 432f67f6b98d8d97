// One event of the development server as the web view shows it, and what a
// client's frame means as such an event. Pure functions over decoded packets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "linkserver/link_server.h"

namespace zelto_monitor {

struct MonitorEvent {
  uint64_t seq = 0;   // from 1, in order of arrival
  uint64_t t_ms = 0;  // Unix time
  std::string kind;   // "login", "closed", "join", "channel", "instant", "invite", ...
  std::string step;   // invite: "invite", "ack", "accept", "refuse", "bye", "failed"
  std::string from;   // account, or "conn N"
  std::string to;     // addressee account (or "uid N") where there is one
  std::string channel;  // channel name where the packet carries one
  uint32_t gid = 0;
  std::string text;   // payload summary (cut, never a login token)
  bool dropped = false;  // a relay whose addressee was not online
  uint32_t batch = 0;                // report: the batch number
  std::vector<std::string> names;    // report: the event names of the batch
  std::string line;   // the text line printed for it
};

nlohmann::json to_json(const MonitorEvent& e);

// The account logged in under uid, or "" when none is.
using AccountOf = std::function<std::string(uint32_t uid)>;

// The event a client's frame stands for; kind "" for frames that make none
// (pings, login requests: the login is its own event once answered).
MonitorEvent event_of_frame(const zelto_linkserver::Connection& from,
                            const zelto_linkserver::Frame& frame, const AccountOf& account_of);

// At most max bytes of a payload, with "..." when cut.
std::string summary(const std::string& bytes, size_t max = 200);

// JSON text that never throws on bytes that are not UTF-8 (they become U+FFFD).
std::string dump(const nlohmann::json& j);

}  // namespace zelto_monitor
