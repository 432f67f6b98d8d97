// The readable lines zelto-devserver prints, one per event. Pure functions
// over decoded packets; the server wiring lives in devserver.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "linkserver/link_server.h"
#include "report_server.h"

namespace zelto_devserver {

// Local wall-clock time "HH:MM:SS.mmm" of a Unix time in milliseconds.
std::string clock_text(uint64_t unix_ms);

// Bytes for a log line: quoted, non-printable bytes as \xHH, cut after max bytes.
std::string quoted(const std::string& bytes, size_t max = 60);

// Who a connection is: its account once it sent one, else "conn N".
std::string who(const zelto_linkserver::Connection& c);

// The account logged in under uid, or "" when none is.
using AccountOf = std::function<std::string(uint32_t uid)>;

// What a client's frame means, or "" for frames not worth a line (pings,
// login requests, which the login line reports once answered).
std::string describe_frame(const zelto_linkserver::Connection& from,
                           const zelto_linkserver::Frame& frame, const AccountOf& account_of);

std::string describe_login(const zelto_linkserver::Connection& c);
std::string describe_close(const zelto_linkserver::Connection& c);
std::string describe_account_lookup(const std::string& body, uint32_t uid);
std::string describe_report(const zelto_reportserver::ReportDatagram& d);

}  // namespace zelto_devserver
