// The report sender: a bounded queue of report events, delivered over UDP in
// batches, one batch unacknowledged at a time, resent under a new batch
// number until the server echoes that number. It keeps its own timer, armed
// only for what is due: a batch report_flush_delay_ms after the first event
// waits with nothing in flight, a resend report_resend_ms after an
// unacknowledged send. Idle, it arms nothing.
//
// Loop thread only (construction included, or before the loop runs). The
// engine keeps it for the life of the process; it may also be destroyed (tests):
// its pending time-outs and resolutions then find it gone and do nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <string>

#include "config/zelto_settings.h"
#include "mynetlib/event_loop.h"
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
  // the oldest is dropped. Sends nothing now: the event goes with the next
  // batch that is due.
  void report(std::unique_ptr<RPEvent> event);

  // Builds and sends one batch at once when there are events and a socket.
  void flush();
  // A datagram from the server: a 12-byte acknowledgement of the current batch
  // number removes the batch and flushes the next; anything else is ignored.
  void on_ack(const void* bytes, size_t length);

  // Events taken, carried by an acknowledged batch, and dropped (queue full
  // or too large for a datagram), since construction. Any thread.
  struct Counts {
    std::atomic<uint64_t> queued{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> dropped{0};
  };
  const Counts& counts() const { return *counts_; }
  // Counts into counts from now on (it must outlive this sender).
  void count_into(Counts* counts) { counts_ = counts ? counts : &own_counts_; }

  // Observers, for the engine's logs and for tests.
  size_t queue_size() const { return queue_.size(); }
  const EventQueue& queue() const { return queue_; }
  uint32_t batch_number() const { return batch_number_; }
  uint32_t in_flight() const { return in_flight_; }
  bool has_socket() const { return socket_ != nullptr; }
  const std::string& server_address() const { return server_address_; }
  unsigned long long last_send() const { return last_send_; }
  // When the sender's timer next sends (now_ms clock); 0 when nothing is due,
  // also while the first address is still being resolved.
  unsigned long long next_due() const;
  const zelto::Settings& settings() const { return settings_; }
  // The local UDP port, 0 without a socket.
  uint16_t local_port() const;

 private:
  friend class ReportSenderProbe;  // tests: stand in for libuv's socket events
  void start_up();
  void create_socket();
  void resolve();
  void on_socket_closed();
  // The timer's step: resolves the host again and sends what is due.
  void on_due();
  // Arms the timer for next_due(), or disarms it.
  void arm();
  // Drops front events that cannot fit a datagram even alone; returns the batch.
  EncodedBatch next_batch();

  zelto::Settings settings_;
  EventQueue queue_;
  uint32_t batch_number_ = 0;
  uint32_t in_flight_ = 0;
  std::unique_ptr<mynet::NetworkUdpSocket> socket_;
  std::unique_ptr<mynet::NetworkUdpSocket> retired_;  // closed; freed at the next creation
  unsigned long long last_send_ = 0;
  // When the oldest event not yet carried by any send was queued; 0: none waits.
  unsigned long long waiting_since_ = 0;
  mynet::TimerPtr timer_;
  unsigned long long armed_for_ = 0;  // the due time the timer is armed for; 0: disarmed
  uint32_t resolving_ = 0;  // resolutions in flight
  std::string server_address_;
  // Time-outs and callbacks are bound to it: none runs once this object is gone.
  mynet::Liveness life_;
  Counts own_counts_;
  Counts* counts_ = &own_counts_;
};

}  // namespace zelto_report
