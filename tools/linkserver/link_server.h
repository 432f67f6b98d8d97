// A development link server: accepts client connections on one IPv4 address,
// cuts their byte streams into frames and hands each frame to the handler
// registered for its uri. The core handlers log users in (PUserLoginAck, then
// PUserLoginRes), echo PPlus and close on PUserLogout; a login of an account
// that is already logged in kicks the older connection with PKickUser.
// Features register more handlers (see channel_features.h). Frames sent while
// one read is handled go to each connection in one write, in sending order.
//
// Runs on libuv's default loop, so a test drives it in-process with the
// library's own loop. Loop thread only. The object may be destroyed at any
// time; open connections are closed and freed by the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/connection_codec.h"
#include "protocol/sox.h"

namespace zelto_linkserver {

using ConnId = uint64_t;

// One frame as received: the header fields and the whole bytes.
struct Frame {
  uint32_t len = 0;
  uint32_t uri = 0;
  uint16_t res = 0;
  std::string bytes;  // the whole frame
  // The frame made of bytes (at least a header long), its header fields read.
  static Frame of(std::string bytes);
  // The bytes after the 10-byte header; valid while bytes is unchanged.
  std::string_view body() const;
  // Decodes the body into packet (never fails: missing fields read as zero).
  void decode(zeltosessionsdk::sox::Marshallable& packet) const;
};

// Whether a client may send frames of uri before it has logged in: the
// login itself, pings and the logout. Everything else needs a login.
bool allowed_before_login(uint32_t uri);

struct Received {
  ConnId conn = 0;
  uint64_t at_ms = 0;  // steady clock, ms
  Frame frame;
};

// One client connection as the registry sees it.
struct Connection {
  ConnId id = 0;
  std::string peer_ip;
  uint16_t peer_port = 0;
  bool logged_in = false;
  std::string account;
  std::string token;  // as sent in PUserLogin
  std::string deviceId;
  uint32_t uid = 0;
  size_t frames_in = 0;
  uint64_t frames_out = 0;  // frames handed to send_raw (each call carries one)
  uint64_t bytes_in = 0;   // whole frames received
  uint64_t bytes_out = 0;  // bytes queued for writing
  // Why the server closed it, when that was not asked for ("" otherwise).
  std::string close_reason;
  uint64_t accepted_ms = 0;  // loop time (uv_now)
  uint32_t logins = 0;       // PUserLogin frames received
};

// Bounds against clients that read too slowly or not at all, never log in,
// or send what they never finish. The defaults suit a development machine;
// tests shrink them.
struct LinkLimits {
  // A connection with more than this waiting to be written is closed as a
  // slow consumer at once.
  size_t max_queued = 64u << 20;
  // Past the high mark a receiver that is not reading fast (it took less
  // than the high mark in the last stall_ms, or nothing in twice
  // max_hold_ms) is closed as a slow consumer, and so is one that took
  // nothing for stall_ms. One that reads fast holds back the connection
  // whose frames filled it (not read again until the receiver's queue is
  // below the low mark), at most for max_hold_ms: a fast sender is slowed to
  // what a reading receiver takes instead of filling our memory, and nobody
  // waits long for a receiver that has stopped.
  size_t queue_high = 4u << 20;
  size_t queue_low = 1u << 20;
  uint32_t stall_ms = 1000;
  uint32_t max_hold_ms = 50;
  // Open connections; the next one is closed at once with a notice.
  size_t max_connections = 4096;
  // A connection that has not logged in by then is closed (0: never).
  uint32_t login_timeout_ms = 30000;
  // Memory of partly received frames over all connections; the connection
  // whose frame would pass it is closed.
  size_t max_partial_total = 64u << 20;
  // PUserLogin frames one connection may send (the library sends one).
  uint32_t max_logins_per_connection = 16;
};

enum class LoginMode {
  kAccept,  // PUserLoginAck, then PUserLoginRes 200
  kRefuse,  // PUserLoginAck, then PUserLoginRes with the refusal result
  kSilent,  // no answer at all
};

class LinkServer {
 public:
  // A handler gets the server, the sending connection and the frame. The
  // connection reference is valid during the call only.
  using Handler = std::function<void(LinkServer&, Connection&, const Frame&)>;
  using ConnObserver = std::function<void(LinkServer&, Connection&)>;
  // Decides a login before it is answered: false refuses it (why says so).
  using LoginCheck = std::function<bool(const Connection& c, std::string* why)>;
  // A line of text about something the server refused or cut off.
  using NoticeObserver = std::function<void(const std::string& text)>;

  // Registers the core handlers.
  LinkServer();
  ~LinkServer();
  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  // Binds and listens; port 0 picks a free one (see port()). Returns 0 or the
  // libuv error code. One start per object. Ignores SIGPIPE for the process.
  int start(const std::string& ip, uint16_t port);
  // A second address whose connections pass through a codec of their own
  // (TLS, see common/tls_connection.h), after start: the same registry,
  // handlers and limits as the plain ones. 0 or the libuv error code.
  int start_tls(const std::string& ip, uint16_t port, zelto_tools::CodecFactory codecs);
  // Stops listening (both addresses) and closes every open connection.
  void stop();
  const std::string& ip() const;
  uint16_t port() const;
  const std::string& tls_ip() const;
  uint16_t tls_port() const;  // 0 unless start_tls succeeded

  // ---- handler table ----
  // Replaces the handler of uri (an empty function removes it). Frames of a
  // uri without handler are recorded and otherwise ignored.
  void set_handler(uint32_t uri, Handler handler);
  bool has_handler(uint32_t uri) const;
  // Called when a connection closes (either side), before it leaves the registry.
  void add_close_observer(ConnObserver observer);
  // Called after a connection has been logged in (PUserLoginRes 200 sent).
  void add_login_observer(ConnObserver observer);
  // A login the check refuses gets PUserLoginAck and PUserLoginRes with
  // kLoginConflict, and a notice; null accepts every login.
  static constexpr uint16_t kLoginConflict = 409;
  void set_login_check(LoginCheck check);
  void set_notice_observer(NoticeObserver observer);

  // ---- limits ----
  // For connections accepted later, except the connection cap and the
  // partial-frame bound, which hold at once.
  void set_limits(const LinkLimits& limits);
  const LinkLimits& limits() const;
  size_t slow_consumers() const;      // connections closed as slow consumers
  size_t senders_held_back() const;   // times a sender was held back for a full receiver
  size_t queued_bytes(ConnId id) const;  // waiting to be written to id (0: not open)
  uint32_t round_trip_us(ConnId id) const;  // the kernel's round trip to id (0: unknown)
  size_t refused_connections() const; // over the connection cap
  size_t partial_bytes() const;       // of partly received frames, all connections

  // ---- registry ----
  Connection* connection(ConnId id);
  std::vector<ConnId> connection_ids() const;  // open connections, oldest first
  // The newest logged-in connection of a uid / account, or null.
  Connection* find_by_uid(uint32_t uid);
  Connection* find_by_account(const std::string& account);
  ConnId latest_connection() const;  // 0 when none was ever accepted
  size_t open_connections() const;
  size_t accepted_connections() const;  // since start

  // ---- sending ----
  // false when the connection is not open. While a read is handled the
  // bytes are appended to the connection's batch (no copy of their own).
  bool send_raw(ConnId id, const std::string& bytes);
  bool send_raw(ConnId id, std::string&& bytes);
  bool send_packet(ConnId id, uint32_t uri, const zeltosessionsdk::sox::Marshallable& packet,
                   uint16_t res = 200);
  // To every open logged-in connection except `except` (0: none); returns how many.
  size_t broadcast(uint32_t uri, const zeltosessionsdk::sox::Marshallable& packet,
                   ConnId except = 0);
  // Closes after the writes already queued have gone out.
  void close_connection(ConnId id);
  void close_all();

  // ---- switches for tests ----
  void set_login_mode(LoginMode mode, uint16_t refuse_res = 202);
  LoginMode login_mode() const;
  uint16_t refuse_result() const;
  void set_answer_pings(bool answer);
  void set_kick_on_relogin(bool kick);
  // The max_queued limit alone (see LinkLimits).
  void set_max_queued_bytes(size_t max);
  // The next n connections that send PUserLogin are closed instead of answered.
  void set_close_on_login(uint32_t n);
  // PKickUser to the connection (its uid unless given).
  bool kick(ConnId id, uint32_t new_linkd = 0, uint32_t new_ip = 0);
  bool inject(ConnId id, std::string bytes) { return send_raw(id, std::move(bytes)); }

  // ---- recording ----
  // Whether frames are recorded for received() (default on). Off, received()
  // stays empty; count() still counts.
  void set_record_frames(bool record);
  // The latest 4096 frames (fewer when they exceed 64 MiB), oldest first.
  std::vector<Received> received() const;
  std::vector<Received> received(uint32_t uri) const;
  size_t count(uint32_t uri) const;                  // since start or clear_received
  void clear_received();
  // Called for every frame, before its handler.
  void set_frame_observer(std::function<void(const Connection&, const Frame&)> observer);

  struct State;

 private:
  void handle_login(Connection& c, const Frame& f);
  void relogin_kick(Connection& fresh);
  void notify_login(Connection& c);
  void close_all_now();

  std::shared_ptr<State> state_;
};

}  // namespace zelto_linkserver
