// The report server: datagrams parsed into events with the header's keys,
// acknowledgements echoed, withheld or dropped, and what was received kept.
#include "report_server.h"

#include <uv.h>

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "report_json.h"
#include "common/ip_endpoint.h"

namespace zelto_reportserver {
namespace {

// Receives report datagrams over UDP on the default libuv loop and acknowledges valid ones.
// start() binds the socket and installs the receive callback, which passes the bytes to
// on_datagram_received(); that parses them into events, counts, decides on the acknowledgement,
// calls the observers and may keep the record. Events of one datagram share one header map, which
// their lookups merge with their own keys. The socket's Handle lives apart from the server, since
// libuv needs it until the close callback; the loop must therefore run on after stop() for it to
// be freed.
constexpr size_t kHeaderSize = 12;
constexpr size_t kReceiveArea = 65536;  // whole datagrams, also oversized ones

uint32_t le32(const uint8_t* p) {
  // Lowest byte first: 01 02 00 00 gives 513. The casts keep the shift by 24 out of signed
  // arithmetic.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool string_keys(const MpValue& map) {
  // An empty map passes. Later code reads kv.first.bytes without a type check and relies on this
  // test.
  for (const auto& kv : map.pairs)
    if (!kv.first.is_str()) return false;
  return true;
}

struct SendRequest {
  // Must stay the first member: the send callback casts the uv_udp_send_t pointer back to a
  // SendRequest.
  uv_udp_send_t req;
  std::string data;
};

}  // namespace

struct ReportServer::Handle {
  uv_udp_t udp;
  // Set to null before closing, so that a late callback does not reach a server that is gone.
  ReportServer* owner;
  char area[kReceiveArea];
};

std::vector<std::pair<std::string, const MpValue*>> ReportEvent::fields() const {
  std::vector<std::pair<std::string, const MpValue*>> out;
  // Position of each name in out: a datagram may carry thousands of keys,
  // and a scan of out for each of them would take seconds per datagram.
  std::unordered_map<std::string, size_t> at;
  auto put = [&](const std::string& name, const MpValue* value) {
    // emplace leaves an existing entry alone and returns it. A header {a:1, b:2} with own keys
    // {b:3, c:4} gives a:1, b:3, c:4.
    auto found = at.emplace(name, out.size());
    if (found.second)
      out.emplace_back(name, value);
    else
      out[found.first->second].second = value;  // the later value, in the earlier place
  };
  if (header)
    for (const auto& kv : header->pairs)
      if (kv.first.bytes != "_h") put(kv.first.bytes, &kv.second);
  for (const auto& kv : own.pairs) put(kv.first.bytes, &kv.second);
  return out;
}

const MpValue* ReportEvent::get(const std::string& key) const {
  // The event's own value hides the header's, and the header's "_h" is not visible through an
  // event, as in fields().
  if (const MpValue* v = own.get(key)) return v;
  if (header && key != "_h") return header->get(key);
  return nullptr;
}

std::string ReportEvent::text(const std::string& key) const {
  const MpValue* v = get(key);
  return v && v->is_str() ? v->bytes : std::string();
}

uint64_t ReportEvent::number(const std::string& key) const {
  const MpValue* v = get(key);
  // A missing key, a negative number or another type gives 0, which cannot be told from a real 0.
  return v && v->type == MpValue::Type::UInt ? v->uint : 0;
}

std::string ReportEvent::to_json() const {
  std::string out = "{\"_batch\":" + std::to_string(batch) + ",\"_from\":" + json_string(sender);
  for (const auto& kv : fields()) out += "," + json_string(kv.first) + ":" + json_value(*kv.second);
  return out + "}";
}

ReportDatagram parse_report_datagram(const uint8_t* data, size_t size) {
  ReportDatagram d;
  // Kept before the checks, so a refused datagram still carries its raw bytes.
  d.bytes.assign(reinterpret_cast<const char*>(data), size);
  if (size < kHeaderSize) {
    d.error = "shorter than the 12-byte header";
    return d;
  }
  d.length = static_cast<uint16_t>(data[0] | data[1] << 8);
  d.zero = data[2];
  d.one = data[3];
  d.batch = le32(data + 4);
  d.stamp = le32(data + 8);
  // The length field counts the header too: a payload of 288 bytes needs 300, sent as 2C 01.
  if (d.length != size) {
    d.error = "length field " + std::to_string(d.length) + " but " + std::to_string(size) +
              " bytes";
    return d;
  }
  if (d.zero != 0 || d.one != 1) {
    d.error = "bytes 2 and 3 are not 0 and 1";
    return d;
  }
  MpValue payload;
  size_t used = 0;
  std::string why;
  // Byte positions in the reason count from the payload, so byte 0 there is byte 12 of the
  // datagram.
  if (!mp_read(data + kHeaderSize, size - kHeaderSize, &payload, &used, &why)) {
    d.error = "payload: " + why;
    return d;
  }
  if (used != size - kHeaderSize) {
    d.error = "payload: " + std::to_string(size - kHeaderSize - used) + " bytes after the array";
    return d;
  }
  if (!payload.is_array() || payload.items.size() < 2) {
    d.error = "payload is not an array of a header and events";
    return d;
  }
  // All items are checked before one is moved out, so events are built only from a wholly valid
  // payload.
  for (const MpValue& item : payload.items) {
    if (!item.is_map() || !string_keys(item)) {
      d.error = "payload item is not a map with string keys";
      return d;
    }
  }
  for (const auto& kv : payload.items[0].pairs) {
    if (kv.second.is_map() || kv.second.is_array()) {
      d.error = "batch header holds a nested value";
      return d;
    }
  }
  // Moved once into shared, constant storage: the events hold a reference instead of a copy of the
  // header. Item 0 is empty afterwards, so the loop starts at 1.
  auto header = std::make_shared<const MpValue>(std::move(payload.items[0]));
  d.header = header;
  for (size_t i = 1; i < payload.items.size(); ++i) {
    ReportEvent ev;
    ev.batch = d.batch;
    ev.header = header;
    ev.own = std::move(payload.items[i]);
    d.events.push_back(std::move(ev));
  }
  d.valid = true;
  return d;
}

std::string ack_for(uint32_t batch, uint32_t stamp) {
  // The zero fill supplies the high length byte and byte 2. Batch and stamp go back lowest byte
  // first, so 513 is sent as 01 02 00 00.
  std::string out(kHeaderSize, '\0');
  out[0] = static_cast<char>(kHeaderSize);
  out[3] = 1;
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<char>(batch >> (8 * i));
    out[8 + i] = static_cast<char>(stamp >> (8 * i));
  }
  return out;
}

ReportServer::ReportServer(std::string address, uint16_t port)
    : address_(std::move(address)), port_(port) {}

ReportServer::~ReportServer() { stop(); }

int ReportServer::start() {
  if (handle_) return 0;
  sockaddr_storage addr;
  int ret = zelto_tools::make_sockaddr(address_, port_, &addr);
  if (ret != 0) {
    std::fprintf(stderr, "reportserver: bad address %s: %s\n", address_.c_str(), uv_strerror(ret));
    return ret;
  }
  auto* h = new Handle();
  h->owner = this;
  uv_udp_init(uv_default_loop(), &h->udp);
  h->udp.data = h;
  // Even a handle that failed to bind must be closed through libuv; it is deleted in the callback,
  // not before.
  auto close_handle = [](Handle* dead) {
    uv_close(reinterpret_cast<uv_handle_t*>(&dead->udp),
             [](uv_handle_t* hh) { delete static_cast<Handle*>(hh->data); });
  };
  ret = uv_udp_bind(&h->udp, reinterpret_cast<const sockaddr*>(&addr),
                    addr.ss_family == AF_INET6 ? UV_UDP_IPV6ONLY : 0);
  if (ret == 0) {
    ret = uv_udp_recv_start(
        &h->udp,
        [](uv_handle_t* hh, size_t, uv_buf_t* buf) {
          // One buffer serves all datagrams, since the receive callback has copied what it needs
          // by the time it returns.
          auto* self = static_cast<Handle*>(hh->data);
          *buf = uv_buf_init(self->area, sizeof self->area);
        },
        [](uv_udp_t* u, ssize_t n, const uv_buf_t* buf, const sockaddr* from, unsigned) {
          auto* self = static_cast<Handle*>(u->data);
          // n 0 with an address is an empty datagram: counted, like any malformed one.
          if (n < 0 || from == nullptr || self->owner == nullptr) return;
          std::string ip;
          uint16_t port = 0;
          if (!zelto_tools::sockaddr_ip(from, &ip, &port)) return;
          self->owner->on_datagram_received(reinterpret_cast<const uint8_t*>(buf->base),
                                            static_cast<size_t>(n), ip, port);
        });
  }
  if (ret != 0) {
    std::fprintf(stderr, "reportserver: cannot listen on %s:%u: %s\n", address_.c_str(), port_,
                 uv_strerror(ret));
    h->owner = nullptr;
    close_handle(h);
    return ret;
  }
  // Asks for the actual port, because with port 0 the system picks one; port_ then holds the real
  // number.
  sockaddr_storage bound;
  int len = sizeof bound;
  std::string bound_ip;
  if (uv_udp_getsockname(&h->udp, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
    zelto_tools::sockaddr_ip(reinterpret_cast<const sockaddr*>(&bound), &bound_ip, &port_);
  handle_ = h;
  return 0;
}

void ReportServer::stop() {
  // A second call does nothing, so the destructor can call this after an explicit stop.
  if (!handle_) return;
  Handle* h = handle_;
  handle_ = nullptr;
  h->owner = nullptr;
  uv_udp_recv_stop(&h->udp);
  uv_close(reinterpret_cast<uv_handle_t*>(&h->udp),
           [](uv_handle_t* hh) { delete static_cast<Handle*>(hh->data); });
}

void ReportServer::send_to(const std::string& ip, uint16_t port, const std::string& bytes) {
  if (!handle_) return;
  sockaddr_storage addr;
  if (zelto_tools::make_sockaddr(ip, port, &addr) != 0) return;
  auto* req = new SendRequest();
  // libuv does not copy the data, so the request owns it until the send callback deletes both.
  req->data = bytes;
  uv_buf_t buf = uv_buf_init(req->data.empty() ? nullptr : &req->data[0],
                             static_cast<unsigned>(req->data.size()));
  int ret = uv_udp_send(&req->req, &handle_->udp, &buf, 1, reinterpret_cast<const sockaddr*>(&addr),
                        [](uv_udp_send_t* r, int) { delete reinterpret_cast<SendRequest*>(r); });
  // When the call itself fails the callback does not run, so the request is freed here.
  if (ret != 0) delete req;
}

void ReportServer::on_datagram_received(const uint8_t* data, size_t size, const std::string& ip,
                                        uint16_t port) {
  ReportDatagram d = parse_report_datagram(data, size);
  d.sender_ip = ip;
  d.sender_port = port;
  ++counters_.datagrams;
  if (!d.valid) {
    ++counters_.malformed;
  } else {
    std::string from = ip + ":" + std::to_string(port);
    for (auto& ev : d.events) ev.sender = from;
    counters_.events += d.events.size();
    // In silent mode all acks are withheld and the candidate count stands still. Otherwise every
    // drop_every_-th valid datagram goes unanswered: with 3, these are the 3rd, 6th and 9th; 0
    // turns this off.
    bool withhold = silent_;
    if (!silent_) {
      ++ack_candidates_;
      withhold = drop_every_ != 0 && ack_candidates_ % drop_every_ == 0;
    }
    if (withhold) {
      ++counters_.acks_dropped;
    } else {
      send_to(ip, port, ack_for(d.batch, d.stamp));
      d.acked = true;
      ++counters_.acks_sent;
    }
  }
  // Called for malformed datagrams too, and after the ack decision, so the observer sees the final
  // acked value.
  if (on_datagram) on_datagram(d);
  if (d.valid && on_event)
    for (const auto& ev : d.events) on_event(ev);
  // Comes last because the move empties d, which the observers above still read.
  if (keep_records_) records_.push_back(std::move(d));
}

std::vector<ReportEvent> ReportServer::events() const {
  // Copies the events in order of arrival; datagrams received while keep_records_ was off are
  // absent.
  std::vector<ReportEvent> out;
  for (const auto& d : records_)
    if (d.valid) out.insert(out.end(), d.events.begin(), d.events.end());
  return out;
}

}  // namespace zelto_reportserver
