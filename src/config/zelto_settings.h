// Deployment settings and every time constant of the library, in one place.
// The public factories use Settings::defaults() (the build-time values);
// tests build their own to point an engine at loopback servers and shrink timers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace zelto {

enum class LogLevel : uint8_t { off = 0, error = 1, info = 2, debug = 3 };

// TLS for one kind of connection (the link, or the account lookup). Off, the
// connection is plain TCP as ever; on, it is TLS or nothing: a failed
// handshake fails the attempt, never falls back to plain text.
struct TlsSettings {
  bool enabled = false;
  // Trusted roots: a PEM file, a hashed folder (c_rehash), or both; with
  // neither, the system's store.
  std::string ca_file;
  std::string ca_dir;
  // The certificate must name the server (DNS name or IP address); the name
  // also goes out as SNI when it is not an address.
  bool verify_name = true;
  // The name checked and sent; empty: the host the settings name for that
  // service (linkd_host, account_host), else the address dialled.
  std::string server_name;
  // Optional client certificate (PEM chain) and its key.
  std::string cert_file;
  std::string key_file;
  // Lowest protocol accepted: 12 (TLS 1.2) or 13; lower values count as 12.
  uint32_t min_version = 12;
};

struct Settings {
  // --- deployment -------------------------------------------------------
  std::string linkd_host;                        // link-server host name
  // CM, CU, CT, HK: dotted IPv4 or IPv6 literals, with or without brackets.
  std::array<std::string, 4> linkd_builtin_ips;
  std::string account_host;                      // account service (HTTP)
  std::string report_host;                       // report server (UDP)

  // --- ports ------------------------------------------------------------
  uint16_t linkd_port = 8181;              // every attempt's first port
  std::array<uint16_t, 2> linkd_alt_ports{{80, 443}};  // second attempt of an even id
  uint16_t account_port = 80;
  uint16_t report_port = 8000;

  // --- runtime ----------------------------------------------------------
  // After a read, the loop polls without blocking this long while the
  // application usually answers from its own thread that soon; 0: never.
  uint32_t loop_answer_spin_us = 50;
  // What the library may hold for sends (queued message sends plus the
  // link's write backlog); a message send beyond it is refused at the call.
  // 8 MiB: past 1 MiB the send rate no longer rises, and the sender's memory
  // and the backlog's delay grow with the bound.
  uint64_t send_queue_max_bytes = 8u << 20;
  // Control operations waiting for the loop thread (joins, queries and
  // invitations also until their time-out, while the engine keeps their
  // state), in tasks and in bytes; beyond it a join, query or invitation is
  // refused at the call.
  uint32_t task_queue_max_tasks = 100000;
  uint64_t task_queue_max_bytes = 16u << 20;
  // login, logout and channelLeave may go this many tasks (and an eighth of
  // the bytes) past the bound, so a queue full of other operations never
  // holds them back; past that their caller waits for the loop to take tasks
  // (at most task_queue_wait_ms per call).
  uint32_t task_queue_reserve_tasks = 10000;
  uint32_t task_queue_wait_ms = 1000;
  // Refusal outcomes on their way to the loop thread; past it the refusing
  // caller waits the same way.
  uint32_t refusals_pending_max = 4096;

  // --- session engine ---------------------------------------------------
  uint32_t login_timeout_ms = 6000;        // PUserLogin answer
  uint32_t account_check_ms = 30000;       // whole uid resolution in checking
  uint32_t account_lookup_timeout_ms = 10000;  // one getUID request
  uint32_t account_retry_delay_ms = 1000;  // pause between failed lookups
  uint32_t account_lookup_retries = 10;    // retries after the first lookup (11 in all)
  uint32_t ping_interval_ms = 10000;
  uint32_t ping_ack_timeout_ms = 10000;
  uint32_t reconnect_window_ms = 10000;
  uint32_t reconnect_max = 10;
  // The reconnect policy. Off (the factories' behaviour): at most
  // reconnect_max attempts, one after another, within reconnect_window_ms of
  // the loss, then the session ends (onLogout 102). On: attempt n waits
  // reconnect_wait_first_ms * (reconnect_wait_factor_pct / 100)^(n-1), at most
  // reconnect_wait_max_ms, moved by up to +-reconnect_jitter_pct percent, so
  // that clients cut at once come back spread out; at most
  // reconnect_attempts_max attempts (0: without end).
  bool reconnect_backoff = false;
  uint32_t reconnect_attempts_max = 0;
  uint32_t reconnect_wait_first_ms = 1000;
  uint32_t reconnect_wait_max_ms = 30000;
  uint32_t reconnect_wait_factor_pct = 200;
  uint32_t reconnect_jitter_pct = 20;
  // Optional, with the policy on: the wait before attempt n (1, 2, ...),
  // given the policy's proposal. Loop thread.
  std::function<uint32_t(uint32_t attempt, uint32_t proposed_ms)> reconnect_delay;
  uint32_t query_timeout_ms = 5000;        // channel user-count query
  uint32_t join_timeout_ms = 5000;         // unanswered channel join
  uint32_t invite_timeout_ms = 20000;
  uint32_t invite_phone_timeout_ms = 35000;  // invitations of peer uid 1
  uint32_t invite_dup_window_ms = 6000;    // repeated PInviteUser2 seq
  // Account lookups of invitations to uid 0 at once; the rest wait in order,
  // at most invite_lookup_queue_max of them (beyond it one is refused).
  uint32_t invite_lookups_max = 16;
  uint32_t invite_lookup_queue_max = 1024;

  // --- link connector ---------------------------------------------------
  uint32_t connect_timeout_ms = 6000;      // one TCP attempt (resolution included)
  uint32_t resolve_timeout_ms = 6000;      // link host name resolution
  uint32_t connect_pacing_ms = 1000;       // minimum gap between connect passes
  // A list holding both families races its IPv6 addresses first and its
  // IPv4 ones this much later, or at once when every IPv6 attempt has
  // failed (RFC 8305's connection attempt delay; it suggests 250 ms).
  uint32_t connect_family_stagger_ms = 250;

  // --- TLS (off by default) ---------------------------------------------
  // The connect timeout covers the handshake: an attempt counts as
  // connected, and races, once its handshake has finished.
  TlsSettings link_tls;     // the link to the link servers
  TlsSettings account_tls;  // the account lookup (HTTPS)

  // --- reporting --------------------------------------------------------
  uint32_t report_startup_ms = 200;        // first socket after construction
  uint32_t report_flush_delay_ms = 1000;   // events gather this long into one batch
  uint32_t report_resend_ms = 5000;        // unacknowledged batch
  uint32_t report_socket_retry_ms = 1000;  // new socket after a close
  uint32_t report_resolve_timeout_ms = 6000;
  uint32_t report_queue_max = 300;
  uint32_t report_batch_max = 10;
  uint32_t report_datagram_max = 1400;

  // Lines above this level are never formatted (off, error, info, debug).
  LogLevel log_level = LogLevel::info;
  // The values compiled into the library (CMake cache variables ZELTO_*).
  static Settings defaults();
};

}  // namespace zelto
