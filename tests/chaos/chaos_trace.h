// What one chaos schedule left behind: per engine the API calls made and the
// callbacks raised, in order, with the engine's state at each, and how its
// client was stopped; what the link
// server received and handed on; the report bounds seen. Plain data, filled by
// the runner and judged by the invariant checker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zelto_chaos {

struct Entry {
  enum Type { kCall, kCallback };
  Type type = kCall;
  uint64_t at_ms = 0;
  // A call: the step name ("login", "join", "send_app", ...); a callback: its slot name.
  std::string name;
  std::vector<std::string> s;  // calls: arguments; sends: {kind, message id}
  std::vector<uint32_t> n;
  int call = -1;           // a callback raised inside a call: that call's entry index
  uint32_t state = 0;      // engine state before the call / when the callback came
  uint32_t conn_id = 0;    // the engine's connection number at that moment
  uint32_t epoch = 0;      // login calls made so far by this engine
  uint64_t seq = 0;        // order among every entry and stop return of the run
};

// One zeltosdk_client_stop of an engine: made by a schedule's stop step, or
// at the end of the run after the last logout.
struct StopRecord {
  bool made = false;
  uint32_t how = 0;            // as Step::a of a stop step; 3: at the end of the run
  size_t entry = SIZE_MAX;     // the "stop" call among the entries
  int first_status = -1;       // what the stop returned
  uint64_t returned_seq = 0;   // when it returned (Entry::seq)
  // A stop that returned ZELTOSDK_STOP_PENDING is asked again from the test
  // thread once the callback is over: what that returned.
  int final_status = -1;
  int op_after = -1;           // an operation called after the stop returned
  // When it did not return 0: what was still open on the client's loop then.
  std::string left_open;
};

struct EngineTrace {
  std::vector<Entry> entries;
  // After the faults were healed and before the final logout: whether the
  // engine was logged in, its connection number and the server connection it
  // is on (0 when none).
  bool healed_logined = false;
  uint32_t healed_conn_id = 0;
  uint64_t healed_server_conn = 0;
  // Where the healed state was taken (entries before it had happened; SIZE_MAX:
  // never) and the channels the server had that connection in then.
  size_t healed_entry = SIZE_MAX;
  std::set<std::string> healed_groups;
  size_t max_report_queue = 0;
  // Left in the engine after the last time-outs passed (each should have ended).
  size_t leftover_joins = 0;
  size_t leftover_queries = 0;
  // epoch -> gids of the channels named by join calls in that epoch
  std::map<uint32_t, std::set<uint32_t>> joined_gids;
  // The engine's connection number -> the server connection it logged in
  // on (taken at onLoginSuccess and onReconnected; 0: none found).
  std::map<uint32_t, uint64_t> link_server_conn;
  StopRecord stop;
};

// A message (app, instant or channel) as the link server got it.
struct ServerGot {
  int engine = -1;
  uint32_t epoch = 0;
  uint64_t conn = 0;
  std::string kind;  // "app", "im", "chan"
  std::string id;
};

// A message the link server wrote to a receiver's connection.
struct Handed {
  int to = -1;
  uint64_t conn = 0;
  int from = -1;
  std::string kind;
  std::string id;
};

struct JoinSeen {
  int engine = -1;
  uint32_t epoch = 0;
  uint32_t gid = 0;
};

struct Trace {
  uint64_t seed = 0;
  std::vector<EngineTrace> engines;
  std::vector<ServerGot> server_got;  // arrival order
  std::vector<Handed> handed;         // write order
  std::vector<JoinSeen> joins_seen;
  size_t max_datagram = 0;
  size_t report_queue_max = 300;
  size_t datagram_max = 1400;
  // The run's own loop, which the clients are attached to: uv_loop_close's
  // result once the run's handles were closed, and the handles still open.
  int run_loop_close = 0;
  std::vector<std::string> run_loop_open;
  // Problems the runner itself saw (an attempt that never ended, ...).
  std::vector<std::string> notes;
};

// Every broken invariant, one line each; empty when the schedule passed.
std::vector<std::string> check(const Trace& t);

}  // namespace zelto_chaos
