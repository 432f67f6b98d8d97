// The link connection: races TCP attempts to a link server under a connection
// id, keeps the first that connects, cuts its byte stream into frames, sends
// frames on it, and resolves accounts to uids over HTTP.
//
// Frames queued, in flight or held over a lost link count in the send budget
// (mynetlib/send_budget.h) through charges this object and its write buffers
// own: they go back when written, failed, dropped or destroyed with it.
//
// Loop thread only (construction too, or before the loop runs); debug builds
// assert it at connect, disconnect, set_dbg_ip, send and getUID. The session
// engine owns one for its life. Destroying it closes the kept stream and
// cancels everything in flight: no event or getUID result comes afterwards.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/zelto_settings.h"
#include "mynetlib/byte_buffer.h"
#include "mynetlib/liveness.h"
#include "mynetlib/loop_thread_check.h"
#include "mynetlib/send_budget.h"
#include "mynetlib/tcp.h"
#include "mynetlib/tls_session.h"
#include "report/report_sender.h"
#include "report/rp_event.h"
#include "zeltosdk/zeltosdk_version.h"

namespace conn_linkd {

// One candidate link server.
struct ServerEntry {
  std::string ip;               // dotted IPv4 or IPv6 text (no brackets)
  std::string label;            // log tag: CM, CU, CT, HK, "re" (DNS) or "DD" (debug)
  std::vector<uint32_t> ports;  // linkd_port, then the two alternative ports
};

// What the connector tells its owner. Every id passed is the connector's
// current id at the time of the call. connectFailed and disconnected may be
// called from inside Conn_LinkD::disconnect.
class Conn_LinkD_Events {
 public:
  // The first attempt of the current id connected and was kept.
  virtual void on_ConnLinkD_connected(uint32_t /*connid*/) {}
  // Every candidate failed, or disconnect ended a pass still connecting.
  virtual void on_ConnLinkD_connectFailed(uint32_t /*connid*/) {}
  // One whole frame, header included, from the kept connection, valid during
  // the call only. The owner may call send or disconnect from here.
  virtual void on_ConnLinkD_recvData(uint32_t /*connid*/, std::string_view /*frame*/) {}
  // The kept connection closed, or disconnect ended it.
  virtual void on_ConnLinkD_disconnected(uint32_t /*connid*/) {}
  // A new report event holding the owner's common keys, or null for none.
  virtual std::unique_ptr<zelto_report::RPEvent> newEvent(const std::string& /*name*/) {
    return nullptr;
  }
  virtual ~Conn_LinkD_Events() = default;
};

class Conn_LinkD {
 public:
  static constexpr uint32_t kRecvBufSize = 0x100000;  // 1,048,576 bytes
  static constexpr uint32_t kSdkVersion = ZELTOSDK_VERSION_NUMBER;

  enum State : uint32_t { kIdle = 0, kConnecting = 1, kConnected = 2 };

  // ok false always comes with uid 0; account is the one asked for.
  using GetUIDCallback = std::function<void(bool ok, uint32_t uid, std::string account)>;

  // One account lookup, shared by every step that may still need it.
  struct GetUIDReq {
    std::string vkey;
    std::string account;
    std::string server_ip;  // peer address of the account service, once connected
    GetUIDCallback callback;
    bool done = false;
    bool ok = false;
    uint32_t uid = 0;
    unsigned long long start_ms = 0;
    int32_t tls_failure = 0;  // the attempt failed for this TlsFailure
    // Closed when the lookup ends, whatever ends it.
    std::weak_ptr<mynet::NetworkTcpClient> client;
    std::weak_ptr<mynet::NetworkTcpStream> stream;
    uint64_t timeout = 0;  // the lookup's time-out, cancelled when it ends earlier
  };

  // events and reporter must outlive the connector; a null reporter drops
  // report events, null events receive nothing. Hosts, addresses, ports and
  // time constants come from settings.
  Conn_LinkD(Conn_LinkD_Events* events, zelto_report::ReportSender* reporter,
             const zelto::Settings& settings);
  ~Conn_LinkD();
  Conn_LinkD(const Conn_LinkD&) = delete;
  Conn_LinkD& operator=(const Conn_LinkD&) = delete;

  // Starts a paced connect pass under a new id; the current id is ignored.
  // A list of both families (DNS answers or built-in addresses) starts its
  // IPv6 group (2 addresses, 1 or 2 ports each, as for one family) at once
  // and its IPv4 group connect_family_stagger_ms later, or as soon as every
  // IPv6 attempt has failed; once an attempt is kept, the IPv4 group never starts.
  // A kept stream is dropped, not closed: callers disconnect first.
  void connect(uint32_t connid);
  // Ends the connection or the pass of that id, if it is the current one.
  // dead: the link was given up as dead, and is closed with a reset, so that
  // what the kernel still holds for it is dropped, not delivered late.
  void disconnect(uint32_t connid, bool dead = false);
  // From the next pass on, connects only to ip (no DNS, no fallback); an empty
  // ip goes back to the configured servers. ip is a dotted IPv4 address or
  // an IPv6 literal, with or without brackets ("::1", "[::1]"). False
  // (logged, nothing changed) for anything else.
  bool set_dbg_ip(const std::string& ip);

  // Queues one frame for the kept connection; without one it is logged and
  // lost. Frames queued within one loop turn leave in one write at the end of
  // that turn, in order; the bytes count as held for sends until written.
  void send(std::string_view frame);

  // ---- stream positions, for the owner's liveness judgement ----
  // Bytes of frames queued on the kept connection since it was kept: the
  // position just past the last frame sent. 0 without a kept connection.
  uint64_t queued_position() const { return m_tcpConn ? m_queued_pos : 0; }
  // Bytes of the kept connection handed to the kernel (0 without one), and
  // the same over every kept connection since construction.
  uint64_t written_position() const { return m_tcpConn ? m_tcpConn->bytes_written() : 0; }
  uint64_t bytes_written_total() const;
  // Of those, the bytes the peer acknowledged (see NetworkTcpStream::bytes_acked).
  uint64_t acked_position() const { return m_tcpConn ? m_tcpConn->bytes_acked() : 0; }
  uint64_t bytes_acked_total() const { return m_written_base + acked_position(); }
  // Notes the time at which the kept connection's written position first
  // reaches pos (a position of queued_position); a new call or a new
  // connection replaces it. Checked at each finished write, not per frame.
  void watch_written(uint64_t pos);
  // That time, or 0 while pos is not written yet.
  unsigned long long watched_written_ms();

  // ---- frames held over a lost connection ----
  // Frames queued but not handed whole to the kernel when the kept
  // connection was lost wait here, in order (a frame cut in its write is
  // held whole), still counted in the send bound, until the owner sends
  // them on the next connection or drops them.
  size_t held_frames() const { return m_held_frames; }
  size_t held_bytes() const { return m_held.size(); }
  // Queues every held frame that keep accepts (header and body) on the kept
  // connection, before anything sent later; the others are dropped. Returns
  // the number sent. Without a kept connection nothing happens (0).
  size_t resend_held(const std::function<bool(std::string_view frame)>& keep);
  // Drops every held frame; returns how many there were.
  size_t drop_held();

  // Looks the account up at the account service; callback runs exactly once,
  // on the loop, after getUID returned, at the latest after timeout_ms.
  void getUID(const std::string& vkey, const std::string& account, uint32_t timeout_ms,
              GetUIDCallback callback);

  // Observers (logs, tests).
  uint32_t state() const { return m_state; }
  uint32_t connid() const { return m_connid; }
  int32_t connecting() const { return m_connecting; }
  bool dbg() const { return m_dbg; }
  bool ipv4_group_waiting() const { return m_staggered.armed; }
  const std::string& host() const { return m_host; }
  const std::vector<ServerEntry>& buildin() const { return m_buildin; }
  const std::vector<ServerEntry>& resolved() const { return m_resolved; }
  uint32_t connect_timeout_ms() const { return m_connect_timeout; }
  const std::shared_ptr<mynet::NetworkTcpStream>& kept_stream() const { return m_tcpConn; }
  const mynet::ByteBufferPtr& recvbuf() const { return m_recvbuf; }
  // TLS (settings link_tls, account_tls): the TlsFailure of the last attempt
  // of the current pass that failed for one (0: none), and that of the last
  // account lookup that failed for one (0 when it did not, or succeeded).
  // A pass that fails with one set failed because of it, at least in part.
  int32_t link_tls_failure() const { return m_link_tls_failure; }
  int32_t uid_tls_failure() const { return m_uid_tls_failure; }
  // Chunk bytes taken from kept connections since construction.
  unsigned long long bytes_received() const { return m_bytes_received; }

 private:
  void _connect(uint32_t id);
  void resolve(uint32_t per_addr, uint32_t id);
  void on_resolved(uint32_t per_addr, uint32_t id, int32_t status, const std::string& text,
                   const std::vector<std::string>& addresses);
  void connect_list(std::vector<ServerEntry> list, int32_t count, int32_t per_addr, uint32_t id);
  // One family's group of a pass: count entries from a random start.
  void connect_group(const std::vector<ServerEntry>& list, int32_t count, int32_t per_addr,
                     uint32_t id);
  // Starts the IPv4 group that waits for its stagger, if it is still due.
  void start_staggered(uint64_t generation);
  void connect_to(const std::string& ip, uint32_t port, const std::string& label, uint32_t id);
  void on_attempt_connected(mynet::NetworkTcpStream* stream, const std::string& ip, uint32_t port,
                            uint32_t id);
  void on_attempt_failed(int32_t code, const std::string& text, const std::string& ip,
                         uint32_t port, uint32_t id);
  void check_failed();
  void on_stream_closed(mynet::NetworkTcpStream* stream, uint32_t id);

  // Framing.
  void reset_recvbuf();
  // Hands the frames queued this turn to the kept stream as one buffer.
  void flush_writes();
  // The kept stream is gone (closed or closing): what it did not write is
  // held, and it is no longer kept.
  void lose_kept_stream();
  void hold_unwritten(uint64_t written);
  void on_chunk_sent(mynet::NetworkTcpStream* stream);
  void check_watch();
  void on_stream_data(mynet::NetworkTcpStream* stream, const uint8_t* bytes, size_t size,
                      uint32_t id);

  // Account lookup.
  void uid_request_step(mynet::NetworkTcpStream* stream, const std::shared_ptr<GetUIDReq>& req,
                        const std::string& request);
  void uid_answer_step(mynet::NetworkTcpStream* stream, const mynet::ByteBufferPtr& chunk,
                       const std::shared_ptr<GetUIDReq>& req);
  void onResult(const std::shared_ptr<GetUIDReq>& req);
  // Ends every lookup under way without answering it (the connector goes).
  void end_uid_lookups();
  // Closes a lookup's socket (connected or still connecting).
  static void close_uid_socket(GetUIDReq& req);

  std::unique_ptr<zelto_report::RPEvent> new_event(const char* name);
  void emit(std::unique_ptr<zelto_report::RPEvent> event);
  // "ip", "port", "connid" (the attempt's id) and "mconnid" (the current one).
  void report_attempt(const char* name, const std::string& ip, uint32_t port, uint32_t id);
  std::vector<uint32_t> linkd_ports() const;
  uint32_t draw() { return static_cast<uint32_t>(m_rand()); }
  // The codec factory of a TLS kind, made at its first use; null when it is off.
  mynet::StreamCodecFactory tls_factory(const zelto::TlsSettings& tls, const std::string& host,
                                        mynet::StreamCodecFactory* cache);

  std::vector<ServerEntry> m_buildin;
  std::vector<ServerEntry> m_resolved;
  std::string m_host;
  bool m_dbg = false;
  uint32_t m_state = kIdle;
  uint32_t m_connid = 1;
  std::shared_ptr<mynet::NetworkTcpStream> m_tcpConn;
  Conn_LinkD_Events* m_events;
  unsigned long long m_last_connect = 0;
  int32_t m_connecting = 0;
  bool m_buildin_pending = false;
  // The IPv4 group of a mixed list, waiting for its stagger.
  struct StaggeredGroup {
    std::vector<ServerEntry> list;
    int32_t count = 0;
    int32_t per_addr = 0;
    uint32_t id = 0;
    uint64_t generation = 0;  // of the stagger time-out that may start it
    bool armed = false;
  };
  StaggeredGroup m_staggered;
  uint32_t m_connect_timeout;
  mynet::ByteBufferPtr m_recvbuf;
  zelto_report::ReportSender* m_reporter;

  zelto::Settings m_settings;
  std::minstd_rand m_rand;
  unsigned long long m_bytes_received = 0;
  mynet::StreamCodecFactory m_link_tls;
  mynet::StreamCodecFactory m_account_tls;
  int32_t m_link_tls_failure = 0;
  // With TLS, the attempts of the current pass: once one is kept, the
  // handshakes still running are cut rather than finished for nothing.
  std::vector<std::weak_ptr<mynet::NetworkTcpClient>> m_tls_attempts;
  int32_t m_uid_tls_failure = 0;
  std::string m_outbuf;  // frames of this turn not yet handed to the stream
  mynet::SendCharge m_outbuf_charge;  // holds m_outbuf's bytes in the send budget
  // Write buffers back from finished writes, reused with their capacity: a
  // fresh 256 KiB buffer per chunk costs its page faults every time. Shared
  // with the buffers in flight, which may outlive this object.
  std::shared_ptr<std::vector<std::string>> m_spare_outbufs =
      std::make_shared<std::vector<std::string>>();
  bool m_flush_posted = false;
  // Chunks handed to the kept stream and not yet reported written, with the
  // stream position of their first byte: what a lost link did not write is
  // cut out of them.
  struct InFlightChunk {
    mynet::ByteBufferPtr buffer;
    uint64_t start;
  };
  std::deque<InFlightChunk> m_inflight;
  uint64_t m_queued_pos = 0;      // stream position past the last frame queued
  uint64_t m_written_base = 0;    // bytes written by the connections kept before
  uint64_t m_watch_pos = UINT64_MAX;
  unsigned long long m_watch_ms = 0;
  std::string m_held;  // whole frames, in order
  mynet::SendCharge m_held_charge;  // holds m_held's bytes in the send budget
  size_t m_held_frames = 0;
  // Callbacks and time-outs are bound to it: none runs once this object is gone.
  mynet::Liveness m_life;
  // Lookups under way: ended (their sockets closed) with the connector, or a
  // stopping client would wait for them until its grace ran out.
  std::vector<std::weak_ptr<GetUIDReq>> m_uid_reqs;
  mynet::LoopThreadCheck m_thread;  // asserted by the public operations (debug builds)
};

}  // namespace conn_linkd
