// A report server for development and tests: listens on UDP, decodes every
// report datagram with its own MessagePack reader, and acknowledges each
// well-formed one with the 12-byte echo of its batch number. It can stay
// silent or drop every n-th acknowledgement, and keeps what it received.
//
// Runs on libuv's default loop; use it from the loop's thread only. The
// object may be destroyed at any time; libuv frees its handle afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "msgpack_reader.h"

namespace zelto_reportserver {

// One event as the server sees it: its own map and the batch header, which
// all events of a datagram share (so a large header is never copied per event).
struct ReportEvent {
  uint32_t batch = 0;
  std::string sender;  // "ip:port"
  std::shared_ptr<const MpValue> header;  // the batch header map
  MpValue own;                            // the event's own map

  // The header's keys (but "_h"), then the event's own keys, in the order
  // received. Each name appears once, in the place where it first came, with
  // the value that came last: an event key replaces a header key in place.
  std::vector<std::pair<std::string, const MpValue*>> fields() const;
  // The event's own value of key, else the header's (but "_h"); null when none.
  const MpValue* get(const std::string& key) const;
  std::string text(const std::string& key) const;  // empty unless a string
  uint64_t number(const std::string& key) const;   // 0 unless an unsigned integer
  bool has(const std::string& key) const { return get(key) != nullptr; }
  // One JSON object: {"_batch":N,"_from":"ip:port", then the fields}.
  std::string to_json() const;
};

struct ReportDatagram {
  std::string bytes;
  std::string sender_ip;
  uint16_t sender_port = 0;
  bool valid = false;
  std::string error;  // why it is not valid
  uint16_t length = 0;  // the header's length field
  uint8_t zero = 0, one = 0;
  uint32_t batch = 0;
  uint32_t stamp = 0;
  std::shared_ptr<const MpValue> header;  // the batch header map; null when not valid
  std::vector<ReportEvent> events;
  bool acked = false;
};

// Decodes one datagram. Valid: at least 12 bytes, a length field equal to the
// size, bytes 2 and 3 being 0 and 1, and a payload that is exactly one array of
// a header map and one or more event maps with string keys; the header holds
// no arrays or maps.
ReportDatagram parse_report_datagram(const uint8_t* data, size_t size);

// The acknowledgement of a datagram: length 12, 0, 1, batch number, stamp echoed.
std::string ack_for(uint32_t batch, uint32_t stamp);

struct ReportServerCounters {
  uint64_t datagrams = 0;     // every datagram received
  uint64_t malformed = 0;     // not valid; never acknowledged
  uint64_t events = 0;        // events of valid datagrams
  uint64_t acks_sent = 0;
  uint64_t acks_dropped = 0;  // withheld by drop-every or silence
};

class ReportServer {
 public:
  explicit ReportServer(std::string address = "127.0.0.1", uint16_t port = 8000);
  ~ReportServer();
  ReportServer(const ReportServer&) = delete;
  ReportServer& operator=(const ReportServer&) = delete;

  // Binds and starts receiving; 0 or the libuv error code (also logged to stderr).
  int start();
  // Stops receiving and closes the socket; start() may not be called again.
  void stop();
  bool running() const { return handle_ != nullptr; }
  const std::string& address() const { return address_; }
  // The bound port (the system's choice when constructed with 0).
  uint16_t port() const { return port_; }

  // No acknowledgement at all while set.
  void set_silent(bool on) { silent_ = on; }
  bool silent() const { return silent_; }
  // Withholds the n-th, 2n-th, ... acknowledgement; 0 withholds none.
  void set_drop_every(uint32_t n) { drop_every_ = n; }
  // Keep every datagram for datagrams() (on by default; a long-running server turns it off).
  void set_keep_records(bool on) { keep_records_ = on; }

  // Called for each datagram after it was decoded (and acknowledged or not),
  // then for each of its events. They must not destroy the server.
  std::function<void(const ReportDatagram&)> on_datagram;
  std::function<void(const ReportEvent&)> on_event;

  const std::vector<ReportDatagram>& datagrams() const { return records_; }
  std::vector<ReportEvent> events() const;  // of the kept valid datagrams, in order
  const ReportServerCounters& counters() const { return counters_; }
  void clear() { records_.clear(); }

  // Sends raw bytes from the server's socket (tests: forged acknowledgements).
  void send_to(const std::string& ip, uint16_t port, const std::string& bytes);

 private:
  struct Handle;
  void on_datagram_received(const uint8_t* data, size_t size, const std::string& ip,
                            uint16_t port);

  std::string address_;
  uint16_t port_;
  Handle* handle_ = nullptr;
  bool silent_ = false;
  uint32_t drop_every_ = 0;
  uint64_t ack_candidates_ = 0;
  bool keep_records_ = true;
  std::vector<ReportDatagram> records_;
  ReportServerCounters counters_;
};

}  // namespace zelto_reportserver
