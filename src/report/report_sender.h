// The report sender: a bounded queue of report events, delivered over UDP in
// batches, one batch unacknowledged at a time, resent under a new batch
// number from tick() until the server echoes that number.
//
// Loop thread only (construction included, or before the loop runs). The
// engine keeps it for the life of the process; it may also be destroyed (tests):
// its pending time-outs and resolutions then find it gone and do nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/zelto_settings.h"
#include "mynetlib/liveness.h"
#include "report/report_datagram.h"
#include "report/rp_event.h"

namespace mynet {
class NetworkUdpSocket;
}

namespace zelto_report {

class ReportSender {
 public:
  // Schedules the start-up step (socket, first resolution of report_host)
  // report_startup_ms from now. Every constant comes from settings.
  explicit ReportSender(const zelto::Settings& settings);
  ~ReportSender();
  ReportSender(const ReportSender&) = delete;
  ReportSender& operator=(const ReportSender&) = delete;

  // Takes the event (null is ignored). Beyond report_queue_max queued events
  // the oldest is dropped. Sends nothing.
  void report(std::unique_ptr<RPEvent> event);

  // The session timer's step: after more than report_resend_ms since the last
  // send, with events queued, resolves the host again and flushes.
  void tick();
  // Builds and sends one batch when there are events and a socket.
  void flush();
  // A datagram from the server: a 12-byte acknowledgement of the current batch
  // number removes the batch and flushes the next; anything else is ignored.
  void on_ack(const void* bytes, size_t length);

  // Observers, for the engine's logs and for tests.
  size_t queue_size() const { return queue_.size(); }
  const EventQueue& queue() const { return queue_; }
  uint32_t batch_number() const { return batch_number_; }
  uint32_t in_flight() const { return in_flight_; }
  bool has_socket() const { return socket_ != nullptr; }
  const std::string& server_address() const { return server_address_; }
  unsigned long long last_send() const { return last_send_; }
  const zelto::Settings& settings() const { return settings_; }
  // The local UDP port, 0 without a socket.
  uint16_t local_port() const;

 private:
  friend class ReportSenderProbe;  // tests: stand in for libuv's socket events
  void start_up();
  void create_socket();
  void resolve();
  void on_socket_closed();
  // Drops front events that cannot fit a datagram even alone; returns the batch.
  EncodedBatch next_batch();

  zelto::Settings settings_;
  EventQueue queue_;
  uint32_t batch_number_ = 0;
  uint32_t in_flight_ = 0;
  std::unique_ptr<mynet::NetworkUdpSocket> socket_;
  std::unique_ptr<mynet::NetworkUdpSocket> retired_;  // closed; freed at the next creation
  unsigned long long last_send_ = 0;
  std::string server_address_;
  // Time-outs and callbacks are bound to it: none runs once this object is gone.
  mynet::Liveness life_;
};

}  // namespace zelto_report
