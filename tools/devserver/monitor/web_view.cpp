// The web view's routes: the monitoring API's JSON, the event stream, and the page's
// fixed set of files.
#include "devserver/monitor/web_view.h"

#include "devserver/monitor/query_params.h"
#include "devserver/monitor/web_assets.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zelto_monitor {

using nlohmann::json;

namespace {
constexpr size_t kMaxAsset = 4u << 20;

HttpResponse json_response(const json& j) {
  HttpResponse r;
  r.content_type = "application/json";
  r.body = dump(j) + "\n";
  return r;
}

// The plain text body repeats the status, so someone using a command-line client sees it without
// the headers.
HttpResponse error(int status, const std::string& why) {
  HttpResponse r;
  r.status = status;
  r.body = std::to_string(status) + " " + http_reason(status) + ": " + why + "\n";
  return r;
}

// The id line is what a browser sends back as Last-Event-ID when it reconnects, so it has to be
// the seq that handle() compares. The blank line ends the event.
std::string sse(const MonitorEvent& e) {
  return "id: " + std::to_string(e.seq) + "\ndata: " + dump(to_json(e)) + "\n\n";
}
}  // namespace

WebOptions web_options(const zelto_devserver::Options& o, const std::string& exe_path) {
  WebOptions w;
  w.ip = o.http_at.ip;
  w.port = o.http_at.port;
  const WebDirs dirs = find_web_dirs(o, exe_path);
  w.assets_dir = dirs.page;
  w.vendor_dir = dirs.vendor;
  // Only this limit comes from the command options; the others keep the defaults of WebOptions.
  w.limits.max_per_address = o.http_per_address;
  return w;
}

// monitor_ reads options_, not the moved-from parameter, so options_ must be initialised before
// it.
WebView::WebView(zelto_devserver::DevServer& server, WebOptions options)
    : server_(server), options_(std::move(options)), monitor_(server, options_.monitor) {
  http_ = std::make_unique<HttpServer>([this](const HttpRequest& r) { return handle(r); },
                                       options_.limits);
  // Set only after http_ exists, because the callback dereferences it. Without an open stream the
  // event isn't even formatted; it can still be replayed from the monitor's history.
  monitor_.on_event = [this](const MonitorEvent& e) {
    if (http_->open_streams()) http_->broadcast(sse(e));
  };
}

WebView::~WebView() {
  // Detached before the HTTP server stops, so that an event arriving meanwhile can't be broadcast
  // through it.
  monitor_.on_event = nullptr;
  stop();
}

// Addresses are published only once listening has succeeded, as address() asks the HTTP server for
// its ip and port. On failure the non-zero code goes to the caller and none are set.
int WebView::start() {
  const int ret = http_->start(options_.ip, options_.port);
  if (ret == 0) {
    monitor_.set_address("http", address());
    monitor_.set_address("link", server_.link_endpoint().text());
    monitor_.set_address("account", server_.account_endpoint().text());
    monitor_.set_address("report", server_.report_endpoint().text());
  }
  return ret;
}

void WebView::stop() { http_->stop(); }

std::string WebView::address() const {
  return http_->ip() + ":" + std::to_string(http_->port());
}

// Reads the file anew on each request, so an edited page shows up on reload without a restart. A
// file of exactly kMaxAsset bytes is still served.
HttpResponse WebView::file(const std::string& path, const char* type) const {
  std::ifstream in(path, std::ios::binary);
  if (!in) return error(404, "not installed here: " + path + " (see --web-root; ./run deps fetches the plot library)");
  std::ostringstream body;
  body << in.rdbuf();
  if (body.str().size() > kMaxAsset) return error(500, "asset too large");
  HttpResponse r;
  r.content_type = type;
  r.body = body.str();
  return r;
}

HttpResponse WebView::handle(const HttpRequest& req) {
  const std::string& p = req.path;
  const QueryParams params(req.query);
  std::string why;
  // since=N: the events after the N-th; absent, all that are kept (the
  // stream: none, it goes live at once).
  uint64_t since = 0;
  // Checked before any routing, so a malformed since gets a 400 on every path, including those
  // that ignore it.
  if (!params.number("since", 0, UINT64_MAX, &since, &why)) return error(400, why);
  if (p == "/api/server") return json_response(monitor_.server_json());
  if (p == "/api/clients") {
    ClientQuery q;
    // number() leaves its target alone when the parameter is absent, so these starting values are
    // the defaults: the first page, with the query's own limit.
    uint64_t offset = 0, limit = q.limit;
    if (!params.number("offset", 0, UINT32_MAX, &offset, &why) ||
        !params.number("limit", 1, 1000, &limit, &why))
      return error(400, why);
    q.offset = offset;
    q.limit = limit;
    if (params.has("sort")) {
      q.sort = params.text("sort");
      const auto& keys = client_sort_keys();
      // Refused here with the accepted keys listed, so the monitor only gets a sort key it knows.
      if (std::find(keys.begin(), keys.end(), q.sort) == keys.end()) {
        std::string list;
        for (const auto& k : keys) list += (list.empty() ? "" : ", ") + k;
        return error(400, "sort must be one of " + list);
      }
    }
    if (params.has("state")) {
      const std::string st = params.text("state");
      if (st == "open") q.state = ClientQuery::State::kOpen;
      else if (st == "closed") q.state = ClientQuery::State::kClosed;
      else if (st == "all") q.state = ClientQuery::State::kAll;
      else return error(400, "state must be open, closed or all");
    }
    return json_response(monitor_.clients_json(q));
  }
  if (p == "/api/channels") return json_response(monitor_.channels_json());
  if (p == "/api/reports") return json_response(monitor_.reports_json());
  if (p == "/api/events") return json_response(monitor_.events_json(since));
  if (p == "/api/state") {
    // One snapshot for the page, built with default queries: open clients only, at most 1000 of
    // them, and all kept events whatever since says. The inner arrays are lifted out of their
    // wrappers, except for server and reports.
    json j = {{"server", monitor_.server_json()},
              {"clients", monitor_.clients_json()["clients"]},
              {"channels", monitor_.channels_json()["channels"]},
              {"events", monitor_.events_json()["events"]},
              {"reports", monitor_.reports_json()}};
    return json_response(j);
  }
  if (p == "/api/stream") {
    HttpResponse r;
    r.content_type = "text/event-stream";
    r.event_stream = true;
    // In the event stream format, this tells the browser to wait 1000 ms before reconnecting.
    r.body = "retry: 1000\n\n";
    // Replays what the page missed (since=, or the id a reconnecting
    // EventSource sends back: the later of the two), then goes on live.
    bool replay = params.has("since");
    auto last = req.headers.find("last-event-id");
    uint64_t seen = 0;
    // Unlike since, a header that isn't a number is ignored rather than refused.
    if (last != req.headers.end() && parse_decimal(last->second, &seen)) {
      // A reconnecting browser repeats its first URL, so since may be old: with since=10 and a
      // last id of 42, replay starts at 43 instead of sending 11 to 42 again.
      since = replay ? std::max(since, seen) : seen;
      replay = true;
    }
    // Only events still in the bounded history can be replayed; older ones are skipped without
    // notice.
    if (replay)
      for (const auto& e : monitor_.events())
        if (e.seq > since) r.body += sse(e);
    return r;
  }
  const std::string& web = options_.assets_dir;
  // Each file name from here on is a literal, so no part of the request's path ends up in a file
  // path. A new asset needs its own line here, and an entry in missing_web_files() to be checked
  // for.
  if (p == "/" || p == "/index.html") return file(web + "/index.html", "text/html; charset=utf-8");
  if (p == "/app.js") return file(web + "/app.js", "text/javascript; charset=utf-8");
  if (p == "/style.css") return file(web + "/style.css", "text/css; charset=utf-8");
  const std::string& dist = options_.vendor_dir;
  if (p == "/vendor/uPlot.iife.min.js")
    return file(dist + "/uPlot.iife.min.js", "text/javascript; charset=utf-8");
  if (p == "/vendor/uPlot.min.css") return file(dist + "/uPlot.min.css", "text/css; charset=utf-8");
  return error(404, "no such page or API: " + summary(p, 100));
}

}  // namespace zelto_monitor
