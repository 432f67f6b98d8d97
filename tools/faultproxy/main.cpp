// zelto-faultproxy LISTEN_IP LISTEN_PORT UPSTREAM_IP UPSTREAM_PORT [--every MS COMMAND]...
// Forwards TCP connections and injects faults on command: one command per
// line on standard input (see --help), or on a repeating schedule.
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "common/port_arg.h"
#include "faultproxy/fault_proxy.h"
#include "faultproxy/proxy_commands.h"

namespace {

void usage(const char* prog) {
  std::fprintf(stderr,
               "usage: %s LISTEN_IP LISTEN_PORT UPSTREAM_IP UPSTREAM_PORT [--every MS COMMAND]...\n"
               "\n"
               "A TCP proxy that injects faults between a client and its server.\n"
               "Commands, one per line on standard input (each answered on standard output):\n"
               "%s"
               "--every MS COMMAND runs COMMAND every MS ms, e.g. --every 30000 cut.\n"
               "LISTEN_PORT 0 picks a free port; the first output line names it.\n",
               prog, zelto_faultproxy::commands_help());
}

// Kept on the heap through a unique_ptr, because libuv holds the timer's address and the vector
// may move its elements as it grows.
struct Scheduled {
  uv_timer_t timer;
  std::string command;
};

// Set in main before the loop runs, which is when timers and input lines first use it.
zelto_faultproxy::FaultProxy* g_proxy = nullptr;

// Closing the proxy's handles would not end uv_run, as the async handle and the schedule's timers
// keep the loop alive; uv_stop does.
void quit() {
  g_proxy->stop();
  uv_stop(uv_default_loop());
}

// Runs on the loop thread for both typed and scheduled commands. The help text already ends in a
// newline, so one is added only where missing. The flush lets a program reading through a pipe see
// the answer at once, and quitting waits until it is out.
void run_line(const std::string& line) {
  bool q = false;
  const std::string answer = zelto_faultproxy::run_command(*g_proxy, line, &q);
  if (!answer.empty()) {
    std::fputs(answer.c_str(), stdout);
    if (answer.back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  if (q) quit();
}

// Standard input is read on a thread of its own (it may be a file, a pipe or
// a terminal); lines reach the loop through an async handle.
uv_async_t g_lines_ready;
// Guards g_lines, which the input thread fills and the loop empties.
std::mutex g_lines_mu;
std::deque<std::string> g_lines;

// Several uv_async_send calls may be merged into one callback, so all waiting lines are taken.
// Swapping them out keeps the lock short and runs the commands without it.
void on_lines_ready(uv_async_t*) {
  std::deque<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(g_lines_mu);
    lines.swap(g_lines);
  }
  for (auto& l : lines) run_line(l);
}

// At the end of input the thread just ends and the proxy goes on, so a schedule works without a
// terminal.
void read_stdin() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The replacement text is no command either, so run_command answers it with its error. A line
    // of exactly 4096 bytes still passes.
    if (line.size() > 4096) line = "error: line too long";
    {
      std::lock_guard<std::mutex> lock(g_lines_mu);
      g_lines.push_back(line);
    }
    uv_async_send(&g_lines_ready);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      usage(argv[0]);
      return 0;
    }
  }
  if (argc < 5) {
    usage(argv[0]);
    return 2;
  }
  uint16_t port = 0, up_port = 0;
  if (!zelto_tools::parse_port(argv[2], &port) || !zelto_tools::parse_port(argv[4], &up_port)) {
    std::fprintf(stderr, "%s: bad port\n", argv[0]);
    return 2;
  }
  std::vector<std::unique_ptr<Scheduled>> schedule;
  // Each schedule takes three arguments, so COMMAND must be a single one, quoted if it has spaces:
  // --every 30000 "cut server 100".
  for (int i = 5; i < argc; i += 3) {
    if (std::strcmp(argv[i], "--every") != 0 || i + 2 >= argc) {
      usage(argv[0]);
      return 2;
    }
    auto s = std::make_unique<Scheduled>();
    const std::string ms = argv[i + 1];
    // Digits only, and at most nine of them, so std::stoul can neither throw nor overflow. Zero is
    // rejected, because libuv would take it as a timer that does not repeat.
    if (ms.empty() || ms.size() > 9 || ms.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(ms) == 0) {
      std::fprintf(stderr, "%s: bad interval \"%s\"\n", argv[0], argv[i + 1]);
      return 2;
    }
    s->timer.data = s.get();
    s->command = argv[i + 2];
    uv_timer_init(uv_default_loop(), &s->timer);
    const uint64_t every = std::stoul(ms);
    // The first run comes after one full interval. The command is not checked here; a malformed
    // one prints its error at each run.
    uv_timer_start(&s->timer, [](uv_timer_t* t) { run_line(static_cast<Scheduled*>(t->data)->command); },
                   every, every);
    schedule.push_back(std::move(s));
  }

  zelto_faultproxy::FaultProxy proxy;
  g_proxy = &proxy;
  int ret = proxy.start(argv[1], port, argv[3], up_port);
  if (ret != 0) {
    std::fprintf(stderr, "%s: cannot listen on %s:%s: %s\n", argv[0], argv[1], argv[2],
                 uv_strerror(ret));
    return 1;
  }
  std::printf("zelto-faultproxy listening on %s:%u, forwarding to %s:%u\n", proxy.ip().c_str(),
              proxy.port(), argv[3], static_cast<unsigned>(up_port));
  std::fflush(stdout);

  // Must precede the thread, which may signal this handle at once.
  uv_async_init(uv_default_loop(), &g_lines_ready, on_lines_ready);
  std::thread(read_stdin).detach();  // blocked in a read when the program ends
  uv_run(uv_default_loop(), UV_RUN_DEFAULT);
  std::fflush(stdout);
  // Leaves without running destructors, since the input thread may still be using std::cin and the
  // globals. _Exit need not flush stdio, hence the flush before it.
  std::_Exit(0);
}
