// Runs one chaos schedule: a fresh link server, account service and report
// server on 127.0.0.1 (::1 for a schedule over IPv6), a fault proxy in front
// of the link server and one in front of the account service, one or two
// engines with shrunken time constants. Over TLS, a TLS front (certificates
// made once per process) stands between the link proxy and the link server,
// so the proxy's faults fall on TLS records. Each engine is the engine of a C interface client attached to a
// loop of the run's own (driven from the caller's loop); the runner calls the
// engines directly, so that what a call raises at once is seen inside it.
// The steps are played on the loop thread (the caller's), then every fault is
// healed, the engines settle, log out and their last time-outs pass; every
// client still running is stopped and all are freed, and the run's loop must
// close. The trace is then judged. Test thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chaos_schedule.h"
#include "chaos_trace.h"
#include "config/zelto_settings.h"

namespace zelto_chaos {

struct RunResult {
  Trace trace;
  std::vector<std::string> violations;
  uint64_t wall_ms = 0;
  // What the run went over: the schedule's network, except that one over
  // IPv6 runs over IPv4 on a machine without ::1 (ipv6_missing then).
  Net net = Net::kIpv4;
  bool ipv6_missing = false;
};

// The time constants the engines run with; ports are filled in by the run.
zelto::Settings chaos_settings();
Timing chaos_timing();

RunResult run_schedule(const Schedule& schedule);
RunResult run_seed(uint64_t seed);

// The one-line command that replays seed (for a failure message); it names
// the network when that is not IPv4, and the stop.
std::string replay_command(uint64_t seed);

}  // namespace zelto_chaos
