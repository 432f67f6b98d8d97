// The seeded schedule generator: its own random numbers, the step kinds' weights,
// and a schedule's text (printed for a failing seed, compared for determinism).
#include "chaos_schedule.h"

#include <algorithm>
#include <sstream>

namespace zelto_chaos {

// A SplitMix64 step: the state moves on by a fixed odd constant, and the shifts and
// multiplications scramble a copy of it. Unsigned 64-bit arithmetic wraps by definition, so a seed
// gives the same numbers on every platform, which replaying a seed depends on.
uint64_t Rng::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Both ends are included: range(2, 3) has a span of 2 and yields 2 or 3. The span is 64 bits wide
// because the full range 0 to 0xFFFFFFFF has 2^32 values, which would wrap to 0 in 32 bits and
// make the modulo divide by zero. The caller must keep lo <= hi.
uint32_t Rng::range(uint32_t lo, uint32_t hi) {
  const uint64_t span = static_cast<uint64_t>(hi) - lo + 1;
  return lo + static_cast<uint32_t>(next() % span);
}

namespace {

// Relative weights of the step kinds: API calls dominate, faults come often
// enough that most schedules see several.
struct Weighted {
  Kind kind;
  uint32_t weight;
};
// Only the ratios matter, since pick_kind adds the weights up itself; they now total 105, so
// kSendApp comes up in about 8 of 105 picks. Changing a weight or the order of the entries changes
// what existing seeds generate. kStop is absent because generate places it separately, at most
// once.
constexpr Weighted kWeights[] = {
    {Kind::kCut, 4},          {Kind::kCutAt, 6},        {Kind::kStall, 5},
    {Kind::kDelay, 2},        {Kind::kSplit, 2},        {Kind::kRefuse, 2},
    {Kind::kLoginMode, 3},    {Kind::kCloseOnLogin, 2}, {Kind::kKick, 2},
    {Kind::kJoinResult, 2},   {Kind::kAnswerJoins, 2},  {Kind::kAnswerCounts, 2},
    {Kind::kPeerFault, 3},    {Kind::kGarbage, 3},      {Kind::kAccountFault, 3},
    {Kind::kAccountDelay, 2}, {Kind::kReportSilent, 2}, {Kind::kLogin, 6},
    {Kind::kSecondLogin, 2},  {Kind::kJoinSeveral, 3},
    {Kind::kLogout, 3},       {Kind::kJoin, 6},         {Kind::kLeave, 3},
    {Kind::kQuery, 3},        {Kind::kInvite, 3},       {Kind::kInviteAnswer, 3},
    {Kind::kSendApp, 8},      {Kind::kSendInstant, 8},  {Kind::kSendChannel, 4},
    {Kind::kSendOther, 2},    {Kind::kBackground, 1},   {Kind::kNetStatus, 1},
    {Kind::kPing, 2},
};

// Draws a point on the line of all weights laid end to end and walks to the entry that covers it.
// With r = 12, kCut takes off 4 and kCutAt 6, leaving 2, which is below the 5 of kStall, so kStall
// is picked.
Kind pick_kind(Rng& rng) {
  uint32_t total = 0;
  for (const auto& w : kWeights) total += w.weight;
  uint32_t r = rng.range(0, total - 1);
  for (const auto& w : kWeights) {
    if (r < w.weight) return w.kind;
    r -= w.weight;
  }
  // Not reached, as r starts below the total and so falls inside some entry; it gives the function
  // a return value on every path.
  return Kind::kPing;
}

// Draws the parameters a and b that suit st.kind, so the kind must be set before the call. The
// number of draws differs by kind, and every later step of the seed depends on it.
void fill(Step& st, Rng& rng, const Timing& t) {
  switch (st.kind) {
    case Kind::kCutAt:
      st.a = rng.range(0, 1);
      st.b = rng.range(1, 160);  // inside the next frame or two
      break;
    // The time-out must be at least 50 ms for both ranges to hold: at 300 the stall lasts 20 to
    // 150 ms or 350 to 600 ms, while at 49 the second would run from 99 to 98.
    case Kind::kStall:
      // Shorter than the ping time-out, or beyond it.
      st.a = rng.chance(50) ? rng.range(20, t.ping_timeout_ms / 2)
                            : rng.range(t.ping_timeout_ms + 50, t.ping_timeout_ms * 2);
      break;
    case Kind::kDelay: st.a = rng.chance(40) ? 0 : rng.range(1, 25); break;
    case Kind::kSplit:
    case Kind::kRefuse:
    case Kind::kAnswerJoins:
    case Kind::kAnswerCounts:
    case Kind::kReportSilent:
    case Kind::kBackground:
    case Kind::kNetStatus: st.a = rng.range(0, 1); break;
    case Kind::kLoginMode: {
      st.a = rng.range(0, 2);
      static const uint32_t kRefusals[] = {202, 203, 250, 401};
      // Drawn whatever mode a holds, so each mode uses up the same random numbers. The upper index
      // must follow the size of the table.
      st.b = kRefusals[rng.range(0, 3)];
      break;
    }
    case Kind::kCloseOnLogin: st.a = rng.range(1, 2); break;
    case Kind::kJoinResult: st.a = rng.chance(50) ? 200 : 300; break;
    case Kind::kPeerFault: st.a = rng.range(0, 2); break;
    case Kind::kGarbage:
      st.a = rng.range(0, 3);
      st.b = rng.range(1, 48);
      break;
    case Kind::kAccountFault: st.a = rng.range(0, 3); break;
    case Kind::kAccountDelay: st.a = rng.chance(40) ? 0 : rng.range(5, 250); break;
    case Kind::kLogin:
    case Kind::kSecondLogin: st.a = rng.range(0, 1); break;
    case Kind::kJoinSeveral:
      st.a = rng.range(0, 2);
      st.b = rng.range(2, 3);
      break;
    case Kind::kJoin:
    case Kind::kQuery: st.a = rng.range(0, 2); break;
    case Kind::kLeave:
      st.a = rng.range(0, 2);
      st.b = rng.chance(30) ? 1 : 0;
      break;
    case Kind::kInvite:
      st.a = rng.range(0, 2);
      st.b = rng.chance(70) ? 0 : rng.range(1, 2);
      break;
    case Kind::kInviteAnswer:
      st.a = rng.range(0, 2);
      st.b = rng.range(0, 2);
      break;
    case Kind::kSendChannel:
      st.a = rng.range(0, 2);
      st.b = rng.range(0, 1);
      break;
    case Kind::kSendOther: st.a = rng.range(0, 2); break;
    // Kinds without parameters, such as kCut, kKick or kSendApp, keep the a and b that Step starts
    // with.
    default: break;
  }
}

}  // namespace

// The result depends on the seed and the timing alone. Each draw from rng shifts those after it,
// so adding, dropping or reordering one gives old seeds other steps; a new feature should draw
// from a generator of its own, as the stop and the network do below.
Schedule generate(uint64_t seed, const Timing& timing) {
  Rng rng(seed);
  Schedule s;
  s.seed = seed;
  s.engines = rng.chance(20) ? 1 : 2;
  // Most schedules start logged in; some start with a fault already in place.
  uint32_t at = 0;
  for (uint32_t e = 0; e < s.engines; ++e) {
    if (rng.chance(85)) s.steps.push_back(Step{at, Kind::kLogin, e, rng.range(0, 1), 0});
  }
  const uint32_t n = rng.range(12, 36);
  for (uint32_t i = 0; i < n; ++i) {
    // A quarter of the steps share the time of the one before. Time never goes back, and 36 steps
    // of at most 60 ms end by 2160 ms.
    at += rng.chance(25) ? 0 : rng.range(1, 60);
    Step st;
    st.at_ms = at;
    st.kind = pick_kind(rng);
    st.engine = rng.range(0, s.engines - 1);
    fill(st, rng, timing);
    // A lone engine sends no instant messages. Neither kind draws parameters in fill, so the swap
    // leaves the random sequence alone, and being made before the burst it applies to the burst
    // too.
    if (st.kind == Kind::kSendInstant && s.engines < 2) st.kind = Kind::kSendApp;
    s.steps.push_back(st);
    // Messages come in bursts, so that order and loss within a burst show.
    if ((st.kind == Kind::kSendApp || st.kind == Kind::kSendInstant) && rng.chance(40)) {
      const uint32_t burst = rng.range(1, 6);
      // These copies come on top of the n steps, at the same time and from the same engine, so a
      // burst is 2 to 7 messages in a row.
      for (uint32_t k = 0; k < burst; ++k) s.steps.push_back(Step{at, st.kind, st.engine, 0, 0});
    }
  }
  // Has to be stable: steps of equal time must stay in the order they were generated, with the
  // opening logins first. The search for the stop's place below also relies on this order.
  std::stable_sort(s.steps.begin(), s.steps.end(),
                   [](const Step& x, const Step& y) { return x.at_ms < y.at_ms; });
  // The stop is drawn from a generator of its own, so that a seed's other
  // steps are those it had before stops existed.
  Rng stop_rng(seed ^ 0x570957095709ull);
  if (stop_rng.chance(30)) {
    Step st;
    st.kind = Kind::kStop;
    st.at_ms = stop_rng.range(0, s.length_ms());
    st.engine = stop_rng.range(0, s.engines - 1);
    st.a = stop_rng.range(0, 2);
    // After every step of the same time: a stop at +0 comes after the logins.
    auto pos = std::upper_bound(s.steps.begin(), s.steps.end(), st,
                                [](const Step& x, const Step& y) { return x.at_ms < y.at_ms; });
    s.steps.insert(pos, st);
  }
  // The network as well, for the same reason: a fifth of the seeds run over
  // IPv6, a fifth over TLS.
  Rng net_rng(seed ^ 0x4E7D4E7D4E7Dull);
  const uint32_t r = net_rng.range(0, 99);
  // One draw split into bands: 0 to 19 is IPv6, 20 to 39 TLS and 40 to 99 IPv4, so 27 gives TLS.
  s.net = r < 20 ? Net::kIpv6 : r < 40 ? Net::kTls : Net::kIpv4;
  return s;
}

const char* net_name(Net net) {
  switch (net) {
    case Net::kIpv4: return "IPv4";
    case Net::kIpv6: return "IPv6";
    case Net::kTls: return "TLS";
  }
  return "?";
}

// Takes the a of a kStop step. generate draws only 0 to 2, so the last text stands for any other
// value.
const char* stop_how_name(uint32_t how) {
  switch (how) {
    case 0: return "between steps";
    case 1: return "inside a callback";
    case 2: return "from another thread";
    default: return "at the end of the run";
  }
}

// Without a default case, compilers can warn when a new Kind has no name here; the "?" is left for
// values outside the enum.
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kCut: return "cut";
    case Kind::kCutAt: return "cut_at";
    case Kind::kStall: return "stall";
    case Kind::kDelay: return "delay";
    case Kind::kSplit: return "split";
    case Kind::kRefuse: return "refuse";
    case Kind::kLoginMode: return "login_mode";
    case Kind::kCloseOnLogin: return "close_on_login";
    case Kind::kKick: return "kick";
    case Kind::kJoinResult: return "join_result";
    case Kind::kAnswerJoins: return "answer_joins";
    case Kind::kAnswerCounts: return "answer_counts";
    case Kind::kPeerFault: return "peer_fault";
    case Kind::kGarbage: return "garbage";
    case Kind::kAccountFault: return "account_fault";
    case Kind::kAccountDelay: return "account_delay";
    case Kind::kReportSilent: return "report_silent";
    case Kind::kLogin: return "login";
    case Kind::kSecondLogin: return "second_login";
    case Kind::kJoinSeveral: return "join_several";
    case Kind::kLogout: return "logout";
    case Kind::kJoin: return "join";
    case Kind::kLeave: return "leave";
    case Kind::kQuery: return "query";
    case Kind::kInvite: return "invite";
    case Kind::kInviteAnswer: return "invite_answer";
    case Kind::kSendApp: return "send_app";
    case Kind::kSendInstant: return "send_instant";
    case Kind::kSendChannel: return "send_channel";
    case Kind::kSendOther: return "send_other";
    case Kind::kBackground: return "background";
    case Kind::kNetStatus: return "net_status";
    case Kind::kPing: return "ping";
    case Kind::kStop: return "stop";
  }
  return "?";
}

// One line per step in playing order, with a and b as raw numbers: an opening login of engine 0
// with a = 1 reads "+0ms e0 login 1 0". The network is not part of the text.
std::string describe(const Schedule& s) {
  std::ostringstream os;
  os << "seed " << s.seed << ", " << s.engines << " engine(s), " << s.steps.size() << " steps:\n";
  for (const Step& st : s.steps) {
    os << "  +" << st.at_ms << "ms e" << st.engine << ' ' << kind_name(st.kind) << ' ' << st.a
       << ' ' << st.b;
    if (st.kind == Kind::kStop) os << " (" << stop_how_name(st.a) << ')';
    os << '\n';
  }
  return os.str();
}

}  // namespace zelto_chaos
