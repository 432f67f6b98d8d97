// Scripted name resolution for tests, through the getaddrinfo hook.
#include "testsupport/fake_dns.h"

#include <netdb.h>
#include <sys/socket.h>
#include <uv.h>

#include <cstring>

#include "mynetlib/getaddrinfo_hook.h"
#include "testsupport/loop_harness.h"

namespace link_test {

namespace {

enum class Mode { kAnswer, kFail, kHold };

struct Rule {
  Mode mode = Mode::kAnswer;
  std::vector<std::string> ips;
};

struct Pending {
  uv_getaddrinfo_cb cb;
  Mode mode;
  std::vector<std::string> ips;
};

struct Held {
  uv_loop_t* loop;
  uv_getaddrinfo_t* req;
  uv_getaddrinfo_cb cb;
  addrinfo hints;
  std::vector<std::string> ips;
};

// Process-wide: a completion may come after its FakeDns is gone.
std::map<uv_getaddrinfo_t*, Pending>& pending() {
  static auto* p = new std::map<uv_getaddrinfo_t*, Pending>();
  return *p;
}
std::map<std::string, Rule> g_rules;
std::map<std::string, size_t> g_lookups;
std::vector<Held> g_held;

addrinfo* numeric_chain(const std::vector<std::string>& ips) {
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const std::string& ip : ips) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* one = nullptr;
    if (::getaddrinfo(ip.c_str(), nullptr, &hints, &one) != 0 || !one) continue;
    *tail = one;  // glibc frees a chain node by node, so separate answers may be linked
    while (*tail) tail = &(*tail)->ai_next;
  }
  return head;
}

void trampoline(uv_getaddrinfo_t* req, int status, addrinfo* res) {
  auto it = pending().find(req);
  Pending p = it->second;
  pending().erase(it);
  uv_freeaddrinfo(res);
  if (status == 0 && p.mode == Mode::kFail) status = UV_EAI_NONAME;
  addrinfo* answer = status == 0 ? numeric_chain(p.ips) : nullptr;
  if (status == 0 && !answer) status = UV_EAI_NONAME;
  p.cb(req, status, answer);
}

// A real resolution of a literal gives the asynchronous completion.
int start_real(uv_loop_t* loop, uv_getaddrinfo_t* req, uv_getaddrinfo_cb cb,
               const addrinfo* hints, Mode mode, std::vector<std::string> ips) {
  pending()[req] = Pending{cb, mode, std::move(ips)};
  int ret = uv_getaddrinfo(loop, req, trampoline, "127.0.0.1", nullptr, hints);
  if (ret != 0) pending().erase(req);
  return ret;
}

int hook(uv_loop_t* loop, uv_getaddrinfo_t* req, uv_getaddrinfo_cb cb, const char* node,
         const addrinfo* hints) {
  const std::string host = node ? node : "";
  auto it = g_rules.find(host);
  if (it == g_rules.end()) return uv_getaddrinfo(loop, req, cb, node, nullptr, hints);
  ++g_lookups[host];
  const Rule& rule = it->second;
  if (rule.mode == Mode::kHold) {
    Held h{loop, req, cb, {}, rule.ips};
    if (hints) h.hints = *hints;
    g_held.push_back(h);
    return 0;
  }
  return start_real(loop, req, cb, hints, rule.mode, rule.ips);
}

}  // namespace

FakeDns::FakeDns() {
  g_rules.clear();
  g_lookups.clear();
  mynet::set_getaddrinfo_hook(hook);
}

FakeDns::~FakeDns() {
  mynet::set_getaddrinfo_hook(nullptr);
  release_held();
  zelto_test::run_until([] { return pending().empty(); }, 3000);
  g_rules.clear();
}

void FakeDns::answer(const std::string& host, std::vector<std::string> ips) {
  g_rules[host] = Rule{Mode::kAnswer, std::move(ips)};
}
void FakeDns::fail(const std::string& host) { g_rules[host] = Rule{Mode::kFail, {}}; }
void FakeDns::hold(const std::string& host) { g_rules[host] = Rule{Mode::kHold, {}}; }

void FakeDns::release_held() {
  std::vector<Held> held;
  held.swap(g_held);
  for (Held& h : held) start_real(h.loop, h.req, h.cb, &h.hints, Mode::kFail, {});
}

size_t FakeDns::lookups(const std::string& host) const {
  auto it = g_lookups.find(host);
  return it == g_lookups.end() ? 0 : it->second;
}
size_t FakeDns::held() const { return g_held.size(); }

}  // namespace link_test
