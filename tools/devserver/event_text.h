// The readable lines zelto-devserver prints, one per event. Pure functions
// over decoded packets; the server wiring lives in devserver.h.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <string>
#include <string_view>

#include "linkserver/link_server.h"
#include "report_server.h"

namespace zelto_devserver {

// Local wall-clock time "HH:MM:SS.mmm" of a Unix time in milliseconds.
std::string clock_text(uint64_t unix_ms);

// Bytes for a log line: quoted, non-printable bytes as \xHH, cut after max bytes.
std::string quoted(std::string_view bytes, size_t max = 60);
void append_quoted(std::string& out, std::string_view bytes, size_t max = 60);

// An account name for a line: as it is when it is a plain name (letters,
// digits, . _ - @ +; at most 60 bytes), else quoted, so that no name can
// forge a line or send escape codes to a terminal.
std::string name_text(std::string_view name);
void append_name(std::string& out, std::string_view name);

// Who a connection is: its account once it sent one (see name_text), else "conn N".
std::string who(const zelto_linkserver::Connection& c);
void append_who(std::string& out, const zelto_linkserver::Connection& c);

// The account logged in under uid, or "" when none is.
using AccountOf = std::function<std::string(uint32_t uid)>;

// Channel names by gid, as packets told them (a join carries only the gid).
// Bounded: the oldest name goes first once kMax are known.
class ChannelNames {
 public:
  static constexpr size_t kMax = 4096;
  static constexpr size_t kMaxNameBytes = 256;
  void learn(uint32_t gid, const std::string& name);
  std::string name(uint32_t gid) const;  // "" when unknown
  size_t size() const { return names_.size(); }

 private:
  std::map<uint32_t, std::string> names_;
  std::deque<uint32_t> order_;
};

// What the server knows of channels as a frame arrives (before it is handled).
struct ChannelView {
  const ChannelNames* names = nullptr;
  // Whether the sending connection is in gid; null: assume it is.
  std::function<bool(uint32_t gid, const zelto_linkserver::Connection& c)> is_member;
};

// "\"lobby\" (gid 7)" when the name is known, else "gid 7".
std::string channel_text(uint32_t gid, const ChannelNames* names);

// What a client's frame means, or "" for frames not worth a line (pings,
// login requests, which the login line reports once answered; a leave of a
// channel the client is not in).
std::string describe_frame(const zelto_linkserver::Connection& from,
                           const zelto_linkserver::Frame& frame, const AccountOf& account_of,
                           const ChannelView& channels = ChannelView());

// The account quoted, like every name in a line that is not a plain name.
std::string describe_login(const zelto_linkserver::Connection& c);
std::string describe_close(const zelto_linkserver::Connection& c);
std::string describe_account_lookup(const std::string& body, uint32_t uid);
// One line per batch, labelled by sender (who sent it, e.g. an account; the
// batch's own header account when empty). full adds one line per event.
std::string describe_report(const zelto_reportserver::ReportDatagram& d,
                            const std::string& sender = "", bool full = false);

// The account that a batch proves its sender to be: the header account of a
// batch that opens with the login event, else "".
std::string report_sender_account(const zelto_reportserver::ReportDatagram& d);

}  // namespace zelto_devserver
