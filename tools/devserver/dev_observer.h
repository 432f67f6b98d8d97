// What the development server saw, as structured calls beside each text line,
// for views other than standard output (the web monitor). Loop thread only;
// the references are valid during the call only.
#pragma once

#include <cstdint>
#include <string>

#include "linkserver/link_server.h"
#include "report_server.h"

namespace zelto_devserver {

class DevObserver {
 public:
  virtual ~DevObserver() = default;
  // line is the text printed for the event, or "" when none was.
  virtual void on_frame(const zelto_linkserver::Connection& from,
                        const zelto_linkserver::Frame& frame, const std::string& line) = 0;
  virtual void on_login(const zelto_linkserver::Connection& c, const std::string& line) = 0;
  virtual void on_close(const zelto_linkserver::Connection& c, const std::string& line) = 0;
  // uid 0: the request was not a well-formed lookup.
  virtual void on_account_request(const std::string& method, const std::string& target,
                                  const std::string& body, uint32_t uid,
                                  const std::string& line) = 0;
  virtual void on_report(const zelto_reportserver::ReportDatagram& d, const std::string& line) = 0;
  // A line about something refused or cut off (a connection over a cap, a
  // login whose uid is taken).
  virtual void on_notice(const std::string& /*line*/) {}
};

}  // namespace zelto_devserver
