// zelto::Client: a C++17 face of the C interface (zeltosdk_c.h), header only.
//
// Lifetime: a Client owns one zeltosdk_client; destroying it stops (within
// 5 s) and frees it. It is move-only, and a move keeps the callbacks going to
// the same Events object. An Events object passed by reference must outlive
// the Client or its first stop, whichever comes first.
// Threads: as zeltosdk_c.h says: every method may be called from any thread;
// events arrive on the client's loop thread (on_log: on the logging thread).
// No exception thrown by a handler reaches the library: it is written to the
// client's log sink (options' log_fn, else on_log) and the event is dropped.
// A handler may destroy its own Client only as its last act (its Handlers go
// with it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zeltosdk/zeltosdk_c.h"

namespace zelto {

// The library's version, "major.minor.patch.tweak".
inline const char* version() { return zeltosdk_version(); }
// The text of a callback code or a call's result.
inline const char* strerror(uint32_t code) { return zeltosdk_strerror(code); }

enum class LoopMode { own_thread = ZELTOSDK_LOOP_OWN_THREAD, attached = ZELTOSDK_LOOP_ATTACHED };
// The values are the C constants themselves, which is why Options::log_level can pass one on with
// a plain cast.
enum class LogLevel {
  off = ZELTOSDK_LOG_OFF,
  error = ZELTOSDK_LOG_ERROR,
  info = ZELTOSDK_LOG_INFO,
  debug = ZELTOSDK_LOG_DEBUG
};

// zeltosdk_options with the built-in values, owning its strings. An empty
// host keeps the built-in one; raw() and set() reach every other field.
class Options {
 public:
  // Fills the whole struct before any setter can run, so a setter always changes a complete set of
  // defaults. The size passed is that of the struct this application was compiled with.
  Options() { zeltosdk_options_init(&o_, static_cast<uint32_t>(sizeof o_)); }

  // The host is kept in a std::string and is not put into o_ here. c_options makes the pointer
  // when it is needed, so an Options can be copied or moved without leaving a pointer into the old
  // object. The port is taken even when the host is empty.
  Options& link(std::string host, uint16_t port) {
    link_host_ = std::move(host);
    o_.link_port = port;
    return *this;
  }
  Options& link_alt_ports(uint16_t first, uint16_t second) {
    o_.link_alt_ports[0] = first;
    o_.link_alt_ports[1] = second;
    return *this;
  }
  // Up to four IPv4 or IPv6 literals, tried beside the host name.
  Options& link_addresses(std::vector<std::string> addresses) {
    // Replaces the earlier list. c_options passes on the first four entries, and an empty string
    // among them becomes a null slot.
    link_addresses_ = std::move(addresses);
    return *this;
  }
  Options& account(std::string host, uint16_t port) {
    account_host_ = std::move(host);
    o_.account_port = port;
    return *this;
  }
  Options& report(std::string host, uint16_t port) {
    report_host_ = std::move(host);
    o_.report_port = port;
    return *this;
  }
  // The client runs on loop, which the application runs and keeps until the
  // client has stopped.
  Options& attach(uv_loop_s* loop) {
    // Mode and loop pointer change together, here and in own_thread, so whichever of the two is
    // called last decides both.
    o_.loop_mode = ZELTOSDK_LOOP_ATTACHED;
    o_.loop = loop;
    return *this;
  }
  Options& own_thread() {
    o_.loop_mode = ZELTOSDK_LOOP_OWN_THREAD;
    o_.loop = nullptr;
    return *this;
  }
  Options& log_level(LogLevel level) {
    o_.log_level = static_cast<int>(level);
    return *this;
  }
  Options& log_sink(zeltosdk_log_fn fn, void* user) {
    // Client::open copies this pair into its Target as well, so that a report about a throwing
    // handler reaches the same sink as the library's own lines.
    o_.log_fn = fn;
    o_.log_user = user;
    return *this;
  }
  // Chooses each reconnection wait from the proposed one, on the loop thread
  // (reconnect_delay). An exception keeps the proposed wait.
  using ReconnectDelay = std::function<uint32_t(uint32_t attempt, uint32_t proposed_ms)>;
  // An empty function counts as no choice: Client::open then leaves the C hook fields as they are
  // in raw(). A function set here takes the place of a hook put there by hand. It may cap the
  // wait, for example by returning the smaller of proposed_ms and 1000.
  Options& reconnect_delay(ReconnectDelay choose) {
    reconnect_delay_ = std::move(choose);
    return *this;
  }
  const ReconnectDelay& reconnect_delay() const { return reconnect_delay_; }
  // Any numeric field: set(&zeltosdk_options::login_timeout_ms, 300).
  template <class Field, class Value>
  Options& set(Field zeltosdk_options::*field, Value value) {
    // The cast lets a plain int literal fit any numeric field without a warning, but it also hides
    // a value that is too large: 70000 stored in a uint16_t field becomes 4464.
    o_.*field = static_cast<Field>(value);
    return *this;
  }
  // Host and address pointers written through this reference do not reach the library, because
  // c_options replaces them with the ones from this object's strings. Use link, account, report
  // and link_addresses for those.
  zeltosdk_options& raw() { return o_; }

  // The C struct, its strings pointing into this object.
  zeltosdk_options c_options() const {
    // Works on a copy, so o_ never holds pointers to the strings. The result is good only while
    // this Options lives and its strings are unchanged.
    zeltosdk_options o = o_;
    o.link_host = c_str_or_null(link_host_);
    o.account_host = c_str_or_null(account_host_);
    o.report_host = c_str_or_null(report_host_);
    // All four slots are written each time: with two addresses, slots 2 and 3 become null,
    // whatever raw() put there.
    for (size_t i = 0; i < 4; ++i)
      o.link_addresses[i] = i < link_addresses_.size() ? c_str_or_null(link_addresses_[i]) : nullptr;
    return o;
  }

 private:
  // Turns "not set" into the null that leaves the built-in host in place; an empty C string would
  // be a different value.
  static const char* c_str_or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }
  // Holds the numbers, the loop and the function pointers. The strings live in the members below
  // and are joined to it only in c_options.
  zeltosdk_options o_;
  std::string link_host_, account_host_, report_host_;
  std::vector<std::string> link_addresses_;
  ReconnectDelay reconnect_delay_;
};

// The account is a view into memory of the callback that delivered it. Copy it into a std::string
// to keep it after the handler returns.
struct Member {
  std::string_view account;
  uint32_t uid;
};

// The events of one client. Every method does nothing by default, but on_log,
// which writes the line to standard output as the library does with no sink.
// Strings are valid only during the call.
class Events {
 public:
  // Must be virtual: a Client built from Handlers deletes its HandlerEvents through a pointer to
  // Events.
  virtual ~Events() = default;
  virtual void on_reconnecting(uint32_t /*nretry*/) {}
  virtual void on_reconnected(uint32_t /*fd*/) {}
  virtual void on_login_success(uint32_t /*uid*/, uint32_t /*fd*/) {}
  virtual void on_logout(uint32_t /*ecode*/) {}
  virtual void on_login_failed(uint32_t /*ecode*/) {}
  virtual void on_channel_joined(std::string_view /*channel*/) {}
  virtual void on_channel_join_failed(std::string_view /*channel*/, uint32_t /*ecode*/) {}
  virtual void on_channel_leaved(std::string_view /*channel*/, uint32_t /*ecode*/) {}
  virtual void on_channel_user_joined(std::string_view /*account*/, uint32_t /*uid*/) {}
  virtual void on_channel_user_leaved(std::string_view /*account*/, uint32_t /*uid*/) {}
  // The vector is built for this one call, so copying it is not enough to keep the list: the
  // account views inside it must be copied into strings too.
  virtual void on_channel_user_list(const std::vector<Member>& /*members*/) {}
  virtual void on_channel_query_user_num_result(std::string_view /*channel*/, uint32_t /*ecode*/,
                                                uint32_t /*num*/) {}
  virtual void on_invite_received(std::string_view /*channel*/, std::string_view /*account*/,
                                  uint32_t /*uid*/) {}
  virtual void on_invite_received_by_peer(std::string_view /*channel*/,
                                          std::string_view /*account*/, uint32_t /*uid*/) {}
  virtual void on_invite_accepted_by_peer(std::string_view /*channel*/,
                                          std::string_view /*account*/, uint32_t /*uid*/) {}
  virtual void on_invite_refused_by_peer(std::string_view /*channel*/,
                                         std::string_view /*account*/, uint32_t /*uid*/) {}
  virtual void on_invite_failed(std::string_view /*channel*/, std::string_view /*account*/,
                                uint32_t /*uid*/, uint32_t /*ecode*/) {}
  virtual void on_invite_end_by_peer(std::string_view /*channel*/, std::string_view /*account*/,
                                     uint32_t /*uid*/) {}
  virtual void on_invite_end(std::string_view /*channel*/, std::string_view /*account*/,
                             uint32_t /*uid*/) {}
  virtual void on_reserved(std::string_view /*a*/, uint32_t /*b*/) {}
  virtual void on_message_sent(std::string_view /*msg_id*/) {}
  // An accepted send that did not go out (ZELTOSDK_SEND_* or ZELTOSDK_ERR_TOO_LONG).
  virtual void on_message_failed(std::string_view /*msg_id*/, uint32_t /*code*/) {}
  virtual void on_message_app_received(std::string_view /*msg*/) {}
  virtual void on_message_instant_receive(std::string_view /*account*/, uint32_t /*uid*/,
                                          std::string_view /*msg*/) {}
  virtual void on_message_channel_receive(std::string_view /*channel*/,
                                          std::string_view /*account*/, uint32_t /*uid*/,
                                          std::string_view /*msg*/) {}
  // The precision in the format is what bounds the output, since a string_view need not end in a
  // zero byte. Besides the library's lines, this also receives the report about a throwing handler
  // when no log_fn is set.
  virtual void on_log(std::string_view line) {
    // One call, so that lines of clients on other threads do not interleave.
    std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
  }
};

// The same events as functions; an empty one is skipped (on_log: standard output).
struct Handlers {
  // Each function takes the parameters of the Events method with the same name, so HandlerEvents
  // can forward them unchanged. The Client moves the whole struct into itself, and assigning to
  // the application's copy later has no effect on it.
  std::function<void(uint32_t nretry)> on_reconnecting;
  std::function<void(uint32_t fd)> on_reconnected;
  std::function<void(uint32_t uid, uint32_t fd)> on_login_success;
  std::function<void(uint32_t ecode)> on_logout;
  std::function<void(uint32_t ecode)> on_login_failed;
  std::function<void(std::string_view channel)> on_channel_joined;
  std::function<void(std::string_view channel, uint32_t ecode)> on_channel_join_failed;
  std::function<void(std::string_view channel, uint32_t ecode)> on_channel_leaved;
  std::function<void(std::string_view account, uint32_t uid)> on_channel_user_joined;
  std::function<void(std::string_view account, uint32_t uid)> on_channel_user_leaved;
  std::function<void(const std::vector<Member>& members)> on_channel_user_list;
  std::function<void(std::string_view channel, uint32_t ecode, uint32_t num)>
      on_channel_query_user_num_result;
  using Invite = std::function<void(std::string_view channel, std::string_view account, uint32_t uid)>;
  Invite on_invite_received;
  Invite on_invite_received_by_peer;
  Invite on_invite_accepted_by_peer;
  Invite on_invite_refused_by_peer;
  std::function<void(std::string_view channel, std::string_view account, uint32_t uid,
                     uint32_t ecode)>
      on_invite_failed;
  Invite on_invite_end_by_peer;
  Invite on_invite_end;
  std::function<void(std::string_view a, uint32_t b)> on_reserved;
  std::function<void(std::string_view msg_id)> on_message_sent;
  std::function<void(std::string_view msg_id, uint32_t code)> on_message_failed;
  std::function<void(std::string_view msg)> on_message_app_received;
  std::function<void(std::string_view account, uint32_t uid, std::string_view msg)>
      on_message_instant_receive;
  std::function<void(std::string_view channel, std::string_view account, uint32_t uid,
                     std::string_view msg)>
      on_message_channel_receive;
  std::function<void(std::string_view line)> on_log;
};

// Handlers as Events.
class HandlerEvents final : public Events {
 public:
  // Takes the struct by value and moves it in, so a caller that passes a temporary or uses
  // std::move pays for no copies of the captured state.
  explicit HandlerEvents(Handlers h) : h_(std::move(h)) {}
  // This and the overrides below pass their arguments straight to the function of the same name.
  // They catch nothing: an exception travels on to detail::Target::guard, which reports it under
  // the name of the event.
  void on_reconnecting(uint32_t n) override { call(h_.on_reconnecting, n); }
  void on_reconnected(uint32_t fd) override { call(h_.on_reconnected, fd); }
  void on_login_success(uint32_t uid, uint32_t fd) override { call(h_.on_login_success, uid, fd); }
  void on_logout(uint32_t e) override { call(h_.on_logout, e); }
  void on_login_failed(uint32_t e) override { call(h_.on_login_failed, e); }
  void on_channel_joined(std::string_view c) override { call(h_.on_channel_joined, c); }
  void on_channel_join_failed(std::string_view c, uint32_t e) override {
    call(h_.on_channel_join_failed, c, e);
  }
  void on_channel_leaved(std::string_view c, uint32_t e) override { call(h_.on_channel_leaved, c, e); }
  void on_channel_user_joined(std::string_view a, uint32_t uid) override {
    call(h_.on_channel_user_joined, a, uid);
  }
  void on_channel_user_leaved(std::string_view a, uint32_t uid) override {
    call(h_.on_channel_user_leaved, a, uid);
  }
  void on_channel_user_list(const std::vector<Member>& m) override {
    call(h_.on_channel_user_list, m);
  }
  void on_channel_query_user_num_result(std::string_view c, uint32_t e, uint32_t n) override {
    call(h_.on_channel_query_user_num_result, c, e, n);
  }
  void on_invite_received(std::string_view c, std::string_view a, uint32_t uid) override {
    call(h_.on_invite_received, c, a, uid);
  }
  void on_invite_received_by_peer(std::string_view c, std::string_view a, uint32_t uid) override {
    call(h_.on_invite_received_by_peer, c, a, uid);
  }
  void on_invite_accepted_by_peer(std::string_view c, std::string_view a, uint32_t uid) override {
    call(h_.on_invite_accepted_by_peer, c, a, uid);
  }
  void on_invite_refused_by_peer(std::string_view c, std::string_view a, uint32_t uid) override {
    call(h_.on_invite_refused_by_peer, c, a, uid);
  }
  void on_invite_failed(std::string_view c, std::string_view a, uint32_t uid, uint32_t e) override {
    call(h_.on_invite_failed, c, a, uid, e);
  }
  void on_invite_end_by_peer(std::string_view c, std::string_view a, uint32_t uid) override {
    call(h_.on_invite_end_by_peer, c, a, uid);
  }
  void on_invite_end(std::string_view c, std::string_view a, uint32_t uid) override {
    call(h_.on_invite_end, c, a, uid);
  }
  void on_reserved(std::string_view a, uint32_t b) override { call(h_.on_reserved, a, b); }
  void on_message_sent(std::string_view id) override { call(h_.on_message_sent, id); }
  void on_message_failed(std::string_view id, uint32_t code) override {
    call(h_.on_message_failed, id, code);
  }
  void on_message_app_received(std::string_view m) override { call(h_.on_message_app_received, m); }
  void on_message_instant_receive(std::string_view a, uint32_t uid, std::string_view m) override {
    call(h_.on_message_instant_receive, a, uid, m);
  }
  void on_message_channel_receive(std::string_view c, std::string_view a, uint32_t uid,
                                  std::string_view m) override {
    call(h_.on_message_channel_receive, c, a, uid, m);
  }
  // Unlike the other events, an empty function here must not swallow the call, or log lines and
  // reports of throwing handlers would vanish without a trace.
  void on_log(std::string_view line) override {
    if (h_.on_log)
      h_.on_log(line);
    else
      Events::on_log(line);
  }

 private:
  template <class F, class... A>
  static void call(const F& f, A&&... a) {
    // Without the test, an empty std::function would throw std::bad_function_call, and guard would
    // report a throwing handler for each event the application chose not to handle.
    if (f) f(std::forward<A>(a)...);
  }
  // Not changed after construction, so the loop thread and a logging thread can both read it
  // without a lock. What the functions themselves share is for the application to protect.
  Handlers h_;
};

namespace detail {

// What the C callbacks' user pointer names: stays put while Clients move.
struct Target {
  // Where the events go: either the application's object or the one held in owned. guard
  // dereferences it without a null test, so Client::open sets it before the library sees this
  // Target.
  Events* events = nullptr;
  // Null when the application passed its Events by reference; otherwise it keeps the HandlerEvents
  // alive exactly as long as this Target.
  std::unique_ptr<Events> owned;
  // Copied from the options with log_user. Null sends reports to on_log instead.
  zeltosdk_log_fn log_fn = nullptr;
  void* log_user = nullptr;
  // May be empty, and choose_delay does not test for that: Client::open registers choose_delay
  // only when this holds a function.
  Options::ReconnectDelay reconnect_delay;

  // Runs as a C callback with this Target as its user pointer. Being noexcept, it would end the
  // program if an exception got out, hence the catch-all. The chosen value is returned as it is,
  // with no limits applied here: if the handler throws for a proposed 4000, the answer is 4000.
  static uint32_t choose_delay(void* user, uint32_t attempt, uint32_t proposed_ms) noexcept {
    Target* t = static_cast<Target*>(user);
    try {
      return t->reconnect_delay(attempt, proposed_ms);
    } catch (const std::exception& e) {
      // The third argument replaces the default ending of the report, as no event is lost in this
      // case.
      t->report("reconnect_delay", e.what(), "the proposed wait holds");
    } catch (...) {
      t->report("reconnect_delay", "not a std::exception", "the proposed wait holds");
    }
    return proposed_ms;
  }

  // A handler threw: say so on the client's log sink. Never throws itself.
  void report(const char* slot, const char* what,
              const char* outcome = "the event is dropped") noexcept {
    // The try covers the building of the text as well, because joining strings allocates and can
    // throw while this function is noexcept.
    try {
      // For a std::runtime_error("bad") thrown in on_logout the line reads: zelto::Client: the
      // on_logout handler threw (bad); the event is dropped.
      const std::string line = std::string("zelto::Client: the ") + slot + " handler threw (" +
                               what + "); " + outcome;
      // With a log_fn, even a failure of on_log can be told. Without one, a report about on_log
      // would go back to the handler that has just thrown, so that single case stays silent.
      if (log_fn)
        log_fn(log_user, line.c_str(), line.size());
      else if (std::string_view(slot) != "on_log")
        events->on_log(line);
    } catch (...) {
      // Out of memory, or on_log threw too: nowhere left to tell.
    }
  }

  // Common wrapper of the event callbacks. user is the Target that Client::open registered, slot
  // is the name used in the report, and f makes the actual call on the Events object. It is
  // noexcept because its callers are C callbacks, through which no exception may pass.
  template <class F>
  static void guard(void* user, const char* slot, F&& f) noexcept {
    Target* t = static_cast<Target*>(user);
    try {
      // After a normal return nothing here reads t again, which is what allows a handler to
      // destroy its own Client as its last act. A handler that did so and then threw would lead to
      // report being called on a deleted Target.
      f(*t->events);
    } catch (const std::exception& e) {
      t->report(slot, e.what());
    } catch (...) {
      t->report(slot, "not a std::exception");
    }
  }
};

// A length of zero gives an empty view whatever p is, so p need not be valid then. Otherwise the
// length decides, and zero bytes inside the text are kept.
inline std::string_view sv(const char* p, size_t n) { return n ? std::string_view(p, n) : std::string_view(); }

// Every slot leads to the Events object; each one's body is guarded.
inline zeltosdk_callbacks callbacks() {
  // The braces zero the struct, so a slot that is not assigned below is null and not garbage. A
  // new event needs an Events method, a Handlers function, an override in HandlerEvents and a slot
  // here.
  zeltosdk_callbacks cb{};
  cb.size = static_cast<uint32_t>(sizeof cb);
  // The outer lambda captures nothing, which is what lets it convert to a C function pointer;
  // everything about the client comes in through u. The inner one may capture by reference because
  // guard runs it before returning. The slots below follow the same pattern.
  cb.on_reconnecting = [](void* u, uint32_t n) noexcept {
    Target::guard(u, "on_reconnecting", [&](Events& e) { e.on_reconnecting(n); });
  };
  cb.on_reconnected = [](void* u, uint32_t fd) noexcept {
    Target::guard(u, "on_reconnected", [&](Events& e) { e.on_reconnected(fd); });
  };
  cb.on_login_success = [](void* u, uint32_t uid, uint32_t fd) noexcept {
    Target::guard(u, "on_login_success", [&](Events& e) { e.on_login_success(uid, fd); });
  };
  cb.on_logout = [](void* u, uint32_t ec) noexcept {
    Target::guard(u, "on_logout", [&](Events& e) { e.on_logout(ec); });
  };
  cb.on_login_failed = [](void* u, uint32_t ec) noexcept {
    Target::guard(u, "on_login_failed", [&](Events& e) { e.on_login_failed(ec); });
  };
  cb.on_channel_joined = [](void* u, const char* c, size_t cn) noexcept {
    Target::guard(u, "on_channel_joined", [&](Events& e) { e.on_channel_joined(sv(c, cn)); });
  };
  cb.on_channel_join_failed = [](void* u, const char* c, size_t cn, uint32_t ec) noexcept {
    Target::guard(u, "on_channel_join_failed",
                  [&](Events& e) { e.on_channel_join_failed(sv(c, cn), ec); });
  };
  cb.on_channel_leaved = [](void* u, const char* c, size_t cn, uint32_t ec) noexcept {
    Target::guard(u, "on_channel_leaved", [&](Events& e) { e.on_channel_leaved(sv(c, cn), ec); });
  };
  cb.on_channel_user_joined = [](void* u, const char* a, size_t an, uint32_t uid) noexcept {
    Target::guard(u, "on_channel_user_joined",
                  [&](Events& e) { e.on_channel_user_joined(sv(a, an), uid); });
  };
  cb.on_channel_user_leaved = [](void* u, const char* a, size_t an, uint32_t uid) noexcept {
    Target::guard(u, "on_channel_user_leaved",
                  [&](Events& e) { e.on_channel_user_leaved(sv(a, an), uid); });
  };
  cb.on_channel_user_list = [](void* u, uint32_t n, const char* const* accounts,
                               const size_t* lens, const uint32_t* uids) noexcept {
    Target::guard(u, "on_channel_user_list", [&](Events& e) {
      // Built inside the guarded body, so running out of memory here is caught and reported like a
      // throwing handler and does not end the program.
      std::vector<Member> members;
      members.reserve(n);
      // The three arrays run in parallel: entry i has its name in accounts[i], that name's length
      // in lens[i] and its number in uids[i]. With n of 0 none of them is read and the handler
      // gets an empty list.
      for (uint32_t i = 0; i < n; ++i) members.push_back({sv(accounts[i], lens[i]), uids[i]});
      e.on_channel_user_list(members);
    });
  };
  cb.on_channel_query_user_num_result = [](void* u, const char* c, size_t cn, uint32_t ec,
                                           uint32_t num) noexcept {
    Target::guard(u, "on_channel_query_user_num_result",
                  [&](Events& e) { e.on_channel_query_user_num_result(sv(c, cn), ec, num); });
  };
  cb.on_invite_received = [](void* u, const char* c, size_t cn, const char* a, size_t an,
                             uint32_t uid) noexcept {
    Target::guard(u, "on_invite_received",
                  [&](Events& e) { e.on_invite_received(sv(c, cn), sv(a, an), uid); });
  };
  cb.on_invite_received_by_peer = [](void* u, const char* c, size_t cn, const char* a, size_t an,
                                     uint32_t uid) noexcept {
    Target::guard(u, "on_invite_received_by_peer",
                  [&](Events& e) { e.on_invite_received_by_peer(sv(c, cn), sv(a, an), uid); });
  };
  cb.on_invite_accepted_by_peer = [](void* u, const char* c, size_t cn, const char* a, size_t an,
                                     uint32_t uid) noexcept {
    Target::guard(u, "on_invite_accepted_by_peer",
                  [&](Events& e) { e.on_invite_accepted_by_peer(sv(c, cn), sv(a, an), uid); });
  };
  cb.on_invite_refused_by_peer = [](void* u, const char* c, size_t cn, const char* a, size_t an,
                                    uint32_t uid) noexcept {
    Target::guard(u, "on_invite_refused_by_peer",
                  [&](Events& e) { e.on_invite_refused_by_peer(sv(c, cn), sv(a, an), uid); });
  };
  cb.on_invite_failed = [](void* u, const char* c, size_t cn, const char* a, size_t an,
                           uint32_t uid, uint32_t ec) noexcept {
    Target::guard(u, "on_invite_failed",
                  [&](Events& e) { e.on_invite_failed(sv(c, cn), sv(a, an), uid, ec); });
  };
  cb.on_invite_end_by_peer = [](void* u, const char* c, size_t cn, const char* a, size_t an,
                                uint32_t uid) noexcept {
    Target::guard(u, "on_invite_end_by_peer",
                  [&](Events& e) { e.on_invite_end_by_peer(sv(c, cn), sv(a, an), uid); });
  };
  cb.on_invite_end = [](void* u, const char* c, size_t cn, const char* a, size_t an,
                        uint32_t uid) noexcept {
    Target::guard(u, "on_invite_end",
                  [&](Events& e) { e.on_invite_end(sv(c, cn), sv(a, an), uid); });
  };
  cb.on_reserved = [](void* u, const char* a, size_t an, uint32_t b) noexcept {
    Target::guard(u, "on_reserved", [&](Events& e) { e.on_reserved(sv(a, an), b); });
  };
  cb.on_message_sent = [](void* u, const char* id, size_t idn) noexcept {
    Target::guard(u, "on_message_sent", [&](Events& e) { e.on_message_sent(sv(id, idn)); });
  };
  cb.on_message_failed = [](void* u, const char* id, size_t idn, uint32_t code) noexcept {
    Target::guard(u, "on_message_failed", [&](Events& e) { e.on_message_failed(sv(id, idn), code); });
  };
  cb.on_message_app_received = [](void* u, const char* m, size_t mn) noexcept {
    Target::guard(u, "on_message_app_received",
                  [&](Events& e) { e.on_message_app_received(sv(m, mn)); });
  };
  cb.on_message_instant_receive = [](void* u, const char* a, size_t an, uint32_t uid,
                                     const char* m, size_t mn) noexcept {
    Target::guard(u, "on_message_instant_receive",
                  [&](Events& e) { e.on_message_instant_receive(sv(a, an), uid, sv(m, mn)); });
  };
  cb.on_message_channel_receive = [](void* u, const char* c, size_t cn, const char* a, size_t an,
                                     uint32_t uid, const char* m, size_t mn) noexcept {
    Target::guard(u, "on_message_channel_receive", [&](Events& e) {
      e.on_message_channel_receive(sv(c, cn), sv(a, an), uid, sv(m, mn));
    });
  };
  cb.on_log = [](void* u, const char* line, size_t n) noexcept {
    // The slot name matters here: report compares it with "on_log" to avoid calling a throwing
    // on_log a second time.
    Target::guard(u, "on_log", [&](Events& e) { e.on_log(sv(line, n)); });
  };
  return cb;
}

}  // namespace detail

// Ties the C handle to the Target whose address the library holds as user pointer. The Target sits
// on the heap, so that address stays the same when the Client moves. Moving, assigning and
// destroying change c_ without a lock, so none of them may overlap with a method call on the same
// object from another thread.
class Client {
 public:
  // An empty client: every operation returns ZELTOSDK_ERR_NO_CLIENT.
  Client() = default;
  // events must outlive this Client or its first stop.
  Client(const Options& options, Events& events) { open(options, &events, nullptr); }
  Client(const Options& options, Handlers handlers) {
    auto owned = std::make_unique<HandlerEvents>(std::move(handlers));
    // Taken before the move: afterwards owned is null, and open needs both the plain pointer and
    // the ownership.
    Events* e = owned.get();
    open(options, e, std::move(owned));
  }
  ~Client() { reset(); }

  // Emptying the source keeps its destructor from freeing the same client again. Only the pointer
  // to the Target moves, not the Target.
  Client(Client&& o) noexcept : c_(std::exchange(o.c_, nullptr)), target_(std::move(o.target_)) {}
  Client& operator=(Client&& o) noexcept {
    // On self-assignment, reset would free the very client that is meant to be kept.
    if (this != &o) {
      // The old client is stopped and freed before the new one is taken over, so this assignment
      // can block as long as a destructor can.
      reset();
      c_ = std::exchange(o.c_, nullptr);
      target_ = std::move(o.target_);
    }
    return *this;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False when the options were refused or set-up failed (the log says why).
  explicit operator bool() const { return c_ != nullptr; }
  // Gives access for direct C calls. The Client still owns the handle, so the caller must not free
  // it or use it after the Client is gone.
  zeltosdk_client* get() const { return c_; }

  // ZELTOSDK_OK, ZELTOSDK_ERR_TIMEOUT, or ZELTOSDK_STOP_PENDING on the loop thread.
  int stop(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // The C call takes unsigned 32-bit milliseconds, so both ends are limited: -1 ms becomes 0,
    // and 50 days (4320000000 ms) becomes 4294967295. A bare cast would turn those 50 days into
    // 25032704 ms, about 7 hours.
    const auto ms = timeout.count() < 0 ? 0 : timeout.count();
    // Neither c_ nor target_ is cleared by a stop: operator bool stays true and stats can still be
    // read. Freeing is left to the destructor or to an assignment.
    return zeltosdk_client_stop(c_, ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms));
  }

  // Each returns ZELTOSDK_OK when queued, else the reason (zeltosdk_c.h).
  int login(std::string_view vid, std::string_view account, std::string_view token, uint32_t uid,
            std::string_view device_id) {
    // Strings go over as pointer and length, here and in the calls below, so they need no ending
    // zero byte. A default-constructed string_view passes a null pointer with length 0.
    return zeltosdk_login(c_, vid.data(), vid.size(), account.data(), account.size(), token.data(),
                          token.size(), uid, device_id.data(), device_id.size());
  }
  int logout() { return zeltosdk_logout(c_); }
  int channel_join(std::string_view channel) {
    return zeltosdk_channel_join(c_, channel.data(), channel.size());
  }
  int channel_leave(std::string_view channel) {
    return zeltosdk_channel_leave(c_, channel.data(), channel.size());
  }
  int channel_query_user_num(std::string_view channel) {
    return zeltosdk_channel_query_user_num(c_, channel.data(), channel.size());
  }
  int channel_invite_user(std::string_view channel, std::string_view account, uint32_t uid) {
    return zeltosdk_channel_invite_user(c_, channel.data(), channel.size(), account.data(),
                                        account.size(), uid);
  }
  int channel_invite_phone(std::string_view channel, std::string_view phone, uint32_t uid) {
    return zeltosdk_channel_invite_phone(c_, channel.data(), channel.size(), phone.data(),
                                         phone.size(), uid);
  }
  int channel_invite_accept(std::string_view channel, std::string_view account, uint32_t uid) {
    return zeltosdk_channel_invite_accept(c_, channel.data(), channel.size(), account.data(),
                                          account.size(), uid);
  }
  int channel_invite_refuse(std::string_view channel, std::string_view account, uint32_t uid) {
    return zeltosdk_channel_invite_refuse(c_, channel.data(), channel.size(), account.data(),
                                          account.size(), uid);
  }
  int channel_invite_end(std::string_view channel, std::string_view account, uint32_t uid) {
    return zeltosdk_channel_invite_end(c_, channel.data(), channel.size(), account.data(),
                                       account.size(), uid);
  }
  int message_app_send(std::string_view msg, std::string_view msg_id) {
    // The OK of a send says only that it was queued. If it then does not go out, on_message_failed
    // tells so later, on the loop thread.
    return zeltosdk_message_app_send(c_, msg.data(), msg.size(), msg_id.data(), msg_id.size());
  }
  int message_instant_send(std::string_view account, uint32_t uid, std::string_view msg,
                           std::string_view msg_id) {
    return zeltosdk_message_instant_send(c_, account.data(), account.size(), uid, msg.data(),
                                         msg.size(), msg_id.data(), msg_id.size());
  }
  int message_channel_send(std::string_view channel, std::string_view msg,
                           std::string_view msg_id) {
    return zeltosdk_message_channel_send(c_, channel.data(), channel.size(), msg.data(),
                                         msg.size(), msg_id.data(), msg_id.size());
  }
  int message_channel_send_type2(std::string_view channel, std::string_view msg,
                                 std::string_view msg_id) {
    return zeltosdk_message_channel_send_type2(c_, channel.data(), channel.size(), msg.data(),
                                               msg.size(), msg_id.data(), msg_id.size());
  }
  int message_push_send(std::string_view account, uint32_t uid, std::string_view msg,
                        std::string_view msg_id) {
    return zeltosdk_message_push_send(c_, account.data(), account.size(), uid, msg.data(),
                                      msg.size(), msg_id.data(), msg_id.size());
  }
  int message_chat_send(std::string_view account, uint32_t uid, std::string_view msg,
                        std::string_view msg_id) {
    return zeltosdk_message_chat_send(c_, account.data(), account.size(), uid, msg.data(),
                                      msg.size(), msg_id.data(), msg_id.size());
  }
  int message_dtmf_send(uint32_t uid, std::string_view msg, std::string_view msg_id) {
    return zeltosdk_message_dtmf_send(c_, uid, msg.data(), msg.size(), msg_id.data(),
                                      msg_id.size());
  }
  int set_background(bool background) { return zeltosdk_set_background(c_, background ? 1 : 0); }
  int set_network_status(bool valid) { return zeltosdk_set_network_status(c_, valid ? 1 : 0); }
  int ping() { return zeltosdk_ping(c_); }
  int dbg(std::string_view key, std::string_view value) {
    return zeltosdk_dbg(c_, key.data(), key.size(), value.data(), value.size());
  }
  // The client's counters; size is set here. Also after stop.
  int stats(zeltosdk_stats& out) const {
    // Written on each call, so the caller may pass a struct it has not initialised; a value it put
    // into size is replaced.
    out.size = static_cast<uint32_t>(sizeof out);
    return zeltosdk_client_stats(c_, &out);
  }

 private:
  // Shared by both public constructors. owned is null when the application keeps the Events
  // object, and otherwise holds the object that events points to.
  void open(const Options& options, Events* events, std::unique_ptr<Events> owned) {
    // The Target is filled in completely before zeltosdk_client_new gets its address, because the
    // client may log or deliver from another thread before that call has returned.
    auto t = std::make_unique<detail::Target>();
    t->events = events;
    t->owned = std::move(owned);
    // The string pointers in o lead into options, which the caller keeps alive until the
    // constructor has finished.
    zeltosdk_options o = options.c_options();
    // Read from the C struct, so a sink set through raw() counts just like one set with log_sink.
    t->log_fn = o.log_fn;
    t->log_user = o.log_user;
    // With no function chosen the two C fields stay untouched, so a hook placed there through
    // raw() keeps working.
    if (options.reconnect_delay()) {
      t->reconnect_delay = options.reconnect_delay();
      o.reconnect_delay = &detail::Target::choose_delay;
      o.reconnect_delay_user = t.get();
    }
    const zeltosdk_callbacks cb = detail::callbacks();
    // A null result is not turned into an exception; it leaves an empty client, which operator
    // bool shows. The Target is then simply kept until reset.
    c_ = zeltosdk_client_new(&o, &cb, t.get());
    // Moving the unique_ptr does not move the Target, so the address given to the library above
    // stays right.
    target_ = std::move(t);
  }
  // No callback runs once free has returned, so the target can go after it.
  void reset() noexcept {
    // c_ is cleared in the same step, so a second reset has no old handle left to free.
    zeltosdk_client_free(std::exchange(c_, nullptr));
    // Deletes the HandlerEvents as well if there is one, while an Events object passed by
    // reference is left alone. Done before the free, it would leave callbacks that arrive during
    // the stop with a deleted Target.
    target_.reset();
  }

  // Null for a default-constructed or moved-from Client and after a failed set-up.
  zeltosdk_client* c_ = nullptr;
  // Must live as long as c_, whose callbacks carry its address; reset and the move operations keep
  // the two in step.
  std::unique_ptr<detail::Target> target_;
};

}  // namespace zelto
