// Name resolution on libuv's thread pool with a time-out.
#include "mynetlib/resolver.h"

#include <uv.h>

#include <cstring>
#include <utility>

#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/getaddrinfo_hook.h"
#include "mynetlib/zlog.h"

namespace mynet {

namespace {

// Freed by the completion, which cancels the time-out when it comes first;
// a time-out that came first leaves it to the late completion. When libuv
// refused to start, the time-out frees it.
struct ResolveRequest {
  uv_getaddrinfo_t req;
  std::string host;
  ResolveCallback callback;
  uint32_t answered = 0;
  TimeoutId timeout = 0;
};

void answer(ResolveRequest* rq, int32_t status, std::string text,
            std::vector<std::string> addresses) {
  rq->answered = 1;  // before the call, so a re-entrant path cannot answer twice
  ResolveCallback cb = rq->callback;
  if (cb) cb(status, std::move(text), std::move(addresses));
}

void uv_on_getaddrinfo_done2(uv_getaddrinfo_t* req, int status, struct addrinfo* res) {
  auto* rq = static_cast<ResolveRequest*>(req->data);
  ZLOG(" net  ", "uv_on_getaddrinfo_done2 status: %s %d", rq->host.c_str(), status);
  if (rq->answered) {
    ZLOG(" net  ", "uv_on_getaddrinfo_done2 already timeout: %s", rq->host.c_str());
    uv_freeaddrinfo(res);
    delete rq;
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
  cancel_timeout(rq->timeout);
  delete rq;
}

void on_resolve_timeout(ResolveRequest* rq) {
  if (rq->answered) {
    delete rq;
    return;
  }
  ZLOG(" net  ", "getaddrinfo timeout: %s ", rq->host.c_str());
  answer(rq, -1, "timeout", {});  // the late completion frees the request
}

}  // namespace

int32_t resolve_hostname(std::string host, ResolveCallback callback, uint32_t timeout_ms) {
  ZLOG(" net  ", "resolve_hostname : \"%s\" ", host.c_str());
  if (host.empty()) return -1;

  auto* rq = new ResolveRequest();
  rq->req.data = rq;
  rq->host = std::move(host);
  rq->callback = std::move(callback);
  rq->timeout = set_timeout(timeout_ms, [rq] { on_resolve_timeout(rq); });

  int ret = start_getaddrinfo(default_loop(), &rq->req, uv_on_getaddrinfo_done2,
                              rq->host.c_str());
  if (ret != 0) {
    ZLOG(" net  ", "getaddrinfo error: %s %d %s ", rq->host.c_str(), ret, uv_err_name(ret));
    answer(rq, ret, uv_err_name(ret), {});  // the time-out task frees the request
    return ret;
  }
  return 0;
}

}  // namespace mynet
