// What one client has done, for the application to read at any time: relaxed
// atomic counters that the engine adds to on the loop thread and a reader
// copies from any thread without a lock. Its owner keeps it past the engine,
// so that the figures stay readable after a stop.
#pragma once

#include <atomic>
#include <cstdint>

#include "report/report_sender.h"

namespace zelto::session {

struct ClientStats {
  // Message kinds, in this order everywhere.
  enum Kind : uint32_t { kApp, kInstant, kChannel, kPush, kChat, kDtmf, kKinds };

  using Counter = std::atomic<uint64_t>;
  Counter msgs_out[kKinds]{};
  Counter bytes_out[kKinds]{};  // message texts
  Counter msgs_in[kKinds]{};
  Counter bytes_in[kKinds]{};
  Counter frames_out{0};
  Counter frames_in{0};
  Counter logins{0};          // first logins answered
  Counter reconnections{0};   // sessions brought back after a lost link
  Counter login_failures{0};
  Counter ping_rtt_last_us{0};
  Counter ping_rtt_max_us{0};
  Counter ping_rtt_sum_us{0};
  Counter pings_answered{0};
  Counter duplicates_dropped{0};  // instant messages seen before
  // Sends refused at the call, and accepted ones that did not go out.
  Counter refused_bound{0};
  Counter refused_too_long{0};
  Counter failed_no_link{0};
  Counter failed_session_ended{0};
  Counter failed_stopped{0};
  Counter failed_too_long{0};
  zelto_report::ReportSender::Counts report;
  std::atomic<uint32_t> state{0};  // the engine's session state
  std::atomic<uint32_t> channels_joined{0};

  static void add(Counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
};

}  // namespace zelto::session
