// The stats command's JSON line: zeltosdk_stats field by field, per-kind arrays keyed
// by kind, the session state by name.
#include "stats_json.h"

#include "json_writer.h"

namespace zelto_cli {

const char* state_name(uint32_t state) {
  switch (state) {
    case ZELTOSDK_STATE_CLOSED: return "closed";
    case ZELTOSDK_STATE_CLOSING: return "closing";
    case ZELTOSDK_STATE_CHECKING: return "checking";
    case ZELTOSDK_STATE_CONNECTING: return "connecting";
    case ZELTOSDK_STATE_CONNECTED: return "connected";
    case ZELTOSDK_STATE_LOGGED_IN: return "logged_in";
    case ZELTOSDK_STATE_STOPPED: return "stopped";
    default: return "unknown";
  }
}

namespace {

JsonObject by_kind(const uint64_t (&v)[ZELTOSDK_KINDS]) {
  static const char* const kNames[ZELTOSDK_KINDS] = {"app",  "instant", "channel",
                                                     "push", "chat",    "dtmf"};
  JsonObject o;
  for (int k = 0; k < ZELTOSDK_KINDS; ++k) o.add_u64(kNames[k], v[k]);
  return o;
}

}  // namespace

std::string stats_json(const zeltosdk_stats& s) {
  JsonObject o;
  o.add("cli", "stats");
  o.add("state", state_name(s.state));
  o.add("channels_joined", s.channels_joined);
  o.add_object("msgs_out", by_kind(s.msgs_out));
  o.add_object("bytes_out", by_kind(s.bytes_out));
  o.add_object("msgs_in", by_kind(s.msgs_in));
  o.add_object("bytes_in", by_kind(s.bytes_in));
  o.add_u64("frames_out", s.frames_out);
  o.add_u64("frames_in", s.frames_in);
  o.add_u64("logins", s.logins);
  o.add_u64("reconnections", s.reconnections);
  o.add_u64("login_failures", s.login_failures);
  o.add_u64("ping_rtt_last_us", s.ping_rtt_last_us);
  o.add_u64("ping_rtt_mean_us", s.ping_rtt_mean_us);
  o.add_u64("ping_rtt_max_us", s.ping_rtt_max_us);
  o.add_u64("pings_answered", s.pings_answered);
  o.add_u64("send_bytes_held", s.send_bytes_held);
  o.add_u64("sends_refused_bound", s.sends_refused_bound);
  o.add_u64("sends_refused_too_long", s.sends_refused_too_long);
  o.add_u64("sends_failed_no_link", s.sends_failed_no_link);
  o.add_u64("sends_failed_session_ended", s.sends_failed_session_ended);
  o.add_u64("sends_failed_stopped", s.sends_failed_stopped);
  o.add_u64("sends_failed_too_long", s.sends_failed_too_long);
  o.add_u64("duplicates_dropped", s.duplicates_dropped);
  o.add_u64("report_events_queued", s.report_events_queued);
  o.add_u64("report_events_sent", s.report_events_sent);
  o.add_u64("report_events_dropped", s.report_events_dropped);
  return o.str();
}

}  // namespace zelto_cli
