// The development server's web view: the monitoring API, its live event
// stream and the page, served over HTTP from the server's own loop.
//   GET /api/server | /api/clients | /api/channels | /api/reports  JSON
//   GET /api/events[?since=SEQ]   recent events, oldest first
//   GET /api/state                all of the above in one object
//   GET /api/stream[?since=SEQ]   Server-Sent Events, one per event
//   GET / , /app.js, /style.css   the page (from assets_dir)
//   GET /vendor/uPlot.iife.min.js, /vendor/uPlot.min.css  (from vendor_dir)
// Only these names are served; nothing else reaches the file system.
// Loop thread only; the DevServer must outlive the view.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devserver/devserver.h"
#include "devserver/monitor/http_server.h"
#include "devserver/monitor/monitor.h"

namespace zelto_monitor {

struct WebOptions {
  std::string ip = "127.0.0.1";
  uint16_t port = 8090;
  std::string assets_dir;  // index.html, app.js, style.css
  std::string vendor_dir;  // uPlot.iife.min.js, uPlot.min.css
  HttpLimits limits;
  MonitorLimits monitor;
};

// The web view's options from the program's: its address and where its
// files are (see find_web_dirs; exe_path is the running program's path).
WebOptions web_options(const zelto_devserver::Options& o, const std::string& exe_path = "");

class WebView {
 public:
  WebView(zelto_devserver::DevServer& server, WebOptions options);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Binds (port 0 picks one). 0 or the libuv error code.
  int start();
  void stop();
  std::string address() const;  // "ip:port" once started
  Monitor& monitor() { return monitor_; }
  HttpServer& http() { return *http_; }

  // The answer to one request (what the HTTP server calls).
  HttpResponse handle(const HttpRequest& req);

 private:
  HttpResponse file(const std::string& path, const char* type) const;

  zelto_devserver::DevServer& server_;
  WebOptions options_;
  Monitor monitor_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace zelto_monitor
