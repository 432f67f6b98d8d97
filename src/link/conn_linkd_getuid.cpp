// Account lookup: one HTTP request per call, judged on the first answer chunk.
#include <algorithm>

#include "link/conn_linkd.h"
#include "link/uid_http.h"
#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/loop_thread_check.h"
#include "mynetlib/zlog.h"

namespace conn_linkd {

void Conn_LinkD::getUID(const std::string& vkey, const std::string& account, uint32_t timeout_ms,
                        GetUIDCallback callback) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  ZLOG(" conn ", "getUID \"%s\" ", account.c_str());
  if (auto ev = new_event("o_getuid")) {
    ev->setText("account", account).setNumber("timeout", timeout_ms);
    emit(std::move(ev));
  }
  auto req = std::make_shared<GetUIDReq>();
  req->vkey = vkey;
  req->account = account;
  req->callback = std::move(callback);
  req->start_ms = mynet::now_ms();
  m_uid_reqs.erase(std::remove_if(m_uid_reqs.begin(), m_uid_reqs.end(),
                                  [](const std::weak_ptr<GetUIDReq>& w) {
                                    auto r = w.lock();
                                    return !r || r->done;
                                  }),
                   m_uid_reqs.end());
  m_uid_reqs.push_back(req);

  std::string request = build_uid_request(m_settings.account_host, vkey, account);
  if (request.size() > kUidRequestMax) {
    ZLOG(" conn ", "getUID request too long %u > %u \"%s\" ", static_cast<unsigned>(request.size()),
         static_cast<unsigned>(kUidRequestMax), account.c_str());
    mynet::set_timeout(0, m_life.bind([this, req] { onResult(req); }));
    return;
  }

  auto client = mynet::NetworkTcpClient::create(m_settings.account_host,
                                                m_settings.account_port, m_connect_timeout);
  client->codec_factory = tls_factory(m_settings.account_tls, m_settings.account_host,
                                      &m_account_tls);
  req->client = client;
  req->timeout = mynet::set_timeout(timeout_ms, m_life.bind([this, req] { onResult(req); }));
  std::weak_ptr<void> alive = m_life.watch();
  client->on_connected = [this, alive, req, request = std::move(request)](
                             mynet::NetworkTcpClient*, mynet::NetworkTcpStream* stream) {
    if (alive.expired()) {
      stream->close();  // nobody would ever close it
      return;
    }
    uid_request_step(stream, req, request);
  };
  client->on_connect_failed = m_life.bind(
      [this, req](mynet::NetworkTcpClient*, int32_t code, std::string text) {
        if (mynet::is_tls_failure(code)) {
          ZLOG(" conn ", "getUID TLS failed: %d %s", code, text.c_str());
          if (!req->done) req->tls_failure = code;
        }
        onResult(req);
      });
  client->connect();
}

void Conn_LinkD::uid_request_step(mynet::NetworkTcpStream* stream,
                                  const std::shared_ptr<GetUIDReq>& req,
                                  const std::string& request) {
  // Recorded before the done check. A lookup that fails before connecting reports the address
  // field as it was initialised.
  req->server_ip = stream->peer_address().ip;
  // onResult reaches the socket through this handle, so it must be set before any handler of the
  // stream can end the lookup.
  req->stream = stream->shared_from_this();
  if (req->done) {  // ended while connecting
    stream->close();
    return;
  }
  std::weak_ptr<void> alive = m_life.watch();
  stream->on_data = [this, alive, req](mynet::NetworkTcpStream* s,
                                       const mynet::ByteBufferPtr& chunk) {
    if (alive.expired()) {
      s->close();
      return;
    }
    uid_answer_step(s, chunk, req);
  };
  // Covers a server that closes without a usable answer. After a result it is harmless, since done
  // is already set.
  stream->on_close = m_life.bind([this, req](mynet::NetworkTcpStream*) { onResult(req); });
  stream->send(std::make_shared<mynet::_ByteBuffer>(request));
}

void Conn_LinkD::uid_answer_step(mynet::NetworkTcpStream* stream,
                                 const mynet::ByteBufferPtr& chunk,
                                 const std::shared_ptr<GetUIDReq>& req) {
  const std::string text = chunk->get_rest();
  uint32_t uid = 0;
  switch (parse_uid_answer(text, &uid)) {
    case UidAnswer::kFound:
      if (!req->done) {
        req->ok = true;
        req->uid = uid;
      }
      ZLOG(" conn ", "recv uid %u ", uid);
      onResult(req);
      break;
    case UidAnswer::kBadValue:
      // Both markers, but no number a uid can be: a failure, not a made-up uid.
      ZLOG(" conn ", "recv bad uid \"%s\" ", req->account.c_str());
      onResult(req);
      break;
    case UidAnswer::kNoMarkers:
      break;  // judged at the close below
  }
  if (!stream->closed()) stream->close();
}

void Conn_LinkD::close_uid_socket(GetUIDReq& req) {
  if (auto stream = req.stream.lock()) {
    if (!stream->closed()) stream->close();
  } else if (auto client = req.client.lock()) {
    if (!client->closed() && !client->connected()) client->close();
  }
}

void Conn_LinkD::end_uid_lookups() {
  for (const auto& w : m_uid_reqs) {
    const auto req = w.lock();
    if (!req || req->done) continue;
    req->done = true;  // no answer now: the engine that asked is going away
    mynet::cancel_timeout(req->timeout);
    close_uid_socket(*req);
  }
  m_uid_reqs.clear();
}

void Conn_LinkD::onResult(const std::shared_ptr<GetUIDReq>& req) {
  if (req->done) return;
  req->done = true;
  m_uid_tls_failure = req->ok ? 0 : req->tls_failure;
  mynet::cancel_timeout(req->timeout);  // ended before it: nobody waits for it now
  // A lookup that timed out must not keep its socket until the server gives up.
  close_uid_socket(*req);
  if (auto ev = new_event("o_getuid_res")) {
    ev->setNumber("isok", req->ok ? 1 : 0).setText("account", req->account).setNumber("uid",
                                                                                     req->uid);
    emit(std::move(ev));
  }
  ZLOG(" conn ", "getUID onResult %u %u \"%s\" ", req->ok ? 1u : 0u, req->uid,
       req->account.c_str());
  if (auto ev = new_event("getuid")) {
    ev->setNumber("_r", req->ok ? 1 : 0)
        .setNumber("_e", static_cast<uint32_t>(mynet::now_ms() - req->start_ms))
        .setNumber("uid", req->uid)
        .setText("account", req->account)
        .setText("ip", req->server_ip);
    emit(std::move(ev));
  }
  GetUIDCallback cb = req->callback;
  if (cb) cb(req->ok, req->uid, req->account);
}

}  // namespace conn_linkd
