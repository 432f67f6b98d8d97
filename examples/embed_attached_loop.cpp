// A zeltosdk client attached to the application's own libuv loop, through the
// C++ wrapper (zeltosdk/client.hpp): one thread runs the app's timer and the
// client's events. Logs in, sends one application message and stops.
//
//   embed_attached_loop [--check] [ACCOUNT]
//
// ZELTO_LINK, ZELTO_ACCOUNT and ZELTO_REPORT (HOST:PORT) move the servers from
// their built-in addresses. --check prints the version and a code's text and
// exits 0 without any network.
#include <uv.h>
#include <zeltosdk/client.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// HOST:PORT from the environment variable name, if set.
template <class Set>
void endpoint(const char* name, Set set) {
  const char* v = std::getenv(name);
  const char* colon = v ? std::strrchr(v, ':') : nullptr;
  if (colon)
    set(std::string(v, colon), static_cast<uint16_t>(std::strtoul(colon + 1, nullptr, 10)));
}

struct App {
  zelto::Client client;
  uv_timer_t timer;
  int ticks = 0;
  int done = 0;  // 1 sent, -1 login failed
  int stop_status = -1;
};

// The app's own work on the loop: a tick every 20 ms, and the stop once the
// client is done (or after 30 s).
void on_tick(uv_timer_t* t) {
  App* app = static_cast<App*>(t->data);
  ++app->ticks;
  if (app->done == 0 && app->ticks < 1500) return;
  // Outside the client's callbacks, stop runs the client's work here until it
  // is done (ZELTOSDK_OK); from inside one it would return
  // ZELTOSDK_STOP_PENDING and finish once control is back in this loop.
  app->stop_status = app->client.stop();
  uv_close(reinterpret_cast<uv_handle_t*>(t), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--check") == 0) {
    std::printf("zeltosdk %s loaded: ok; code %d: %s\n", zelto::version(), ZELTOSDK_STOP_PENDING,
                zelto::strerror(ZELTOSDK_STOP_PENDING));
    return 0;
  }
  const std::string account = argc > 1 ? argv[1] : "example-cpp";

  uv_loop_t loop;
  uv_loop_init(&loop);
  App app;

  zelto::Options options;
  options.attach(&loop);
  endpoint("ZELTO_LINK", [&](std::string host, uint16_t port) {
    options.link(std::move(host), port).link_alt_ports(port, port);
  });
  endpoint("ZELTO_ACCOUNT", [&](std::string host, uint16_t port) { options.account(host, port); });
  endpoint("ZELTO_REPORT", [&](std::string host, uint16_t port) { options.report(host, port); });

  // Callbacks run on this thread, inside uv_run: no locks needed.
  zelto::Handlers h;
  h.on_login_success = [&](uint32_t uid, uint32_t) {
    std::printf("logged in, uid %u\n", uid);
    app.client.message_app_send("hello from embed_attached_loop", "cpp-1");
  };
  h.on_login_failed = [&](uint32_t ecode) {
    std::printf("login failed: %s (code %u)\n", zelto::strerror(ecode), ecode);
    app.done = -1;
  };
  h.on_message_sent = [&](std::string_view id) {
    std::printf("message %.*s sent\n", static_cast<int>(id.size()), id.data());
    app.done = 1;
  };
  h.on_log = [](std::string_view) {};  // quiet
  app.client = zelto::Client(options, std::move(h));
  if (!app.client) return 1;
  app.client.login("demo", account, "", 0, "example-device");

  uv_timer_init(&loop, &app.timer);
  app.timer.data = &app;
  uv_timer_start(&app.timer, on_tick, 20, 20);
  uv_run(&loop, UV_RUN_DEFAULT);

  app.client = zelto::Client();  // frees it
  const int closed = uv_loop_close(&loop);
  std::printf("stopped: %s (%d); app timer: %d ticks; loop closed: %d\n",
              zelto::strerror(static_cast<uint32_t>(app.stop_status)), app.stop_status, app.ticks,
              closed);
  return app.done == 1 && app.stop_status == ZELTOSDK_OK && closed == 0 ? 0 : 1;
}
