// The fake FeatureContext's recording, its manual clock and its lookups.
#include "testsupport/fake_feature_context.h"

#include <gtest/gtest.h>

#include "protocol/uri_format.h"
#include "session/string_limits.h"
#include "zeltosdk/zeltosdk_codes.h"

namespace zelto_test {

namespace {

struct MemberList {
  uint32_t n;
  char** accounts;
  uint32_t* uids;
};

void put(std::string& line, const std::string& s) { line += '"' + s + '"'; }
void put(std::string& line, uint32_t n) { line += std::to_string(n); }
void put(std::string& line, const MemberList& l) {
  put(line, l.n);
  for (uint32_t i = 0; i < l.n; ++i) {
    line += ',';
    put(line, std::string(l.accounts[i]));
    line += ',';
    put(line, l.uids[i]);
  }
}

template <class... A>
std::string call_line(const char* name, const A&... args) {
  std::string line = std::string(name) + '(';
  bool first = true;
  ((line += first ? "" : ",", first = false, put(line, args)), ...);
  return line + ')';
}

// Bounds advance(): time-outs that keep asking for new ones at once.
constexpr size_t kMaxRunsPerAdvance = 100000;

}  // namespace

#define ZELTO_FAKE_ARG(kind, ...) ZELTO_CB_CAT(ZELTO_FAKE_ARG_, kind)(__VA_ARGS__)
#define ZELTO_FAKE_ARG_S(x) x
#define ZELTO_FAKE_ARG_U(x) x
#define ZELTO_FAKE_ARG_L(n, a, u) MemberList{n, a, u}
#define ZELTO_FAKE_RECORD(name, ...)                                                \
  void RecordingCallback::name(ZELTO_CB_CORE_PARAMS(__VA_ARGS__)) {                 \
    trace_.push_back(call_line(#name, ZELTO_CB_LIST(ZELTO_FAKE_ARG, __VA_ARGS__))); \
  }
ZELTO_CALLBACK_EVENTS(ZELTO_FAKE_RECORD)
#undef ZELTO_FAKE_RECORD
#undef ZELTO_FAKE_ARG_L
#undef ZELTO_FAKE_ARG_U
#undef ZELTO_FAKE_ARG_S
#undef ZELTO_FAKE_ARG

void FakeFeatureContext::Outcomes::sent_without_callback(const std::string& msgID) {
  trace_.push_back(call_line("outcome_sent", msgID));
}
void FakeFeatureContext::Outcomes::failed(const std::string& msgID, uint32_t code) {
  trace_.push_back(call_line("outcome_failed", msgID, code));
}

FakeFeatureContext::FakeFeatureContext()
    : FeatureContext(SessionServices{&uids_, &callback_, &settings_, &outcomes_, &counters}),
      settings_(zelto::Settings::defaults()),
      callback_(trace),
      outcomes_(trace) {}

FakeFeatureContext::~FakeFeatureContext() = default;

void FakeFeatureContext::sendMsg(uint32_t uri, const zeltosessionsdk::sox::Marshallable& packet) {
  frames.push_back(SentFrame{uri, zeltosessionsdk::buildFrame(uri, packet)});
  if (describe) {
    trace.push_back(describe(frames.back()));
    return;
  }
  std::string number = zeltosessionsdk::format_uri(uri);
  while (!number.empty() && number.back() == ' ') number.pop_back();
  trace.push_back("sendMsg " + number);
}

void FakeFeatureContext::send_p2p_message(uint32_t to_uid, const std::string& to_account,
                                          std::string_view payload, const char* type_name) {
  envelopes.push_back(SentEnvelope{to_uid, to_account, std::string(payload), type_name});
  trace.push_back(std::string("envelope ") + type_name + " " + to_account + " " +
                  std::to_string(to_uid));
}

uint32_t FakeFeatureContext::send_invite_packet(uint32_t dest_uid, const std::string& dest,
                                                const std::string& channel, uint32_t,
                                                const char* type_name, const std::string& data) {
  trace.push_back(std::string("send ") + type_name + " " + channel + " " + dest + " " +
                  std::to_string(dest_uid) + (data.empty() ? "" : " data=" + data));
  return seq++;
}

std::unique_ptr<zelto_report::RPEvent> FakeFeatureContext::newEvent(const std::string& name) {
  auto ev = std::make_unique<zelto_report::RPEvent>();
  ev->setText("_n", name).setText("vid", vid_).setText("account", account_).setNumber("uid", uid_);
  return ev;
}

std::unique_ptr<zelto_report::RPEvent> FakeFeatureContext::newLinkEvent(const std::string& name) {
  auto ev = newEvent(name);
  ev->setText("ip", "127.0.0.1").setNumber("port", 4100);
  return ev;
}

void FakeFeatureContext::report(std::unique_ptr<zelto_report::RPEvent> ev) {
  if (ev) reports.push_back(*ev);
}

std::vector<std::string> FakeFeatureContext::take_report_names() {
  std::vector<std::string> names;
  for (; reports_taken_ < reports.size(); ++reports_taken_)
    names.push_back(reports[reports_taken_].name());
  return names;
}

const zelto_report::RPEvent* FakeFeatureContext::last_report(const std::string& name) const {
  for (auto it = reports.rbegin(); it != reports.rend(); ++it)
    if (it->name() == name) return &*it;
  return nullptr;
}

uint64_t FakeFeatureContext::after(uint32_t ms, std::function<void()> fn) {
  Timer t;
  t.id = ++timer_n_;
  t.ms = ms;
  t.due = now_ + ms;
  t.fn = std::move(fn);
  timers.push_back(std::move(t));
  return timers.back().id;
}

void FakeFeatureContext::cancel_after(uint64_t id) {
  for (Timer& t : timers)
    if (t.id == id) t.cancelled = true;
}

void FakeFeatureContext::advance(uint64_t ms) {
  const uint64_t end = now_ + ms;
  for (size_t runs = 0;; ++runs) {
    if (runs == kMaxRunsPerAdvance) {
      ADD_FAILURE() << "time-outs keep asking for more at once";
      break;
    }
    size_t next = timers.size();
    for (size_t i = 0; i < timers.size(); ++i) {
      const Timer& t = timers[i];
      if (!t.fn || t.cancelled || t.due > end) continue;
      if (next == timers.size() || t.due < timers[next].due) next = i;
    }
    if (next == timers.size()) break;
    now_ = timers[next].due;
    std::function<void()> fn = std::move(timers[next].fn);
    timers[next].fn = nullptr;
    fn();  // may ask for more time-outs
  }
  now_ = end;
}

void FakeFeatureContext::fire(size_t i) {
  ASSERT_LT(i, timers.size());
  ASSERT_TRUE(timers[i].fn) << "time-out " << i << " fired twice";
  ASSERT_FALSE(timers[i].cancelled) << "time-out " << i << " was cancelled";
  std::function<void()> fn = std::move(timers[i].fn);
  timers[i].fn = nullptr;
  fn();
}

size_t FakeFeatureContext::timers_waiting() const {
  size_t n = 0;
  for (const Timer& t : timers) n += t.fn && !t.cancelled;
  return n;
}

void FakeFeatureContext::resolve_uid(const std::string& account, uint32_t timeout_ms,
                                     UidHandler handler) {
  lookups.push_back(Lookup{account, timeout_ms, std::move(handler)});
}

void FakeFeatureContext::answer(size_t i, bool ok, uint32_t uid) {
  ASSERT_LT(i, lookups.size());
  ASSERT_TRUE(lookups[i].handler) << "lookup " << i << " answered twice";
  UidHandler handler = std::move(lookups[i].handler);
  lookups[i].handler = nullptr;
  handler(ok, ok ? uid : 0, lookups[i].account);
}

bool FakeFeatureContext::strings_fit(session_limits::Op op,
                                     std::initializer_list<const std::string*> args) {
  const session_limits::Session s{vid_, account_, settings_.account_host};
  return !session_limits::check(op, s, args);
}

bool FakeFeatureContext::message_link_up(const char*) { return logged_in_ && link_up; }

uint32_t FakeFeatureContext::link_down_code() const {
  return logged_in_ ? zelto_sdk::codes::kSendNoLink : zelto_sdk::codes::kSendSessionEnded;
}

}  // namespace zelto_test
