/* The C interface of zeltosdk: independent clients, each on a thread of its
 * own or attached to a libuv loop that the application runs, stopped and freed
 * cleanly. Plain C (C99 and later); every export starts with zeltosdk_.
 *
 * Threads: every operation may be called from any thread, also from inside a
 * callback. Callbacks of a client run on its loop thread (its own thread, or
 * the thread that runs the attached loop), one at a time; a callback that
 * blocks stalls that client. Strings are passed as pointer and length, are not
 * nul-terminated unless said so, and are valid only during the call.
 *
 * Lifetime: zeltosdk_client_new -> operations -> zeltosdk_client_stop (any
 * number of times) -> zeltosdk_client_free (exactly once). No callback runs
 * after stop has returned ZELTOSDK_OK, nor after free has returned. */
#ifndef ZELTOSDK_C_H
#define ZELTOSDK_C_H

#include <stddef.h>
#include <stdint.h>

#include "zeltosdk/export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct uv_loop_s;

/* ---- results of calls ------------------------------------------------------
 * Callback codes (ecode parameters) are those of zeltosdk_codes.h; the codes a
 * call returns follow them. zeltosdk_strerror gives a text for either. */
#define ZELTOSDK_OK 0
/* The send bound (send_queue_max_bytes) is full: the send was not accepted. */
#define ZELTOSDK_ERR_SEND_BOUND 902
/* A text is longer than the wire carries: the send was not accepted. */
#define ZELTOSDK_ERR_TOO_LONG 903
/* No client: a null pointer, or the client has been stopped. */
#define ZELTOSDK_ERR_NO_CLIENT 904
/* An argument is invalid: a null pointer with a length, bad options. */
#define ZELTOSDK_ERR_INVALID 905
/* Stop did not finish within its time-out (it goes on in the background; no
 * callback runs after it returned all the same). */
#define ZELTOSDK_ERR_TIMEOUT 906
/* Stop was called inside one of the client's own callbacks: it finishes once
 * that callback has returned to the loop, and no callback of the client runs
 * from now on. (On an attached loop's thread outside the client's callbacks,
 * stop runs the client's remaining work right there and returns ZELTOSDK_OK.) */
#define ZELTOSDK_STOP_PENDING 907
/* The client could not be set up (loop or thread creation failed). */
#define ZELTOSDK_ERR_SETUP 908
/* on_message_failed: no live link when the message was to go out. */
#define ZELTOSDK_SEND_NO_LINK 910
/* on_message_failed: no session (logged out, or not logged in yet). */
#define ZELTOSDK_SEND_SESSION_ENDED 911
/* on_message_failed: the client stopped before the message went out. */
#define ZELTOSDK_SEND_STOPPED 912
/* Too many operations queued for the loop thread (as callback code 900). */
#define ZELTOSDK_ERR_TOO_MANY_QUEUED 900

/* ---- options ------------------------------------------------------------- */

enum zeltosdk_loop_mode {
  ZELTOSDK_LOOP_OWN_THREAD = 0, /* the client runs a private loop on a thread of its own */
  ZELTOSDK_LOOP_ATTACHED = 1    /* the client runs on options.loop, which the application runs */
};

enum zeltosdk_log_level {
  ZELTOSDK_LOG_OFF = 0,
  ZELTOSDK_LOG_ERROR = 1,
  ZELTOSDK_LOG_INFO = 2,
  ZELTOSDK_LOG_DEBUG = 3
};

/* Receives one log line (line[len] is a nul), on the thread that logged it. */
typedef void (*zeltosdk_log_fn)(void* user, const char* line, size_t len);

/* Fill with zeltosdk_options_init, then change what differs. size tells the
 * library how much of the struct the caller knows: fields past it keep their
 * defaults, so a program built against an older header still works. */
typedef struct zeltosdk_options {
  uint32_t size; /* sizeof(zeltosdk_options) of the caller */

  /* Endpoints. A null string or a 0 port keeps the built-in value. */
  const char* link_host;           /* link-server host name */
  const char* link_addresses[4];   /* link servers tried beside the name: IPv4 or IPv6 literals */
  uint16_t link_port;              /* every attempt's first port */
  uint16_t link_alt_ports[2];      /* the second attempt's ports */
  const char* account_host;        /* account service (HTTP) */
  uint16_t account_port;
  const char* report_host;         /* report server (UDP) */
  uint16_t report_port;

  /* Loop. With ZELTOSDK_LOOP_ATTACHED, loop must stay valid until stop has
   * finished; the client adds two handles to it and closes them at stop. */
  int loop_mode;                   /* enum zeltosdk_loop_mode */
  struct uv_loop_s* loop;

  /* Log: lines up to log_level go to log_fn; with none, to the on_log
   * callback; with neither, to standard output. */
  int log_level;                   /* enum zeltosdk_log_level */
  zeltosdk_log_fn log_fn;
  void* log_user;

  /* Bounds and time constants, as the library's settings name them. */
  uint32_t loop_answer_spin_us;
  uint64_t send_queue_max_bytes;
  uint32_t task_queue_max_tasks;
  uint64_t task_queue_max_bytes;
  uint32_t task_queue_reserve_tasks;
  uint32_t task_queue_wait_ms;
  uint32_t refusals_pending_max;
  uint32_t login_timeout_ms;
  uint32_t account_check_ms;
  uint32_t account_lookup_timeout_ms;
  uint32_t account_retry_delay_ms;
  uint32_t account_lookup_retries;
  uint32_t ping_interval_ms;
  uint32_t ping_ack_timeout_ms;
  uint32_t reconnect_window_ms;
  uint32_t reconnect_max;
  uint32_t query_timeout_ms;
  uint32_t join_timeout_ms;
  uint32_t invite_timeout_ms;
  uint32_t invite_phone_timeout_ms;
  uint32_t invite_dup_window_ms;
  uint32_t invite_lookups_max;
  uint32_t invite_lookup_queue_max;
  uint32_t connect_timeout_ms;
  uint32_t resolve_timeout_ms;
  uint32_t connect_pacing_ms;
  uint32_t connect_family_stagger_ms;
  uint32_t report_startup_ms;
  uint32_t report_flush_delay_ms;
  uint32_t report_resend_ms;
  uint32_t report_socket_retry_ms;
  uint32_t report_resolve_timeout_ms;
  uint32_t report_queue_max;
  uint32_t report_batch_max;
  uint32_t report_datagram_max;

  /* Reconnection after a lost link. With reconnect_backoff 1 (the default
   * here: "ride out"), attempt n waits reconnect_wait_first_ms times
   * (reconnect_wait_factor_pct / 100) to the power n-1, at most
   * reconnect_wait_max_ms, moved by up to +-reconnect_jitter_pct percent;
   * reconnect_attempts_max 0 tries without end. Defaults: 1 s doubling to
   * 30 s, +-20 %, no end. Every attempt raises on_reconnecting(n); a session
   * that comes back logs in again, rejoins its channels and raises
   * on_reconnected. With reconnect_backoff 0 the C++ factories' rule holds:
   * reconnect_max attempts within reconnect_window_ms, then on_logout(102).
   * reconnect_delay, when set, chooses each wait from the proposed one (on
   * the loop thread). */
  int reconnect_backoff;
  uint32_t reconnect_attempts_max;
  uint32_t reconnect_wait_first_ms;
  uint32_t reconnect_wait_max_ms;
  uint32_t reconnect_wait_factor_pct;
  uint32_t reconnect_jitter_pct;
  uint32_t (*reconnect_delay)(void* user, uint32_t attempt, uint32_t proposed_ms);
  void* reconnect_delay_user;

  /* TLS, for the link and for the account lookup (HTTPS) each; off (0) by
   * default. On, the connection is TLS or nothing: a failed handshake fails
   * the attempt (a login then fails with ZELTOSDK 210 to 213, see
   * zeltosdk_codes.h), it never falls back to plain text, and nothing of
   * the session is sent before the handshake has finished. The roots are
   * ca_file (PEM) and/or ca_dir (hashed folder), the system's store when
   * both are null. verify_name 1 (the default) checks that the certificate
   * names server_name (null: link_host / account_host), which also goes out
   * as SNI unless it is an IP address. cert_file and key_file (PEM) give an
   * optional client certificate. min_version: 12 (TLS 1.2, the default and
   * the lowest) or 13. Strings are copied by zeltosdk_client_new. */
  int link_tls;
  const char* link_tls_ca_file;
  const char* link_tls_ca_dir;
  int link_tls_verify_name;
  const char* link_tls_server_name;
  const char* link_tls_cert_file;
  const char* link_tls_key_file;
  uint32_t link_tls_min_version;
  int account_tls;
  const char* account_tls_ca_file;
  const char* account_tls_ca_dir;
  int account_tls_verify_name;
  const char* account_tls_server_name;
  const char* account_tls_cert_file;
  const char* account_tls_key_file;
  uint32_t account_tls_min_version;
} zeltosdk_options;

/* Fills *options with the built-in values (endpoints and strings null: the
 * built-in ones), loop_mode ZELTOSDK_LOOP_OWN_THREAD, and size = size.
 * Pass sizeof(zeltosdk_options). Any thread. */
ZELTOSDK_EXPORT void zeltosdk_options_init(zeltosdk_options* options, uint32_t size);

/* ---- callbacks ------------------------------------------------------------
 * One function pointer per event; a null one is skipped. user is the pointer
 * given to zeltosdk_client_new. Set size = sizeof(zeltosdk_callbacks); slots
 * past it count as null. The codes are those of zeltosdk_codes.h. */
typedef struct zeltosdk_callbacks {
  uint32_t size;
  void (*on_reconnecting)(void* user, uint32_t nretry);
  void (*on_reconnected)(void* user, uint32_t fd);
  void (*on_login_success)(void* user, uint32_t uid, uint32_t fd);
  void (*on_logout)(void* user, uint32_t ecode);
  void (*on_login_failed)(void* user, uint32_t ecode);
  void (*on_channel_joined)(void* user, const char* channel, size_t channel_len);
  void (*on_channel_join_failed)(void* user, const char* channel, size_t channel_len,
                                 uint32_t ecode);
  void (*on_channel_leaved)(void* user, const char* channel, size_t channel_len, uint32_t ecode);
  void (*on_channel_user_joined)(void* user, const char* account, size_t account_len,
                                 uint32_t uid);
  void (*on_channel_user_leaved)(void* user, const char* account, size_t account_len,
                                 uint32_t uid);
  /* n members: accounts[i] (nul-terminated, account_lens[i] bytes) and uids[i]. */
  void (*on_channel_user_list)(void* user, uint32_t n, const char* const* accounts,
                               const size_t* account_lens, const uint32_t* uids);
  void (*on_channel_query_user_num_result)(void* user, const char* channel, size_t channel_len,
                                           uint32_t ecode, uint32_t num);
  void (*on_invite_received)(void* user, const char* channel, size_t channel_len,
                             const char* account, size_t account_len, uint32_t uid);
  void (*on_invite_received_by_peer)(void* user, const char* channel, size_t channel_len,
                                     const char* account, size_t account_len, uint32_t uid);
  void (*on_invite_accepted_by_peer)(void* user, const char* channel, size_t channel_len,
                                     const char* account, size_t account_len, uint32_t uid);
  void (*on_invite_refused_by_peer)(void* user, const char* channel, size_t channel_len,
                                    const char* account, size_t account_len, uint32_t uid);
  void (*on_invite_failed)(void* user, const char* channel, size_t channel_len,
                           const char* account, size_t account_len, uint32_t uid,
                           uint32_t ecode);
  void (*on_invite_end_by_peer)(void* user, const char* channel, size_t channel_len,
                                const char* account, size_t account_len, uint32_t uid);
  void (*on_invite_end)(void* user, const char* channel, size_t channel_len,
                        const char* account, size_t account_len, uint32_t uid);
  void (*on_reserved)(void* user, const char* a, size_t a_len, uint32_t b);
  void (*on_message_sent)(void* user, const char* msg_id, size_t msg_id_len);
  void (*on_message_app_received)(void* user, const char* msg, size_t msg_len);
  void (*on_message_instant_receive)(void* user, const char* account, size_t account_len,
                                     uint32_t uid, const char* msg, size_t msg_len);
  void (*on_message_channel_receive)(void* user, const char* channel, size_t channel_len,
                                     const char* account, size_t account_len, uint32_t uid,
                                     const char* msg, size_t msg_len);
  /* A log line, when options.log_fn is null (line[len] is a nul); on the thread that logged. */
  void (*on_log)(void* user, const char* line, size_t len);
  /* An accepted message send that did not go out: ZELTOSDK_SEND_NO_LINK,
   * ZELTOSDK_SEND_SESSION_ENDED, ZELTOSDK_SEND_STOPPED or ZELTOSDK_ERR_TOO_LONG.
   * Every send that returned ZELTOSDK_OK gets exactly one of on_message_sent
   * (also for chat, push and DTMF messages, which the C++ interface does not
   * confirm) and on_message_failed, unless stop did not finish in time. */
  void (*on_message_failed)(void* user, const char* msg_id, size_t msg_id_len, uint32_t code);
} zeltosdk_callbacks;

/* ---- the client ---------------------------------------------------------- */

typedef struct zeltosdk_client zeltosdk_client;

/* Creates a client and starts its loop (its thread, or its handles on the
 * attached loop). options and callbacks are copied; either may be null (the
 * defaults; no callbacks). Returns null when the options are invalid (size 0 or
 * larger than known fields allow is fine; an attached mode without a loop is
 * not) or set-up failed; the reason goes to the log. Any thread. */
ZELTOSDK_EXPORT zeltosdk_client* zeltosdk_client_new(const zeltosdk_options* options,
                                                     const zeltosdk_callbacks* callbacks,
                                                     void* user);

/* Ends the session as logout does, sends what is queued within timeout_ms,
 * closes every handle of the client and ends its thread. Returns ZELTOSDK_OK
 * when all that finished in time, ZELTOSDK_ERR_TIMEOUT when not,
 * ZELTOSDK_STOP_PENDING inside one of its callbacks (see above). From the
 * moment it returns, no callback of the client runs and every operation
 * returns ZELTOSDK_ERR_NO_CLIENT. A later call does not start
 * anything new: it waits (up to its own time-out) for the stop under way and
 * returns its state then.
 * Any thread. */
ZELTOSDK_EXPORT int zeltosdk_client_stop(zeltosdk_client* client, uint32_t timeout_ms);

/* Stops the client (within 5 s) if that has not happened yet and frees it;
 * memory still in use by a stop that has not finished is freed when it does.
 * The pointer is invalid afterwards. Null does nothing. Any thread. */
ZELTOSDK_EXPORT void zeltosdk_client_free(zeltosdk_client* client);

/* ---- operations ------------------------------------------------------------
 * Each queues its work for the loop thread and returns at once: ZELTOSDK_OK
 * when accepted, else the reason it was not (ZELTOSDK_ERR_NO_CLIENT,
 * ZELTOSDK_ERR_INVALID, ZELTOSDK_ERR_SEND_BOUND, ZELTOSDK_ERR_TOO_MANY_QUEUED).
 * Outcomes come through the callbacks, as for the C++ interface. */
ZELTOSDK_EXPORT int zeltosdk_login(zeltosdk_client* c, const char* vid, size_t vid_len,
                                   const char* account, size_t account_len, const char* token,
                                   size_t token_len, uint32_t uid, const char* device_id,
                                   size_t device_id_len);
ZELTOSDK_EXPORT int zeltosdk_logout(zeltosdk_client* c);
ZELTOSDK_EXPORT int zeltosdk_channel_join(zeltosdk_client* c, const char* channel,
                                          size_t channel_len);
ZELTOSDK_EXPORT int zeltosdk_channel_leave(zeltosdk_client* c, const char* channel,
                                           size_t channel_len);
ZELTOSDK_EXPORT int zeltosdk_channel_query_user_num(zeltosdk_client* c, const char* channel,
                                                    size_t channel_len);
ZELTOSDK_EXPORT int zeltosdk_channel_invite_user(zeltosdk_client* c, const char* channel,
                                                 size_t channel_len, const char* account,
                                                 size_t account_len, uint32_t uid);
ZELTOSDK_EXPORT int zeltosdk_channel_invite_phone(zeltosdk_client* c, const char* channel,
                                                  size_t channel_len, const char* phone,
                                                  size_t phone_len, uint32_t uid);
ZELTOSDK_EXPORT int zeltosdk_channel_invite_accept(zeltosdk_client* c, const char* channel,
                                                   size_t channel_len, const char* account,
                                                   size_t account_len, uint32_t uid);
ZELTOSDK_EXPORT int zeltosdk_channel_invite_refuse(zeltosdk_client* c, const char* channel,
                                                   size_t channel_len, const char* account,
                                                   size_t account_len, uint32_t uid);
ZELTOSDK_EXPORT int zeltosdk_channel_invite_end(zeltosdk_client* c, const char* channel,
                                                size_t channel_len, const char* account,
                                                size_t account_len, uint32_t uid);
ZELTOSDK_EXPORT int zeltosdk_message_app_send(zeltosdk_client* c, const char* msg, size_t msg_len,
                                              const char* msg_id, size_t msg_id_len);
ZELTOSDK_EXPORT int zeltosdk_message_instant_send(zeltosdk_client* c, const char* account,
                                                  size_t account_len, uint32_t uid,
                                                  const char* msg, size_t msg_len,
                                                  const char* msg_id, size_t msg_id_len);
ZELTOSDK_EXPORT int zeltosdk_message_channel_send(zeltosdk_client* c, const char* channel,
                                                  size_t channel_len, const char* msg,
                                                  size_t msg_len, const char* msg_id,
                                                  size_t msg_id_len);
ZELTOSDK_EXPORT int zeltosdk_message_channel_send_type2(zeltosdk_client* c, const char* channel,
                                                        size_t channel_len, const char* msg,
                                                        size_t msg_len, const char* msg_id,
                                                        size_t msg_id_len);
ZELTOSDK_EXPORT int zeltosdk_message_push_send(zeltosdk_client* c, const char* account,
                                               size_t account_len, uint32_t uid, const char* msg,
                                               size_t msg_len, const char* msg_id,
                                               size_t msg_id_len);
ZELTOSDK_EXPORT int zeltosdk_message_chat_send(zeltosdk_client* c, const char* account,
                                               size_t account_len, uint32_t uid, const char* msg,
                                               size_t msg_len, const char* msg_id,
                                               size_t msg_id_len);
ZELTOSDK_EXPORT int zeltosdk_message_dtmf_send(zeltosdk_client* c, uint32_t uid, const char* msg,
                                               size_t msg_len, const char* msg_id,
                                               size_t msg_id_len);
ZELTOSDK_EXPORT int zeltosdk_set_background(zeltosdk_client* c, uint32_t is_background);
ZELTOSDK_EXPORT int zeltosdk_set_network_status(zeltosdk_client* c, uint32_t is_valid);
ZELTOSDK_EXPORT int zeltosdk_ping(zeltosdk_client* c);
ZELTOSDK_EXPORT int zeltosdk_dbg(zeltosdk_client* c, const char* key, size_t key_len,
                                 const char* value, size_t value_len);

/* ---- statistics ------------------------------------------------------------ */

/* Message kinds, the index of the per-kind arrays. */
enum zeltosdk_kind {
  ZELTOSDK_KIND_APP = 0,
  ZELTOSDK_KIND_INSTANT = 1,
  ZELTOSDK_KIND_CHANNEL = 2,
  ZELTOSDK_KIND_PUSH = 3,
  ZELTOSDK_KIND_CHAT = 4,
  ZELTOSDK_KIND_DTMF = 5,
  ZELTOSDK_KINDS = 6
};

/* The session's state. */
enum zeltosdk_state {
  ZELTOSDK_STATE_CLOSED = 0,     /* no session */
  ZELTOSDK_STATE_CLOSING = 1,    /* a session is ending */
  ZELTOSDK_STATE_CHECKING = 2,   /* login: the account is being looked up */
  ZELTOSDK_STATE_CONNECTING = 3, /* login: a link server is being reached */
  ZELTOSDK_STATE_CONNECTED = 4,  /* login: waiting for the login's answer */
  ZELTOSDK_STATE_LOGGED_IN = 5,  /* logged in (also while a lost link is made again) */
  ZELTOSDK_STATE_STOPPED = 6     /* the client has stopped */
};

/* Counters since the client was created. Set size = sizeof(zeltosdk_stats);
 * fields past it are not written. */
typedef struct zeltosdk_stats {
  uint32_t size;
  uint32_t state;           /* enum zeltosdk_state */
  uint32_t channels_joined;
  uint64_t msgs_out[ZELTOSDK_KINDS];  /* handed to the link, by enum zeltosdk_kind */
  uint64_t bytes_out[ZELTOSDK_KINDS]; /* their texts' bytes */
  uint64_t msgs_in[ZELTOSDK_KINDS];   /* delivered to a callback (app, instant, channel) */
  uint64_t bytes_in[ZELTOSDK_KINDS];
  uint64_t frames_out;       /* every frame sent, pings and requests included */
  uint64_t frames_in;
  uint64_t logins;           /* logins answered with success */
  uint64_t reconnections;    /* sessions brought back after a lost link */
  uint64_t login_failures;
  uint64_t ping_rtt_last_us; /* ping round trips, microseconds (0 before the first) */
  uint64_t ping_rtt_mean_us;
  uint64_t ping_rtt_max_us;
  uint64_t pings_answered;
  uint64_t send_bytes_held;  /* held for sends now: queued plus the link's backlog */
  uint64_t sends_refused_bound;     /* returned ZELTOSDK_ERR_SEND_BOUND */
  uint64_t sends_refused_too_long;  /* returned ZELTOSDK_ERR_TOO_LONG */
  uint64_t sends_failed_no_link;    /* on_message_failed, by code */
  uint64_t sends_failed_session_ended;
  uint64_t sends_failed_stopped;
  uint64_t sends_failed_too_long;
  uint64_t duplicates_dropped;      /* instant messages received twice */
  uint64_t report_events_queued;    /* telemetry events taken, acknowledged, dropped */
  uint64_t report_events_sent;
  uint64_t report_events_dropped;
} zeltosdk_stats;

/* Copies the counters into *stats (relaxed reads, no lock: each counter is
 * exact, the set is not one instant). Also after stop. Any thread. */
ZELTOSDK_EXPORT int zeltosdk_client_stats(zeltosdk_client* client, zeltosdk_stats* stats);

/* The same counters for the process's API object, the one getZeltoSDKInstance
 * and getZeltoSDKInstanceWin hand out (zeros until it is made). Its calls
 * return nothing, so a send refused at the bound counts in
 * sends_refused_bound, and one dropped on the loop thread (only a log line
 * says so there) in sends_failed_no_link, _session_ended or _too_long; it
 * never stops, and sends_refused_too_long stays 0. Any thread. */
ZELTOSDK_EXPORT int zeltosdk_instance_stats(zeltosdk_stats* stats);

/* ---- helpers -------------------------------------------------------------- */

/* The library's version, "major.minor.patch.tweak" (static text). Any thread. */
ZELTOSDK_EXPORT const char* zeltosdk_version(void);
/* A short English text for a callback code or a call's result (static text,
 * "unknown code" for others). Any thread. */
ZELTOSDK_EXPORT const char* zeltosdk_strerror(uint32_t code);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* ZELTOSDK_C_H */
