// Seeded fault schedules: a seed gives one schedule, the same on every run and
// machine (own generator, no standard distributions). A schedule is a list of
// steps at times relative to its start, each a network fault, a server switch,
// an API call of one of two engines or the stop of one of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelto_chaos {

// splitmix64: small, fast and fully specified.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // Uniform in [lo, hi] (inclusive; lo <= hi).
  uint32_t range(uint32_t lo, uint32_t hi);
  // True with probability percent / 100.
  bool chance(uint32_t percent) { return range(0, 99) < percent; }

 private:
  uint64_t state_;
};

enum class Kind {
  // proxy between the engines and the link server
  kCut,          // every open link closed now
  kCutAt,        // a = 0 towards the server, 1 towards the client; b = bytes
  kStall,        // a = ms
  kDelay,        // a = ms per chunk (0: off)
  kSplit,        // a = 1 on, 0 off
  kRefuse,       // a = 1 on, 0 off
  // link server
  kLoginMode,    // a = 0 accept, 1 refuse with result b, 2 silent
  kCloseOnLogin, // a = connections to close at their login
  kKick,         // engine
  kJoinResult,   // a = frame res of join answers
  kAnswerJoins,  // a = 1 answer, 0 silent
  kAnswerCounts, // a = 1 answer, 0 silent
  kPeerFault,    // a = 0 relay as is, 1 every envelope twice, 2 pairs swapped
  kGarbage,      // engine; a = form (see chaos_run.cpp), b = size
  // account service and its path
  kAccountFault, // a = 0 none, 1 answer 500, 2 close at once, 3 never answer
  kAccountDelay, // a = ms per chunk on the way to the account service
  // report server
  kReportSilent, // a = 1 silent, 0 answering
  // API calls of engine `engine`
  kLogin,        // a = account variant
  kSecondLogin,  // two logins back to back: a = account variant of the first
  kLogout,
  kJoin,         // a = channel
  kJoinSeveral,  // b joins back to back, of channels a, a + 1, ...
  kLeave,        // a = channel, b = 1 for the empty name
  kQuery,        // a = channel
  kInvite,       // a = channel, b = 0 the other engine, 1 an unknown account, 2 phone
  kInviteAnswer, // a = 0 accept, 1 refuse, 2 end; b = channel
  kSendApp,
  kSendInstant,  // to the other engine
  kSendChannel,  // a = channel, b = 1 for the type-2 form
  kSendOther,    // a = 0 push, 1 chat, 2 DTMF
  kBackground,   // a = 1 background
  kNetStatus,    // a = 1 valid
  kPing,
  // zeltosdk_client_stop of engine `engine`; a = 0 from the test thread
  // between steps, 1 from inside the client's next callback, 2 from another
  // thread while the loop runs. Later steps of that engine are skipped.
  kStop,
};
constexpr Kind kLastKind = Kind::kStop;

// How a stop was made (Step::a of kStop), as failure messages name it.
const char* stop_how_name(uint32_t how);

// What a schedule runs over: the servers and proxies on 127.0.0.1; on ::1,
// with the client's addresses IPv6; or on 127.0.0.1 with the link over TLS
// (the link server's TLS address, the proxy on the wire in front of it).
enum class Net { kIpv4, kIpv6, kTls };
// "IPv4", "IPv6", "TLS".
const char* net_name(Net net);

struct Step {
  uint32_t at_ms = 0;
  Kind kind = Kind::kPing;
  uint32_t engine = 0;
  uint32_t a = 0;
  uint32_t b = 0;
};

struct Schedule {
  uint64_t seed = 0;
  uint32_t engines = 2;  // 1 or 2
  Net net = Net::kIpv4;
  std::vector<Step> steps;  // by time
  uint32_t length_ms() const { return steps.empty() ? 0 : steps.back().at_ms; }
};

// Time constants the schedule is written for (the engines' shrunken settings).
struct Timing {
  uint32_t ping_timeout_ms;  // ping interval plus answer time-out
};

Schedule generate(uint64_t seed, const Timing& timing);
const char* kind_name(Kind kind);
// One line per step, for a failure message. Without the network (see
// net_name), so that a seed's description is what it was before networks
// were drawn.
std::string describe(const Schedule& s);

}  // namespace zelto_chaos
