// zelto-reportserver [ADDRESS] [PORT] [--json] [--silent] [--drop-every N]
// Listens for report datagrams (default 127.0.0.1:8000) and acknowledges them.
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/port_arg.h"
#include "report_server.h"

namespace {

// The caller picks the stream: requested help goes to stdout with status 0, a wrong call to stderr
// with status 2.
void usage(FILE* out) {
  std::fprintf(out,
               "usage: zelto-reportserver [ADDRESS] [PORT] [--json] [--silent] [--drop-every N]\n"
               "  ADDRESS       IPv4 address to listen on (default 127.0.0.1)\n"
               "  PORT          UDP port (default 8000; 0 lets the system choose)\n"
               "  --json        print each event as one JSON line\n"
               "  --silent      never acknowledge\n"
               "  --drop-every  withhold every N-th acknowledgement\n");
}

// Accepts a decimal number only when strtoul consumed the whole text, so "12x" fails at the x.
// *out is written on success alone and keeps its old value otherwise.
bool parse_number(const char* text, unsigned long max, unsigned long* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  // strtoul accepts a minus sign and negates the result into a large unsigned value, hence the
  // test of the first character.
  if (*end != '\0' || v > max || text[0] == '-') return false;
  *out = v;
  return true;
}

// Lets on_signal, a plain function without captures, reach the server that lives on main's stack.
// Must be set before the signal handles are started.
zelto_reportserver::ReportServer* g_server = nullptr;

// libuv calls this from the loop and not in signal context, so printing and stopping the server
// are allowed here.
void on_signal(uv_signal_t* handle, int) {
  const auto& c = g_server->counters();
  std::fprintf(stderr,
               "zelto-reportserver: %llu datagrams, %llu events, %llu malformed, %llu acks sent, "
               "%llu withheld\n",
               static_cast<unsigned long long>(c.datagrams),
               static_cast<unsigned long long>(c.events),
               static_cast<unsigned long long>(c.malformed),
               static_cast<unsigned long long>(c.acks_sent),
               static_cast<unsigned long long>(c.acks_dropped));
  g_server->stop();
  // The signal handles are still active and would keep uv_run going; uv_stop makes it return.
  uv_stop(handle->loop);
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  uint16_t port = 8000;
  bool json = false, silent = false;
  unsigned long drop_every = 0;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "--silent") {
      silent = true;
    } else if (arg == "--drop-every") {
      // The bound on i is checked before the next argument is read. The maximum 0xFFFFFFFF lets
      // the later cast to uint32_t keep the full value.
      if (i + 1 >= argc || !parse_number(argv[i + 1], 0xFFFFFFFFul, &drop_every)) {
        std::fprintf(stderr, "zelto-reportserver: --drop-every needs a number\n");
        return 2;
      }
      ++i;
    } else if (arg == "-h" || arg == "--help") {
      usage(stdout);
      // Must follow the known options, since it takes whatever else begins with a dash.
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "zelto-reportserver: unknown option %s\n", arg.c_str());
      usage(stderr);
      return 2;
    } else if (positional == 0) {
      address = arg;
      ++positional;
    } else if (positional == 1) {
      if (!zelto_tools::parse_port(arg, &port)) {
        std::fprintf(stderr, "zelto-reportserver: bad port %s\n", arg.c_str());
        return 2;
      }
      ++positional;
    } else {
      usage(stderr);
      return 2;
    }
  }

  zelto_reportserver::ReportServer server(address, port);
  server.set_keep_records(false);
  server.set_silent(silent);
  server.set_drop_every(static_cast<uint32_t>(drop_every));
  // One hook is set per mode: JSON prints per event, plain text per datagram. The line for
  // malformed datagrams therefore belongs to plain mode.
  if (json) {
    server.on_event = [](const zelto_reportserver::ReportEvent& ev) {
      std::printf("%s\n", ev.to_json().c_str());
      std::fflush(stdout);
    };
  } else {
    server.on_datagram = [](const zelto_reportserver::ReportDatagram& d) {
      if (d.valid)
        std::printf("batch %u from %s:%u: %zu events, %zu bytes, %s\n", d.batch,
                    d.sender_ip.c_str(), d.sender_port, d.events.size(), d.bytes.size(),
                    d.acked ? "acknowledged" : "not acknowledged");
      else
        std::printf("malformed datagram from %s:%u (%zu bytes): %s\n", d.sender_ip.c_str(),
                    d.sender_port, d.bytes.size(), d.error.c_str());
      std::fflush(stdout);
    };
  }
  if (server.start() != 0) return 1;
  // Goes to stderr, which leaves stdout to the report lines. server.port() gives the real port
  // when 0 was asked for.
  std::fprintf(stderr, "zelto-reportserver: listening on %s:%u\n", address.c_str(), server.port());

  g_server = &server;
  uv_signal_t sigint, sigterm;
  uv_signal_init(uv_default_loop(), &sigint);
  uv_signal_init(uv_default_loop(), &sigterm);
  uv_signal_start(&sigint, on_signal, SIGINT);
  uv_signal_start(&sigterm, on_signal, SIGTERM);
  uv_run(uv_default_loop(), UV_RUN_DEFAULT);
  // uv_close only requests closing, and both handles live on this stack frame. The second uv_run
  // lets the loop finish with them before main returns.
  uv_close(reinterpret_cast<uv_handle_t*>(&sigint), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&sigterm), nullptr);
  uv_run(uv_default_loop(), UV_RUN_DEFAULT);
  return 0;
}
