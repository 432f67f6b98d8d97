// Client counters as the C interface's zeltosdk_stats.
#include "sdk2/zeltosdk/c_stats.h"

#include <cstring>

#include "mynetlib/no_destructor.h"

using zelto::session::ClientStats;

namespace zelto_sdk {

// Fills a complete local struct, then copies out the part the caller has room for. The caller must
// set out->size beforehand. Counters are loaded one by one without a lock, so a snapshot taken
// during traffic can count a message whose bytes are not yet added.
void copy_stats(const ClientStats& c, uint64_t send_held, bool stopped, zeltosdk_stats* out) {
  const auto get = [](const ClientStats::Counter& n) { return n.load(std::memory_order_relaxed); };
  zeltosdk_stats s;
  std::memset(&s, 0, sizeof(s));
  s.size = sizeof(s);
  // A stopped client reports that state whatever the session last stored in its own counter.
  s.state = stopped ? uint32_t{ZELTOSDK_STATE_STOPPED} : c.state.load(std::memory_order_relaxed);
  s.channels_joined = c.channels_joined.load(std::memory_order_relaxed);
  for (int k = 0; k < ZELTOSDK_KINDS; ++k) {
    s.msgs_out[k] = get(c.msgs_out[k]);
    s.bytes_out[k] = get(c.bytes_out[k]);
    s.msgs_in[k] = get(c.msgs_in[k]);
    s.bytes_in[k] = get(c.bytes_in[k]);
  }
  s.frames_out = get(c.frames_out);
  s.frames_in = get(c.frames_in);
  s.logins = get(c.logins);
  s.reconnections = get(c.reconnections);
  s.login_failures = get(c.login_failures);
  s.ping_rtt_last_us = get(c.ping_rtt_last_us);
  s.ping_rtt_max_us = get(c.ping_rtt_max_us);
  s.pings_answered = get(c.pings_answered);
  // Divides by the value already copied into s, so the divisor cannot change after the zero test.
  // A sum of 900 over 3 answers gives 300; before the first answer the mean is 0.
  s.ping_rtt_mean_us = s.pings_answered ? get(c.ping_rtt_sum_us) / s.pings_answered : 0;
  s.send_bytes_held = send_held;
  s.sends_refused_bound = get(c.refused_bound);
  s.sends_refused_too_long = get(c.refused_too_long);
  s.sends_failed_no_link = get(c.failed_no_link);
  s.sends_failed_session_ended = get(c.failed_session_ended);
  s.sends_failed_stopped = get(c.failed_stopped);
  s.sends_failed_too_long = get(c.failed_too_long);
  s.duplicates_dropped = get(c.duplicates_dropped);
  s.report_events_queued = get(c.report.queued);
  s.report_events_sent = get(c.report.sent);
  s.report_events_dropped = get(c.report.dropped);
  // Read before the memcpy, which overwrites out->size with the full size. A caller with a shorter
  // struct gets just its leading fields, and the last line then puts the written length back.
  size_t n = out->size;
  if (n > sizeof(s)) n = sizeof(s);
  std::memcpy(out, &s, n);
  out->size = static_cast<uint32_t>(n);
}

// Built on the first call; C++ makes concurrent first callers wait for that single construction.
ClientStats& factory_stats() {
  static mynet::NoDestructor<ClientStats> stats;
  return *stats.get();
}

}  // namespace zelto_sdk
