// zelto-faultproxy LISTEN_IP LISTEN_PORT UPSTREAM_IP UPSTREAM_PORT [--every MS COMMAND]...
// Forwards TCP connections and injects faults on command: one command per
// line on standard input (see --help), or on a repeating schedule. Either
// address may be IPv4 or IPv6 ("::1" or "[::1]").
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

#include "common/ip_endpoint.h"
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
               "LISTEN_PORT 0 picks a free port; the first output line names it.\n"
               "The addresses are IPv4 or IPv6, each on its own: ::1 or [::1] listens on the\n"
               "IPv6 loopback only.\n",
               prog, zelto_faultproxy::commands_help());
}

// An address argument: IPv4, or IPv6 with or without brackets; a port in it
// is refused (the port is an argument of its own).
bool parse_ip_arg(const std::string& text, std::string* ip) {
  std::string parsed;
  uint16_t port = 0;
  if (!zelto_tools::parse_listen_arg(text, &parsed, &port) || parsed.empty()) return false;
  if (text != parsed && text != "[" + parsed + "]") return false;
  *ip = parsed;
  return true;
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
  std::string ip, up_ip;
  for (int i : {1, 3}) {
    if (!parse_ip_arg(argv[i], i == 1 ? &ip : &up_ip)) {
      std::fprintf(stderr, "%s: bad address \"%s\"\n", argv[0], argv[i]);
      return 2;
    }
  }
  std::vector<std::unique_ptr<Scheduled>> schedule;
  for (int i = 5; i < argc; i += 3) {
    if (std::strcmp(argv[i], "--every") != 0 || i + 2 >= argc) {
      usage(argv[0]);
      return 2;
    }
    auto s = std::make_unique<Scheduled>();
    const std::string ms = argv[i + 1];
    if (ms.empty() || ms.size() > 9 || ms.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(ms) == 0) {
      std::fprintf(stderr, "%s: bad interval \"%s\"\n", argv[0], argv[i + 1]);
      return 2;
    }
    s->timer.data = s.get();
    s->command = argv[i + 2];
    uv_timer_init(uv_default_loop(), &s->timer);
    const uint64_t every = std::stoul(ms);
    uv_timer_start(&s->timer, [](uv_timer_t* t) { run_line(static_cast<Scheduled*>(t->data)->command); },
                   every, every);
    schedule.push_back(std::move(s));
  }

  zelto_faultproxy::FaultProxy proxy;
  g_proxy = &proxy;
  int ret = proxy.start(ip, port, up_ip, up_port);
  if (ret != 0) {
    std::fprintf(stderr, "%s: cannot listen on %s: %s\n", argv[0],
                 zelto_tools::endpoint_text(ip, port).c_str(), uv_strerror(ret));
    return 1;
  }
  std::printf("zelto-faultproxy listening on %s, forwarding to %s\n",
              zelto_tools::endpoint_text(proxy.ip(), proxy.port()).c_str(),
              zelto_tools::endpoint_text(up_ip, up_port).c_str());
  std::fflush(stdout);

  uv_async_init(uv_default_loop(), &g_lines_ready, on_lines_ready);
  std::thread(read_stdin).detach();  // blocked in a read when the program ends
  uv_run(uv_default_loop(), UV_RUN_DEFAULT);
  std::fflush(stdout);
  std::_Exit(0);
}
