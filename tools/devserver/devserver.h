// The development server: link server, account service and report server on
// libuv's default loop, each event reported as one timestamped line.
// Loop thread only; start before running the loop.
#pragma once

#include <uv.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "accountserver/account_server.h"
#include "devserver/dev_observer.h"
#include "devserver/devserver_options.h"
#include "devserver/event_text.h"
#include "linkserver/channel_features.h"
#include "linkserver/link_server.h"
#include "report_server.h"

namespace zelto_devserver {

// What to tell the user when an address cannot be bound (libuv error code).
std::string bind_advice(const std::string& service, const Endpoint& ep, const char* flag,
                        int uv_error);

class DevServer {
 public:
  using LineSink = std::function<void(const std::string& line)>;

  // sink receives each event line (timestamp included); it must outlive the server.
  explicit DevServer(LineSink sink);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds all three (ports 0 pick free ones). On failure stops what was
  // started, puts the advice into *error and returns false.
  bool start(const Options& options, std::string* error);
  void stop();

  // The bound addresses (valid after a successful start).
  Endpoint link_endpoint() const;
  Endpoint account_endpoint() const;
  Endpoint report_endpoint() const;
  // The TLS addresses of the link server and the account service (port 0
  // when TLS is off).
  Endpoint link_tls_endpoint() const;
  Endpoint account_tls_endpoint() const;
  const zelto_linkserver::ChannelFeatures& features() const { return *features_; }

  // observer sees every event beside its line; null removes it. It must
  // outlive the server or be removed first.
  void set_observer(DevObserver* observer) { observer_ = observer; }
  zelto_linkserver::LinkServer& link() { return link_; }

 private:
  void emit(const std::string& text);
  // A message line under --quiet-messages: counted for the sender's summary.
  void count_message(const zelto_linkserver::Connection& c, const std::string& line);
  void flush_message_counts();
  std::string report_label(const zelto_reportserver::ReportDatagram& d);

  LineSink sink_;
  zelto_linkserver::LinkServer link_;
  std::shared_ptr<zelto_linkserver::ChannelFeatures> features_;
  zelto_accountserver::AccountServer account_;
  std::unique_ptr<zelto_reportserver::ReportServer> report_;
  DevObserver* observer_ = nullptr;
  ChannelNames channel_names_;
  // Report sender "ip:port" -> the account it logged in as; bounded like the names.
  std::map<std::string, std::string> report_senders_;
  bool full_reports_ = false;
  bool quiet_messages_ = false;
  // Sender -> message lines held back this second, by kind ("channel" ...).
  std::map<std::string, std::map<std::string, uint64_t>> message_counts_;
  uv_timer_t* summary_timer_ = nullptr;
};

}  // namespace zelto_devserver
