// Login and logout: account resolution, connection, PUserLogin and its
// answer, the closing of a session, and the link events that drive it.
#include "link/conn_linkd.h"
#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/loop_thread_check.h"
#include "mynetlib/zlog.h"
#include "protocol/frame.h"
#include "protocol/link_packets.h"
#include "report/rp_event.h"
#include "session/client_stats.h"
#include "session/interface_linkd.h"
#include "zeltosdk/zeltosdk_codes.h"

using namespace zelto::session;

using mynet::now_ms;
namespace sdk = zeltosessionsdk;
namespace codes = zelto_sdk::codes;

namespace {
// Carries a session from closed through checking, connecting and connected to logined and back,
// with m_state deciding what a link event or login answer may do. user_login stores the
// credentials, the uid is taken from the cache or looked up, a link is opened, and PUserLogin goes
// out on it. go_closed ends an attempt with onLoginFailed and a session with onLogout, chosen by
// m_logined_once. Timers and lookups capture m_getuid_sid or m_connID and compare it when they
// run, so one left from an earlier attempt does not move the state.
uint32_t elapsed32(unsigned long long since) {
  return static_cast<uint32_t>(now_ms() - since);
}

// What a refusing login answer (res) ends: a first login, with the code of
// onLoginFailed, or a logged-in session after a relogin, with that of onLogout.
struct LoginRefusal {
  uint16_t res;
  uint32_t login_failed;
  uint32_t logout;
};
constexpr LoginRefusal kLoginRefusals[] = {
    {202, codes::kLoginRefused202, codes::kLogoutReloginRefused202},
    {203, codes::kLoginRefused203, codes::kLogoutReloginRefused203},
    {250, codes::kLoginRefused250, codes::kLogoutReloginRefused250},
};
constexpr LoginRefusal kOtherRefusal = {0, codes::kLoginRefused, codes::kLogoutReloginRefused};

// The onLoginFailed code of a TlsFailure (0 for none: the usual code stays).
uint32_t tls_login_code(int32_t failure) {
  switch (failure) {
    case mynet::kTlsHandshakeFailed: return codes::kLoginTlsHandshake;
    case mynet::kTlsUntrusted: return codes::kLoginTlsUntrusted;
    case mynet::kTlsNameMismatch: return codes::kLoginTlsNameMismatch;
    case mynet::kTlsExpired: return codes::kLoginTlsExpired;
    default: return 0;
  }
}

// The result refers to a constant that lives as long as the program. A res of 250 matches the
// third row, 251 matches none and gets kOtherRefusal. Success must be sorted out before the call.
const LoginRefusal& login_refusal(uint16_t res) {
  for (const LoginRefusal& r : kLoginRefusals)
    if (r.res == res) return r;
  return kOtherRefusal;
}
}  // namespace

void InterfaceLinkD::user_login(std::string vid_, std::string account_, std::string token_,
                                uint32_t /*uid: always resolved here*/, std::string deviceID_) {
  ZELTO_ASSERT_LOOP_THREAD(loop_thread());
  ZLOG("if usr",
       "user_login: [%s %u] vid=\"%s\" account=\"%s\" token=\"%s\" uid=%u "
       "deviceID=\"%s\" ",
       kVersionText, sdk::kSdkVersion, vid_.c_str(), account_.c_str(),
       token_.empty() ? "[empty]" : "*", 0u, deviceID_.c_str());
  auto ev = newEvent("u_login");
  ev->setText("vid", vid_)
      .setText("account", account_)
      .setNumber("uid", 0)
      .setText("deviceID", deviceID_)
      .setText("platform", kPlatformText)
      .setText("ver", kVersionText)
      .setNumber("rnd", rnd());
  report(std::move(ev));

  if (!strings_fit(session_limits::Op::login, {&vid_, &account_, &token_, &deviceID_})) {
    // Sent empty it would be a different login; nothing about the session changes.
    ZLOG("if evt", "CB : onLoginFailed e=%u", codes::kLoginNoAnswer);
    auto f = newEvent("e_login_failed");
    f->setNumber("ecode", codes::kLoginNoAnswer).setNumber("_e", 0);
    report(std::move(f));
    ClientStats::add(stats()->login_failures);
    cb().onLoginFailed(codes::kLoginNoAnswer);
    return;
  }

  if (m_state != kClosed) {
    // The old session ends as a logout would end it, with its own callbacks,
    // so the application hears of both; then the new login goes on.
    ZLOG("if usr", "close old connection state=%u", m_state);
    end_session_by_user();
  }

  m_uid = 0;
  m_vid = std::move(vid_);
  m_account = std::move(account_);
  m_token = token_.empty() ? m_vid : std::move(token_);
  m_device_id = std::move(deviceID_);
  m_login_start_ms = now_ms();
  go_checking();
}

void InterfaceLinkD::go_checking() {
  ZLOG("if sta", "go checking");
  set_state(kChecking);
  m_logined_once = false;
  m_reconnecting_n = 0;
  m_backoff_wait = false;
  m_ecode = codes::kLoginNoAnswer;
  drop_held_frames("a new login starts");
  m_early_conn = 0;
  m_early_up = false;
  const uint32_t sid = ++m_getuid_sid;

  mynet::cancel_timeout(m_check_timeout);
  m_check_timeout = after(m_settings.account_check_ms, [this, sid]() {
    if (m_getuid_sid == sid && m_state == kChecking)
      go_closing(0, tls_login_code(m_conn->uid_tls_failure()));
  });

  if (m_uid != 0) {
    go_connecting();
    return;
  }
  if (const uint32_t* cached = m_uid_cache.find(m_vid + m_account)) {
    if (*cached == 0) {
      // Written by a received packet that named this account with uid 0; the
      // check above ends the attempt.
      ZLOG("if con", "uid is resolving %s %s", m_vid.c_str(), m_account.c_str());
      return;
    }
    m_uid = *cached;
    go_connecting();
    return;
  }
  // The link's connect race runs while the account is looked up; PUserLogin
  // goes out once both have finished (go_connecting). The lookup starts
  // first: its answer is the longer way.
  resolve_account(m_settings.account_lookup_retries, sid);
  ZLOG("if sta", "connect while the account is looked up");
  next_attempt();
  m_early_conn = m_connID;
  m_early_up = false;
}

void InterfaceLinkD::resolve_account(uint32_t retries_left, uint32_t sid) {
  ZLOG("if con", "getUID %s %s sid=%u", m_vid.c_str(), m_account.c_str(), sid);
  const std::string key_vid = m_vid;
  resolve_uid(m_account, m_settings.account_lookup_timeout_ms,
              [this, retries_left, sid, key_vid](bool ok, uint32_t uid, std::string acc) {
                ZLOG("if con", "getUID result %d %u %s %s", ok ? 1 : 0, uid, key_vid.c_str(),
                     acc.c_str());
                if (ok) {
                  m_uid_cache.put(key_vid + acc, uid);
                  if (sid != m_getuid_sid) return;
                  m_uid = uid;
                  if (m_state == kChecking) go_connecting();
                  return;
                }
                // A lookup that failed after the attempt ended (logout while
                // checking) must neither retry nor raise a second callback.
                if (sid != m_getuid_sid || m_state != kChecking) return;
                if (retries_left > 0) {
                  after(m_settings.account_retry_delay_ms, [this, retries_left, sid]() {
                    if (sid == m_getuid_sid && m_state == kChecking)
                      resolve_account(retries_left - 1, sid);
                  });
                  return;
                }
                go_closing(0, tls_login_code(m_conn->uid_tls_failure()));
              });
}

void InterfaceLinkD::go_connecting() {
  ZLOG("if sta", "go connecting");
  set_state(kConnecting);
  const bool early = m_early_conn != 0 && m_early_conn == m_connID;
  const bool up = early && m_early_up;
  m_early_conn = 0;
  m_early_up = false;
  if (up) {
    go_connected();  // the link came up during the lookup
    return;
  }
  // A race still under way goes on; its events now arrive in connecting.
  if (!early) next_attempt();
}

void InterfaceLinkD::go_connected() {
  ZLOG("if sta", "go connected");
  set_state(kConnected);
  send_login();
  m_last_ping_ms = now_ms();
}

void InterfaceLinkD::send_login() {
  sdk::PUserLogin p;
  p.account = m_account;
  p.appid = 0;
  p.authType = 0;
  p.deviceId = m_device_id;
  p.token = m_token;
  p.uid = m_uid;
  p.seqid = next_seq();
  p.sdkVersion = sdk::kSdkVersion;

  auto ev = newLinkEvent("m_send_login");
  ev->setText("token", masked_token())
      .setText("deviceID", m_device_id)
      .setNumber("rnd", rnd())
      .setNumber("seq", p.seqid);
  report(std::move(ev));
  ZLOG("if msg",
       "send PUserLogin : account=\"%s\" appid=%u authType=%u "
       "deviceId=\"%s\" token=\"%s\" uid=%u seqid=%u",
       p.account.c_str(), p.appid, p.authType, p.deviceId.c_str(), masked_token(), p.uid, p.seqid);
  sendMsg(sdk::PUserLogin::uri, p);
  m_login_answered = false;
  m_login_seq = p.seqid;

  const uint32_t seqid = p.seqid;
  const uint32_t connID = m_connID;
  mynet::cancel_timeout(m_login_timeout);
  m_login_timeout = after(m_settings.login_timeout_ms, [this, seqid, connID]() {
    // A lost attempt's timer does not start one of its own inside the wait.
    if (m_connID != connID || m_login_answered || m_backoff_wait) return;
    ZLOG("if msg", "time out to login, reconnect");
    auto t = newLinkEvent("m_login_timeout");
    t->setNumber("seq", seqid);
    report(std::move(t));
    drop_link(true);
    m_conn->connect(m_connID);
  });
}

void InterfaceLinkD::on_PUserLoginAck(uint32_t, uint16_t res, sdk::PUserLoginAck& p) {
  ZLOG("if msg", "recv loginAck : res=%u uid=%u seq=%u", static_cast<unsigned>(res), p.uid, p.seq);
  auto ev = newLinkEvent("m_recv_loginack");
  ev->setNumber("seq", p.seq);
  report(std::move(ev));
}

void InterfaceLinkD::on_PUserLoginRes(uint32_t, uint16_t res, sdk::PUserLoginRes& p) {
  ZLOG("if msg", "recv loginRes : res=%u m_state=%u", static_cast<unsigned>(res), m_state);
  auto ev = newLinkEvent("m_recv_loginres");
  ev->setNumber("res", res).setNumber("seq", p.seq);
  report(std::move(ev));

  if (m_state != kConnected && m_state != kLogined) return;
  // One answer per PUserLogin: a repeat, or an answer to another request,
  // would otherwise count as a second login or relogin.
  if (m_login_answered) {
    ZLOG("if msg", "loginRes seq=%u: the login is answered already, ignored", p.seq);
    return;
  }
  if (p.seq != m_login_seq) {
    ZLOG("if msg", "loginRes seq=%u is not the login's seq=%u, ignored", p.seq, m_login_seq);
    return;
  }
  m_login_answered = true;
  mynet::cancel_timeout(m_login_timeout);
  m_login_timeout = 0;
  if (res == sdk::kResOk) {
    if (m_state == kConnected)
      go_logined();
    else
      go_relogined();
    return;
  }
  const LoginRefusal& refusal = login_refusal(res);
  if (m_state == kConnected)
    go_closing(0, refusal.login_failed);
  else
    go_closing(refusal.logout, 0);
}

void InterfaceLinkD::go_logined() {
  ZLOG("if sta", "go logined");
  enter_logined();
  resend_held_frames();  // only logins and pings of earlier attempts: left out
  m_invitations.clear_invites();

  send_ping();

  ZLOG("if evt", "CB : onLoginSuccess %u %u", m_uid, link_fd());
  const uint32_t e = elapsed32(m_login_start_ms);
  auto ev = newLinkEvent("e_login_success");
  ev->setNumber("fd", link_fd()).setNumber("_e", e);
  report(std::move(ev));
  auto lg = newLinkEvent("login");
  lg->setNumber("_e", e)
      .setNumber("_r", 1)
      .setText("platform", kPlatformText)
      .setText("ver", kVersionText);
  report(std::move(lg));
  ClientStats::add(stats()->logins);
  cb().onLoginSuccess(m_uid, link_fd());
  // Joins asked while the login was under way go out now.
  m_channels.rejoin_channel();
}

// Shared by go_logined and go_relogined.
void InterfaceLinkD::enter_logined() {
  set_state(kLogined);
  m_logined_once = true;
  m_ecode = codes::kLogoutLinkLost;
  m_last_ping_acked = true;
}

void InterfaceLinkD::go_closing(uint32_t ecode_logout, uint32_t ecode_login) {
  ZLOG("if sta", "go closing ecode_logout=%u ecode_login=%u", ecode_logout, ecode_login);
  if (m_state == kClosed || m_state == kClosing) {
    // A session that has already ended got its one callback; a late kick or
    // short frame of its link must not raise a second one.
    ZLOG("if sta", "already closed, ignored");
    return;
  }
  if (m_logined_once && ecode_logout != 0) m_ecode = ecode_logout;
  if (!m_logined_once && ecode_login != 0) m_ecode = ecode_login;
  set_state(kClosing);
  drop_link();
  go_closed();
}

void InterfaceLinkD::go_closed() {
  ZLOG("if sta", "go closed");
  set_state(kClosed);
  drop_held_frames("session ended");
  if (m_logined_once) {
    m_channels.close_channel(m_ecode);
    m_channels.clear_channel_state();
    ZLOG("if evt", "CB : onLogout e=%u", m_ecode);
    auto ev = newEvent("e_logout");
    ev->setNumber("ecode", m_ecode);
    report(std::move(ev));
    cb().onLogout(m_ecode);
    return;
  }
  m_channels.clear_channel_state();
  ZLOG("if evt", "CB : onLoginFailed e=%u", m_ecode);
  const uint32_t e = elapsed32(m_login_start_ms);
  auto ev = newEvent("e_login_failed");
  ev->setNumber("ecode", m_ecode).setNumber("_e", e);
  report(std::move(ev));
  auto lg = newEvent("login");
  lg->setNumber("_e", e)
      .setNumber("_r", 0)
      .setText("ip", "")
      .setNumber("port", 0)
      .setText("platform", kPlatformText)
      .setText("ver", kVersionText);
  report(std::move(lg));
  ClientStats::add(stats()->login_failures);
  cb().onLoginFailed(m_ecode);
}

void InterfaceLinkD::user_logout() {
  ZELTO_ASSERT_LOOP_THREAD(loop_thread());
  ZLOG("if usr", "user_logout");
  auto ev = newEvent("u_logout");
  ev->setNumber("rnd", rnd());
  report(std::move(ev));
  if (m_state == kClosed || m_state == kClosing) return;
  end_session_by_user();
}

void InterfaceLinkD::end_session_by_user() {
  sdk::PUserLogout p;
  p.uid = m_uid;
  p.seqid = next_seq();
  ZLOG("if msg", "send PUserLogout : uid=%u seqid=%u", p.uid, p.seqid);
  auto s = newLinkEvent("m_send_logout");
  s->setNumber("rnd", rnd()).setNumber("seq", p.seqid);
  report(std::move(s));
  sendMsg(sdk::PUserLogout::uri, p);
  go_closing(codes::kLogoutByUser, codes::kLoginCancelled);
}

// ---- link events ----

bool InterfaceLinkD::link_event_is_current(const char* report_name, uint32_t connID,
                                           bool with_mconnID) {
  auto ev = newEvent(report_name);
  ev->setNumber("connID", connID);
  if (with_mconnID) ev->setNumber("mconnID", m_connID);
  report(std::move(ev));
  if (connID == m_connID) return true;
  ZLOG("if evt", "ignored");
  return false;
}

void InterfaceLinkD::on_ConnLinkD_connected(uint32_t connID) {
  ZELTO_ASSERT_LOOP_THREAD(loop_thread());
  ZLOG("if evt", "on_ConnLinkD_connected m_state=%u connID=%u", m_state, connID);
  if (!link_event_is_current("ce_connected", connID, false)) {
    m_conn->disconnect(connID);
    return;
  }
  switch (m_state) {
    case kClosed: drop_link(); break;
    case kChecking:
      if (connID != m_early_conn) {
        go_closing(0, 0);
        break;
      }
      // Nothing goes out on it before PUserLogin, which waits for the uid.
      ZLOG("if sta", "link up, the account lookup goes on");
      m_early_up = true;
      break;
    case kConnecting:
    case kConnected: go_connected(); break;
    case kLogined: go_reconnected(); break;
    default: break;
  }
}

void InterfaceLinkD::on_ConnLinkD_connectFailed(uint32_t connID) {
  ZELTO_ASSERT_LOOP_THREAD(loop_thread());
  ZLOG("if evt", "on_ConnLinkD_connectFailed m_state=%u connID=%u", m_state, connID);
  if (!link_event_is_current("ce_connfailed", connID, false)) return;
  switch (m_state) {
    case kChecking:
      // No link server took the race run during the lookup: the login
      // fails now, as it would once the lookup had ended.
      if (connID == m_early_conn) {
        go_closing(0, tls_login_code(m_conn->link_tls_failure()));
        break;
      }
      go_closed();
      break;
    case kConnecting: go_closing(0, tls_login_code(m_conn->link_tls_failure())); break;
    case kConnected: next_attempt(); break;
    case kLogined:
      if (!reconnecting()) go_closing(0, 0);
      break;
    default: break;
  }
}

void InterfaceLinkD::on_ConnLinkD_disconnected(uint32_t connID) {
  ZELTO_ASSERT_LOOP_THREAD(loop_thread());
  ZLOG("if evt",
       "on_ConnLinkD_disconnected m_state=%u connID=%u m_connID=%u "
       "ecode=%u reconnecting_n=%u",
       m_state, connID, m_connID, m_ecode, m_reconnecting_n);
  if (!link_event_is_current("ce_conn_close", connID, true)) return;
  switch (m_state) {
    case kChecking:
      if (connID == m_early_conn) {
        // Lost while the lookup runs: a new race, as a lost link is retried
        // while waiting for the login answer.
        next_attempt();
        m_early_conn = m_connID;
        m_early_up = false;
        break;
      }
      go_closed();
      break;
    case kConnected: next_attempt(); break;
    case kLogined:
      if (m_reconnecting_n == 0) m_disconnected_ms = now_ms();
      if (!reconnecting()) go_closing(0, 0);
      break;
    default: break;
  }
}

void InterfaceLinkD::on_ConnLinkD_recvData(uint32_t connID, std::string_view frame) {
  ZELTO_ASSERT_LOOP_THREAD(loop_thread());
  if (connID != m_connID) {
    ZLOG("if evt", "on_ConnLinkD_recvData error : m_connID=%u connID=%u data.size=%u", m_connID,
         connID, static_cast<unsigned>(frame.size()));
  }
  on_recv_data(frame);
}

