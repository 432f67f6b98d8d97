// zelto-devserver's wiring: starts the three services with their limits, keeps uids
// unique across logins, turns their events into lines, and advises on bind failures.
#include "devserver/devserver.h"

#include <uv.h>

#include <chrono>

#include "accountserver/json_object.h"
#include "common/tls_connection.h"
#include "devserver/event_text.h"
#include "protocol/link_packets.h"
#include "protocol/session_packets.h"
#include "protocol/uri_format.h"

namespace zelto_devserver {

// Builds the message for a failed bind: first the endpoint, the service and libuv's reason, then
// advice chosen by error code. flag is the command line option that the advice names for moving
// the service.
std::string bind_advice(const std::string& service, const Endpoint& ep, const char* flag,
                        int uv_error) {
  std::string msg = "cannot listen on " + ep.text() + " for the " + service + ": " +
                    uv_strerror(uv_error) + ".\n";
  if (uv_error == UV_EACCES || uv_error == UV_EPERM) {
    msg += "  Ports below 1024 need root or CAP_NET_BIND_SERVICE. Run as root, or grant it once:\n"
           "    sudo setcap cap_net_bind_service=+ep /path/to/zelto-devserver\n"
           "  or move the service with " +
           std::string(flag) +
           " IP:PORT (clients with the default settings will not find it there).";
  } else if (uv_error == UV_EADDRINUSE) {
    msg += "  Something already listens there, perhaps another zelto-devserver. Stop it, or\n"
           "  move the service with " +
           std::string(flag) + " IP:PORT.";
  } else if (uv_error == UV_EADDRNOTAVAIL) {
    msg += "  The address is not one of this machine's. Loopback addresses 127.x.x.x always\n"
           "  are on Linux; pick one with " +
           std::string(flag) + " IP:PORT.";
  } else {
    // Any other error gets only the general hint.
    msg += "  Pick another address with " + std::string(flag) + " IP:PORT.";
  }
  return msg;
}

DevServer::DevServer(LineSink sink) : sink_(std::move(sink)) {
  // Nothing here reads the record; it would copy every relayed frame.
  link_.set_record_frames(false);
  // Kept because the membership test set up in start() asks it.
  features_ = zelto_linkserver::register_channel_features(link_);
  features_->set_fail_invites_to_nobody(true);
}

// A failed start() has already called stop(), so stop() must bear being run twice.
DevServer::~DevServer() { stop(); }

// Puts the wall-clock time and two spaces before the text and passes the line to the sink. The
// server's own event lines all go out through here.
void DevServer::emit(const std::string& text) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  std::string line = clock_text(static_cast<uint64_t>(ms));
  line.reserve(line.size() + 2 + text.size());
  line += "  ";
  line += text;
  sink_(line);
}

namespace {
// The kind of a message line (its first word), or "" for other lines.
std::string message_kind(const std::string& line) {
  // Each prefix is padded to nine characters, the length compared, so the list has to match the
  // wording of the event lines. Trimming drops only the padding: "chat     " gives "chat", and
  // "app msg  " gives "app msg" with its inner space.
  for (const char* k : {"channel  ", "instant  ", "chat     ", "app msg  ", "push     "})
    if (line.compare(0, 9, k) == 0) {
      std::string kind(k);
      return kind.substr(0, kind.find_last_not_of(' ') + 1);
    }
  return "";
}
}  // namespace

void DevServer::count_message(const zelto_linkserver::Connection& c, const std::string& line) {
  const std::string kind = message_kind(line);
  // One summary per sender: bounded like the connections it comes from.
  ++message_counts_[who(c)][kind];
}

// Prints one line per sender and starts over. Counts of 3 for channel and 1 for chat end the line
// with "in the last second: 3 channel, 1 chat". A sender with no messages since the last flush has
// no entry and gets no line.
void DevServer::flush_message_counts() {
  for (const auto& sender : message_counts_) {
    std::string line = "messages " + sender.first + " in the last second:";
    bool first = true;
    for (const auto& k : sender.second) {
      line += first ? " " : ", ";
      first = false;
      line += std::to_string(k.second) + " " + k.first;
    }
    emit(line);
  }
  message_counts_.clear();
}

// Sets limits, checks and observers before a service listens, so the first connection already
// meets them. The services then start in turn: link, account, the TLS ports if a certificate is
// given, and reports. When one fails, error is filled and stop() takes down those already running.
bool DevServer::start(const Options& o, std::string* error) {
  link_.set_limits(o.link_limits);
  account_.set_limits(o.account_limits);
  account_.registry().set_max_entries(o.max_uids);
  quiet_messages_ = o.quiet_messages;
  // Used for the notices of both services and, further down, for the TLS codecs.
  auto notice = [this](const std::string& text) {
    emit(text);
    if (observer_) observer_->on_notice(text);
  };
  link_.set_notice_observer(notice);
  account_.set_notice_observer(notice);
  // No two connected accounts share a uid: a login keeps the uid it presents
  // (one kept from before a restart) only while that uid is free or its own.
  link_.set_login_check([this](const zelto_linkserver::Connection& c, std::string* why) {
    // Uid 0 means that none was presented, so there is nothing to compare or claim.
    if (c.uid == 0) return true;
    const zelto_linkserver::Connection* other = link_.find_by_uid(c.uid);
    // The lookup may return this very connection, and one account may be connected twice. If alice
    // is connected with uid 7, a second alice passes this test but bob presenting 7 is refused.
    if (other && other->id != c.id && other->account != c.account) {
      *why = name_text(c.account) + " presents uid " + std::to_string(c.uid) + ", which " +
             name_text(other->account) + " is logged in with";
      return false;
    }
    std::string owner;
    // The test above sees only connected clients; the registry also knows uids whose account is
    // not connected now. A refusal with an empty owner means the table is full.
    if (!account_.registry().claim(c.account, c.uid, &owner)) {
      *why = name_text(c.account) + " presents uid " + std::to_string(c.uid) +
             (owner.empty() ? ", and the uid table is full"
                            : ", which is the uid of " + name_text(owner));
      return false;
    }
    return true;
  });
  AccountOf account_of = [this](uint32_t uid) -> std::string {
    zelto_linkserver::Connection* c = link_.find_by_uid(uid);
    return c ? c->account : std::string();
  };
  full_reports_ = o.reports;
  ChannelView channels;
  // A pointer, so the copy of this view held by the frame observer sees names learned later.
  channels.names = &channel_names_;
  channels.is_member = [this](uint32_t gid, const zelto_linkserver::Connection& c) {
    return features_->is_member(gid, c.id);
  };
  link_.set_frame_observer([this, account_of, channels](const zelto_linkserver::Connection& c,
                                                        const zelto_linkserver::Frame& f) {
    // Learned before the frame is described, so the line for this same frame can already use the
    // channel's name.
    if (f.uri == zeltosessionsdk::protocol::zelto_session::PChanMessage::uri) {
      zeltosessionsdk::protocol::zelto_session::PChanMessage m;
      f.decode(m);
      channel_names_.learn(m.sid, m.channelID);
    }
    std::string line;
    if (!c.logged_in && !zelto_linkserver::allowed_before_login(f.uri)) {
      line = "refused  " + (c.account.empty() ? std::string() : who(c) + " ") + "(conn " +
             std::to_string(c.id) + ") sent uri " +
             zeltosessionsdk::format_uri(f.uri) + " before logging in: dropped";
      // This request gets an answer instead of being dropped. "dropped" is the last seven
      // characters of the line, so the replacement leaves the rest intact; a change to the ending
      // above must keep that length in step.
      if (f.uri == zeltosessionsdk::PUserJoinMediaGroup::uri) line.replace(line.size() - 7, 7, "answered 401");
    } else {
      line = describe_frame(c, f, account_of, channels);
    }
    if (!line.empty()) {
      // Quiet mode counts only the message kinds; logins, refusals and other lines are still
      // printed one by one.
      if (quiet_messages_ && !message_kind(line).empty())
        count_message(c, line);
      else
        emit(line);
    }
    // Called for each frame, even when the line is empty or was only counted, so the observer's
    // view does not depend on quiet mode.
    if (observer_) observer_->on_frame(c, f, line);
  });
  link_.add_login_observer(
      [this](zelto_linkserver::LinkServer&, zelto_linkserver::Connection& c) {
        const std::string line = describe_login(c);
        emit(line);
        if (observer_) observer_->on_login(c, line);
      });
  link_.add_close_observer(
      [this](zelto_linkserver::LinkServer&, zelto_linkserver::Connection& c) {
        const std::string line = describe_close(c);
        emit(line);
        if (observer_) observer_->on_close(c, line);
      });
  account_.set_request_observer([this](const zelto_accountserver::HttpRequest& req) {
    if (req.method != "POST" || req.target != "/mock/authenticate") {
      const std::string line = "account  " + req.method + " " + req.target + " (not a lookup)";
      emit(line);
      if (observer_) observer_->on_account_request(req.method, req.target, req.body, 0, line);
      return;
    }
    // The same lookup the service has just answered: the uid it handed out.
    std::map<std::string, std::string> m;
    uint32_t uid = 0;
    // The order matters: the fields are known to be present before m[] reads them. A body that
    // does not parse, or lacks vkey or a non-empty account, leaves uid at 0, which tells the
    // observer it was no proper lookup.
    if (zelto_accountserver::parse_flat_object(req.body, &m) && m.count("vkey") &&
        m.count("account") && !m["account"].empty())
      uid = account_.registry().lookup(m["vkey"], m["account"]);
    const std::string line = describe_account_lookup(req.body, uid);
    emit(line);
    if (observer_) observer_->on_account_request(req.method, req.target, req.body, uid, line);
  });

  int ret = link_.start(o.link.ip, o.link.port);
  if (ret != 0) {
    *error = bind_advice("link server (TCP)", o.link, "--link", ret);
    stop();
    return false;
  }
  ret = account_.start(o.account.ip, o.account.port);
  if (ret != 0) {
    *error = bind_advice("account service (TCP)", o.account, "--account", ret);
    stop();
    return false;
  }
  // Without a certificate path the TLS ports are not opened, and the plain ones work alone.
  if (!o.tls_cert.empty()) {
    std::string why;
    std::shared_ptr<mynet::TlsContext> context =
        mynet::TlsContext::server(o.tls_cert, o.tls_key, &why);
    if (!context) {
      *error = "cannot use the TLS certificate: " + why;
      stop();
      return false;
    }
    // TLS ends in the services' own connections: the same servers as the
    // plain ports, no relay in between.
    const zelto_tools::CodecFactory codecs = zelto_tools::tls_server_codecs(context, notice);
    ret = link_.start_tls(o.link_tls.ip, o.link_tls.port, codecs);
    if (ret != 0) {
      *error = bind_advice("link server (TLS)", o.link_tls, "--link-tls", ret);
      stop();
      return false;
    }
    ret = account_.start_tls(o.account_tls.ip, o.account_tls.port, codecs);
    if (ret != 0) {
      *error = bind_advice("account service (TLS)", o.account_tls, "--account-tls", ret);
      stop();
      return false;
    }
  }
  // Created only now because its address is a constructor argument; until then report_ is null,
  // which stop() and report_endpoint() allow for.
  report_ = std::make_unique<zelto_reportserver::ReportServer>(o.report.ip, o.report.port);
  report_->set_keep_records(false);
  report_->on_datagram = [this](const zelto_reportserver::ReportDatagram& d) {
    const std::string line = describe_report(d, report_label(d), full_reports_);
    emit(line);
    if (observer_) observer_->on_report(d, line);
  };
  ret = report_->start();
  if (ret != 0) {
    *error = bind_advice("report server (UDP)", o.report, "--report", ret);
    stop();
    return false;
  }
  if (quiet_messages_) {
    // On the heap because uv_close finishes later, possibly after this object is gone.
    summary_timer_ = new uv_timer_t();
    uv_timer_init(uv_default_loop(), summary_timer_);
    summary_timer_->data = this;
    uv_timer_start(
        summary_timer_,
        [](uv_timer_t* t) { static_cast<DevServer*>(t->data)->flush_message_counts(); }, 1000,
        1000);
    // The timer alone must not keep the event loop running.
    uv_unref(reinterpret_cast<uv_handle_t*>(summary_timer_));
  }
  return true;
}

// Finds the account to show for a report. A datagram that proves its account is remembered under
// the sender's ip:port, and later ones from there without proof get the same label. An unknown
// sender gets an empty string.
std::string DevServer::report_label(const zelto_reportserver::ReportDatagram& d) {
  const std::string from = d.sender_ip + ":" + std::to_string(d.sender_port);
  const std::string proven = report_sender_account(d);
  if (!proven.empty()) {
    // Keeps the table within kMax. Only a new sender evicts an entry, the one that begin() yields,
    // which need not be the oldest; a known sender just overwrites its own.
    if (report_senders_.size() >= ChannelNames::kMax && !report_senders_.count(from))
      report_senders_.erase(report_senders_.begin());
    report_senders_[from] = proven;
  }
  auto it = report_senders_.find(from);
  return it == report_senders_.end() ? std::string() : it->second;
}

void DevServer::stop() {
  if (summary_timer_) {
    // Prints the counts of the last unfinished second, which would otherwise be lost with the
    // timer.
    flush_message_counts();
    uv_close(reinterpret_cast<uv_handle_t*>(summary_timer_),
             [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
    // Makes a second stop() skip this block, so the timer is closed only once.
    summary_timer_ = nullptr;
  }
  link_.stop();
  account_.stop();
  if (report_) report_->stop();
}

Endpoint DevServer::link_endpoint() const { return {link_.ip(), link_.port()}; }
Endpoint DevServer::account_endpoint() const { return {account_.ip(), account_.port()}; }
// Gives an empty Endpoint while no TLS port is open, so callers can tell that case apart.
Endpoint DevServer::link_tls_endpoint() const {
  return link_.tls_port() ? Endpoint{link_.tls_ip(), link_.tls_port()} : Endpoint{};
}
Endpoint DevServer::account_tls_endpoint() const {
  return account_.tls_port() ? Endpoint{account_.tls_ip(), account_.tls_port()} : Endpoint{};
}
Endpoint DevServer::report_endpoint() const {
  return report_ ? Endpoint{report_->address(), report_->port()} : Endpoint{};
}

}  // namespace zelto_devserver
