// Flood bench: for each control operation, eight application threads call it
// as fast as they can for a few seconds against a live session (link server
// and account service on loopback, in this process). A sampler thread keeps
// the peak resident memory. After each flood a probe sends messages until one
// is accepted, then the queue drains and the resident memory is read again.
// Refusals are known from each call's result (what the C interface returns;
// this bench keeps the API object inside the process to read its budgets).
//
//   flood_bench [seconds per operation, default 5] [operation name ...]
//
// Exit status 1 when a peak passes the bound (send bound + 32 MiB) or a send
// is not accepted within 1 s after a flood.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accountserver/account_server.h"
#include "linkserver/channel_features.h"
#include "linkserver/link_server.h"
#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/send_budget.h"
#include "mynetlib/task_budget.h"
#include "sdk2/zeltosdk/loop_policy.h"
#include "sdk2/zeltosdk/zelto_api.h"
#include "zeltosdk/zeltosdk_codes.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 8;

// The second field of statm is the resident size in pages; times the page size it becomes MiB, so
// 25600 pages of 4096 bytes give 100. A file that cannot be opened or parsed gives 0.
double rss_mib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Polls every 2 ms. The condition is tested before the deadline, so one that already holds returns
// true at once, whatever the timeout.
bool wait_for(const std::function<bool()>& cond, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Login and reconnect raise the same count, so main's wait for a session ends on either. No
// callback touches refusals: the flood threads add to it from the call results.
class Counter final : public zelto_sdk::ICallBack {
 public:
  std::atomic<int> logins{0};
  std::atomic<uint64_t> sent{0}, refusals{0}, failed{0};
  void onLoginSuccess(uint32_t, uint32_t) override { ++logins; }
  void onReconnected(uint32_t) override { ++logins; }
  void onMessageSent(std::string) override { ++sent; }
  // The comparison adds 1 for code 900 and 0 for any other code, so other failures leave the count
  // as it is.
  void onChannelJoinFailed(std::string, uint32_t code) override { failed += code == 900; }
  void onChannelQueryUserNumResult(std::string, uint32_t code, uint32_t) override {
    failed += code == 900;
  }
  void onInviteFailed(std::string, std::string, uint32_t, uint32_t code) override {
    failed += code == 900;
  }
};

// The thread number and the per-thread call index let an operation vary its arguments from call to
// call; most ignore them.
struct Op {
  const char* name;
  std::function<void(zelto_sdk::IZeltoAPI&, int thread, uint64_t i)> call;
};

// Main compares these names whole with the command line, so one with spaces, such as "dbg (one
// key)", has to arrive as a single argument.
std::vector<Op> operations() {
  // The closures outlive this function inside the returned vector, so they capture by copy.
  const uint32_t peer = 4242;  // nobody: invitations go nowhere
  return {
      {"channelJoin", [](auto& a, int, uint64_t) { a.channelJoin("flood-room"); }},
      {"channelLeave", [](auto& a, int, uint64_t) { a.channelLeave("flood-room"); }},
      {"channelQueryUserNum", [](auto& a, int, uint64_t) { a.channelQueryUserNum("flood-room"); }},
      {"channelInviteUser", [=](auto& a, int, uint64_t) { a.channelInviteUser("c", "bob", peer); }},
      {"channelInviteAccept",
       [=](auto& a, int, uint64_t) { a.channelInviteAccept("c", "bob", peer); }},
      {"channelInviteRefuse",
       [=](auto& a, int, uint64_t) { a.channelInviteRefuse("c", "bob", peer); }},
      {"channelInviteEnd", [=](auto& a, int, uint64_t) { a.channelInviteEnd("c", "bob", peer); }},
      {"dbg (one key)", [](auto& a, int, uint64_t i) { a.dbg("flood", std::to_string(i)); }},
      {"dbg (new keys)",
       [](auto& a, int t, uint64_t i) {
         // Thread number plus call index makes each key new within a flood: thread 3, call 17
         // gives "k3_17".
         a.dbg("k" + std::to_string(t) + "_" + std::to_string(i), "v");
       }},
      {"setNetworkStatus",
       [](auto& a, int, uint64_t i) { a.setNetworkStatus(i % 2 == 0 ? 0 : 1); }},
      {"setBackground", [](auto& a, int, uint64_t i) { a.setBackground(i % 2); }},
      {"ping", [](auto& a, int, uint64_t) { a.ping(); }},
      {"logout", [](auto& a, int, uint64_t) { a.logout(); }},
  };
}

// Filled in by the first task on the loop thread. Main reads the ports only after it has seen
// ready.
struct Live {
  zelto_linkserver::LinkServer link;
  zelto_accountserver::AccountServer account;
  std::shared_ptr<zelto_linkserver::ChannelFeatures> features;
  int report_fd = -1;
  uint16_t report_port = 0;
  std::atomic<bool> ready{false};
};

// The port is left 0 in the address, so the kernel picks a free one and getsockname reads it back.
// Returns 0 when the bind fails. The descriptor stays open to keep the port taken.
uint16_t bind_udp_sink(int* fd) {
  *fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 0;
  socklen_t n = sizeof(a);
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is raised to 1 second.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Operation names start at the third argument. With fewer arguments the range is empty, and an
  // empty list runs every operation.
  std::vector<std::string> only(argv + (argc > 1 ? 2 : 1), argv + argc);
  zelto_log::set_nolog(true);

  auto* live = new Live;  // the loop thread runs until the process ends
  // Posted before the loop thread exists, so the servers are started on the thread that will run
  // the loop, once it begins.
  mynet::post_task([live] {
    live->link.set_record_frames(false);
    live->features = zelto_linkserver::register_channel_features(live->link);
    if (live->link.start("127.0.0.1", 0) != 0 || live->account.start("127.0.0.1", 0) != 0) {
      std::fprintf(stderr, "flood_bench: cannot start the loopback servers\n");
      std::_Exit(2);
    }
    live->report_port = bind_udp_sink(&live->report_fd);
    // Set last: this atomic store is what makes the plain report_port written above visible to the
    // main thread.
    live->ready = true;
  });
  std::thread([] { mynet::run_loop(zelto_sdk::process_loop_policy(0)); }).detach();
  if (!wait_for([&] { return live->ready.load(); }, 10000)) return 2;

  zelto::Settings s = zelto::Settings::defaults();
  s.linkd_host = "127.0.0.1";
  // All four addresses, and both alternative ports below, lead to the one loopback link server, so
  // whichever is tried reaches it.
  s.linkd_builtin_ips = {{"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}};
  s.linkd_port = live->link.port();
  s.linkd_alt_ports = {{live->link.port(), live->link.port()}};
  s.account_host = "127.0.0.1";
  s.account_port = live->account.port();
  s.report_host = "127.0.0.1";
  s.report_port = live->report_port;
  s.connect_pacing_ms = 30;
  auto* api = new zelto_sdk::ZeltoAPI(s);
  auto* counter = new Counter;
  api->callbackSet(counter);

  // A send bound of 64 MiB, for example, would give a limit of 96 MiB for the peak.
  const double bound_mib = static_cast<double>(s.send_queue_max_bytes) / 1048576.0 + 32.0;
  std::printf(
      "flood bench: %d threads, %d s per operation, bound %.0f MiB resident "
      "(send bound + 32 MiB)\n",
      kThreads, seconds, bound_mib);
  std::printf("%-20s %10s %10s %9s %9s %9s %10s %9s\n", "operation", "calls", "refused", "base MiB",
              "peak MiB", "after MiB", "send ms", "drain ms");
  bool ok = true;
  for (const Op& op : operations()) {
    if (!only.empty() && std::find(only.begin(), only.end(), op.name) == only.end()) continue;
    // Each flood starts from a logged-in, idle session.
    const int logins = counter->logins.load();
    // The setNetworkStatus flood alternates 0 and 1 from eight threads and may end on either, so
    // the status is put back before the login.
    api->setNetworkStatus(1);
    api->login("flood", "flooder", "tok", 0, "dev");
    // The count was read before the login call, so a login from an earlier operation cannot end
    // this wait.
    wait_for([&] { return counter->logins.load() > logins; }, 10000);
    // Both budgets at zero mean nothing from the previous operation is still queued when the base
    // is read.
    wait_for([] { return mynet::task_budget_tasks() == 0 && mynet::send_budget_held() == 0; },
             30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double base = rss_mib();
    const uint64_t refused_before = counter->refusals.load();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0};
    // A plain double: only the sampler writes it while that thread runs, and main touches it again
    // only after joining it.
    double peak = base;
    std::thread sampler([&] {
      while (!stop.load()) {
        peak = std::max(peak, rss_mib());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each call's result, as the C interface returns it (a join, query or
        // invitation refused also gets its failure callback).
        uint64_t i = 0, refused = 0;
        // Relaxed is enough, since the flag only ends the loop; the joins below order the totals.
        while (!stop.load(std::memory_order_relaxed)) {
          op.call(*api, t, i++);
          // Taken right after each call, before the next one. The totals stay in locals and are
          // added to the shared atomics once at the end, so counting does not make the threads
          // contend.
          refused += zelto_sdk::ZeltoAPI::take_call_result() == zelto_sdk::codes::kTooManyQueued;
        }
        calls += i;
        counter->refusals += refused;
      });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    sampler.join();
    // The sampler stops on the same flag as the flood and may finish before the last calls do, so
    // one more reading is taken after all joins.
    peak = std::max(peak, rss_mib());

    // The first message send after the flood: accepted at the call?
    const auto flood_end = Clock::now();
    // Stays -1 when no probe is accepted within 5 s. The retry runs past the 1 s limit, so a late
    // acceptance, say 1500 ms, still shows its time in a failing row.
    double send_ms = -1;
    for (int i = 0; send_ms < 0 && ms_since(flood_end) < 5000; ++i) {
      api->messageAppSend("probe", "probe" + std::to_string(i));
      if (zelto_sdk::ZeltoAPI::take_call_result() == zelto_sdk::codes::kOk)
        send_ms = ms_since(flood_end);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    wait_for([] { return mynet::task_budget_tasks() == 0 && mynet::send_budget_held() == 0; },
             60000);
    // Counted from the end of the flood, so it includes the time spent on probes. The wait above
    // gives up after 60 s, so a value that large can mean the queues were not yet empty.
    const double drain_ms = ms_since(flood_end);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double after = rss_mib();
    // Only the peak and the probe time decide the row; drain time and the memory afterwards are
    // just printed. The test for 0 or more rejects the -1 of a probe never accepted.
    const bool row_ok = peak < bound_mib && send_ms >= 0 && send_ms < 1000;
    ok = ok && row_ok;
    // The refusal counter runs on across operations, so the row prints the difference: 500 before
    // and 800 after shows 300.
    std::printf("%-20s %10llu %10llu %9.1f %9.1f %9.1f %10.2f %9.0f%s\n", op.name,
                static_cast<unsigned long long>(calls.load()),
                static_cast<unsigned long long>(counter->refusals.load() - refused_before), base,
                peak, after, send_ms, drain_ms, row_ok ? "" : "  OVER");
    std::fflush(stdout);
  }
  // _Exit does not flush stdio, hence the flush first. It also runs no destructors, which matters
  // because the detached loop thread is still using the servers.
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}
