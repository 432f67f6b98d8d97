// The link connection's connect race, kept stream, reconnection pacing and teardown.
#include "link/conn_linkd.h"

#include <uv.h>

#include "link/frame_reassembly.h"
#include "log/zelto_log.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/loop_thread_check.h"
#include "mynetlib/no_destructor.h"
#include "mynetlib/resolver.h"
#include "mynetlib/tcp.h"
#include "mynetlib/tls_stream.h"
#include "mynetlib/zlog.h"

namespace conn_linkd {

namespace {

// Takes the place of a null events pointer, so calls through m_events need no null check; its
// newEvent returns null, which emit drops.
Conn_LinkD_Events& no_events() {
  static mynet::NoDestructor<Conn_LinkD_Events> none;
  return *none;
}

// Paired by index with Settings::linkd_builtin_ips, so order and length must follow that array.
const char* const kBuildinLabels[4] = {"CM", "CU", "CT", "HK"};

// An IPv6 address without brackets, in the form getaddrinfo would answer it.
bool ipv6_text(const std::string& host, std::string* text) {
  unsigned char bytes[16];
  char out[64] = {0};
  if (uv_inet_pton(AF_INET6, host.c_str(), bytes) != 0) return false;
  if (uv_inet_ntop(AF_INET6, bytes, out, sizeof(out)) != 0) return false;
  *text = out;
  return true;
}

}  // namespace

Conn_LinkD::Conn_LinkD(Conn_LinkD_Events* events, zelto_report::ReportSender* reporter,
                       const zelto::Settings& settings)
    : m_host(settings.linkd_host),
      m_events(events ? events : &no_events()),
      m_connect_timeout(settings.connect_timeout_ms),
      m_recvbuf(std::make_shared<mynet::_ByteBuffer>(kRecvBufSize)),
      m_reporter(reporter),
      m_settings(settings),
      m_rand(static_cast<std::minstd_rand::result_type>(mynet::now_s())) {
  const std::vector<uint32_t> ports = linkd_ports();
  for (size_t i = 0; i < settings.linkd_builtin_ips.size(); ++i)
    m_buildin.push_back(ServerEntry{mynet::strip_brackets(settings.linkd_builtin_ips[i]),
                                    kBuildinLabels[i], ports});
  reset_reassembly(*m_recvbuf);
}

Conn_LinkD::~Conn_LinkD() {
  m_life.end();  // every pending callback now finds us gone
  end_uid_lookups();
  flush_writes();
  if (m_tcpConn) m_tcpConn->close();
  // Handshakes still running would only be closed once they finish.
  for (const auto& weak : m_tls_attempts)
    if (auto attempt = weak.lock())
      if (!attempt->connected() && !attempt->closed()) attempt->close();
  drop_held();
}

// The order matters: connect_list dials entry 0 first and draws its second port from entries 1 and
// 2.
std::vector<uint32_t> Conn_LinkD::linkd_ports() const {
  return {m_settings.linkd_port, m_settings.linkd_alt_ports[0], m_settings.linkd_alt_ports[1]};
}

std::unique_ptr<zelto_report::RPEvent> Conn_LinkD::new_event(const char* name) {
  return m_events->newEvent(name);
}

void Conn_LinkD::emit(std::unique_ptr<zelto_report::RPEvent> event) {
  if (event && m_reporter) m_reporter->report(std::move(event));
}

void Conn_LinkD::report_attempt(const char* name, const std::string& ip, uint32_t port,
                                uint32_t id) {
  if (auto ev = new_event(name)) {
    ev->setText("ip", ip).setNumber("port", port).setNumber("connid", id).setNumber("mconnid",
                                                                                  m_connid);
    emit(std::move(ev));
  }
}

void Conn_LinkD::connect(uint32_t id) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  ZLOG(" conn ", "%u connect", id);
  if (id == m_connid) {
    ZLOG(" conn ", "%u connect ignore", id);
    return;
  }
  if (auto ev = new_event("ca_connect")) {
    ev->setNumber("state", m_state).setNumber("connid", id).setNumber("mconnid", m_connid);
    emit(std::move(ev));
  }
  m_connid = id;
  flush_writes();
  if (m_tcpConn) {
    // Left open by the caller: what it still writes is not held.
    m_written_base += m_tcpConn->bytes_submitted();
    m_inflight.clear();
    m_tcpConn.reset();
  }
  m_queued_pos = 0;
  m_state = kConnecting;
  m_connecting = 0;
  m_link_tls_failure = 0;
  m_tls_attempts.clear();
  m_staggered.armed = false;  // an IPv4 group of the old id never starts
  _connect(id);
}

void Conn_LinkD::_connect(uint32_t id) {
  ZLOG(" conn ", "DO _connect. m_state = %u", m_state);
  const unsigned long long now = mynet::now_ms();
  const unsigned long long elapsed = now - m_last_connect;
  const uint32_t pacing = m_settings.connect_pacing_ms;
  if (elapsed < pacing) {
    log_printf(2, 100, "%llu : [ conn ] %u last connect time %u too close, wait ", now, id,
               static_cast<unsigned>(m_last_connect));
    mynet::set_timeout(static_cast<uint32_t>(pacing - elapsed + 1), m_life.bind([this, id] {
      if (id != m_connid) {
        ZLOG(" conn ", "%u cancel _connect %u", id, m_connid);
        return;
      }
      _connect(id);
    }));
    return;
  }
  m_last_connect = now;
  const uint32_t per_addr = (m_connid % 2 == 1) ? 1 : 2;
  if (!m_dbg) {
    m_buildin_pending = true;
    resolve(per_addr, m_connid);
  } else {
    m_buildin_pending = false;
    connect_list(m_buildin, 2, static_cast<int32_t>(per_addr), m_connid);
  }
}

void Conn_LinkD::resolve(uint32_t per_addr, uint32_t id) {
  ZLOG(" conn ", "resolve : %s %u %u", m_host.c_str(), id, m_connid);
  if (mynet::is_ipv4_literal(m_host)) {
    // A numeric address is its own answer: no trip through the resolver's
    // thread pool before the race starts.
    on_resolved(per_addr, id, 0, std::string(), {m_host});
    return;
  }
  std::string v6;
  if (ipv6_text(m_host, &v6)) {  // the same, written as the resolver writes it
    on_resolved(per_addr, id, 0, std::string(), {v6});
    return;
  }
  int32_t ret = mynet::resolve_hostname(
      m_host,
      m_life.bind([this, per_addr, id](int32_t status, std::string text,
                                       std::vector<std::string> addresses) {
        on_resolved(per_addr, id, status, text, addresses);
      }),
      m_settings.resolve_timeout_ms);
  // An empty host gets no answer at all; without one the pass would never end.
  if (ret == -1 && m_host.empty()) on_resolved(per_addr, id, -1, "empty host", {});
}

void Conn_LinkD::on_resolved(uint32_t per_addr, uint32_t id, int32_t status,
                             const std::string& text, const std::vector<std::string>& addresses) {
  ZLOG(" conn ", "resolve result: %s %i %s, %u %u nip=%u", m_host.c_str(), status, text.c_str(), id,
       m_connid, static_cast<unsigned>(addresses.size()));
  if (id != m_connid) {
    ZLOG(" conn ", "%u cancel dns result %u", id, m_connid);
    return;
  }
  if (status == 0) {
    m_resolved.clear();
    for (const std::string& address : addresses) {
      bool in_buildin = false;
      for (const ServerEntry& e : m_buildin) in_buildin = in_buildin || e.ip == address;
      if (in_buildin)
        ZLOG(" conn ", "- %s %s [in buildin]", m_host.c_str(), address.c_str());
      else
        ZLOG(" conn ", "- %s %s", m_host.c_str(), address.c_str());
      m_resolved.push_back(ServerEntry{address, "re", linkd_ports()});
    }
    connect_list(m_resolved, 2, static_cast<int32_t>(per_addr), id);
  }
  check_failed();
}

void Conn_LinkD::connect_list(std::vector<ServerEntry> list, int32_t count, int32_t per_addr,
                              uint32_t id) {
  if ((per_addr != 1 && per_addr != 2) || count < 1) {
    ZLOG(" net  ", "connect_list wrong args %d %d", count, per_addr);
    return;
  }
  if (list.empty()) {
    ZLOG(" net  ", "connect_list addrs.size = 0");
    return;
  }
  std::vector<ServerEntry> v6;
  std::vector<ServerEntry> v4;
  for (ServerEntry& e : list) (mynet::is_ipv6_literal(e.ip) ? v6 : v4).push_back(std::move(e));
  if (v6.empty() || v4.empty()) {  // one family: every attempt at once
    connect_group(v6.empty() ? v4 : v6, count, per_addr, id);
    return;
  }
  // Both families: IPv6 first, IPv4 after the stagger (RFC 8305), each group
  // under the same rules as a list of one family.
  connect_group(v6, count, per_addr, id);
  if (id != m_connid || m_state != kConnecting) return;  // decided meanwhile
  m_staggered.list = std::move(v4);
  m_staggered.count = count;
  m_staggered.per_addr = per_addr;
  m_staggered.id = id;
  m_staggered.armed = true;
  const uint64_t generation = ++m_staggered.generation;
  ZLOG(" conn ", "%u ipv4 attempts wait %u ms", id, m_settings.connect_family_stagger_ms);
  mynet::set_timeout(m_settings.connect_family_stagger_ms,
                     m_life.bind([this, generation] { start_staggered(generation); }));
}

void Conn_LinkD::start_staggered(uint64_t generation) {
  if (!m_staggered.armed || m_staggered.generation != generation) return;
  m_staggered.armed = false;
  StaggeredGroup group = std::move(m_staggered);
  m_staggered = StaggeredGroup{};
  m_staggered.generation = group.generation;
  if (group.id != m_connid || m_state != kConnecting) {
    ZLOG(" conn ", "%u ipv4 attempts dropped, m_state = %u", group.id, m_state);
    return;
  }
  ZLOG(" conn ", "%u ipv4 attempts start", group.id);
  connect_group(group.list, group.count, group.per_addr, group.id);
}

void Conn_LinkD::connect_group(const std::vector<ServerEntry>& list, int32_t count,
                               int32_t per_addr, uint32_t id) {
  const size_t size = list.size();
  const size_t start = draw() % size;
  for (size_t i = 0; i < static_cast<size_t>(count) && i < size; ++i) {
    const ServerEntry& entry = list[(start + i) % size];
    connect_to(entry.ip, entry.ports[0], entry.label, id);
    if (per_addr == 2) connect_to(entry.ip, entry.ports[1 + draw() % 2], entry.label, id);
  }
}

void Conn_LinkD::connect_to(const std::string& ip, uint32_t port, const std::string& label,
                            uint32_t id) {
  ZLOG(" conn ", "connecting to %s %s : %d ", label.c_str(), ip.c_str(), static_cast<int>(port));
  if (auto ev = new_event("c_connecting")) {
    ev->setText("ip", ip).setNumber("port", port).setNumber("connid", id);
    emit(std::move(ev));
  }
  m_connecting += 1;
  auto client =
      mynet::NetworkTcpClient::create(ip, static_cast<uint16_t>(port), m_connect_timeout);
  // With TLS an attempt connects once its handshake is done: the race is won
  // by the first handshake, never by a bare TCP connect.
  client->codec_factory = tls_factory(m_settings.link_tls, m_host, &m_link_tls);
  if (client->codec_factory) m_tls_attempts.push_back(client);
  std::weak_ptr<void> alive = m_life.watch();
  client->on_connected = [this, alive, ip, port, id](mynet::NetworkTcpClient*,
                                                     mynet::NetworkTcpStream* stream) {
    if (alive.expired()) {
      stream->close();  // nobody would ever close it
      return;
    }
    on_attempt_connected(stream, ip, port, id);
  };
  client->on_connect_failed = m_life.bind([this, ip, port, id](mynet::NetworkTcpClient*,
                                                               int32_t code, std::string text) {
    on_attempt_failed(code, text, ip, port, id);
  });
  client->connect();
}

void Conn_LinkD::on_attempt_connected(mynet::NetworkTcpStream* stream, const std::string& ip,
                                      uint32_t port, uint32_t id) {
  if (id != m_connid) {
    ZLOG(" conn ", "%u cancel connected connection to %s : %d,  %u", id, ip.c_str(),
         static_cast<int>(port), m_connid);
    stream->close();
    return;
  }
  report_attempt("c_connected", ip, port, id);
  m_connecting -= 1;

  stream->on_bytes = m_life.bind(
      [this, id](mynet::NetworkTcpStream* s, const uint8_t* bytes, size_t size) {
        on_stream_data(s, bytes, size, id);
      });
  stream->on_close =
      m_life.bind([this, id](mynet::NetworkTcpStream* s) { on_stream_closed(s, id); });
  stream->on_sent = m_life.bind(
      [this](mynet::NetworkTcpStream* s, const mynet::ByteBufferPtr&) { on_chunk_sent(s); });

  const mynet::InetSocketAddress& peer = stream->peer_address();
  if (m_state == kConnecting) {
    ZLOG(" conn ", "connected and keep %s : %d ", peer.ip.c_str(), static_cast<int>(peer.port));
    if (auto ev = new_event("c_conn_keep")) {
      ev->setText("ip", peer.ip).setNumber("port", peer.port);
      emit(std::move(ev));
    }
    m_state = kConnected;
    m_tcpConn = stream->shared_from_this();
    m_queued_pos = 0;
    m_watch_pos = UINT64_MAX;
    m_watch_ms = 0;
    reset_recvbuf();
    std::vector<std::weak_ptr<mynet::NetworkTcpClient>> others;
    others.swap(m_tls_attempts);
    for (const auto& weak : others)
      if (auto other = weak.lock())
        if (!other->connected() && !other->closed()) other->close();
    m_events->on_ConnLinkD_connected(m_connid);
  } else {
    ZLOG(" conn ", "connected and close %s : %d ", peer.ip.c_str(), static_cast<int>(peer.port));
    stream->close();
  }
}

void Conn_LinkD::on_attempt_failed(int32_t code, const std::string& text, const std::string& ip,
                                   uint32_t port, uint32_t id) {
  if (id != m_connid) {
    ZLOG(" conn ", "%u cancel failed connection to %s : %d,  %u", id, ip.c_str(),
         static_cast<int>(port), m_connid);
    return;
  }
  report_attempt("c_connfailed", ip, port, id);
  m_connecting -= 1;
  // Once an attempt is kept, the others' cut handshakes explain nothing.
  if (mynet::is_tls_failure(code) && m_state == kConnecting) m_link_tls_failure = code;
  ZLOG(" conn ", "failed connect to %s : %d m_connecting %d : %d %s", ip.c_str(),
       static_cast<int>(port), m_connecting, code, text.c_str());
  check_failed();
}

void Conn_LinkD::check_failed() {
  ZLOG(" conn ", "%u check_failed %u %u %u", m_connid, m_state, static_cast<unsigned>(m_connecting),
       kSdkVersion);
  if (m_state != kConnecting || m_connecting > 0) return;
  if (m_staggered.armed && m_staggered.id == m_connid) {
    // Every IPv6 attempt failed before the stagger: no reason to wait.
    start_staggered(m_staggered.generation);
    return;
  }
  if (m_buildin_pending) {
    m_buildin_pending = false;
    const int32_t per_addr = 1 + static_cast<int32_t>(draw() % 2);
    connect_list(m_buildin, 2, per_addr, m_connid);
  } else {
    m_state = kIdle;
    m_events->on_ConnLinkD_connectFailed(m_connid);
  }
}

void Conn_LinkD::on_stream_closed(mynet::NetworkTcpStream* stream, uint32_t id) {
  const mynet::InetSocketAddress& peer = stream->peer_address();
  if (id != m_connid) {
    ZLOG(" conn ", "%u cancel connection closed %s : %d,  %u", id, peer.ip.c_str(),
         static_cast<int>(peer.port), m_connid);
    return;
  }
  report_attempt("c_conn_closed", peer.ip, peer.port, id);
  if (m_tcpConn && stream == m_tcpConn.get()) {
    lose_kept_stream();
    m_state = kIdle;
    m_events->on_ConnLinkD_disconnected(m_connid);
  }
}

void Conn_LinkD::disconnect(uint32_t id, bool dead) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  ZLOG(" conn ", "%u DO disconnect. m_state=%u m_tcpConn=%p", id, m_state,
       static_cast<void*>(m_tcpConn.get()));
  if (id != m_connid) {
    ZLOG(" conn ", "%u ignore disconnect", id);
    return;
  }
  if (auto ev = new_event("ca_disconn")) {
    ev->setNumber("state", m_state);
    emit(std::move(ev));
  }
  m_staggered.armed = false;  // an ended pass starts no IPv4 group
  if (m_state == kIdle) return;
  if (m_tcpConn) {
    flush_writes();  // what was sent before the disconnect still leaves first
    std::shared_ptr<mynet::NetworkTcpStream> kept = m_tcpConn;
    if (dead)
      kept->close_reset();  // its written position stops here
    else
      kept->close();
    lose_kept_stream();
  }
  const uint32_t old = m_state;
  m_state = kIdle;
  if (old == kConnecting) m_events->on_ConnLinkD_connectFailed(m_connid);
  if (old == kConnected) m_events->on_ConnLinkD_disconnected(m_connid);
}

mynet::StreamCodecFactory Conn_LinkD::tls_factory(const zelto::TlsSettings& tls,
                                                  const std::string& host,
                                                  mynet::StreamCodecFactory* cache) {
  if (!tls.enabled) return nullptr;
  if (*cache) return *cache;
  std::string error;
  std::shared_ptr<mynet::TlsContext> context = mynet::TlsContext::client(tls, &error);
  if (!context)
    log_printf(1, 100, "%llu : [ conn ] TLS set-up failed, every attempt will fail: %s",
               mynet::now_ms(), error.c_str());
  // The name the certificate must carry is the service's, not the address
  // it resolved to; an address given as the host is checked as an address.
  const std::string name = !tls.server_name.empty() ? tls.server_name : host;
  *cache = mynet::tls_codec_factory(std::move(context), name, error);
  return *cache;
}

namespace {
// Four decimal parts of 1 to 3 digits, each at most 255, without leading
// zeros (which some parsers read as octal).
bool is_dotted_ipv4(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    const size_t first = i;
    size_t digits = 0;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (digits > 1 && text[first] == '0') return false;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

// An IPv6 literal, with or without brackets, without a zone.
bool is_ipv6_text(const std::string& text) {
  const std::string bare = mynet::strip_brackets(text);
  if (bare.find(':') == std::string::npos) return false;
  unsigned char bytes[16];
  return uv_inet_pton(AF_INET6, bare.c_str(), bytes) == 0;
}
}  // namespace

bool Conn_LinkD::set_dbg_ip(const std::string& ip) {
  ZELTO_ASSERT_LOOP_THREAD(m_thread);
  if (ip.empty()) {
    ZLOG(" conn ", "clear dbg ip");
    m_dbg = false;
    m_buildin.clear();
    const std::vector<uint32_t> ports = linkd_ports();
    for (size_t i = 0; i < m_settings.linkd_builtin_ips.size(); ++i)
      m_buildin.push_back(ServerEntry{mynet::strip_brackets(m_settings.linkd_builtin_ips[i]),
                                      kBuildinLabels[i], ports});
    return true;
  }
  if (!is_dotted_ipv4(ip) && !is_ipv6_text(ip)) {
    ZLOG(" conn ",
         "dbg ip \"%s\" refused: not a dotted IPv4 address nor an IPv6 "
         "literal",
         ip.c_str());
    return false;
  }
  ZLOG(" conn ", "set dbg ip = \"%s\"", ip.c_str());
  m_dbg = true;
  m_buildin.clear();
  m_buildin.push_back(ServerEntry{mynet::strip_brackets(ip), "DD", linkd_ports()});
  return true;
}

}  // namespace conn_linkd
