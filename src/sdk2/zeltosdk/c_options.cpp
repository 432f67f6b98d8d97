// The C interface's options, to and from the library's settings.
#include <cstring>

#include "sdk2/zeltosdk/c_client.h"

namespace zelto_sdk {

// Every bound and time constant that the options and the settings share, by
// the one name both give it.
#define ZELTO_C_OPTION_NUMBERS(X)                                                              \
  X(loop_answer_spin_us) X(send_queue_max_bytes) X(task_queue_max_tasks)                        \
  X(task_queue_max_bytes) X(task_queue_reserve_tasks) X(task_queue_wait_ms)                     \
  X(refusals_pending_max) X(login_timeout_ms) X(account_check_ms) X(account_lookup_timeout_ms)  \
  X(account_retry_delay_ms) X(account_lookup_retries) X(ping_interval_ms) X(ping_ack_timeout_ms) \
  X(reconnect_window_ms) X(reconnect_max) X(query_timeout_ms) X(join_timeout_ms)                \
  X(invite_timeout_ms) X(invite_phone_timeout_ms) X(invite_dup_window_ms) X(invite_lookups_max) \
  X(invite_lookup_queue_max) X(connect_timeout_ms) X(resolve_timeout_ms) X(connect_pacing_ms)   \
  X(connect_family_stagger_ms) X(report_startup_ms) X(report_flush_delay_ms) X(report_resend_ms) \
  X(report_socket_retry_ms) X(report_resolve_timeout_ms) X(report_queue_max) X(report_batch_max) \
  X(report_datagram_max) X(reconnect_attempts_max) X(reconnect_wait_first_ms)                  \
  X(reconnect_wait_max_ms) X(reconnect_wait_factor_pct) X(reconnect_jitter_pct)

namespace {
// The numbers, ports, level and TLS switches of d, into o.
void copy_settings(const zelto::Settings& d, zeltosdk_options* o) {
// Expands once per name in the list, so ping_interval_ms becomes o->ping_interval_ms =
// d.ping_interval_ms. A name that either struct lacks fails to compile, and a new shared number
// needs only an entry in the list.
#define ZELTO_C_FROM_SETTINGS(name) o->name = d.name;
  ZELTO_C_OPTION_NUMBERS(ZELTO_C_FROM_SETTINGS)
#undef ZELTO_C_FROM_SETTINGS
  o->link_port = d.linkd_port;
  o->link_alt_ports[0] = d.linkd_alt_ports[0];
  o->link_alt_ports[1] = d.linkd_alt_ports[1];
  o->account_port = d.account_port;
  o->report_port = d.report_port;
  o->log_level = static_cast<int>(d.log_level);
  // The C struct carries switches as 0 or 1; tls_settings reads any non-zero value back as on.
  o->link_tls = d.link_tls.enabled ? 1 : 0;
  o->link_tls_verify_name = d.link_tls.verify_name ? 1 : 0;
  o->link_tls_min_version = d.link_tls.min_version;
  o->account_tls = d.account_tls.enabled ? 1 : 0;
  o->account_tls_verify_name = d.account_tls.verify_name ? 1 : 0;
  o->account_tls_min_version = d.account_tls.min_version;
}
}  // namespace

void c_options_defaults(zeltosdk_options* o) {
  // Zeroing comes first because copy_settings sets no strings, pointers or callbacks. Those stay
  // null, which c_options_settings takes as "not given" for hosts, addresses and the delay
  // chooser.
  std::memset(o, 0, sizeof(*o));
  // CClient::create copies only this many bytes over a fresh set of defaults, so a caller built
  // with a shorter struct gets default values for the fields it does not know.
  o->size = sizeof(*o);
  copy_settings(zelto::Settings::defaults(), o);
  o->loop_mode = ZELTOSDK_LOOP_OWN_THREAD;
  o->reconnect_backoff = 1;  // a client of its own rides an outage out
}

void c_options_from_settings(const zelto::Settings& s, zeltosdk_options* o) {
  std::memset(o, 0, sizeof(*o));
  o->size = sizeof(*o);
  copy_settings(s, o);
  o->loop_mode = ZELTOSDK_LOOP_OWN_THREAD;
  // Unlike c_options_defaults, which turns this on regardless, the caller's own choice is carried
  // over.
  o->reconnect_backoff = s.reconnect_backoff ? 1 : 0;
  o->link_host = s.linkd_host.c_str();
  // Needs at least four entries in linkd_builtin_ips. An empty one gives a pointer to an empty
  // string, which c_options_settings skips like a null.
  for (size_t i = 0; i < 4; ++i) o->link_addresses[i] = s.linkd_builtin_ips[i].c_str();
  o->account_host = s.account_host.c_str();
  o->report_host = s.report_host.c_str();
}

namespace {
// Building a std::string from a null pointer is undefined, so null is turned into an empty string
// here.
std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

// Builds the TLS block from the options alone. Unlike the hosts and ports, nothing falls back to
// the built-in settings: a null string ends up empty, and min_version is taken as it is, even when
// 0.
zelto::TlsSettings tls_settings(int on, const char* ca_file, const char* ca_dir, int verify_name,
                                const char* server_name, const char* cert_file,
                                const char* key_file, uint32_t min_version) {
  zelto::TlsSettings t;
  t.enabled = on != 0;
  t.ca_file = text_or_empty(ca_file);
  t.ca_dir = text_or_empty(ca_dir);
  t.verify_name = verify_name != 0;
  t.server_name = text_or_empty(server_name);
  t.cert_file = text_or_empty(cert_file);
  t.key_file = text_or_empty(key_file);
  t.min_version = min_version;
  return t;
}
}  // namespace

// Starts from the built-in settings and lays the options over them. CClient's constructor calls
// this once and later wraps the resulting delay chooser in its callback gate.
zelto::Settings c_options_settings(const zeltosdk_options& o) {
  zelto::Settings s = zelto::Settings::defaults();
// The numbers are copied unconditionally, so a 0 here replaces the built-in value instead of
// keeping it. Options therefore have to be filled by c_options_defaults before single fields are
// changed; a struct that was merely zeroed would set each of these bounds and times to 0.
#define ZELTO_C_TO_SETTINGS(name) s.name = o.name;
  ZELTO_C_OPTION_NUMBERS(ZELTO_C_TO_SETTINGS)
#undef ZELTO_C_TO_SETTINGS
  if (o.link_host) s.linkd_host = o.link_host;
  // Given addresses replace the built-in list; fewer than four repeat in turn.
  std::string given[4];
  // Counts the usable addresses, which are packed to the front: null, "A", "", "B" gives given[0]
  // = "A", given[1] = "B" and n = 2.
  size_t n = 0;
  for (const char* a : o.link_addresses)
    if (a && *a) given[n++] = a;
  // With no usable address the built-in list stays, and the test also keeps i % n from dividing by
  // zero. With n = 3 and four slots, the slots become A, B, C, A.
  if (n > 0)
    for (size_t i = 0; i < s.linkd_builtin_ips.size(); ++i) s.linkd_builtin_ips[i] = given[i % n];
  // Port 0 means "not given". Each port is decided by itself, so setting one alternative port
  // leaves the other at its built-in value.
  if (o.link_port) s.linkd_port = o.link_port;
  if (o.link_alt_ports[0]) s.linkd_alt_ports[0] = o.link_alt_ports[0];
  if (o.link_alt_ports[1]) s.linkd_alt_ports[1] = o.link_alt_ports[1];
  if (o.account_host) s.account_host = o.account_host;
  if (o.account_port) s.account_port = o.account_port;
  if (o.report_host) s.report_host = o.report_host;
  if (o.report_port) s.report_port = o.report_port;
  s.reconnect_backoff = o.reconnect_backoff != 0;
  if (o.reconnect_delay) {
    auto* fn = o.reconnect_delay;
    void* user = o.reconnect_delay_user;
    // Captures the function and its user pointer by value, because the settings may outlive o.
    // What user points at must stay valid for as long as the chooser can be called.
    s.reconnect_delay = [fn, user](uint32_t attempt, uint32_t proposed) {
      return fn(user, attempt, proposed);
    };
  }
  s.link_tls = tls_settings(o.link_tls, o.link_tls_ca_file, o.link_tls_ca_dir,
                            o.link_tls_verify_name, o.link_tls_server_name,
                            o.link_tls_cert_file, o.link_tls_key_file, o.link_tls_min_version);
  s.account_tls =
      tls_settings(o.account_tls, o.account_tls_ca_file, o.account_tls_ca_dir,
                   o.account_tls_verify_name, o.account_tls_server_name,
                   o.account_tls_cert_file, o.account_tls_key_file, o.account_tls_min_version);
  // Clamped before the cast so that the enum holds only 0 to 3: -2 becomes 0 and 7 becomes 3.
  int level = o.log_level;
  if (level < 0) level = 0;
  if (level > 3) level = 3;
  s.log_level = static_cast<zelto::LogLevel>(level);
  return s;
}

}  // namespace zelto_sdk
