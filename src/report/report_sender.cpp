// The report sender's queue, batches, resends and flush timer.
#include "report/report_sender.h"
#include "mynetlib/zlog.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <utility>
#include <vector>

#include "log/zelto_log.h"
#include "mynetlib/byte_buffer.h"
#include "mynetlib/event_loop.h"
#include "mynetlib/resolver.h"
#include "mynetlib/udp.h"

namespace zelto_report {
namespace {

// The u16 length field bounds every datagram, whatever the settings say.
size_t max_payload(const zelto::Settings& s) {
  // A setting of 12 or less gives 0 instead of wrapping round to a huge size; the largest result
  // is 65535 - 12 = 65523.
  size_t total = std::min<size_t>(s.report_datagram_max, std::numeric_limits<uint16_t>::max());
  return total > kDatagramHeaderSize ? total - kDatagramHeaderSize : 0;
}

}  // namespace

ReportSender::ReportSender(const zelto::Settings& settings)
    : settings_(settings), timer_(mynet::make_timer()) {
  mynet::set_timeout(settings_.report_startup_ms, life_.bind([this] { start_up(); }));
}

ReportSender::~ReportSender() {
  life_.end();
  timer_.reset();
}

void ReportSender::start_up() {
  create_socket();
  resolve();
}

void ReportSender::create_socket() {
  retired_.reset();
  // The socket follows the server's family (IPv4 until an address is known).
  const bool v6 = mynet::is_ipv6_literal(server_address_);
  socket_ = std::make_unique<mynet::NetworkUdpSocket>(v6 ? "::" : "0.0.0.0", 0);
  socket_->on_recv =
      life_.bind([this](const mynet::InetSocketAddress&, const mynet::ByteBufferPtr& data) {
        if (data) on_ack(data->current(), data->remaining());
      });
  socket_->on_close = life_.bind([this] { on_socket_closed(); });
  arm();  // events may have queued while there was no socket
}

void ReportSender::on_socket_closed() {
  // Still inside the socket's own callback: keep the object until the next creation.
  retired_ = std::move(socket_);
  arm();  // nothing can go until the new socket exists
  mynet::set_timeout(settings_.report_socket_retry_ms, life_.bind([this] {
    if (!socket_) create_socket();
  }));
}

namespace {
// UDP has no connect race to fall back with: the first IPv4 answer where the
// name has one (so a server on 127.0.0.1 behind a "localhost" that also
// answers ::1 is still reached), else the first IPv6 one.
std::string preferred_address(const std::vector<std::string>& addresses) {
  for (const std::string& a : addresses)
    if (!mynet::is_ipv6_literal(a)) return a;
  return addresses.front();
}
}  // namespace

void ReportSender::resolve() {
  std::string host = mynet::strip_brackets(settings_.report_host);
  if (!host.empty()) ++resolving_;  // an empty name is refused without an answer
  mynet::resolve_hostname(
      host,
      life_.bind([this, host](int32_t status, std::string, std::vector<std::string> addresses) {
        ZLOG(" rept ", "resolve result: %s %i %s nip=%u", server_address_.c_str(), status,
             host.c_str(), static_cast<unsigned>(addresses.size()));
        if (status == 0 && !addresses.empty()) {
          server_address_ = preferred_address(addresses);
          if (socket_ && socket_->ipv6() != mynet::is_ipv6_literal(server_address_)) {
            // The server changed family: a new socket of its family (an
            // acknowledgement to the old one is lost; the resend covers it).
            socket_.reset();
            create_socket();
          }
        }
        if (resolving_ > 0) --resolving_;
        arm();  // a batch may have waited for the first address
      }),
      settings_.report_resolve_timeout_ms);
}

void ReportSender::report(std::unique_ptr<RPEvent> event) {
  if (!event) return;
  counts_->queued.fetch_add(1, std::memory_order_relaxed);
  queue_.push_back(std::move(event));
  while (queue_.size() > settings_.report_queue_max) {
    queue_.pop_front();
    counts_->dropped.fetch_add(1, std::memory_order_relaxed);
    // The dropped event was part of the batch in flight: its acknowledgement
    // must not take an unsent event in its place.
    if (in_flight_ > 0) --in_flight_;
  }
  if (waiting_since_ == 0) {
    // The first event to wait sets when a batch becomes due: later ones join it.
    waiting_since_ = mynet::now_ms();
    arm();
  }
}

unsigned long long ReportSender::next_due() const {
  if (queue_.empty() || !socket_) return 0;
  // No address yet but one coming: wait for it rather than send into nothing.
  if (server_address_.empty() && resolving_ > 0) return 0;
  // Something unacknowledged: the next send is its resend, carrying what waits.
  if (in_flight_ > 0) return last_send_ + settings_.report_resend_ms;
  if (waiting_since_ == 0) return 0;
  return waiting_since_ + settings_.report_flush_delay_ms;
}

void ReportSender::arm() {
  const unsigned long long due = next_due();
  if (due == armed_for_) return;  // a burst of events re-arms nothing
  armed_for_ = due;
  if (due == 0) {
    timer_->cancel();
    return;
  }
  const unsigned long long now = mynet::now_ms();
  // One millisecond more: libuv's clock and now_ms tick apart by up to one.
  const unsigned long long wait = due > now ? due - now + 1 : 0;
  timer_->start(static_cast<int32_t>(std::min<unsigned long long>(wait, INT32_MAX)), 1,
                [this](mynet::Timer*) { on_due(); });
}

void ReportSender::on_due() {
  armed_for_ = 0;
  const unsigned long long due = next_due();
  if (due == 0) return;
  const unsigned long long now = mynet::now_ms();
  if (now < due) {
    arm();
    return;
  }
  // Resends, and sends after a quiet spell, resolve the host again first (at
  // most once per resend interval); the result serves later sends.
  if (now - last_send_ >= settings_.report_resend_ms) resolve();
  flush();
  arm();
}

EncodedBatch ReportSender::next_batch() {
  const size_t limit = max_payload(settings_);
  for (;;) {
    // A batch limit of 0 would otherwise read as "nothing fits" and drop everything.
    EncodedBatch batch =
        encode_batch(queue_, std::max<uint32_t>(1, settings_.report_batch_max), limit);
    if (batch.carried > 0 || queue_.empty()) return batch;
    // Alone too large for any datagram: it would block the queue for good.
    RPEvent& ev = *queue_.front();
    std::string header;
    MpContext w;
    mp_init(&w, &header, nullptr, mp_string_writer);
    write_batch_header(&w, ev);
    size_t size = kDatagramHeaderSize + 1 + header.size() + encode_event(ev).size();
    ZLOG(" rept ", "drop oversized event %s nn=%u size=%u max=%u\n", ev.name().c_str(),
         ev.number("nn"), static_cast<unsigned>(size),
         static_cast<unsigned>(limit + kDatagramHeaderSize));
    queue_.pop_front();
    counts_->dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void ReportSender::flush() {
  if (queue_.empty() || !socket_) return;
  EncodedBatch batch = next_batch();
  if (batch.carried == 0) return;
  ++batch_number_;
  in_flight_ = batch.carried;
  auto buffer = std::make_shared<mynet::_ByteBuffer>(
      build_datagram(batch_number_, static_cast<uint32_t>(mynet::now_ms()), batch.payload));
  socket_->send(server_address_, settings_.report_port, buffer);
  last_send_ = mynet::now_ms();
  // Whatever still waits goes with this batch's resend or after its acknowledgement.
  waiting_since_ = 0;
  arm();
}

void ReportSender::on_ack(const void* bytes, size_t length) {
  uint32_t number = 0;
  if (!parse_ack(bytes, length, &number)) return;
  if (number != batch_number_) return;
  size_t n = std::min<size_t>(in_flight_, queue_.size());
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  counts_->sent.fetch_add(n, std::memory_order_relaxed);
  in_flight_ = 0;
  flush();
  arm();  // the queue may be empty now: the resend is no longer due
}

uint16_t ReportSender::local_port() const {
  return socket_ ? static_cast<uint16_t>(socket_->local_address().port) : 0;
}

}  // namespace zelto_report
