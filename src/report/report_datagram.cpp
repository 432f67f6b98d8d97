// Report datagrams and acknowledgements: layout, pure code.
#include "report/report_datagram.h"

#include <vector>

namespace zelto_report {
namespace {

void write_text(MpContext* w, const std::string& s) {
  mp_write_str(w, s.data(), static_cast<uint32_t>(s.size()));
}

// Must agree with the smallest form mp_write_array picks, or the size check in encode_batch would
// be off.
size_t array_header_size(size_t count) {
  if (count < 16) return 1;
  if (count < 65536) return 3;
  return 5;
}

// Low byte first; bits above width bytes are dropped. 300 in two bytes becomes 0x2C 0x01.
void put_le(std::string* out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

void write_batch_header(MpContext* w, const RPEvent& first) {
  // The count precedes the pairs, so it must equal the pairs written below, or a decoder would
  // misread everything after them.
  mp_write_map(w, 6);
  write_text(w, "_s");
  write_text(w, first.text("_s"));
  write_text(w, "_t");
  mp_write_uint(w, first.number("_t"));
  write_text(w, "vid");
  write_text(w, first.text("vid"));
  write_text(w, "account");
  write_text(w, first.text("account"));
  write_text(w, "uid");
  mp_write_uint(w, first.number("uid"));
  write_text(w, "_h");
  mp_write_bool(w, true);
}

std::string encode_event(RPEvent& event) {
  std::string out;
  MpContext w;
  mp_init(&w, &out, nullptr, mp_string_writer);
  event.serialize(&w, batch_excluded_keys());
  return out;
}

EncodedBatch encode_batch(const EventQueue& queue, size_t max_events, size_t max_payload) {
  EncodedBatch batch;
  if (queue.empty() || max_events == 0) return batch;

  std::string header;
  MpContext w;
  mp_init(&w, &header, nullptr, mp_string_writer);
  write_batch_header(&w, *queue.front());

  std::vector<std::string> events;
  size_t body = header.size();
  for (size_t i = 0; i < queue.size() && i < max_events; ++i) {
    std::string ev = encode_event(*queue[i]);
    // The 2 stands for the header map and the candidate event. With 14 events taken, the next
    // makes 16 elements and the array marker grows from 1 to 3 bytes.
    if (array_header_size(events.size() + 2) + body + ev.size() > max_payload) break;
    body += ev.size();
    events.push_back(std::move(ev));
  }
  if (events.empty()) return batch;

  std::string& out = batch.payload;
  out.reserve(array_header_size(events.size() + 1) + body);
  mp_init(&w, &out, nullptr, mp_string_writer);
  mp_write_array(&w, static_cast<uint32_t>(events.size() + 1));
  out += header;
  for (const auto& ev : events) out += ev;
  batch.carried = static_cast<uint32_t>(events.size());
  return batch;
}

std::string build_datagram(uint32_t batch_number, uint32_t stamp, const std::string& payload) {
  std::string out;
  out.reserve(kDatagramHeaderSize + payload.size());
  // The length covers the header too: a 20-byte payload gives 32, an acknowledgement 12.
  put_le(&out, kDatagramHeaderSize + payload.size(), 2);
  out.push_back('\0');
  out.push_back('\1');
  put_le(&out, batch_number, 4);
  put_le(&out, stamp, 4);
  out += payload;
  return out;
}

bool parse_ack(const void* bytes, size_t length, uint32_t* batch_number) {
  if (length != kAckSize) return false;
  const auto* p = static_cast<const uint8_t*>(bytes);
  *batch_number = static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 |
                  static_cast<uint32_t>(p[6]) << 16 | static_cast<uint32_t>(p[7]) << 24;
  return true;
}

std::string build_ack(uint32_t batch_number, uint32_t stamp) {
  return build_datagram(batch_number, stamp, std::string());
}

}  // namespace zelto_report
