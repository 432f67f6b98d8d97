// zelto-devserver: the link server, account service and report server of a
// development setup in one process. See --help.
#include <uv.h>

#include <csignal>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "devserver/devserver.h"
#include "devserver/devserver_options.h"
#include "devserver/monitor/web_assets.h"
#include "devserver/monitor/web_view.h"
#include "devserver/line_output.h"

namespace {
// Non-owning pointers to locals of main, for on_signal, whose handle carries no context of its
// own. They are null until the server is up, and main clears each before its object goes.
zelto_devserver::DevServer* g_server = nullptr;
zelto_devserver::LineOutput* g_output = nullptr;

// libuv calls this from the loop, not from inside the raw signal handler, so stdio and server
// calls are usable here.
void on_signal(uv_signal_t* handle, int signum) {
  // Events already seen come before the stopping line.
  if (g_output) g_output->flush();
  std::printf("stopping (%s)\n", signum == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  if (g_server) g_server->stop();
  // uv_stop makes uv_run in main return although handles are still open; main closes them and runs
  // the loop again.
  uv_stop(handle->loop);
}
}  // namespace

int main(int argc, char** argv) {
  auto opt = zelto_devserver::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!opt.error.empty()) {
    std::fprintf(stderr, "zelto-devserver: %s (see --help)\n", opt.error.c_str());
    // Bad options exit with 2, a server or web view that cannot start with 1.
    return 2;
  }
  if (opt.help) {
    std::fputs(zelto_devserver::help_text().c_str(), stdout);
    return 0;
  }
  if (opt.version) {
    std::fputs(zelto_devserver::version_text().c_str(), stdout);
    return 0;
  }

  // The server lives in its own scope so that its handles are closed and
  // freed by the loop before the process ends.
  int status = 0;
  uv_signal_t sigint, sigterm;
  // Declared outside the server's scope: the server's callback holds a reference to it, and
  // connections that close after that scope ends may still add lines.
  zelto_devserver::LineOutput output(stdout);
  {
    zelto_devserver::DevServer server([&output](const std::string& line) { output.add(line); });
    std::string error;
    // A failed start does not return here. It falls through to the loop runs at the end, so closes
    // already begun can finish, and status carries the 1.
    if (!server.start(opt, &error)) {
      std::fprintf(stderr, "zelto-devserver: %s\n", error.c_str());
      status = 1;
    } else {
      std::printf("zelto-devserver ready: link server %s (TCP), account service %s (HTTP), "
                  "report server %s (UDP)\n",
                  server.link_endpoint().text().c_str(), server.account_endpoint().text().c_str(),
                  server.report_endpoint().text().c_str());
      if (server.link_tls_endpoint().port != 0)
        std::printf("zelto-devserver TLS: link server %s, account service %s (HTTPS)\n",
                    server.link_tls_endpoint().text().c_str(),
                    server.account_tls_endpoint().text().c_str());
      // Through a pipe stdout is fully buffered, so without this flush a program waiting for the
      // ready line would not see it while the loop runs.
      std::fflush(stdout);

      std::unique_ptr<zelto_monitor::WebView> web;
      if (opt.http) {
        const zelto_monitor::WebOptions wo =
            zelto_monitor::web_options(opt, zelto_monitor::this_program_path());
        for (const std::string& f :
             zelto_monitor::missing_web_files({wo.assets_dir, wo.vendor_dir}))
          std::fprintf(stderr, "zelto-devserver: web view: %s is missing; the page will lack it "
                       "(see --web-root)\n", f.c_str());
        web = std::make_unique<zelto_monitor::WebView>(server, wo);
        const int ret = web->start();
        if (ret != 0) {
          std::fprintf(stderr, "zelto-devserver: %s\n",
                       zelto_devserver::bind_advice("web view (HTTP)", opt.http_at, "--http", ret)
                           .c_str());
          // This return skips the loop runs at the end of main, so the loop is run here to finish
          // the closes. The signal handles and the output timer are not started yet.
          server.stop();
          web.reset();
          uv_run(uv_default_loop(), UV_RUN_DEFAULT);
          return 1;
        }
        std::printf("zelto-devserver web view: http://%s/\n", web->address().c_str());
        std::fflush(stdout);
      }

      g_server = &server;
      g_output = &output;
      output.start(uv_default_loop());
      uv_signal_init(uv_default_loop(), &sigint);
      uv_signal_init(uv_default_loop(), &sigterm);
      uv_signal_start(&sigint, on_signal, SIGINT);
      uv_signal_start(&sigterm, on_signal, SIGTERM);
      uv_run(uv_default_loop(), UV_RUN_DEFAULT);
      // Both handles live on main's stack, so their closes must complete in a later loop run
      // before main returns. Closing a handle twice is an error in libuv, hence the check.
      for (uv_signal_t* h : {&sigint, &sigterm})
        if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(h)))
          uv_close(reinterpret_cast<uv_handle_t*>(h), nullptr);
      g_server = nullptr;
      web.reset();
    }
  }
  // Closing connections may still report events.
  uv_run(uv_default_loop(), UV_RUN_DEFAULT);
  // The output stays up through the run above to take the last events. Then stop() writes them and
  // closes the timer, and the final run lets its close callback free it.
  g_output = nullptr;
  output.stop();
  uv_run(uv_default_loop(), UV_RUN_DEFAULT);
  return status;
}
