#include "mynetlib/resolver.h"

#include <uv.h>

#include <cstring>
#include <memory>
#include <utility>

#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/getaddrinfo_hook.h"

namespace mynet {

namespace {

// Held by the running lookup and by its time-out, freed when both let go (a
// time-out given up by a finishing loop context lets go too).
struct ResolveRequest {
  uv_getaddrinfo_t req;
  std::string host;
  ResolveCallback callback;
  uint32_t answered = 0;
  std::shared_ptr<ResolveRequest> running;  // until the completion
};

void answer(ResolveRequest* rq, int32_t status, std::string text,
            std::vector<std::string> addresses) {
  rq->answered = 1;  // before the call, so a re-entrant path cannot answer twice
  ResolveCallback cb = rq->callback;
  if (cb) cb(status, std::move(text), std::move(addresses));
}

void uv_on_getaddrinfo_done2(uv_getaddrinfo_t* req, int status, struct addrinfo* res) {
  auto* rq = static_cast<ResolveRequest*>(req->data);
  const std::shared_ptr<ResolveRequest> hold = std::move(rq->running);
  log_printf(2, 100, "%llu : [ net  ] uv_on_getaddrinfo_done2 status: %s %d", now_ms(),
             rq->host.c_str(), status);
  if (rq->answered) {
    log_printf(2, 100, "%llu : [ net  ] uv_on_getaddrinfo_done2 already timeout: %s", now_ms(),
               rq->host.c_str());
    uv_freeaddrinfo(res);
    return;
  }
  if (status == 0) {
    std::vector<std::string> addresses;
    for (const struct addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (!ai->ai_addr) continue;
      char text[64] = {0};
      if (ai->ai_family == AF_INET)
        uv_inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, text,
                     sizeof(text));
      else if (ai->ai_family == AF_INET6)
        uv_inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr,
                     text, sizeof(text));
      else
        continue;
      addresses.emplace_back(text);
    }
    uv_freeaddrinfo(res);
    answer(rq, 0, std::string(), std::move(addresses));
  } else {
    uv_freeaddrinfo(res);
    answer(rq, status, uv_strerror(status), {});
  }
}

void on_resolve_timeout(ResolveRequest* rq) {
  if (rq->answered) return;
  log_printf(2, 100, "%llu : [ net  ] getaddrinfo timeout: %s ", now_ms(), rq->host.c_str());
  answer(rq, -1, "timeout", {});
}

}  // namespace

int32_t resolve_hostname(std::string host, ResolveCallback callback, uint32_t timeout_ms) {
  log_printf(2, 100, "%llu : [ net  ] resolve_hostname : \"%s\" ", now_ms(), host.c_str());
  if (host.empty()) return -1;

  auto rq = std::make_shared<ResolveRequest>();
  rq->req.data = rq.get();
  rq->host = std::move(host);
  rq->callback = std::move(callback);
  rq->running = rq;
  set_timeout(timeout_ms, [rq] { on_resolve_timeout(rq.get()); });

  int ret = start_getaddrinfo(default_loop(), &rq->req, uv_on_getaddrinfo_done2,
                              rq->host.c_str());
  if (ret != 0) {
    log_printf(2, 100, "%llu : [ net  ] getaddrinfo error: %s %d %s ", now_ms(), rq->host.c_str(),
               ret, uv_err_name(ret));
    rq->running.reset();  // no completion will come
    answer(rq.get(), ret, uv_err_name(ret), {});
    return ret;
  }
  return 0;
}

}  // namespace mynet
